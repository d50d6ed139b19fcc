// Arbitrary bytes as a whole MCAP file: summary scan, channel selection, chunk selection, and
// both passes of every selected chunk. The first two bytes choose the step budget and the piece
// size, so splits and yields are explored too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/chunk_reader.hpp"

using namespace dravik;
using namespace dravik::mcap;

namespace {

// Starts from the native limits and lowers three caps: 8u << 20 is 8 MiB of decompressed chunk, 1u
// << 20 is 1 MiB per inner record body, and a zstd window log of 20 allows a 1 MiB window.
DecodeLimits fuzz_limits() {
  DecodeLimits l = native_limits();
  // Small enough that a hostile index cannot make one run slow.
  l.max_decompressed_chunk_bytes = 8u << 20;
  l.max_inner_record_body_bytes = 1u << 20;
  l.zstd_window_log = 20;
  return l;
}

// Reads every chunk the plan selects with no time window and no row range, and stops the whole
// call at the first chunk that fails its check, lies outside the file or does not open.
void read_chunks(const ChannelPlan& plan, std::span<const std::uint8_t> file,
                 const DecodeLimits& limits, StepBudget per_step) {
  for (const ChunkEntry& entry :
       select_chunks(plan, std::nullopt, TimestampKind::message_log_time, 0, std::nullopt)) {
    if (!check_chunk_request(entry, limits)) return;
    // The offset is checked first so that the subtraction on the next line cannot underflow, and
    // the length is compared against the remainder so that offset plus length cannot wrap.
    if (entry.chunk_start_offset > file.size() ||
        entry.chunk_length > file.size() - entry.chunk_start_offset) {
      return;
    }
    // The reader takes ownership of a copy of exactly the chunk's bytes.
    std::vector<std::uint8_t> bytes(file.begin() + entry.chunk_start_offset,
                                    file.begin() + entry.chunk_start_offset + entry.chunk_length);
    StepBudget budget = per_step;
    const SelectedChannel selected{plan.channel_id, &plan.channel, &plan.schema};
    auto reader = ChunkReader::open(entry, std::move(bytes), {&selected, 1}, limits, budget);
    if (!reader) return;
    // Two passes over the same reader; finish_verifying_pass runs only after the first, and its
    // failure ends the call.
    for (int pass = 0; pass < 2; ++pass) {
      while (true) {
        // Each step gets a fresh budget, so a small per_step forces many short steps and yields.
        budget = per_step;
        auto ev = reader->next(budget);
        if (!ev) return;
        if (ev->kind == ChunkEvent::Kind::end_of_pass) break;
        if (ev->kind == ChunkEvent::Kind::message && ev->message.channel_id != plan.channel_id) {
          __builtin_trap();  // only the selected channel's messages are handed out
        }
      }
      if (pass == 0 && !reader->finish_verifying_pass()) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0 mod 8 plus one gives 1..8 records per step, and bit 7 limits a step to one byte instead
  // of 8 MiB; for example, 0x83 gives 4 records and one byte.
  const StepBudget per_step{static_cast<std::uint32_t>(data[0] % 8 + 1),
                            data[0] & 0x80 ? 1u : (8u << 20)};
  // Byte 1 caps each range answer: 0 means 64 KiB, otherwise 1..255 bytes, so small values split
  // one range into many feeds.
  const std::uint64_t piece = data[1] == 0 ? 65536 : data[1];
  const std::span<const std::uint8_t> file(data + 2, size - 2);
  const DecodeLimits limits = fuzz_limits();
  if (file.empty()) return 0;

  SummaryScan scan(file.size(), limits);
  // The guard ends the loop after a million steps even if the scan keeps yielding.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    StepBudget budget = per_step;
    auto r = scan.next_request(budget);
    if (!r) return 0;
    if (r->kind == ScanRequest::Kind::finished) break;
    if (r->kind == ScanRequest::Kind::yield) continue;
    std::uint64_t length = r->length;
    if (r->kind == ScanRequest::Kind::range) {
      // A range answer may be shorter than asked, at most piece bytes; a zero length stops the
      // run. Other requests must fit the file whole.
      length = std::min({r->length, file.size() - r->offset, piece});
      if (length == 0) return 0;
    } else if (r->offset > file.size() || r->length > file.size() - r->offset) {
      return 0;
    }
    if (!scan.feed(r->offset, file.subspan(r->offset, length))) return 0;
  }
  // A run that left the loop through the guard rather than a finished request is dropped here.
  if (scan.phase() != ScanPhase::finished) return 0;

  // The monostate selector comes first, then up to four channel ids; the break after the fifth
  // push keeps at most five selectors.
  std::vector<ChannelSelector> selectors{std::monostate{}};
  for (const auto& [id, channel] : scan.channels()) {
    selectors.push_back(ChannelIdSelector{id});
    if (selectors.size() > 4) break;
  }
  for (const auto& selector : selectors) {
    auto plan = select_channel(scan, selector);
    // A selector that select_channel refuses is skipped.
    if (!plan) continue;
    (void)check_row_number_range(*plan, RowNumberRange{0, plan->total_rows});
    (void)select_chunks(*plan, TimeWindow{0, 100}, TimestampKind::message_log_time, -50,
                        RowNumberRange{1, 3});
    // The two calls above discard their results and run only with fixed arguments.
    read_chunks(*plan, file, limits, per_step);
  }
  return 0;
}
