// A recursive-descent parser for the OMG IDL that channel schemas carry, producing a syntax tree.
//
// It reads the text that `normalize_idl_text` (idl.hpp) produces: unions have been rewritten into
// structs, so a `union` keyword is accepted only as a forward declaration. Modules, structs (with
// a base and forward declarations), enums, typedefs (also of inline struct and enum types),
// constants, annotation applications (no, positional or named parameters) and the template types
// sequence, string, wstring, fixed and map are parsed. Interfaces, exceptions, native, bitset,
// bitmask, valuetype-like and annotation declarations are stepped over as balanced token runs up
// to their ";" and appear as `Ignored` definitions.
//
// Every recursion (modules, inline types, template parameters, constant expressions) stops at
// `kMaxIdlNesting` levels with a parse error, so hostile text cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::schema::idl {

inline constexpr std::uint32_t kMaxIdlNesting = 256;

struct ScopedName {
  std::vector<std::string> segments;
  bool absolute = false;  // written with a leading "::"

  [[nodiscard]] std::string joined() const;  // segments joined with "::", no leading "::"
};

// Only integer literals and scoped names are ever evaluated; every other expression (negative
// numbers, arithmetic, floats, characters, strings, parentheses) is kept as `Other`.
struct ConstExpr {
  enum class Kind : std::uint8_t { Integer, Name, Other };
  Kind kind = Kind::Other;
  std::string text;                    // Integer: the literal as written
  std::optional<std::uint64_t> value;  // Integer: absent when the literal exceeds 64 bits
  ScopedName name;                     // Name
};

struct Annotation {
  enum class Params : std::uint8_t { None, Positional, Named };
  ScopedName name;
  Params params = Params::None;
  ConstExpr positional;
  std::vector<std::pair<std::string, ConstExpr>> named;
};

struct TypeSpec {
  enum class Kind : std::uint8_t {
    Base,      // `base` holds the keyword spelling, one space between words ("unsigned long")
    Name,      // a scoped name
    Sequence,  // params[0] is the element type; `bound` when written
    String,    // `bound` when written
    WString,   // `bound` when written
    Fixed,     // fixed-point
    Map,       // params[0] key, params[1] value
    Inline,    // a struct or enum defined inside a typedef
  };
  Kind kind = Kind::Base;
  std::string base;
  ScopedName name;
  std::vector<TypeSpec> params;
  std::optional<ConstExpr> bound;
};

struct Declarator {
  std::string name;
  std::vector<ConstExpr> dims;  // outermost first; empty for a simple declarator
};

struct Member {
  std::vector<Annotation> annotations;
  TypeSpec type;
  std::vector<Declarator> declarators;
};

struct Definition {
  enum class Kind : std::uint8_t { Module, Struct, StructForward, Enum, Typedef, Const, Ignored };
  Kind kind = Kind::Ignored;
  std::string name;  // module, struct, enum and const names
  std::vector<Annotation> annotations;
  std::vector<Definition> definitions;   // Module
  std::optional<ScopedName> base;        // Struct
  std::vector<Member> members;           // Struct
  std::vector<std::string> enumerators;  // Enum
  TypeSpec aliased;                      // Typedef
  std::vector<Declarator> declarators;   // Typedef
};

// Parses a whole specification. Failures: a description naming the line and column (1-based,
// bytes) and what was expected there, e.g. "line 3, column 7: expected ';' after a member, found
// '}'"; the caller prefixes it with "IDL parse error: ".
[[nodiscard]] std::expected<std::vector<Definition>, std::string> parse_idl(std::string_view text);

}  // namespace dravik::schema::idl
