#include "plan_values.hpp"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "dict_templates.hpp"

namespace lorvex {

namespace {

namespace plan = dravik::wire::plan;

class PlanValueBuilder {
 public:
  PlanValueBuilder(ModuleState* state, const plan::Plan& plan, PyObject* prepared)
      : state_(state),
        plan_(plan),
        keys_(PySequence_Fast_ITEMS(PyTuple_GET_ITEM(prepared, 0))),
        time_keys_(keys_ + plan.names.size()),
        templates_(PyTuple_GET_ITEM(prepared, 1) == Py_None
                       ? nullptr
                       : PySequence_Fast_ITEMS(PyTuple_GET_ITEM(prepared, 1))) {}
  PlanValueBuilder(const PlanValueBuilder&) = delete;
  PlanValueBuilder& operator=(const PlanValueBuilder&) = delete;
  ~PlanValueBuilder() { Py_XDECREF(root_); }

  bool start() {
    Open open{};
    root_ = new_struct(plan_.root_fields, 0, open);
    if (root_ == nullptr) return false;
    return push(open);
  }
  PyObject* take() { return std::exchange(root_, nullptr); }

  bool begin_struct(std::uint32_t name, std::uint32_t fields, std::uint32_t shape) {
    Open open{};
    PyObject* dict = new_struct(fields, shape, open);
    return attach(name, dict) && push(open);
  }
  bool end_struct() { return pop(); }
  bool begin_list(std::uint32_t name, std::uint64_t count) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    return attach(name, list) && push(Open{list, 0, static_cast<Py_ssize_t>(count), nullptr});
  }
  bool end_list() { return pop(); }

  bool boolean(std::uint32_t name, bool v) {
    return attach(name, Py_NewRef(v ? Py_True : Py_False));
  }
  bool int_value(std::uint32_t name, std::int64_t v) {
    return attach(name, PyLong_FromLongLong(v));
  }
  bool uint_value(std::uint32_t name, std::uint64_t v) {
    return attach(name, PyLong_FromUnsignedLongLong(v));
  }
  bool float_value(std::uint32_t name, double v) { return attach(name, PyFloat_FromDouble(v)); }

  // Text that is not UTF-8 goes back to the walker, which replaces what does not decode.
  bool string(std::uint32_t name, std::string_view text) {
    return attach(name,
                  text.size() <= kShortText && is_ascii(text) ? ascii_str(text) : utf8_str(text));
  }

  // A dict of "sec" and "nsec", from the template after the plan's struct shapes.
  bool time(std::uint32_t name, std::uint32_t sec, std::uint32_t nsec) {
    Open open{};
    PyObject* dict = new_struct(2, static_cast<std::uint32_t>(plan_.structs.size()), open);
    if (!attach(name, dict)) return false;
    return store(open, 0, PyLong_FromUnsignedLong(sec)) &&
           store(open, 1, PyLong_FromUnsignedLong(nsec));
  }

  bool numeric_array(std::uint32_t name, dravik::Scalar code, const std::uint8_t* data,
                     std::size_t bytes, bool swap) {
    return attach(name, new_numeric_array(state_, code, data, bytes, swap));
  }

 private:
  struct Open {
    PyObject* container;            // borrowed: held by its parent, or by root_
    Py_ssize_t next;                // the next list item or template entry to fill
    Py_ssize_t size;                // items or entries
    dict_template::Entry* entries;  // a dict from a template; null for lists and inserted dicts
  };

  // A dict for a struct of `shape`, copied from its template when it has one.
  PyObject* new_struct(std::uint32_t fields, std::uint32_t shape, Open& open) {
    PyObject* tmpl = templates_ != nullptr ? templates_[shape] : Py_None;
    PyObject* dict =
        tmpl != Py_None ? dict_template::instantiate(tmpl, open.entries) : new_dict(fields);
    open.container = dict;
    open.size = fields;
    return dict;
  }

