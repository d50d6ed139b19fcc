/*
 * Turns IDL schema text into the normalised text the parser reads, plus side tables, through a
 * fixed sequence of whole-text passes run by normalize_idl_text. Lines are filtered first, and
 * then comments and string contents are blanked, so the later keyword searches for "union",
 * "enum", "@value", "unsigned" and "wstring" never match inside them. Unions are rewritten into
 * structs, and their switch type and labelled arms go to union_arms. Enum "@value" numbering is
 * read into enum_value_tables before the annotations are deleted. Each pass keeps the newline
 * count of what it drops or replaces, so parse error line numbers still point into the original
 * text, though columns can shift. BracketIndex pairs brackets once per pass, so finding a closer
 * costs a binary search.
 */
#include "dravik/schema/idl_normalize.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "dravik/base/checked.hpp"

namespace dravik::schema {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kDiscriminator = kIdlDiscriminatorMember;
constexpr std::string_view kWString = kIdlWStringType;

// The white space set used by every pass here; vertical tab is not in it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

namespace idl_text {

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Text after the last "::", or the whole name when there is none: "a::b::Point" gives "Point".
std::string_view last_segment(std::string_view name) {
  const std::size_t at = name.rfind("::");
  return at == npos ? name : name.substr(at + 2);
}

// Reads a non-negative integer literal with an optional "+", in decimal or with a 0x, 0o or 0b
// prefix. A bare leading zero stays decimal, so "010" is 10, while "0x1F" is 31. A "-" sign, a
// stray character, an empty digit run as in "0x", or a value past 64 bits gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Hex letters are accepted above only to be refused here when the base is lower, so "0b12"
    // fails at the 2 and "12a" fails at the a.
    if (d >= base) return std::nullopt;
    // Overflow is checked at each step, so a long digit run fails instead of wrapping.
    auto scaled = base::checked_mul<std::uint64_t>(v, base);
    if (!scaled) return std::nullopt;
    auto sum = base::checked_add<std::uint64_t>(*scaled, d);
    if (!sum) return std::nullopt;
    v = *sum;
  }
  return v;
}

}  // namespace idl_text

namespace {

using idl_text::last_segment;
using idl_text::parse_unsigned;
using idl_text::trim;

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

// True when `word` starts at `at` and neither neighbour is an identifier character, so "union"
// matches in "union U" but not in "reunion" or "unions". `at` may equal the text size, where the
// comparison simply fails.
bool is_word_at(std::string_view s, std::size_t at, std::string_view word) {
  if (s.compare(at, word.size(), word) != 0) return false;
  if (at > 0 && is_ident_char(s[at - 1])) return false;
  const std::size_t end = at + word.size();
  return end >= s.size() || !is_ident_char(s[end]);
}

std::size_t find_word(std::string_view s, std::string_view word, std::size_t from) {
  // Each raw occurrence is tried in turn, one position on from the last, so a match inside a
  // longer identifier is skipped without missing a later real one.
  for (std::size_t at = s.find(word, from); at != npos; at = s.find(word, at + 1)) {
    if (is_word_at(s, at, word)) return at;
  }
  return npos;
}

// Every opening bracket of one kind with the position of the bracket closing it (counting nested
// pairs), built in one pass so that finding a closer never rescans the text.
class BracketIndex {
 public:
  // Openers are appended in text order, so pairs_ stays sorted by opener for the binary search in
  // closing(). A closer with no open opener is ignored, and an opener that is never closed keeps
  // npos.
  BracketIndex(std::string_view s, char opening, char closing) {
    std::vector<std::size_t> open;
    for (std::size_t at = 0; at < s.size(); ++at) {
      if (s[at] == opening) {
        open.push_back(pairs_.size());
        pairs_.emplace_back(at, npos);
      } else if (s[at] == closing && !open.empty()) {
        pairs_[open.back()].second = at;
        open.pop_back();
      }
    }
  }

