// McapMultiCursor: several channels of one file in one pass.
#pragma once

#include <memory>
#include <vector>

#include "dravik/mcap/read_request.hpp"
#include "module_state.hpp"

namespace dravik::mcap {
class FileSummary;
}

namespace lorvex {

// A read of several channels over `read_bytes` (callable), one request per channel, each carrying
// the file size, sharing their limits. The McapMultiCursor, stepped to its schemas, or null with
// an exception set.
PyObject* open_many(ModuleState* state, PyObject* read_bytes,
                    std::vector<dravik::mcap::ReadRequest> requests,
                    std::shared_ptr<const dravik::mcap::FileSummary> summary);

// Adds the McapMultiCursor class; -1 with an exception set.
int register_multi_cursor(PyObject* module, ModuleState* state);

}  // namespace lorvex
