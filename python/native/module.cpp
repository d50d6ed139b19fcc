// The extension module `lorvex._native`, re-exported whole by the `lorvex` package. Import
// installs the log bridge first, then registers the classes and, last, the exception family.
#include "codec.hpp"
#include "cursor.hpp"
#include "errors.hpp"
#include "log_bridge.hpp"
#include "module_state.hpp"
#include "request.hpp"

namespace lorvex {

namespace {

constexpr const char* kModuleDoc =
    "Decode MCAP messages: `RosCdrCodec` decodes one message at a time into\n"
    "Python values, and `open_mcap_file` reads one channel of an indexed MCAP\n"
    "file into `pyarrow.RecordBatch` values.";

int module_exec(PyObject* module) {
  ModuleState* state = module_state(module);
  if (install_log_bridge() < 0) return -1;
  if (register_codec(module, state) < 0) return -1;
  if (register_open_mcap_file(module, state) < 0) return -1;
  if (register_cursor(module, state) < 0) return -1;
  if (register_argument_classes(module, state) < 0) return -1;
  if (register_errors(module, state) < 0) return -1;
  return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = module_state(module);
  if (state == nullptr) return 0;
  Py_VISIT(state->codec_type);
  Py_VISIT(state->cursor_type);
  Py_VISIT(state->internal_fault);
  Py_VISIT(state->timestamp_source_type);
  Py_VISIT(state->projection_type);
  Py_VISIT(state->channel_id_type);
  Py_VISIT(state->topic_name_type);
  Py_VISIT(state->decode_limits_type);
  Py_VISIT(state->array_type);
  Py_VISIT(state->array_frombytes);
  for (PyObject* proto : state->array_prototypes) Py_VISIT(proto);
  for (auto& row : state->array_sized) {
    for (PyObject* sized : row) Py_VISIT(sized);
  }
  return traverse_errors(state, visit, arg);
}

int module_clear(PyObject* module) {
  ModuleState* state = module_state(module);
  if (state == nullptr) return 0;
  Py_CLEAR(state->codec_type);
  Py_CLEAR(state->cursor_type);
  Py_CLEAR(state->internal_fault);
  Py_CLEAR(state->timestamp_source_type);
  Py_CLEAR(state->projection_type);
  Py_CLEAR(state->channel_id_type);
  Py_CLEAR(state->topic_name_type);
  Py_CLEAR(state->decode_limits_type);
  Py_CLEAR(state->array_type);
  Py_CLEAR(state->array_frombytes);
  for (PyObject*& proto : state->array_prototypes) Py_CLEAR(proto);
  for (auto& row : state->array_sized) {
    for (PyObject*& sized : row) Py_CLEAR(sized);
  }
  clear_errors(state);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "lorvex",     kModuleDoc,  sizeof(ModuleState), nullptr, kSlots,
    module_traverse,       module_clear, module_free,
};

}  // namespace lorvex

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&lorvex::g_module_def); }
