// Forwards the core's log records to Python `logging`: target "a::b::c" becomes logger "a.b.c".
//
// The core holds one sink for the whole process, installed by the first import of this module
// and never replaced. It keeps no Python object: a record goes to the module state of the call
// that is running on the emitting thread (`CallScope`, edge.hpp), and so to that module's
// interpreter and `logging`. Re-importing the module, or importing it in several interpreters,
// therefore needs no second sink, and every module object keeps working for as long as it lives.
// Records emitted outside any call of this module (the core has no threads of its own, so none
// are) are dropped.
//
// Each record asks its logger `isEnabledFor` before the core formats it, so level changes made
// in Python are followed (logging caches that answer itself and drops the cache when a level
// changes) and no text is built for a disabled logger.
#pragma once

#include "module_state.hpp"

namespace lorvex {

// Imports `logging` into `state` and installs the core sink (admitting debug and above) unless
// this module installed it before. Returns -1 with an exception set when logging cannot be
// imported or another sink holds the core's slot.
int install_log_bridge(ModuleState* state);

// Registers with the interpreter's `atexit` the callback that, before the interpreter finalizes,
// stops records of threads that gave the lock away (a thread taking the lock back while the
// interpreter finalizes is ended inside the core's log call, which aborts the process) and lets
// those already under way finish. The callback keeps `module` alive until it has run. Returns -1
// with an exception set.
int register_log_exit(PyObject* module);

}  // namespace lorvex
