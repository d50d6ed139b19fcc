// The argument classes of open_mcap_file: TimestampSource, Projection, ChannelId, TopicName and
// DecodeLimits. Each wraps the core record of the same meaning, immutable, compared by value,
// unhashable.
#include "request.hpp"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "dravik/base/text.hpp"
#include "edge.hpp"
#include "errors.hpp"

namespace lorvex {

// The "replace" error handler substitutes U+FFFD for each invalid UTF-8 sequence, so text from a
// file never raises UnicodeDecodeError here; null comes only from other failures such as memory.
PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* names_list(const std::vector<std::string>& names) {
  // PyList_SET_ITEM steals each item; if one conversion fails midway, the PyRef frees the list,
  // whose not-yet-filled slots are null, which list deallocation tolerates.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* item = text_object(names[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

using args::Arg;
using dravik::DecodeLimits;
using dravik::FieldPath;

// ---- the value-object pattern shared by the five classes ---------------------------------------

template <class Record>
struct ValueObject {
  // Same layout as ReadRequestObject: the record follows the header, built in new_value and
  // destroyed in value_dealloc.
  PyObject_HEAD Record value;
};

// Valid only when self is an instance of the type made for this Record; the as_* functions below
// check this first.
template <class Record>
Record& value_of(PyObject* self) {
  return reinterpret_cast<ValueObject<Record>*>(self)->value;
}

template <class Record>
void value_dealloc(PyObject* self) {
  value_of<Record>(self).~Record();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A new instance of `type` holding `value`.
template <class Record>
PyObject* new_value(PyTypeObject* type, Record&& value) {
  // On allocation failure nothing has been moved, so the caller's value is destroyed normally.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&value_of<Record>(self)) Record(std::move(value));
  return self;
}

template <class Record>
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  // None of the five types can be subclassed, so a ChannelId compared with a TopicName gets
  // NotImplemented and == falls back to identity, giving False.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  const bool equal = value_of<Record>(self) == value_of<Record>(other);
  return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* repr_object(const std::string& text) { return text_object(text); }

// Builds a repr-style list of quoted names: the path a, b gives "[" + quote(a) + ", " + quote(b) +
// "]", and an empty path gives "[]".
std::string quoted_list(const FieldPath& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += dravik::base::quote(names[i]);
  }
  return out + "]";
}

// The same one level up: each path is rendered with quoted_list and the results joined with ", ".
std::string quoted_paths(const std::vector<FieldPath>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_list(paths[i]);
  }
  return out + "]";
}

// A list of lists of str, mirroring names_list; a failure frees everything already built through
// the outer PyRef.
PyObject* paths_list(const std::vector<FieldPath>& paths) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(paths.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PyObject* item = names_list(paths[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// ---- TimestampSource -------------------------------------------------------------------------

using TimestampSource = dravik::TimestampSource;

// `kind` is required; `path` and `unit` may be given positionally or by keyword, and None for
// either means absent. The converters check only types: whether the combination is valid is
// decided by make_timestamp_source, whose error is raised through raise_from_error.
PyObject* ts_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"kind", "path", "unit", nullptr};
  PyObject *kind_obj, *path_obj = Py_None, *unit_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:TimestampSource",
                                   const_cast<char**>(kKeywords), &kind_obj, &path_obj,
                                   &unit_obj)) {
    return nullptr;
  }
  std::string_view kind;
  if (!args::to_text(kind_obj, Arg{"kind"}, kind)) return nullptr;
  std::optional<FieldPath> path;
  // emplace() creates an empty FieldPath for to_names to fill, so a given path turns the optional
  // on before conversion; on failure the function returns at once.
  if (path_obj != Py_None && !args::to_names(path_obj, Arg{"path"}, path.emplace())) {
    return nullptr;
  }
  std::optional<std::string_view> unit;
  if (unit_obj != Py_None && !args::to_text(unit_obj, Arg{"unit"}, unit.emplace())) {
    return nullptr;
  }
  auto source = dravik::make_timestamp_source(kind, path, unit);
  if (!source) return raise_from_error(state_from_type(type), source.error());
  return new_value(type, std::move(*source));
}

