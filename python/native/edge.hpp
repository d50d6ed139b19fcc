// The edge between CPython and C++: what every C entry point of the module relies on.
//
// - `guard<fn>`: the exception barrier. An entry point handed to CPython (a slot, a method, the
//   module's exec step) is registered as `guard<fn>`, so no C++ exception unwinds through the
//   interpreter: `std::bad_alloc` becomes `MemoryError`, anything else the module's
//   `InternalFault`. The one exception let through is the forced unwind of a thread the
//   interpreter ends with `pthread_exit` (it takes the lock back while finalizing, on CPython
//   before 3.14): swallowing it aborts the process ("exception not rethrown"), and so does
//   meeting a `noexcept` frame. Hence every barrier rethrows `abi::__forced_unwind` first, and no
//   frame between a `PyEval_RestoreThread` and the C caller is `noexcept`.
// - `take_raised_exception` / `PendingError`: the raised exception as one object, through
//   `PyErr_GetRaisedException` where the interpreter has it (3.12+) and the `PyErr_Fetch` family
//   below.
// - `CallScope` / `without_lock`: which module state a call runs for and whether it gave the
//   interpreter lock away, so that the core's log records (emitted on the calling thread, maybe
//   while a cursor step runs without the lock) reach the right interpreter's `logging`.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "module_state.hpp"

namespace lorvex {

// ---- raised exceptions ------------------------------------------------------------------------

// The raised exception, normalized, as a new reference (cleared from the thread); null if none.
PyObject* take_raised_exception() noexcept;

// Raises `exc` (a reference this steals) again; null clears the error indicator.
void set_raised_exception(PyObject* exc) noexcept;

// Sets aside whatever exception is raised while it lives, and raises it again at the end, so that
// work done meanwhile (a log record, a cancel) neither sees nor clears it.
class PendingError {
 public:
  PendingError() noexcept : exc_(take_raised_exception()) {}
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { set_raised_exception(exc_); }

 private:
  PyObject* exc_;  // owned until handed back
};

// Raises `type` with `text`, its cause (and context) the exception raised before, if any: for
// failures whose message is fixed but whose origin must not be lost.
void raise_chained(PyObject* type, const char* text) noexcept;

// ---- the exception barrier --------------------------------------------------------------------

// Raises the Python exception for the C++ exception being handled (call it only in a catch
// block): MemoryError for std::bad_alloc, otherwise `InternalFault` of the module `owner` belongs
// to (a module, a type of the module or one of its instances), or SystemError when that module
// cannot be found. `context` starts the fault's message ("a call into the cursor failed").
void raise_escaped_exception(PyObject* owner, const char* context) noexcept;
// As above, for a caller that knows its module state (null: SystemError instead).
void raise_escaped_exception(ModuleState* state, const char* context) noexcept;

inline PyObject* owner_of(PyObject* obj) { return obj; }
inline PyObject* owner_of(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

template <class R>
R failure_result() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto Fn>
struct Barrier;

template <class R, class First, class... Rest, R (*Fn)(First, Rest...)>
struct Barrier<Fn> {
  // Not noexcept: a forced unwind passes through (see above).
  static R call(First first, Rest... rest) {
    try {
      return Fn(first, rest...);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      raise_escaped_exception(owner_of(first), "a call into the decoder failed");
      return failure_result<R>();
    }
  }
};

// `fn` behind the exception barrier, with the same signature.
template <auto Fn>
inline constexpr auto guard = &Barrier<Fn>::call;

// `guard<fn>` as a slot pointer.
template <auto Fn>
void* slot() {
  return reinterpret_cast<void*>(guard<Fn>);
}

// `guard<fn>` as a method-table entry of any calling convention.
template <auto Fn>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard<Fn>));
}

// ---- which module a call runs for -------------------------------------------------------------

// Set for the length of every call that runs core code. The core emits log records only on the
// thread running such a call, so the log bridge finds here the module state (and so the
// interpreter and its `logging`) the record belongs to, and the thread state to take the lock
// back with when the call gave it away.
struct CallContext {
  ModuleState* state;
  PyThreadState* released;  // non-null while `without_lock` runs
};

inline thread_local CallContext* t_call = nullptr;  // the innermost call on this thread

class CallScope {
 public:
  explicit CallScope(ModuleState* state) noexcept
      : context_{state, nullptr}, outer_(std::exchange(t_call, &context_)) {}
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { t_call = outer_; }

 private:
  CallContext context_;
  CallContext* outer_;
};

// Runs `fn` with the interpreter lock released; a C++ exception from `fn` is rethrown once the
// lock is held again. Runs inside a CallScope, so that log records can take the lock back. Taking
// the lock back may end the thread by a forced unwind (the interpreter is finalizing), which
// leaves through this frame without the lock: callers must not be `noexcept`.
template <class Fn>
auto without_lock(Fn&& fn) -> decltype(fn()) {
  CallContext unscoped{nullptr, nullptr};  // outside any scope, records are dropped
  CallContext* context = t_call != nullptr ? t_call : &unscoped;
  std::exception_ptr escaped;
  context->released = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(fn())>) {
    try {
      fn();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      escaped = std::current_exception();
    }
    PyEval_RestoreThread(std::exchange(context->released, nullptr));
    if (escaped) std::rethrow_exception(escaped);
  } else {
    std::optional<decltype(fn())> result;
    try {
      result.emplace(fn());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      escaped = std::current_exception();
    }
    PyEval_RestoreThread(std::exchange(context->released, nullptr));
    if (escaped) std::rethrow_exception(escaped);
    return std::move(*result);
  }
}

}  // namespace lorvex
