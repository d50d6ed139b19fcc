/*
 * Writes an MCAP file into the byte buffer `out_`. `create` puts the magic and Header there.
 * Schema, Channel and Message records go into the open chunk `chunk_` when chunks are on,
 * otherwise straight into `out_`. Attachments, metadata and finished chunks with their indexes
 * always go into `out_`. Summary records (repeated definitions, chunk, attachment and metadata
 * indexes) collect in their own buffers until `finish` appends them with the Statistics,
 * SummaryOffset and Footer records. `consumed_` counts bytes already taken out of `out_` by
 * `consume_pending`, so file positions stay absolute. After `finish`, or after a compression
 * failure sets `broken_`, every call fails.
 */
#include "dravik/mcap/writer.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "dravik/base/checked.hpp"
#include "dravik/base/endian.hpp"
#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

namespace {

// The ceiling of the format's uint32 length and count fields.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// One MessageIndex entry: an 8-byte log_time and an 8-byte offset into the uncompressed chunk.
constexpr std::size_t kIndexEntryBytes = 16;

// ---- serialization: little-endian fields appended to a byte vector ----------------------------

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  // Grows the vector first, then stores the value little-endian into the new tail.
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  base::store_le(reinterpret_cast<char*>(out.data() + at), v);
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A String: uint32 length, then the bytes. The caller checked the length.
void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Bytes of a Map<string, string> after its uint32 byte length.
std::uint64_t string_map_bytes(StringPairs pairs) {
  std::uint64_t total = 0;
  for (const auto& [key, value] : pairs) total += 8 + key.size() + value.size();
  return total;
}

void put_string_map(std::vector<std::uint8_t>& out, StringPairs pairs) {
  // The cast truncates unless `check_map` already bounded the size.
  put(out, static_cast<std::uint32_t>(string_map_bytes(pairs)));
  for (const auto& [key, value] : pairs) {
    put_string(out, key);
    put_string(out, value);
  }
}

// Opens a record: the opcode and a length patched by `end_record`. Returns where it starts.
std::size_t begin_record(std::vector<std::uint8_t>& out, std::uint8_t op) {
  const std::size_t at = out.size();
  out.push_back(op);
  put(out, std::uint64_t{0});
  return at;
}

void end_record(std::vector<std::uint8_t>& out, std::size_t at) {
  // Counts everything appended after the opcode and length, so it must run only after the last
  // body byte of this record is in `out`.
  const std::uint64_t length = out.size() - at - kRecordPrefixBytes;
  base::store_le(reinterpret_cast<char*>(out.data() + at + 1), length);
}

Status check_text(std::string_view field, std::string_view text) {
  if (text.size() > kU32Max) {
    return fail(ErrorCode::invalid_input, std::string(field) + " is " +
                                              std::to_string(text.size()) +
                                              " bytes, over the format's limit of 4294967295");
  }
  return {};
}

Status check_map(std::string_view field, StringPairs pairs) {
  for (const auto& [key, value] : pairs) {
    DRAVIK_TRY(check_text(std::string(field) + " key", key));
    DRAVIK_TRY(check_text(std::string(field) + " value", value));
  }
  const std::uint64_t bytes = string_map_bytes(pairs);
  if (bytes > kU32Max) {
    return fail(ErrorCode::invalid_input, std::string(field) + " takes " + std::to_string(bytes) +
                                              " bytes, over the format's limit of 4294967295");
  }
  return {};
}

// No bounds check. Callers rely on `check_message_columns` having sized the column for `row`.
std::uint64_t load_u64_at(std::span<const std::uint8_t> column, std::uint64_t row) {
  return base::load_le<std::uint64_t>(column.data() + row * 8);
}

}  // namespace

// `none` yields the empty string, which is what the Chunk and ChunkIndex compression fields carry
// for uncompressed records.
std::string_view chunk_compression_name(ChunkCompression compression) noexcept {
  switch (compression) {
    case ChunkCompression::zstd:
      return "zstd";
    case ChunkCompression::lz4:
      return "lz4";
    case ChunkCompression::none:
      break;
  }
  return "";
}

// The compression contexts, made once and reused for every chunk.
struct McapWriter::Compressors {
  struct ZstdFree {
    void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
  };
  std::unique_ptr<ZSTD_CCtx, ZstdFree> zstd;
  LZ4F_preferences_t lz4{};
};

// One flag per possible uint16 schema id, so `add_schema` and `add_channel` index it directly.
McapWriter::McapWriter(WriterOptions options)
    : options_(std::move(options)), schema_ids_(std::size_t{1} << 16U, false) {}
McapWriter::McapWriter(McapWriter&&) noexcept = default;
McapWriter& McapWriter::operator=(McapWriter&&) noexcept = default;
McapWriter::~McapWriter() = default;

