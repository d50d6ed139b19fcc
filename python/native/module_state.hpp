// Per-module state: the types and objects the binding creates at import. Reached from a method
// through its defining class, never through globals.
#pragma once

#include <atomic>
#include <cstddef>

#include "dravik/base/scalar.hpp"
#include "py_ref.hpp"

namespace lorvex {

struct ModuleState {
  PyObject* codec_type = nullptr;           // RosCdrCodec
  PyObject* cursor_type = nullptr;          // McapCursor
  PyObject* multi_cursor_type = nullptr;    // McapMultiCursor
  PyObject* summary_type = nullptr;         // McapSummary
  PyObject* finding_type = nullptr;         // SummaryFinding, a struct sequence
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
  PyObject* read_request_type = nullptr;
  // The log bridge: the `logging` module and its loggers by name, so that a record costs one
  // dict lookup to find its logger.
  PyObject* logging = nullptr;
  PyObject* loggers = nullptr;  // dict: logger name -> logging.Logger
  // Set at exit (an atexit callback, before the interpreter starts finalizing): records from
  // threads without the lock are dropped from then on. `records_in_flight` counts records of
  // such threads past that check, which the callback lets finish before finalizing starts.
  std::atomic<bool> records_stopped{false};
  std::atomic<int> records_in_flight{0};
  // PyArrow, imported with the first open_mcap_file (it is optional), and what the cursor calls
  // on it, looked up once: Schema._import_from_c, RecordBatchReader._import_from_c, the
  // unbound RecordBatchReader.read_next_batch and RecordBatchReader.from_batches.
  PyObject* pyarrow = nullptr;
  PyObject* import_schema = nullptr;
  PyObject* import_reader = nullptr;
  PyObject* read_next_batch = nullptr;
  PyObject* reader_from_batches = nullptr;
  // Whether codecs build decoded structs from dict templates: where the interpreter's dict layout
  // allows it, unless LORVEX_DICT_TEMPLATES=0 was set when the module was imported.
  bool dict_templates = false;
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

#if PY_VERSION_HEX < 0x030B0000
// PyType_GetModuleByDef arrived in 3.11: the first type along the MRO made by a module of `def`.
inline PyObject* PyType_GetModuleByDef(PyTypeObject* type, PyModuleDef* def) {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
    PyObject* module = reinterpret_cast<PyHeapTypeObject*>(base)->ht_module;
    if (module != nullptr && PyModule_GetDef(module) == def) return module;
  }
  PyErr_Format(PyExc_TypeError, "no superclass of '%s' was made by module '%s'", type->tp_name,
               def->m_name);
  return nullptr;
}
#endif

// The state of the module that defined `type` (a type created from this module's specs).
inline ModuleState* state_from_type(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &g_module_def);
  return module != nullptr ? module_state(module) : nullptr;
}

}  // namespace lorvex
