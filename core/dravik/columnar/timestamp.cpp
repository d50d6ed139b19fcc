/*
 * Turns a row's chosen timestamp source into signed 64-bit nanoseconds and tests rows against the
 * read's row range and time window. `row_timestamp` either takes the log or publish time as given,
 * or has `Computation` walk the materialized row along the schema field path. It then converts the
 * value by kind and unit and adds the offset with an overflow check. `check_timestamp_path` walks
 * the same path through the schema and rejects names the walk cannot resolve. Every failure is
 * `invalid_timestamp` with a field path. A null or missing value yields no timestamp rather than
 * an error, and `in_time_window` then rejects the row whenever a window is set.
 */
#include "dravik/columnar/timestamp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "dravik/base/checked.hpp"
#include "dravik/base/text.hpp"

namespace dravik::columnar {

namespace {

using wire::MaterializedValue;
using Kind = MaterializedValue::Kind;

// 2^63: an unsigned value at or above this does not fit int64.
constexpr std::uint64_t kI64Limit = std::uint64_t{1} << 63;

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Int:
      return "an integer";
    case Kind::UInt:
      return "an unsigned integer";
    case Kind::Float:
      return "a float";
    case Kind::String:
      return "a string";
    case Kind::Bytes:
      return "a byte blob";
    case Kind::NumericArray:
      return "a numeric array";
    case Kind::List:
      return "a list";
    case Kind::Struct:
      return "a struct";
  }
  return "a value";
}

std::uint64_t unit_factor(const std::optional<TimestampUnit>& unit) {
  // Without a unit the value is taken as nanoseconds.
  if (!unit) return 1;
  switch (*unit) {
    case TimestampUnit::s:
      return 1'000'000'000;
    case TimestampUnit::ms:
      return 1'000'000;
    case TimestampUnit::us:
      return 1'000;
    case TimestampUnit::ns:
      return 1;
  }
  return 1;
}

// Shortest decimal text that reads back as the same double; "inf", "-inf" or "NaN" otherwise.
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[32];
  // 17 significant digits always read back as the same double, so the loop ends with a match; 0.1
  // already matches at precision 1.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, x);
    if (std::strtod(buffer, nullptr) == x) break;
  }
  return buffer;
}

class Computation {
 public:
  Computation(const TimestampSource& source) : source_(source) {}

  // Every failure carries the timestamp path as its field path context.
  std::unexpected<Error> fail(std::string message) const {
    Error err = make_error(ErrorCode::invalid_timestamp, std::move(message));
    err.with_field_path(std::span<const std::string>(source_.path));
    return std::unexpected(std::move(err));
  }

  std::string quoted_path() const {
    std::string joined;
    for (std::size_t i = 0; i < source_.path.size(); ++i) {
      if (i > 0) joined += '.';
      joined += source_.path[i];
    }
    return base::quote(joined);
  }

  std::unexpected<Error> out_of_range() const {
    return fail("the timestamp at " + quoted_path() + " leaves the signed 64-bit nanosecond range");
  }

  Status check_against(const schema::MessageSchema& model) const {
    // The caller has checked that the root index is inside `structs`.
    const schema::StructDef* at = &model.structs[model.root];
    for (std::size_t i = 0; i < source_.path.size(); ++i) {
      if (at == nullptr) {
        return fail("the timestamp path " + quoted_path() +
                    " descends into a value with no members");
      }
      const auto& fields = at->fields;
      const auto member = std::ranges::find(fields, source_.path[i], &schema::FieldDef::name);
      if (member == fields.end()) {
        return fail("the timestamp path " + quoted_path() + " names " +
                    base::quote(source_.path[i]) + ", which is not a member of the message schema");
      }
      using Tag = schema::FieldType::Tag;
      // The path is accepted at the first Time or Duration member; any names after it are not
      // checked.
      if (member->ty.tag == Tag::Time || member->ty.tag == Tag::Duration) return {};
      // Only a struct member without dimensions lets the walk go on; anything else sets `at` to
      // null, so a further name fails above.
      const bool nested = member->ty.tag == Tag::Struct && member->dims.empty() &&
                          member->ty.struct_index < model.structs.size();
      at = nested ? &model.structs[member->ty.struct_index] : nullptr;
    }
    return {};
  }

