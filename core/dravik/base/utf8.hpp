// UTF-8 validation (strict, with the position of the first invalid byte) and lossy conversion
// (each invalid sequence replaced by U+FFFD, maximal subparts as Unicode recommends).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::base {

struct Utf8Error {
  std::size_t valid_up_to;               // bytes before the first invalid sequence
  std::optional<std::size_t> error_len;  // its length; absent when the input ends mid-sequence
};

// Absent when `bytes` is valid UTF-8.
[[nodiscard]] std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] std::string render_utf8_error(const Utf8Error& error);

// Appends `bytes` to `out`, replacing every invalid sequence with U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// True when `bytes` is valid; fast path for the common case before a lossy conversion.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The same verdict byte by byte, without the SIMD library (for builds that leave it out).
[[nodiscard]] bool is_valid_utf8_scalar(std::string_view bytes) noexcept;

}  // namespace dravik::base
