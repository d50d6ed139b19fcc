// The MCAP writer: records in, file bytes out, with no I/O of its own.
//
// Theory of operation. A `McapWriter` is made with its options and at once holds the leading
// magic and the Header as pending output. Each call (`add_schema`, `add_channel`,
// `write_message`, `write_messages`, `add_attachment`, `add_metadata`, `add_chunk`) appends the
// records it produces; `pending()` shows the bytes produced and not yet taken, and
// `consume_pending()` drops them once the caller has written them to its sink, in order. `finish`
// closes the open chunk and appends the DataEnd, the summary, the summary offsets, the Footer and
// the trailing magic; after it every call but `pending`/`consume_pending` fails with
// `invalid_state`.
//
// Schemas and Channels go where Messages go: into the open chunk when chunking, else straight
// into the data section. A chunk is closed once its uncompressed records reach `chunk_size`, so a
// message larger than `chunk_size` gets a chunk of its own (with whatever preceded it). An open
// chunk closed with definitions but no message (before `add_chunk`, or at `finish`) is written as
// bare records into the data section instead, so every chunk has a message index. Memory is
// the open chunk, its compressed copy and message indexes, the pending output the caller has not
// taken, and the summary records (one per schema, channel, chunk, attachment and metadata).
//
// Every call checks its input before changing anything, so a refused call leaves the writer as
// it was. Only a compressor failure leaves it unusable (every later call repeats the error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravik/base/crc32.hpp"
#include "dravik/base/error.hpp"
#include "dravik/mcap/chunk_reader.hpp"  // ChunkCompression

namespace dravik::mcap {

// The chunk's compression field: "", "zstd" or "lz4".
[[nodiscard]] std::string_view chunk_compression_name(ChunkCompression compression) noexcept;

struct WriterOptions {
  std::string profile;
  std::string library;
  ChunkCompression compression = ChunkCompression::zstd;
  int compression_level = 0;             // 0: the library's default level
  std::uint64_t chunk_size = 1U << 20U;  // uncompressed record bytes that close a chunk
  bool use_chunks = true;                // false: Schemas, Channels, Messages in the data section
  bool message_indexes = true;           // a MessageIndex per channel after each chunk
  bool chunk_indexes = true;             // a ChunkIndex per chunk in the summary
  bool statistics = true;                // a Statistics record in the summary
  bool repeat_schemas = true;            // every Schema copied into the summary
  bool repeat_channels = true;           // every Channel copied into the summary
  bool attachment_indexes = true;        // an AttachmentIndex per Attachment in the summary
  bool metadata_indexes = true;          // a MetadataIndex per Metadata in the summary
  bool summary_offsets = true;           // a SummaryOffset per summary group
  bool chunk_crcs = true;                // Chunk.uncompressed_crc (else 0)
  bool attachment_crcs = true;           // Attachment.crc (else 0)
  bool data_section_crc = true;          // DataEnd.data_section_crc (else 0)
  bool summary_crc = true;               // Footer.summary_crc (else 0)
};

using StringPairs = std::span<const std::pair<std::string_view, std::string_view>>;

// Messages of one channel as columns, for `write_messages`. Every numeric column is raw
// little-endian bytes of any alignment: `log_times` and `publish_times` 8 bytes a row,
// `sequences` 4 bytes a row, `data_offsets` count + 1 signed 64-bit offsets into `data`
// (row i is data[offsets[i], offsets[i + 1])), as in an Arrow LargeBinary column. `channel_ids`,
// when not empty, names each row's channel (2 bytes a row), so that rows of several channels in
// the order they are to be written go in one call.
struct MessageColumns {
  std::uint64_t count = 0;
  std::span<const std::uint8_t> log_times;
  std::span<const std::uint8_t> publish_times;
  std::span<const std::uint8_t> sequences;
  std::span<const std::uint8_t> data_offsets;
  std::span<const std::uint8_t> data;
  std::span<const std::uint8_t> channel_ids;
};

// `invalid_input` for a column of the wrong size for `count`, or data offsets that go backwards
// or past `data` (naming the row).
[[nodiscard]] Status check_message_columns(const MessageColumns& columns);

// One channel's message index entries of a chunk added whole.
struct ChunkChannelIndex {
  std::uint16_t channel_id = 0;
  // (log_time, offset of the Message record in the uncompressed records), in record order.
  std::span<const std::pair<std::uint64_t, std::uint64_t>> entries;
};

// A chunk as it was read from another file, copied without decompressing it.
struct ChunkCopy {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t uncompressed_crc = 0;
  std::string_view compression;
  std::span<const std::uint8_t> records;  // compressed as `compression` says
  // One entry per channel with messages in the chunk; every channel must have been added.
  std::span<const ChunkChannelIndex> indexes;
};

class McapWriter {
 public:
  // Fails with `invalid_configuration` for a chunk_size of 0, a profile or library too long for
  // the format, or a compression level the library refuses.
  [[nodiscard]] static Result<McapWriter> create(WriterOptions options);

  McapWriter(McapWriter&&) noexcept;
  McapWriter& operator=(McapWriter&&) noexcept;
  McapWriter(const McapWriter&) = delete;
  McapWriter& operator=(const McapWriter&) = delete;
  ~McapWriter();

  // Every call below fails with `invalid_state` after `finish` or a compressor failure, and with
  // `invalid_input` (naming the field) for a text or byte string too long for its length prefix.

