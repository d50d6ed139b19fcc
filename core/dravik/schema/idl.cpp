#include "dravik/schema/idl.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dravik/schema/idl_parser.hpp"
#include "dravik/base/log.hpp"
#include "dravik/base/checked.hpp"
#include "dravik/base/utf8.hpp"

namespace dravik::schema {

namespace {

// The published logger name users configure (dravik.decode.schema.idl); it outlived the folder.
constexpr std::string_view kLogTarget = "dravik::decode::schema::idl";
constexpr std::string_view kDiscriminator = "__orvane_union_discriminator";
constexpr std::string_view kWString = "__orvane_wstring";
constexpr std::size_t npos = std::string_view::npos;

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t skip_space(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

bool is_word_at(std::string_view s, std::size_t at, std::string_view word) {
  if (s.compare(at, word.size(), word) != 0) return false;
  if (at > 0 && is_ident_char(s[at - 1])) return false;
  const std::size_t end = at + word.size();
  return end >= s.size() || !is_ident_char(s[end]);
}

std::size_t find_word(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t at = s.find(word, from); at != npos; at = s.find(word, at + 1)) {
    if (is_word_at(s, at, word)) return at;
  }
  return npos;
}

// Every opening bracket of one kind with the position of the bracket closing it (counting nested
// pairs), built in one pass so that finding a closer never rescans the text.
class BracketIndex {
 public:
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
  std::size_t end = s.size();
  while (end > 0 && !is_ident_char(s[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && is_ident_char(s[start - 1])) --start;
  return s.substr(start, end - start);
}

std::string_view last_segment(std::string_view name) {
  const std::size_t at = name.rfind("::");
  return at == npos ? name : name.substr(at + 2);
}

std::size_t count_newlines(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }

// ---- normalisation ---------------------------------------------------------------------

std::string filter_lines(std::string_view text) {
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

std::string strip_comments_and_strings(std::string_view text) {
  enum class State { Normal, LineComment, BlockComment, String };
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
          out += "  ";
        } else {
          out += ' ';
        }
        break;
    }
  }
  return out;
}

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
      decl = decl.substr(0, decl.find('['));
      decl = trim(decl.substr(0, decl.find('=')));
      const std::string_view name = last_identifier(decl);
      if (!name.empty()) arms.push_back({std::string(name), std::move(labels), is_default});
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
  const BracketIndex parens(text, '(', ')');
  const BracketIndex braces(text, '{', '}');
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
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
    const std::size_t brace_end = brace < text.size() ? braces.closing(brace) : npos;
    if (brace_end == npos) {
      u = find_word(text, "union", u + 5);
      continue;
    }
    const std::string_view switch_type = trim(text.substr(open + 1, close - open - 1));
    const std::string_view body = text.substr(brace + 1, brace_end - brace - 1);
    if (!name.empty()) {
      result.union_arms[std::string(name)] = {std::string(switch_type), union_arm_list(body)};
    }
    std::size_t end = skip_space(text, brace_end + 1);
    if (end < text.size() && text[end] == ';') ++end;

    std::string replacement = "struct ";
    replacement += name;
    replacement += " { ";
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
    if (lost > kept) replacement.append(lost - kept, '\n');

    out += text.substr(copied, u - copied);
    out += replacement;
    copied = end;
    u = find_word(text, "union", end);
  }
  out += text.substr(copied);
  return out;
}

// "0x..", "0o..", "0b.." or decimal digits, optionally after a "+".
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
    if (d >= base) return std::nullopt;
    auto scaled = base::checked_mul<std::uint64_t>(v, base);
    if (!scaled) return std::nullopt;
    auto sum = base::checked_add<std::uint64_t>(*scaled, d);
    if (!sum) return std::nullopt;
    v = *sum;
  }
  return v;
}

// The enumerator name at each "@value" number, or absent when the numbering cannot be used.
std::optional<std::vector<std::string>> enum_numbering(std::string_view body) {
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
  for (const auto& [value, name] : numbered) table[value] = std::string(name);
  return table;
}

