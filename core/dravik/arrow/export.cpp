/*
 * Hands schemas, arrays and record batches to C consumers by filling the interface's structures
 * with pointers into a heap-held private block that each structure's release callback frees.
 * fill_schema and fill_array build one level and recurse through export_field and export_array for
 * the children, so each child is itself a complete exported structure owned through its parent's
 * block. Arrays point at the existing buffers, and the private block holds the ArrayPtr or batch
 * that keeps them alive. The stream variant holds one batch, hands it out on the first get_next
 * and reports the end after that.
 */
#include "dravik/arrow/export.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace dravik::arrow {

namespace {

// What an exported zero-length buffer points to: some consumers refuse a null data pointer even
// where nothing is read through it.
alignas(kBufferAlignment) const std::uint8_t kEmptyBuffer[kBufferAlignment] = {};

// Owned by an exported ArrowSchema until its release callback runs.
struct SchemaPrivate {
  // The exported structure's char pointers point into these strings, which are never changed after
  // the export, so the pointers stay valid until release.
  std::string format;
  std::string name;
  std::string metadata;                      // the interface's binary encoding; empty for none
  // The child structures live in one array so their addresses never move. A consumer may move one
  // out, after which its release is null and the parent's release skips it.
  std::unique_ptr<ArrowSchema[]> children;   // storage for the child structures
  std::vector<ArrowSchema*> child_pointers;  // what `children` of the export points to
};

// Owned by an exported ArrowArray until its release callback runs.
struct ArrayPrivate {
  ArrayPtr array;                            // keeps the buffers and children alive
  std::shared_ptr<const RecordBatch> batch;  // for a batch export: keeps the columns alive
  // One pointer per buffer slot, in the layout's order; the exported `buffers` points at this
  // vector's data.
  std::vector<const void*> buffers;
  std::unique_ptr<ArrowArray[]> children;
  std::vector<ArrowArray*> child_pointers;
};

struct StreamPrivate {
  std::shared_ptr<const Schema> schema;
  std::shared_ptr<const RecordBatch> batch;  // null once handed out
  // Holds the text for get_last_error, so the returned pointer lives until a later failure
  // overwrites it or the stream is released.
  std::string last_error;
};

// Appends the four bytes of `v` in native byte order, as the interface's metadata encoding
// expects.
void append_int32(std::string& out, std::int32_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

// int32 pair count, then for each pair int32 key length, key bytes, int32 value length, value.
std::string encode_metadata(const Metadata& metadata) {
  std::string out;
  // Empty metadata encodes as an empty string, which fill_schema exports as a null pointer. One
  // pair with key "k" and value "vv" takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
  if (metadata.empty()) return out;
  append_int32(out, static_cast<std::int32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    append_int32(out, static_cast<std::int32_t>(key.size()));
    out += key;
    append_int32(out, static_cast<std::int32_t>(value.size()));
    out += value;
  }
  return out;
}

void release_schema(ArrowSchema* schema) {
  // A null release marks a structure already released, so a second call does nothing.
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  // Children are released before the block that owns their storage is deleted.
  for (ArrowSchema* child : priv->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete priv;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

void fill_schema(ArrowSchema* out, std::string format, std::string_view name,
                 const Metadata& metadata, std::int64_t flags, const std::vector<Field>& children) {
  // priv stays owned here until the last step, so a throw anywhere before then frees the strings
  // and the child storage.
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = std::move(format);
  priv->name.assign(name);
  priv->metadata = encode_metadata(metadata);
  if (!children.empty()) {
    priv->children = std::make_unique<ArrowSchema[]>(children.size());
    priv->child_pointers.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      ArrowSchema* child = &priv->children[i];
      // A null release makes release_schema skip the children not yet filled when an export below
      // throws.
      child->release = nullptr;
      priv->child_pointers.push_back(child);
    }
    // Filled after the pointers exist, so a throw below releases what was made through `priv`.
    for (std::size_t i = 0; i < children.size(); ++i) {
      try {
        export_field(children[i], priv->child_pointers[i]);
      } catch (...) {
        for (ArrowSchema* child : priv->child_pointers) release_schema(child);
        throw;
      }
    }
  }
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = priv->metadata.empty() ? nullptr : priv->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(children.size());
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = nullptr;
  out->release = &release_schema;
  // Ownership passes to the structure only here, once nothing more can throw.
  out->private_data = priv.release();
}

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : priv->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete priv;
  array->release = nullptr;
  array->private_data = nullptr;
}

// Fills `out` from `priv`, whose buffers are set and whose children are exported from `kids`.
void fill_array(ArrowArray* out, std::unique_ptr<ArrayPrivate> priv, std::int64_t length,
                std::int64_t null_count, std::int64_t offset, const std::vector<ArrayPtr>& kids) {
  // Mirrors fill_schema: each child's release is nulled before any export, so a throw leaves only
  // the filled children to release.
  if (!kids.empty()) {
    priv->children = std::make_unique<ArrowArray[]>(kids.size());
    priv->child_pointers.reserve(kids.size());
    for (std::size_t i = 0; i < kids.size(); ++i) {
      priv->children[i].release = nullptr;
      priv->child_pointers.push_back(&priv->children[i]);
    }
    for (std::size_t i = 0; i < kids.size(); ++i) {
      try {
        export_array(kids[i], priv->child_pointers[i]);
      } catch (...) {
        for (ArrowArray* child : priv->child_pointers) release_array(child);
        throw;
      }
    }
  }
  out->length = length;
  out->null_count = null_count;
  out->offset = offset;
  out->n_buffers = static_cast<std::int64_t>(priv->buffers.size());
  // Points into priv's vector, which stays unchanged until release.
  out->buffers = priv->buffers.data();
  out->n_children = static_cast<std::int64_t>(kids.size());
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = nullptr;
  out->release = &release_array;
  out->private_data = priv.release();
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  try {
    // Each call makes a new schema export that the caller releases apart from the stream. Only
    // std::bad_alloc is turned into ENOMEM.
    export_schema(*priv->schema, out);
    return 0;
  } catch (const std::bad_alloc&) {
    priv->last_error = "out of memory while exporting the schema";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  // Once the batch has been handed out, every call reports the end of the stream.
  if (!priv->batch) {
    std::memset(out, 0, sizeof *out);  // a released array marks the end of the stream
    return 0;
  }
  try {
    export_record_batch(priv->batch, out);
  } catch (const std::bad_alloc&) {
    priv->last_error = "out of memory while exporting the batch";
    return ENOMEM;
  }
  // The batch is dropped only after a successful export; after a failure it stays, so a later call
  // tries again. The exported array holds its own reference, so the stream needs none.
  priv->batch.reset();
  return 0;
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  auto* priv = static_cast<StreamPrivate*>(stream->private_data);
  // Null when no failure has been recorded.
  return priv->last_error.empty() ? nullptr : priv->last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  // Arrays already handed out are untouched; each holds its own reference to the batch.
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
  stream->private_data = nullptr;
}

}  // namespace

void export_field(const Field& field, ArrowSchema* out) {
  fill_schema(out, field.type.format(), field.name, field.metadata,
              field.nullable ? ARROW_FLAG_NULLABLE : 0, field.type.children());
}

void export_schema(const Schema& schema, ArrowSchema* out) {
  fill_schema(out, "+s", "", schema.metadata, 0, schema.fields);
}

void export_array(ArrayPtr array, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  // buffer_count gives the slots of the type's layout; slots the array lacks are filled as absent.
  // For a Utf8 array without nulls the slots are null, then the offsets pointer and the data
  // pointer.
  const std::int64_t n_buffers = buffer_count(array->type.id());
  priv->buffers.reserve(static_cast<std::size_t>(n_buffers));
  for (std::int64_t i = 0; i < n_buffers; ++i) {
    const Buffer* b =
        static_cast<std::size_t>(i) < array->buffers.size() ? array->buffers[i].get() : nullptr;
    const void* p = b != nullptr ? b->data() : nullptr;
    // Only the validity bitmap may be absent.
    if (p == nullptr && i != 0) p = kEmptyBuffer;
    priv->buffers.push_back(p);
  }
  // Read before the move below. `kids` refers into the ArrayData, which the moved pointer keeps
  // alive, so the reference stays valid.
  const std::int64_t length = array->length, nulls = array->null_count, offset = array->offset;
  const std::vector<ArrayPtr>& kids = array->children;
  priv->array = std::move(array);
  fill_array(out, std::move(priv), length, nulls, offset, kids);
}

void export_record_batch(std::shared_ptr<const RecordBatch> batch, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  // The struct's validity slot is null and its null count zero, since a batch row is never null.
  priv->buffers.push_back(nullptr);
  const std::int64_t rows = batch->num_rows();
  const std::vector<ArrayPtr>& columns = batch->columns();
  // The `columns` reference stays valid because priv->batch now holds the batch.
  priv->batch = std::move(batch);
  fill_array(out, std::move(priv), rows, 0, 0, columns);
}

void export_record_batch_stream(std::shared_ptr<const RecordBatch> batch, ArrowArrayStream* out) {
  auto priv = std::make_unique<StreamPrivate>();
  // The schema is taken before the batch is moved into priv.
  priv->schema = batch->schema();
  priv->batch = std::move(batch);
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_get_last_error;
  out->release = &stream_release;
  out->private_data = priv.release();
}

}  // namespace dravik::arrow
