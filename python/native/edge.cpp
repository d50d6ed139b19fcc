/*
 * Moves the raised exception in and out of the thread's error indicator as one object on every
 * supported CPython, chains a fixed-message error onto the one raised before it, and turns the C++
 * exception a barrier caught into a Python one. That last step finds the module's InternalFault
 * type through the object the call belonged to, falling back to SystemError.
 */
#include "edge.hpp"

#include <new>

namespace lorvex {

PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  // PyErr_Fetch may hand back an unnormalized type and value pair; normalizing makes `value` an
  // exception instance, the form PyErr_GetRaisedException returns.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is stored on the instance, so the single object carries it and restoring it
  // later brings it back.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void set_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  // PyErr_Restore steals all three: a new reference to the type, the caller's reference to `exc`,
  // and the new reference GetTraceback returns (null when there is none).
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                PyException_GetTraceback(exc));
#endif
}

void raise_chained(PyObject* type, const char* text) noexcept {
  PyObject* cause = take_raised_exception();
  PyErr_SetString(type, text);
  if (cause == nullptr) return;
  // The exception just set is taken back so that cause and context can be attached before it is
  // raised again.
  PyObject* exc = take_raised_exception();
  if (exc != nullptr) {
    // `cause` holds two references here: SetCause steals the one Py_NewRef made, and SetContext
    // steals the original.
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);  // steals
  } else {
    Py_DECREF(cause);
  }
  set_raised_exception(exc);
}

namespace {

// The module state `owner` leads to, or null (with no exception left set).
ModuleState* state_of(PyObject* owner) {
  if (owner == nullptr) return nullptr;
  if (PyModule_Check(owner)) {
    return PyModule_GetDef(owner) == &g_module_def ? module_state(owner) : nullptr;
  }
  auto* type = PyType_Check(owner) ? reinterpret_cast<PyTypeObject*>(owner) : Py_TYPE(owner);
  PyObject* module = PyType_GetModuleByDef(type, &g_module_def);
  if (module == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return module_state(module);
}

void raise_fault(ModuleState* state, const char* context, const char* what) {
  // Whatever is pending is dropped, so the fault raised here replaces it instead of chaining onto
  // it.
  PyErr_Clear();
  PyObject* type = state != nullptr && state->internal_fault != nullptr ? state->internal_fault
                                                                        : PyExc_SystemError;
  PyErr_Format(type, "%s: %s", context, what);
}

}  // namespace

void raise_escaped_exception(ModuleState* state, const char* context) noexcept {
  try {
    // Rethrowing the exception being handled lets the catch clauses sort it by type; outside a
    // catch block this would call std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_fault(state, context, e.what());
  } catch (...) {
    raise_fault(state, context, "unknown exception");
  }
}

void raise_escaped_exception(PyObject* owner, const char* context) noexcept {
  // Cleared before the lookup, so state_of starts with no error set and leaves none behind.
  PyErr_Clear();
  ModuleState* state = state_of(owner);
  raise_escaped_exception(state, context);
}

}  // namespace lorvex
