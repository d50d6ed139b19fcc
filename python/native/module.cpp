// The extension module `lorvex._native`, re-exported whole by the `lorvex` package. Import
// installs the log bridge first, then registers the classes and, last, the exception family.
#include <cstdlib>
#include <cstring>

#include "codec.hpp"
#include "cursors.hpp"
#include "dict_templates.hpp"
#include "edge.hpp"
#include "errors.hpp"
#include "file_summary.hpp"
#include "log_bridge.hpp"
#include "message_indexes.hpp"
#include "module_state.hpp"
#include "multi_read.hpp"
#include "read_request_converter.hpp"
#include "request.hpp"
#include "writer.hpp"

namespace lorvex {

namespace {

constexpr const char* kModuleDoc =
    "Decode MCAP messages: `RosCdrCodec` decodes one message at a time into\n"
    "Python values, and `open_mcap_file` reads one channel of an indexed MCAP\n"
    "file into `pyarrow.RecordBatch` values.";

// Every object reference the state holds, for traverse and clear alike.
template <class Fn>
void for_each_ref(ModuleState* state, Fn&& fn) {
  for (PyObject** ref : {&state->codec_type,
                         &state->cursor_type,
                         &state->multi_cursor_type,
                         &state->summary_type,
                         &state->finding_type,
                         &state->internal_fault,
                         &state->codec_error,
                         &state->unsupported_message,
                         &state->error_code,
                         &state->decode_abort_type,
                         &state->timestamp_source_type,
                         &state->projection_type,
                         &state->channel_id_type,
                         &state->topic_name_type,
                         &state->decode_limits_type,
                         &state->read_request_type,
                         &state->logging,
                         &state->loggers,
                         &state->pyarrow,
                         &state->import_schema,
                         &state->import_reader,
                         &state->read_next_batch,
                         &state->reader_from_batches,
                         &state->array_type,
                         &state->array_frombytes}) {
    fn(*ref);
  }
  for (PyObject*& proto : state->array_prototypes) fn(proto);
  for (auto& row : state->array_sized) {
    for (PyObject*& sized : row) fn(sized);
  }
}

// Whether codecs will build structs from dict templates: LORVEX_DICT_TEMPLATES, read once here,
// leaves them on unless it is "0", and this interpreter's dicts must pass the layout checks on a
// first template. -1 with an exception set on failure.
int templates_in_use() {
  const char* value = std::getenv("LORVEX_DICT_TEMPLATES");
  if ((value != nullptr && std::strcmp(value, "0") == 0) || !dict_template::supported()) return 0;
  PyRef keys[2] = {PyRef::steal(PyUnicode_InternFromString("sec")),
                   PyRef::steal(PyUnicode_InternFromString("nsec"))};
  if (!keys[0] || !keys[1]) return -1;
  PyObject* const raw[2] = {keys[0].get(), keys[1].get()};
  bool error = false;
  PyRef probe = PyRef::steal(dict_template::make(raw, 2, error));
  if (error) return -1;
  return probe ? 1 : 0;
}

int module_exec(PyObject* module) {
  ModuleState* state = module_state(module);
  const int templates = templates_in_use();
  if (templates < 0) return -1;
  state->dict_templates = templates == 1;
  if (install_log_bridge(state) < 0 || register_log_exit(module) < 0) return -1;
  if (register_codec(module, state) < 0) return -1;
  if (register_open_mcap_file(module, state) < 0) return -1;
  if (register_cursor(module, state) < 0) return -1;
  if (register_multi_cursor(module, state) < 0) return -1;
  if (register_summary(module, state) < 0) return -1;
  if (register_message_indexes(module, state) < 0) return -1;
  if (register_argument_classes(module, state) < 0) return -1;
  if (register_read_request(module, state) < 0) return -1;
  if (register_writer(module, state) < 0) return -1;
  if (register_errors(module, state) < 0) return -1;
  // Tells tests and benchmarks which way codecs build structs in this process.
  return PyModule_AddObjectRef(module, "_dict_templates",
                               state->dict_templates ? Py_True : Py_False);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = module_state(module);
  if (state == nullptr) return 0;
  int rc = 0;
  for_each_ref(state, [&](PyObject* ref) {
    if (rc == 0 && ref != nullptr) rc = visit(ref, arg);
  });
  return rc;
}

int module_clear(PyObject* module) {
  ModuleState* state = module_state(module);
  if (state == nullptr) return 0;
  for_each_ref(state, [](PyObject*& ref) { Py_CLEAR(ref); });
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, slot<module_exec>()},
#if PY_VERSION_HEX >= 0x030C0000
    // Each interpreter gets its own module state, every type is a heap type of that state, and
    // the one process-wide piece, the core's log sink, holds no Python object: it routes each
    // record to the module state of the call that emitted it (log_bridge.hpp).
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

}  // namespace

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "lorvex",     kModuleDoc,  sizeof(ModuleState), nullptr, kSlots,
    module_traverse,       module_clear, module_free,
};

}  // namespace lorvex

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&lorvex::g_module_def); }
