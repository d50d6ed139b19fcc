/*
 * Converts Python arguments into C++ values for the native module, raising TypeError or ValueError
 * whose text starts with a lead built from the argument's name and, when given, its function. Each
 * converter returns false with a Python error set, and name_type_error re-raises a TypeError the
 * interpreter already raised with that lead added. The list converters share to_list, which
 * refuses str and converts items one by one, so paths are lists of name lists. BytesArg keeps a
 * buffer view only for objects that are not exact bytes and releases it in its destructor.
 */
#include "arguments.hpp"

#include <string>

#include "edge.hpp"

namespace lorvex::args {

namespace {

// "argument 'name': " or "func() argument 'name' ", ready to take the message.
std::string lead(const Arg& arg) {
  // Empty when the argument has no name, so messages then start with the text alone; with func "f"
  // and name "x" the lead is "f() argument 'x' ", and without func it is "argument 'x': ".
  std::string out;
  if (arg.name == nullptr) return out;
  if (arg.func != nullptr) {
    out = std::string(arg.func) + "() argument '" + arg.name + "' ";
  } else {
    out = std::string("argument '") + arg.name + "': ";
  }
  return out;
}

// A sequence converted item by item; a str itself is refused (it is not taken as a list of its
// characters). `what` names the items in the refusal.
template <class Item, class Convert>
bool to_list(PyObject* obj, const Arg& arg, const char* what, const char* expected,
             std::vector<Item>& out, Convert convert) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%sa str cannot be taken as a list of %s", lead(arg).c_str(),
                 what);
    return false;
  }
  // Objects with neither an iterator slot nor the sequence protocol are refused up front with the
  // expected type named; the rest go to PySequence_Fast, whose iteration may still raise.
  if (Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
    return wrong_type(arg, expected, obj);
  }
  PyRef items = PyRef::steal(PySequence_Fast(obj, "not iterable"));
  if (!items) {
    name_type_error(arg);  // raised while iterating
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  // Cleared before the first item, so after a failure out holds the items converted so far.
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Item item;
    if (!convert(PySequence_Fast_GET_ITEM(items.get(), i), arg, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// Only int and its subclasses pass; objects that merely define __index__ are refused here, unlike
// in to_index.
bool is_int(PyObject* obj, const Arg& arg) {
  if (PyLong_Check(obj)) return true;
  // The interpreter's own wording for a value that is no integer.
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
               Py_TYPE(obj)->tp_name);
  name_type_error(arg);
  return false;
}

}  // namespace

bool wrong_type(const Arg& arg, const char* expected, PyObject* obj, const char* verb) {
  // With func "f", name "x" and verb "be", a float gives "f() argument 'x' must be str, not
  // float".
  const std::string text = lead(arg) + "must " + verb + " " + expected + ", not ";
  PyErr_Format(PyExc_TypeError, "%s%.200s", text.c_str(), Py_TYPE(obj)->tp_name);
  return false;
}

void name_type_error(const Arg& arg) {
  // Only a pending TypeError is renamed; other errors, and arguments without a name, leave the
  // raised exception as it is.
  if (arg.name == nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef exc = PyRef::steal(take_raised_exception());
  PyRef text = PyRef::steal(exc ? PyObject_Str(exc.get()) : nullptr);
  if (!text) return;
  PyErr_Format(PyExc_TypeError, "%s%U", lead(arg).c_str(), text.get());
}

bool to_text(PyObject* obj, const Arg& arg, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return wrong_type(arg, "str", obj);
  Py_ssize_t n = 0;
  // The view points into the str's cached UTF-8 buffer and is valid only while obj lives; the
  // std::string overload copies it.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &n);
  if (utf8 == nullptr) {
    name_type_error(arg);
    return false;
  }
  out = std::string_view(utf8, static_cast<std::size_t>(n));
  return true;
}

bool to_text(PyObject* obj, const Arg& arg, std::string& out) {
  std::string_view view;
  if (!to_text(obj, arg, view)) return false;
  out.assign(view);
  return true;
}

bool to_names(PyObject* obj, const Arg& arg, std::vector<std::string>& out) {
  return to_list(
      obj, arg, "field names; pass a list", "a sequence of str", out,
      [](PyObject* item, const Arg& a, std::string& text) { return to_text(item, a, text); });
}

bool to_paths(PyObject* obj, const Arg& arg, std::vector<std::vector<std::string>>& out) {
  return to_list(obj, arg, "paths; pass a list of lists", "a sequence of paths", out,
                 [](PyObject* item, const Arg& a, std::vector<std::string>& names) {
                   return to_names(item, a, names);
                 });
}

bool to_u64(PyObject* obj, const Arg& arg, std::uint64_t& out) {
  if (!is_int(obj, arg)) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // All bits set is also a valid result, so only a pending error marks failure; negative and
  // too-large values raise OverflowError here without the argument's lead.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_i64(PyObject* obj, const Arg& arg, std::int64_t& out) {
  if (!is_int(obj, arg)) return false;
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_index(PyObject* obj, const Arg& arg, std::uint64_t& out) {
  // PyNumber_Index accepts any object with __index__, so such objects pass here, unlike in to_u64.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    name_type_error(arg);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool is_instance(PyObject* obj, PyObject* type, const Arg& arg, const char* class_name) {
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return true;
  // None is named as the value 'None' rather than by its type name.
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "%s'None' is not an instance of '%s'", lead(arg).c_str(),
                 class_name);
  } else {
    PyErr_Format(PyExc_TypeError, "%s'%.200s' object is not an instance of '%s'", lead(arg).c_str(),
                 Py_TYPE(obj)->tp_name, class_name);
  }
  return false;
}

bool is_pair(PyObject* obj, const Arg& arg) {
  if (!PyTuple_Check(obj)) return wrong_type(arg, "tuple", obj);
  // This ValueError does not carry the argument's lead.
  if (PyTuple_GET_SIZE(obj) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                 PyTuple_GET_SIZE(obj));
    return false;
  }
  return true;
}

bool wrong_type_named(const char* prefix, PyObject* obj) {
  // Uses the type's __name__; if that lookup fails, its own error stays set and false is returned.
  PyRef name =
      PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "%s%U", prefix, name.get());
  return false;
}

BytesArg::~BytesArg() {
  if (held_) PyBuffer_Release(&view_);
}

bool BytesArg::convert(PyObject* obj, const Arg& arg) {
  // Exact bytes are read in place without acquiring a view; subclasses and other buffers go
  // through PyObject_GetBuffer.
  if (PyBytes_CheckExact(obj)) {
    data_ = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    return true;
  }
  // str is refused before a buffer is asked for; an error from GetBuffer is cleared and replaced
  // by the wrong-type message.
  if (PyUnicode_Check(obj) || PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    return wrong_type(arg, "bytes", obj);
  }
  // Tells the destructor that a view must be released.
  held_ = true;
  data_ = static_cast<const std::uint8_t*>(view_.buf);
  size_ = static_cast<std::size_t>(view_.len);
  return true;
}

}  // namespace lorvex::args
