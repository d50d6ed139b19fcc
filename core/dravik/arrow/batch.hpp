// Record batches: a schema and one array per field, all of the same length.
//
// A batch is immutable and shared as `std::shared_ptr<const RecordBatch>`; it holds its schema
// and columns by reference count, so it stays valid after the builders that made it are reused
// or destroyed, and exports of it stay valid after the batch itself is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dravik/arrow/array.hpp"
#include "dravik/arrow/types.hpp"
#include "dravik/base/error.hpp"

namespace dravik::arrow {

class RecordBatch {
 public:
  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept { return schema_; }
  [[nodiscard]] std::int64_t num_rows() const noexcept { return num_rows_; }
  [[nodiscard]] const std::vector<ArrayPtr>& columns() const noexcept { return columns_; }
  [[nodiscard]] const ArrayPtr& column(std::size_t i) const noexcept { return columns_[i]; }

 private:
  friend Result<std::shared_ptr<const RecordBatch>> make_record_batch(
      std::shared_ptr<const Schema> schema, std::int64_t num_rows, std::vector<ArrayPtr> columns);

  std::shared_ptr<const Schema> schema_;  // never null
  std::int64_t num_rows_ = 0;
  std::vector<ArrayPtr> columns_;  // one per schema field, each num_rows long
};

// Assembles a batch. Fails with `invalid_state` when the column count differs from the field
// count, a column is missing, its type differs from its field's, its length differs from
// `num_rows`, or a non-nullable field's column holds a null.
[[nodiscard]] Result<std::shared_ptr<const RecordBatch>> make_record_batch(
    std::shared_ptr<const Schema> schema, std::int64_t num_rows, std::vector<ArrayPtr> columns);

}  // namespace dravik::arrow
