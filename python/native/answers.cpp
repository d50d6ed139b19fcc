#include "answers.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "arguments.hpp"
#include "py_ref.hpp"

namespace lorvex {

PyObject* answer_bytes(PyObject* answer) {
  if (PyBytes_Check(answer)) return Py_NewRef(answer);
  Py_buffer view;
  if (!PyObject_CheckBuffer(answer) || PyObject_GetBuffer(answer, &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    args::wrong_type_named("read_bytes must return bytes, not ", answer);
    return nullptr;
  }
  PyObject* copy = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
  PyBuffer_Release(&view);
  return copy;
}

dravik::base::SharedBytes LentAnswers::lend(PyObject* bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
  // The queue is reached through the deleter, so an answer given back after its cursor object
  // settled for the last time is still queued safely (and then kept: a leak, never a crash).
  std::shared_ptr<const void> owner(Py_NewRef(bytes), [returned = returned_](const void* object) {
    std::lock_guard lock(returned->mutex);
    returned->objects.push_back(static_cast<PyObject*>(const_cast<void*>(object)));
  });
  return dravik::base::SharedBytes(std::span<const std::uint8_t>(data, size), std::move(owner));
}

void LentAnswers::settle() noexcept {
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(returned_->mutex);
    objects.swap(returned_->objects);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace lorvex
