// The recovery scan of a crashed or unindexed recording: arbitrary bytes as a whole file, read
// front to back under a fuzzer-chosen step budget and request cap, then every chunk entry it
// found (chunks and runs of bare records) read back through the chunk reader with every channel
// selected. The scan must never fail on a file that begins with the magic, its readable part must
// lie inside the file, and its entries must read back without error.
//
// Input layout: byte 0 picks the records per step (bit 7: one byte per step); byte 1 the largest
// request (8 + byte 1, or 4 MiB when 0); the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dravik/mcap/recovery_scan.hpp"

using namespace dravik;
using namespace dravik::mcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const StepBudget per_step{static_cast<std::uint32_t>(data[0] % 8 + 1),
                            (data[0] & 0x80) != 0 ? 1u : (8u << 20)};
  const std::span<const std::uint8_t> file(data + 2, size - 2);
  DecodeLimits limits = native_limits();
  limits.max_decompressed_chunk_bytes = 8u << 20;
  limits.zstd_window_log = 20;
  // Never below the 8-byte magic, which every read asks for whole.
  if (data[1] != 0) limits.max_byte_response_bytes = 8 + data[1];

  // Only a file that is not MCAP at all is refused, whether by a request or by an answer.
  const bool mcap =
      file.size() >= 8 && std::equal(kMcapMagic.begin(), kMcapMagic.end(), file.begin());
  RecoveryScan scan(file.size(), limits);
  for (int guard = 0;; ++guard) {
    if (guard > 10'000'000) __builtin_trap();  // the scan must make progress
    StepBudget budget = per_step;
    auto r = scan.next_request(budget);
    if (!r) {
      if (mcap) __builtin_trap();
      return 0;
    }
    if (r->kind == ScanRequest::Kind::yield) continue;
    if (r->kind == ScanRequest::Kind::finished) break;
    if (r->kind != ScanRequest::Kind::exact || r->offset > file.size() ||
        r->length > file.size() - r->offset || r->length > limits.max_byte_response_bytes ||
        r->length == 0) {
      __builtin_trap();  // every request is an exact, bounded range inside the file
    }
    if (!scan.feed(r->offset, file.subspan(r->offset, r->length))) {
      if (mcap) __builtin_trap();
      return 0;
    }
  }
  if (scan.readable_bytes() > file.size()) __builtin_trap();
  auto summary = scan.finish();
  if (!summary) return 0;  // a listing check refused the counts
  std::vector<SelectedChannel> selection;
  for (const auto& [id, channel] : (*summary)->scan().channels()) {
    auto schema = (*summary)->scan().schemas().find(channel.schema_id);
    if (schema != (*summary)->scan().schemas().end()) {
      selection.push_back({id, &channel, &schema->second});
    }
  }
  for (const ChunkEntry& entry : (*summary)->chunks()) {
    if (entry.chunk_start_offset + entry.chunk_length > (*summary)->readable_bytes()) {
      __builtin_trap();  // nothing past the readable part is listed
    }
    if (!check_chunk_request(entry, limits)) continue;
    StepBudget budget = per_step;
    auto reader = ChunkReader::open(
        entry,
        std::vector<std::uint8_t>(file.begin() + entry.chunk_start_offset,
                                  file.begin() + entry.chunk_start_offset + entry.chunk_length),
        selection, limits, budget);
    // What the scan counted, the reader finds: a chunk entry that fails here is a scan fault.
    if (!reader) __builtin_trap();
    for (int pass = 0; pass < 2; ++pass) {
      while (true) {
        budget = per_step;
        auto ev = reader->next(budget);
        if (!ev) __builtin_trap();
        if (ev->kind == ChunkEvent::Kind::end_of_pass) break;
      }
      if (pass == 0 && !reader->finish_verifying_pass()) __builtin_trap();
    }
  }
  return 0;
}
