/*
 * Checks and derives everything a batch read request may carry, before any byte of the file is
 * read. native_limits gives the default for every limit. validate_limits walks a table of member
 * pointers and bounds, then applies the rules the table cannot express, and derives the
 * record-body bounds. The kind and unit parsers match text against the same name functions that
 * print them, and make_timestamp_source adds the path rule on top. validate_request runs every
 * check in a fixed order and returns the first failure.
 */
#include "dravik/config.hpp"

#include <array>

#include "dravik/util/text.hpp"

namespace dravik {

// Each value equals the bound in kPositiveFields or the separate bounds below, except
// max_batch_rows, which stays at 65,536 under a bound of 1,048,576. So the result passes
// validate_limits.
DecodeLimits native_limits() noexcept {
  DecodeLimits l{};
  l.max_byte_response_bytes = 268'435'456;
  l.max_outer_record_bytes = 268'435'456;
  l.max_inner_record_body_bytes = 67'108'864;
  l.max_schema_bytes = 1'048'576;
  l.max_metadata_bytes = 8'388'608;
  l.max_metadata_records = 65'536;
  l.max_chunk_indexes = 65'536;
  l.max_message_index_entries = 1'048'576;
  l.max_decompressed_chunk_bytes = 1'073'741'824;
  l.max_materialized_row_bytes = 134'217'728;
  l.max_materialized_row_items = 1'048'576;
  l.max_batch_bytes = 268'435'456;
  l.max_batch_rows = 65'536;
  l.max_schema_depth = 128;
  l.max_schema_fields = 65'536;
  l.max_fixed_items = 1'048'576;
  l.max_message_value_visits = 16'777'216;
  l.zstd_window_log = 27;
  l.max_channels = 65'535;
  return l;
}

namespace {

// The bytes of a record's prefix, subtracted from max_outer_record_bytes to give the largest outer
// record body.
constexpr std::uint64_t kRecordPrefixBytes = 9;
constexpr std::uint32_t kMinZstdWindowLog = 10;
constexpr std::uint32_t kMaxZstdWindowLog = 27;
constexpr std::uint64_t kMaxMessageIndexEntries = 1'048'576;

// One limit the table checks: its name for messages, a pointer to the member it reads, and its
// inclusive upper bound.
struct BoundedField {
  std::string_view name;
  std::uint64_t DecodeLimits::*field;
  std::uint64_t bound;
};

// The order of this table is the order in which failures are reported.
constexpr std::array<BoundedField, 17> kPositiveFields{{
    {"max_byte_response_bytes", &DecodeLimits::max_byte_response_bytes, 268'435'456},
    {"max_outer_record_bytes", &DecodeLimits::max_outer_record_bytes, 268'435'456},
    {"max_inner_record_body_bytes", &DecodeLimits::max_inner_record_body_bytes, 67'108'864},
    {"max_schema_bytes", &DecodeLimits::max_schema_bytes, 1'048'576},
    {"max_metadata_bytes", &DecodeLimits::max_metadata_bytes, 8'388'608},
    {"max_metadata_records", &DecodeLimits::max_metadata_records, 65'536},
    {"max_decompressed_chunk_bytes", &DecodeLimits::max_decompressed_chunk_bytes, 1'073'741'824},
    {"max_materialized_row_bytes", &DecodeLimits::max_materialized_row_bytes, 134'217'728},
    {"max_materialized_row_items", &DecodeLimits::max_materialized_row_items, 1'048'576},
    {"max_batch_bytes", &DecodeLimits::max_batch_bytes, 268'435'456},
    {"max_batch_rows", &DecodeLimits::max_batch_rows, 1'048'576},
    {"max_schema_depth", &DecodeLimits::max_schema_depth, 128},
    {"max_schema_fields", &DecodeLimits::max_schema_fields, 65'536},
    {"max_fixed_items", &DecodeLimits::max_fixed_items, 1'048'576},
    {"max_message_value_visits", &DecodeLimits::max_message_value_visits, 16'777'216},
    {"max_channels", &DecodeLimits::max_channels, 65'535},
    {"max_chunk_indexes", &DecodeLimits::max_chunk_indexes, 65'536},
}};

// Builds the shared message. For example, value 300 for max_schema_depth with bound 128 gives
// "max_schema_depth is 300, above its upper bound 128".
std::unexpected<Error> above_bound(std::string_view name, std::uint64_t value,
                                   std::uint64_t bound) {
  return fail(ErrorCode::invalid_configuration, std::string(name) + " is " + std::to_string(value) +
                                                    ", above its upper bound " +
                                                    std::to_string(bound));
}

// True both for a path with no components at all and for one with an empty component, so every
// caller refuses an empty path.
bool has_empty_component(const FieldPath& path) {
  if (path.empty()) return true;
  for (const auto& component : path) {
    if (component.empty()) return true;
  }
  return false;
}

}  // namespace

// Each table entry is checked for zero before its bound, and the first failing entry in table
// order is the one reported. After the table come max_message_index_entries, the prefix rule and
// zstd_window_log, in that order.
Result<RecordBodyLimits> validate_limits(const DecodeLimits& limits) {
  for (const auto& f : kPositiveFields) {
    const std::uint64_t value = limits.*(f.field);
    if (value == 0) {
      return fail(ErrorCode::invalid_configuration, std::string(f.name) + " must be positive");
    }
    if (value > f.bound) return above_bound(f.name, value, f.bound);
  }
  // This limit is outside the table because zero is a valid value here; only its upper bound
  // applies.
  if (limits.max_message_index_entries > kMaxMessageIndexEntries) {
    return above_bound("max_message_index_entries", limits.max_message_index_entries,
                       kMaxMessageIndexEntries);
  }
  // The table already required a positive value, so this refuses only 1 to 8.
  if (limits.max_outer_record_bytes < kRecordPrefixBytes) {
    return fail(ErrorCode::invalid_configuration, "max_outer_record_bytes must be at least " +
                                                      std::to_string(kRecordPrefixBytes) +
                                                      " to admit a record prefix");
  }
  if (limits.zstd_window_log < kMinZstdWindowLog || limits.zstd_window_log > kMaxZstdWindowLog) {
    return fail(ErrorCode::invalid_configuration,
                "zstd_window_log must be in " + std::to_string(kMinZstdWindowLog) +
                    "..=" + std::to_string(kMaxZstdWindowLog) + ", got " +
                    std::to_string(limits.zstd_window_log));
  }
  // The check above keeps this subtraction from wrapping. At the native 268,435,456 outer bytes,
  // the outer body bound is 268,435,447.
  return RecordBodyLimits{limits.max_outer_record_bytes - kRecordPrefixBytes,
                          limits.max_inner_record_body_bytes};
}

// Gives the exact text parse_timestamp_kind accepts, so printing and parsing stay in step.
std::string_view timestamp_kind_name(TimestampKind kind) noexcept {
  switch (kind) {
    case TimestampKind::message_log_time:
      return "message_log_time";
    case TimestampKind::message_publish_time:
      return "message_publish_time";
    case TimestampKind::schema_field:
      return "schema_field";
  }
  // Reached only for a value outside the three enumerators.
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

// Tries each kind in declaration order against its printed name. The match is byte-exact, so
// "Schema_Field" or a trailing space fails.
Result<TimestampKind> parse_timestamp_kind(std::string_view text) {
  for (auto kind : {TimestampKind::message_log_time, TimestampKind::message_publish_time,
                    TimestampKind::schema_field}) {
    if (text == timestamp_kind_name(kind)) return kind;
  }
  return fail(ErrorCode::invalid_configuration,
              "timestamp kind " + util::quote(text) +
                  " is not one of message_log_time, message_publish_time, schema_field");
}

Result<TimestampUnit> parse_timestamp_unit(std::string_view text) {
  for (auto unit : {TimestampUnit::s, TimestampUnit::ms, TimestampUnit::us, TimestampUnit::ns}) {
    if (text == timestamp_unit_name(unit)) return unit;
  }
  return fail(ErrorCode::invalid_configuration,
              "timestamp unit " + util::quote(text) + " is not one of s, ms, us, ns");
}

// The unit is parsed before the path rule is applied, so a bad unit text is reported even when the
// path would also be refused.
Result<TimestampSource> make_timestamp_source(std::string_view kind_text,
                                              const std::optional<FieldPath>& path,
                                              std::optional<std::string_view> unit_text) {
  DRAVIK_TRY_ASSIGN(const TimestampKind kind, parse_timestamp_kind(kind_text));
  std::optional<TimestampUnit> unit;
  if (unit_text) {
    DRAVIK_TRY_ASSIGN(unit, parse_timestamp_unit(*unit_text));
  }
  // Checks presence rather than content, so an empty path given to message_log_time is refused
  // here, although validate_timestamp_source alone would accept it.
  if (kind != TimestampKind::schema_field && path.has_value()) {
    return fail(ErrorCode::invalid_configuration,
                "a " + std::string(timestamp_kind_name(kind)) + " timestamp takes no path");
  }
  // An absent path for schema_field becomes an empty FieldPath, which validate_timestamp_source
  // then refuses.
  TimestampSource source{kind, path.value_or(FieldPath{}), unit};
  DRAVIK_TRY(validate_timestamp_source(source));
  return source;
}

// A schema_field source accepts any unit or none; the two message-time kinds accept neither a path
// nor a unit.
Status validate_timestamp_source(const TimestampSource& source) {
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
  if (source.unit) {
    return fail(ErrorCode::invalid_configuration,
                "a " + kind + " timestamp is always in nanoseconds and takes no unit");
  }
  return {};
}

// Include is checked before exclude, and within each list the lowest failing zero-based index is
// the one reported.
Status validate_projection(const Projection& projection) {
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
  if (projection.include) DRAVIK_TRY(check("include", *projection.include));
  return check("exclude", projection.exclude);
}

Status validate_time_window(const TimeWindow& window) {
  // An absent bound leaves the window open on that side. Equal bounds form a one-instant window
  // and pass.
  if (window.start && window.end && *window.end < *window.start) {
    return fail(ErrorCode::invalid_input, "the time window " + std::to_string(*window.start) +
                                              "..=" + std::to_string(*window.end) +
                                              " ends before it starts");
  }
  return {};
}

Status validate_row_number_range(const RowNumberRange& range) {
  // Equal bounds pass and give an empty range.
  if (range.end < range.start) {
    return fail(ErrorCode::invalid_input, "the row number range " + std::to_string(range.start) +
                                              ".." + std::to_string(range.end) +
                                              " ends before it starts");
  }
  return {};
}

// Limits are checked first, so a bad limit is reported before any other problem in the request.
Result<RecordBodyLimits> validate_request(const ReadRequest& request) {
  DRAVIK_TRY_ASSIGN(const RecordBodyLimits bodies, validate_limits(request.limits));
  if (request.timestamp_column_base.empty()) {
    return fail(ErrorCode::invalid_configuration, "the timestamp column base name is empty");
  }
  if (request.row_number_column_base.empty()) {
    return fail(ErrorCode::invalid_configuration, "the row number column base name is empty");
  }
  if (request.projection) DRAVIK_TRY(validate_projection(*request.projection));
  DRAVIK_TRY(validate_timestamp_source(request.timestamp));
  if (request.time_window) DRAVIK_TRY(validate_time_window(*request.time_window));
  if (request.row_number_range) DRAVIK_TRY(validate_row_number_range(*request.row_number_range));
  // Checked last, so every other rule is reported before this one.
  if (request.file_size == 0) {
    return fail(ErrorCode::invalid_configuration, "a file of zero bytes carries no MCAP magic");
  }
  return bodies;
}

}  // namespace dravik
