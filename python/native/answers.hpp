// read_bytes answers lent to the core without a copy.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dravik/base/shared_bytes.hpp"
#include "module_state.hpp"

namespace lorvex {

// The answer of a read_bytes call as a bytes object (a new reference): a bytes object itself, any
// other contiguous buffer (bytearray, memoryview, mmap slice) copied once, since a mutable buffer
// could change under a core that reads answers in place. Null with TypeError ("read_bytes must
// return bytes, not ...") for anything else, or MemoryError.
PyObject* answer_bytes(PyObject* answer);

// The core reads a bytes answer in place and drops it once it is done with it, which may happen
// during a step, on a thread that has given the interpreter lock away. Dropping one therefore
// only queues the object; the driver gives queued objects back while it holds the lock.
class LentAnswers {
 public:
  LentAnswers() : returned_(std::make_shared<Returned>()) {}

  // A view of the bytes object `bytes` that holds a new reference to it.
  [[nodiscard]] dravik::base::SharedBytes lend(PyObject* bytes);

  // Releases the objects the core has given back; call with the interpreter lock held.
  void settle() noexcept;

 private:
  struct Returned {
    std::mutex mutex;
    std::vector<PyObject*> objects;
  };
  std::shared_ptr<Returned> returned_;
};

}  // namespace lorvex