Result<McapWriter> McapWriter::create(WriterOptions options) {
  if (options.chunk_size == 0) {
    return fail(ErrorCode::invalid_configuration, "chunk_size must be at least 1 byte");
  }
  if (options.profile.size() > kU32Max || options.library.size() > kU32Max) {
    return fail(ErrorCode::invalid_configuration, "profile or library over 4294967295 bytes");
  }
  McapWriter writer(std::move(options));
  writer.compressors_ = std::make_unique<Compressors>();
  const WriterOptions& opts = writer.options_;
  // Without chunks, no zstd context is made and the level goes unchecked. The lz4 branch checks
  // its level either way.
  if (opts.use_chunks && opts.compression == ChunkCompression::zstd) {
    writer.compressors_->zstd.reset(ZSTD_createCCtx());
    if (!writer.compressors_->zstd) {
      return fail(ErrorCode::resource_limit, "no Zstandard compression context");
    }
    // Level 0 selects the library default, which is then range-checked like any other level.
    const int level = opts.compression_level == 0 ? ZSTD_CLEVEL_DEFAULT : opts.compression_level;
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_compressionLevel);
    if (level < bounds.lowerBound || level > bounds.upperBound) {
      return fail(ErrorCode::invalid_configuration, "zstd compression level " +
                                                        std::to_string(level) + " is outside [" +
                                                        std::to_string(bounds.lowerBound) + ", " +
                                                        std::to_string(bounds.upperBound) + "]");
    }
    const std::size_t set =
        ZSTD_CCtx_setParameter(writer.compressors_->zstd.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) {
      return fail(ErrorCode::invalid_configuration,
                  std::string("zstd compression level refused: ") + ZSTD_getErrorName(set));
    }
  } else if (opts.compression == ChunkCompression::lz4) {
    // LZ4 frame levels are accepted from 0 up to the library's maximum.
    if (opts.compression_level < 0 || opts.compression_level > LZ4F_compressionLevel_max()) {
      return fail(ErrorCode::invalid_configuration,
                  "lz4 compression level " + std::to_string(opts.compression_level) +
                      " is outside [0, " + std::to_string(LZ4F_compressionLevel_max()) + "]");
    }
    writer.compressors_->lz4.compressionLevel = opts.compression_level;
  }

  // The file begins with the magic, then the Header, before any other record can be added.
  put_bytes(writer.out_, kMcapMagic);
  const std::size_t at = begin_record(writer.out_, opcode::kHeader);
  put_string(writer.out_, opts.profile);
  put_string(writer.out_, opts.library);
  end_record(writer.out_, at);
  return writer;
}

Status McapWriter::usable() const {
  // A compression failure takes precedence over the finished state, and the same error is returned
  // on every later call.
  if (broken_) return std::unexpected(*broken_);
  if (finished_) return fail(ErrorCode::invalid_state, "the writer is finished");
  return {};
}

std::vector<std::uint8_t>& McapWriter::record_target() noexcept {
  // With chunks, definitions and messages are buffered until `flush_chunk`. Attachments and
  // metadata ignore this and always go to `out_`.
  return options_.use_chunks ? chunk_ : out_;
}

void McapWriter::consume_pending() noexcept {
  // The CRC must fold the unread tail before the bytes vanish, because `crc_done_` is a position
  // inside `out_`. It is reset to 0 for the emptied buffer.
  fold_data_crc();
  consumed_ += out_.size();
  out_.clear();
  crc_done_ = 0;
}

void McapWriter::fold_data_crc() noexcept {
  // After `finish`, the summary and footer are kept out of the data-section CRC.
  if (finished_ || !options_.data_section_crc) return;
  data_crc_.update(std::span<const std::uint8_t>(out_).subspan(crc_done_));
  crc_done_ = out_.size();
}

void McapWriter::count_message_time(std::uint64_t start, std::uint64_t end) noexcept {
  // The first message sets both bounds. Callers increment `message_count_` only after this call.
  if (message_count_ == 0) {
    message_start_time_ = start;
    message_end_time_ = end;
  } else {
    message_start_time_ = std::min(message_start_time_, start);
    message_end_time_ = std::max(message_end_time_, end);
  }
}

