// Export of schemas, arrays and record batches through the Arrow C data interface and the C
// stream interface.
//
// Each export fills a caller-provided structure that the consumer (PyArrow, for instance) then
// owns: it must call the structure's `release` callback exactly once, after which `release` is
// null. Exported arrays reference the producer's buffers instead of copying them, and keep them
// alive by reference count until released, so an export stays valid after the batch, the
// builders and the cursor that made it are gone. Nested structures (children) are released by
// their parent's callback unless the consumer moved them out first, as the interface allows.
//
// The exports throw `std::bad_alloc` when memory runs out; the stream callbacks catch it and
// return ENOMEM instead, since they are called from C.
#pragma once

#include <memory>

#include "dravik/arrow/array.hpp"
#include "dravik/arrow/batch.hpp"
#include "dravik/arrow/c_data.hpp"
#include "dravik/arrow/types.hpp"

namespace dravik::arrow {

// One field: its format, name, nullability flag, metadata and, for nested types, its children.
void export_field(const Field& field, ArrowSchema* out);

// A schema as the interface represents it: a non-nullable struct ("+s") with an empty name,
// carrying the schema metadata, whose children are the fields.
void export_schema(const Schema& schema, ArrowSchema* out);

// One array; the buffers are shared, not copied.
void export_array(ArrayPtr array, ArrowArray* out);

// A batch as a struct array without nulls whose children are the columns. Pair it with
// `export_schema(*batch->schema(), ...)` for the type.
void export_record_batch(std::shared_ptr<const RecordBatch> batch, ArrowArray* out);

// A stream that yields `batch` once and then ends. Its schema is the batch's schema. The stream
// holds the batch until the batch has been handed out or the stream is released.
void export_record_batch_stream(std::shared_ptr<const RecordBatch> batch, ArrowArrayStream* out);

}  // namespace dravik::arrow
