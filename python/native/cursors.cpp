// open_mcap_file and McapCursor: the Python driver of the core cursor. The only source of bytes
// is the caller's read_bytes; the interpreter lock is released only around a cursor step.
#include "cursors.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "dravik/arrow/c_data.hpp"
#include "dravik/arrow/export.hpp"
#include "dravik/mcap/cursor.hpp"
#include "dravik/mcap/summary_read.hpp"
#include "edge.hpp"
#include "errors.hpp"
#include "read_request_converter.hpp"
#include "request.hpp"

namespace lorvex {

namespace {

using args::Arg;
using dravik::mcap::Cursor;
using dravik::mcap::StepOutcome;

// The budget of one cursor step: at most 4096 records and 8 MiB (8 × 1024 × 1024 bytes). Once a
// step uses it up, the cursor yields so that signals can be checked.
constexpr std::uint32_t kStepRecords = 4096;
constexpr std::uint64_t kStepBytes = 8'388'608;

constexpr const char* kPyArrowMissing =
    "open_mcap_file returns pyarrow.RecordBatch values and needs PyArrow, which the "
    "orvane-lorvex[pyarrow] extra installs";

// Declared ahead because cursor_c_stream, above its definition, opens fresh cursors.
PyObject* open_cursor(ModuleState* state, PyObject* read_bytes, dravik::mcap::ReadRequest request,
                      std::shared_ptr<const dravik::mcap::FileSummary> summary);

// ---- the cursor object ----------------------------------------------------------------------

struct McapCursorObject : DrivenCursor {
  // The schema handed over at schema_ready; every access to `schema` imports it again into
  // PyArrow.
  std::shared_ptr<const dravik::arrow::Schema> schema;
  std::shared_ptr<const dravik::arrow::Schema> channel_schema;
  // What opened it, so that every Arrow stream taken from it starts a read of its own.
  dravik::mcap::ReadRequest request;
  // Handed to every cursor that cursor_c_stream opens, so that those cursors start from the same
  // summary.
  std::shared_ptr<const dravik::mcap::FileSummary> summary;  // null: the cursor scanned itself
};

// Valid because the type's basic size is sizeof(McapCursorObject), and instances are only made by
// open_cursor.
McapCursorObject* as_cursor(PyObject* self) { return reinterpret_cast<McapCursorObject*>(self); }

using ExclusiveBorrow = ExclusiveBorrowOf<DrivenCursor>;
using SharedBorrow = SharedBorrowOf<DrivenCursor>;

}  // namespace

// Raised whenever a step is asked of a cursor that is marked broken or whose core cursor is gone.
PyObject* raise_broken(ModuleState* state) {
  return raise_from_error(
      state,
      dravik::make_error(dravik::ErrorCode::invalid_state,
                         "a call into the cursor panicked; open a new cursor to read again"));
}

// Does nothing without a core cursor. PyErr_Clear drops anything raised by the cancel itself; it
// runs before `pending` goes out of scope.
void cancel_quietly(ModuleState* state, std::unique_ptr<Cursor>& slot, bool& broken) {
  if (!slot) return;
  PendingError pending;  // the failure that made us cancel is the one to raise
  guarded(state, slot, broken, [&] { slot->cancel(); });
  PyErr_Clear();
}

// Steps until the first schema_ready, batch_ready or completed outcome, answering byte requests
// through `read_bytes`. Returns false with an exception set.
bool answer_loop(ModuleState* state, std::unique_ptr<Cursor>& slot, bool& broken,
                 PyObject* read_bytes, LentAnswers& lent, StepOutcome& out) {
  // Each pass runs one core step and then handles its outcome.
  while (true) {
    if (broken || !slot) {
      raise_broken(state);
      return false;
    }
    // Optional because `guarded` may return before the lambda has produced a result.
    std::optional<dravik::Result<StepOutcome>> stepped;
    Cursor* cursor = slot.get();
    // Only the step runs without the interpreter lock; the lambda captures the raw pointer, so
    // `slot` is not touched while the lock is released.
    if (!guarded(state, slot, broken, [&] {
          stepped.emplace(without_lock(
              [&] { return cursor->step(dravik::mcap::StepBudget{kStepRecords, kStepBytes}); }));
        })) {
      return false;
    }
    // Runs with the lock held again, after every step, before its result is looked at.
    lent.settle();
    if (!*stepped) {
      raise_from_error(state, stepped->error());
      return false;
    }
    StepOutcome& outcome = **stepped;
    switch (outcome.kind) {
      case StepOutcome::Kind::need_bytes: {
        const dravik::mcap::ByteRequest request = outcome.request;
        // `read_bytes` gets the offset and length as two Python ints; `answer_bytes` then takes
        // the place of its result, and a failure of either call cancels the core cursor with the
        // Python exception kept.
        PyRef answer = PyRef::steal(
            PyObject_CallFunction(read_bytes, "KK", static_cast<unsigned long long>(request.offset),
                                  static_cast<unsigned long long>(request.length)));
        if (answer) answer = PyRef::steal(answer_bytes(answer.get()));
        if (!answer) {
          cancel_quietly(state, slot, broken);
          return false;
        }
        // Read in place: the core holds the object until it is done with the bytes.
        dravik::base::SharedBytes bytes = lent.lend(answer.get());
        // From here only `lent` holds the answer.
        answer = PyRef();
        // Checked again, because running `read_bytes` ran arbitrary Python code.
        if (broken || !slot) {
          raise_broken(state);
          return false;
        }
        dravik::Status supplied;
        if (!guarded(state, slot, broken,
                     [&] { supplied = slot->supply_shared(request, std::move(bytes)); })) {
          return false;
        }
        // A refused supply raises the core's error; the cursor is not cancelled here.
        if (!supplied) {
          raise_from_error(state, supplied.error());
          return false;
        }
        break;
      }
      // The step budget ran out. Checking signals here lets an interrupt stop a long read, and an
      // exception from a signal handler cancels the cursor.
      case StepOutcome::Kind::yield:
        if (PyErr_CheckSignals() < 0) {
          cancel_quietly(state, slot, broken);
          return false;
        }
        break;
      // The loop ends on every kind except need_bytes and yield, and it moves the outcome to the
      // caller.
      default:
        out = std::move(outcome);
        return true;
    }
  }
}

// ---- members both cursor types share ----------------------------------------------------------

void driven_init(DrivenCursor* c, ModuleState* state, std::unique_ptr<Cursor> cursor,
                 PyObject* read_bytes, LentAnswers lent) {
  // tp_alloc gives raw zeroed memory, so each C++ member is constructed in place here and
  // destroyed explicitly in driven_destroy.
  new (&c->cursor) std::unique_ptr<Cursor>(std::move(cursor));
  new (&c->borrow) std::atomic<int>(0);
  new (&c->chunk_ranges) std::shared_ptr<const dravik::mcap::ChunkRanges>();
  new (&c->lent) LentAnswers(std::move(lent));
  c->broken = false;
  c->exhausted = false;
  // A strong reference that only cursor_clear drops.
  c->read_bytes = Py_NewRef(read_bytes);
  c->state = state;
}

void driven_destroy(DrivenCursor* c) {
  c->cursor.~unique_ptr();  // gives back the answers it still held
  // Settled after the cursor is destroyed, so that the answers it gave back are handled before
  // `lent` itself goes away.
  c->lent.settle();
  c->lent.~LentAnswers();
  c->chunk_ranges.~shared_ptr();
  c->borrow.~atomic();
}

// Each entry is a 5-tuple (ordinal, offset, length, exception, {channel position: lost count}). A
// cursor without its core gives an empty list, and any failure drops the partial list.
PyObject* driven_skipped_chunks(PyObject* self, void*) {
  auto* c = reinterpret_cast<DrivenCursor*>(self);
  SharedBorrowOf<DrivenCursor> borrow(c);
  if (!borrow.ok()) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list || !c->cursor) return list.release();
  for (const dravik::mcap::SkippedChunk& skip : c->cursor->skipped_chunks()) {
    PyRef error = PyRef::steal(exception_from_error(c->state, skip.error));
    PyRef lost = PyRef::steal(PyDict_New());
    if (!error || !lost) return nullptr;
    for (const auto& [position, count] : skip.lost) {
      PyRef key = PyRef::steal(PyLong_FromSize_t(position));
      PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
      if (!key || !value || PyDict_SetItem(lost.get(), key.get(), value.get()) != 0) {
        return nullptr;
      }
    }
    PyRef entry = PyRef::steal(
        Py_BuildValue("(KKKOO)", static_cast<unsigned long long>(skip.ordinal),
                      static_cast<unsigned long long>(skip.offset),
                      static_cast<unsigned long long>(skip.length), error.get(), lost.get()));
    if (!entry || PyList_Append(list.get(), entry.get()) != 0) return nullptr;
  }
  return list.release();
}

