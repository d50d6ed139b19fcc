// RosCdrCodec: one channel decoder built from a schema, decoding payloads into Python values.
#pragma once

#include "module_state.hpp"

namespace lorvex {

// Creates the RosCdrCodec type and adds it to `module`; -1 with an exception set on failure.
int register_codec(PyObject* module, ModuleState* state);

}  // namespace lorvex
