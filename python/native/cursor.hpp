// open_mcap_file and McapCursor.
#pragma once

#include <memory>

#include "module_state.hpp"

namespace dravik::batch {
class FileSummary;
}

namespace lorvex {

// Adds the open_mcap_file function (its __module__ is "lorvex"); -1 with an exception set.
int register_open_mcap_file(PyObject* module, ModuleState* state);

// open_mcap_file's call, given its positional and keyword arguments, for a cursor that starts from
// `summary` when that serves the request (null: the cursor reads the summary itself).
// `decode_protobuf` sets the request's setting of that name; open_mcap_file never does.
PyObject* open_channel(ModuleState* state, PyObject* args, PyObject* kwargs,
                       std::shared_ptr<const dravik::batch::FileSummary> summary,
                       bool decode_protobuf = false);

// Creates the internal-fault exception and adds the McapCursor class; -1 with an exception set.
int register_cursor(PyObject* module, ModuleState* state);

}  // namespace lorvex