  // The closer of the opener at `at`; npos when `at` holds no opener or it is never closed.
  [[nodiscard]] std::size_t closing(std::size_t at) const {
    // The first pair whose opener is at or after `at`; it answers only when that opener is exactly
    // `at`.
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair{at, std::size_t{0}});
    return it != pairs_.end() && it->first == at ? it->second : npos;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;  // (opener, closer), by opener
};

// The next ":" at or after `from` that is not part of a "::" pair; npos if none.
std::size_t single_colon(std::string_view s, std::size_t from) {
  for (std::size_t at = from; at < s.size(); ++at) {
    if (s[at] != ':') continue;
    // Both colons of a "::" are skipped, so "case Color::RED:" yields the final colon and not one
    // inside the scoped name.
    if (at + 1 < s.size() && s[at + 1] == ':') {
      ++at;
      continue;
    }
    return at;
  }
  return npos;
}

// The last run of identifier characters in `s`; empty if there is none.
std::string_view last_identifier(std::string_view s) {
  // Trailing non-identifier characters are skipped first, so "sequence<long> items;" gives
  // "items", but "x[3]" gives "3".
  std::size_t end = s.size();
  while (end > 0 && !is_ident_char(s[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && is_ident_char(s[start - 1])) --start;
  return s.substr(start, end - start);
}

std::size_t count_newlines(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }

// ---- normalisation ---------------------------------------------------------------------

std::string filter_lines(std::string_view text) {
  // Drops preprocessor lines, separator lines of three or more "=" and "IDL:" header lines, but
  // keeps each line's newline. A dropped line therefore leaves an empty line, and the line numbers
  // that follow do not shift.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == npos ? npos : end - start);
    const std::string_view t = trim(line);
    const bool separator = t.size() >= 3 && t.find_first_not_of('=') == npos;
    const bool header = t.size() >= 4 && t.starts_with("IDL:");
    if (!(t.starts_with("#") || separator || header)) out += line;
    if (end == npos) return out;
    out += '\n';
    start = end + 1;
  }
}

// A line comment vanishes up to its newline, and a block comment becomes one space plus its
// newlines. Inside a string, each character becomes a space and each backslash escape becomes two
// spaces, with the quotes kept, so an escaped quote never ends the string. An unterminated comment
// or string runs to the end of the text.
std::string strip_comments_and_strings(std::string_view text) {
  enum class State : std::uint8_t { Normal, LineComment, BlockComment, String };
  std::string out;
  out.reserve(text.size());
  State state = State::Normal;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    switch (state) {
      case State::Normal:
        if (c == '"') {
          out += c;
          state = State::String;
        } else if (c == '/' && next == '/') {
          ++at;
          state = State::LineComment;
        } else if (c == '/' && next == '*') {
          // A comment separates tokens like the white space it stands for.
          ++at;
          out += ' ';
          state = State::BlockComment;
        } else {
          out += c;
        }
        break;
      case State::LineComment:
        if (c == '\n') {
          out += c;
          state = State::Normal;
        }
        break;
      case State::BlockComment:
        if (c == '*' && next == '/') {
          ++at;
          state = State::Normal;
        } else if (c == '\n') {
          out += c;
        }
        break;
      case State::String:
        if (c == '"') {
          out += c;
          state = State::Normal;
        } else if (c == '\\' && at + 1 < text.size()) {
          ++at;
          // Two spaces, one for the backslash and one for the escaped character, keep the string's
          // width.
          out += "  ";
        } else {
          out += ' ';
        }
        break;
    }
  }
  return out;
}

// Each declaration takes the trimmed label texts of the "case X:" labels before it, and whether
// "default:" was among them. For "case 1: case 2: long a; default: string b;" it gives a with
// labels 1 and 2, then b marked default with none. A missing colon or semicolon ends the list at
// that point.
std::vector<IdlUnionArm> union_arm_list(std::string_view body) {
  std::vector<IdlUnionArm> arms;
  std::vector<std::string> labels;
  bool is_default = false;
  std::size_t at = 0;
  while (true) {
    at = skip_space(body, at);
    if (at >= body.size()) return arms;
    if (is_word_at(body, at, "case")) {
      const std::size_t colon = single_colon(body, at + 4);
      const std::string_view label =
          trim(body.substr(at + 4, colon == npos ? npos : colon - (at + 4)));
      if (!label.empty()) labels.emplace_back(label);
      if (colon == npos) return arms;
      at = colon + 1;
    } else if (is_word_at(body, at, "default")) {
      is_default = true;
      const std::size_t colon = single_colon(body, at + 7);
      if (colon == npos) return arms;
      at = colon + 1;
    } else {
      const std::size_t semi = body.find(';', at);
      std::string_view decl = body.substr(at, semi == npos ? npos : semi - at);
      // Array bounds and anything after "=" are cut off before taking the last identifier, so
      // "long v[4]" yields "v" rather than "4".
      decl = decl.substr(0, decl.find('['));
      decl = trim(decl.substr(0, decl.find('=')));
      const std::string_view name = last_identifier(decl);
      if (!name.empty()) arms.push_back({std::string(name), std::move(labels), is_default});
      // Clearing after the move leaves labels empty for the next arm. A declaration with no
      // identifier also discards the labels gathered for it.
      labels.clear();
      is_default = false;
      if (semi == npos) return arms;
      at = semi + 1;
    }
  }
}

// The union body without its "case ...:" and "default:" labels.
std::string strip_labels(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const bool is_case = is_word_at(body, at, "case");
    if (is_case || is_word_at(body, at, "default")) {
      const std::size_t colon = single_colon(body, at + (is_case ? 4 : 7));
      // A label with no colon after it ends the copy, dropping the rest of the body.
      if (colon == npos) break;
      at = colon + 1;
      continue;
    }
    out += body[at++];
  }
  return out;
}

