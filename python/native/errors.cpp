/*
 * Builds the module's exception family at import and turns core errors into raised Python
 * exceptions. `register_errors` creates CodecError, with every context attribute set to None on
 * the class, its subclass UnsupportedMessage, the ErrorCode enum and the DecodeAbort type, and
 * stores each in ModuleState. The raising functions read those fields, so they rely on
 * `register_errors` having succeeded. An exception is built by calling its class with the rendered
 * message and then setting each context attribute on the instance; `raise_from_error` then raises
 * that instance.
 */
#include "errors.hpp"

#include <cstdint>
#include <string>

#include "edge.hpp"

namespace lorvex {

namespace {

constexpr const char* kCodecErrorDoc =
    "A failure the decoder detects. `code` is an `ErrorCode` member, and `row_number`, "
    "`chunk_ordinal`, `file_offset`, `channel_id`, `schema_id`, `field_path` (a list of field "
    "names) and `decode_abort` (a `DecodeAbort`, only with `resource_limit`) carry the context the "
    "failing operation knew, or `None`.";

constexpr const char* kUnsupportedMessageDoc =
    "A `CodecError` for one message the decoder declines, with `code` "
    "`unsupported_materialization`: the message has a member the codec cannot decode, such as a "
    "positional `wstring` for `RosCdrCodec` or a HASH-autoid member with no explicit id. A cursor "
    "raises it at the message's row; `RosCdrCodec` raises it with no row context.";

constexpr const char* kErrorCodeDoc =
    "The code of a `CodecError`: one member per kind of failure, whose value is the snake-case "
    "code.";

constexpr const char* kDecodeAbortDoc =
    "The limit a decoder's sink refused, on a `CodecError` whose code is\n`resource_limit`: the "
    "resource's label (`materialized_row_items`,\n`materialized_row_bytes` or "
    "`message_value_visits`), the limit in force and\nthe total that would have been reached, or "
    "`None` when that total does not\nfit an unsigned 64-bit integer.";

// Each of these is set to None on the CodecError class, so an instance whose attribute was never
// set, such as the UnsupportedMessage of `raise_from_message_failure`, still reads None.
constexpr const char* kContextAttributes[] = {
    "code",       "row_number", "chunk_ordinal", "file_offset",
    "channel_id", "schema_id",  "field_path",    "decode_abort",
};

// ---- DecodeAbort ------------------------------------------------------------------------------

struct DecodeAbortObject {
  // `has_required` tells an absent total apart from a total of 0; `required` holds 0 whenever it
  // is absent.
  PyObject_HEAD dravik::AbortResource resource;
  std::uint64_t limit;
  bool has_required;
  std::uint64_t required;
};

DecodeAbortObject* as_abort(PyObject* self) { return reinterpret_cast<DecodeAbortObject*>(self); }

// The type has no GC flag, so there is nothing to untrack. The type reference is dropped after
// tp_free because every instance of a heap type holds one.
void abort_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* abort_resource(PyObject* self, void*) {
  auto label = dravik::abort_resource_label(as_abort(self)->resource);
  return PyUnicode_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size()));
}

PyObject* abort_limit(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_abort(self)->limit);
}

PyObject* abort_required(PyObject* self, void*) {
  if (!as_abort(self)->has_required) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(as_abort(self)->required);
}