Status McapWriter::add_schema(std::uint16_t id, std::string_view name, std::string_view encoding,
                              std::span<const std::uint8_t> data) {
  DRAVIK_TRY(usable());
  // All checks come before any state changes, so a refused schema leaves the writer and its
  // buffers untouched.
  if (id == 0) return fail(ErrorCode::invalid_input, "schema id 0 is reserved for no schema");
  if (schema_ids_[id]) {
    return std::unexpected(
        make_error(ErrorCode::invalid_input, "schema id is already in use").with_schema_id(id));
  }
  DRAVIK_TRY(check_text("schema name", name));
  DRAVIK_TRY(check_text("schema encoding", encoding));
  if (data.size() > kU32Max) {
    return std::unexpected(
        make_error(ErrorCode::invalid_input, "schema data is " + std::to_string(data.size()) +
                                                 " bytes, over the format's limit of 4294967295")
            .with_schema_id(id));
  }
  schema_ids_[id] = true;
  ++schema_count_;
  std::vector<std::uint8_t>& target = record_target();
  const std::size_t at = begin_record(target, opcode::kSchema);
  put(target, id);
  put_string(target, name);
  put_string(target, encoding);
  put(target, static_cast<std::uint32_t>(data.size()));
  put_bytes(target, data);
  end_record(target, at);
  // Copies the exact bytes just written, from the record start to the buffer end, into the
  // summary's Schema group.
  if (options_.repeat_schemas) {
    summary_schemas_.insert(summary_schemas_.end(),
                            target.begin() + static_cast<std::ptrdiff_t>(at), target.end());
  }
  return {};
}

Status McapWriter::add_channel(std::uint16_t id, std::uint16_t schema_id, std::string_view topic,
                               std::string_view message_encoding, StringPairs metadata) {
  DRAVIK_TRY(usable());
  if (channels_.contains(id)) {
    return std::unexpected(
        make_error(ErrorCode::invalid_input, "channel id is already in use").with_channel_id(id));
  }
  // Schema id 0 means the channel has no schema. Any other id must already have been added.
  if (schema_id != 0 && !schema_ids_[schema_id]) {
    return std::unexpected(
        make_error(ErrorCode::invalid_input,
                   "channel names schema " + std::to_string(schema_id) + ", which was not added")
            .with_channel_id(id));
  }
  DRAVIK_TRY(check_text("channel topic", topic));
  DRAVIK_TRY(check_text("channel message encoding", message_encoding));
  DRAVIK_TRY(check_map("channel metadata", metadata));
  // The channel is registered only after every check passed.
  channels_.emplace(id, ChannelState{});
  std::vector<std::uint8_t>& target = record_target();
  const std::size_t at = begin_record(target, opcode::kChannel);
  put(target, id);
  put(target, schema_id);
  put_string(target, topic);
  put_string(target, message_encoding);
  put_string_map(target, metadata);
  end_record(target, at);
  if (options_.repeat_channels) {
    summary_channels_.insert(summary_channels_.end(),
                             target.begin() + static_cast<std::ptrdiff_t>(at), target.end());
  }
  return {};
}

// Appends a Message record. It updates the file and channel counts and, with chunks, the chunk's
// time range and the channel's index entries.
void McapWriter::append_message(ChannelState& channel, std::uint16_t channel_id,
                                std::uint32_t sequence, std::uint64_t log_time,
                                std::uint64_t publish_time, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t>& target = record_target();
  const std::size_t at = target.size();
  target.push_back(opcode::kMessage);
  // 22 body bytes precede the data: channel id 2, sequence 4, log_time 8, publish_time 8.
  put(target, static_cast<std::uint64_t>(22 + data.size()));
  put(target, channel_id);
  put(target, sequence);
  put(target, log_time);
  put(target, publish_time);
  put_bytes(target, data);

  // Only log_time bounds the message time range, and it serves as both start and end.
  count_message_time(log_time, log_time);
  ++message_count_;
  ++channel.message_count;
  if (!options_.use_chunks) return;
  if (chunk_messages_ == 0) {
    chunk_start_time_ = log_time;
    chunk_end_time_ = log_time;
  } else {
    chunk_start_time_ = std::min(chunk_start_time_, log_time);
    chunk_end_time_ = std::max(chunk_end_time_, log_time);
  }
  ++chunk_messages_;
  if (!options_.message_indexes) return;
  // A negative slot means the channel has no messages yet in the open chunk. Slots are handed out
  // in order of each channel's first message, and `slots_` is reused across chunks without
  // shrinking.
  if (channel.slot < 0) {
    if (slots_used_ == slots_.size()) slots_.emplace_back();
    channel.slot = static_cast<std::int32_t>(slots_used_++);
    slots_[static_cast<std::size_t>(channel.slot)].channel_id = channel_id;
  }
  std::vector<std::uint8_t>& entries = slots_[static_cast<std::size_t>(channel.slot)].entries;
  put(entries, log_time);
  // With chunks, `at` is the position inside the uncompressed chunk records, which is what a
  // MessageIndex entry holds.
  put(entries, static_cast<std::uint64_t>(at));
  // Set when one more entry would push this channel's index past the uint32 length, so
  // `after_message` closes the chunk before that can happen.
  index_full_ = index_full_ || entries.size() + kIndexEntryBytes > kU32Max;
}

