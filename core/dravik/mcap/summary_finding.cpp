/*
 * Maps finding kinds to the names tools match on, and picks the finding that makes a read fail.
 * The first finding in vector order that refuses reads is the one reads report, so callers that
 * listed findings and callers that read agree.
 */
#include "dravik/mcap/summary_finding.hpp"

#include <algorithm>

namespace dravik::mcap {

std::string_view finding_kind_name(FindingKind kind) noexcept {
  switch (kind) {
    case FindingKind::chunk_range_overflow:
      return "chunk_range_overflow";
    case FindingKind::chunk_overlap:
      return "chunk_overlap";
    case FindingKind::chunk_outside_data:
      return "chunk_outside_data";
    case FindingKind::message_index_outside:
      return "message_index_outside";
    case FindingKind::message_index_shared_offset:
      return "message_index_shared_offset";
    case FindingKind::message_index_not_contiguous:
      return "message_index_not_contiguous";
    case FindingKind::unknown_channel:
      return "unknown_channel";
    case FindingKind::statistics_total:
      return "statistics_total";
    case FindingKind::statistics_channel:
      return "statistics_channel";
    case FindingKind::chunk_compressed_size:
      return "chunk_compressed_size";
    case FindingKind::chunk_time_order:
      return "chunk_time_order";
  }
  // A value outside the listed enumerators, such as one cast from a stray byte, falls through the
  // switch and gets this name.
  return "unknown";
}

const SummaryFinding* first_refusal(const SummaryFindings& findings) noexcept {
  // The member pointer serves as the predicate and tests each finding's refuses_reads flag,
  // stopping at the earliest match.
  auto it = std::ranges::find_if(findings, &SummaryFinding::refuses_reads);
  return it == findings.end() ? nullptr : &*it;
}

}  // namespace dravik::mcap
