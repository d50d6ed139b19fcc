// The summary scan: from a file's two ends to the summary records it keeps.
//
// Theory of operation. The scan never reads a file; it says which bytes it needs next and is
// handed them. Its driver alternates two calls until the scan is finished:
//
//   next_request(budget) -> exact  {offset, length}: fetch exactly these bytes, then feed them
//                           range  {offset, length}: fetch a prefix of this range (any length
//                                                     from 1 up; the driver caps the piece size),
//                                                     then feed it
//                           yield                  : the step budget ran out; call again later
//                           finished               : what the scan kept may be used
//   feed(offset, bytes)  -> hands over the answer to the last exact or range request
//
//   phase                  next_request             feed
//   leading_magic          exact {0, 8}             magic check -> footer_and_trailing_magic
//   footer_and_trailing..  exact {size - 37, 37}    Footer checks -> summary_records
//   summary_records        records until the        bytes go to the record reader and the CRC
//                          reader needs bytes
//                          (range) or ends
//                          (CRC check -> finished)
//   finished               finished                 invalid_state
//
// "Needs more bytes" is the `range` outcome, never an error. Work in `summary_records` is
// charged to the caller's StepBudget, one record and its body length in bytes per record.
// Everything kept is bounded by the metadata limits of DecodeLimits.
//
// The scan only keeps and bounds records. What a finished scan means is worked out elsewhere:
// chunk_index.hpp turns its chunk indexes into the file's chunks and their message counts,
// summary_statistics.hpp checks the Statistics record against those counts, channel_plan.hpp picks
// a channel and the chunks a read visits, and summary_read.hpp lists the whole file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravik/base/crc32.hpp"
#include "dravik/base/error.hpp"
#include "dravik/base/read_terms.hpp"
#include "dravik/mcap/read_request.hpp"
#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

struct SchemaEntry {
  std::string name;
  std::string encoding;
  std::vector<std::uint8_t> data;
};

struct ChannelEntry {
  std::string topic;
  std::string message_encoding;
  std::uint16_t schema_id = 0;
  std::vector<std::pair<std::string, std::string>> metadata;  // as stored
};

// Channel id -> count, ascending by id, ids unique.
using ChannelCounts = std::vector<std::pair<std::uint16_t, std::uint64_t>>;

// A ChunkIndex record as kept by the scan.
struct KeptChunkIndex {
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> message_index_offsets;  // summary order
  std::uint64_t message_index_length = 0;
  std::string compression;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
};

struct KeptStatistics {
  std::uint64_t message_count = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> channel_message_counts;  // as stored
  // The Attachment and Metadata records the file says it holds, indexed or not.
  std::uint32_t attachment_count = 0;
  std::uint32_t metadata_count = 0;
};

// Where an Attachment record is and what it holds: an AttachmentIndex record, or the same
// fields taken from the Attachment record by a scan of the data section.
struct AttachmentEntry {
  std::uint64_t offset = 0;  // of the record's opcode byte
  std::uint64_t length = 0;  // the whole record, its 9-byte prefix included
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::uint64_t data_size = 0;
  std::string name;
  std::string media_type;
};

// Where a Metadata record is: a MetadataIndex record, or taken from the record itself.
struct MetadataEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the whole record, its 9-byte prefix included
  std::string name;
};

// One chunk of the file as the selected channel sees it.
struct ChunkEntry {
  std::string compression;
  std::uint64_t ordinal = 0;  // position among all chunks by start offset: the error context
  std::uint64_t chunk_start_offset = 0;
  std::uint64_t chunk_length = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t message_start_time = 0;
  std::uint64_t message_end_time = 0;
  // The MessageIndex records right after the chunk (from the chunk index; 0 when recovered).
  std::uint64_t message_index_length = 0;
  ChannelCounts channel_counts;  // messages per channel that the MessageIndex records account for
  std::uint64_t first_row = 0;   // the selected channel's messages in all earlier chunks
  std::uint64_t row_count = 0;   // the selected channel's messages in this chunk
  // Not a Chunk record but a run of records outside chunks, read as they are (a recovered
  // file's messages between chunks; see recovery_scan.hpp and chunk_reader.hpp).
  bool bare_records = false;
};

enum class ScanPhase : std::uint8_t {
  leading_magic,
  footer_and_trailing_magic,
  summary_records,
  finished,
};

