/*
 * Turns IDL text into a tree of `Definition`s in two stages. `Lexer` scans the whole text into a
 * token vector that always ends with an `End` token, recording each token's line and column.
 * `Parser` then walks that vector by recursive descent, looking at most four tokens ahead, with
 * each construct handled by a method that returns `Parsed<T>` and passes the first error straight
 * up. The only state the parse methods share is the token index `pos_` and the nesting counter
 * `depth_`, which `Level` guards keep. Constant expressions are checked for shape, but only single
 * integer literals and scoped names keep a value.
 */
#include "dravik/schema/idl_parser.hpp"

#include <array>
#include <string>

#include "dravik/base/error.hpp"
#include "dravik/base/text.hpp"

namespace dravik::schema::idl {

// The `absolute` flag is ignored, so "::a::b" and "a::b" both join to "a::b"; no segments gives an
// empty string.
std::string ScopedName::joined() const {
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) out += "::";
    out += s;
  }
  return out;
}

namespace {

// ---- tokens ------------------------------------------------------------------------------

struct Token {
  // `Integer` is a numeric run that `is_integer_literal` accepts; every other numeric run is
  // `Number` (e.g. "1.5e-3", "12d", "09"); `End` is the sentinel that closes every token vector.
  enum class Kind : std::uint8_t { Ident, Integer, Number, Char, String, Punct, End };
  Kind kind = Kind::End;
  // A view into the text given to the `Lexer`, so the tokens must not outlive that text.
  std::string_view text;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// Only ASCII letters, digits and '_' count, so any other byte outside a literal is rejected as an
// unexpected character.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Both numbers are 1-based; the column counts bytes, because `advance` adds one per byte.
std::string position(std::uint32_t line, std::uint32_t column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Skips whitespace, then picks the token kind from its first character. Returns at the first bad
  // character or unclosed literal, so there is never a partial token list.
  std::expected<std::vector<Token>, std::string> run() {
    std::vector<Token> out;
    while (true) {
      while (at_ < text_.size() && is_space(text_[at_])) advance(1);
      Token t;
      t.line = line_;
      t.column = column_;
      // The `End` token takes the position where the text ran out, after any trailing whitespace,
      // so errors at the end point there.
      if (at_ >= text_.size()) {
        out.push_back(t);
        return out;
      }
      const std::size_t start = at_;
      const char c = text_[at_];
      // Keywords are not told apart here; the parser compares identifier text.
      if (is_ident_start(c)) {
        while (at_ < text_.size() && is_ident_char(text_[at_])) advance(1);
        t.kind = Token::Kind::Ident;
      } else if (is_digit(c) || (c == '.' && at_ + 1 < text_.size() && is_digit(text_[at_ + 1]))) {
        // A leading '.' followed by a digit also starts a number, so ".5" is one token.
        number();
        // The kind is decided after the scan: "0x1F" and "017" are Integer, while "018" and "1.0"
        // are Number.
        t.kind = is_integer_literal(text_.substr(start, at_ - start)) ? Token::Kind::Integer
                                                                      : Token::Kind::Number;
      } else if (c == '\'' || c == '"') {
        // The token text keeps both quotes, and escapes are not decoded.
        if (!quoted(c)) {
          return std::unexpected(
              position(t.line, t.column) + ": expected the closing " +
              (c == '"' ? "'\"' of a string literal" : "\"'\" of a character literal"));
        }
        t.kind = c == '"' ? Token::Kind::String : Token::Kind::Char;
      } else if (c == ':' && at_ + 1 < text_.size() && text_[at_ + 1] == ':') {
        // "::" becomes a single token so that scoped names read as one punctuator; a lone ':'
        // falls to the next branch.
        advance(2);
        t.kind = Token::Kind::Punct;
      } else if (std::string_view("{}()[]<>;:,=@+-*/%~|^&").find(c) != std::string_view::npos) {
        // "<<" and ">>" are lexed as two tokens each; `peek_operator` joins them back together
        // only outside templates.
        advance(1);
        t.kind = Token::Kind::Punct;
      } else {
        // Reached for bytes such as '#', '!', a '.' with no digit after it, or any non-ASCII byte.
        return std::unexpected(position(t.line, t.column) + ": unexpected character " +
                               base::quote(text_.substr(at_, 1)));
      }
      t.text = text_.substr(start, at_ - start);
      out.push_back(t);
    }
  }

  // Example: "0x" alone is too short for the hex branch, and its 'x' fails the decimal loop, so it
  // lexes as Number.
  static bool is_integer_literal(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      for (char c : s.substr(2)) {
        if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
      }
      return true;
    }
    for (char c : s) {
      if (!is_digit(c)) return false;
    }
    // A leading zero means octal, so any '8' or '9' makes the token a Number: "08" is not an
    // Integer.
    if (s.size() > 1 && s[0] == '0') {
      for (char c : s) {
        if (c > '7') return false;
      }
    }
    return !s.empty();
  }

