// Dicts with a fixed list of str keys, made by copying a template and filling the copy's values
// in key order.
//
// Inserting into a fresh dict looks every key up before it stores it, which is most of what
// building a decoded struct costs. A template holds the keys once, in order, with None for every
// value; `PyDict_Copy` clones its table in one piece and the values are then stored straight into
// the clone's entries. That needs the interpreter's dict table layout, which is not public: it is
// used only on the CPython versions whose layout is known here, and only after it was checked on
// the template itself and on one copy of it. Everywhere else `make` declines and callers insert.
#pragma once

#include <cstddef>

#include "py_ref.hpp"

namespace lorvex::dict_template {

// One slot of a filled dict: its key and value, in insertion order.
struct Entry {
  PyObject* key;
  PyObject* value;
};

// Whether this interpreter's dict layout is one templates know (decided at compile time; `make`
// still checks every template it builds).
bool supported();

// A template for dicts of `count` keys (exact str objects), or null when templates cannot be used
// here (this interpreter, duplicate keys, an unexpected layout); `error` tells a failure with an
// exception set apart from that.
PyObject* make(PyObject* const* keys, std::size_t count, bool& error);

// A new dict with the template's keys, every value None, and its first entry in `entries`. Store
// a value by replacing the None in `entries[k].value` (releasing the None). The dict starts out
// untracked by the garbage collector: whoever stores a value the collector tracks must track it.
PyObject* instantiate(PyObject* tmpl, Entry*& entries);

}  // namespace lorvex::dict_template
