/*
 * Forwards CRC-32 updates to libdeflate, returning the running value unchanged for empty input.
 */
#include "dravik/base/crc32.hpp"

#include <libdeflate.h>

namespace dravik::base {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) noexcept {
  if (data.empty()) return crc;
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace dravik::base