// Rewrites each "union Name switch (T) { ... };" into "struct Name { T discriminator; ... };".
// A union not of that form is left as written, and the parser then rejects it.
std::string rewrite_unions(std::string_view text, NormalizedIdl& result) {
  // Both indexes are built once on the input text, and every position below refers to that text,
  // not to out.
  const BracketIndex parens(text, '(', ')');
  const BracketIndex braces(text, '{', '}');
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // After a rewrite the search resumes past the union's end. A "union" that does not fit the form
  // is passed over from just after the keyword.
  for (std::size_t u = find_word(text, "union", 0); u != npos;) {
    std::size_t at = skip_space(text, u + 5);
    const std::size_t name_start = at;
    while (at < text.size() && is_ident_char(text[at])) ++at;
    const std::string_view name = text.substr(name_start, at - name_start);
    at = skip_space(text, at);
    std::size_t open = npos;
    if (is_word_at(text, at, "switch")) {
      at = skip_space(text, at + 6);
      if (at < text.size() && text[at] == '(') open = at;
    }
    const std::size_t close = open == npos ? npos : parens.closing(open);
    const std::size_t brace = close == npos ? npos : skip_space(text, close + 1);
    // closing() gives npos unless brace is exactly an opening brace, so any other token between
    // ")" and "{" leaves the union unrewritten.
    const std::size_t brace_end = brace < text.size() ? braces.closing(brace) : npos;
    if (brace_end == npos) {
      u = find_word(text, "union", u + 5);
      continue;
    }
    const std::string_view switch_type = trim(text.substr(open + 1, close - open - 1));
    const std::string_view body = text.substr(brace + 1, brace_end - brace - 1);
    // A nameless union is still rewritten but not recorded, and a second union of the same name
    // replaces the first one's entry.
    if (!name.empty()) {
      result.union_arms[std::string(name)] = {std::string(switch_type), union_arm_list(body)};
    }
    std::size_t end = skip_space(text, brace_end + 1);
    if (end < text.size() && text[end] == ';') ++end;

    std::string replacement = "struct ";
    replacement += name;
    replacement += " { ";
    // With an empty switch type no discriminator member is added. Otherwise "union U switch (long)
    // { case 1: long a; };" becomes a struct U whose first member is a long named
    // kIdlDiscriminatorMember, ahead of "long a;".
    if (!switch_type.empty()) {
      replacement += switch_type;
      replacement += ' ';
      replacement += kDiscriminator;
      replacement += "; ";
    }
    replacement += strip_labels(body);
    replacement += " };";
    // Keep the lines the header, labels and trailing space spanned, for parse error positions.
    const std::size_t lost = count_newlines(text.substr(u, end - u));
    const std::size_t kept = count_newlines(replacement);
    // The padding goes after the replacement, so the text that follows keeps its line numbers even
    // where lines inside the union move up.
    if (lost > kept) replacement.append(lost - kept, '\n');

    out += text.substr(copied, u - copied);
    out += replacement;
    copied = end;
    u = find_word(text, "union", end);
  }
  out += text.substr(copied);
  return out;
}

