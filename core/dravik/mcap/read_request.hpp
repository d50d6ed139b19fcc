// The read request: which channel of a file, which of its fields and rows, timed how, under
// which limits. A request is checked once, by `validate_request`, before the first byte is asked
// for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/base/read_terms.hpp"

namespace dravik::mcap {

struct ChannelIdSelector {
  std::uint16_t id = 0;
  friend bool operator==(const ChannelIdSelector&, const ChannelIdSelector&) = default;
};
struct TopicSelector {
  std::string topic;
  std::optional<std::string> schema_name;
  friend bool operator==(const TopicSelector&, const TopicSelector&) = default;
};
// monostate: the file's only channel.
using ChannelSelector = std::variant<std::monostate, ChannelIdSelector, TopicSelector>;

struct ReadRequest {
  std::uint64_t file_size = 0;
  TimestampSource timestamp;
  std::optional<Projection> projection;
  ChannelSelector channel;
  std::optional<TimeWindow> time_window;
  std::optional<RowNumberRange> row_number_range;
  std::int64_t timestamp_offset_ns = 0;
  DecodeLimits limits = native_limits();
  std::string timestamp_column_base = "_index";
  std::string row_number_column_base = "_row";
  // Decode protobuf channels into rows. Off, a protobuf channel is refused with
  // unsupported_encoding as `open_mcap_file` documents; only the file API (`McapFile`) sets it.
  bool decode_protobuf = false;
  // Hand each message's payload over as recorded instead of decoding it: the value columns are
  // then `log_time` (UInt64), `publish_time` (UInt64), `sequence` (UInt32) and `data` (Binary),
  // the projection picks among those four names, and no schema is parsed, so a channel without
  // one (schema id 0, a schema the summary lacks) or of any encoding reads.
  bool raw = false;
  // Salvage around damage: a chunk that fails its checks (its CRC, its decompression, its records)
  // is skipped and reported (Cursor::skipped_chunks) instead of failing the read; the other
  // chunks' rows keep their own row numbers. Off, such a chunk fails the channels reading it.
  bool skip_damaged_chunks = false;
  // A multi-channel read publishes every channel's batch at the end of each chunk, so that no
  // batch spans chunks and each chunk's rows are out before the next chunk is read (a consumer
  // merging by time then knows how far each channel got). Set on the first request of the read.
  bool batch_per_chunk = false;
  // Payloads to infer the columns of a channel without a schema (schema id 0) from, when its
  // message encoding describes itself ("json", "msgpack" or "cbor"; see
  // wire/schema_inference.hpp): such a channel then reads decoded, every message against the
  // inferred model, and a sample payload that does not decode is left out of the inference.
  // Absent, such a channel is refused as any channel without a schema is. Ignored for channels
  // with a schema and for raw reads.
  std::optional<std::vector<std::string>> inference_sample;
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// Every check above plus the column base names and the file size, in the order the cursor
// relies on; returns the derived record-body limits. A raw request with a schema-field timestamp
// fails with invalid_configuration ("a raw read has no fields to take its timestamp from ...").
// No error carries context.
[[nodiscard]] Result<RecordBodyLimits> validate_request(const ReadRequest& request);

}  // namespace dravik::mcap
