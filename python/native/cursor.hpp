// open_mcap_file and McapCursor.
#pragma once

#include "module_state.hpp"

namespace lorvex {

// Adds the open_mcap_file function (its __module__ is "lorvex"); -1 with an exception set.
int register_open_mcap_file(PyObject* module, ModuleState* state);

// Creates the internal-fault exception and adds the McapCursor class; -1 with an exception set.
int register_cursor(PyObject* module, ModuleState* state);

}  // namespace lorvex
