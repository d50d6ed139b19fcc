// open_mcap_file and McapCursor.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "answers.hpp"
#include "dravik/mcap/cursor.hpp"
#include "edge.hpp"
#include "module_state.hpp"

namespace dravik::mcap {
class FileSummary;
}

namespace lorvex {

// Adds the open_mcap_file function (its __module__ is "lorvex"); -1 with an exception set.
int register_open_mcap_file(PyObject* module, ModuleState* state);

// A cursor over the channel `request` selects that starts from `summary` when that serves the
// request (null: the cursor reads the summary itself). `request` must carry the file size;
// `read_bytes` must be callable. Imports PyArrow first. The McapCursor, or null with an exception
// set (CodecError for what the core refuses or the file's bytes).
PyObject* open_summary_cursor(ModuleState* state, PyObject* read_bytes,
                              dravik::mcap::ReadRequest request,
                              std::shared_ptr<const dravik::mcap::FileSummary> summary);

// Creates the internal-fault exception and adds the McapCursor class; -1 with an exception set.
int register_cursor(PyObject* module, ModuleState* state);

// ---- the driver, shared by the cursor objects ----------------------------------------------

// What both cursor objects (McapCursor, McapMultiCursor) hold to drive a core cursor: each
// object struct derives from it, so its PyObject header comes first.
struct DrivenCursor {
  PyObject_HEAD std::unique_ptr<dravik::mcap::Cursor> cursor;  // null once broken (or never set)
  bool broken;              // an internal fault destroyed the core cursor
  bool exhausted;           // next() saw Completed
  std::atomic<int> borrow;  // > 0: shared borrows; -1: the exclusive borrow
  PyObject* read_bytes;     // strong
  ModuleState* state;       // of the module that defined the type; lives as long as the type
  std::shared_ptr<const dravik::mcap::ChunkRanges> chunk_ranges;
  LentAnswers lent;  // read_bytes answers the core reads in place
};

// Sets up the driver part of a freshly allocated object.
void driven_init(DrivenCursor* c, ModuleState* state, std::unique_ptr<dravik::mcap::Cursor> cursor,
                 PyObject* read_bytes, LentAnswers lent);
// Tears the driver part down (after the object's own members): the core cursor first, then the
// answers it gave back.
void driven_destroy(DrivenCursor* c);

// The members both types share: the `chunk_ranges` and `skipped_chunks` getters, close, __enter__
// and __exit__.
PyObject* driven_chunk_ranges(PyObject* self, void*);
PyObject* driven_skipped_chunks(PyObject* self, void*);
PyObject* driven_close(PyObject* self, PyObject*);
PyObject* driven_enter(PyObject* self, PyObject*);
PyObject* driven_exit(PyObject* self, PyObject* args, PyObject* kwargs);

// Borrow guards over an object with a `std::atomic<int> borrow`: a second call while one runs
// (another thread during a step, or read_bytes calling back into its own cursor) is refused
// instead of racing.
template <class Obj>
class ExclusiveBorrowOf {
 public:
  explicit ExclusiveBorrowOf(Obj* c) : c_(c) {
    int expected = 0;
    ok_ = c_->borrow.compare_exchange_strong(expected, -1);
    if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrowOf() {
    if (ok_) c_->borrow.store(0);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  Obj* c_;
  bool ok_;
};

template <class Obj>
class SharedBorrowOf {
 public:
  explicit SharedBorrowOf(Obj* c) : c_(c) {
    int current = c_->borrow.load();
    while (current >= 0 && !c_->borrow.compare_exchange_weak(current, current + 1)) {
    }
    ok_ = current >= 0;
    if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrowOf() {
    if (ok_) c_->borrow.fetch_sub(1);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  Obj* c_;
  bool ok_;
};

// A broken internal guarantee inside the core (or no memory left for it): the core cursor is
// destroyed on the spot, as its state is unknown, and the fault surfaces as InternalFault, which
// derives from BaseException so that ordinary `except Exception` handlers do not swallow it, or
// as MemoryError.
template <class Fn>
bool guarded(ModuleState* state, std::unique_ptr<dravik::mcap::Cursor>& slot, bool& broken,
             Fn&& fn) {
  try {
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended while finalizing: nothing of ours may stop it
  } catch (...) {
    slot.reset();
    broken = true;
    raise_escaped_exception(state, "a call into the cursor failed");
  }
  return false;
}

// Cancels the core cursor after a failure of the driver's own, keeping the raised exception.
void cancel_quietly(ModuleState* state, std::unique_ptr<dravik::mcap::Cursor>& slot, bool& broken);

// Raises the fault of a cursor an earlier internal failure destroyed.
PyObject* raise_broken(ModuleState* state);

// Steps until the first schema_ready, batch_ready or completed outcome, answering byte requests
// through `read_bytes` (the interpreter lock released during each step). Returns false with an
// exception set.
bool answer_loop(ModuleState* state, std::unique_ptr<dravik::mcap::Cursor>& slot, bool& broken,
                 PyObject* read_bytes, LentAnswers& lent, dravik::mcap::StepOutcome& out);

// The pyarrow.Schema / pyarrow.RecordBatch of core values, through the Arrow C interfaces.
PyObject* import_schema(ModuleState* state, const dravik::arrow::Schema& schema);
PyObject* import_batch(ModuleState* state, std::shared_ptr<const dravik::arrow::RecordBatch> batch);

// Imports PyArrow and the functions the cursors call on it into the module state; false with
// ImportError naming the extra that installs it.
bool load_pyarrow(ModuleState* state);

}  // namespace lorvex