PyObject* ts_kind(PyObject* self, void*) {
  return text_object(dravik::timestamp_kind_name(value_of<TimestampSource>(self).kind));
}

// The path is reported only for schema_field; for the other kinds the getter returns None whatever
// the record's path holds.
PyObject* ts_path(PyObject* self, void*) {
  const TimestampSource& v = value_of<TimestampSource>(self);
  if (v.kind != dravik::TimestampKind::schema_field) Py_RETURN_NONE;
  return names_list(v.path);
}

PyObject* ts_unit(PyObject* self, void*) {
  const TimestampSource& v = value_of<TimestampSource>(self);
  if (!v.unit) Py_RETURN_NONE;
  return text_object(dravik::timestamp_unit_name(*v.unit));
}

// Mirrors the constructor: kind first, then path only for schema_field and unit only when set, so
// a message_log_time source with no unit prints just its quoted kind.
PyObject* ts_repr(PyObject* self) {
  const TimestampSource& v = value_of<TimestampSource>(self);
  std::string out = "TimestampSource(" + dravik::base::quote(dravik::timestamp_kind_name(v.kind));
  if (v.kind == dravik::TimestampKind::schema_field) out += ", path=" + quoted_list(v.path);
  if (v.unit) out += ", unit=" + dravik::base::quote(dravik::timestamp_unit_name(*v.unit));
  return repr_object(out + ")");
}

PyGetSetDef kTsGetSet[] = {
    {"kind", guard<ts_kind>, nullptr,
     "The kind: \"message_log_time\", \"message_publish_time\" or \"schema_field\".", nullptr},
    {"path", guard<ts_path>, nullptr,
     "The field path of a `schema_field` source; `None` for the other kinds.", nullptr},
    {"unit", guard<ts_unit>, nullptr,
     "\"s\", \"ms\", \"us\" or \"ns\", or `None` when none was given.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kTsDoc =
    "TimestampSource(kind, path=None, unit=None)\n--\n\n"
    "Where each row's timestamp comes from: the message log time, its publish\n"
    "time, or a field of the message (`schema_field`, with `path` naming it and\n"
    "`unit` its unit). Checked when built: a bad kind, unit or path raises\n"
    "`CodecError` with `invalid_configuration`.";

// ---- Projection ------------------------------------------------------------------------------

using Projection = dravik::Projection;

// Both arguments are keyword-only. A None include leaves the optional empty, meaning the whole
// message, while include=[] holds an empty path list, a different value; exclude has no such
// distinction, as None and [] both give an empty vector.
PyObject* projection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"include", "exclude", nullptr};
  PyObject *include_obj = Py_None, *exclude_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:Projection", const_cast<char**>(kKeywords),
                                   &include_obj, &exclude_obj)) {
    return nullptr;
  }
  Projection p;
  if (include_obj != Py_None && !args::to_paths(include_obj, Arg{"include"}, p.include.emplace())) {
    return nullptr;
  }
  if (exclude_obj != Py_None && !args::to_paths(exclude_obj, Arg{"exclude"}, p.exclude)) {
    return nullptr;
  }
  return new_value(type, std::move(p));
}

PyObject* projection_include(PyObject* self, void*) {
  const Projection& p = value_of<Projection>(self);
  if (!p.include) Py_RETURN_NONE;
  return paths_list(*p.include);
}

PyObject* projection_exclude(PyObject* self, void*) {
  return paths_list(value_of<Projection>(self).exclude);
}

