/*
 * Chooses one channel of a finished summary scan and builds its read plan. pick_channel resolves
 * the selector and check_decodable verifies what a decoded read needs. select_channel then walks
 * the file's audited chunks, copying those that hold the channel's messages and numbering its rows
 * consecutively across them. file_chunks audits the chunks once through index_chunks and keeps the
 * Statistics verdict, so several plans can share one FileChunks. select_chunk_positions and
 * select_chunks narrow a plan to the chunks a read must visit, by row range and, for log-time
 * timestamps, by time window.
 */
#include "dravik/mcap/channel_plan.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "dravik/base/checked.hpp"
#include "dravik/base/text.hpp"
#include "dravik/mcap/chunk_index.hpp"
#include "dravik/mcap/summary_statistics.hpp"
#include "dravik/wire/dispatch.hpp"

namespace dravik::mcap {

namespace {

// A string literal matches both make_error overloads; this takes one owned text.
Error err(ErrorCode code, std::string message) { return make_error(code, std::move(message)); }

// Clamps at UINT64_MAX, so a chunk's row end near the top stays large instead of wrapping to a
// small value that would drop the chunk from a range test.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return base::checked_add(a, b).value_or(UINT64_MAX);
}

Result<std::uint16_t> pick_channel(const std::map<std::uint16_t, ChannelEntry>& channels,
                                   const std::map<std::uint16_t, SchemaEntry>& schemas,
                                   const ChannelSelector& selector) {
  // An empty selector resolves only when the file defines exactly one channel: none is
  // unknown_channel, two or more ambiguous_channel.
  if (std::holds_alternative<std::monostate>(selector)) {
    if (channels.empty()) return fail(ErrorCode::unknown_channel, "the file defines no channel");
    if (channels.size() > 1) {
      return fail(ErrorCode::ambiguous_channel, "the file defines " +
                                                    std::to_string(channels.size()) +
                                                    " channels, so the request must select one");
    }
    return channels.begin()->first;
  }
  if (const auto* by_id = std::get_if<ChannelIdSelector>(&selector)) {
    if (!channels.contains(by_id->id)) {
      return std::unexpected(err(ErrorCode::unknown_channel,
                                 "the file defines no channel " + std::to_string(by_id->id))
                                 .with_channel_id(by_id->id));
    }
    return by_id->id;
  }
  const auto& by_topic = std::get<TopicSelector>(selector);
  std::vector<std::uint16_t> candidates;
  // Channels are visited in ascending id order (std::map), so the ambiguity message lists ids
  // sorted, e.g. "channels 2, 7 of the file all have topic ...". With a schema name given, a
  // channel whose schema the summary lacks never matches.
  for (const auto& [id, channel] : channels) {
    if (channel.topic != by_topic.topic) continue;
    if (by_topic.schema_name) {
      auto schema = schemas.find(channel.schema_id);
      if (schema == schemas.end() || schema->second.name != *by_topic.schema_name) continue;
    }
    candidates.push_back(id);
  }
  std::string description = "topic " + base::quote(by_topic.topic);
  if (by_topic.schema_name) description += " on schema " + base::quote(*by_topic.schema_name);
  if (candidates.empty()) {
    return fail(ErrorCode::unknown_channel, "no channel of the file has " + description);
  }
  if (candidates.size() > 1) {
    std::string ids;
    for (auto id : candidates) {
      if (!ids.empty()) ids += ", ";
      ids += std::to_string(id);
    }
    return fail(ErrorCode::ambiguous_channel,
                "channels " + ids + " of the file all have " + description);
  }
  return candidates.front();
}

// What a decoded read needs of the channel beyond its chunks: a schema and a message encoding.
Status check_decodable(std::uint16_t id, const ChannelEntry& channel, bool schema_found,
                       bool infer) {
  // With inference, schema 0 passes only for JSON, MessagePack and CBOR; any other encoding falls
  // through to the schema-0 refusal below.
  if (channel.schema_id == 0 && infer) {
    const wire::MessageEncoding encoding =
        wire::classify_message_encoding(channel.message_encoding);
    if (encoding == wire::MessageEncoding::Json || encoding == wire::MessageEncoding::Msgpack ||
        encoding == wire::MessageEncoding::Cbor) {
      return {};
    }
  }
  if (channel.schema_id == 0) {
    return std::unexpected(err(ErrorCode::unsupported_mcap_layout,
                               "channel " + std::to_string(id) +
                                   " names schema 0, which means no schema, so its "
                                   "message bytes have no declared type")
                               .with_channel_id(id));
  }
  // The caller's schema lookup decides this, so a nonzero id absent from the summary is refused
  // with both the channel and the schema id as context.
  if (!schema_found) {
    return std::unexpected(err(ErrorCode::unsupported_mcap_layout,
                               "channel " + std::to_string(id) + " references schema " +
                                   std::to_string(channel.schema_id) +
                                   ", which the summary does not define")
                               .with_channel_id(id)
                               .with_schema_id(channel.schema_id));
  }
  if (channel.message_encoding.empty()) {
    return std::unexpected(
        err(ErrorCode::unsupported_encoding, "the channel declares no message encoding")
            .with_channel_id(id));
  }
  return {};
}

Error chunk_error(ErrorCode code, std::string message, std::uint64_t ordinal,
                  std::uint64_t offset) {
  return err(code, std::move(message)).with_chunk_ordinal(ordinal).with_file_offset(offset);
}

}  // namespace

