// Integrity findings about a file's summary: each one failed check of its chunk indexes or its
// Statistics record, as the error a read raises for it.
//
// Theory of operation. The checks live where reads make them: chunk_index.hpp checks the chunk
// index ranges and message index spans, summary_statistics.hpp the Statistics record against the
// counts those give. Each check appends a finding instead of returning at once; a read
// (select_channel, index_chunks, check_statistics) then fails with the first finding that refuses
// reads, while the summary read (summary_read.hpp) can keep every finding of the file. So a
// listing, a read and a report of the file's health reach the same verdict by the same rule.
//
//   refuses_reads  a read of any channel of the file fails with `error`
//   otherwise      the summary is usable; the finding says what is wrong with it anyway
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik::mcap {

// Which rule a finding breaks. The names (finding_kind_name) are stable: tools match on them.
enum class FindingKind : std::uint8_t {
  chunk_range_overflow,          // a chunk index's chunk or message index range end overflows
  chunk_overlap,                 // a chunk starts inside an earlier one or the leading magic
  chunk_outside_data,            // a chunk and its message indexes end past the summary's start
  message_index_outside,         // a message index lies outside the region after its chunk
  message_index_shared_offset,   // two message indexes of one chunk share an offset
  message_index_not_contiguous,  // the message indexes after a chunk leave gaps
  unknown_channel,               // a chunk index names a channel the summary does not define
  statistics_total,              // the Statistics message count differs from the indexes' sum
  statistics_channel,            // ... for one channel
  chunk_compressed_size,         // a chunk's compressed size exceeds its record length
  chunk_time_order,              // a chunk's message start time is after its end time
};

// The stable name of a kind, its enumerator spelled as above ("chunk_overlap").
[[nodiscard]] std::string_view finding_kind_name(FindingKind kind) noexcept;

struct SummaryFinding {
  FindingKind kind;
  bool refuses_reads;
  // Code, message and the context the check knows: file offset and chunk ordinal for a chunk,
  // channel id for a channel.
  Error error;
};

using SummaryFindings = std::vector<SummaryFinding>;

// The first finding that refuses reads, or null. The pointer lives as long as `findings`.
[[nodiscard]] const SummaryFinding* first_refusal(const SummaryFindings& findings) noexcept;

}  // namespace dravik::mcap