// Prints only what is set, with a comma only when both parts appear: a default projection prints
// Projection().
PyObject* projection_repr(PyObject* self) {
  const Projection& p = value_of<Projection>(self);
  std::string out = "Projection(";
  if (p.include) out += "include=" + quoted_paths(*p.include);
  if (!p.exclude.empty()) {
    if (p.include) out += ", ";
    out += "exclude=" + quoted_paths(p.exclude);
  }
  return repr_object(out + ")");
}

PyGetSetDef kProjectionGetSet[] = {
    {"include", guard<projection_include>, nullptr,
     "The paths to keep (each a list of field names), or `None` for the whole message.", nullptr},
    {"exclude", guard<projection_exclude>, nullptr, "The paths to leave out.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kProjectionDoc =
    "Projection(*, include=None, exclude=None)\n--\n\n"
    "Which fields become columns: `include` paths (each a list of field names;\n"
    "`None` keeps the whole message) minus the `exclude` paths. Checked when a\n"
    "cursor opens.";

// ---- ChannelId and TopicName ------------------------------------------------------------------

using ChannelIdSelector = dravik::mcap::ChannelIdSelector;
using TopicSelector = dravik::mcap::TopicSelector;

// to_index does the integer conversion; the range check is here because the selector holds a
// 16-bit id: 65535 is accepted, 65536 raises OverflowError.
PyObject* channel_id_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"channel_id", nullptr};
  PyObject* id_obj;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ChannelId", const_cast<char**>(kKeywords),
                                   &id_obj)) {
    return nullptr;
  }
  std::uint64_t id = 0;
  if (!args::to_index(id_obj, Arg{"channel_id"}, id)) return nullptr;
  if (id > 0xffff) {
    return PyErr_Format(PyExc_OverflowError, "channel_id %llu does not fit an unsigned 16-bit id",
                        static_cast<unsigned long long>(id));
  }
  return new_value(type, ChannelIdSelector{static_cast<std::uint16_t>(id)});
}

PyObject* channel_id_value(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(value_of<ChannelIdSelector>(self).id);
}

PyObject* channel_id_repr(PyObject* self) {
  return repr_object("ChannelId(" + std::to_string(value_of<ChannelIdSelector>(self).id) + ")");
}

PyGetSetDef kChannelIdGetSet[] = {
    {"channel_id", guard<channel_id_value>, nullptr, "The channel id, 0 to 65,535.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kChannelIdDoc =
    "ChannelId(channel_id)\n--\n\n"
    "Selects the channel whose Channel record has this id.";

// The topic is required; schema_name may be positional or keyword, and None leaves it absent, so
// TopicName("t") equals TopicName("t", None).
PyObject* topic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"topic_name", "schema_name", nullptr};
  PyObject *topic_obj, *schema_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:TopicName", const_cast<char**>(kKeywords),
                                   &topic_obj, &schema_obj)) {
    return nullptr;
  }
  TopicSelector t;
  if (!args::to_text(topic_obj, Arg{"topic_name"}, t.topic)) return nullptr;
  if (schema_obj != Py_None &&
      !args::to_text(schema_obj, Arg{"schema_name"}, t.schema_name.emplace())) {
    return nullptr;
  }
  return new_value(type, std::move(t));
}

PyObject* topic_name(PyObject* self, void*) {
  return text_object(value_of<TopicSelector>(self).topic);
}

PyObject* topic_schema_name(PyObject* self, void*) {
  const TopicSelector& t = value_of<TopicSelector>(self);
  if (!t.schema_name) Py_RETURN_NONE;
  return text_object(*t.schema_name);
}

PyObject* topic_repr(PyObject* self) {
  const TopicSelector& t = value_of<TopicSelector>(self);
  std::string out = "TopicName(" + dravik::base::quote(t.topic);
  if (t.schema_name) out += ", schema_name=" + dravik::base::quote(*t.schema_name);
  return repr_object(out + ")");
}