// The enumerator name at each "@value" number, or absent when the numbering cannot be used.
std::optional<std::vector<std::string>> enum_numbering(std::string_view body) {
  // Splits the body at commas outside (), <> and [], so commas in annotation arguments do not
  // split an enumerator. Each enumerator takes its "@value" number, or one more than the previous
  // one. For "{ A, @value(5) B, C }", A is 0, B is 5 and C is 6, giving seven slots with slots 1
  // to 4 unnamed. An unparsable value, a count past 64 bits or a largest value over 65536 leaves
  // the whole numbering absent.
  body = trim(body);
  while (!body.empty() && body.front() == '{') body.remove_prefix(1);
  while (!body.empty() && body.back() == '}') body.remove_suffix(1);
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t at = 0; at < body.size(); ++at) {
    const char c = body[at];
    if (c == '(' || c == '<' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      pieces.push_back(body.substr(start, at - start));
      start = at + 1;
    }
  }
  pieces.push_back(body.substr(start));

  std::vector<std::pair<std::uint64_t, std::string_view>> numbered;
  std::uint64_t running = 0;
  for (std::string_view piece : pieces) {
    const std::string_view name = last_identifier(piece);
    // An empty piece, such as the one after a trailing comma, names nothing and does not advance
    // the count.
    if (name.empty()) continue;
    std::uint64_t value = running;
    const std::size_t mark = piece.find("@value");
    const std::size_t open = mark == npos ? npos : piece.find('(', mark);
    const std::size_t close = open == npos ? npos : piece.find(')', open);
    if (close != npos) {
      auto parsed = parse_unsigned(trim(piece.substr(open + 1, close - open - 1)));
      if (!parsed) return std::nullopt;
      value = *parsed;
    }
    auto after = base::checked_add<std::uint64_t>(value, 1);
    if (!after) return std::nullopt;
    running = *after;
    numbered.emplace_back(value, name);
  }
  if (numbered.empty()) return std::nullopt;
  std::uint64_t largest = 0;
  for (const auto& [value, name] : numbered) largest = std::max(largest, value);
  if (largest > 65536) return std::nullopt;
  std::vector<std::string> table(largest + 1);
  // When two enumerators share a value, the later one in the body takes the slot.
  for (const auto& [value, name] : numbered) table[value] = std::string(name);
  return table;
}

// Only "enum Name {" with nothing but whitespace before the brace is numbered, and the search for
// the next enum resumes after the body: valid IDL loses nothing, and no text is read twice.
void number_enums(std::string_view text, NormalizedIdl& result) {
  const BracketIndex braces(text, '{', '}');
  // Totals the table slots across all enums. Once the total passes kMaxIdlEnumTableEntries, the
  // pass stops and marks the result too large, so later enums are left unnumbered.
  std::uint64_t entries = 0;
  for (std::size_t e = find_word(text, "enum", 0); e != npos; e = find_word(text, "enum", e)) {
    std::size_t at = skip_space(text, e + 4);
    const std::size_t name_start = at;
    while (at < text.size() && is_ident_char(text[at])) ++at;
    const std::string_view name = text.substr(name_start, at - name_start);
    const std::size_t open = skip_space(text, at);
    const std::size_t close = open < text.size() ? braces.closing(open) : npos;
    if (close == npos) {
      // With no brace pair after the name, the search moves past this keyword.
      e += 4;
      continue;
    }
    e = close + 1;
    const std::string_view body = text.substr(open, close - open + 1);
    if (body.find("@value") == npos) continue;
    auto table = enum_numbering(body);
    if (table) entries += table->size();
    if (entries > kMaxIdlEnumTableEntries) {
      result.too_large = true;
      return;
    }
    // Keyed by the bare enum name, so a later enum of the same name replaces an earlier one. An
    // enum whose body lacks "@value" gets no entry; one whose numbering is unusable gets an absent
    // entry.
    result.enum_value_tables[std::string(name)] = std::move(table);
  }
}