  Result<std::optional<std::int64_t>> from_field(const MaterializedValue& root) const {
    const MaterializedValue* v = &root;
    for (const std::string& name : source_.path) {
      // A null or missing value along the path gives no timestamp, not an error.
      if (v->kind == Kind::Null) return std::nullopt;
      if (v->kind != Kind::Struct) {
        return fail("the timestamp path " + quoted_path() +
                    " descends into a value with no members");
      }
      v = v->member(name);
      if (v == nullptr) return std::nullopt;
    }
    return convert(*v);
  }

  Result<std::optional<std::int64_t>> convert(const MaterializedValue& v) const {
    const std::uint64_t factor = unit_factor(source_.unit);
    switch (v.kind) {
      case Kind::Null:
        return std::nullopt;
      case Kind::Int: {
        // Example: 2 s scales to 2'000'000'000 ns; 10^10 s would need 10^19 and fails.
        auto scaled = base::checked_mul<std::int64_t>(v.i, static_cast<std::int64_t>(factor));
        if (!scaled) return out_of_range();
        return *scaled;
      }
      case Kind::UInt: {
        if (v.u >= kI64Limit) {
          return fail("timestamp field value " + std::to_string(v.u) +
                      " does not fit a signed 64-bit integer");
        }
        auto scaled = base::checked_mul<std::int64_t>(static_cast<std::int64_t>(v.u),
                                                      static_cast<std::int64_t>(factor));
        if (!scaled) return out_of_range();
        return *scaled;
      }
      case Kind::Float: {
        // Example: 1.5 in ms becomes 1'500'000 ns.
        const double y = v.f * static_cast<double>(factor);
        if (!std::isfinite(y)) {
          return fail("timestamp field value " + float_text(v.f) + " is not finite after scaling");
        }
        // The bounds are -2^63 and 2^63 as doubles; the upper one is excluded because 2^63 is not
        // an int64.
        if (y < -9223372036854775808.0 || y >= 9223372036854775808.0) return out_of_range();
        return static_cast<std::int64_t>(y);  // truncates toward zero
      }
      case Kind::Struct:
        return from_time_struct(v);
      default:
        return fail("timestamp field value is " + std::string(describe(v.kind)) +
                    ", which is not a numeric value");
    }
  }

  // A time struct: "sec" and "nsec" (or "nanosec"), or a protobuf Timestamp's "seconds" and
  // "nanos"; the unit does not apply.
  Result<std::optional<std::int64_t>> from_time_struct(const MaterializedValue& v) const {
    // Names are tried as sec/nsec first, then seconds/nanos, and nsec also falls back to nanosec;
    // {sec, nanosec} therefore resolves through the second fallback.
    const char* sec_name = "sec";
    const MaterializedValue* sec = v.member("sec");
    const char* nsec_name = "nsec";
    const MaterializedValue* nsec = v.member("nsec");
    if (sec == nullptr) {
      sec_name = "seconds";
      sec = v.member("seconds");
      nsec_name = "nanos";
      nsec = v.member("nanos");
    }
    // A missing or null seconds member gives no timestamp.
    if (sec == nullptr || sec->kind == Kind::Null) return std::nullopt;
    if (nsec == nullptr) {
      nsec_name = "nanosec";
      nsec = v.member("nanosec");
    }
    if (nsec == nullptr || nsec->kind == Kind::Null) return std::nullopt;
    std::int64_t s = 0, ns = 0;
    DRAVIK_TRY(member_integer(*sec, sec_name, s));
    DRAVIK_TRY(member_integer(*nsec, nsec_name, ns));
    // Example: sec 1 and nsec 500 give 1'000'000'500.
    auto total = base::checked_mul<std::int64_t>(s, 1'000'000'000);
    if (total) total = base::checked_add<std::int64_t>(*total, ns);
    if (!total) return out_of_range();
    return *total;
  }

  Status member_integer(const MaterializedValue& v, std::string_view name,
                        std::int64_t& out) const {
    // Only integer kinds are accepted, and an unsigned one only below 2^63.
    if (v.kind == Kind::Int) {
      out = v.i;
      return {};
    }
    if (v.kind == Kind::UInt) {
      if (v.u >= kI64Limit) {
        return fail("time struct member " + base::quote(name) + " is " + std::to_string(v.u) +
                    ", which does not fit a signed 64-bit integer");
      }
      out = static_cast<std::int64_t>(v.u);
      return {};
    }
    return fail("time struct member " + base::quote(name) + " is " + std::string(describe(v.kind)) +
                ", which is not an integer");
  }

 private:
  const TimestampSource& source_;
};

}  // namespace

