#include "dravik/base/json_reader.hpp"

#include <algorithm>
#include <cstring>

namespace dravik::base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the digits of an integer literal (sign removed) lie outside the range the DOM
// reads: above 2^63 for negative literals, above 2^64 - 1 for the others.
bool beyond_64_bits(std::string_view digits, bool negative) {
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// simdjson 3.0's DOM refuses integer literals beyond 64 bits ("Problem while parsing a number"),
// while they are to be read as floats. Such literals get a ".0" so the DOM parses them as
// doubles, correctly rounded. Absent when no literal needed it. Text inside strings is skipped;
// anything malformed is left for the DOM to refuse.
std::optional<std::string> widen_big_integers(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const bool negative = c == '-';
    const std::size_t start = i + (negative ? 1 : 0);
    std::size_t end = start;
    while (end < text.size() && is_digit(text[end])) ++end;
    const bool integer =
        end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    if (integer && end > start && beyond_64_bits(text.substr(start, end - start), negative)) {
      if (!out) out.emplace();
      out->append(text.substr(copied, end - copied));
      out->append(".0");
      copied = end;
    }
    i = end;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.' || text[i] == 'e' ||
                               text[i] == 'E' || text[i] == '+' || text[i] == '-')) {
      ++i;
    }
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::expected<simdjson::dom::element, std::string> parse_json_document(
    simdjson::dom::parser& parser, std::string_view text) {
  simdjson::dom::element root;
  auto error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    if (auto widened = widen_big_integers(text)) {
      error = parser.parse(widened->data(), widened->size()).get(root);
    }
  }
  if (error) return std::unexpected(std::string(simdjson::error_message(error)));
  return root;
}

void sorted_json_members(simdjson::dom::object object, std::vector<JsonMember>& out) {
  out.clear();
  for (auto field : object) out.push_back({field.key, field.value});
  // Stable, so equal keys keep document order and the last one is the one to keep.
  std::stable_sort(out.begin(), out.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  std::size_t kept = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k + 1 < out.size() && out[k + 1].key == out[k].key) continue;
    out[kept++] = out[k];
  }
  out.resize(kept);
}

std::optional<simdjson::dom::element> json_member(simdjson::dom::object object,
                                                  std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (auto field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

}  // namespace dravik::base
