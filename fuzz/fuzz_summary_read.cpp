// The summary read lorvex.open starts from: arbitrary bytes as a whole file, answered in pieces
// of a fuzzer-chosen size under a fuzzer-chosen step budget, then the listing it builds.
//
// Input layout: byte 0 picks the records per step (bit 7: one byte per step; bit 6: keep a
// summary that reads refuse, for its findings); byte 1 the piece size for range requests (0: 64
// KiB); the rest is the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik/mcap/summary_read.hpp"

using namespace dravik;
using namespace dravik::mcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const StepBudget per_step{static_cast<std::uint32_t>(data[0] % 8 + 1),
                            (data[0] & 0x80) != 0 ? 1u : (8u << 20)};
  const std::uint64_t piece = data[1] == 0 ? 65536 : data[1];
  const std::span<const std::uint8_t> file(data + 2, size - 2);
  DecodeLimits limits = native_limits();
  limits.max_decompressed_chunk_bytes = 8u << 20;
  limits.zstd_window_log = 20;

  SummaryRead read(file.size(), limits);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    StepBudget budget = per_step;
    auto r = read.next_request(budget);
    if (!r) return 0;
    if (r->kind == ScanRequest::Kind::yield) continue;
    if (r->kind == ScanRequest::Kind::finished) {
      const FindingPolicy policy =
          (data[0] & 0x40) != 0 ? FindingPolicy::keep : FindingPolicy::refuse;
      auto summary = read.finish(policy);
      if (!summary) return 0;
      // A summary that reads refuse is not handed over, unless it says that reads must scan
      // the data section instead.
      if (policy == FindingPolicy::refuse && first_refusal((*summary)->findings()) != nullptr &&
          (*summary)->info().index_gap.empty()) {
        __builtin_trap();
      }
      if (!(*summary)->serves(file.size(), limits)) __builtin_trap();
      const auto& channels = (*summary)->channels();
      if (!std::is_sorted(channels.begin(), channels.end(),
                          [](const auto& a, const auto& b) { return a.id < b.id; })) {
        __builtin_trap();  // the listing promises ascending ids
      }
      return 0;
    }
    if (r->offset > file.size()) return 0;
    std::uint64_t length = r->length;
    if (r->kind == ScanRequest::Kind::range) {
      length = std::min({r->length, file.size() - r->offset, piece});
      if (length == 0) return 0;
    } else if (length > file.size() - r->offset) {
      return 0;
    }
    if (!read.feed(r->offset, file.subspan(r->offset, length))) return 0;
  }
  return 0;
}
