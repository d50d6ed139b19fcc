/*
 * Checks the summary's Statistics record against the per-channel message totals taken from the
 * message indexes. `audit_statistics` compares the stated file total with the sum of `totals`,
 * then merges the stated per-channel counts and walks them against `totals` by channel id.
 * `check_statistics` first refuses an empty `totals` unless a Statistics record says zero, then
 * returns only the first finding.
 */
#include "dravik/mcap/summary_statistics.hpp"

#include <string>

#include "dravik/base/checked.hpp"
#include "dravik/mcap/chunk_index.hpp"

namespace dravik::mcap {

void audit_statistics(const std::optional<KeptStatistics>& statistics, const ChannelCounts& totals,
                      SummaryFindings& findings) {
  if (!statistics) return;
  std::uint64_t sum = 0;
  // An overflowing sum saturates at UINT64_MAX and is compared as that value, so it can only match
  // a stated total of UINT64_MAX.
  for (const auto& [ch, n] : totals) sum = base::checked_add(sum, n).value_or(UINT64_MAX);
  if (sum != statistics->message_count) {
    findings.push_back(
        {FindingKind::statistics_total, true,
         make_error(ErrorCode::corrupt_input,
                    "the summary's Statistics record counts " +
                        std::to_string(statistics->message_count) +
                        " messages, but the chunk indexes' message indexes account for " +
                        std::to_string(sum))});
  }
  // With no per-channel list, only the total is checked.
  if (statistics->channel_message_counts.empty()) return;
  ChannelCounts stated;
  // Built like `totals` so the two can be walked side by side in channel id order.
  for (const auto& [ch, n] : statistics->channel_message_counts) add_channel_count(stated, ch, n);
  // Walk both ascending maps together; a channel missing from one side counts 0 there.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < stated.size() || j < totals.size()) {
    std::uint16_t ch;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // Example: stated {1:5, 3:2} and totals {1:5, 2:4}. Ids 1 match, so 5 is compared with 5.
    // Next, 3 is not below 2, so channel 2 is taken from `totals` with a=0 and b=4, a finding.
    // Then `totals` is used up, so channel 3 is taken with a=2 and b=0, another finding.
    if (j == totals.size() || (i < stated.size() && stated[i].first < totals[j].first)) {
      ch = stated[i].first;
      a = stated[i++].second;
    } else if (i == stated.size() || totals[j].first < stated[i].first) {
      ch = totals[j].first;
      b = totals[j++].second;
    } else {
      ch = stated[i].first;
      a = stated[i++].second;
      b = totals[j++].second;
    }
    if (a != b) {
      findings.push_back({FindingKind::statistics_channel, true,
                          make_error(ErrorCode::corrupt_input,
                                     "the summary's Statistics record counts " + std::to_string(a) +
                                         " messages on channel " + std::to_string(ch) +
                                         ", but the chunk indexes' message indexes account "
                                         "for " +
                                         std::to_string(b))
                              .with_channel_id(ch)});
    }
  }
}

Status check_statistics(const std::optional<KeptStatistics>& statistics,
                        const ChannelCounts& totals) {
  // An empty `totals` passes only when a Statistics record exists and states zero messages.
  // `audit_statistics` then still checks its per-channel list against the empty totals.
  if (totals.empty() && !(statistics && statistics->message_count == 0)) {
    return fail(ErrorCode::unsupported_mcap_layout,
                "the file's chunk indexes name no message index, so the messages of each channel "
                "cannot be counted");
  }
  SummaryFindings findings;
  audit_statistics(statistics, totals, findings);
  if (findings.empty()) return {};
  // Later findings are dropped. A read sees only the first, which is the total when that
  // disagrees.
  return std::unexpected(std::move(findings.front().error));
}

}  // namespace dravik::mcap
