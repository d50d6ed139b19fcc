// The chunk index: a finished summary scan's ChunkIndex records as the file's chunks, each with
// the messages per channel its MessageIndex records account for.
//
// Theory of operation. The chunk indexes are sorted by chunk start offset (the ordinal of a chunk
// is its place in that order, the context of every error about it) and walked once. Each chunk's
// range and the message index region after it must lie between the leading magic and the summary
// section without overlapping the one before. The MessageIndex records after a chunk are never
// read: they lie back to back, so the distance from one record's offset to the next (the last one
// to the region's end) is its 15-byte prefix plus 16 bytes per message, which gives the count. A
// region that does not divide so is not contiguous, and its counts are unknown.
//
// Every check appends a SummaryFinding (summary_finding.hpp) and the walk goes on, so
// `audit_chunks` sees every fault of a file; `index_chunks`, what reads use, fails with the first
// that refuses reads. A recovered scan (recovery_scan.hpp) has no chunk indexes: its chunks are
// the ones the linear read found, with the messages it counted.
#pragma once

#include <cstdint>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/mcap/summary_finding.hpp"
#include "dravik/mcap/summary_scan.hpp"

namespace dravik::mcap {

// Adds `n` messages of `channel` into `counts` (ascending by id), saturating.
void add_channel_count(ChannelCounts& counts, std::uint16_t channel, std::uint64_t n);

struct ChunkAudit {
  // Every chunk by start offset (`first_row` and `row_count` stay 0). A chunk whose message
  // indexes could not be counted is listed with no counts.
  std::vector<ChunkEntry> chunks;
  // Messages per channel over the chunks, ascending by id.
  ChannelCounts totals;
  // False when some chunk's message indexes could not be counted, so `totals` falls short.
  bool counts_known = true;
  // Every failed check, in chunk order and, within a chunk, in the order index_chunks makes them.
  SummaryFindings findings;
};

// Every check of index_chunks over the whole scan; never fails. For a recovered scan: its chunks
// and counts, with only the findings that do not refuse reads.
[[nodiscard]] ChunkAudit audit_chunks(const SummaryScan& scan);

// Every chunk of the file by start offset, with the messages per channel its message indexes
// account for (`channel_counts`; `first_row` and `row_count` stay 0), added into `totals`. For a
// recovered scan: the chunks the linear read found.
// Errors: corrupt_input, with chunk ordinal and file offset context (and the channel id where one
// is concerned), for the first of audit_chunks's findings that refuses reads: chunk index ranges
// that overflow, overlap, start inside the leading magic or end past the summary's start, message
// index offsets outside the region after their chunk or shared by two, a region that is not
// contiguous, and a channel the summary does not define.
[[nodiscard]] Result<std::vector<ChunkEntry>> index_chunks(const SummaryScan& scan,
                                                           ChannelCounts& totals);

}  // namespace dravik::mcap
