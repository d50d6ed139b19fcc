// read_summary and McapSummary: one summary read, shared by the cursors over its file.
#pragma once

#include "module_state.hpp"

namespace lorvex {

// Adds the McapSummary class and the read_summary function; -1 with an exception set.
int register_summary(PyObject* module, ModuleState* state);

}  // namespace lorvex
