// CRC-32 as MCAP defines it (zlib's: reflected 0xEDB88320, initial value and final inversion all
// ones), computed incrementally. A stored value of 0 in a file means "not computed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dravik::base {

// The CRC of `data` continued from `crc`, the CRC of everything before it (0 for no bytes).
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc,
                                         std::span<const std::uint8_t> data) noexcept;

class Crc32 {
 public:
  void update(std::span<const std::uint8_t> data) noexcept { value_ = crc32_update(value_, data); }
  [[nodiscard]] std::uint32_t value() const noexcept { return value_; }

 private:
  std::uint32_t value_ = 0;  // the CRC of every byte passed to update so far
};

}  // namespace dravik::base