  // Takes the new reference `value` into the innermost container.
  bool attach(std::uint32_t name, PyObject* value) {
    if (value == nullptr) return false;
    Open& top = stack_[depth_ - 1];
    if (top.entries != nullptr || name == plan::kNoName) {
      if (top.next >= top.size) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_SystemError, "decoding plan delivered more values than counted");
        return false;
      }
      if (top.entries == nullptr) {
        PyList_SET_ITEM(top.container, top.next++, value);
        return true;
      }
      // A template's dict is untracked; it must be tracked once it holds a container, as an
      // insert would have done, or the collector could not see cycles through it.
      if (PyType_IS_GC(Py_TYPE(value)) && !PyObject_GC_IsTracked(top.container)) {
        PyObject_GC_Track(top.container);
      }
      fill(top.entries[top.next++], value);
      return true;
    }
    return set(top.container, keys_[name], value);
  }

  // Stores the new reference `value` as time member `k` of the dict `open` was made for.
  bool store(const Open& open, std::size_t k, PyObject* value) {
    if (value == nullptr) return false;
    if (open.entries == nullptr) return set(open.container, time_keys_[k], value);
    fill(open.entries[k], value);
    return true;
  }

  // Stores the new reference `value` in place of a template's None.
  static void fill(dict_template::Entry& entry, PyObject* value) {
    PyObject* none = entry.value;
    entry.value = value;
    Py_DECREF(none);
  }

  bool push(const Open& open) {
    if (depth_ == kMaxDepth) {
      PyErr_SetString(PyExc_SystemError, "decoding plan nests deeper than its bound");
      return false;
    }
    stack_[depth_++] = open;
    return true;
  }
  bool pop() {
    if (depth_ <= 1) {
      PyErr_SetString(PyExc_SystemError, "decoding plan closed more containers than it opened");
      return false;
    }
    const Open& top = stack_[depth_ - 1];
    // A struct left short would keep None for its last members.
    if (top.entries != nullptr && top.next != top.size) {
      PyErr_SetString(PyExc_SystemError, "decoding plan delivered fewer values than counted");
      return false;
    }
    --depth_;
    return true;
  }

  // Short ASCII text (frame ids, names, labels) is copied into a new str directly; the UTF-8
  // decoder's own checks cost more than the text.
  static constexpr std::size_t kShortText = 64;
  static bool is_ascii(std::string_view text) {
    unsigned char any = 0;
    for (const char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
  }
  static PyObject* ascii_str(std::string_view text) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
    return str;
  }
  static PyObject* utf8_str(std::string_view text) {
    PyObject* str =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (str == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
    return str;
  }

  // A dict sized for `fields` members, so that filling it never grows it.
  static PyObject* new_dict(std::uint32_t fields) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_NewPresized(fields);
#else
    (void)fields;
    return PyDict_New();
#endif
  }

  static bool set(PyObject* dict, PyObject* key, PyObject* value) {
    if (value == nullptr) return false;
#if PY_VERSION_HEX < 0x030D0000
    // The keys are exact str objects whose hash was computed when they were prepared.
    const int rc =
        _PyDict_SetItem_KnownHash(dict, key, value, reinterpret_cast<PyASCIIObject*>(key)->hash);
#else
    const int rc = PyDict_SetItem(dict, key, value);
#endif
    Py_DECREF(value);
    return rc == 0;
  }

  // The root, then at most one container per level a plan may nest.
  static constexpr std::size_t kMaxDepth = dravik::wire::walk::kMaxNesting + 2;

  ModuleState* state_;
  const plan::Plan& plan_;
  PyObject* const* keys_;       // per plan name
  PyObject* const* time_keys_;  // "sec", "nsec"
  PyObject* const* templates_;  // per plan struct, then time's: a dict template or None
  PyObject* root_ = nullptr;
  Open stack_[kMaxDepth];  // only the first `depth_` entries are ever read
  std::size_t depth_ = 0;
};

}  // namespace

namespace {

// A dict template per struct shape of the plan, then one for time values; None for a shape that
// cannot have one (duplicate member names), or instead of the tuple where templates are not
// available at all.
PyRef templates_for(const plan::Plan& plan, PyObject* keys) {
  const std::size_t count = plan.structs.size() + 1;
  PyRef templates = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!templates) return templates;
  PyObject* const* names = PySequence_Fast_ITEMS(keys);
  std::vector<PyObject*> members;
  bool any = false;
  for (std::size_t k = 0; k < count; ++k) {
    members.clear();
    if (k < plan.structs.size()) {
      for (const std::uint32_t name : plan.structs[k]) members.push_back(names[name]);
    } else {
      members.assign(names + plan.names.size(), names + plan.names.size() + 2);
    }
    bool error = false;
    PyObject* tmpl = dict_template::make(members.data(), members.size(), error);
    if (error) return PyRef();
    any = any || tmpl != nullptr;
    PyTuple_SET_ITEM(templates.get(), static_cast<Py_ssize_t>(k),
                     tmpl != nullptr ? tmpl : Py_NewRef(Py_None));
  }
  if (!any) return PyRef::steal(Py_NewRef(Py_None));
  return templates;
}

}  // namespace

PyObject* prepare_plan(const plan::Plan& plan, bool templates) {
  const std::size_t count = plan.names.size();
  PyRef keys = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count + 2)));
  if (!keys) return nullptr;
  for (std::size_t k = 0; k < count + 2; ++k) {
    const std::string_view name = k < count ? plan.names[k] : k == count ? "sec" : "nsec";
    PyObject* str =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
    if (str == nullptr) return nullptr;
    PyUnicode_InternInPlace(&str);
    PyTuple_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(k), str);
    // Cached in the str from now on; decoding passes it along instead of asking again.
    if (PyObject_Hash(str) == -1) return nullptr;
  }
  PyRef made = templates ? templates_for(plan, keys.get()) : PyRef::steal(Py_NewRef(Py_None));
  if (!made) return nullptr;
  return PyTuple_Pack(2, keys.get(), made.get());
}

PyObject* decode_planned(ModuleState* state, const plan::Plan& plan, PyObject* prepared,
                         dravik::wire::Bytes payload, bool& handled) {
  PlanValueBuilder builder(state, plan, prepared);
  if (builder.start() && plan::run(plan, payload, builder)) {
    handled = true;
    return builder.take();
  }
  handled = PyErr_Occurred() != nullptr;
  return nullptr;
}

}  // namespace lorvex
