#include "plan_values.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "arrays.hpp"

namespace lorvex {

namespace {

namespace plan = dravik::decode::wire::plan;

class PlanValueBuilder {
 public:
  PlanValueBuilder(ModuleState* state, const plan::Plan& plan, PyObject* prepared)
      : state_(state),
        keys_(PySequence_Fast_ITEMS(prepared)),
        time_keys_(keys_ + plan.names.size()) {}
  PlanValueBuilder(const PlanValueBuilder&) = delete;
  PlanValueBuilder& operator=(const PlanValueBuilder&) = delete;
  ~PlanValueBuilder() { Py_XDECREF(root_); }

  bool start(std::uint32_t root_fields) {
    root_ = new_dict(root_fields);
    if (root_ == nullptr) return false;
    return push(root_);
  }
  PyObject* take() { return std::exchange(root_, nullptr); }

  bool begin_struct(std::uint32_t name, std::uint32_t fields) {
    PyObject* dict = new_dict(fields);
    return attach(name, dict) && push(dict);
  }
  bool end_struct() { return pop(); }
  bool begin_list(std::uint32_t name, std::uint64_t count) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    return attach(name, list) && push(list);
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
    return attach(name, text.size() <= kShortText && is_ascii(text) ? ascii_str(text)
                                                                     : utf8_str(text));
  }

  bool time(std::uint32_t name, std::uint32_t sec, std::uint32_t nsec) {
    PyObject* dict = PyDict_New();
    if (!attach(name, dict)) return false;
    return set(dict, time_keys_[0], PyLong_FromUnsignedLong(sec)) &&
           set(dict, time_keys_[1], PyLong_FromUnsignedLong(nsec));
  }

  bool numeric_array(std::uint32_t name, std::uint8_t code, const std::uint8_t* data,
                     std::size_t bytes, bool swap) {
    return attach(name, new_numeric_array(state_, code, data, bytes, swap));
  }

 private:
  struct Open {
    PyObject* container;  // borrowed: held by its parent, or by root_
    Py_ssize_t next;      // lists: the next slot to fill
  };

  // Takes the new reference `value` into the innermost container.
  bool attach(std::uint32_t name, PyObject* value) {
    if (value == nullptr) return false;
    Open& top = stack_[depth_ - 1];
    if (name == plan::kNoName) {
      if (!PyList_CheckExact(top.container) || top.next >= PyList_GET_SIZE(top.container)) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_SystemError, "decoding plan delivered more list items than counted");
        return false;
      }
      PyList_SET_ITEM(top.container, top.next++, value);
      return true;
    }
    return set(top.container, keys_[name], value);
  }

  bool push(PyObject* container) {
    if (depth_ == kMaxDepth) {
      PyErr_SetString(PyExc_SystemError, "decoding plan nests deeper than its bound");
      return false;
    }
    stack_[depth_++] = Open{container, 0};
    return true;
  }
  bool pop() {
    if (depth_ <= 1) {
      PyErr_SetString(PyExc_SystemError, "decoding plan closed more containers than it opened");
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
  static constexpr std::size_t kMaxDepth = dravik::decode::wire::walk::kMaxNesting + 2;

  ModuleState* state_;
  PyObject* const* keys_;       // per plan name
  PyObject* const* time_keys_;  // "sec", "nsec"
  PyObject* root_ = nullptr;
  Open stack_[kMaxDepth];  // only the first `depth_` entries are ever read
  std::size_t depth_ = 0;
};

}  // namespace

PyObject* prepare_plan(const plan::Plan& plan) {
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
  return keys.release();
}

PyObject* decode_planned(ModuleState* state, const plan::Plan& plan, PyObject* prepared,
                         dravik::decode::wire::Bytes payload, bool& handled) {
  PlanValueBuilder builder(state, plan, prepared);
  if (builder.start(plan.root_fields) && plan::run(plan, payload, builder)) {
    handled = true;
    return builder.take();
  }
  handled = PyErr_Occurred() != nullptr;
  return nullptr;
}

}  // namespace lorvex
