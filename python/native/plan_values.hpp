// Python values straight from a decoding plan, without the walker's sink interface.
#pragma once

#include "dravik/wire/plan.hpp"
#include "module_state.hpp"

namespace lorvex {

// What a codec prepares once for its plan: a pair of a tuple of the plan's member names as
// interned strings, then "sec" and "nsec" for time values, and a tuple of dict templates (one per
// struct shape of the plan, then one for time values; None where a shape has none) or None where
// templates are not available or `templates` is false. Null with an exception set on failure.
PyObject* prepare_plan(const dravik::wire::plan::Plan& plan, bool templates);

// Decodes `payload` with `plan` into a new dict, using what `prepare_plan` made.
// When the plan does not take the payload, `handled` is false and nothing is raised: the caller
// decodes with the walker. Otherwise the result, or null with the Python failure raised.
PyObject* decode_planned(ModuleState* state, const dravik::wire::plan::Plan& plan,
                         PyObject* prepared, dravik::wire::Bytes payload, bool& handled);

}  // namespace lorvex
