// The JSON reader shared by the JSON Schema parser and the JSON message decoder: simdjson's DOM
// with the value model both rely on.
//
// Numbers are unsigned 64-bit (only above the signed range), signed 64-bit or 64-bit floats;
// integers beyond the 64-bit ranges are read as the nearest float instead of refused. Object
// members are visited in ascending byte order of their keys, and of a key given twice only the
// last value is kept. Trailing text, invalid UTF-8 and nesting deeper than kMaxJsonDepth fail.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::base {

// Arrays and objects a document may nest; also bounds every recursion over a parsed document.
inline constexpr std::size_t kMaxJsonDepth = 1024;

struct JsonMember {
  std::string_view key;
  simdjson::dom::element value;
};

// Parses the whole of `text` with `parser`. The returned element and every view reached from it
// live until `parser` parses again or is destroyed. Fails with the reader's description.
[[nodiscard]] std::expected<simdjson::dom::element, std::string> parse_json_document(
    simdjson::dom::parser& parser, std::string_view text);

// Replaces `out` with the members of `object` in ascending byte order of their keys, keeping only
// the last value of a repeated key.
void sorted_json_members(simdjson::dom::object object, std::vector<JsonMember>& out);

// The value of the last member named `key`; absent when there is none.
[[nodiscard]] std::optional<simdjson::dom::element> json_member(simdjson::dom::object object,
                                                                std::string_view key);

}  // namespace dravik::base
