// The exception family every core failure surfaces as: CodecError (a ValueError), its subclass
// UnsupportedMessage, the ErrorCode enum and the DecodeAbort value class.
//
// This is the one place a core failure becomes exception text: a core `Error` is rendered once,
// by `Error::render` ("{code}[ context]: {message}"), and nothing on the way adds to it. Callers
// hand over the `Error` (or, on the single-message path, the `DecodeFailure`) as it is.
#pragma once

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

// Sets the Python error indicator from a failure of the single-message path (RosCdrCodec): an
// UnsupportedMessage whose str() is the bare text, with code unsupported_materialization and no
// context, for a member the decoder refuses; otherwise the exception of
// `error_from_message_decode_failure`. Always returns null; call with the interpreter lock held.
PyObject* raise_from_message_failure(ModuleState* state, const dravik::DecodeFailure& failure);

}  // namespace lorvex