PyGetSetDef kTopicGetSet[] = {
    {"topic_name", guard<topic_name>, nullptr, "The topic of the channel to read.", nullptr},
    {"schema_name", guard<topic_schema_name>, nullptr,
     "The schema name that narrows the choice, or `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kTopicDoc =
    "TopicName(topic_name, schema_name=None)\n--\n\n"
    "Selects the channel on `topic_name`, narrowed to the one whose schema is\n"
    "named `schema_name` when that is given.";

// ---- DecodeLimits ----------------------------------------------------------------------------

struct LimitField {
  // One table entry per limit: exactly one of `u64` and `u32` is non-null, chosen by the
  // limit_field overload that matches the member's type.
  const char* name;
  std::uint64_t DecodeLimits::* u64;
  std::uint32_t DecodeLimits::* u32;
};

constexpr LimitField limit_field(const char* name, std::uint64_t DecodeLimits::* member) {
  return {name, member, nullptr};
}
constexpr LimitField limit_field(const char* name, std::uint32_t DecodeLimits::* member) {
  return {name, nullptr, member};
}

// DRAVIK_DECODE_LIMITS calls LORVEX_LIMIT once per limit, and #field turns each member name into
// the keyword and attribute name; the table follows the order of that list, which drives repr and
// the attribute table.
#define LORVEX_LIMIT(type, field, ...) limit_field(#field, &DecodeLimits::field),
constexpr std::array<LimitField, dravik::kDecodeLimitCount> kLimitFields = {
    DRAVIK_DECODE_LIMITS(LORVEX_LIMIT)};
#undef LORVEX_LIMIT

// A 32-bit field is widened, so callers handle every limit as uint64.
std::uint64_t limit_value(const DecodeLimits& limits, const LimitField& f) {
  return f.u64 != nullptr ? limits.*f.u64 : limits.*f.u32;
}

PyObject* limits_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The keyword dict is read directly instead of through the interpreter's parser, so positional
  // arguments are refused here by hand.
  if (PyTuple_GET_SIZE(args) != 0) {
    return PyErr_Format(PyExc_TypeError, "DecodeLimits() takes no positional arguments (%zd given)",
                        PyTuple_GET_SIZE(args));
  }
  // Starting from the native preset is why DecodeLimits() equals DecodeLimits.native(); each
  // keyword then replaces one field.
  DecodeLimits limits = dravik::native_limits();
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // A dict keeps the order the keywords were passed in.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t n = 0;
      // Keys of a keyword dict are str, so this fails only for a string that cannot be encoded to
      // UTF-8, with the exception already set.
      const char* name = PyUnicode_AsUTF8AndSize(key, &n);
      if (name == nullptr) return nullptr;
      const std::string_view key_text(name, static_cast<std::size_t>(n));
      const LimitField* field = nullptr;
      // A linear scan of the table by name; an unknown keyword leaves field null and raises
      // TypeError below.
      for (const LimitField& f : kLimitFields) {
        if (key_text == f.name) field = &f;
      }
      if (field == nullptr) {
        const std::string message =
            "DecodeLimits() got an unexpected keyword argument " + dravik::base::quote(key_text);
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return nullptr;
      }
      // Conversion failures are raised as they come: the message already names no argument.
      std::uint64_t v = 0;
      // to_index refuses values it cannot convert to an unsigned 64-bit integer with its own
      // message, which names no argument since Arg{} is empty.
      if (!args::to_index(value, Arg{}, v)) return nullptr;
      if (field->u64 != nullptr) {
        limits.*(field->u64) = v;
      } else if (v > 0xffffffffULL) {
        return PyErr_Format(PyExc_OverflowError, "%s %llu does not fit an unsigned 32-bit integer",
                            field->name, static_cast<unsigned long long>(v));
      } else {
        limits.*(field->u32) = static_cast<std::uint32_t>(v);
      }
    }
  }
  return new_value(type, std::move(limits));
}

// METH_CLASS passes the class as the first argument, so native() builds an instance of the class
// it is called on.
PyObject* limits_native(PyObject* type, PyObject*) {
  return new_value(reinterpret_cast<PyTypeObject*>(type), dravik::native_limits());
}

