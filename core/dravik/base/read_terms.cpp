/*
 * Names, parses and validates the terms of a read: the timestamp source, projection, time window
 * and row number range. Parsing scans the enumerators and compares the text with each one's name,
 * so names and parsers cannot drift apart. make_timestamp_source turns the binding's strings into
 * a TimestampSource and then runs validate_timestamp_source on it, so both entry points enforce
 * the same path and unit rules. Each validator returns the first problem it finds as a failed
 * Status with a fixed message.
 */
#include "dravik/base/read_terms.hpp"

#include <string>

#include "dravik/base/text.hpp"

namespace dravik {

namespace {

// An empty path counts as having an empty component, so one test refuses both a missing path and
// one like {"a", ""}.
bool has_empty_component(const FieldPath& path) {
  if (path.empty()) return true;
  for (const auto& component : path) {
    if (component.empty()) return true;
  }
  return false;
}

}  // namespace

std::string_view timestamp_kind_name(TimestampKind kind) noexcept {
  switch (kind) {
    case TimestampKind::message_log_time:
      return "message_log_time";
    case TimestampKind::message_publish_time:
      return "message_publish_time";
    case TimestampKind::schema_field:
      return "schema_field";
  }
  // Reached only by a value outside the enumerators, such as a cast from an out-of-range byte; it
  // then reads as the last enumerator's name.
  return "schema_field";
}

std::string_view timestamp_unit_name(TimestampUnit unit) noexcept {
  switch (unit) {
    case TimestampUnit::s:
      return "s";
    case TimestampUnit::ms:
      return "ms";
    case TimestampUnit::us:
      return "us";
    case TimestampUnit::ns:
      return "ns";
  }
  return "ns";
}

Result<TimestampKind> parse_timestamp_kind(std::string_view text) {
  // The list must name every enumerator for each to be parseable; comparison is byte-exact, so
  // "Schema_Field" fails.
  for (auto kind : {TimestampKind::message_log_time, TimestampKind::message_publish_time,
                    TimestampKind::schema_field}) {
    if (text == timestamp_kind_name(kind)) return kind;
  }
  return fail(ErrorCode::invalid_configuration,
              "timestamp kind " + base::quote(text) +
                  " is not one of message_log_time, message_publish_time, schema_field");
}

Result<TimestampUnit> parse_timestamp_unit(std::string_view text) {
  // Byte-exact as well: "MS" or " ms" is refused.
  for (auto unit : {TimestampUnit::s, TimestampUnit::ms, TimestampUnit::us, TimestampUnit::ns}) {
    if (text == timestamp_unit_name(unit)) return unit;
  }
  return fail(ErrorCode::invalid_configuration,
              "timestamp unit " + base::quote(text) + " is not one of s, ms, us, ns");
}

Result<TimestampSource> make_timestamp_source(std::string_view kind_text,
                                              const std::optional<FieldPath>& path,
                                              std::optional<std::string_view> unit_text) {
  // The kind is parsed before the unit, so text bad in both reports the kind.
  DRAVIK_TRY_ASSIGN(const TimestampKind kind, parse_timestamp_kind(kind_text));
  std::optional<TimestampUnit> unit;
  if (unit_text) {
    DRAVIK_TRY_ASSIGN(unit, parse_timestamp_unit(*unit_text));
  }
  // This tests presence, not content, so an empty path passed with message_log_time fails here.
  if (kind != TimestampKind::schema_field && path.has_value()) {
    return fail(ErrorCode::invalid_configuration,
                "a " + std::string(timestamp_kind_name(kind)) + " timestamp takes no path");
  }
  // An absent path becomes an empty one, which the validator refuses for schema_field; a unit
  // given with a message-time kind passes through for the validator to refuse.
  TimestampSource source{kind, path.value_or(FieldPath{}), unit};
  DRAVIK_TRY(validate_timestamp_source(source));
  return source;
}

Status validate_timestamp_source(const TimestampSource& source) {
  // A schema_field source may carry any unit or none; only its path is checked.
  if (source.kind == TimestampKind::schema_field) {
    if (has_empty_component(source.path)) {
      return fail(ErrorCode::invalid_configuration,
                  "a schema_field timestamp needs a path with no empty component");
    }
    return {};
  }
  const std::string kind(timestamp_kind_name(source.kind));
  if (!source.path.empty()) {
    return fail(ErrorCode::invalid_configuration, "a " + kind + " timestamp takes no path");
  }
  // Even an explicit ns is refused, since message times take no unit at all.
  if (source.unit) {
    return fail(ErrorCode::invalid_configuration,
                "a " + kind + " timestamp is always in nanoseconds and takes no unit");
  }
  return {};
}

Status validate_projection(const Projection& projection) {
  // The index counts within its own list, which is why the message names that list.
  auto check = [](std::string_view list, const std::vector<FieldPath>& paths) -> Status {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (has_empty_component(paths[i])) {
        return fail(ErrorCode::invalid_projection, "projection." + std::string(list) + " entry " +
                                                       std::to_string(i) +
                                                       " has an empty path or component");
      }
    }
    return {};
  };
  // include is checked before exclude; an absent include has nothing to check.
  if (projection.include) DRAVIK_TRY(check("include", *projection.include));
  return check("exclude", projection.exclude);
}

Status validate_time_window(const TimeWindow& window) {
  // Only a window with both bounds set can be reversed; start equal to end is a single instant and
  // passes, as both bounds are inclusive.
  if (window.start && window.end && *window.end < *window.start) {
    return fail(ErrorCode::invalid_input, "the time window " + std::to_string(*window.start) +
                                              "..=" + std::to_string(*window.end) +
                                              " ends before it starts");
  }
  return {};
}

Status validate_row_number_range(const RowNumberRange& range) {
  // start equal to end passes as an empty half-open range; only something like 5..3 fails.
  if (range.end < range.start) {
    return fail(ErrorCode::invalid_input, "the row number range " + std::to_string(range.start) +
                                              ".." + std::to_string(range.end) +
                                              " ends before it starts");
  }
  return {};
}

}  // namespace dravik
