// Small text helpers shared by error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::base {

// `text` as a double-quoted literal with backslash escapes for quotes, backslashes and control
// characters, so text taken from input is unambiguous inside a message.
[[nodiscard]] std::string quote(std::string_view text);

// `value` as exactly `digits` hexadecimal digits (upper or lower case), zero-padded.
[[nodiscard]] std::string hex(std::uint64_t value, int digits, bool upper);

}  // namespace dravik::base