  // `id` must be non-zero and new (`invalid_input` otherwise).
  [[nodiscard]] Status add_schema(std::uint16_t id, std::string_view name,
                                  std::string_view encoding, std::span<const std::uint8_t> data);
  // `id` must be new; `schema_id` 0 (no schema) or an added schema (`invalid_input`).
  [[nodiscard]] Status add_channel(std::uint16_t id, std::uint16_t schema_id,
                                   std::string_view topic, std::string_view message_encoding,
                                   StringPairs metadata);
  // `unknown_channel` for a channel not added.
  [[nodiscard]] Status write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                     std::uint64_t log_time, std::uint64_t publish_time,
                                     std::span<const std::uint8_t> data);
  // All rows or none: the columns are checked whole first (`check_message_columns`), and so is
  // every channel a `channel_ids` column names; `unknown_channel` as above. With a
  // `channel_ids` column, `channel_id` is not used.
  [[nodiscard]] Status write_messages(std::uint16_t channel_id, const MessageColumns& columns);
  [[nodiscard]] Status add_attachment(std::uint64_t log_time, std::uint64_t create_time,
                                      std::string_view name, std::string_view media_type,
                                      std::span<const std::uint8_t> data);
  [[nodiscard]] Status add_metadata(std::string_view name, StringPairs metadata);
  // Closes the open chunk, then writes `chunk` and its indexes as the options say. Fails with
  // `invalid_state` when not chunking, `unknown_channel` for an index of a channel not added,
  // `invalid_input` for an entry offset past `uncompressed_size`, a duplicate channel, or an
  // index too long for the format.
  [[nodiscard]] Status add_chunk(const ChunkCopy& chunk);

  // Closes the open chunk now (no-op when it holds nothing).
  [[nodiscard]] Status flush_chunk();
  // Appends the end of the file. A second call fails with `invalid_state`.
  [[nodiscard]] Status finish();

  // Bytes produced and not yet consumed; valid until the next non-const call.
  [[nodiscard]] std::span<const std::uint8_t> pending() const noexcept {
    return {out_.data(), out_.size()};
  }
  // Drops the pending bytes (the caller wrote them out).
  void consume_pending() noexcept;
  // The file size so far: bytes consumed plus bytes pending.
  [[nodiscard]] std::uint64_t offset() const noexcept { return consumed_ + out_.size(); }
  [[nodiscard]] bool finished() const noexcept { return finished_; }
  [[nodiscard]] const WriterOptions& options() const noexcept { return options_; }

 private:
  struct ChannelState {
    std::uint64_t message_count = 0;
    std::int32_t slot = -1;  // its message index slot in the open chunk, or -1
  };
  struct IndexSlot {
    std::uint16_t channel_id = 0;
    std::vector<std::uint8_t> entries;  // 16 bytes each, as stored
  };
  struct Compressors;

  explicit McapWriter(WriterOptions options);
  [[nodiscard]] Status usable() const;
  // The chunk buffer when chunking, else the output.
  [[nodiscard]] std::vector<std::uint8_t>& record_target() noexcept;
  void append_message(ChannelState& channel, std::uint16_t channel_id, std::uint32_t sequence,
                      std::uint64_t log_time, std::uint64_t publish_time,
                      std::span<const std::uint8_t> data);
  [[nodiscard]] Status after_message();
  [[nodiscard]] Status write_chunk_record(const ChunkCopy& chunk);
  void fold_data_crc() noexcept;
  void count_message_time(std::uint64_t start, std::uint64_t end) noexcept;

  WriterOptions options_;
  std::vector<std::uint8_t> out_;  // pending output
  std::uint64_t consumed_ = 0;     // bytes handed out before out_[0]
  base::Crc32 data_crc_;           // over out_[0, crc_done_) and everything consumed before
  std::size_t crc_done_ = 0;
  bool finished_ = false;
  std::optional<Error> broken_;  // a compressor failure every later call repeats

  // The open chunk.
  std::vector<std::uint8_t> chunk_;       // its uncompressed records
  std::vector<std::uint8_t> compressed_;  // reused for each chunk's compressed copy
  std::uint64_t chunk_start_time_ = 0;
  std::uint64_t chunk_end_time_ = 0;
  std::uint64_t chunk_messages_ = 0;
  std::vector<IndexSlot> slots_;  // [0, slots_used_) hold the open chunk's channels
  std::size_t slots_used_ = 0;
  bool index_full_ = false;  // a slot cannot take another entry
  std::unique_ptr<Compressors> compressors_;

  // What the summary will hold, each group serialized as records.
  std::vector<std::uint8_t> summary_schemas_;
  std::vector<std::uint8_t> summary_channels_;
  std::vector<std::uint8_t> chunk_index_records_;
  std::vector<std::uint8_t> attachment_index_records_;
  std::vector<std::uint8_t> metadata_index_records_;

  std::unordered_map<std::uint16_t, ChannelState> channels_;
  std::vector<bool> schema_ids_;  // 65536 flags: the schema ids added
  std::uint64_t message_count_ = 0;
  std::uint64_t message_start_time_ = 0;
  std::uint64_t message_end_time_ = 0;
  std::uint64_t schema_count_ = 0;
  std::uint64_t attachment_count_ = 0;
  std::uint64_t metadata_count_ = 0;
  std::uint64_t chunk_count_ = 0;
};

}  // namespace dravik::mcap
