// McapMultiCursor: several channels of one file read in one pass, each chunk fetched once. The
// Python driver of the core's multi-channel cursor; like McapCursor it releases the interpreter
// lock only around a cursor step.
#include "multi_read.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cursors.hpp"
#include "dravik/mcap/summary_read.hpp"
#include "edge.hpp"
#include "errors.hpp"

namespace lorvex {

namespace {

using dravik::mcap::Cursor;
using dravik::mcap::StepOutcome;

// The DrivenCursor base holds the fields shared with McapCursor: the core cursor, state,
// read_bytes, the broken and exhausted flags, lent answers and chunk ranges. `errors` stays null
// until multi_next sees the read complete, and until then multi_errors raises.
struct McapMultiCursorObject : DrivenCursor {
  // Each channel's failure as a CodecError, once the read completed (None for the others).
  PyObject* errors;  // strong list, or null before completion
};

McapMultiCursorObject* as_multi(PyObject* self) {
  return reinterpret_cast<McapMultiCursorObject*>(self);
}

using ExclusiveBorrow = ExclusiveBorrowOf<DrivenCursor>;
using SharedBorrow = SharedBorrowOf<DrivenCursor>;

// The CodecError of a core error, as a value rather than raised.
PyObject* error_object(ModuleState* state, const dravik::Error& error) {
  // The error is raised and then taken back, so the value is the same CodecError that raising this
  // error would give.
  raise_from_error(state, error);
  return take_raised_exception();
}

// The list has one slot per channel position, and PyList_SET_ITEM steals each item. If building
// fails partway, the PyRef frees the partial list and the earlier `errors` is left as it was.
bool collect_errors(McapMultiCursorObject* c) {
  const std::size_t count = c->cursor->channel_count();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const dravik::Error* error = c->cursor->channel_error(i);
    PyObject* item = error != nullptr ? error_object(c->state, *error) : Py_NewRef(Py_None);
    if (item == nullptr) return false;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  Py_XSETREF(c->errors, list.release());
  return true;
}

// The exclusive borrow turns away a second call into this read while one is running. Returning
// null with no exception set ends iteration, which is how both the exhausted case and the
// completed case stop. CallScope sends the core's log records from this call to `state`.
PyObject* multi_next(PyObject* self) {
  McapMultiCursorObject* c = as_multi(self);
  ExclusiveBorrow borrow(c);
  if (!borrow.ok()) return nullptr;
  if (c->exhausted) return nullptr;
  ModuleState* state = c->state;
  CallScope call(state);
  while (true) {
    StepOutcome outcome;
    if (!answer_loop(state, c->cursor, c->broken, c->read_bytes, c->lent, outcome)) {
      return nullptr;
    }
    // Schema outcomes after creation carry no batch, so stepping simply goes on.
    if (outcome.kind == StepOutcome::Kind::schema_ready) continue;
    if (c->broken || !c->cursor) return raise_broken(state);
    // Channel errors are gathered only here, once the core reports completion, and `exhausted`
    // then makes every later call stop at once.
    if (outcome.kind == StepOutcome::Kind::completed) {
      if (!collect_errors(c)) return nullptr;
      c->exhausted = true;
      return nullptr;
    }
    dravik::Status released;
    // The batch id is released in the core under the guard before the batch is imported. A failure
    // inside the guard has already set an exception.
    if (!guarded(state, c->cursor, c->broken,
                 [&] { released = c->cursor->release(outcome.batch_id); })) {
      return nullptr;
    }
    if (!released) return raise_from_error(state, released.error());
    PyRef batch = PyRef::steal(import_batch(state, std::move(outcome.batch)));
    // If the import fails, the core read is cancelled, and any error from the cancel is not
    // raised, so the import's exception is the one that propagates.
    if (!batch) {
      cancel_quietly(state, c->cursor, c->broken);
      return nullptr;
    }
    // "n" gives the channel's position in the request list, and "O" takes a new reference to the
    // batch, so `batch` drops its own.
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(outcome.channel), batch.get());
  }
}

PyObject* multi_iter(PyObject* self) {
  // The shared borrow makes iter() fail while an exclusive call holds the object, just as next()
  // would.
  SharedBorrow borrow(as_multi(self));
  if (!borrow.ok()) return nullptr;
  return Py_NewRef(self);
}

PyObject* multi_schemas(PyObject* self, void*) {
  McapMultiCursorObject* c = as_multi(self);
  ExclusiveBorrow borrow(c);
  if (!borrow.ok()) return nullptr;
  if (c->broken || !c->cursor) return raise_broken(c->state);
  const std::size_t count = c->cursor->channel_count();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    // A channel that could not be planned has no schema, and its slot is None. Its error appears
    // in `errors` once the read is exhausted.
    auto schema = c->cursor->batch_schema(i);
    PyObject* item = schema ? import_schema(c->state, *schema) : Py_NewRef(Py_None);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* multi_errors(PyObject* self, void*) {
  McapMultiCursorObject* c = as_multi(self);
  SharedBorrow borrow(c);
  if (!borrow.ok()) return nullptr;
  if (c->errors == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "channel errors are known once the read is exhausted; iterate it first");
    return nullptr;
  }
  // The caller gets a copy, so changes to the returned list never reach the stored one.
  return PySequence_List(c->errors);
}

int multi_traverse(PyObject* self, visitproc visit, void* arg) {
  McapMultiCursorObject* c = as_multi(self);
  Py_VISIT(c->read_bytes);
  Py_VISIT(c->errors);
  // Instances of a heap type hold a reference to their type, so the type is visited as well, and
  // multi_dealloc drops it last.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int multi_clear(PyObject* self) {
  McapMultiCursorObject* c = as_multi(self);
  Py_CLEAR(c->read_bytes);
  Py_CLEAR(c->errors);
  return 0;
}

void multi_dealloc(PyObject* self) {
  // Untracking comes first, so the collector never walks an object that is being torn down.
  PyObject_GC_UnTrack(self);
  multi_clear(self);
  McapMultiCursorObject* c = as_multi(self);
  driven_destroy(c);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef kMultiGetSet[] = {
    {"schemas", guard<multi_schemas>, nullptr,
     "Each channel's batch `pyarrow.Schema`, by position; None for a channel that\n"
     "could not be planned (its error is in `errors`).",
     nullptr},
    {"errors", guard<multi_errors>, nullptr,
     "Once exhausted: each channel's `CodecError`, or None for a channel read whole.", nullptr},
    {"skipped_chunks", guard<driven_skipped_chunks>, nullptr,
     "The chunks skipped as damaged so far (a read with skip_damaged_chunks): a list of "
     "(chunk_ordinal, offset, length, CodecError, {channel position: messages lost}).",
     nullptr},
    {"chunk_ranges", guard<driven_chunk_ranges>, nullptr,
     "The (offset, length) of every Chunk record the read asks `read_bytes` for, in order.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMultiMethods[] = {
    {"close", method<driven_close>(), METH_NOARGS,
     "close($self)\n--\n\nCancel the read unless it is exhausted."},
    {"__enter__", method<driven_enter>(), METH_NOARGS, "__enter__($self)\n--\n\nThe read itself."},
    {"__exit__", method<driven_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Close the read; an exception raised in the block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMultiSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(multi_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(multi_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(multi_clear)},
    {Py_tp_iter, slot<multi_iter>()},
    {Py_tp_iternext, slot<multi_next>()},
    {Py_tp_getset, kMultiGetSet},
    {Py_tp_methods, kMultiMethods},
    {Py_tp_doc,
     const_cast<char*>("An iterator of (position, pyarrow.RecordBatch) over several channels of\n"
                       "one MCAP file, read in one pass; made by `McapSummary.open_many`.")},
    {0, nullptr},
};

PyType_Spec kMultiSpec = {
    "lorvex.McapMultiCursor",
    sizeof(McapMultiCursorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    kMultiSlots,
};

}  // namespace

PyObject* open_many(ModuleState* state, PyObject* read_bytes,
                    std::vector<dravik::mcap::ReadRequest> requests,
                    std::shared_ptr<const dravik::mcap::FileSummary> summary) {
  // pyarrow must be loaded before any batch or schema is imported, and this call can fail before
  // the core cursor exists.
  if (!load_pyarrow(state)) return nullptr;
  CallScope call(state);
  auto created = Cursor::create_multi(std::move(requests), {0, 1}, std::move(summary));
  if (!created) return raise_from_error(state, created.error());
  std::unique_ptr<Cursor> cursor = std::move(*created);
  bool broken = false;
  StepOutcome outcome;
  LentAnswers lent;
  // The first step has to stop at schema_ready, with chunk ranges known. A batch or a completion
  // before that point is reported as invalid_state.
  if (!answer_loop(state, cursor, broken, read_bytes, lent, outcome)) return nullptr;
  if (outcome.kind != StepOutcome::Kind::schema_ready || !cursor->chunk_ranges()) {
    return raise_from_error(
        state, dravik::make_error(dravik::ErrorCode::invalid_state,
                                  "the read published a batch or completed before its schemas"));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(state->multi_cursor_type);
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  McapMultiCursorObject* c = as_multi(self);
  // The ranges are read before driven_init moves the cursor into the object.
  auto ranges = cursor->chunk_ranges();
  driven_init(c, state, std::move(cursor), read_bytes, std::move(lent));
  c->chunk_ranges = std::move(ranges);
  // tp_alloc returns zeroed memory, and the null set here states that errors are unknown until the
  // read completes.
  c->errors = nullptr;
  return self;
}

int register_multi_cursor(PyObject* module, ModuleState* state) {
  // The type is created with this module, so state_from_type can find the module's state from it.
  // The state's reference is dropped by module_clear.
  state->multi_cursor_type = PyType_FromModuleAndSpec(module, &kMultiSpec, nullptr);
  if (state->multi_cursor_type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "McapMultiCursor", state->multi_cursor_type);
}

}  // namespace lorvex
