// The MCAP record layer: a push-mode framing reader and the parsers of the record bodies lorvex
// reads.
//
// Theory of operation. Bytes are handed to a `RecordReader` as they arrive (`push`, or
// `prepare` + `commit` to write straight into its buffer); `next` then yields the records in
// stream order as (opcode, borrowed body). When the buffered bytes do not hold a whole record,
// `next` answers `need_input`, an outcome rather than a failure; once the caller has said
// `end_input`, it answers `end` at a record boundary or `truncated` inside a record. A record
// whose declared body is longer than the reader's limit is `body_over_limit`, distinguishable
// from every other outcome, and reported before any byte of that body is buffered beyond what
// was already pushed. The reader never holds more than one record plus the last push.
//
// The body parsers read the fields they know and ignore any bytes after them, since the format
// lets a later revision append fields to most records. A body too short for its fields fails
// with a text naming the record and the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::mcap {

inline constexpr std::array<std::uint8_t, 8> kMcapMagic{0x89, 0x4D, 0x43, 0x41,
                                                        0x50, 0x30, 0x0D, 0x0A};
inline constexpr std::uint64_t kRecordPrefixBytes = 9;

namespace opcode {
inline constexpr std::uint8_t kHeader = 0x01;
inline constexpr std::uint8_t kFooter = 0x02;
inline constexpr std::uint8_t kSchema = 0x03;
inline constexpr std::uint8_t kChannel = 0x04;
inline constexpr std::uint8_t kMessage = 0x05;
inline constexpr std::uint8_t kChunk = 0x06;
inline constexpr std::uint8_t kMessageIndex = 0x07;
inline constexpr std::uint8_t kChunkIndex = 0x08;
inline constexpr std::uint8_t kAttachment = 0x09;
inline constexpr std::uint8_t kAttachmentIndex = 0x0A;
inline constexpr std::uint8_t kStatistics = 0x0B;
inline constexpr std::uint8_t kMetadata = 0x0C;
inline constexpr std::uint8_t kMetadataIndex = 0x0D;
inline constexpr std::uint8_t kSummaryOffset = 0x0E;
inline constexpr std::uint8_t kDataEnd = 0x0F;
}  // namespace opcode

// "0x" and two lower-case hex digits, as opcodes appear in messages.
[[nodiscard]] std::string opcode_text(std::uint8_t op);

// The work one cursor step may still do. Both counts only go down, saturating at 0; the step
// ends when either reaches 0.
struct StepBudget {
  std::uint32_t records = 0;
  std::uint64_t bytes = 0;

  [[nodiscard]] bool spent() const noexcept { return records == 0 || bytes == 0; }
  void charge_bytes(std::uint64_t n) noexcept { bytes = bytes > n ? bytes - n : 0; }
  void charge_record(std::uint64_t body_bytes) noexcept {
    if (records > 0) --records;
    charge_bytes(body_bytes);
  }
};

enum class ReadStatus : std::uint8_t {
  record,           // `opcode`, `body`, `offset` are set
  need_input,       // push more bytes, or call end_input
  end,              // input ended at a record boundary
  truncated,        // input ended inside the record starting at `offset`
  body_over_limit,  // the record at `offset` declares `declared_length` bytes, above the limit
};

struct RecordEvent {
  ReadStatus status = ReadStatus::need_input;
  std::uint8_t opcode = 0;
  // Borrowed from the reader's buffer: valid until the reader's next non-const call.
  std::span<const std::uint8_t> body;
  // Stream position of the record's opcode byte (bytes pushed before it).
  std::uint64_t offset = 0;
  std::uint64_t declared_length = 0;
};

class RecordReader {
 public:
  // `max_body_bytes`: the longest record body accepted.
  explicit RecordReader(std::uint64_t max_body_bytes) noexcept : max_body_(max_body_bytes) {}
  RecordReader(RecordReader&&) noexcept = default;
  RecordReader& operator=(RecordReader&&) noexcept = default;

  // Appends input. Invalidates every view handed out.
  void push(std::span<const std::uint8_t> bytes);
  // At least `n` writable bytes after the buffered input; `commit(k)` (k <= n) then appends the
  // first k of them. Invalidates every view handed out.
  [[nodiscard]] std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }
  // No more input will come.
  void end_input() noexcept { input_ended_ = true; }
  [[nodiscard]] bool input_ended() const noexcept { return input_ended_; }

  // The next outcome; after `truncated` or `body_over_limit` every later call repeats it.
  [[nodiscard]] RecordEvent next() noexcept;

  // Gives back buffer memory beyond what the unread bytes need; used after a large record so it
  // does not keep a large buffer alive. Invalidates every view handed out.
  void release_storage();

  // The reader's own text for a `truncated` or `body_over_limit` outcome.
  [[nodiscard]] std::string failure_text(const RecordEvent& event) const;

  [[nodiscard]] std::uint64_t max_body_bytes() const noexcept { return max_body_; }
  [[nodiscard]] std::size_t buffered_bytes() const noexcept { return end_ - begin_; }
  // The buffered bytes not yet returned: after `need_input`, the start of the record that is
  // still arriving. Invalidated like the views `next` hands out.
  [[nodiscard]] std::span<const std::uint8_t> unread() const noexcept {
    return {buf_.get() + begin_, end_ - begin_};
  }

 private:
  void reserve_tail(std::size_t n);

  std::uint64_t max_body_;
  std::unique_ptr<std::uint8_t[]> buf_;  // owned input; [begin_, end_) not yet returned
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;  // stream bytes before buf_[begin_]
  bool input_ended_ = false;
};

