/*
 * Renders text for error messages: quote escapes input so it reads unambiguously between double
 * quotes, and hex formats the numeric escapes quote emits.
 */
#include "dravik/base/text.hpp"

namespace dravik::base {

std::string quote(std::string_view text) {
  std::string out;
  // Two extra bytes cover the quotes; escapes may grow the string past this.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\\u{" + hex(static_cast<unsigned char>(c), 1, false) + "}";
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string hex(std::uint64_t value, int digits, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    // Digits come out lowest first and are prepended; the do-while yields "0" for zero, and
    // padding then widens, e.g. hex(0xA, 3, false) is "00a".
    out.insert(out.begin(), alphabet[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < digits) out.insert(out.begin(), '0');
  return out;
}

}  // namespace dravik::base