PyObject* abort_repr(PyObject* self) {
  const DecodeAbortObject* a = as_abort(self);
  std::string text = "DecodeAbort(resource=\"";
  text += dravik::abort_resource_label(a->resource);
  text += "\", limit=" + std::to_string(a->limit) + ", required=";
  text += a->has_required ? std::to_string(a->required) : std::string("None");
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Only == and != are answered. Any other operator, or an object of another type, gets
// NotImplemented, so Python tries the other operand and, for ==, falls back to identity.
PyObject* abort_richcompare(PyObject* self, PyObject* other, int op) {
  ModuleState* state = state_from_type(Py_TYPE(self));
  if (state == nullptr) return nullptr;
  if ((op != Py_EQ && op != Py_NE) ||
      !PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(state->decode_abort_type))) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const DecodeAbortObject* a = as_abort(self);
  const DecodeAbortObject* b = as_abort(other);
  // `required` is compared only when both sides carry it. For example, two aborts with the same
  // resource and limit and no required total are equal.
  const bool equal = a->resource == b->resource && a->limit == b->limit &&
                     a->has_required == b->has_required &&
                     (!a->has_required || a->required == b->required);
  // For Py_NE the result is inverted: objects that are equal give (false == true), which is False.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// Each getter runs behind the barrier, so a C++ exception from building the label or the int
// becomes the module's InternalFault or MemoryError instead of unwinding into the interpreter.
PyGetSetDef kAbortGetSet[] = {
    {"resource", guard<abort_resource>, nullptr, "The resource's label.", nullptr},
    {"limit", guard<abort_limit>, nullptr, "The limit in force.", nullptr},
    {"required", guard<abort_required>, nullptr,
     "The total that would have been reached, or None when it does not fit 64 bits.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// repr goes through the barrier because building its std::string can throw std::bad_alloc, which
// then becomes MemoryError.
PyType_Slot kAbortSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(abort_dealloc)},
    {Py_tp_repr, slot<abort_repr>()},
    {Py_tp_richcompare, reinterpret_cast<void*>(abort_richcompare)},
    {Py_tp_getset, kAbortGetSet},
    {Py_tp_doc, const_cast<char*>(kDecodeAbortDoc)},
    {0, nullptr},
};

// Python code cannot call the type; `new_decode_abort` is the only place that makes instances.
PyType_Spec kAbortSpec = {
    "lorvex.DecodeAbort",
    sizeof(DecodeAbortObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kAbortSlots,
};

// tp_alloc returns zeroed memory. The core value is copied field by field, with an absent required
// total stored as has_required false and 0.
PyObject* new_decode_abort(ModuleState* state, const dravik::DecodeAbort& abort) {
  auto* type = reinterpret_cast<PyTypeObject*>(state->decode_abort_type);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  DecodeAbortObject* a = as_abort(obj);
  a->resource = abort.resource;
  a->limit = abort.limit;
  a->has_required = abort.required.has_value();
  a->required = abort.required.value_or(0);
  return obj;
}

// ---- ErrorCode --------------------------------------------------------------------------------

PyObject* make_error_code_enum() {
  // The enum is made through the functional Enum API, as Enum("ErrorCode", [(NAME, value), ...],
  // module=..., qualname=..., type=str), so each member is also a str.
  PyRef enum_module = PyRef::steal(PyImport_ImportModule("enum"));
  if (!enum_module) return nullptr;
  PyRef enum_class = PyRef::steal(PyObject_GetAttrString(enum_module.get(), "Enum"));
  if (!enum_class) return nullptr;
  PyRef members = PyRef::steal(PyList_New(0));
  if (!members) return nullptr;
  // Each code from 0 to kErrorCodeCount - 1 becomes one member; the value is the code's name and
  // the member name is its upper-case form, so "resource_limit" becomes RESOURCE_LIMIT.
  for (std::size_t i = 0; i < dravik::kErrorCodeCount; ++i) {
    std::string value(dravik::error_code_name(static_cast<dravik::ErrorCode>(i)));
    std::string name = value;
    // Only ASCII a–z are raised; underscores and digits stay as they are.
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    PyRef pair = PyRef::steal(Py_BuildValue("(ss)", name.c_str(), value.c_str()));
    if (!pair || PyList_Append(members.get(), pair.get()) < 0) return nullptr;
  }
  PyRef args = PyRef::steal(Py_BuildValue("(sO)", "ErrorCode", members.get()));
  // `module` and `qualname` make the class report itself as lorvex.ErrorCode rather than the enum
  // module, and `type` mixes str into every member.
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:s,s:s,s:O}", "module", "lorvex", "qualname",
                                            "ErrorCode", "type", &PyUnicode_Type));
  if (!args || !kwargs) return nullptr;
  PyRef cls = PyRef::steal(PyObject_Call(enum_class.get(), args.get(), kwargs.get()));
  if (!cls) return nullptr;
  // str() and format() of a member give the bare value ("cancelled"), as for any str.
  for (const char* method : {"__str__", "__format__"}) {
    // str's own methods are set on the class, replacing Enum's __str__ and __format__.
    PyRef impl =
        PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), method));
    if (!impl || PyObject_SetAttrString(cls.get(), method, impl.get()) < 0) return nullptr;
  }
  PyRef doc = PyRef::steal(PyUnicode_FromString(kErrorCodeDoc));
  if (!doc || PyObject_SetAttrString(cls.get(), "__doc__", doc.get()) < 0) return nullptr;
  return cls.release();
}