struct ScanRequest {
  enum class Kind : std::uint8_t { exact, range, yield, finished };
  Kind kind = Kind::yield;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class SummaryScan {
 public:
  // `limits` must have passed validate_limits. With `keep_listing` the scan also keeps each
  // channel's metadata and the attachment and metadata names (counted against
  // max_metadata_bytes like the rest), which a listing shows and a read does not need.
  SummaryScan(std::uint64_t file_size, const DecodeLimits& limits, bool keep_listing = false);

  // The next need; errors end the scan (the caller drops it). Errors of the summary records
  // carry the file offset of the record being handled, and the channel or schema id they
  // concern.
  [[nodiscard]] Result<ScanRequest> next_request(StepBudget& budget);
  // The answer to the last request: `bytes` were read at `offset`. The bytes are copied; the
  // caller may drop them on return.
  [[nodiscard]] Status feed(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  [[nodiscard]] ScanPhase phase() const noexcept { return phase_; }

  // What the scan kept; complete once the phase is `finished`.
  [[nodiscard]] std::uint64_t summary_start() const noexcept { return summary_start_; }
  [[nodiscard]] const std::map<std::uint16_t, SchemaEntry>& schemas() const noexcept {
    return schemas_;
  }
  [[nodiscard]] const std::map<std::uint16_t, ChannelEntry>& channels() const noexcept {
    return channels_;
  }
  [[nodiscard]] const std::vector<KeptChunkIndex>& chunk_indexes() const noexcept {
    return chunk_indexes_;
  }
  [[nodiscard]] const std::optional<KeptStatistics>& statistics() const noexcept {
    return statistics_;
  }
  // The AttachmentIndex and MetadataIndex records (a listing scan only), in summary order; for
  // a recovered scan, the Attachment and Metadata records the data section holds, in file order.
  [[nodiscard]] const std::vector<AttachmentEntry>& attachments() const noexcept {
    return attachments_;
  }
  [[nodiscard]] const std::vector<MetadataEntry>& metadata_entries() const noexcept {
    return metadata_entries_;
  }
  // Their names, in the same order.
  [[nodiscard]] std::vector<std::string> attachment_names() const;
  [[nodiscard]] std::vector<std::string> metadata_names() const;
  [[nodiscard]] std::uint64_t file_size() const noexcept { return file_size_; }
  [[nodiscard]] const DecodeLimits& limits() const noexcept { return limits_; }
  [[nodiscard]] std::uint64_t records_counted() const noexcept { return records_counted_; }

  // ---- a scan made by reading the data section (recovery_scan.hpp), for a file with no usable
  // summary. Such a scan is finished from the start of its life as far as reads go: its chunks
  // are the ones the linear read found, with their counted messages, instead of chunk indexes.

  // Keeps a Schema or Channel record met in the data section, with the checks and limits of
  // the summary's (other opcodes are ignored). Errors as for a summary record, no context.
  [[nodiscard]] Status keep_definition(std::uint8_t op, std::span<const std::uint8_t> body);
  // Keeps an Attachment or Metadata record met in the data section, counted against the
  // limits on kept summary records and bytes (resource_limit beyond them, no context).
  [[nodiscard]] Status keep_attachment(AttachmentEntry entry);
  [[nodiscard]] Status keep_metadata(MetadataEntry entry);
  // Ends the scan: `chunks` by start offset with their per-channel counts, and where the
  // readable part of the file ends.
  void finish_recovered(std::vector<ChunkEntry> chunks, std::uint64_t readable_bytes);
  [[nodiscard]] bool recovered() const noexcept { return recovered_; }
  // The file size unless recovered; else the offset where the readable part ends.
  [[nodiscard]] std::uint64_t readable_bytes() const noexcept {
    return recovered_ ? readable_bytes_ : file_size_;
  }
  [[nodiscard]] const std::vector<ChunkEntry>& recovered_chunks() const noexcept {
    return recovered_chunks_;
  }
  [[nodiscard]] std::uint64_t retained_bytes() const noexcept { return retained_bytes_; }

 private:
  Status feed_footer(std::span<const std::uint8_t> bytes);
  Status handle_record(std::uint8_t op, std::span<const std::uint8_t> body);
  Status count_record();
  Status keep_schema(const SchemaRecord& r);
  Status check_arriving_record() const;
  Status check_arriving_channel(std::span<const std::uint8_t> unread) const;
  Status keep_channel(const ChannelRecord& r);
  Status keep_chunk_index(const ChunkIndexRecord& r);
  Status keep_statistics(const StatisticsRecord& r);

  std::uint64_t file_size_;
  DecodeLimits limits_;
  bool keep_listing_;
  ScanPhase phase_ = ScanPhase::leading_magic;
  std::uint64_t footer_offset_ = 0;  // file_size - 37: where the summary section ends
  std::uint64_t summary_start_ = 0;
  std::uint64_t summary_offset_start_ = 0;
  std::uint32_t summary_crc_ = 0;
  std::uint64_t next_offset_ = 0;                 // the next summary byte to request
  std::uint64_t record_offset_ = 0;               // file offset of the record being handled
  base::Crc32 crc_;                               // over every summary byte fed
  std::array<std::uint8_t, 25> footer_prefix_{};  // continues the summary CRC
  RecordReader reader_;
  std::uint64_t records_counted_ = 0;
  std::uint64_t retained_bytes_ = 0;  // saturating
  std::uint64_t message_index_entries_ = 0;
  std::map<std::uint16_t, SchemaEntry> schemas_;
  std::map<std::uint16_t, ChannelEntry> channels_;
  std::vector<KeptChunkIndex> chunk_indexes_;  // summary order
  std::optional<KeptStatistics> statistics_;
  std::vector<AttachmentEntry> attachments_;
  std::vector<MetadataEntry> metadata_entries_;
  bool recovered_ = false;
  std::uint64_t readable_bytes_ = 0;
  std::vector<ChunkEntry> recovered_chunks_;  // by start offset; only when recovered_
};

}  // namespace dravik::mcap
