// The fixed-width scalar types, in one order for every layer: schema primitives
// (`schema::PrimitiveKind`), decoding plan operations (`wire::OpKind`), the elements of numeric
// arrays handed to sinks, and Arrow's primitive columns (`arrow::TypeId`) all begin with these
// values, defined from this enum, so one converts to another without a table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dravik {

enum class Scalar : std::uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
};

inline constexpr std::size_t kScalarCount = 11;

// The value of `s` as the first enumerators of the enums that begin with the scalars.
[[nodiscard]] constexpr std::uint8_t scalar_value(Scalar s) noexcept {
  return static_cast<std::uint8_t>(s);
}

// Bytes one value takes on the wire and in a numeric array (a Bool takes one).
[[nodiscard]] constexpr std::size_t scalar_width(Scalar s) noexcept {
  constexpr std::size_t kWidths[kScalarCount] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
  return kWidths[scalar_value(s)];
}

// Int8..Float64: the scalars delivered as numeric arrays.
[[nodiscard]] constexpr bool is_number(Scalar s) noexcept { return s != Scalar::Bool; }

}  // namespace dravik
