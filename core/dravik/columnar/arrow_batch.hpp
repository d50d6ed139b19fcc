// Rows to Arrow record batches: the batch schema, one builder tree per value column, and the
// check, measure, append and finish steps the cursor runs for each row and batch.
//
// A row is a `MaterializedValue` (normally the root `Struct` a row sink produced). Its members
// are matched to the value columns by exact name, the first member of a name winning; a column
// with no matching member gets a null. Each row is checked and measured by `measure_row` before
// `append_row` appends it, so a refused row leaves the batch untouched and the cursor can cut
// the batch before a row that would not fit.
//
// Failures and their codes:
//   unsupported_materialization  "batch materialization is unsupported: {text}"
//   invalid_schema_dimension     "list offset for '{path}' overflows: {n} elements"
//   corrupt_input                "row for '{path}' has {n} elements, fixed dimension declares {s}"
//   resource_limit               "the row's Arrow columns would take {n} bytes, above the
//                                 maximum of 268435456 for one row"
//   invalid_state                "arrow builder error: {text}",
//                                "assembling the published batch failed: {text}"
//   reserved_column_metadata     "selected field {name} carries the reserved metadata key {key}"
// Row failures carry the column path as field path context; the cursor adds the row number,
// chunk ordinal and channel id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/arrow/batch.hpp"
#include "dravik/arrow/builder.hpp"
#include "dravik/arrow/types.hpp"
#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/columnar/projection.hpp"
#include "dravik/wire/materialize.hpp"

namespace dravik::columnar {

// Field metadata keys (each with the value "true") that mark columns 0 and 1 of every batch.
// No value column may carry either.
inline constexpr std::string_view kRowNumberMetadataKey = "orvane.topic_data.row_number";
inline constexpr std::string_view kTimestampMetadataKey = "orvane.topic_data.timestamp";

// What the row number and timestamp columns add to every row's measured bytes.
inline constexpr std::uint64_t kIndexColumnsRowBytes = 17;

// The most Arrow bytes one row may measure. Twice the largest max_materialized_row_bytes a
// request may set, so no row that passed the sink's limits comes near it; it stops a small row
// from expanding, through the null padding of fixed-size lists, past any batch limit.
inline constexpr std::uint64_t kMaxRowArrowBytes = 268435456;

// `unsupported_materialization` "batch materialization is unsupported: {text}", for the
// failure texts of the Arrow type mapping.
[[nodiscard]] Error error_from_unsupported_materialization(std::string_view text);

// Column 0: the row number (UInt64, not nullable), column 1: the timestamp (Int64, nullable),
// then `value_fields`. The timestamp column is named `timestamp_column_base` followed by as
// many "_" as it takes to differ from every value column; the row number column
// `row_number_column_base` followed by as many "_" as it takes to differ from the timestamp
// column and every value column. Fails with `reserved_column_metadata` when a value field
// carries one of the two reserved keys (the timestamp key is looked for first).
[[nodiscard]] Result<std::shared_ptr<const arrow::Schema>> make_batch_schema(
    std::span<const arrow::Field> value_fields, std::string_view timestamp_column_base,
    std::string_view row_number_column_base);

// One builder of a value column, or of a struct member or list item below it.
class ColumnBuilder {
 public:
  // A column builder is of its Arrow type's kind.
  using Kind = arrow::TypeId;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The member name a row value is matched by (empty for list items).
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // Member names from the value column down; list items share their list's path.
  [[nodiscard]] const std::vector<std::string>& path() const noexcept { return path_; }
  [[nodiscard]] const std::vector<ColumnBuilder>& children() const noexcept { return children_; }
  // No two struct members share a name.
  [[nodiscard]] bool unique_children() const noexcept { return unique_children_; }
  [[nodiscard]] arrow::ArrayBuilder& builder() const noexcept { return *builder_; }
  // The bytes an entry with no value measures (a null, or a struct of nulls).
  [[nodiscard]] std::uint64_t absent_cost() const noexcept { return absent_cost_; }

 private:
  friend struct ColumnOps;
  friend class ValueColumns;

  Kind kind_ = Kind::Boolean;
  std::string name_;
  std::vector<std::string> path_;
  arrow::ArrayBuilder* builder_ = nullptr;  // owned by the value column's root builder
  std::vector<ColumnBuilder> children_;     // struct members in order, or the one list item
  std::int32_t fixed_size_ = 0;             // FixedSizeList entry size
  std::uint64_t absent_cost_ = 0;           // measured bytes of an entry with no value
  bool unique_children_ = true;             // no two struct members share a name
  // Items a List builder is to receive from the row being checked; 0 between rows.
  mutable std::int64_t pending_items_ = 0;
  // List items (or Utf8/Binary bytes) and entries of the batches finished so far: what
  // `reserve_rows` predicts the next rows' items from.
  std::uint64_t finished_items_ = 0;
  std::uint64_t finished_entries_ = 0;
};

// The builders of one batch's value columns, reused from batch to batch.
class ValueColumns {
 public:
  ValueColumns() = default;
  ValueColumns(ValueColumns&&) noexcept = default;
  ValueColumns& operator=(ValueColumns&&) noexcept = default;

