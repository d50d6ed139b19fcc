// Limits on every quantity that a file's bytes control. Every layer checks what it reads
// against them before it sets memory aside; `validate_limits` checks a set of limits once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dravik/base/error.hpp"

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
  X(std::uint64_t, max_channels, 65'535, 1, 65'535, 15)                              \
  X(std::uint64_t, max_held_batch_bytes, 268'435'456, 1, 4'294'967'296, 19)

#define DRAVIK_DECODE_LIMIT_MEMBER_(type, name, ...) type name;
struct DecodeLimits {
  DRAVIK_DECODE_LIMITS(DRAVIK_DECODE_LIMIT_MEMBER_)

  friend bool operator==(const DecodeLimits&, const DecodeLimits&) = default;
};
#undef DRAVIK_DECODE_LIMIT_MEMBER_

// A term of the sum below, not an expression of its own.
#define DRAVIK_DECODE_LIMIT_ONE_(...) +1  // NOLINT(bugprone-macro-parentheses)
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

}  // namespace dravik
