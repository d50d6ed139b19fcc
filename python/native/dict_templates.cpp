#include "dict_templates.hpp"

#include <cstdint>

// CPython 3.11 to 3.13 lay out a dict's keys table as below (combined tables of str keys hold
// key/value pairs after the index array). 3.10 has no str-only tables and keeps inserting; the
// free-threaded build puts a mutex into the header and shares tables between threads, so it keeps
// inserting too.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define LORVEX_DICT_TEMPLATES 1
#else
#define LORVEX_DICT_TEMPLATES 0
#endif

namespace lorvex::dict_template {

namespace {

#if LORVEX_DICT_TEMPLATES

struct KeysTable {
  Py_ssize_t dk_refcnt;
  std::uint8_t dk_log2_size;
  std::uint8_t dk_log2_index_bytes;
  std::uint8_t dk_kind;
  std::uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[1];  // 1 << dk_log2_index_bytes bytes, then the entries
};

constexpr std::uint8_t kUnicodeKeys = 1;  // DICT_KEYS_UNICODE

KeysTable* table_of(PyObject* dict) {
  return reinterpret_cast<KeysTable*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

Entry* entries_of(KeysTable* t) {
  return reinterpret_cast<Entry*>(t->dk_indices + (std::size_t{1} << t->dk_log2_index_bytes));
}

// Whether `dict` is laid out as assumed and holds exactly `keys`, in order, with None values.
// Each field is checked for plausibility before it is used to find the entries, so a different
// layout is refused rather than read out of bounds.
bool holds(PyObject* dict, PyObject* const* keys, std::size_t count) {
  const auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values != nullptr || d->ma_keys == nullptr ||
      d->ma_used != static_cast<Py_ssize_t>(count)) {
    return false;
  }
  KeysTable* t = table_of(dict);
  // Indices are 1, 2, 4 or 8 bytes each, for a table of at least `count` slots.
  if (t->dk_kind != kUnicodeKeys || t->dk_log2_size > 30 ||
      (std::size_t{1} << t->dk_log2_size) < count || t->dk_log2_index_bytes < t->dk_log2_size ||
      t->dk_log2_index_bytes > t->dk_log2_size + 3 ||
      t->dk_nentries != static_cast<Py_ssize_t>(count) || t->dk_usable < 0 ||
      t->dk_usable > (Py_ssize_t{1} << t->dk_log2_size)) {
    return false;
  }
  const Entry* e = entries_of(t);
  for (std::size_t k = 0; k < count; ++k) {
    if (e[k].key != keys[k] || e[k].value != Py_None) return false;
  }
  return true;
}

#endif

}  // namespace

bool supported() { return LORVEX_DICT_TEMPLATES != 0; }

PyObject* make(PyObject* const* keys, std::size_t count, bool& error) {
  error = false;
#if LORVEX_DICT_TEMPLATES
  if (count == 0) return nullptr;
  PyRef tmpl = PyRef::steal(PyDict_New());
  if (!tmpl) {
    error = true;
    return nullptr;
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (!PyUnicode_CheckExact(keys[k]) || PyDict_SetItem(tmpl.get(), keys[k], Py_None) < 0) {
      error = PyErr_Occurred() != nullptr;
      return nullptr;
    }
  }
  if (!holds(tmpl.get(), keys, count)) return nullptr;  // duplicate keys, or another layout
  // A copy must clone the table rather than share or rebuild it.
  PyRef copy = PyRef::steal(PyDict_Copy(tmpl.get()));
  if (!copy) {
    error = true;
    return nullptr;
  }
  if (table_of(copy.get()) == table_of(tmpl.get()) || !holds(copy.get(), keys, count)) {
    return nullptr;
  }
  return tmpl.release();
#else
  (void)keys;
  (void)count;
  return nullptr;
#endif
}

PyObject* instantiate(PyObject* tmpl, Entry*& entries) {
#if LORVEX_DICT_TEMPLATES
  PyObject* dict = PyDict_Copy(tmpl);
  if (dict == nullptr) return nullptr;
  KeysTable* t = table_of(dict);
  if (t->dk_nentries != reinterpret_cast<PyDictObject*>(tmpl)->ma_used) {
    Py_DECREF(dict);
    PyErr_SetString(PyExc_SystemError, "dict template copied into an unexpected layout");
    return nullptr;
  }
  entries = entries_of(t);
  return dict;
#else
  (void)tmpl;
  (void)entries;
  PyErr_SetString(PyExc_SystemError, "dict templates are not available");
  return nullptr;
#endif
}

}  // namespace lorvex::dict_template