// The reader's text for a record whose declared body exceeds `limit`.
[[nodiscard]] std::string body_over_limit_text(std::uint8_t op, std::uint64_t offset,
                                               std::uint64_t declared, std::uint64_t limit);

// ---- record bodies ------------------------------------------------------------------------------
// Every view below borrows the body it was parsed from.

template <class T>
using ParseResult = std::expected<T, std::string>;

// A Map<uint16, uint64> as stored: 10-byte entries.
class U16U64Map {
 public:
  U16U64Map() = default;
  explicit U16U64Map(std::span<const std::uint8_t> raw) noexcept : raw_(raw) {}
  [[nodiscard]] std::size_t size() const noexcept { return raw_.size() / 10; }
  [[nodiscard]] std::pair<std::uint16_t, std::uint64_t> operator[](std::size_t i) const noexcept;

 private:
  std::span<const std::uint8_t> raw_;
};

struct FooterRecord {
  std::uint64_t summary_start = 0;
  std::uint64_t summary_offset_start = 0;
  std::uint32_t summary_crc = 0;
};
struct SchemaRecord {
  std::uint16_t id = 0;
  std::string_view name;
  std::string_view encoding;
  std::span<const std::uint8_t> data;
};
struct HeaderRecord {
  std::string_view profile;
  std::string_view library;
};
struct ChannelRecord {
  std::uint16_t id = 0;
  std::uint16_t schema_id = 0;
  std::string_view topic;
  std::string_view message_encoding;
  std::span<const std::uint8_t> metadata;  // a Map<string, string> as stored, framing checked
};
struct MessageRecord {
  std::uint16_t channel_id = 0;
  std::uint32_t sequence = 0;
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::span<const std::uint8_t> data;
};
struct ChunkRecord {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;
  std::string_view compression;
  std::span<const std::uint8_t> records;  // its size is the compressed size
};
struct MessageIndexRecord {
  std::uint16_t channel_id = 0;
  std::uint64_t entry_count = 0;          // 16-byte (log_time, offset) entries
  std::span<const std::uint8_t> entries;  // entry_count of them, as stored
};
struct ChunkIndexRecord {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;
  U16U64Map message_index_offsets;  // channel id -> absolute offset of its MessageIndex
  std::uint64_t message_index_length = 0;
  std::string_view compression;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};
struct AttachmentIndexRecord {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::uint64_t data_size = 0;
  std::string_view name;
  std::string_view media_type;
};
struct AttachmentRecord {
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::string_view name;
  std::string_view media_type;
  std::span<const std::uint8_t> data;
  std::uint32_t crc = 0;        // over the body bytes before it; 0: not computed
  std::size_t crc_covered = 0;  // how many body bytes the crc covers
};
// The fields of an Attachment before its data, enough to index it without its data.
struct AttachmentHead {
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::string_view name;
  std::string_view media_type;
  std::uint64_t data_size = 0;
};
struct MetadataRecord {
  std::string_view name;
  std::span<const std::uint8_t> metadata;  // a Map<string, string> as stored, framing checked
};
struct MetadataIndexRecord {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string_view name;
};
struct SummaryOffsetRecord {
  std::uint8_t group_opcode = 0;
  std::uint64_t group_start = 0;
  std::uint64_t group_length = 0;
};
struct StatisticsRecord {
  std::uint64_t message_count = 0;
  std::uint16_t schema_count = 0;
  std::uint32_t channel_count = 0;
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  U16U64Map channel_message_counts;
};

// Each fails with a text naming the record, the field and the shortfall.
[[nodiscard]] ParseResult<FooterRecord> parse_footer(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<HeaderRecord> parse_header(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<SchemaRecord> parse_schema(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<ChannelRecord> parse_channel(std::span<const std::uint8_t> body);
// A Message has no trailing fields to tolerate: its data is the rest of the body.
[[nodiscard]] ParseResult<MessageRecord> parse_message(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<ChunkRecord> parse_chunk(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<MessageIndexRecord> parse_message_index(
    std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<ChunkIndexRecord> parse_chunk_index(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<AttachmentIndexRecord> parse_attachment_index(
    std::span<const std::uint8_t> body);
// Checks that the data and the crc fit the body; the crc itself is the caller's to check.
[[nodiscard]] ParseResult<AttachmentRecord> parse_attachment(std::span<const std::uint8_t> body);
// The fields before the data, from a prefix of the body of `body_length` bytes: the data length
// is checked against `body_length`. When `prefix` is too short for the fields, the answer is
// absent and `needed` says how many body bytes to hold before asking again (it grows as the
// two texts' lengths become known).
[[nodiscard]] ParseResult<std::optional<AttachmentHead>> parse_attachment_head(
    std::span<const std::uint8_t> prefix, std::uint64_t body_length, std::uint64_t& needed);
[[nodiscard]] ParseResult<MetadataRecord> parse_metadata(std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<MetadataIndexRecord> parse_metadata_index(
    std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<SummaryOffsetRecord> parse_summary_offset(
    std::span<const std::uint8_t> body);
[[nodiscard]] ParseResult<StatisticsRecord> parse_statistics(std::span<const std::uint8_t> body);

// The (key, value) pairs of a Map<string, string> whose framing a parser above checked, in
// stored order; the views borrow `map`.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> string_map_entries(
    std::span<const std::uint8_t> map);

// Little-endian loads from the first bytes of `p`; the caller guarantees the length.
[[nodiscard]] std::uint16_t load_u16(const std::uint8_t* p) noexcept;
[[nodiscard]] std::uint32_t load_u32(const std::uint8_t* p) noexcept;
[[nodiscard]] std::uint64_t load_u64(const std::uint8_t* p) noexcept;

}  // namespace dravik::mcap