Result<std::shared_ptr<const FileChunks>> file_chunks(const SummaryScan& scan) {
  auto out = std::make_shared<FileChunks>();
  // index_chunks fills `totals` through its second argument while returning the chunk list; its
  // refusals return at once.
  DRAVIK_TRY_ASSIGN(out->chunks, index_chunks(scan, out->totals));
  // A recovered file's counts are what was read, with nothing to check them against.
  if (!scan.recovered()) {
    // The disagreement is stored rather than returned, so select_channel can report it only after
    // the channel's own checks and row counting.
    if (Status checked = check_statistics(scan.statistics(), out->totals); !checked) {
      out->statistics_error = std::move(checked).error();
    }
  }
  return std::shared_ptr<const FileChunks>(std::move(out));
}

const ChunkEntry* ChannelPlan::chunk_at(std::uint64_t ordinal) const noexcept {
  // The binary search needs `chunks` ascending by ordinal, which holds because select_channel
  // appends them in the file's chunk order.
  auto it = std::ranges::lower_bound(chunks, ordinal, {}, &ChunkEntry::ordinal);
  return it != chunks.end() && it->ordinal == ordinal ? &*it : nullptr;
}

Result<ChannelPlan> select_channel(const SummaryScan& scan, const ChannelSelector& selector,
                                   bool raw,
                                   const Result<std::shared_ptr<const FileChunks>>* audited,
                                   bool infer) {
  const auto& channels = scan.channels();
  const auto& schemas = scan.schemas();
  DRAVIK_TRY_ASSIGN(const std::uint16_t id, pick_channel(channels, schemas, selector));
  const ChannelEntry& channel = channels.at(id);
  auto schema = schemas.find(channel.schema_id);
  // The payloads of a raw read are handed over as they are: nothing needs their type.
  if (!raw) DRAVIK_TRY(check_decodable(id, channel, schema != schemas.end(), infer));
  const auto& indexes = scan.chunk_indexes();
  // A file whose statistics count no message needs no chunk index: every channel reads empty.
  const bool holds_nothing = scan.statistics() && scan.statistics()->message_count == 0;
  // A recovered file, or one whose statistics count no messages, may lack ChunkIndex records;
  // every other file needs them to locate its chunks.
  if (indexes.empty() && !scan.recovered() && !holds_nothing) {
    return fail(ErrorCode::unsupported_mcap_layout,
                "the summary has no ChunkIndex records, so the file's chunks cannot be found");
  }

  std::shared_ptr<const FileChunks> file;
  // Without a shared audit, one is made here. A shared failure is returned only now, after the
  // selector and decodability checks, just as a local audit's would be.
  if (audited == nullptr) {
    DRAVIK_TRY_ASSIGN(file, file_chunks(scan));
  } else if (!*audited) {
    return std::unexpected(audited->error());
  } else {
    file = **audited;
  }
  ChannelPlan plan;
  plan.channel_id = id;
  plan.channel = channel;
  if (schema != schemas.end()) plan.schema = schema->second;
  std::uint64_t rows_before = 0;
  for (const ChunkEntry& chunk : file->chunks) {
    const ChannelCounts& counts = chunk.channel_counts;
    // This is a binary search, so each chunk's channel_counts must be sorted by channel id; a
    // missing entry or a count of 0 means the chunk is skipped.
    auto mine = std::ranges::lower_bound(counts, id, {}, &ChannelCounts::value_type::first);
    if (mine == counts.end() || mine->first != id || mine->second == 0) continue;
    // Fields are copied one by one, so the plan's entries leave channel_counts empty; the shared
    // FileChunks holds those counts.
    ChunkEntry& entry = plan.chunks.emplace_back();
    entry.compression = chunk.compression;
    entry.ordinal = chunk.ordinal;
    entry.chunk_start_offset = chunk.chunk_start_offset;
    entry.chunk_length = chunk.chunk_length;
    entry.compressed_size = chunk.compressed_size;
    entry.uncompressed_size = chunk.uncompressed_size;
    entry.message_start_time = chunk.message_start_time;
    entry.message_end_time = chunk.message_end_time;
    entry.message_index_length = chunk.message_index_length;
    entry.bare_records = chunk.bare_records;
    entry.row_count = mine->second;
    // Rows are numbered across chunks in file order. With counts 5, 0 and 3, the kept entries get
    // first_row 0 and 5, and total_rows becomes 8.
    entry.first_row = rows_before;
    auto after = base::checked_add(rows_before, entry.row_count);
    // A count sum that passes UINT64_MAX is reported as corrupt_input with the chunk's ordinal and
    // start offset.
    if (!after) {
      return std::unexpected(chunk_error(ErrorCode::corrupt_input,
                                         "the channel's message count overflows", entry.ordinal,
                                         entry.chunk_start_offset));
    }
    rows_before = *after;
  }
  // The Statistics error is returned only once every chunk has been counted without overflow,
  // which therefore takes precedence.
  if (file->statistics_error) return std::unexpected(*file->statistics_error);
  plan.total_rows = rows_before;
  plan.file = std::move(file);
  return plan;
}

