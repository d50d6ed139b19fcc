/*
 * Builds `array.array` objects that hold a copy of decoded numeric data. The `array` type and its
 * `frombytes` are fetched into the module state once, and a one-element prototype array is cached
 * for each scalar. Small results are copied from a cached array of the right length and their
 * buffer is overwritten. Larger ones start as an empty array and take the bytes through
 * `frombytes` over a read-only memoryview. Elements are byte-reversed in place afterwards when a
 * swap is asked for.
 */
#include "arrays.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace lorvex {

namespace {

using dravik::Scalar;

// The `array` typecode of each scalar (none for Bool, which never comes as a numeric array).
constexpr std::string_view kTypecodes = "?bhiqBHIQfd";
// The scalar's value indexes this string, so it needs exactly one typecode per scalar.
static_assert(kTypecodes.size() == dravik::kScalarCount);

// Past this size the data is appended to an empty array in one copy; below it, repeating a
// one-element prototype and overwriting the elements costs fewer calls than the data costs bytes.
constexpr std::size_t kRepeatLimit = 16 * 1024;

// Fetches `array.array` and its `frombytes` only on the first call, then builds `array(typecode,
// [0])` for `code`; the state keeps strong references to all three. Returns false with the
// exception set, and if the prototype fails the type stays cached for the next try.
bool load_array_module(ModuleState* state, std::size_t code) {
  if (state->array_type == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("array"));
    if (!module) return false;
    PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), "array"));
    if (!type) return false;
    PyRef frombytes = PyRef::steal(PyObject_GetAttrString(type.get(), "frombytes"));
    if (!frombytes) return false;
    state->array_type = type.release();
    state->array_frombytes = frombytes.release();
  }
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!zero) return false;
  PyRef items = PyRef::steal(PyList_New(1));
  if (!items) return false;
  // PyList_SET_ITEM steals the reference, which is why `zero` is released into it.
  PyList_SET_ITEM(items.get(), 0, zero.release());
  // "s#" with a length of 1 passes only the one typecode character at `code`, not the rest of the
  // string.
  PyObject* proto = PyObject_CallFunction(state->array_type, "s#O", &kTypecodes[code],
                                          static_cast<Py_ssize_t>(1), items.get());
  if (proto == nullptr) return false;
  state->array_prototypes[code] = proto;
  return true;
}

// Reverses each `width`-byte group in place; with width 4 and size 8 it reverses bytes 0–3 and
// then 4–7.
void swap_elements(char* p, std::size_t size, std::size_t width) {
  for (std::size_t at = 0; at + width <= size; at += width) std::reverse(p + at, p + at + width);
}

}  // namespace

PyObject* new_numeric_array(ModuleState* state, Scalar element, const void* data, std::size_t size,
                            bool swap) {
  const std::size_t code = dravik::scalar_value(element);
  // A non-number element, or a byte count that is not a whole number of elements (6 bytes of
  // 4-byte elements), raises SystemError.
  if (!dravik::is_number(element) || size % dravik::scalar_width(element) != 0) {
    PyErr_SetString(PyExc_SystemError, "numeric array with an unknown element type or size");
    return nullptr;
  }
  if (state->array_prototypes[code] == nullptr && !load_array_module(state, code)) return nullptr;
  PyObject* proto = state->array_prototypes[code];
  const std::size_t width = dravik::scalar_width(element);
  const bool repeat = size <= kRepeatLimit;
  const std::size_t count = size / width;
  PyRef array;
  // For 12 bytes of 4-byte elements, count is 3: the prototype repeated 3 times is built once and
  // cached, and every later call copies it.
  if (repeat && count <= ModuleState::kSizedArrays) {
    PyObject*& sized = state->array_sized[code][count];
    if (sized == nullptr) sized = PySequence_Repeat(proto, static_cast<Py_ssize_t>(count));
    if (sized == nullptr) return nullptr;
    // The copy through the type's own repeat slot: the generic entry adds checks made here.
    array = PyRef::steal(Py_TYPE(sized)->tp_as_sequence->sq_repeat(sized, 1));
  } else {
    // A repeat count of 0 gives an empty array with the right typecode, which `frombytes` then
    // fills.
    array = PyRef::steal(PySequence_Repeat(proto, repeat ? static_cast<Py_ssize_t>(count) : 0));
  }
  // Zero bytes return the empty array without touching its buffer.
  if (!array || size == 0) return array.release();
  if (repeat) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE) < 0) return nullptr;
    std::memcpy(view.buf, data, size);
    if (swap) swap_elements(static_cast<char*>(view.buf), size, width);
    PyBuffer_Release(&view);
    return array.release();
  }
  // The memoryview only borrows `data`, which therefore has to stay valid until `frombytes`
  // returns; `frombytes` copies the bytes.
  PyRef view =
      PyRef::steal(PyMemoryView_FromMemory(const_cast<char*>(static_cast<const char*>(data)),
                                           static_cast<Py_ssize_t>(size), PyBUF_READ));
  if (!view) return nullptr;
  PyObject* args[2] = {array.get(), view.get()};
  PyRef done = PyRef::steal(PyObject_Vectorcall(state->array_frombytes, args, 2, nullptr));
  if (!done) return nullptr;
  if (swap) {
    Py_buffer out;
    if (PyObject_GetBuffer(array.get(), &out, PyBUF_WRITABLE) < 0) return nullptr;
    swap_elements(static_cast<char*>(out.buf), size, width);
    PyBuffer_Release(&out);
  }
  return array.release();
}

}  // namespace lorvex