// Only "enum Name {" with nothing but whitespace before the brace is numbered, and the search for
// the next enum resumes after the body: valid IDL loses nothing, and no text is read twice.
void number_enums(std::string_view text, NormalizedIdl& result) {
  const BracketIndex braces(text, '{', '}');
  std::uint64_t entries = 0;
  for (std::size_t e = find_word(text, "enum", 0); e != npos; e = find_word(text, "enum", e)) {
    std::size_t at = skip_space(text, e + 4);
    const std::size_t name_start = at;
    while (at < text.size() && is_ident_char(text[at])) ++at;
    const std::string_view name = text.substr(name_start, at - name_start);
    const std::size_t open = skip_space(text, at);
    const std::size_t close = open < text.size() ? braces.closing(open) : npos;
    if (close == npos) {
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
    if (end < text.size() && is_ident_char(text[end])) {
      out += text.substr(copied, end - copied);
      copied = end;
      continue;
    }
    out += text.substr(copied, at - copied);
    copied = end;
    const std::size_t open = skip_space(text, end);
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

std::string rewrite_unsigned_short(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = find_word(text, "unsigned", 0); at != npos;
       at = find_word(text, "unsigned", at + 8)) {
    const std::size_t next = skip_space(text, at + 8);
    if (next == at + 8 || !is_word_at(text, next, "short")) continue;
    out += text.substr(copied, at - copied);
    out += "uint16";
    out.append(count_newlines(text.substr(at, next - at)), '\n');
    copied = next + 5;
    at = copied - 8;
  }
  out += text.substr(copied);
  return out;
}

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

// ---- tables ----------------------------------------------------------------------------

// Definitions keyed by scoped name, found either by their whole key or, when exactly one key
// ends with "::" and the name, by that suffix.
template <class T>
class ScopedTable {
 public:
  using Entry = std::pair<const std::string, T>;

  void put(std::string key, T value) { entries_.insert_or_assign(std::move(key), value); }

  // Call once after the last `put`.
  void index() {
    for (const Entry& e : entries_) {
      std::string_view key = e.first;
      for (std::size_t at = key.find("::"); at != npos; at = key.find("::", at + 2)) {
        auto [it, inserted] = suffixes_.try_emplace(key.substr(at + 2), &e, 0);
        it->second.second += 1;
      }
    }
  }

  [[nodiscard]] const Entry* lookup(std::string_view name) const {
    if (auto it = entries_.find(std::string(name)); it != entries_.end()) return &*it;
    auto it = suffixes_.find(name);
    if (it == suffixes_.end() || it->second.second != 1) return nullptr;
    return it->second.first;
  }

 private:
  std::unordered_map<std::string, T> entries_;
  // Views into the keys of `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, std::pair<const Entry*, std::size_t>> suffixes_;
};

struct Tables {
  ScopedTable<const idl::Definition*> structs;
  std::unordered_map<std::string, Extensibility> extensibility;
  std::unordered_map<std::string, bool> hash_autoid;
  ScopedTable<const std::vector<std::string>*> enums;
  ScopedTable<const idl::Definition*> typedefs;
};

std::string_view last_name(const idl::ScopedName& name) {
  return name.segments.empty() ? std::string_view() : std::string_view(name.segments.back());
}

bool names_hash(const idl::ConstExpr& e) {
  return e.kind == idl::ConstExpr::Kind::Name && last_name(e.name) == "HASH";
}

class Collector {
 public:
  explicit Collector(Tables& tables) : tables_(tables) {}

  DecodeStatus walk(const std::vector<idl::Definition>& definitions) {
    for (const idl::Definition& d : definitions) {
      switch (d.kind) {
        case idl::Definition::Kind::Module: {
          // The parser bounds module nesting, so this recursion is bounded too.
          scope_.push_back(d.name);
          DRAVIK_TRY(walk(d.definitions));
          scope_.pop_back();
          break;
        }
        case idl::Definition::Kind::Struct: {
          DRAVIK_TRY_ASSIGN(std::string key, scoped(d.name));
          tables_.extensibility[key] = extensibility(d.annotations);
          tables_.hash_autoid[key] = hash_autoid(d.annotations);
          tables_.structs.put(std::move(key), &d);
          break;
        }
        case idl::Definition::Kind::Enum: {
          DRAVIK_TRY_ASSIGN(std::string key, scoped(d.name));
          tables_.enums.put(std::move(key), &d.enumerators);
          break;
        }
        case idl::Definition::Kind::Typedef:
          for (const idl::Declarator& decl : d.declarators) {
            DRAVIK_TRY_ASSIGN(std::string key, scoped(decl.name));
            tables_.typedefs.put(std::move(key), &d);
          }
          break;
        default:
          break;
      }
    }
    return {};
  }

 private:
  static Extensibility extensibility(const std::vector<idl::Annotation>& annotations) {
    for (const idl::Annotation& a : annotations) {
      const std::string_view n = last_name(a.name);
      if (n == "final") return Extensibility::Final;
      if (n == "appendable") return Extensibility::Appendable;
      if (n == "mutable") return Extensibility::Mutable;
    }
    return Extensibility::Appendable;
  }

  static bool hash_autoid(const std::vector<idl::Annotation>& annotations) {
    for (const idl::Annotation& a : annotations) {
      if (last_name(a.name) != "autoid") continue;
      switch (a.params) {
        case idl::Annotation::Params::None:
          return true;
        case idl::Annotation::Params::Positional:
          if (names_hash(a.positional)) return true;
          break;
        case idl::Annotation::Params::Named:
          for (const auto& [name, value] : a.named) {
            if (name == "value" && names_hash(value)) return true;
          }
          break;
      }
    }
    return false;
  }

  // The scoped name of a definition in the current module, charged against the budget with
  // every suffix the lookup index will hash.
  DecodeResult<std::string> scoped(const std::string& name) {
    std::uint64_t length = name.size();
    std::uint64_t cost = name.size();
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      length += it->size() + 2;
      cost += length;
    }
    spent_ += cost;
    if (spent_ > kMaxIdlScopedNameBytes) {
      return std::unexpected(
          DecodeFailure::decode("IDL schema too large: its scoped names exceed " +
                                std::to_string(kMaxIdlScopedNameBytes) + " bytes"));
    }
    std::string key;
    key.reserve(length);
    for (const std::string& s : scope_) {
      key += s;
      key += "::";
    }
    key += name;
    return key;
  }

  Tables& tables_;
  std::vector<std::string> scope_;
  std::uint64_t spent_ = 0;
};

// ---- conversion ------------------------------------------------------------------------

struct ConvertedType {
  FieldShape shape;
  std::vector<Dimension> dims;
  std::string type_name;
  std::optional<std::vector<std::string>> enum_names;
  FieldType ty;
};

std::optional<std::pair<PrimitiveKind, std::string_view>> base_type(std::string_view spelling) {
  struct Base {
    std::string_view spelling;
    PrimitiveKind kind;
    std::string_view name;
  };
  static constexpr Base kBases[] = {
      {"boolean", PrimitiveKind::Bool, "bool"},
      {"int8", PrimitiveKind::Int8, "int8"},
      {"uint8", PrimitiveKind::UInt8, "uint8"},
      {"octet", PrimitiveKind::UInt8, "uint8"},
      {"char", PrimitiveKind::UInt8, "uint8"},
      {"int16", PrimitiveKind::Int16, "int16"},
      {"short", PrimitiveKind::Int16, "int16"},
      {"uint16", PrimitiveKind::UInt16, "uint16"},
      {"unsigned short", PrimitiveKind::UInt16, "uint16"},
      {"wchar", PrimitiveKind::UInt16, "uint16"},
      {"int32", PrimitiveKind::Int32, "int32"},
      {"long", PrimitiveKind::Int32, "int32"},
      {"uint32", PrimitiveKind::UInt32, "uint32"},
      {"unsigned long", PrimitiveKind::UInt32, "uint32"},
      {"int64", PrimitiveKind::Int64, "int64"},
      {"long long", PrimitiveKind::Int64, "int64"},
      {"uint64", PrimitiveKind::UInt64, "uint64"},
      {"unsigned long long", PrimitiveKind::UInt64, "uint64"},
      {"float", PrimitiveKind::Float32, "float32"},
      {"double", PrimitiveKind::Float64, "float64"},
  };
  for (const Base& b : kBases) {
    if (b.spelling == spelling) return std::pair{b.kind, b.name};
  }
  return std::nullopt;  // "long double", "any"
}

// The single-word base type keywords a one-segment name may spell.
bool is_base_keyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "boolean", "char",  "wchar", "octet",  "short", "long",   "float", "double", "any",
      "int8",    "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Array bounds as integer literals, or absent when any bound is something else.
std::optional<std::vector<std::uint64_t>> array_bounds(const idl::Declarator& d) {
  std::vector<std::uint64_t> out;
  for (const idl::ConstExpr& e : d.dims) {
    if (e.kind != idl::ConstExpr::Kind::Integer || !e.value) return std::nullopt;
    out.push_back(*e.value);
  }
  return out;
}

// The shape stepping over a member unread goes by. All-fixed dimensions step as one run of
// their product (saturated: no payload holds 2^64 elements, so stepping then fails on the
// bytes); a leading sequence as a sequence. Dimensions mixing fixed and variable counts cannot
// be stepped over by one shape; they keep the count of their leading fixed dimensions.
FieldShape shape_of(const std::vector<Dimension>& dims) {
  if (dims.empty()) return FieldShape::scalar();
  if (dims.front().variable) return FieldShape::sequence();
  std::uint64_t product = 1;
  for (const Dimension& d : dims) {
    if (d.variable) break;
    product = base::saturating_mul(product, d.count);
  }
  return FieldShape::array(product);
}

std::string type_name_with_dims(std::string_view element, const std::vector<Dimension>& dims) {
  std::string out(element);
  for (const Dimension& d : dims) {
    out += d.variable ? "[]" : "[" + std::to_string(d.count) + "]";
  }
  return out;
}

// A type as the schema spells it, for the message that names a member left out. The parser
// bounds the nesting of template parameters, so this recursion is bounded too.
std::string spelled_type(const idl::TypeSpec& type) {
  std::string bound;
  if (type.bound && type.bound->kind == idl::ConstExpr::Kind::Integer) bound = type.bound->text;
  if (type.bound && type.bound->kind == idl::ConstExpr::Kind::Name) {
    bound = type.bound->name.joined();
  }
  const auto param = [&](std::size_t i) {
    return i < type.params.size() ? spelled_type(type.params[i]) : std::string();
  };
  switch (type.kind) {
    case idl::TypeSpec::Kind::Base:
      return type.base;
    case idl::TypeSpec::Kind::Name:
      return (type.name.absolute ? "::" : "") + type.name.joined();
    case idl::TypeSpec::Kind::Sequence:
      return "sequence<" + param(0) + (bound.empty() ? "" : ", " + bound) + ">";
    case idl::TypeSpec::Kind::String:
      return bound.empty() ? "string" : "string<" + bound + ">";
    case idl::TypeSpec::Kind::WString:
      return bound.empty() ? "wstring" : "wstring<" + bound + ">";
    case idl::TypeSpec::Kind::Fixed:
      return "fixed";
    case idl::TypeSpec::Kind::Map:
      return "map<" + param(0) + ", " + param(1) + ">";
    case idl::TypeSpec::Kind::Inline:
      return "an inline type";
  }
  return "an unknown type";
}

// Resolves a case label against the union's switch type; absent when it does not resolve.
std::optional<std::int64_t> resolve_label(std::string_view label, std::string_view switch_type,
                                          const NormalizedIdl& norm, const Tables& tables) {
  std::string_view digits = label;
  const bool negative = digits.starts_with("-");
  if (negative) digits.remove_prefix(1);
  if (!digits.starts_with("+")) {
    if (auto magnitude = parse_unsigned(digits)) {
      if (!negative && *magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(*magnitude);
      }
      if (negative && *magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return static_cast<std::int64_t>(0 - *magnitude);
      }
    }
  }
  if (label == "TRUE" || label == "true") return 1;
  if (label == "FALSE" || label == "false") return 0;

  const std::string_view enumerator = last_segment(label);
  if (enumerator.empty()) return std::nullopt;
  std::string scope(trim(switch_type));
  for (std::size_t at = scope.find('/'); at != npos; at = scope.find('/', at + 2)) {
    scope.replace(at, 1, "::");
  }
  auto numbered = norm.enum_value_tables.find(last_segment(scope));
  if (numbered != norm.enum_value_tables.end() && numbered->second) {
    const auto& table = *numbered->second;
    for (std::size_t k = 0; k < table.size(); ++k) {
      if (table[k] == enumerator) return static_cast<std::int64_t>(k);
    }
    return std::nullopt;
  }
  if (const auto* entry = tables.enums.lookup(scope)) {
    const auto& names = *entry->second;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == enumerator) return static_cast<std::int64_t>(k);
    }
  }
  return std::nullopt;
}