// Dereferences `chunk_ranges` without a check; open_cursor sets it only after checking that it is
// non-null.
PyObject* driven_chunk_ranges(PyObject* self, void*) {
  auto* c = reinterpret_cast<DrivenCursor*>(self);
  SharedBorrowOf<DrivenCursor> borrow(c);
  if (!borrow.ok()) return nullptr;
  const auto& ranges = *c->chunk_ranges;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    PyObject* pair = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].first),
                                   static_cast<unsigned long long>(ranges[i].second));
    if (pair == nullptr) return nullptr;
    // The list was created with its final length, so each slot is filled once and PyList_SET_ITEM
    // takes the pair's reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// The exclusive borrow keeps any step from running during the cancel. The cancel is skipped once
// iteration completed, when the cursor is broken, or when the core cursor is gone.
PyObject* driven_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<DrivenCursor*>(self);
  ExclusiveBorrowOf<DrivenCursor> borrow(c);
  if (!borrow.ok()) return nullptr;
  if (!c->exhausted && !c->broken && c->cursor) {
    CallScope call(c->state);
    if (!guarded(c->state, c->cursor, c->broken, [&] { c->cursor->cancel(); })) return nullptr;
  }
  Py_RETURN_NONE;
}

// Only checks that a shared borrow can be taken, then returns the cursor itself.
PyObject* driven_enter(PyObject* self, PyObject*) {
  SharedBorrowOf<DrivenCursor> borrow(reinterpret_cast<DrivenCursor*>(self));
  if (!borrow.ok()) return nullptr;
  return Py_NewRef(self);
}

