// The terms of a read that layers below the MCAP reader act on: field paths, the timestamp
// source, the projection, the time window and the row number range. The whole request that
// combines them with a channel selector and limits is mcap/read_request.hpp.
//
// The parsers of the timestamp kind and unit serve the binding, which builds a `TimestampSource`
// from Python strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik {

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

}  // namespace dravik