Result<std::optional<std::int64_t>> row_timestamp(const TimestampSource& source,
                                                  std::uint64_t log_time,
                                                  std::uint64_t publish_time,
                                                  const wire::MaterializedValue& row,
                                                  std::int64_t offset_ns) {
  std::optional<std::int64_t> t;
  // The failure context, built only for a failure: this runs once per row.
  auto fail_with = [&](std::string message) {
    Error err = make_error(ErrorCode::invalid_timestamp, std::move(message));
    // Header sources have no schema path, so the failure names the source kind as a one-name path.
    if (source.kind == TimestampKind::schema_field) {
      err.with_field_path(std::span<const std::string>(source.path));
    } else {
      const std::string kind(timestamp_kind_name(source.kind));
      err.with_field_path(std::span<const std::string>(&kind, 1));
    }
    return std::unexpected(std::move(err));
  };
  if (source.kind == TimestampKind::schema_field) {
    DRAVIK_TRY_ASSIGN(t, Computation(source).from_field(row));
  } else {
    const std::uint64_t value =
        source.kind == TimestampKind::message_log_time ? log_time : publish_time;
    // Header times are unsigned; those at or above 2^63 do not fit the signed result.
    if (value >= kI64Limit) {
      return fail_with(std::string(timestamp_kind_name(source.kind)) + " is " +
                       std::to_string(value) + ", which does not fit a signed 64-bit integer");
    }
    t = static_cast<std::int64_t>(value);
  }
  // No timestamp passes through without the offset.
  if (!t) return std::nullopt;
  auto shifted = base::checked_add<std::int64_t>(*t, offset_ns);
  if (!shifted) {
    return fail_with("the timestamp " + std::to_string(*t) + " shifted by the offset " +
                     std::to_string(offset_ns) + " does not fit a signed 64-bit integer");
  }
  return *shifted;
}

Status check_timestamp_path(const TimestampSource& source, const schema::MessageSchema& model) {
  if (source.kind != TimestampKind::schema_field || model.root >= model.structs.size()) {
    return {};
  }
  return Computation(source).check_against(model);
}

bool in_row_range(std::uint64_t row, const std::optional<RowNumberRange>& range) noexcept {
  // Half-open: `start` is included and `end` is not.
  return !range || (range->start <= row && row < range->end);
}

bool in_time_window(std::optional<std::int64_t> timestamp,
                    const std::optional<TimeWindow>& window) noexcept {
  if (!window) return true;
  // With a window set, a row without a timestamp is always outside it.
  if (!timestamp) return false;
  // Both bounds are inclusive, and a missing bound leaves that side open.
  if (window->start && *timestamp < *window->start) return false;
  if (window->end && *timestamp > *window->end) return false;
  return true;
}

}  // namespace dravik::columnar