// The closure is the LimitField pointer set by make_limits_getset, so this one getter serves every
// limit.
PyObject* limits_get(PyObject* self, void* closure) {
  const auto* field = static_cast<const LimitField*>(closure);
  return PyLong_FromUnsignedLongLong(limit_value(value_of<DecodeLimits>(self), *field));
}

// Lists every limit in table order, including those still at their native value, as name=number
// with no quoting.
PyObject* limits_repr(PyObject* self) {
  const DecodeLimits& limits = value_of<DecodeLimits>(self);
  std::string out = "DecodeLimits(";
  for (std::size_t i = 0; i < kLimitFields.size(); ++i) {
    if (i > 0) out += ", ";
    out += kLimitFields[i].name;
    out += '=';
    out += std::to_string(limit_value(limits, kLimitFields[i]));
  }
  return repr_object(out + ")");
}

// Value-initialising `out` leaves its last element all null, the sentinel the interpreter needs at
// the end of a getset table; entries have no setter and no docstring, and the closure points into
// kLimitFields, which limits_get only reads, so the const_cast is never written through.
std::array<PyGetSetDef, kLimitFields.size() + 1> make_limits_getset() {
  std::array<PyGetSetDef, kLimitFields.size() + 1> out{};
  for (std::size_t i = 0; i < kLimitFields.size(); ++i) {
    out[i] = PyGetSetDef{kLimitFields[i].name, guard<limits_get>, nullptr, nullptr,
                         const_cast<LimitField*>(&kLimitFields[i])};
  }
  return out;
}
std::array<PyGetSetDef, kLimitFields.size() + 1> kLimitsGetSet = make_limits_getset();

