// McapMultiCursor: several channels of one file in one pass.
#pragma once

#include <memory>

#include "module_state.hpp"

namespace dravik::mcap {
class FileSummary;
}

namespace lorvex {

// A read of several channels over `read_bytes`: `reads` is a sequence of dicts of open_mcap_file's
// keywords (read_bytes and file_size apart), one per channel, that share their limits. The
// McapMultiCursor, stepped to its schemas, or null with an exception set.
PyObject* open_many(ModuleState* state, PyObject* read_bytes, PyObject* reads,
                    PyObject* file_size, bool decode_protobuf,
                    std::shared_ptr<const dravik::mcap::FileSummary> summary);

// Adds the McapMultiCursor class; -1 with an exception set.
int register_multi_cursor(PyObject* module, ModuleState* state);

}  // namespace lorvex