class Converter {
 public:
  Converter(const Tables& tables, const NormalizedIdl& norm) : tables_(tables), norm_(norm) {}

  // Converts the root and every struct it reaches. Structs are converted from a work list, not
  // by recursion, so a long chain of struct references cannot exhaust the stack.
  DecodeResult<MessageSchema> run(const std::string& root_name) {
    auto root = struct_index(root_name);
    if (!root) {
      return std::unexpected(DecodeFailure::decode("IDL root type '" + root_name + "' not found"));
    }
    while (!pending_.empty()) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      DRAVIK_TRY(convert_struct(p));
    }
    schema_.root = *root;
    return std::move(schema_);
  }

 private:
  struct Pending {
    std::size_t index;
    const idl::Definition* definition;
    std::string key;
    std::string looked_up;  // the name as written where it was found, for the log record
  };

  // The index of the struct `name` finds, allocating it (and queueing its conversion) the first
  // time its key is seen.
  std::optional<std::size_t> struct_index(const std::string& name) {
    const auto* entry = tables_.structs.lookup(name);
    if (entry == nullptr) return std::nullopt;
    auto [it, inserted] = converted_.try_emplace(entry->first, schema_.structs.size());
    if (inserted) {
      schema_.structs.emplace_back();
      pending_.push_back({it->second, entry->second, entry->first, name});
    }
    return it->second;
  }

  DecodeStatus charge(std::uint64_t bytes) {
    spent_ = base::checked_add<std::uint64_t>(spent_, bytes).value_or(UINT64_MAX);
    if (spent_ > kMaxIdlFieldBytes) {
      return std::unexpected(
          DecodeFailure::decode("IDL schema too large: its members expand past " +
                                std::to_string(kMaxIdlFieldBytes) + " bytes"));
    }
    return {};
  }

  static std::optional<std::uint32_t> member_id(const std::vector<idl::Annotation>& annotations) {
    for (const idl::Annotation& a : annotations) {
      if (last_name(a.name) != "id" || a.params != idl::Annotation::Params::Positional) continue;
      const idl::ConstExpr& e = a.positional;
      // Ids above 32 bits are not kept rather than cut to their low bits: no wire format can
      // carry them, and a cut id would silently match a different member.
      if (e.kind == idl::ConstExpr::Kind::Integer && e.value && *e.value <= UINT32_MAX) {
        return static_cast<std::uint32_t>(*e.value);
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  DecodeStatus convert_struct(const Pending& p) {
    const idl::Definition& def = *p.definition;
    StructDef out;
    auto ext = tables_.extensibility.find(p.key);
    out.extensibility =
        ext == tables_.extensibility.end() ? Extensibility::Appendable : ext->second;
    for (const idl::Member& m : def.members) {
      for (const idl::Declarator& d : m.declarators) {
        if (d.name == kDiscriminator) out.is_union = true;
      }
    }
    for (const idl::Member& m : def.members) {
      const std::optional<std::uint32_t> id = member_id(m.annotations);
      bool optional = false;
      for (const idl::Annotation& a : m.annotations) {
        if (last_name(a.name) == "optional") optional = true;
      }
      std::optional<ConvertedType> t = convert_type(m.type);
      for (const idl::Declarator& d : m.declarators) {
        const auto drop = [&] {
          DRAVIK_LOG(kLogTarget, log::Level::warn,
                     "IDL: skipping unresolved member '" + d.name + "' in '" + p.looked_up + "'");
          out.dropped.push_back(
              {d.name == kDiscriminator ? "$discriminator" : d.name, spelled_type(m.type)});
        };
        if (!t) {
          drop();
          continue;
        }
        FieldDef f;
        f.dims = t->dims;
        f.shape = t->shape;
        if (!d.dims.empty()) {
          if (auto bounds = array_bounds(d)) {
            if (bounds->size() + t->dims.size() > kMaxIdlMemberDims) {
              drop();
              continue;
            }
            std::vector<Dimension> dims;
            for (std::uint64_t b : *bounds) dims.push_back(Dimension::fixed(b));
            dims.insert(dims.end(), t->dims.begin(), t->dims.end());
            f.dims = std::move(dims);
            f.shape = shape_of(f.dims);
          }
        }
        f.name = d.name == kDiscriminator ? "$discriminator" : d.name;
        f.type_name = type_name_with_dims(t->type_name, f.dims);
        f.annotations = t->enum_names;
        f.member_id = id;
        f.ty = t->ty;
        f.optional = optional;
        std::uint64_t cost = f.name.size() + f.type_name.size() + 16 * f.dims.size() + 64;
        if (f.annotations) {
          for (const std::string& n : *f.annotations) cost += n.size() + 32;
        }
        DRAVIK_TRY(charge(cost));
        out.fields.push_back(std::move(f));
      }
    }
    out.name = p.key;
    if (out.is_union) out.union_info = union_info(p.key, out.fields);
    auto hash = tables_.hash_autoid.find(p.key);
    if (hash != tables_.hash_autoid.end() && hash->second) {
      for (const FieldDef& f : out.fields) {
        if (!f.member_id) out.hash_autoid = true;
      }
    }
    schema_.structs[p.index] = std::move(out);
    return {};
  }

  std::optional<UnionInfo> union_info(const std::string& key,
                                      const std::vector<FieldDef>& fields) const {
    // Without its discriminator (an unresolved switch type) the union cannot be read.
    if (fields.empty() || fields[0].name != "$discriminator") return std::nullopt;
    auto entry = norm_.union_arms.find(last_segment(key));
    if (entry == norm_.union_arms.end()) return std::nullopt;
    UnionInfo info;
    for (const IdlUnionArm& arm : entry->second.arms) {
      std::optional<std::size_t> index;
      for (std::size_t k = 0; k < fields.size() && !index; ++k) {
        if (fields[k].name == arm.name) index = k;
      }
      if (!index) continue;
      if (arm.is_default) info.default_arm = *index;
      for (const std::string& label : arm.labels) {
        if (auto value = resolve_label(label, entry->second.switch_type, norm_, tables_)) {
          info.cases.emplace_back(*value, *index);
        }
      }
    }
    if (info.cases.empty() && !info.default_arm) return std::nullopt;
    return info;
  }

  // One step from a type towards its element: a sequence or a typedef, with the fixed
  // dimensions the typedef's declarator adds.
  struct Layer {
    bool sequence = false;
    std::vector<std::uint64_t> bounds;
  };

  // Follows sequences and typedefs down to an element type without recursion, then builds the
  // dimensions back up. A typedef met twice on the way (a chain that refers back to itself) or
  // a chain deeper than a payload could nest makes the type unresolved.
  std::optional<ConvertedType> convert_type(const idl::TypeSpec& type) {
    std::vector<Layer> layers;
    std::unordered_set<std::string_view> entered;
    std::size_t dims = 0;
    const idl::TypeSpec* t = &type;
    ConvertedType out;
    while (true) {
      if (dims > kMaxIdlMemberDims || layers.size() > kMaxIdlMemberDims) return std::nullopt;
      switch (t->kind) {
        case idl::TypeSpec::Kind::Base: {
          auto base = base_type(t->base);
          if (!base) return std::nullopt;
          out.ty = FieldType::of(base->first);
          out.type_name = base->second;
          return build(std::move(out), layers);
        }
        case idl::TypeSpec::Kind::String:
          out.ty = FieldType::of(PrimitiveKind::String);
          out.type_name = "string";
          return build(std::move(out), layers);
        case idl::TypeSpec::Kind::WString:
          out.ty = FieldType::of(PrimitiveKind::WString);
          out.type_name = "wstring";
          return build(std::move(out), layers);
        case idl::TypeSpec::Kind::Sequence:
          layers.push_back({true, {}});
          ++dims;
          t = &t->params.at(0);
          continue;
        case idl::TypeSpec::Kind::Fixed:
        case idl::TypeSpec::Kind::Map:
        case idl::TypeSpec::Kind::Inline:
          return std::nullopt;
        case idl::TypeSpec::Kind::Name:
          break;
      }
      const idl::ScopedName& name = t->name;
      if (name.segments.size() == 1 && !name.absolute && is_base_keyword(name.segments[0])) {
        auto base = base_type(name.segments[0]);
        if (!base) return std::nullopt;
        out.ty = FieldType::of(base->first);
        out.type_name = base->second;
        return build(std::move(out), layers);
      }
      const std::string full = name.joined();
      if (full == kWString) {
        out.ty = FieldType::of(PrimitiveKind::WString);
        out.type_name = "wstring";
        return build(std::move(out), layers);
      }
      if (full == "string") {
        out.ty = FieldType::of(PrimitiveKind::String);
        out.type_name = "string";
        return build(std::move(out), layers);
      }
      if (const auto* e = tables_.enums.lookup(full)) {
        out.ty = FieldType::of(PrimitiveKind::UInt32);
        out.type_name = "uint32";
        auto numbered = norm_.enum_value_tables.find(last_segment(full));
        if (numbered != norm_.enum_value_tables.end()) {
          out.enum_names = numbered->second;
        } else {
          out.enum_names = *e->second;
        }
        return build(std::move(out), layers);
      }
      if (tables_.structs.lookup(full) != nullptr) {
        out.ty = FieldType::of_struct(*struct_index(full));
        out.type_name = full;
        for (std::size_t at = out.type_name.find("::"); at != npos;
             at = out.type_name.find("::", at + 1)) {
          out.type_name.replace(at, 2, "/");
        }
        return build(std::move(out), layers);
      }
      const auto* td = tables_.typedefs.lookup(full);
      if (td == nullptr || !entered.insert(td->first).second) return std::nullopt;
      const idl::Definition& def = *td->second;
      if (def.aliased.kind == idl::TypeSpec::Kind::Inline) return std::nullopt;
      Layer layer;
      const std::string_view own = last_segment(full);
      for (const idl::Declarator& d : def.declarators) {
        if (d.name != own) continue;
        if (auto bounds = array_bounds(d)) layer.bounds = std::move(*bounds);
        break;
      }
      dims += layer.bounds.size();
      layers.push_back(std::move(layer));
      t = &def.aliased;
    }
  }

  static std::optional<ConvertedType> build(ConvertedType element,
                                            const std::vector<Layer>& layers) {
    ConvertedType out = std::move(element);
    std::size_t dims = 0;
    for (const Layer& layer : layers) dims += layer.sequence ? 1 : layer.bounds.size();
    if (dims > kMaxIdlMemberDims) return std::nullopt;
    out.shape = FieldShape::scalar();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      std::vector<Dimension> dims;
      if (it->sequence) {
        dims.push_back(Dimension::sequence());
      } else {
        if (it->bounds.empty()) continue;
        for (std::uint64_t b : it->bounds) dims.push_back(Dimension::fixed(b));
      }
      dims.insert(dims.end(), out.dims.begin(), out.dims.end());
      out.dims = std::move(dims);
      out.shape = shape_of(out.dims);
    }
    return out;
  }

  const Tables& tables_;
  const NormalizedIdl& norm_;
  MessageSchema schema_;
  std::unordered_map<std::string_view, std::size_t> converted_;  // views into table keys
  std::deque<Pending> pending_;
  std::uint64_t spent_ = 0;
};

}  // namespace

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

