// `array.array` values for decoded numeric arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravik/base/scalar.hpp"
#include "module_state.hpp"

namespace lorvex {

// A new array of `element` numbers holding a copy of `size` bytes of little-endian elements at
// `data`, or of big-endian ones swapped when `swap`. Null with an exception set on failure.
PyObject* new_numeric_array(ModuleState* state, dravik::Scalar element, const void* data,
                            std::size_t size, bool swap);

}  // namespace lorvex
