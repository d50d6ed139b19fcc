// Forwards the core's log records to Python `logging`: target "a::b::c" becomes logger "a.b.c".
#pragma once

#include "py_ref.hpp"

namespace lorvex {

// Imports `logging` and installs the process-wide core sink (admitting debug and above).
// Returns -1 with an exception set when logging cannot be imported or a sink is already
// installed in this process.
int install_log_bridge();

}  // namespace lorvex