DecodeResult<MessageSchema> parse_idl_schema(std::span<const std::uint8_t> schema_data,
                                             std::string_view schema_name) {
  const std::string_view text(reinterpret_cast<const char*>(schema_data.data()),
                              schema_data.size());
  if (auto bad = base::validate_utf8(text)) {
    return std::unexpected(
        DecodeFailure::decode("IDL schema not UTF-8: " + base::render_utf8_error(*bad)));
  }
  const NormalizedIdl norm = normalize_idl_text(text);
  if (norm.too_large) {
    return std::unexpected(
        DecodeFailure::decode("IDL schema too large: its enum @value tables exceed " +
                              std::to_string(kMaxIdlEnumTableEntries) + " entries"));
  }
  auto definitions = idl::parse_idl(norm.text);
  if (!definitions) {
    return std::unexpected(DecodeFailure::decode("IDL parse error: " + definitions.error()));
  }
  Tables tables;
  DRAVIK_TRY(Collector(tables).walk(*definitions));
  tables.structs.index();
  tables.enums.index();
  tables.typedefs.index();

  std::string root(trim(schema_name));
  for (std::size_t at = root.find('/'); at != npos; at = root.find('/', at + 2)) {
    root.replace(at, 1, "::");
  }
  return Converter(tables, norm).run(root);
}

}  // namespace dravik::schema
