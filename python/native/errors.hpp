// The exception family every core failure surfaces as: CodecError (a ValueError), its subclass
// UnsupportedMessage, the ErrorCode enum and the DecodeAbort value class.
#pragma once

#include <string_view>

#include "dravik/base/error.hpp"
#include "module_state.hpp"

namespace lorvex {

// Creates CodecError, UnsupportedMessage, ErrorCode and DecodeAbort and adds them to `module`.
// Returns -1 with an exception set on failure.
int register_errors(PyObject* module, ModuleState* state);

// Builds the exception for a core error: UnsupportedMessage for unsupported_materialization with
// a row number, CodecError otherwise; str() is the rendered error and the attributes carry its
// context. Returns a new reference, or the Python exception raised while building it.
PyObject* exception_from_error(ModuleState* state, const dravik::Error& error);

// Sets the Python error indicator from a core error; always returns null for convenience. Call
// with the interpreter lock held.
PyObject* raise_from_error(ModuleState* state, const dravik::Error& error);

// An UnsupportedMessage with the bare text, code unsupported_materialization and no context.
PyObject* raise_unsupported_message(ModuleState* state, std::string_view text);

}  // namespace lorvex
