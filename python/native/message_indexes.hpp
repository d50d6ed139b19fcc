// message_index_times: what the message indexes after a chunk say of each channel in it.
#pragma once

#include "module_state.hpp"

namespace lorvex {

// Adds the message_index_times function; -1 with an exception set.
int register_message_indexes(PyObject* module, ModuleState* state);

}  // namespace lorvex