// A chunk closes at `chunk_size`, or before one channel's index outgrows its uint32 length.
Status McapWriter::after_message() {
  if (!options_.use_chunks) return {};
  // `chunk_size` is a threshold reached after the fact, so a chunk can exceed it by its last
  // message.
  return chunk_.size() >= options_.chunk_size || index_full_ ? flush_chunk() : Status{};
}

Status McapWriter::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                 std::uint64_t log_time, std::uint64_t publish_time,
                                 std::span<const std::uint8_t> data) {
  DRAVIK_TRY(usable());
  const auto found = channels_.find(channel_id);
  // An unknown channel fails before any byte is written.
  if (found == channels_.end()) {
    return std::unexpected(
        make_error(ErrorCode::unknown_channel, "message on a channel that was not added")
            .with_channel_id(channel_id));
  }
  append_message(found->second, channel_id, sequence, log_time, publish_time, data);
  return after_message();
}

// Checks that each column holds exactly `count` fixed-width rows. Data offsets have `count + 1`
// rows. It also checks that the offsets never decrease and stay within `data`. For example, count
// 3 needs 24 bytes of log_time, 12 of sequence and 32 of data offsets. Checked arithmetic turns a
// count whose byte size overflows into a size mismatch.
Status check_message_columns(const MessageColumns& columns) {
  const std::uint64_t n = columns.count;
  const auto check_size = [n](std::string_view name, std::span<const std::uint8_t> column,
                              std::uint64_t width, std::uint64_t extra) -> Status {
    const auto rows = base::checked_add(n, extra);
    const auto want = rows ? base::checked_mul(*rows, width) : std::nullopt;
    if (!want || column.size() != *want) {
      return fail(ErrorCode::invalid_input,
                  std::string(name) + " column holds " + std::to_string(column.size()) +
                      " bytes where " + std::to_string(n) + " rows need " +
                      (want ? std::to_string(*want) : std::string("more than 2^64")));
    }
    return {};
  };
  DRAVIK_TRY(check_size("log_time", columns.log_times, 8, 0));
  DRAVIK_TRY(check_size("publish_time", columns.publish_times, 8, 0));
  DRAVIK_TRY(check_size("sequence", columns.sequences, 4, 0));
  DRAVIK_TRY(check_size("data offsets", columns.data_offsets, 8, 1));
  // The channel_id column is optional. When it is empty, every row goes to the call's channel id.
  if (!columns.channel_ids.empty()) DRAVIK_TRY(check_size("channel_id", columns.channel_ids, 2, 0));
  // A first offset past the data fails at the row after it, whose offset cannot be smaller.
  std::uint64_t previous = load_u64_at(columns.data_offsets, 0);
  for (std::uint64_t i = 1; i <= n; ++i) {
    const std::uint64_t next = load_u64_at(columns.data_offsets, i);
    // Offsets are signed in Arrow: a negative one reads as a huge unsigned value here.
    if (next < previous || next > columns.data.size()) {
      return std::unexpected(
          make_error(ErrorCode::invalid_input, "data offsets of row " + std::to_string(i - 1) +
                                                   " go backwards or past the data buffer")
              .with_row_number(i - 1));
    }
    previous = next;
  }
  return {};
}