// The three exception arguments are accepted and ignored. Returning False lets an exception from
// the `with` block propagate, and a failure of close is raised in its place.
PyObject* driven_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
  PyObject *a = nullptr, *b = nullptr, *t = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(kKeywords), &a,
                                   &b, &t)) {
    return nullptr;
  }
  PyRef closed = PyRef::steal(driven_close(self, nullptr));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

// ---- exports to PyArrow -----------------------------------------------------------------------

PyObject* import_schema(ModuleState* state, const dravik::arrow::Schema& schema) {
  // The Arrow C data interface lets `_import_from_c` move the struct out of its address, which
  // clears `release`. A struct left unreleased was never taken over and is released here.
  ArrowSchema exported{};
  dravik::arrow::export_schema(schema, &exported);
  PyRef address = PyRef::steal(PyLong_FromVoidPtr(&exported));
  PyObject* result = address ? PyObject_CallOneArg(state->import_schema, address.get()) : nullptr;
  if (exported.release != nullptr) exported.release(&exported);  // not taken over
  return result;
}

// The batch goes out as a one-batch stream, imported as a RecordBatchReader, and its single batch
// is read back. The reader is dropped on return.
PyObject* import_batch(ModuleState* state,
                       std::shared_ptr<const dravik::arrow::RecordBatch> batch) {
  ArrowArrayStream stream{};
  dravik::arrow::export_record_batch_stream(std::move(batch), &stream);
  PyRef address = PyRef::steal(PyLong_FromVoidPtr(&stream));
  PyRef reader =
      PyRef::steal(address ? PyObject_CallOneArg(state->import_reader, address.get()) : nullptr);
  if (stream.release != nullptr) stream.release(&stream);  // not taken over
  if (!reader) return nullptr;
  return PyObject_CallOneArg(state->read_next_batch, reader.get());
}

