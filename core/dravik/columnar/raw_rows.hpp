// Raw rows: a message's header fields and its payload bytes as recorded, appended straight into
// the value columns of a read that decodes nothing.
//
// The columns are `log_time` (UInt64), `publish_time` (UInt64), `sequence` (UInt32) and `data`
// (Binary), in that order; a projection keeps some of them. `RawRows::select` picks them once per
// read; the value columns are then `make_builders(value_fields())` (arrow_batch.hpp), so batches
// are cut, reserved and finished as every other read's, and each row costs one copy of its
// payload into the Binary column.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dravik/arrow/types.hpp"
#include "dravik/base/error.hpp"
#include "dravik/base/read_terms.hpp"
#include "dravik/columnar/arrow_batch.hpp"

namespace dravik::columnar {

// One message as a raw read keeps it; `data` is borrowed for the append only.
struct RawMessage {
  std::uint64_t log_time = 0;
  std::uint64_t publish_time = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> data;
};

class RawRows {
 public:
  // The columns `projection` keeps (every one without a projection; an include list keeps the
  // columns it names, in column order, then the excluded ones leave). Fails with
  // `invalid_projection` "projected path {quoted} is not a column of a raw read (log_time,
  // publish_time, sequence, data)", with the path as field path context, or "projected path is
  // empty".
  [[nodiscard]] static Result<RawRows> select(const std::optional<Projection>& projection);

  // Every raw column, in order: the value fields of a raw read without a projection.
  [[nodiscard]] static std::vector<arrow::Field> all_fields();

  // The selected columns' fields, stable for the object's life.
  [[nodiscard]] const std::vector<arrow::Field>& value_fields() const noexcept { return fields_; }

  // The bytes a row of `payload_bytes` takes in the selected columns (saturating).
  [[nodiscard]] std::uint64_t measure(std::size_t payload_bytes) const noexcept;

  // Whether the `data` column can still take `payload_bytes` bytes before its 32-bit offsets
  // overflow (always true without a `data` column).
  [[nodiscard]] bool fits(const ValueColumns& columns, std::size_t payload_bytes) const noexcept;

  // Appends one row to `columns`, which are `make_builders(value_fields())`. The caller has
  // checked `fits`; a payload past it fails with `invalid_state` and appends nothing.
  [[nodiscard]] Status append(ValueColumns& columns, const RawMessage& message) const;

 private:
  static constexpr std::int8_t kAbsent = -1;
  std::vector<arrow::Field> fields_;
  // The value column index of log_time, publish_time, sequence and data, or kAbsent.
  std::array<std::int8_t, 4> slots_{kAbsent, kAbsent, kAbsent, kAbsent};
};

}  // namespace dravik::columnar