Status check_row_number_range(const ChannelPlan& plan, const std::optional<RowNumberRange>& range) {
  // The end is exclusive: with 8 rows, an end of 8 passes and an end of 9 fails. No range passes
  // unchecked.
  if (range && range->end > plan.total_rows) {
    return std::unexpected(
        err(ErrorCode::invalid_input, "the row number range ends at " + std::to_string(range->end) +
                                          ", past the " + std::to_string(plan.total_rows) +
                                          " rows the channel holds")
            .with_channel_id(plan.channel_id));
  }
  return {};
}

std::vector<ChunkEntry> select_chunks(const ChannelPlan& plan,
                                      const std::optional<TimeWindow>& window, TimestampKind kind,
                                      std::int64_t timestamp_offset_ns,
                                      const std::optional<RowNumberRange>& range) {
  std::vector<ChunkEntry> kept;
  for (std::size_t at : select_chunk_positions(plan, window, kind, timestamp_offset_ns, range)) {
    const ChunkEntry& mine = plan.chunks[at];
    // The entry is taken from the file's chunks by ordinal, which is its position there, so it
    // carries every channel's counts; only the row fields come from the plan.
    ChunkEntry& entry = kept.emplace_back(plan.file->chunks[mine.ordinal]);
    entry.first_row = mine.first_row;
    entry.row_count = mine.row_count;
  }
  return kept;
}

std::vector<std::size_t> select_chunk_positions(const ChannelPlan& plan,
                                                const std::optional<TimeWindow>& window,
                                                TimestampKind kind,
                                                std::int64_t timestamp_offset_ns,
                                                const std::optional<RowNumberRange>& range) {
  std::vector<std::size_t> kept;
  constexpr __int128 kMin = INT64_MIN;
  constexpr __int128 kMax = INT64_MAX;
  for (std::size_t at = 0; at < plan.chunks.size(); ++at) {
    const ChunkEntry& c = plan.chunks[at];
    // A chunk with no rows of the channel can hold nothing to read.
    if (c.row_count == 0) continue;
    if (range) {
      // Keeps chunks whose rows [first_row, first_row+row_count) overlap the range [start, end). A
      // chunk with first_row 5 and 3 rows covers [5,8), so a range starting at 8 gives lo 8, hi 8,
      // and the chunk is skipped.
      const std::uint64_t lo = std::max(c.first_row, range->start);
      const std::uint64_t hi = std::min(range->end, saturating_add(c.first_row, c.row_count));
      if (lo >= hi) continue;
    }
    // Only log time can be judged from the chunk index, so publish-time or field timestamps keep
    // every chunk inside the row range.
    if (window && kind == TimestampKind::message_log_time) {
      // The signed offset plus an unsigned time is summed in 128 bits, so neither can overflow
      // before the bounds test.
      const __int128 s = static_cast<__int128>(timestamp_offset_ns) + c.message_start_time;
      const __int128 e = static_cast<__int128>(timestamp_offset_ns) + c.message_end_time;
      // When a shifted time leaves int64, the end time reaches 2^63, or start exceeds end, nothing
      // can be proven and the chunk is kept.
      const bool usable = s >= kMin && s <= kMax && e >= kMin && e <= kMax &&
                          c.message_end_time < (std::uint64_t{1} << 63) && s <= e;
      // A chunk is dropped only when it ends before the window starts or starts after it ends;
      // touching a bound (e equal to start) keeps it.
      if (usable && ((window->start && e < *window->start) || (window->end && *window->end < s))) {
        continue;
      }
    }
    kept.push_back(at);
  }
  return kept;
}

}  // namespace dravik::mcap
