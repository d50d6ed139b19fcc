/*
 * Validates UTF-8 strictly and converts invalid input lossily. simdjson's whole-buffer check
 * decides the common valid case; only when it fails does a walk with sequence_at find where the
 * input goes wrong, either to report the first error or to replace each maximal invalid subpart
 * with U+FFFD. is_valid_utf8_scalar runs the same walk with no simdjson call.
 */
#include "dravik/base/utf8.hpp"

#include <simdjson.h>

namespace dravik::base {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad_len` set to the length of the
// maximal invalid subpart (0 when the input ends inside a sequence that could still be valid).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t need;
  // Range for the second byte; the lead byte narrows it to refuse overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and a lone continuation byte never start a sequence, so this byte alone is
    // the invalid subpart.
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      // Truncated but well formed so far: E2 82 at the end of input gives bad_len 0.
      bad_len = 0;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The lead and its k-1 valid continuations form the maximal subpart: E2 41 gives 1, E2 82 41
      // gives 2.
      bad_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

bool is_valid_utf8_scalar(std::string_view bytes) noexcept {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
  if (is_valid_utf8(bytes)) return std::nullopt;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      // A bad_len of 0 becomes an absent error_len, which render_utf8_error reports as an
      // incomplete sequence.
      return Utf8Error{i, bad == 0 ? std::nullopt : std::optional<std::size_t>(bad)};
    }
    i += n;
  }
  return std::nullopt;
}

std::string render_utf8_error(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    out.append(bytes);
    return;
  }
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  std::size_t run_start = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = sequence_at(bytes, i, bad);
    if (n != 0) {
      i += n;
      continue;
    }
    // The valid run since the last error is copied in one append rather than sequence by sequence.
    out.append(bytes.substr(run_start, i - run_start));
    out.append(kReplacement);
    // An input that ends inside a sequence loses the whole tail to one replacement.
    i = bad == 0 ? bytes.size() : i + bad;
    // The next run starts after the replaced bytes, so with E2 41 the A is kept after a single
    // U+FFFD.
    run_start = i;
  }
  out.append(bytes.substr(run_start));
}

}  // namespace dravik::base
