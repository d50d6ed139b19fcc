// McapWriter: the core's MCAP writer bound to a sink, a callable taking each piece of the file as
// bytes, in order. `lorvex.McapWriter` (python/lorvex/writer.py) is the interface users meet.
#pragma once

#include "module_state.hpp"

namespace lorvex {

// Adds the McapWriter class to `module`. Returns -1 with an exception set on failure.
int register_writer(PyObject* module, ModuleState* state);

}  // namespace lorvex
