// message_index_times(region, offset): the per-channel counts and log-time bounds of the
// MessageIndex records after one chunk, for exact channel times without reading the chunk.
#include "message_indexes.hpp"

#include "arguments.hpp"
#include "dravik/mcap/message_index.hpp"
#include "edge.hpp"
#include "errors.hpp"
#include "py_ref.hpp"

namespace lorvex {

namespace {

PyObject* message_index_times(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "message_index_times() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  ModuleState* state = module_state(module);
  args::BytesArg region;
  std::uint64_t offset = 0;
  if (!region.convert(args[0], args::Arg{"region"}) ||
      !args::to_u64(args[1], args::Arg{"offset"}, offset)) {
    return nullptr;
  }
  auto times = dravik::mcap::read_message_index_times({region.data(), region.size()}, offset);
  // A core failure, such as a record that the region cuts, is raised as this module's own
  // exception through `state`.
  if (!times) return raise_from_error(state, times.error());
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& t : *times) {
    PyRef key = PyRef::steal(PyLong_FromUnsignedLong(t.channel_id));
    // The casts give each field the unsigned long long that the K format reads, whatever width the
    // field is declared with.
    PyRef value = PyRef::steal(Py_BuildValue("(KKK)", static_cast<unsigned long long>(t.count),
                                             static_cast<unsigned long long>(t.first_log_time),
                                             static_cast<unsigned long long>(t.last_log_time)));
    // PyDict_SetItem takes its own references, so key and value drop theirs on each pass. On any
    // failure, `out` releases the partly built dict. If a channel id comes twice, the later tuple
    // replaces the earlier one.
    if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

PyMethodDef kMessageIndexTimesDef = {
    "message_index_times", method<message_index_times>(), METH_FASTCALL,
    "message_index_times(region, offset, /)\n--\n\n"
    "The MessageIndex records after one chunk (`region`, the chunk index's\n"
    "message_index_length bytes read at file offset `offset`) as\n"
    "`{channel_id: (count, first_log_time, last_log_time)}`; channels without an entry\n"
    "are left out. Raises CodecError (corrupt_input) for records the region cuts."};

}  // namespace

int register_message_indexes(PyObject* module, ModuleState*) {
  PyRef name = PyRef::steal(PyUnicode_FromString("lorvex"));
  if (!name) return -1;
  // Passing the module as self is how message_index_times receives its module, and `name` becomes
  // the function's __module__. PyModule_AddObjectRef does not steal, so `function` keeps and later
  // drops its own reference.
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kMessageIndexTimesDef, module, name.get()));
  if (!function) return -1;
  return PyModule_AddObjectRef(module, "message_index_times", function.get());
}

}  // namespace lorvex
