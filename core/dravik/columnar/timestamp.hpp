// Each row's timestamp (Int64 nanoseconds, nullable) and the two row filters: the half-open row
// number range and the inclusive time window. Every failure is `invalid_timestamp` with the
// field path as context (the path of a schema field, or the kind's name).
#pragma once

#include <cstdint>
#include <optional>

#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/base/read_terms.hpp"
#include "dravik/schema/model.hpp"
#include "dravik/wire/materialize.hpp"

namespace dravik::columnar {

// The row's timestamp after `offset_ns`, or absent (a null timestamp). `row` is the decoded
// message (only read for `schema_field`).
[[nodiscard]] Result<std::optional<std::int64_t>> row_timestamp(const TimestampSource& source,
                                                                std::uint64_t log_time,
                                                                std::uint64_t publish_time,
                                                                const wire::MaterializedValue& row,
                                                                std::int64_t offset_ns);

// Refuses, before any row, a `schema_field` path that `model` proves never names a value: a
// name that no member of the struct reached has, or a name past a member that holds no struct
// (a primitive, or an array or sequence). Members that may be missing from a row (optional
// members, union arms, JSON keys) and names past a time or duration value pass; their rows give
// a null or fail one by one. Other kinds always pass. `model` must have passed
// validate_schema_limits.
[[nodiscard]] Status check_timestamp_path(const TimestampSource& source,
                                          const schema::MessageSchema& model);

[[nodiscard]] bool in_row_range(std::uint64_t row,
                                const std::optional<RowNumberRange>& range) noexcept;

[[nodiscard]] bool in_time_window(std::optional<std::int64_t> timestamp,
                                  const std::optional<TimeWindow>& window) noexcept;

}  // namespace dravik::columnar