 private:
  // Every move through the text goes through here so that `line_` and `column_` stay correct; it
  // stops at the end of the text instead of overrunning.
  void advance(std::size_t n) {
    for (std::size_t k = 0; k < n && at_ < text_.size(); ++k, ++at_) {
      if (text_[at_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }

  // Integer, floating and fixed-point literals: a run of identifier characters and dots, with a
  // sign allowed right after a decimal exponent marker.
  void number() {
    // Without this flag, hex digit 'e' would let a sign join the token: "0x1e+2" lexes as "0x1e",
    // "+", "2", while "1e-3" stays one token.
    const bool hex = at_ + 1 < text_.size() && text_[at_] == '0' &&
                     (text_[at_ + 1] == 'x' || text_[at_ + 1] == 'X');
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Reading `at_ - 1` is in bounds because the first character is a digit or '.', never a
      // sign, so a sign is only seen after one byte has been taken.
      const bool exponent_sign =
          (c == '+' || c == '-') && !hex && (text_[at_ - 1] == 'e' || text_[at_ - 1] == 'E');
      // Identifier characters are taken too, so suffixed or malformed runs like "1.5d" or "12abc"
      // become one token, classified as Number.
      if (is_ident_char(c) || c == '.' || exponent_sign) {
        advance(1);
      } else {
        break;
      }
    }
  }

  // Steps over a quoted literal with backslash escapes; false when it is not closed on its line.
  bool quoted(char quote) {
    // Steps over the opening quote.
    advance(1);
    while (at_ < text_.size()) {
      const char c = text_[at_];
      // Literals cannot span lines; a newline before the closing quote means the literal is
      // unclosed.
      if (c == '\n') return false;
      if (c == '\\') {
        // The escaped byte is skipped so that \" does not close the literal; a backslash before a
        // newline or at the end of the text moves only one byte, so the newline check still sees
        // it.
        advance(at_ + 1 < text_.size() && text_[at_ + 1] != '\n' ? 2 : 1);
        continue;
      }
      advance(1);
      // The closing quote is consumed before returning, so it lands in the token text.
      if (c == quote) return true;
    }
    // The text ended inside the literal.
    return false;
  }

  std::string_view text_;
  // Byte offset of the next character; `line_` and `column_` give its position.
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

// Mirrors the prefix rules of `is_integer_literal` and is only called on Integer tokens, so every
// digit is valid for the chosen base. An octal literal keeps its leading '0', which adds nothing.
// Example: "0xFFFFFFFFFFFFFFFF" fits, but "18446744073709551616" (2^64) yields an absent value.
std::optional<std::uint64_t> integer_value(std::string_view s) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const unsigned d = is_digit(c)              ? static_cast<unsigned>(c - '0')
                       : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10)
                                                : static_cast<unsigned>(c - 'A' + 10);
    // Both the multiply and the add are checked with the GCC/Clang overflow builtins, so an
    // overflow gives an absent value rather than a wrapped one.
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Words that begin a definition this parser steps over without looking inside.
constexpr std::array<std::string_view, 17> kIgnoredDefinitions = {
    "interface", "abstract",  "local",     "exception", "native",    "bitset",
    "bitmask",   "valuetype", "eventtype", "custom",    "component", "home",
    "porttype",  "connector", "import",    "typeid",    "typeprefix"};

// Base type keywords spelled as one word.
constexpr std::array<std::string_view, 16> kSingleWordBaseTypes = {
    "boolean", "char",  "wchar", "octet",  "short", "float",  "double", "any",
    "int8",    "uint8", "int16", "uint16", "int32", "uint32", "int64",  "uint64"};

// Either the parsed value or an error message that already names its line and column.
template <class T>
using Parsed = std::expected<T, std::string>;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  // Each successful `definition()` consumes at least one token, so this loop always advances until
  // it reaches `End`.
  Parsed<std::vector<Definition>> specification() {
    std::vector<Definition> out;
    while (peek().kind != Token::Kind::End) {
      DRAVIK_TRY_ASSIGN(Definition d, definition());
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  // Counts one nesting level for the lifetime of the guard.
  class Level {
   public:
    // The destructor undoes the increment, so early error returns through DRAVIK_TRY leave
    // `depth_` balanced. The check runs after the increment, so at most kMaxIdlNesting levels
    // pass. Definitions, types, `binary` and `unary` all draw on the same count: a lone "1"
    // already uses two levels.
    explicit Level(Parser& p) : p_(p) { ++p_.depth_; }
    ~Level() { --p_.depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    [[nodiscard]] bool too_deep() const { return p_.depth_ > kMaxIdlNesting; }

   private:
    Parser& p_;
  };

  // Reads past the end return the final `End` token, so lookahead like `peek(3)` is in bounds
  // anywhere.
  const Token& peek(std::size_t k = 0) const {
    const std::size_t at = pos_ + k;
    return at < toks_.size() ? toks_[at] : toks_.back();
  }
  // `pos_` stops at the last token, so `End` keeps being returned; the returned reference stays
  // valid because `toks_` is never changed after construction.
  const Token& next() {
    const Token& t = peek();
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  static bool is_punct(const Token& t, std::string_view p) {
    return t.kind == Token::Kind::Punct && t.text == p;
  }
  // Matches identifiers only, so a string literal with the same text never counts as a keyword.
  static bool is_word(const Token& t, std::string_view w) {
    return t.kind == Token::Kind::Ident && t.text == w;
  }

  // The error names the current token, cut to its first 40 bytes. It returns a bare
  // `std::unexpected` so it converts into any `Parsed<T>`.
  std::unexpected<std::string> expected(std::string_view what) const {
    const Token& t = peek();
    std::string found;
    if (t.kind == Token::Kind::End) {
      found = "the end of the text";
    } else {
      found = base::quote(t.text.size() > 40 ? t.text.substr(0, 40) : t.text);
    }
    return std::unexpected(position(t.line, t.column) + ": expected " + std::string(what) +
                           ", found " + found);
  }
  std::unexpected<std::string> too_deep() const {
    const Token& t = peek();
    return std::unexpected(position(t.line, t.column) + ": expected at most " +
                           std::to_string(kMaxIdlNesting) + " levels of nesting");
  }

  // Consumes the token only when it matches; otherwise nothing moves.
  Parsed<void> expect_punct(std::string_view p, std::string_view what) {
    if (!is_punct(peek(), p)) return expected(what);
    next();
    return {};
  }
  // Any identifier is accepted here, keywords included.
  Parsed<std::string> identifier(std::string_view what) {
    if (peek().kind != Token::Kind::Ident) return expected(what);
    return std::string(next().text);
  }

  // ---- definitions ---------------------------------------------------------------------

  Parsed<Definition> definition() {
    Level level(*this);
    if (level.too_deep()) return too_deep();
    // "@annotation Name {" begins an annotation declaration, so it is skipped before
    // `annotation_list` can read it as an annotation application.
    if (is_punct(peek(), "@") && is_word(peek(1), "annotation") &&
        peek(2).kind == Token::Kind::Ident && is_punct(peek(3), "{")) {
      return ignored();
    }
    // Annotations are attached only on the paths that reach the end of this function; the two
    // `ignored()` returns drop them.
    DRAVIK_TRY_ASSIGN(std::vector<Annotation> annotations, annotation_list());
    const Token& t = peek();
    Definition d;
    if (is_word(t, "module")) {
      next();
      d.kind = Definition::Kind::Module;
      DRAVIK_TRY_ASSIGN(d.name, identifier("a module name"));
      DRAVIK_TRY(expect_punct("{", "'{' after the module name"));
      while (!is_punct(peek(), "}")) {
        // Without this check, an unclosed module would loop on `End` forever instead of reporting
        // which module is unclosed.
        if (peek().kind == Token::Kind::End) return expected("'}' closing module " + d.name);
        DRAVIK_TRY_ASSIGN(Definition inner, definition());
        d.definitions.push_back(std::move(inner));
      }
      // Consumes the module's '}'.
      next();
      DRAVIK_TRY(expect_punct(";", "';' after the module body"));
    } else if (is_word(t, "struct")) {
      // A forward declaration "struct S;" comes back as StructForward, and its ';' is read here as
      // well.
      DRAVIK_TRY_ASSIGN(d, struct_definition());
      DRAVIK_TRY(expect_punct(";", "';' after the struct"));
    } else if (is_word(t, "enum")) {
      DRAVIK_TRY_ASSIGN(d, enum_definition());
      DRAVIK_TRY(expect_punct(";", "';' after the enum"));
    } else if (is_word(t, "union")) {
      // Unions reach the parser only when the text could not be read as one: a well-formed
      // union was rewritten into a struct before parsing.
      next();
      // The name is read and thrown away; only "union U;" passes, as an Ignored definition.
      DRAVIK_TRY(identifier("a union name"));
      if (!is_punct(peek(), ";")) {
        if (!is_word(peek(), "switch")) return expected("'switch' after the union name");
        return expected("a union of the form 'switch (type) { cases }' with balanced brackets");
      }
      next();
      d.kind = Definition::Kind::Ignored;
    } else if (is_word(t, "typedef")) {
      next();
      d.kind = Definition::Kind::Typedef;
      // Only typedef allows an inline struct or enum; the declarators may carry array bounds.
      DRAVIK_TRY_ASSIGN(d.aliased, type_spec(/*allow_inline=*/true));
      DRAVIK_TRY_ASSIGN(d.declarators, declarators());
      DRAVIK_TRY(expect_punct(";", "';' after the typedef"));
    } else if (is_word(t, "const")) {
      next();
      d.kind = Definition::Kind::Const;
      // The constant's type and value are checked for syntax, but only its name is kept.
      DRAVIK_TRY(type_spec(/*allow_inline=*/false));
      DRAVIK_TRY_ASSIGN(d.name, identifier("a constant name"));
      DRAVIK_TRY(expect_punct("=", "'=' after the constant name"));
      DRAVIK_TRY(const_expr(/*in_template=*/false));
      DRAVIK_TRY(expect_punct(";", "';' after the constant"));
    } else if (t.kind == Token::Kind::Ident && is_ignored_keyword(t.text)) {
      return ignored();
    } else {
      return expected("a definition (module, struct, union, enum, typedef or const)");
    }
    d.annotations = std::move(annotations);
    return d;
  }

  // A linear search over the words in `kIgnoredDefinitions`.
  static bool is_ignored_keyword(std::string_view word) {
    for (std::string_view k : kIgnoredDefinitions) {
      if (k == word) return true;
    }
    return false;
  }

  // Steps over a definition this parser does not model: tokens up to the ";" outside braces.
  Parsed<Definition> ignored() {
    // Counts only braces, not parentheses. Example: in "interface I { void f(); };" the inner ';'
    // sits at depth 1 and is passed over, and the last ';' ends the definition.
    std::uint64_t braces = 0;
    while (true) {
      const Token& t = peek();
      if (t.kind == Token::Kind::End) return expected("';' ending the definition");
      if (is_punct(t, "{")) {
        ++braces;
      } else if (is_punct(t, "}")) {
        // A '}' with no open brace means the text left the enclosing scope before any ';'.
        if (braces == 0) return expected("';' ending the definition");
        --braces;
      } else if (is_punct(t, ";") && braces == 0) {
        next();
        return Definition{};
      }
      next();
    }
  }

  // "struct" name (";" | [":" base] "{" members "}"); the caller reads the final ";".
  Parsed<Definition> struct_definition() {
    // Consumes the `struct` keyword; `type_spec` relies on this when it parses an inline struct.
    next();
    Definition d;
    DRAVIK_TRY_ASSIGN(d.name, identifier("a struct name"));
    if (is_punct(peek(), ";")) {
      d.kind = Definition::Kind::StructForward;
      return d;
    }
    d.kind = Definition::Kind::Struct;
    // At most one base, written as a scoped name.
    if (is_punct(peek(), ":")) {
      next();
      DRAVIK_TRY_ASSIGN(d.base, scoped_name("a base struct name"));
    }
    DRAVIK_TRY(expect_punct("{", "'{' after the struct name"));
    while (!is_punct(peek(), "}")) {
      if (peek().kind == Token::Kind::End) return expected("'}' closing struct " + d.name);
      Member m;
      DRAVIK_TRY_ASSIGN(m.annotations, annotation_list());
      // Member types cannot be inline, and one member may declare several names, as in "long a,
      // b[3];".
      DRAVIK_TRY_ASSIGN(m.type, type_spec(/*allow_inline=*/false));
      DRAVIK_TRY_ASSIGN(m.declarators, declarators());
      DRAVIK_TRY(expect_punct(";", "';' after a member"));
      d.members.push_back(std::move(m));
    }
    next();
    return d;
  }

  Parsed<Definition> enum_definition() {
    next();
    Definition d;
    d.kind = Definition::Kind::Enum;
    DRAVIK_TRY_ASSIGN(d.name, identifier("an enum name"));
    DRAVIK_TRY(expect_punct("{", "'{' after the enum name"));
    while (true) {
      // Annotations on enumerators, such as @value, are parsed and dropped.
      DRAVIK_TRY(annotation_list());
      DRAVIK_TRY_ASSIGN(std::string name, identifier("an enumerator name"));
      d.enumerators.push_back(std::move(name));
      if (is_punct(peek(), ",")) {
        next();
        // Allows a trailing comma, as in "{ A, B, }"; an empty "{}" still fails because an
        // enumerator name is required first.
        if (is_punct(peek(), "}")) break;
        continue;
      }
      if (!is_punct(peek(), "}")) return expected("',' or '}' after an enumerator");
      break;
    }
    next();
    return d;
  }

  // Reads one or more comma-separated names, each followed by any number of "[bound]" suffixes.
  Parsed<std::vector<Declarator>> declarators() {
    std::vector<Declarator> out;
    while (true) {
      Declarator d;
      DRAVIK_TRY_ASSIGN(d.name, identifier("a declarator name"));
      while (is_punct(peek(), "[")) {
        next();
        DRAVIK_TRY_ASSIGN(ConstExpr dim, const_expr(/*in_template=*/false));
        d.dims.push_back(std::move(dim));
        DRAVIK_TRY(expect_punct("]", "']' after an array bound"));
      }
      out.push_back(std::move(d));
      if (!is_punct(peek(), ",")) return out;
      next();
    }
  }

  // ---- annotations -------------------------------------------------------------------

  Parsed<std::vector<Annotation>> annotation_list() {
    // Reads zero or more "@name" applications. Bare "@a" and "@a()" both leave the parameters as
    // None.
    std::vector<Annotation> out;
    while (is_punct(peek(), "@")) {
      next();
      Annotation a;
      DRAVIK_TRY_ASSIGN(a.name, scoped_name("an annotation name"));
      if (is_punct(peek(), "(")) {
        next();
        if (is_punct(peek(), ")")) {
          next();
        } else if (peek().kind == Token::Kind::Ident && is_punct(peek(1), "=")) {
          a.params = Annotation::Params::Named;
          while (true) {
            DRAVIK_TRY_ASSIGN(std::string name, identifier("a parameter name"));
            DRAVIK_TRY(expect_punct("=", "'=' after the parameter name"));
            DRAVIK_TRY_ASSIGN(ConstExpr value, const_expr(/*in_template=*/false));
            a.named.emplace_back(std::move(name), std::move(value));
            if (!is_punct(peek(), ",")) break;
            next();
          }
          DRAVIK_TRY(expect_punct(")", "')' after the annotation parameters"));
        } else {
          a.params = Annotation::Params::Positional;
          DRAVIK_TRY_ASSIGN(a.positional, const_expr(/*in_template=*/false));
          DRAVIK_TRY(expect_punct(")", "')' after the annotation parameter"));
        }
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  // ---- types -------------------------------------------------------------------------

  Parsed<ScopedName> scoped_name(std::string_view what) {
    // A leading "::" sets `absolute`; keywords are accepted as segments.
    ScopedName n;
    if (is_punct(peek(), "::")) {
      next();
      n.absolute = true;
    }
    DRAVIK_TRY_ASSIGN(std::string first, identifier(what));
    n.segments.push_back(std::move(first));
    while (is_punct(peek(), "::")) {
      next();
      DRAVIK_TRY_ASSIGN(std::string segment, identifier("a name after '::'"));
      n.segments.push_back(std::move(segment));
    }
    return n;
  }

  // The order of checks matters: keywords are tried first, and any other identifier is taken as a
  // type name, so an unknown name is not an error here.
  Parsed<TypeSpec> type_spec(bool allow_inline) {
    Level level(*this);
    if (level.too_deep()) return too_deep();
    TypeSpec t;
    const Token& tok = peek();
    if (tok.kind != Token::Kind::Ident) {
      if (is_punct(tok, "::")) {
        t.kind = TypeSpec::Kind::Name;
        DRAVIK_TRY_ASSIGN(t.name, scoped_name("a type name"));
        return t;
      }
      return expected("a type");
    }
    const std::string_view word = tok.text;
    // The inline definition is checked for syntax only; only the Inline kind is returned.
    if (allow_inline && (word == "struct" || word == "enum")) {
      t.kind = TypeSpec::Kind::Inline;
      if (word == "struct") {
        DRAVIK_TRY_ASSIGN(Definition d, struct_definition());
        // Rejects "typedef struct S X;", because an inline struct must have a body.
        if (d.kind == Definition::Kind::StructForward) return expected("'{' after the struct name");
      } else {
        DRAVIK_TRY(enum_definition());
      }
      return t;
    }
    // Accepts "unsigned short", "unsigned long" and "unsigned long long"; anything else after
    // `unsigned`, such as `int`, is an error.
    if (word == "unsigned") {
      next();
      if (is_word(peek(), "short")) {
        next();
        t.base = "unsigned short";
      } else if (is_word(peek(), "long")) {
        next();
        t.base = "unsigned long";
        if (is_word(peek(), "long")) {
          next();
          t.base = "unsigned long long";
        }
      } else {
        return expected("'short' or 'long' after 'unsigned'");
      }
      return t;
    }
    // Accepts "long", "long long" and "long double"; the kind stays Base by default.
    if (word == "long") {
      next();
      t.base = "long";
      if (is_word(peek(), "long")) {
        next();
        t.base = "long long";
      } else if (is_word(peek(), "double")) {
        next();
        t.base = "long double";
      }
      return t;
    }
    for (std::string_view k : kSingleWordBaseTypes) {
      if (word == k) {
        next();
        t.base = std::string(word);
        return t;
      }
    }
    // Example: in "sequence<sequence<long, 5>>" the bound 5 is parsed with in_template true, so
    // ">>" is not read as a shift; the inner and outer types each consume one '>'.
    if (word == "sequence") {
      next();
      t.kind = TypeSpec::Kind::Sequence;
      DRAVIK_TRY(expect_punct("<", "'<' after 'sequence'"));
      DRAVIK_TRY_ASSIGN(TypeSpec element, type_spec(false));
      t.params.push_back(std::move(element));
      if (is_punct(peek(), ",")) {
        next();
        DRAVIK_TRY_ASSIGN(t.bound, const_expr(/*in_template=*/true));
      }
      DRAVIK_TRY(expect_punct(">", "'>' closing the sequence type"));
      return t;
    }
    if (word == "string" || word == "wstring") {
      next();
      t.kind = word == "string" ? TypeSpec::Kind::String : TypeSpec::Kind::WString;
      if (is_punct(peek(), "<")) {
        next();
        DRAVIK_TRY_ASSIGN(t.bound, const_expr(/*in_template=*/true));
        DRAVIK_TRY(expect_punct(">", "'>' after the string bound"));
      }
      return t;
    }
    // Bare "fixed" is allowed; the digits and scale are parsed and then dropped.
    if (word == "fixed") {
      next();
      t.kind = TypeSpec::Kind::Fixed;
      if (is_punct(peek(), "<")) {
        next();
        DRAVIK_TRY(const_expr(/*in_template=*/true));
        DRAVIK_TRY(expect_punct(",", "',' between the fixed-point digits and scale"));
        DRAVIK_TRY(const_expr(/*in_template=*/true));
        DRAVIK_TRY(expect_punct(">", "'>' closing the fixed-point type"));
      }
      return t;
    }
    // The key and value types are parsed in order before the optional bound.
    if (word == "map") {
      next();
      t.kind = TypeSpec::Kind::Map;
      DRAVIK_TRY(expect_punct("<", "'<' after 'map'"));
      DRAVIK_TRY_ASSIGN(TypeSpec key, type_spec(false));
      DRAVIK_TRY(expect_punct(",", "',' between the map key and value types"));
      DRAVIK_TRY_ASSIGN(TypeSpec value, type_spec(false));
      t.params.push_back(std::move(key));
      t.params.push_back(std::move(value));
      if (is_punct(peek(), ",")) {
        next();
        DRAVIK_TRY_ASSIGN(t.bound, const_expr(/*in_template=*/true));
      }
      DRAVIK_TRY(expect_punct(">", "'>' closing the map type"));
      return t;
    }
    t.kind = TypeSpec::Kind::Name;
    DRAVIK_TRY_ASSIGN(t.name, scoped_name("a type name"));
    return t;
  }

  // ---- constant expressions ----------------------------------------------------------
  //
  // Operator precedence follows the IDL grammar (| ^ & shifts additive multiplicative unary).
  // Inside a template's angle brackets a ">>" closes two templates instead of shifting.

  Parsed<ConstExpr> const_expr(bool in_template) { return binary(0, in_template); }

  // A higher number binds tighter; -1 marks a token that is not a binary operator.
  static int precedence(std::string_view op) {
    if (op == "|") return 0;
    if (op == "^") return 1;
    if (op == "&") return 2;
    if (op == "<<" || op == ">>") return 3;
    if (op == "+" || op == "-") return 4;
    if (op == "*" || op == "/" || op == "%") return 5;
    return -1;
  }

  // The binary operator at the current token, as written ("<<" spans two adjacent tokens).
  std::string_view peek_operator(bool in_template) const {
    const Token& t = peek();
    if (t.kind != Token::Kind::Punct) return {};
    // Outside a template, '<' or '>' counts only when the same token follows right after it on the
    // same line: "1 << 2" shifts, but "1 < < 2" ends the expression. Inside a template these
    // tokens are never operators.
    if ((t.text == "<" || t.text == ">") && !in_template) {
      const Token& u = peek(1);
      if (is_punct(u, t.text) && u.line == t.line && u.column == t.column + 1) {
        return t.text == "<" ? "<<" : ">>";
      }
      return {};
    }
    if (precedence(t.text) >= 0 && t.text != "<" && t.text != ">") return t.text;
    return {};
  }

  // Precedence climbing: the right operand is parsed at p + 1, which makes operators
  // left-associative. Example: in "1 + 2 * 3", '+' (4) calls `binary(5)`, which takes "2 * 3",
  // since '*' is also 5.
  Parsed<ConstExpr> binary(int min_precedence, bool in_template) {
    Level level(*this);
    if (level.too_deep()) return too_deep();
    DRAVIK_TRY_ASSIGN(ConstExpr lhs, unary(in_template));
    while (true) {
      const std::string_view op = peek_operator(in_template);
      const int p = op.empty() ? -1 : precedence(op);
      if (p < min_precedence) return lhs;
      // A "<<" or ">>" spans two tokens, so one `next()` is made for each character of the
      // operator.
      for (std::size_t k = 0; k < op.size(); ++k) next();
      DRAVIK_TRY(binary(p + 1, in_template));
      // Any expression with an operator becomes Other, dropping the value of its left operand.
      lhs = ConstExpr{};
    }
  }

  // Prefix operators also give Other, so "-1" keeps no value.
  Parsed<ConstExpr> unary(bool in_template) {
    Level level(*this);
    if (level.too_deep()) return too_deep();
    const Token& t = peek();
    if (is_punct(t, "-") || is_punct(t, "+") || is_punct(t, "~")) {
      next();
      DRAVIK_TRY(unary(in_template));
      return ConstExpr{};
    }
    if (is_punct(t, "(")) {
      next();
      // Parentheses reset `in_template`, so "(1 >> 2)" shifts even inside a template's angle
      // brackets.
      DRAVIK_TRY(binary(0, /*in_template=*/false));
      DRAVIK_TRY(expect_punct(")", "')' closing the expression"));
      return ConstExpr{};
    }
    ConstExpr e;
    switch (t.kind) {
      // `value` is absent when the literal overflows 64 bits.
      case Token::Kind::Integer:
        e.kind = ConstExpr::Kind::Integer;
        e.text = std::string(t.text);
        e.value = integer_value(t.text);
        next();
        return e;
      case Token::Kind::Number:
      case Token::Kind::Char:
        next();
        return e;
      // Adjacent string literals such as "a" "b" are consumed as a single operand.
      case Token::Kind::String:
        while (peek().kind == Token::Kind::String) next();
        return e;
      case Token::Kind::Ident:
      case Token::Kind::Punct:
      case Token::Kind::End:
        break;
    }
    // An identifier or a leading "::" is read as a reference to a constant or enumerator.
    if (t.kind == Token::Kind::Ident || is_punct(t, "::")) {
      e.kind = ConstExpr::Kind::Name;
      DRAVIK_TRY_ASSIGN(e.name, scoped_name("a constant"));
      return e;
    }
    return expected("a constant expression");
  }

  std::vector<Token> toks_;  // never empty: ends with an End token
  // Index of the current token; it never goes past the final `End`.
  std::size_t pos_ = 0;
  // Current nesting count, changed only by `Level` guards.
  std::uint32_t depth_ = 0;
};

}  // namespace

// A lexer error is returned without parsing anything; otherwise the tokens move into the parser.
std::expected<std::vector<Definition>, std::string> parse_idl(std::string_view text) {
  DRAVIK_TRY_ASSIGN(std::vector<Token> tokens, Lexer(text).run());
  return Parser(std::move(tokens)).specification();
}

}  // namespace dravik::schema::idl