// Deletes "@value" annotations with their parenthesised argument. Only the annotation itself is
// matched, not longer names that begin with it ("@value_range").
std::string remove_value_annotations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("@value"); at != npos; at = text.find("@value", copied)) {
    const std::size_t end = at + 6;
    // A longer name such as "@value_range" is copied through its first six characters, and the
    // scan resumes after them.
    if (end < text.size() && is_ident_char(text[end])) {
      out += text.substr(copied, end - copied);
      copied = end;
      continue;
    }
    out += text.substr(copied, at - copied);
    copied = end;
    const std::size_t open = skip_space(text, end);
    // The argument is dropped through the first ")", with no nesting. Without a "(" only the word
    // goes, and an unclosed "(" drops the rest of the text.
    if (open < text.size() && text[open] == '(') {
      const std::size_t close = text.find(')', open);
      // Newlines inside the removed argument stay, so later lines keep their numbers.
      const std::string_view removed = text.substr(end, close == npos ? npos : close + 1 - end);
      out.append(count_newlines(removed), '\n');
      copied = close == npos ? text.size() : close + 1;
    }
  }
  out += text.substr(copied);
  return out;
}

// Replaces "unsigned short" with "uint16" and keeps any newlines between the two words; every
// other "unsigned" passes through as written.
std::string rewrite_unsigned_short(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = find_word(text, "unsigned", 0); at != npos;
       at = find_word(text, "unsigned", at + 8)) {
    const std::size_t next = skip_space(text, at + 8);
    // At least one white-space character must follow "unsigned".
    if (next == at + 8 || !is_word_at(text, next, "short")) continue;
    out += text.substr(copied, at - copied);
    out += "uint16";
    out.append(count_newlines(text.substr(at, next - at)), '\n');
    copied = next + 5;
    // The loop step adds 8, so setting at to eight before copied resumes the search just after
    // "short".
    at = copied - 8;
  }
  out += text.substr(copied);
  return out;
}

// Each "wstring" becomes kIdlWStringType, and a "<...>" bound after it is dropped through the
// first ">" with its newlines kept. An unclosed "<" drops the rest of the text.
std::string rewrite_wstrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = find_word(text, "wstring", 0); at != npos;
       at = find_word(text, "wstring", copied)) {
    out += text.substr(copied, at - copied);
    out += kWString;
    copied = at + 7;
    const std::size_t next = skip_space(text, copied);
    if (next < text.size() && text[next] == '<') {
      const std::size_t close = text.find('>', next);
      const std::size_t end = close == npos ? text.size() : close + 1;
      out.append(count_newlines(text.substr(copied, end - copied)), '\n');
      copied = end;
    }
  }
  out += text.substr(copied);
  return out;
}

}  // namespace

// Only number_enums sets too_large, and the remaining passes still run after it, so result.text is
// filled either way.
NormalizedIdl normalize_idl_text(std::string_view text) {
  NormalizedIdl result;
  std::string s = strip_comments_and_strings(filter_lines(text));
  s = rewrite_unions(s, result);
  number_enums(s, result);
  s = remove_value_annotations(s);
  s = rewrite_unsigned_short(s);
  result.text = rewrite_wstrings(s);
  return result;
}

}  // namespace dravik::schema
