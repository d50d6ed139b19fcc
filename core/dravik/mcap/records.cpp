/*
 * Reads MCAP records at two levels. RecordReader frames a byte stream into events of opcode,
 * declared length and body, holding a partial record across pushes until it is complete. The
 * parse_* functions each decode one body into a record whose byte and string fields are views into
 * that body, so the body must outlive the record. Each body parser reads through Fields, which
 * loads little-endian fields in order; after a shortfall it yields zeros, so a parser reads every
 * field and checks once in `finish`. parse_attachment_head works on a prefix of an Attachment body
 * and reports how many bytes it must see before it can answer.
 */
#include "dravik/mcap/records.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dravik/base/text.hpp"

namespace dravik::mcap {

std::string opcode_text(std::uint8_t op) { return "0x" + base::hex(op, 2, false); }

std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  // The bytes are promoted to int before shifting, and the low byte comes first: {0x34, 0x12}
  // gives 0x1234.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  // memcpy loads a field from any byte position, since record fields sit at arbitrary offsets in a
  // body.
  std::memcpy(&v, p, 4);
  return v;  // the build targets little-endian machines only
}
std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
static_assert(std::endian::native == std::endian::little, "MCAP fields are loaded unswapped");

// ---- RecordReader -------------------------------------------------------------------------------

void RecordReader::reserve_tail(std::size_t n) {
  // Fast path: the free tail after `end_` already holds `n` bytes.
  if (capacity_ - end_ >= n) return;
  const std::size_t unread = end_ - begin_;
  // Compacting is preferred to growing when the unread bytes plus the new ones fit in the current
  // capacity.
  if (unread + n <= capacity_) {
    // Move the partial record to the front; it is at most one record long.
    if (unread > 0) std::memmove(buf_.get(), buf_.get() + begin_, unread);
    begin_ = 0;
    end_ = unread;
    return;
  }
  // Growth by half keeps the buffer within 1.5 times one record plus one push.
  const std::size_t wanted = std::max(unread + n, capacity_ + capacity_ / 2);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(wanted);
  if (unread > 0) std::memcpy(grown.get(), buf_.get() + begin_, unread);
  buf_ = std::move(grown);
  capacity_ = wanted;
  begin_ = 0;
  end_ = unread;
}

std::span<std::uint8_t> RecordReader::prepare(std::size_t n) {
  // Once everything is consumed, the indexes are reset so the whole buffer can be reused without a
  // memmove.
  if (begin_ == end_) {
    begin_ = 0;
    end_ = 0;
  }
  reserve_tail(n);
  // The returned span is the whole free tail and may be larger than `n`; push commits only the
  // bytes it copied.
  return {buf_.get() + end_, capacity_ - end_};
}

