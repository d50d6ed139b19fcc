// The channel plan: one channel of a finished summary scan, its rows counted per chunk, and the
// chunks a read of it must visit.
//
// Theory of operation. `select_channel` picks the channel by its selector and checks what a read
// of it needs from the summary: a schema, a message encoding, chunk indexes. It then counts rows
// from the message index spans alone (index_chunks, chunk_index.hpp), numbering the channel's
// rows across the chunks in file order, and checks those counts against the Statistics record
// (summary_statistics.hpp). A read then narrows the plan: `check_row_number_range` refuses a row
// range past the channel's rows, and `select_chunks` keeps the chunks holding a row of the range
// and, for log-time timestamps, not provably outside the time window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/read_terms.hpp"
#include "dravik/mcap/read_request.hpp"
#include "dravik/mcap/summary_scan.hpp"

namespace dravik::mcap {

// The file's chunks as every channel of one read sees them: audited once and shared by the plans
// of the read, so that a read of many channels holds each chunk's counts once.
struct FileChunks {
  // Every chunk by start offset, its position its ordinal, with every channel's counts.
  std::vector<ChunkEntry> chunks;
  ChannelCounts totals;
  // The Statistics check against `totals` (unsupported_mcap_layout or corrupt_input), made once.
  std::optional<Error> statistics_error;
};

// The file's chunks of a finished scan, with the refusals of index_chunks (below, errors as
// select_channel's about chunk indexes); the Statistics verdict is kept for select_channel.
[[nodiscard]] Result<std::shared_ptr<const FileChunks>> file_chunks(const SummaryScan& scan);

struct ChannelPlan {
  std::uint16_t channel_id = 0;
  ChannelEntry channel;
  SchemaEntry schema;  // empty for a raw read of a channel without one
  // The chunks holding a message of the channel, by start offset, with the channel's `first_row`
  // and `row_count`; their `channel_counts` stay empty (the file's chunks hold them).
  std::vector<ChunkEntry> chunks;
  std::uint64_t total_rows = 0;
  std::shared_ptr<const FileChunks> file;

  // The entry of `chunks` for the chunk of that ordinal, or null when it holds none of the
  // channel's messages.
  [[nodiscard]] const ChunkEntry* chunk_at(std::uint64_t ordinal) const noexcept;
};

// Picks the channel and counts its rows per chunk from the MessageIndex spans alone. Errors:
// unknown_channel / ambiguous_channel for the selector; unsupported_mcap_layout for schema 0, a
// missing schema, no ChunkIndex records or no message index at all; unsupported_encoding for an
// empty message encoding; corrupt_input for chunk index ranges that overlap, leave the data
// section, or whose MessageIndex records are not contiguous (chunk ordinal and file offset
// context), and for Statistics that disagree with the counts. The plan copies what it needs, so
// the scan may be dropped afterwards. With `raw` (a read of the payloads as recorded) the
// channel needs neither a schema nor a message encoding: schema 0, a missing schema and an empty
// encoding pass, and the plan's schema is then empty. With `file` (file_chunks over the same
// scan, or its failure) the chunks are not audited again: a read of many channels passes the
// same one to each; its failure is returned after the channel's own checks, as an audit here
// would. With `infer` (a read that infers the columns of a channel without a schema) schema 0
// passes for the self-describing message encodings ("json", "msgpack", "cbor").
[[nodiscard]] Result<ChannelPlan> select_channel(
    const SummaryScan& scan, const ChannelSelector& selector, bool raw = false,
    const Result<std::shared_ptr<const FileChunks>>* file = nullptr, bool infer = false);

// `invalid_input` "the row number range ends at {end}, past the {total_rows} rows the channel
// holds", channel id context.
[[nodiscard]] Status check_row_number_range(const ChannelPlan& plan,
                                            const std::optional<RowNumberRange>& range);

// The chunks a read must visit, in read order, as positions in `plan.chunks`: those holding a
// row of the channel inside the row range and, for log-time timestamps, not provably outside the
// time window.
[[nodiscard]] std::vector<std::size_t> select_chunk_positions(
    const ChannelPlan& plan, const std::optional<TimeWindow>& window, TimestampKind kind,
    std::int64_t timestamp_offset_ns, const std::optional<RowNumberRange>& range);

// The same chunks as entries a chunk reader opens: the file's chunk (every channel's counts) with
// the channel's `first_row` and `row_count`.
[[nodiscard]] std::vector<ChunkEntry> select_chunks(const ChannelPlan& plan,
                                                    const std::optional<TimeWindow>& window,
                                                    TimestampKind kind,
                                                    std::int64_t timestamp_offset_ns,
                                                    const std::optional<RowNumberRange>& range);

}  // namespace dravik::mcap