// Both helpers return a new reference, None for an empty optional.
PyObject* optional_u64(std::optional<std::uint64_t> v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* optional_u16(std::optional<std::uint16_t> v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*v);
}

// Steals `value`. A null value means the call that made it failed and left an exception set, so -1
// passes that failure on without setting anything.
int set_attr(PyObject* obj, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyRef owned = PyRef::steal(value);
  return PyObject_SetAttrString(obj, name, owned.get());
}

}  // namespace

int register_errors(PyObject* module, ModuleState* state) {
  // Derived from ValueError, so `except ValueError` also catches every CodecError.
  state->codec_error =
      PyErr_NewExceptionWithDoc("lorvex.CodecError", kCodecErrorDoc, PyExc_ValueError, nullptr);
  if (state->codec_error == nullptr) {
    // The failure from PyErr_NewExceptionWithDoc becomes the cause of the ImportError, so it is
    // not lost.
    raise_chained(PyExc_ImportError, "Failed to initialize new exception type.");
    return -1;
  }
  for (const char* name : kContextAttributes) {
    if (PyObject_SetAttrString(state->codec_error, name, Py_None) < 0) return -1;
  }
  // PyModule_AddObjectRef takes its own reference, and the state keeps the one the creation
  // returned.
  if (PyModule_AddObjectRef(module, "CodecError", state->codec_error) < 0) return -1;

  // UnsupportedMessage derives from CodecError, so `except CodecError` catches both.
  state->unsupported_message = PyErr_NewExceptionWithDoc(
      "lorvex.UnsupportedMessage", kUnsupportedMessageDoc, state->codec_error, nullptr);
  if (state->unsupported_message == nullptr) {
    raise_chained(PyExc_ImportError, "Failed to initialize new exception type.");
    return -1;
  }
  if (PyModule_AddObjectRef(module, "UnsupportedMessage", state->unsupported_message) < 0) {
    return -1;
  }

  state->error_code = make_error_code_enum();
  if (state->error_code == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "ErrorCode", state->error_code) < 0) return -1;

  // The type is bound to the module, which is how `state_from_type` in its richcompare finds the
  // state again.
  state->decode_abort_type = PyType_FromModuleAndSpec(module, &kAbortSpec, nullptr);
  if (state->decode_abort_type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "DecodeAbort", state->decode_abort_type);
}