namespace {

// ---- McapCursor methods -----------------------------------------------------------------------

PyObject* cursor_next(PyObject* self) {
  // The exclusive borrow keeps other calls out while the cursor steps. A null return without an
  // exception set is StopIteration to the iterator protocol.
  McapCursorObject* c = as_cursor(self);
  ExclusiveBorrow borrow(c);
  if (!borrow.ok()) return nullptr;
  if (c->exhausted) return nullptr;  // StopIteration, every time
  ModuleState* state = c->state;
  CallScope call(state);
  while (true) {
    StepOutcome outcome;
    if (!answer_loop(state, c->cursor, c->broken, c->read_bytes, c->lent, outcome)) {
      return nullptr;
    }
    // A schema_ready after the opening one gives no batch and is stepped past.
    if (outcome.kind == StepOutcome::Kind::schema_ready) continue;
    if (outcome.kind == StepOutcome::Kind::completed) {
      c->exhausted = true;
      return nullptr;
    }
    if (c->broken || !c->cursor) return raise_broken(state);
    dravik::Status released;
    // The core is told the batch id is taken before the batch is exported; a refusal raises its
    // error.
    if (!guarded(state, c->cursor, c->broken,
                 [&] { released = c->cursor->release(outcome.batch_id); })) {
      return nullptr;
    }
    if (!released) return raise_from_error(state, released.error());
    PyObject* batch = import_batch(state, std::move(outcome.batch));
    // A failed import cancels the core cursor, keeping the import's exception.
    if (batch == nullptr) cancel_quietly(state, c->cursor, c->broken);
    return batch;
  }
}

PyObject* cursor_iter(PyObject* self) {
  SharedBorrow borrow(as_cursor(self));
  if (!borrow.ok()) return nullptr;
  return Py_NewRef(self);
}

// Each access builds a new `pyarrow.Schema` from the stored schema.
PyObject* cursor_schema(PyObject* self, void*) {
  McapCursorObject* c = as_cursor(self);
  SharedBorrow borrow(c);
  if (!borrow.ok()) return nullptr;
  return import_schema(c->state, *c->schema);
}

PyObject* cursor_channel_schema(PyObject* self, void*) {
  McapCursorObject* c = as_cursor(self);
  SharedBorrow borrow(c);
  if (!borrow.ok()) return nullptr;
  return import_schema(c->state, *c->channel_schema);
}

// `from_batches(schema, self)` iterates this cursor itself, so each batch the reader gives steps
// this cursor.
PyObject* cursor_to_reader(PyObject* self, PyObject*) {
  PyRef schema = PyRef::steal(cursor_schema(self, nullptr));
  if (!schema) return nullptr;
  return PyObject_CallFunctionObjArgs(as_cursor(self)->state->reader_from_batches, schema.get(),
                                      self, nullptr);
}

PyObject* cursor_c_schema(PyObject* self, PyObject*) {
  PyRef schema = PyRef::steal(cursor_schema(self, nullptr));
  if (!schema) return nullptr;
  return PyObject_CallMethod(schema.get(), "__arrow_c_schema__", nullptr);
}

// Every stream is a read of its own from the start of the selection, over the same source, so
// that a consumer may scan a cursor twice (DuckDB does, once for the schema and once per query).
// PyArrow's reader over a fresh cursor exports it: PyArrow takes the interpreter lock whenever the
// consumer pulls a batch or releases the stream, from whichever thread it does so.
PyObject* cursor_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The request, summary and `read_bytes` are copied under a shared borrow that ends before the
  // new cursor is opened. That opening calls `read_bytes` and steps a cursor of its own.
  static const char* kKeywords[] = {"requested_schema", nullptr};
  PyObject* requested = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(kKeywords), &requested)) {
    return nullptr;
  }
  McapCursorObject* c = as_cursor(self);
  ModuleState* state = c->state;
  PyRef read_bytes;
  std::optional<dravik::mcap::ReadRequest> request;
  std::shared_ptr<const dravik::mcap::FileSummary> summary;
  {
    SharedBorrow borrow(c);
    if (!borrow.ok()) return nullptr;
    read_bytes = PyRef::borrow(c->read_bytes);
    request.emplace(c->request);
    summary = c->summary;
  }
  // Needed here because open_cursor itself does not load PyArrow.
  if (!load_pyarrow(state)) return nullptr;
  PyRef fresh = PyRef::steal(open_cursor(state, read_bytes.get(), std::move(*request), summary));
  if (!fresh) return nullptr;
  PyRef reader = PyRef::steal(cursor_to_reader(fresh.get(), nullptr));
  if (!reader) return nullptr;
  // The returned capsule is made by the reader over `fresh`; `requested_schema` is passed through
  // unchanged.
  return PyObject_CallMethod(reader.get(), "__arrow_c_stream__", "O", requested);
}

