/*
 * Checks a schema against its columns and, when every check passes, moves both into a new
 * immutable record batch. The checks run in order: a schema is present, there is one column per
 * field, and then, column by column, the column is present, its type equals its field's, its
 * length equals `num_rows`, and a non-nullable field's column holds no null. The first check that
 * fails returns an `invalid_state` error naming the column, and no batch is made.
 */
#include "dravik/arrow/batch.hpp"

#include <string>
#include <utility>

namespace dravik::arrow {

Result<std::shared_ptr<const RecordBatch>> make_record_batch(std::shared_ptr<const Schema> schema,
                                                             std::int64_t num_rows,
                                                             std::vector<ArrayPtr> columns) {
  if (!schema) return fail(ErrorCode::invalid_state, "a record batch needs a schema");
  if (columns.size() != schema->fields.size()) {
    return fail(ErrorCode::invalid_state,
                "a record batch of " + std::to_string(schema->fields.size()) +
                    " fields was given " + std::to_string(columns.size()) + " columns");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->fields[i];
    if (!columns[i]) return fail(ErrorCode::invalid_state, "column " + f.name + " is missing");
    if (!(columns[i]->type == f.type)) {
      return fail(ErrorCode::invalid_state, "column " + f.name + " is " +
                                                columns[i]->type.to_string() +
                                                " but its field is " + f.type.to_string());
    }
    if (columns[i]->length != num_rows) {
      return fail(ErrorCode::invalid_state,
                  "column " + f.name + " holds " + std::to_string(columns[i]->length) +
                      " entries for " + std::to_string(num_rows) + " rows");
    }
    // Only the column's `null_count` is read here; its validity bitmap is not scanned.
    if (!f.nullable && columns[i]->null_count != 0) {
      return fail(ErrorCode::invalid_state, "non-nullable column " + f.name + " holds " +
                                                std::to_string(columns[i]->null_count) + " nulls");
    }
  }
  // The batch is built only after every column has passed, so a caller never sees one that is
  // partly checked.
  auto batch = std::make_shared<RecordBatch>();
  batch->schema_ = std::move(schema);
  batch->num_rows_ = num_rows;
  batch->columns_ = std::move(columns);
  return batch;
}

}  // namespace dravik::arrow
