// Per-module state: the types and objects the binding creates at import. Reached from a method
// through its defining class, never through globals.
#pragma once

#include <cstddef>

#include "dravik/scalar.hpp"
#include "py_ref.hpp"

namespace lorvex {

struct ModuleState {
  PyObject* codec_type = nullptr;           // RosCdrCodec
  PyObject* cursor_type = nullptr;          // McapCursor
  PyObject* internal_fault = nullptr;       // InternalFault, derived from BaseException
  PyObject* codec_error = nullptr;          // CodecError
  PyObject* unsupported_message = nullptr;  // UnsupportedMessage
  PyObject* error_code = nullptr;           // the ErrorCode enum class
  PyObject* decode_abort_type = nullptr;    // DecodeAbort
  PyObject* timestamp_source_type = nullptr;
  PyObject* projection_type = nullptr;
  PyObject* channel_id_type = nullptr;
  PyObject* topic_name_type = nullptr;
  PyObject* decode_limits_type = nullptr;
  // The array module's pieces, fetched with the first numeric array decoded: the type, its
  // frombytes method descriptor, and one single-element array per element code to repeat.
  PyObject* array_type = nullptr;
  PyObject* array_frombytes = nullptr;
  PyObject* array_prototypes[dravik::kScalarCount] = {};  // by scalar; Bool unused
  // Zero-filled arrays of every short length per element code, made on first use: repeating one
  // once is a single copy of its bytes, where repeating one element copies in several steps.
  static constexpr std::size_t kSizedArrays = 32;
  PyObject* array_sized[dravik::kScalarCount][kSizedArrays + 1] = {};
};

extern PyModuleDef g_module_def;

inline ModuleState* module_state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module that defined `type` (a type created from this module's specs).
inline ModuleState* state_from_type(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &g_module_def);
  return module != nullptr ? module_state(module) : nullptr;
}

}  // namespace lorvex