// Instances of a heap type visit their type. `read_bytes` is the only object the cursor holds that
// can form a reference cycle with it.
int cursor_traverse(PyObject* self, visitproc visit, void* arg) {
  McapCursorObject* c = as_cursor(self);
  Py_VISIT(c->read_bytes);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int cursor_clear(PyObject* self) {
  McapCursorObject* c = as_cursor(self);
  Py_CLEAR(c->read_bytes);
  return 0;
}

// Untracked before clearing so that the collector never sees a half-destroyed object. Each
// placement-constructed member is destroyed by hand, and the instance's reference to its heap type
// is dropped after tp_free.
void cursor_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  cursor_clear(self);
  McapCursorObject* c = as_cursor(self);
  c->schema.~shared_ptr();
  c->channel_schema.~shared_ptr();
  c->request.~ReadRequest();
  c->summary.~shared_ptr();
  driven_destroy(c);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef kCursorGetSet[] = {
    {"schema", guard<cursor_schema>, nullptr,
     "The `pyarrow.Schema` of every batch this cursor yields.", nullptr},
    {"channel_schema", guard<cursor_channel_schema>, nullptr,
     "The `pyarrow.Schema` of the channel's message fields, whatever the projection.", nullptr},
    {"skipped_chunks", guard<driven_skipped_chunks>, nullptr,
     "The chunks skipped as damaged so far (a read with skip_damaged_chunks): a list of "
     "(chunk_ordinal, offset, length, CodecError, {channel position: messages lost}).",
     nullptr},
    {"chunk_ranges", guard<driven_chunk_ranges>, nullptr,
     "The (offset, length) of every Chunk record iteration reads, in the order it asks\n"
     "`read_bytes` for them.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kCursorMethods[] = {
    {"close", method<driven_close>(), METH_NOARGS,
     "close($self)\n--\n\nCancel the cursor unless it is exhausted. Closing twice does nothing."},
    {"__enter__", method<driven_enter>(), METH_NOARGS,
     "__enter__($self)\n--\n\nReturn the cursor itself."},
    {"__exit__", method<driven_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Close the cursor; an exception raised in the `with` block propagates."},
    {"to_record_batch_reader", method<cursor_to_reader>(), METH_NOARGS,
     "to_record_batch_reader($self)\n--\n\n"
     "A `pyarrow.RecordBatchReader` over the remaining batches; every read steps\n"
     "this cursor."},
    {"__arrow_c_schema__", method<cursor_c_schema>(), METH_NOARGS,
     "__arrow_c_schema__($self)\n--\n\n"
     "The batch schema as an Arrow C schema capsule (the Arrow PyCapsule interface)."},
    {"__arrow_c_stream__", method<cursor_c_stream>(), METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "An Arrow C stream capsule (the Arrow PyCapsule interface) over a new read of\n"
     "the same selection from its start, asking the same `read_bytes`; this\n"
     "cursor's own position is untouched. `pyarrow.table(cursor)`, polars, DuckDB\n"
     "and nanoarrow read cursors through it."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kCursorDoc =
    "An iterator of `pyarrow.RecordBatch` values over one channel of an MCAP\n"
    "file, made by `open_mcap_file`. Every `next()` asks `read_bytes` for the\n"
    "byte ranges it needs.";

PyType_Slot kCursorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {Py_tp_iter, slot<cursor_iter>()},
    {Py_tp_iternext, slot<cursor_next>()},
    {Py_tp_getset, kCursorGetSet},
    {Py_tp_methods, kCursorMethods},
    {Py_tp_doc, const_cast<char*>(kCursorDoc)},
    {0, nullptr},
};

// Instances cannot be created from Python. GC support exists for the `read_bytes` reference.
PyType_Spec kCursorSpec = {
    "lorvex.McapCursor",
    sizeof(McapCursorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    kCursorSlots,
};

// ---- open_mcap_file ---------------------------------------------------------------------------

}  // namespace

// PyArrow and what the cursor calls on it, into the module state at the first open_mcap_file.
// Every call still imports it (a lookup in sys.modules once imported), so that a PyArrow taken
// away or replaced later is seen; the functions are looked up again only for another module.
// When PyArrow is not installed, raises ImportError naming the extra that installs it.
bool load_pyarrow(ModuleState* state) {
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) {
    // Import errors other than ModuleNotFoundError propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return false;
    PyRef exc = PyRef::steal(take_raised_exception());
    // The exception is taken off so that its `name` can be read. PyErr_Clear drops any error from
    // that lookup, and the original is then raised again.
    PyRef missing = PyRef::steal(PyObject_GetAttrString(exc.get(), "name"));
    PyErr_Clear();
    const bool ours = missing && PyUnicode_Check(missing.get()) &&
                      PyUnicode_CompareWithASCIIString(missing.get(), "pyarrow") == 0;
    set_raised_exception(exc.release());
    // Something else missing inside PyArrow propagates unchanged.
    if (ours) raise_chained(PyExc_ImportError, kPyArrowMissing);
    return false;
  }
  // The same module object means the cached functions are still current.
  if (pyarrow.get() == state->pyarrow) return true;
  PyRef schema = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Schema"));
  PyRef reader = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"));
  if (!schema || !reader) return false;
  PyRef import_schema = PyRef::steal(PyObject_GetAttrString(schema.get(), "_import_from_c"));
  PyRef import_reader = PyRef::steal(PyObject_GetAttrString(reader.get(), "_import_from_c"));
  PyRef read_next = PyRef::steal(PyObject_GetAttrString(reader.get(), "read_next_batch"));
  PyRef from_batches = PyRef::steal(PyObject_GetAttrString(reader.get(), "from_batches"));
  if (!import_schema || !import_reader || !read_next || !from_batches) return false;
  // All four lookups succeed before any of the state changes, so a failure leaves the earlier
  // PyArrow entries in place.
  Py_XSETREF(state->import_schema, import_schema.release());
  Py_XSETREF(state->import_reader, import_reader.release());
  Py_XSETREF(state->read_next_batch, read_next.release());
  Py_XSETREF(state->reader_from_batches, from_batches.release());
  Py_XSETREF(state->pyarrow, pyarrow.release());
  return true;
}

// Loads PyArrow, then opens a cursor from the given summary.
PyObject* open_summary_cursor(ModuleState* state, PyObject* read_bytes,
                              dravik::mcap::ReadRequest request,
                              std::shared_ptr<const dravik::mcap::FileSummary> summary) {
  if (!load_pyarrow(state)) return nullptr;
  return open_cursor(state, read_bytes, std::move(request), std::move(summary));
}

namespace {

// Creates the core cursor and steps it to its schema (reading the summary unless `summary`
// serves it); the McapCursor, or null with an exception set.
PyObject* open_cursor(ModuleState* state, PyObject* read_bytes, dravik::mcap::ReadRequest request,
                      std::shared_ptr<const dravik::mcap::FileSummary> summary) {
  CallScope call(state);  // reading the summary may log
  std::unique_ptr<Cursor> cursor;
  bool broken = false;
  // Kept because the request itself is moved into Cursor::create, and the McapCursor stores a copy
  // for cursor_c_stream.
  dravik::mcap::ReadRequest kept = request;
  dravik::Result<std::unique_ptr<Cursor>> created =
      Cursor::create(std::move(request), {0, 0}, summary);
  if (!created) return raise_from_error(state, created.error());
  cursor = std::move(*created);

  StepOutcome outcome;
  LentAnswers lent;
  // Steps through the summary reads up to the first outcome that is not a byte request; the lent
  // answers move into the object afterwards.
  if (!answer_loop(state, cursor, broken, read_bytes, lent, outcome)) return nullptr;
  if (outcome.kind != StepOutcome::Kind::schema_ready) {
    return raise_from_error(
        state, dravik::make_error(dravik::ErrorCode::invalid_state,
                                  "the cursor published a batch or completed before its schema"));
  }
  auto channel_schema = cursor->channel_schema();
  auto chunk_ranges = cursor->chunk_ranges();
  // The getters and cursor_next dereference all three, so a cursor lacking any of them is refused
  // here.
  if (!channel_schema || !chunk_ranges || !outcome.schema) {
    return raise_from_error(
        state, dravik::make_error(dravik::ErrorCode::invalid_state,
                                  "the cursor published its schema before its summary"));
  }

  auto* type = reinterpret_cast<PyTypeObject*>(state->cursor_type);
  PyObject* self = type->tp_alloc(type, 0);
  // If allocation fails, the local core cursor and the lent answers are destroyed on return.
  if (self == nullptr) return nullptr;
  McapCursorObject* c = as_cursor(self);
  driven_init(c, state, std::move(cursor), read_bytes, std::move(lent));
  // A plain assignment is enough because driven_init has already constructed `chunk_ranges` empty.
  c->chunk_ranges = std::move(chunk_ranges);
  new (&c->schema) std::shared_ptr<const dravik::arrow::Schema>(std::move(outcome.schema));
  new (&c->channel_schema) std::shared_ptr<const dravik::arrow::Schema>(std::move(channel_schema));
  new (&c->request) dravik::mcap::ReadRequest(std::move(kept));
  new (&c->summary) std::shared_ptr<const dravik::mcap::FileSummary>(std::move(summary));
  return self;
}

// The order of checks decides which mistake is reported first: the argument parse, then
// `file_size` as an unsigned 64-bit int, then the request fields, then `read_bytes`, then PyArrow
// and the channel. With no summary given, the cursor reads the file's summary itself.
PyObject* open_mcap_file(PyObject* module, PyObject* args, PyObject* kwargs) {
  ModuleState* state = module_state(module);
  PyObject *read_bytes, *file_size;
  RequestArgs given;
  if (!parse_open_arguments(args, kwargs, &read_bytes, &file_size, given)) return nullptr;
  dravik::mcap::ReadRequest request;
  if (!args::to_u64(file_size, Arg{"file_size"}, request.file_size) ||
      !convert_request_fields(state, given, "open_mcap_file", request)) {
    return nullptr;
  }
  // Checked after the other arguments, whose own mistakes read better first.
  if (!PyCallable_Check(read_bytes)) {
    args::wrong_type_named(
        "open_mcap_file reads through a read_bytes(offset, length) callable; to read a path, a "
        "URL, a file object or a buffer, use lorvex.open(...) instead. read_bytes cannot be a ",
        read_bytes);
    return nullptr;
  }
  if (!load_pyarrow(state) || !convert_channel(state, given, request)) return nullptr;
  return open_cursor(state, read_bytes, std::move(request), nullptr);
}

PyMethodDef kOpenDef = {
    "open_mcap_file", method<open_mcap_file>(), METH_VARARGS | METH_KEYWORDS,
    "open_mcap_file(read_bytes, file_size, *, timestamp, projection=None, channel=None, "
    "time_window=None, row_number_range=None, timestamp_offset_ns=0, limits=None, "
    "timestamp_column_base=\"_index\", row_number_column_base=\"_row\")\n--\n\n"
    "Open one channel of an indexed MCAP file and return a `McapCursor` that\n"
    "yields `pyarrow.RecordBatch` values. `read_bytes(offset, length)` is the only\n"
    "source of bytes: it must return exactly `length` bytes as `bytes`. The\n"
    "file's summary is read before this returns, so an unknown channel or an\n"
    "unsupported file raises `CodecError` here."};

}  // namespace

int register_open_mcap_file(PyObject* module, ModuleState*) {
  PyRef name = PyRef::steal(PyUnicode_FromString("lorvex"));
  if (!name) return -1;
  // The module is the function's self, and the "lorvex" string becomes its `__module__`.
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kOpenDef, module, name.get()));
  if (!function) return -1;
  return PyModule_AddObjectRef(module, "open_mcap_file", function.get());
}

int register_cursor(PyObject* module, ModuleState* state) {
  // A BaseException subclass, so a plain `except Exception` does not catch it. The state keeps its
  // own reference because PyModule_AddObjectRef does not steal one.
  state->internal_fault = PyErr_NewExceptionWithDoc(
      "lorvex.InternalFault",
      "A broken internal guarantee inside the decoder core. The cursor it happened in is\n"
      "destroyed; open a new one to read again.",
      PyExc_BaseException, nullptr);
  if (state->internal_fault == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "InternalFault", state->internal_fault) < 0) return -1;
  state->cursor_type = PyType_FromModuleAndSpec(module, &kCursorSpec, nullptr);
  if (state->cursor_type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "McapCursor", state->cursor_type);
}

}  // namespace lorvex
