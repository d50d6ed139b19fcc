// Limits on every quantity that a file's bytes control, and the batch read request.
//
// A request is checked once, by `validate_request`, before the first byte is asked for. The
// parsers of the timestamp kind and unit serve the binding, which builds a `TimestampSource`
// from Python strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dravik/error.hpp"

namespace dravik {

// Every limit, one line each: X(type, name, native value, least valid value, upper bound, check
// position). Declaration order is part of the interface (the binding's class is built from this
// list). A least valid value of 1 means "must be positive", 0 only bounds the value above, and a
// larger one makes a range checked after the record-prefix rule. The check position orders the
// failures `validate_limits` reports.
#define DRAVIK_DECODE_LIMITS(X)                                                      \
  X(std::uint64_t, max_byte_response_bytes, 268'435'456, 1, 268'435'456, 0)          \
  X(std::uint64_t, max_outer_record_bytes, 268'435'456, 1, 268'435'456, 1)           \
  X(std::uint64_t, max_inner_record_body_bytes, 67'108'864, 1, 67'108'864, 2)        \
  X(std::uint64_t, max_schema_bytes, 1'048'576, 1, 1'048'576, 3)                     \
  X(std::uint64_t, max_metadata_bytes, 8'388'608, 1, 8'388'608, 4)                   \
  X(std::uint64_t, max_metadata_records, 65'536, 1, 65'536, 5)                       \
  X(std::uint64_t, max_chunk_indexes, 65'536, 1, 65'536, 16)                         \
  X(std::uint64_t, max_message_index_entries, 1'048'576, 0, 1'048'576, 17)           \
  X(std::uint64_t, max_decompressed_chunk_bytes, 1'073'741'824, 1, 1'073'741'824, 6) \
  X(std::uint64_t, max_materialized_row_bytes, 134'217'728, 1, 134'217'728, 7)       \
  X(std::uint64_t, max_materialized_row_items, 1'048'576, 1, 1'048'576, 8)           \
  X(std::uint64_t, max_batch_bytes, 268'435'456, 1, 268'435'456, 9)                  \
  X(std::uint64_t, max_batch_rows, 65'536, 1, 1'048'576, 10)                         \
  X(std::uint64_t, max_schema_depth, 128, 1, 128, 11)                                \
  X(std::uint64_t, max_schema_fields, 65'536, 1, 65'536, 12)                         \
  X(std::uint64_t, max_fixed_items, 1'048'576, 1, 1'048'576, 13)                     \
  X(std::uint64_t, max_message_value_visits, 16'777'216, 1, 16'777'216, 14)          \
  X(std::uint32_t, zstd_window_log, 27, 10, 27, 18)                                  \
  X(std::uint64_t, max_channels, 65'535, 1, 65'535, 15)

#define DRAVIK_DECODE_LIMIT_MEMBER_(type, name, ...) type name;
struct DecodeLimits {
  DRAVIK_DECODE_LIMITS(DRAVIK_DECODE_LIMIT_MEMBER_)

  friend bool operator==(const DecodeLimits&, const DecodeLimits&) = default;
};
#undef DRAVIK_DECODE_LIMIT_MEMBER_

#define DRAVIK_DECODE_LIMIT_ONE_(...) +1
inline constexpr std::size_t kDecodeLimitCount = 0 DRAVIK_DECODE_LIMITS(DRAVIK_DECODE_LIMIT_ONE_);
#undef DRAVIK_DECODE_LIMIT_ONE_

// Every limit at its native value: its upper bound, except max_batch_rows (65,536 of at most
// 1,048,576).
[[nodiscard]] DecodeLimits native_limits() noexcept;

// The record-body bounds that follow from valid limits.
struct RecordBodyLimits {
  std::uint64_t max_outer_record_body;  // max_outer_record_bytes - 9 (the record prefix)
  std::uint64_t max_inner_record_body;  // max_inner_record_body_bytes
};

// Checks every limit against its range, in a fixed order, and returns the first failure
// (`invalid_configuration`, no context): "{field} must be positive", "{field} is {value}, above
// its upper bound {bound}", "max_outer_record_bytes must be at least 9 to admit a record prefix",
// "zstd_window_log must be in 10..=27, got {value}".
[[nodiscard]] Result<RecordBodyLimits> validate_limits(const DecodeLimits& limits);

// Declaration order is the ordinal seen by users.
enum class TimestampKind : std::uint8_t { message_log_time, message_publish_time, schema_field };
enum class TimestampUnit : std::uint8_t { s, ms, us, ns };

[[nodiscard]] std::string_view timestamp_kind_name(TimestampKind kind) noexcept;
[[nodiscard]] std::string_view timestamp_unit_name(TimestampUnit unit) noexcept;

using FieldPath = std::vector<std::string>;

struct TimestampSource {
  TimestampKind kind = TimestampKind::message_log_time;
  FieldPath path;                     // empty for the two message-time kinds
  std::optional<TimestampUnit> unit;  // absent means nanoseconds

  friend bool operator==(const TimestampSource&, const TimestampSource&) = default;
};

struct Projection {
  std::optional<std::vector<FieldPath>> include;  // absent: the whole message
  std::vector<FieldPath> exclude;

  friend bool operator==(const Projection&, const Projection&) = default;
};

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

// Both bounds inclusive; either may be absent.
struct TimeWindow {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};
// Half-open: start <= row < end.
struct RowNumberRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const RowNumberRange&, const RowNumberRange&) = default;
};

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
};

// Byte-exact, case-sensitive names. Fails with `invalid_configuration` "timestamp kind {quoted}
// is not one of message_log_time, message_publish_time, schema_field" (or the unit's
// counterpart "timestamp unit {quoted} is not one of s, ms, us, ns").
[[nodiscard]] Result<TimestampKind> parse_timestamp_kind(std::string_view text);
[[nodiscard]] Result<TimestampUnit> parse_timestamp_unit(std::string_view text);

// Builds a source from the binding's strings. Unlike `validate_timestamp_source`, a path given
// at all (even empty) to a message-time kind is refused: "a {kind} timestamp takes no path".
[[nodiscard]] Result<TimestampSource> make_timestamp_source(std::string_view kind,
                                                            const std::optional<FieldPath>& path,
                                                            std::optional<std::string_view> unit);

// `invalid_configuration`: "a schema_field timestamp needs a path with no empty component",
// "a {kind} timestamp takes no path", "a {kind} timestamp is always in nanoseconds and takes no
// unit".
[[nodiscard]] Status validate_timestamp_source(const TimestampSource& source);
// `invalid_projection`: "projection.{include|exclude} entry {index} has an empty path or
// component".
[[nodiscard]] Status validate_projection(const Projection& projection);
// `invalid_input`: "the time window {start}..={end} ends before it starts".
[[nodiscard]] Status validate_time_window(const TimeWindow& window);
// `invalid_input`: "the row number range {start}..{end} ends before it starts".
[[nodiscard]] Status validate_row_number_range(const RowNumberRange& range);

// Every check above plus the column base names and the file size, in the order the cursor
// relies on; returns the derived record-body limits. No error carries context.
[[nodiscard]] Result<RecordBodyLimits> validate_request(const ReadRequest& request);

}  // namespace dravik