PyMethodDef kLimitsMethods[] = {
    {"native", method<limits_native>(), METH_NOARGS | METH_CLASS,
     "native()\n--\n\n"
     "The native preset, `open_mcap_file`'s default: every field at its\n"
     "upper bound, except 65,536 rows per batch."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kLimitsDoc =
    "DecodeLimits(**limits)\n--\n\n"
    "Bounds on every quantity a file's bytes control. Each keyword is named\n"
    "after the limit it sets; `DecodeLimits()` is the native preset,\n"
    "`DecodeLimits.native()`, and keyword arguments replace single fields (an\n"
    "unknown keyword raises `TypeError`). Every value is checked when a cursor\n"
    "opens: one out of range, such as one above its upper bound, raises\n"
    "`CodecError` with `invalid_configuration`.";

// ---- type specs ------------------------------------------------------------------------------

template <class Record>
PyType_Spec make_spec(const char* name, PyType_Slot* slots) {
  // Each instance's size covers the header plus the Record; there is no item size and no
  // Py_TPFLAGS_BASETYPE, so none of these types can be subclassed.
  return PyType_Spec{name, static_cast<int>(sizeof(ValueObject<Record>)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
}

// Expands to the six slots common to every value class; the list is left open so a class can
// append its own slots, as DecodeLimits does with Py_tp_methods, before the {0, nullptr}
// terminator.
#define LORVEX_VALUE_SLOTS(Record, new_fn, repr_fn, getset, doc)                                \
  {Py_tp_new, slot<new_fn>()}, {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<Record>)}, \
      {Py_tp_richcompare, slot<value_richcompare<Record>>()}, {Py_tp_repr, slot<repr_fn>()},    \
      {Py_tp_getset, getset}, {                                                                 \
    Py_tp_doc, const_cast<char*>(doc)                                                           \
  }

PyType_Slot kTsSlots[] = {LORVEX_VALUE_SLOTS(TimestampSource, ts_new, ts_repr, kTsGetSet, kTsDoc),
                          {0, nullptr}};
PyType_Slot kProjectionSlots[] = {LORVEX_VALUE_SLOTS(Projection, projection_new, projection_repr,
                                                     kProjectionGetSet, kProjectionDoc),
                                  {0, nullptr}};
PyType_Slot kChannelIdSlots[] = {
    LORVEX_VALUE_SLOTS(ChannelIdSelector, channel_id_new, channel_id_repr, kChannelIdGetSet,
                       kChannelIdDoc),
    {0, nullptr}};
PyType_Slot kTopicSlots[] = {
    LORVEX_VALUE_SLOTS(TopicSelector, topic_new, topic_repr, kTopicGetSet, kTopicDoc),
    {0, nullptr}};
PyType_Slot kLimitsSlots[] = {
    LORVEX_VALUE_SLOTS(DecodeLimits, limits_new, limits_repr, kLimitsGetSet.data(), kLimitsDoc),
    {Py_tp_methods, kLimitsMethods},
    {0, nullptr}};
#undef LORVEX_VALUE_SLOTS

PyType_Spec kTsSpec = make_spec<TimestampSource>("lorvex.TimestampSource", kTsSlots);
PyType_Spec kProjectionSpec = make_spec<Projection>("lorvex.Projection", kProjectionSlots);
PyType_Spec kChannelIdSpec = make_spec<ChannelIdSelector>("lorvex.ChannelId", kChannelIdSlots);
PyType_Spec kTopicSpec = make_spec<TopicSelector>("lorvex.TopicName", kTopicSlots);
PyType_Spec kLimitsSpec = make_spec<DecodeLimits>("lorvex.DecodeLimits", kLimitsSlots);

// The reference from PyType_FromModuleAndSpec is kept in the module state slot, and
// PyModule_AddObjectRef adds a second one for the module attribute.
int add_type(PyObject* module, PyType_Spec* spec, PyObject*& slot, const char* name) {
  slot = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (slot == nullptr) return -1;
  return PyModule_AddObjectRef(module, name, slot);
}

}  // namespace

int register_argument_classes(PyObject* module, ModuleState* state) {
  // Stops at the first failure; types already created stay in the module state.
  if (add_type(module, &kTsSpec, state->timestamp_source_type, "TimestampSource") < 0 ||
      add_type(module, &kProjectionSpec, state->projection_type, "Projection") < 0 ||
      add_type(module, &kChannelIdSpec, state->channel_id_type, "ChannelId") < 0 ||
      add_type(module, &kTopicSpec, state->topic_name_type, "TopicName") < 0 ||
      add_type(module, &kLimitsSpec, state->decode_limits_type, "DecodeLimits") < 0) {
    return -1;
  }
  return 0;
}

// Each as_* function returns a pointer into the object's storage, or null with no exception for
// any other type, so the pointer must not outlive obj.
const dravik::TimestampSource* as_timestamp_source(ModuleState* state, PyObject* obj) {
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->timestamp_source_type))) {
    return nullptr;
  }
  return &value_of<TimestampSource>(obj);
}

const dravik::Projection* as_projection(ModuleState* state, PyObject* obj) {
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->projection_type))) {
    return nullptr;
  }
  return &value_of<Projection>(obj);
}

// The selector is built from the record rather than pointing to it, so it stays valid after obj is
// released; any other type, None included, gives nullopt.
std::optional<dravik::mcap::ChannelSelector> as_channel_selector(ModuleState* state,
                                                                 PyObject* obj) {
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->channel_id_type))) {
    return dravik::mcap::ChannelSelector(value_of<ChannelIdSelector>(obj));
  }
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->topic_name_type))) {
    return dravik::mcap::ChannelSelector(value_of<TopicSelector>(obj));
  }
  return std::nullopt;
}

const dravik::DecodeLimits* as_decode_limits(ModuleState* state, PyObject* obj) {
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(state->decode_limits_type))) {
    return nullptr;
  }
  return &value_of<DecodeLimits>(obj);
}

}  // namespace lorvex