Status McapWriter::write_messages(std::uint16_t channel_id, const MessageColumns& columns) {
  DRAVIK_TRY(usable());
  DRAVIK_TRY(check_message_columns(columns));
  // A non-empty channel_id column overrides the `channel_id` argument for every row.
  const bool per_row = !columns.channel_ids.empty();
  const auto channel_at = [&](std::uint64_t row) {
    return per_row ? base::load_le<std::uint16_t>(columns.channel_ids.data() + row * 2)
                   : channel_id;
  };
  const auto unknown = [](std::uint16_t id) {
    return make_error(ErrorCode::unknown_channel, "messages on a channel that was not added")
        .with_channel_id(id);
  };
  const std::uint64_t n = columns.count;
  // Every channel is known before the first row goes out: a failing call writes nothing. Rows
  // of one channel come in runs, so the lookup is repeated only where the channel changes.
  ChannelState* channel = nullptr;
  std::uint16_t current = 0;
  const auto lookup = [&](std::uint16_t id) -> ChannelState* {
    // Caches the last found channel, so a run of rows on one channel costs one map lookup.
    if (channel == nullptr || id != current) {
      const auto found = channels_.find(id);
      if (found == channels_.end()) return nullptr;
      channel = &found->second;
      current = id;
    }
    return channel;
  };
  // In the single-channel case, the one lookup here fills the cache that every row below reuses.
  if (!per_row && lookup(channel_id) == nullptr) return std::unexpected(unknown(channel_id));
  for (std::uint64_t i = 0; per_row && i < n; ++i) {
    if (lookup(channel_at(i)) == nullptr) {
      return std::unexpected(unknown(channel_at(i)).with_row_number(i));
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t begin = load_u64_at(columns.data_offsets, i);
    const std::uint64_t end = load_u64_at(columns.data_offsets, i + 1);
    const std::uint16_t id = channel_at(i);
    // Cannot be null: every row's channel was found above. Each sequence is a 4-byte little-endian
    // value at `i * 4`.
    append_message(*lookup(id), id, base::load_le<std::uint32_t>(columns.sequences.data() + i * 4),
                   load_u64_at(columns.log_times, i), load_u64_at(columns.publish_times, i),
                   columns.data.subspan(begin, end - begin));
    // A chunk can close partway through the rows, so one call may spread its messages over several
    // chunks.
    DRAVIK_TRY(after_message());
  }
  return {};
}

Status McapWriter::add_attachment(std::uint64_t log_time, std::uint64_t create_time,
                                  std::string_view name, std::string_view media_type,
                                  std::span<const std::uint8_t> data) {
  DRAVIK_TRY(usable());
  DRAVIK_TRY(check_text("attachment name", name));
  DRAVIK_TRY(check_text("attachment media type", media_type));
  // Checked before the increment, so the Statistics record's uint32 attachment count always fits.
  if (attachment_count_ >= kU32Max) {
    return fail(ErrorCode::invalid_input, "more than 4294967295 attachments");
  }
  ++attachment_count_;
  // The file position of the Attachment record, which its AttachmentIndex points to.
  const std::uint64_t offset_before = offset();
  const std::size_t at = begin_record(out_, opcode::kAttachment);
  put(out_, log_time);
  put(out_, create_time);
  put_string(out_, name);
  put_string(out_, media_type);
  put(out_, static_cast<std::uint64_t>(data.size()));
  put_bytes(out_, data);
  std::uint32_t crc = 0;
  if (options_.attachment_crcs) {
    // The CRC covers the body from log_time through the data, that is, everything after the record
    // prefix and before the CRC field itself.
    crc =
        base::crc32_update(0, std::span<const std::uint8_t>(out_).subspan(at + kRecordPrefixBytes));
  }
  put(out_, crc);
  end_record(out_, at);
  if (options_.attachment_indexes) {
    std::vector<std::uint8_t>& index = attachment_index_records_;
    const std::size_t index_at = begin_record(index, opcode::kAttachmentIndex);
    put(index, offset_before);
    // The full record length, prefix and CRC included, since the CRC was appended before this
    // point.
    put(index, static_cast<std::uint64_t>(out_.size() - at));
    put(index, log_time);
    put(index, create_time);
    put(index, static_cast<std::uint64_t>(data.size()));
    put_string(index, name);
    put_string(index, media_type);
    end_record(index, index_at);
  }
  return {};
}

Status McapWriter::add_metadata(std::string_view name, StringPairs metadata) {
  DRAVIK_TRY(usable());
  DRAVIK_TRY(check_text("metadata name", name));
  DRAVIK_TRY(check_map("metadata", metadata));
  // Same ceiling and reason as the attachment count.
  if (metadata_count_ >= kU32Max) {
    return fail(ErrorCode::invalid_input, "more than 4294967295 metadata records");
  }
  ++metadata_count_;
  const std::uint64_t offset_before = offset();
  const std::size_t at = begin_record(out_, opcode::kMetadata);
  put_string(out_, name);
  put_string_map(out_, metadata);
  end_record(out_, at);
  if (options_.metadata_indexes) {
    std::vector<std::uint8_t>& index = metadata_index_records_;
    const std::size_t index_at = begin_record(index, opcode::kMetadataIndex);
    put(index, offset_before);
    put(index, static_cast<std::uint64_t>(out_.size() - at));
    put_string(index, name);
    end_record(index, index_at);
  }
  return {};
}

// Writes a Chunk record, then its MessageIndex records and its ChunkIndex as the options say.
// The indexes come from `chunk.indexes`; the open chunk's own are passed in the same form.
Status McapWriter::write_chunk_record(const ChunkCopy& chunk) {
  // Refused before anything is written, so the uint32 chunk count in Statistics always fits.
  if (chunk_count_ >= kU32Max) return fail(ErrorCode::invalid_input, "more than 4294967295 chunks");
  ++chunk_count_;
  const std::uint64_t chunk_start = offset();
  const std::size_t at = begin_record(out_, opcode::kChunk);
  put(out_, chunk.message_start_time);
  put(out_, chunk.message_end_time);
  put(out_, chunk.uncompressed_size);
  put(out_, chunk.uncompressed_crc);
  put_string(out_, chunk.compression);
  put(out_, static_cast<std::uint64_t>(chunk.records.size()));
  put_bytes(out_, chunk.records);
  end_record(out_, at);
  // Covers the whole Chunk record, prefix included.
  const std::uint64_t chunk_length = offset() - chunk_start;

  const std::uint64_t indexes_start = offset();
  std::vector<std::pair<std::uint16_t, std::uint64_t>> index_offsets;
  if (options_.message_indexes) {
    index_offsets.reserve(chunk.indexes.size());
    for (const ChunkChannelIndex& index : chunk.indexes) {
      // Each MessageIndex record's own file position, which the ChunkIndex lists per channel.
      index_offsets.emplace_back(index.channel_id, offset());
      const std::size_t index_at = begin_record(out_, opcode::kMessageIndex);
      put(out_, index.channel_id);
      // Byte length of the entries array: 16 bytes per entry. `add_chunk` and the `index_full_`
      // check keep this within uint32.
      put(out_, static_cast<std::uint32_t>(index.entries.size() * kIndexEntryBytes));
      for (const auto& [log_time, entry_offset] : index.entries) {
        put(out_, log_time);
        put(out_, entry_offset);
      }
      end_record(out_, index_at);
    }
  }
  // The span of all MessageIndex records after the chunk. It is 0 when message indexes are off.
  const std::uint64_t indexes_length = offset() - indexes_start;

  if (options_.chunk_indexes) {
    std::vector<std::uint8_t>& index = chunk_index_records_;
    const std::size_t index_at = begin_record(index, opcode::kChunkIndex);
    put(index, chunk.message_start_time);
    put(index, chunk.message_end_time);
    put(index, chunk_start);
    put(index, chunk_length);
    // Map byte length: each entry is a 2-byte channel id plus an 8-byte offset. Without message
    // indexes, the map is empty.
    put(index, static_cast<std::uint32_t>(index_offsets.size() * 10));
    for (const auto& [channel_id, index_offset] : index_offsets) {
      put(index, channel_id);
      put(index, index_offset);
    }
    put(index, indexes_length);
    put_string(index, chunk.compression);
    put(index, static_cast<std::uint64_t>(chunk.records.size()));
    put(index, chunk.uncompressed_size);
    end_record(index, index_at);
  }
  return {};
}

// Compresses the open chunk, writes it with its indexes, then resets the per-chunk state. An empty
// chunk is a no-op. A compression failure leaves the writer broken for good.
Status McapWriter::flush_chunk() {
  DRAVIK_TRY(usable());
  if (!options_.use_chunks || chunk_.empty()) return {};
  if (chunk_messages_ == 0) {
    // Definitions alone go into the data section bare: a chunk with no message index would
    // read, to an indexed reader, as one holding messages that nothing locates.
    put_bytes(out_, chunk_);
    chunk_.clear();
    return {};
  }
  std::span<const std::uint8_t> records = chunk_;
  switch (options_.compression) {
    case ChunkCompression::none:
      break;
    case ChunkCompression::zstd: {
      // Sizing to the compression bound lets the single-shot call succeed for any input.
      compressed_.resize(ZSTD_compressBound(chunk_.size()));
      const std::size_t made = ZSTD_compress2(compressors_->zstd.get(), compressed_.data(),
                                              compressed_.size(), chunk_.data(), chunk_.size());
      if (ZSTD_isError(made)) {
        broken_ =
            make_error(ErrorCode::resource_limit,
                       std::string("Zstandard compression failed: ") + ZSTD_getErrorName(made));
        return std::unexpected(*broken_);
      }
      records = std::span<const std::uint8_t>(compressed_).first(made);
      break;
    }
    case ChunkCompression::lz4: {
      LZ4F_preferences_t prefs = compressors_->lz4;
      // Records the uncompressed size in the LZ4 frame header. The stored preferences stay
      // unchanged.
      prefs.frameInfo.contentSize = chunk_.size();
      compressed_.resize(LZ4F_compressFrameBound(chunk_.size(), &prefs));
      const std::size_t made = LZ4F_compressFrame(compressed_.data(), compressed_.size(),
                                                  chunk_.data(), chunk_.size(), &prefs);
      if (LZ4F_isError(made)) {
        broken_ = make_error(ErrorCode::resource_limit,
                             std::string("LZ4 compression failed: ") + LZ4F_getErrorName(made));
        return std::unexpected(*broken_);
      }
      records = std::span<const std::uint8_t>(compressed_).first(made);
      break;
    }
  }

  // The open chunk's indexes, viewed as the entries of a copied chunk.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> entries(slots_used_);
  std::vector<ChunkChannelIndex> indexes(slots_used_);
  for (std::size_t i = 0; i < slots_used_; ++i) {
    const std::vector<std::uint8_t>& raw = slots_[i].entries;
    entries[i].reserve(raw.size() / kIndexEntryBytes);
    for (std::size_t at = 0; at < raw.size(); at += kIndexEntryBytes) {
      entries[i].emplace_back(base::load_le<std::uint64_t>(raw.data() + at),
                              base::load_le<std::uint64_t>(raw.data() + at + 8));
    }
    indexes[i] = ChunkChannelIndex{slots_[i].channel_id, entries[i]};
  }
  ChunkCopy chunk;
  chunk.message_start_time = chunk_start_time_;
  chunk.message_end_time = chunk_end_time_;
  chunk.uncompressed_size = chunk_.size();
  // The CRC is over the uncompressed records. 0 means no CRC.
  chunk.uncompressed_crc = options_.chunk_crcs ? base::crc32_update(0, chunk_) : 0;
  chunk.compression = chunk_compression_name(options_.compression);
  chunk.records = records;
  chunk.indexes = indexes;
  // On failure, the open chunk and its slots are left as they were.
  DRAVIK_TRY(write_chunk_record(chunk));

  for (std::size_t i = 0; i < slots_used_; ++i) {
    // Frees each channel's slot so the next chunk assigns slots afresh.
    channels_[slots_[i].channel_id].slot = -1;
    slots_[i].entries.clear();
  }
  slots_used_ = 0;
  index_full_ = false;
  chunk_.clear();
  chunk_messages_ = 0;
  // A chunk far larger than usual (one huge message) should not keep its buffers alive.
  if (chunk_.capacity() > 4 * options_.chunk_size + (std::size_t{1} << 20U)) {
    chunk_.shrink_to_fit();
    compressed_.clear();
    compressed_.shrink_to_fit();
  }
  return {};
}

// Writes a prepared chunk after flushing the open one, so the open chunk's records come first in
// the file. Message counts and times are taken from its index entries, so a chunk with no entries
// adds no messages to Statistics.
Status McapWriter::add_chunk(const ChunkCopy& chunk) {
  DRAVIK_TRY(usable());
  if (!options_.use_chunks) {
    return fail(ErrorCode::invalid_state, "a chunk cannot be added to a writer without chunks");
  }
  DRAVIK_TRY(check_text("chunk compression", chunk.compression));
  // One flag per possible uint16 channel id.
  std::vector<bool> seen(std::size_t{1} << 16U, false);
  std::uint64_t messages = 0;
  for (const ChunkChannelIndex& index : chunk.indexes) {
    if (!channels_.contains(index.channel_id)) {
      return std::unexpected(
          make_error(ErrorCode::unknown_channel, "chunk indexes a channel that was not added")
              .with_channel_id(index.channel_id));
    }
    if (seen[index.channel_id]) {
      return std::unexpected(make_error(ErrorCode::invalid_input, "chunk indexes a channel twice")
                                 .with_channel_id(index.channel_id));
    }
    seen[index.channel_id] = true;
    // Keeps the entries' byte length, at 16 bytes each, within the MessageIndex uint32 length.
    if (index.entries.size() > kU32Max / kIndexEntryBytes) {
      return std::unexpected(make_error(ErrorCode::invalid_input,
                                        "chunk index of " + std::to_string(index.entries.size()) +
                                            " entries is over the format's limit")
                                 .with_channel_id(index.channel_id));
    }
    for (const auto& [log_time, entry_offset] : index.entries) {
      // Offsets refer to the uncompressed records, so each must lie below `uncompressed_size`.
      if (entry_offset >= chunk.uncompressed_size) {
        return std::unexpected(
            make_error(ErrorCode::invalid_input, "chunk index entry offset " +
                                                     std::to_string(entry_offset) +
                                                     " is past the chunk's uncompressed size " +
                                                     std::to_string(chunk.uncompressed_size))
                .with_channel_id(index.channel_id));
      }
    }
    messages += index.entries.size();
  }
  DRAVIK_TRY(flush_chunk());
  DRAVIK_TRY(write_chunk_record(chunk));
  for (const ChunkChannelIndex& index : chunk.indexes) {
    // Counted only after the chunk was written, so a refused chunk changes no counts.
    channels_[index.channel_id].message_count += index.entries.size();
  }
  if (messages > 0) {
    // The chunk's own time range is folded in, not the individual entries' log times.
    count_message_time(chunk.message_start_time, chunk.message_end_time);
    message_count_ += messages;
  }
  return {};
}

// Order matters. The open chunk is flushed and the last data bytes folded into the CRC before
// DataEnd. `finished_` is set before the summary, so later CRC folding and every public call stop.
Status McapWriter::finish() {
  DRAVIK_TRY(usable());
  DRAVIK_TRY(flush_chunk());
  fold_data_crc();
  const std::size_t data_end_at = begin_record(out_, opcode::kDataEnd);
  put(out_, options_.data_section_crc ? data_crc_.value() : std::uint32_t{0});
  end_record(out_, data_end_at);
  finished_ = true;

  // The summary, grouped by opcode, each group's place kept for the summary offsets.
  const std::size_t summary_at = out_.size();
  std::vector<std::pair<std::uint8_t, std::pair<std::uint64_t, std::uint64_t>>> groups;
  const auto add_group = [&](std::uint8_t op, const std::vector<std::uint8_t>& records) {
    if (records.empty()) return;
    groups.push_back({op, {offset(), records.size()}});
    put_bytes(out_, records);
  };
  add_group(opcode::kSchema, summary_schemas_);
  add_group(opcode::kChannel, summary_channels_);
  if (options_.statistics) {
    std::vector<std::pair<std::uint16_t, std::uint64_t>> counts;
    // Channels with no messages are left out of the per-channel counts.
    for (const auto& [id, channel] : channels_) {
      if (channel.message_count > 0) counts.emplace_back(id, channel.message_count);
    }
    // Sorted so the per-channel counts come out in ascending channel id order.
    std::sort(counts.begin(), counts.end());
    std::vector<std::uint8_t> stats;
    const std::size_t at = begin_record(stats, opcode::kStatistics);
    put(stats, message_count_);
    // Schema ids are unique and non-zero uint16 values, so the count fits in 16 bits.
    put(stats, static_cast<std::uint16_t>(schema_count_));
    put(stats, static_cast<std::uint32_t>(channels_.size()));
    put(stats, static_cast<std::uint32_t>(attachment_count_));
    put(stats, static_cast<std::uint32_t>(metadata_count_));
    put(stats, static_cast<std::uint32_t>(chunk_count_));
    // With no messages, both times are written as 0.
    put(stats, message_count_ == 0 ? 0 : message_start_time_);
    put(stats, message_count_ == 0 ? 0 : message_end_time_);
    // 10 bytes per entry: a 2-byte channel id plus an 8-byte count.
    put(stats, static_cast<std::uint32_t>(counts.size() * 10));
    for (const auto& [id, count] : counts) {
      put(stats, id);
      put(stats, count);
    }
    end_record(stats, at);
    add_group(opcode::kStatistics, stats);
  }
  add_group(opcode::kMetadataIndex, metadata_index_records_);
  add_group(opcode::kAttachmentIndex, attachment_index_records_);
  add_group(opcode::kChunkIndex, chunk_index_records_);
  const bool has_summary = !groups.empty();
  // `summary_at` is a position in `out_`, so `consumed_` is added to make it a file position. It
  // is 0 when there is no summary.
  const std::uint64_t summary_start = has_summary ? consumed_ + summary_at : 0;

  std::uint64_t summary_offset_start = 0;
  if (has_summary && options_.summary_offsets) {
    summary_offset_start = offset();
    for (const auto& [op, place] : groups) {
      const std::size_t at = begin_record(out_, opcode::kSummaryOffset);
      put(out_, op);
      put(out_, place.first);
      put(out_, place.second);
      end_record(out_, at);
    }
  }

  const std::size_t footer_at = out_.size();
  out_.push_back(opcode::kFooter);
  // Footer body: summary start 8, summary offset start 8, CRC 4, so 20 bytes.
  put(out_, std::uint64_t{20});
  put(out_, summary_start);
  put(out_, summary_offset_start);
  std::uint32_t summary_crc = 0;
  if (options_.summary_crc) {
    // The summary CRC runs from the summary start, or from the footer when there is no summary,
    // through the summary offset start field, excluding the CRC field itself.
    const std::size_t from = has_summary ? summary_at : footer_at;
    summary_crc = base::crc32_update(0, std::span<const std::uint8_t>(out_).subspan(from));
  }
  put(out_, summary_crc);
  put_bytes(out_, kMcapMagic);

  // Nothing more is written: release what the summary held.
  summary_schemas_ = {};
  summary_channels_ = {};
  chunk_index_records_ = {};
  attachment_index_records_ = {};
  metadata_index_records_ = {};
  chunk_ = {};
  compressed_ = {};
  return {};
}

}  // namespace dravik::mcap