PyObject* exception_from_error(ModuleState* state, const dravik::Error& error) {
  // UnsupportedMessage is chosen only when a row number is present. The same code without one, as
  // from a codec call with no row context, gives a plain CodecError.
  const bool unsupported =
      error.code() == dravik::ErrorCode::unsupported_materialization && error.row_number();
  PyObject* cls = unsupported ? state->unsupported_message : state->codec_error;
  const std::string text = error.render();
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  // The class is called with the message as its only argument, so str() of the exception is
  // exactly the rendered error.
  PyRef exc = PyRef::steal(PyObject_CallOneArg(cls, message.get()));
  if (!exc) return nullptr;

  auto code_name = dravik::error_code_name(error.code());
  PyRef code_text = PyRef::steal(
      PyUnicode_FromStringAndSize(code_name.data(), static_cast<Py_ssize_t>(code_name.size())));
  if (!code_text) return nullptr;
  PyObject* obj = exc.get();
  // ErrorCode(text) looks a member up by its value. With `||`, the first failure stops the chain,
  // and the values of later attributes are never built.
  if (set_attr(obj, "code", PyObject_CallOneArg(state->error_code, code_text.get())) < 0 ||
      set_attr(obj, "row_number", optional_u64(error.row_number())) < 0 ||
      set_attr(obj, "chunk_ordinal", optional_u64(error.chunk_ordinal())) < 0 ||
      set_attr(obj, "file_offset", optional_u64(error.file_offset())) < 0 ||
      set_attr(obj, "channel_id", optional_u16(error.channel_id())) < 0 ||
      set_attr(obj, "schema_id", optional_u16(error.schema_id())) < 0) {
    return nullptr;
  }
  // field_path is None when the error has no path, and otherwise a fresh list of its names in
  // order.
  PyObject* path = Py_None;
  PyRef path_list;
  if (const auto& names = error.field_path()) {
    // PyList_SET_ITEM steals each item into the new list. If decoding fails partway, the list is
    // freed and its unfilled slots are still null.
    path_list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names->size())));
    if (!path_list) return nullptr;
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string& name = (*names)[i];
      PyObject* item =
          PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(path_list.get(), static_cast<Py_ssize_t>(i), item);
    }
    path = path_list.get();
  }
  if (PyObject_SetAttrString(obj, "field_path", path) < 0) return nullptr;
  // decode_abort is None unless the core error carries one, and then it is a new DecodeAbort.
  PyObject* abort = Py_None;
  PyRef abort_obj;
  if (const auto& a = error.decode_abort()) {
    abort_obj = PyRef::steal(new_decode_abort(state, *a));
    if (!abort_obj) return nullptr;
    abort = abort_obj.get();
  }
  if (PyObject_SetAttrString(obj, "decode_abort", abort) < 0) return nullptr;
  return exc.release();
}

PyObject* raise_from_error(ModuleState* state, const dravik::Error& error) {
  PyObject* exc = exception_from_error(state, error);
  if (exc != nullptr) {
    // SetObject, not SetRaisedException: it chains the exception being handled, as `raise` does.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    // The error indicator now holds its own references, so the one returned by
    // `exception_from_error` is released.
    Py_DECREF(exc);
  }
  return nullptr;
}

PyObject* raise_from_message_failure(ModuleState* state, const dravik::DecodeFailure& failure) {
  // Only UnsupportedField is raised directly. Every other failure is first turned into a core
  // Error, which gives it the rendered text and context attributes.
  if (failure.kind() != dravik::DecodeFailure::Kind::UnsupportedField) {
    return raise_from_error(state, dravik::error_from_message_decode_failure(failure));
  }
  const std::string& text = failure.text();
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  // Only `code` is set on this instance; the other context attributes stay at the class-level
  // None.
  PyRef exc = PyRef::steal(PyObject_CallOneArg(state->unsupported_message, message.get()));
  if (!exc) return nullptr;
  PyRef code_text = PyRef::steal(PyUnicode_FromString("unsupported_materialization"));
  if (!code_text ||
      set_attr(exc.get(), "code", PyObject_CallOneArg(state->error_code, code_text.get())) < 0) {
    return nullptr;
  }
  // It is raised with SetObject, which, like `raise_from_error`, chains any exception already
  // being handled.
  PyErr_SetObject(state->unsupported_message, exc.get());
  return nullptr;
}

}  // namespace lorvex
