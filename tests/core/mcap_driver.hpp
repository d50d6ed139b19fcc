// Plays the cursor in tests: answers the scan's requests from an in-memory file, with a chosen
// step budget and piece size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dravik/mcap/channel_plan.hpp"

namespace dravik::testing {

// Tuning and observation hooks for drive_scan: the budget and piece size shape each answer, and
// the two pointers, when non-null, let a test collect every fed (offset, length) pair and count
// the yields.
struct DriveOptions {
  mcap::StepBudget budget{4096, 8u << 20};
  std::uint64_t max_piece = 65536;
  std::vector<std::pair<std::uint64_t, std::uint64_t>>* requests = nullptr;  // (offset, length)
  std::uint64_t* yields = nullptr;
};

// Drives a SummaryScan or a SummaryRead, which share the request/answer protocol.
template <class Scan>
Status drive_scan(Scan& scan, std::span<const std::uint8_t> file, const DecodeLimits& limits,
                  const DriveOptions& opt = {}) {
  using Kind = mcap::ScanRequest::Kind;
  // The guard caps the loop at 100 million requests, so a scan that never reports finished ends in
  // invalid_state instead of hanging the test.
  for (std::uint64_t guard = 0; guard < 100'000'000; ++guard) {
    // The budget is copied fresh for each request, so every next_request call starts with the full
    // allowance, not with what the previous call left over.
    mcap::StepBudget budget = opt.budget;
    DRAVIK_TRY_ASSIGN(const mcap::ScanRequest r, scan.next_request(budget));
    std::uint64_t length = r.length;
    switch (r.kind) {
      case Kind::finished:
        return {};
      case Kind::yield:
        if (opt.yields) ++*opt.yields;
        continue;
      case Kind::range:
        // A range may be answered short: the length is the smallest of the asked length, the
        // response limit, the bytes left after the offset and max_piece. For example, asking
        // 100000 bytes at offset 0 of a 70000-byte file with the default max_piece feeds 65536.
        length = std::min(
            {r.length, limits.max_byte_response_bytes, file.size() - r.offset, opt.max_piece});
        // Zero here means the request starts at the end of the file, where nothing is left to
        // feed.
        if (length == 0) return fail(ErrorCode::corrupt_input, std::string("no bytes remain"));
        break;
      case Kind::exact:
        // An exact request must be answered in full, so one reaching past the end fails instead of
        // being shortened.
        if (r.offset + r.length > file.size()) {
          return fail(ErrorCode::corrupt_input, std::string("exact request past the file"));
        }
        break;
    }
    // Records the length actually fed, which for a range request may be shorter than the one asked
    // for.
    if (opt.requests) opt.requests->push_back({r.offset, length});
    DRAVIK_TRY(scan.feed(r.offset, file.subspan(r.offset, length)));
  }
  return fail(ErrorCode::invalid_state, std::string("the scan did not finish"));
}

// Scans `file` and selects a channel.
inline Result<mcap::ChannelPlan> scan_and_select(std::span<const std::uint8_t> file,
                                                 const mcap::ChannelSelector& selector = {},
                                                 const DecodeLimits& limits = native_limits(),
                                                 const DriveOptions& opt = {}) {
  // The scan is told the whole file size up front; drive_scan then answers its requests, and only
  // after it finishes does select_channel read what the scan gathered.
  mcap::SummaryScan scan(file.size(), limits);
  DRAVIK_TRY(drive_scan(scan, file, limits, opt));
  return mcap::select_channel(scan, selector);
}

}  // namespace dravik::testing
