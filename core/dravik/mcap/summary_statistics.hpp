// The Statistics record against the chunk indexes: a summary whose counts disagree is refused.
//
// Theory of operation. The chunk indexes' message indexes give each channel's message count
// (chunk_index.hpp); the Statistics record states the file's total and, optionally, a count per
// channel (a channel listed twice counts the sum). Both are claims of the same writer about the
// same messages, so any disagreement means one of them is wrong and no count can be trusted.
// `audit_statistics` appends a SummaryFinding (summary_finding.hpp) for the total and for each
// channel that disagrees; `check_statistics`, what reads use, fails with the first.
#pragma once

#include <optional>

#include "dravik/base/error.hpp"
#include "dravik/mcap/summary_finding.hpp"
#include "dravik/mcap/summary_scan.hpp"

namespace dravik::mcap {

// Appends a finding (corrupt_input, refusing reads) for a total the Statistics record states
// that `totals` (channel id -> messages, ascending) does not sum to, then one per channel whose
// stated count differs (channel id context), ascending by id. No Statistics record: nothing.
void audit_statistics(const std::optional<KeptStatistics>& statistics, const ChannelCounts& totals,
                      SummaryFindings& findings);

// The Statistics cross-check of select_channel; `totals` is channel id -> messages, ascending.
// Errors: unsupported_mcap_layout when `totals` is empty and no Statistics record says the file
// has no messages (the chunk indexes name no message index); else the first finding of
// audit_statistics.
[[nodiscard]] Status check_statistics(const std::optional<KeptStatistics>& statistics,
                                      const ChannelCounts& totals);

}  // namespace dravik::mcap
