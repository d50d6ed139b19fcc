// Byte order of fixed-width values (integers and floats alike) read from or written to bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace dravik::base {

// `v` with its bytes in reverse order.
template <class T>
[[nodiscard]] T swap_bytes(T v) {
  static_assert(std::is_trivially_copyable_v<T> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
  if constexpr (sizeof(T) > 1) {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    U u;
    std::memcpy(&u, &v, sizeof(T));
    u = std::byteswap(u);
    std::memcpy(&v, &u, sizeof(T));
  }
  return v;
}

// The little-endian value at `p` (any alignment).
template <class T>
[[nodiscard]] T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = swap_bytes(v);
  return v;
}

// Writes `v` little-endian at `out` (any alignment).
template <class T>
void store_le(char* out, T v) {
  if constexpr (std::endian::native == std::endian::big) v = swap_bytes(v);
  std::memcpy(out, &v, sizeof(T));
}

}  // namespace dravik::base