void RecordReader::push(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto space = prepare(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

RecordEvent RecordReader::next() noexcept {
  const std::size_t avail = end_ - begin_;
  RecordEvent ev;
  ev.offset = consumed_;
  // While more input may come, too short a prefix returns the event with its default status. After
  // the input has ended, zero bytes is a clean end and anything else is truncated, with the opcode
  // reported when a byte of it is present.
  if (avail < kRecordPrefixBytes) {
    if (!input_ended_) return ev;
    ev.status = avail == 0 ? ReadStatus::end : ReadStatus::truncated;
    if (avail > 0) ev.opcode = buf_[begin_];
    return ev;
  }
  const std::uint8_t* p = buf_.get() + begin_;
  ev.opcode = p[0];
  ev.declared_length = load_u64(p + 1);
  // The limit is checked as soon as the prefix is readable, so an oversized length fails without
  // waiting for its body.
  if (ev.declared_length > max_body_) {
    ev.status = ReadStatus::body_over_limit;
    return ev;
  }
  // Here `avail` is at least kRecordPrefixBytes, so the subtraction cannot wrap.
  if (avail - kRecordPrefixBytes < ev.declared_length) {
    ev.status = input_ended_ ? ReadStatus::truncated : ReadStatus::need_input;
    return ev;
  }
  // declared_length <= avail here, so it fits size_t.
  const auto len = static_cast<std::size_t>(ev.declared_length);
  ev.status = ReadStatus::record;
  ev.body = {p + kRecordPrefixBytes, len};
  // Only a complete record advances `begin_` and `consumed_`. Every other status leaves the reader
  // in place, so the same record is examined again after more input; `ev.offset` is the stream
  // offset of the record's first byte.
  begin_ += kRecordPrefixBytes + len;
  consumed_ += kRecordPrefixBytes + len;
  return ev;
}

// Shrinks storage to exactly the unread partial record, or frees it when nothing is unread.
void RecordReader::release_storage() {
  const std::size_t unread = end_ - begin_;
  if (unread == 0) {
    buf_.reset();
    capacity_ = begin_ = end_ = 0;
    return;
  }
  auto kept = std::make_unique_for_overwrite<std::uint8_t[]>(unread);
  std::memcpy(kept.get(), buf_.get() + begin_, unread);
  buf_ = std::move(kept);
  capacity_ = unread;
  begin_ = 0;
  end_ = unread;
}

std::string RecordReader::failure_text(const RecordEvent& event) const {
  if (event.status == ReadStatus::body_over_limit) {
    return body_over_limit_text(event.opcode, event.offset, event.declared_length, max_body_);
  }
  if (event.status == ReadStatus::truncated) {
    // `end_ - begin_` counts the bytes held for the cut-off record, its prefix included.
    return "the input ended " + std::to_string(end_ - begin_) +
           " bytes into the record at stream " + "offset " + std::to_string(event.offset);
  }
  return "no failure";
}

std::string body_over_limit_text(std::uint8_t op, std::uint64_t offset, std::uint64_t declared,
                                 std::uint64_t limit) {
  return "record with opcode " + opcode_text(op) + " at stream offset " + std::to_string(offset) +
         " declares a body of " + std::to_string(declared) +
         " bytes, above the record length limit " + std::to_string(limit);
}

// ---- body parsing -------------------------------------------------------------------------------

std::pair<std::uint16_t, std::uint64_t> U16U64Map::operator[](std::size_t i) const noexcept {
  // Each entry is 10 bytes: a 16-bit key followed by a 64-bit value.
  const std::uint8_t* p = raw_.data() + i * 10;
  return {load_u16(p), load_u64(p + 2)};
}

namespace {

// Reads fields front to back. The first shortfall is remembered and every later read yields
// zeros, so a parser reads all its fields and checks once at the end.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> body, const char* record) : body_(body), record_(record) {}

  std::uint8_t u8(const char* field) { return take(1, field) ? body_[pos_ - 1] : 0; }
  std::uint16_t u16(const char* field) { return take(2, field) ? load_u16(at(2)) : 0; }
  std::uint32_t u32(const char* field) { return take(4, field) ? load_u32(at(4)) : 0; }
  std::uint64_t u64(const char* field) { return take(8, field) ? load_u64(at(8)) : 0; }

  std::string_view string(const char* field) {
    auto bytes = sized(u32(field), field);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  std::span<const std::uint8_t> bytes32(const char* field) { return sized(u32(field), field); }
  std::span<const std::uint8_t> bytes64(const char* field) { return sized(u64(field), field); }
  // Takes every remaining byte, so it suits only a record's final field, such as a Message's data.
  std::span<const std::uint8_t> rest() {
    auto r = body_.subspan(pos_);
    pos_ = body_.size();
    return r;
  }
  // A length-prefixed array of fixed-size entries.
  std::span<const std::uint8_t> entries(const char* field, std::size_t entry_size) {
    const std::uint32_t length = u32(field);
    // The length is checked only when it was itself read; after an earlier shortfall it is 0 and
    // the first error stands.
    if (ok() && length % entry_size != 0) {
      error_ = std::string(record_) + " record's " + field + " has " + std::to_string(length) +
               " bytes, not a whole number of " + std::to_string(entry_size) + "-byte entries";
      return {};
    }
    return sized(length, field);
  }
  // A Map<string, string>, checked for framing; `string_map_entries` reads it.
  std::span<const std::uint8_t> string_map(const char* field) {
    // The inner walk reads key and value strings only to verify framing. The map span is returned
    // either way, and an inner failure is copied to the outer error, so `finish` fails.
    auto map = sized(u32(field), field);
    Fields inner(map, record_);
    while (inner.ok() && inner.pos_ < map.size()) {
      (void)inner.string(field);
      (void)inner.string(field);
    }
    // Only the first error is kept: an earlier outer failure is not overwritten.
    if (!inner.ok() && ok()) error_ = inner.error_;
    return map;
  }

  [[nodiscard]] std::size_t position() const { return pos_; }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] std::string take_error() { return std::move(error_); }

 private:
  bool take(std::size_t n, const char* field) {
    if (!ok()) return false;
    // `pos_` never passes the body's size, so this subtraction cannot wrap.
    if (body_.size() - pos_ < n) {
      short_of(n, field);
      return false;
    }
    pos_ += n;
    return true;
  }
  const std::uint8_t* at(std::size_t n) const { return body_.data() + pos_ - n; }
  std::span<const std::uint8_t> sized(std::uint64_t length, const char* field) {
    if (!ok()) return {};
    // The comparison is done in 64 bits, so a declared length larger than the body fails here
    // before the narrowing cast below.
    if (body_.size() - pos_ < length) {
      short_of(length, field);
      return {};
    }
    auto r = body_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += r.size();
    return r;
  }
  void short_of(std::uint64_t n, const char* field) {
    error_ = std::string(record_) + " record is too short for its " + field + ": " +
             std::to_string(n) + " bytes needed at byte " + std::to_string(pos_) + " of " +
             std::to_string(body_.size());
  }

  std::span<const std::uint8_t> body_;
  const char* record_;  // record name for messages
  std::size_t pos_ = 0;
  std::string error_;
};

// Records are trivially copyable (their byte fields are views of the body), so one is passed by
// value.
template <class T>
ParseResult<T> finish(Fields& f, T value) {
  // After a shortfall the partly filled record is discarded; only the first error text reaches the
  // caller.
  if (!f.ok()) return std::unexpected(f.take_error());
  return value;
}

}  // namespace

ParseResult<FooterRecord> parse_footer(std::span<const std::uint8_t> body) {
  Fields f(body, "Footer");
  FooterRecord r;
  r.summary_start = f.u64("summary_start");
  r.summary_offset_start = f.u64("summary_offset_start");
  r.summary_crc = f.u32("summary_crc");
  return finish(f, r);
}

ParseResult<HeaderRecord> parse_header(std::span<const std::uint8_t> body) {
  Fields f(body, "Header");
  HeaderRecord r;
  r.profile = f.string("profile");
  r.library = f.string("library");
  return finish(f, r);
}

ParseResult<SchemaRecord> parse_schema(std::span<const std::uint8_t> body) {
  Fields f(body, "Schema");
  SchemaRecord r;
  r.id = f.u16("id");
  r.name = f.string("name");
  r.encoding = f.string("encoding");
  r.data = f.bytes32("data");
  return finish(f, r);
}

ParseResult<ChannelRecord> parse_channel(std::span<const std::uint8_t> body) {
  Fields f(body, "Channel");
  ChannelRecord r;
  r.id = f.u16("id");
  r.schema_id = f.u16("schema_id");
  r.topic = f.string("topic");
  r.message_encoding = f.string("message_encoding");
  r.metadata = f.string_map("metadata");
  return finish(f, r);
}

ParseResult<MessageRecord> parse_message(std::span<const std::uint8_t> body) {
  Fields f(body, "Message");
  MessageRecord r;
  r.channel_id = f.u16("channel_id");
  r.sequence = f.u32("sequence");
  r.log_time = f.u64("log_time");
  r.publish_time = f.u64("publish_time");
  r.data = f.rest();
  return finish(f, r);
}

ParseResult<ChunkRecord> parse_chunk(std::span<const std::uint8_t> body) {
  Fields f(body, "Chunk");
  ChunkRecord r;
  r.message_start_time = f.u64("message_start_time");
  r.message_end_time = f.u64("message_end_time");
  r.uncompressed_size = f.u64("uncompressed_size");
  r.uncompressed_crc = f.u32("uncompressed_crc");
  r.compression = f.string("compression");
  r.records = f.bytes64("records");
  return finish(f, r);
}

ParseResult<MessageIndexRecord> parse_message_index(std::span<const std::uint8_t> body) {
  Fields f(body, "MessageIndex");
  MessageIndexRecord r;
  r.channel_id = f.u16("channel_id");
  r.entries = f.entries("records", 16);
  // `entries` was checked to be a whole number of 16-byte entries, so this division is exact;
  // after a failure it is empty and the count is 0.
  r.entry_count = r.entries.size() / 16;
  return finish(f, r);
}

ParseResult<ChunkIndexRecord> parse_chunk_index(std::span<const std::uint8_t> body) {
  Fields f(body, "ChunkIndex");
  ChunkIndexRecord r;
  r.message_start_time = f.u64("message_start_time");
  r.message_end_time = f.u64("message_end_time");
  r.chunk_start_offset = f.u64("chunk_start_offset");
  r.chunk_length = f.u64("chunk_length");
  r.message_index_offsets = U16U64Map(f.entries("message_index_offsets", 10));
  r.message_index_length = f.u64("message_index_length");
  r.compression = f.string("compression");
  r.compressed_size = f.u64("compressed_size");
  r.uncompressed_size = f.u64("uncompressed_size");
  return finish(f, r);
}

ParseResult<AttachmentIndexRecord> parse_attachment_index(std::span<const std::uint8_t> body) {
  Fields f(body, "AttachmentIndex");
  AttachmentIndexRecord r;
  r.offset = f.u64("offset");
  r.length = f.u64("length");
  r.log_time = f.u64("log_time");
  r.create_time = f.u64("create_time");
  r.data_size = f.u64("data_size");
  r.name = f.string("name");
  r.media_type = f.string("media_type");
  return finish(f, r);
}

ParseResult<AttachmentRecord> parse_attachment(std::span<const std::uint8_t> body) {
  Fields f(body, "Attachment");
  AttachmentRecord r;
  r.log_time = f.u64("log_time");
  r.create_time = f.u64("create_time");
  r.name = f.string("name");
  r.media_type = f.string("media_type");
  r.data = f.bytes64("data");
  // Records how many body bytes come before the crc field.
  r.crc_covered = f.position();
  r.crc = f.u32("crc");
  return finish(f, r);
}

ParseResult<std::optional<AttachmentHead>> parse_attachment_head(
    std::span<const std::uint8_t> prefix, std::uint64_t body_length, std::uint64_t& needed) {
  auto too_short = [&](std::uint64_t n,
                       const char* field) -> ParseResult<std::optional<AttachmentHead>> {
    return std::unexpected("Attachment record is too short for its " + std::string(field) + ": " +
                           std::to_string(n) + " bytes needed of " + std::to_string(body_length));
  };
  // log_time, create_time, then name and media_type behind 32-bit lengths, then the data's
  // 64-bit length; each length read is checked against the body before it widens `needed`.
  std::uint64_t at = 16;
  const char* const texts[] = {"name", "media_type"};
  for (const char* field : texts) {
    needed = at + 4;
    if (needed > body_length) return too_short(needed, field);
    if (prefix.size() < needed) return std::optional<AttachmentHead>{};
    // For example, a name length of 5 moves `at` from 16 to 25 (`needed` 20); a media_type length
    // of 3 gives `needed` 29 and `at` 32; the data length then needs 40 bytes.
    at = needed + load_u32(prefix.data() + at);
  }
  needed = at + 8;
  if (needed > body_length) return too_short(needed, "data");
  if (prefix.size() < needed) return std::optional<AttachmentHead>{};
  Fields f(prefix.first(static_cast<std::size_t>(needed)), "Attachment");
  AttachmentHead h;
  h.log_time = f.u64("log_time");
  h.create_time = f.u64("create_time");
  h.name = f.string("name");
  h.media_type = f.string("media_type");
  h.data_size = f.u64("data");
  if (!f.ok()) return std::unexpected(f.take_error());
  // The data and the 4-byte crc after it.
  if (h.data_size > body_length - needed || body_length - needed - h.data_size < 4) {
    // The reported need saturates at UINT64_MAX when data size plus header plus crc would wrap.
    return too_short(h.data_size > UINT64_MAX - needed - 4 ? UINT64_MAX : needed + h.data_size + 4,
                     "data");
  }
  return std::optional<AttachmentHead>{h};
}

ParseResult<MetadataRecord> parse_metadata(std::span<const std::uint8_t> body) {
  Fields f(body, "Metadata");
  MetadataRecord r;
  r.name = f.string("name");
  r.metadata = f.string_map("metadata");
  return finish(f, r);
}

ParseResult<MetadataIndexRecord> parse_metadata_index(std::span<const std::uint8_t> body) {
  Fields f(body, "MetadataIndex");
  MetadataIndexRecord r;
  r.offset = f.u64("offset");
  r.length = f.u64("length");
  r.name = f.string("name");
  return finish(f, r);
}

ParseResult<SummaryOffsetRecord> parse_summary_offset(std::span<const std::uint8_t> body) {
  Fields f(body, "SummaryOffset");
  SummaryOffsetRecord r;
  r.group_opcode = f.u8("group_opcode");
  r.group_start = f.u64("group_start");
  r.group_length = f.u64("group_length");
  return finish(f, r);
}

ParseResult<StatisticsRecord> parse_statistics(std::span<const std::uint8_t> body) {
  Fields f(body, "Statistics");
  StatisticsRecord r;
  r.message_count = f.u64("message_count");
  r.schema_count = f.u16("schema_count");
  r.channel_count = f.u32("channel_count");
  r.attachment_count = f.u32("attachment_count");
  r.metadata_count = f.u32("metadata_count");
  r.chunk_count = f.u32("chunk_count");
  r.message_start_time = f.u64("message_start_time");
  r.message_end_time = f.u64("message_end_time");
  r.channel_message_counts = U16U64Map(f.entries("channel_message_counts", 10));
  return finish(f, r);
}

std::vector<std::pair<std::string_view, std::string_view>> string_map_entries(
    std::span<const std::uint8_t> map) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  Fields f(map, "map");
  // Stops at the first framing error and keeps the pairs read before it; a pair cut short is
  // dropped.
  while (f.ok() && f.position() < map.size()) {
    std::string_view key = f.string("key");
    std::string_view value = f.string("value");
    if (f.ok()) out.emplace_back(key, value);
  }
  return out;
}

}  // namespace dravik::mcap