  [[nodiscard]] std::size_t size() const noexcept { return columns_.size(); }
  [[nodiscard]] const ColumnBuilder& column(std::size_t i) const noexcept { return columns_[i]; }
  [[nodiscard]] std::span<const ColumnBuilder> columns() const noexcept { return columns_; }
  // No two value columns share a name.
  [[nodiscard]] bool unique_columns() const noexcept { return unique_columns_; }
  // Rows appended since the last finish.
  [[nodiscard]] std::int64_t rows() const noexcept { return rows_; }

 private:
  friend ValueColumns make_builders(std::span<const arrow::Field> value_fields);
  friend struct ColumnOps;
  friend class DirectRows;
  friend class RawRows;
  friend Result<std::uint64_t> measure_row(const ValueColumns&, const wire::MaterializedValue&);
  friend Status append_row(ValueColumns&, const wire::MaterializedValue&);
  friend void reserve_rows(ValueColumns&, std::int64_t, std::uint64_t);
  friend Result<std::shared_ptr<const arrow::RecordBatch>> finish_batch(
      ValueColumns&, std::span<const std::uint64_t>, std::span<const std::optional<std::int64_t>>,
      const std::shared_ptr<const arrow::Schema>&);

  std::vector<std::unique_ptr<arrow::ArrayBuilder>> roots_;  // one per value column
  std::vector<ColumnBuilder> columns_;                       // views of roots_, same order
  std::vector<const ColumnBuilder*> lists_;  // every List builder, to clear pending counts
  bool unique_columns_ = true;               // no two value columns share a name
  std::int64_t rows_ = 0;
};

// One builder tree per value field. Every type the Arrow type mapping produces has a builder.
[[nodiscard]] ValueColumns make_builders(std::span<const arrow::Field> value_fields);

// A fresh sink for one message, keeping what `decode_tree` selects (everything when null) under
// the three row limits of `limits`. `decode_tree` must outlive the sink. After decoding, the
// sink's `take()` gives the row, or the refusal it recorded.
[[nodiscard]] wire::MaterializingSink row_sink(const ProjectionTree* decode_tree,
                                               const DecodeLimits& limits);

// Checks `row` against the builders and returns its bytes in the value columns (saturating).
// The cursor adds kIndexColumnsRowBytes for columns 0 and 1.
[[nodiscard]] Result<std::uint64_t> measure_row(const ValueColumns& columns,
                                                const wire::MaterializedValue& row);

// Appends one entry to every value column. `row` must have passed `measure_row` with these
// builders unchanged since; a failure (`invalid_state` "arrow builder error: ...") means that
// promise was broken.
[[nodiscard]] Status append_row(ValueColumns& columns, const wire::MaterializedValue& row);

// Makes room in the value columns for `rows` more rows, so that the rows a caller knows are
// coming (a chunk's count for the channel) are appended without regrowing the columns step by
// step. Fixed-width values are sized exactly; a list's items and a text column's bytes from the
// average per entry of what the columns took so far, this batch and earlier ones (nothing before
// the first rows). Reserves at most `max_bytes` (the bytes the batch may still take) and at most
// 4 GiB in all, so an estimate never sizes memory beyond what the batch may hold. Memory only: the
// columns' entries and every later outcome are as without it. Large columns are mappings whose
// pages are touched only when written, so an estimate that runs over costs address space only.
void reserve_rows(ValueColumns& columns, std::int64_t rows, std::uint64_t max_bytes);

// The batch of every row appended since the last finish: the row numbers and timestamps (one
// per row, null for an absent timestamp) as columns 0 and 1, the value columns after them, in
// `schema` (from `make_batch_schema`). The builders restart empty, whatever the outcome. The
// batch shares nothing mutable with the builders: it stays valid when they are reused or gone.
[[nodiscard]] Result<std::shared_ptr<const arrow::RecordBatch>> finish_batch(
    ValueColumns& columns, std::span<const std::uint64_t> row_numbers,
    std::span<const std::optional<std::int64_t>> timestamps,
    const std::shared_ptr<const arrow::Schema>& schema);

}  // namespace dravik::columnar
