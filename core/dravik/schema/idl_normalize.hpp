// The textual pass over an OMG IDL schema before it is parsed (idl_parser.hpp): what the parser
// does not read is rewritten into what it does, and what the rewrite loses is recorded aside.
//
// Theory of operation. The pass runs as a fixed sequence of rewrites over the whole text, each a
// linear scan:
//
//   filter_lines        "IDL:" headers, "===" separators and preprocessor lines become empty
//                       lines, so parse errors keep pointing at the schema's own lines
//   strip comments      comments and the contents of string literals go
//   rewrite unions      "union U switch (T) { case ...: ... };" becomes a struct whose first
//                       member is the discriminator (`kIdlDiscriminatorMember`); the arms and
//                       their case labels are recorded in `union_arms`
//   number enums        enums using "@value" get a table from value to enumerator name
//   drop @value         the annotations themselves go
//   spell types         "unsigned short" and "wstring" become names the parser reads as one type
//
// The pass never fails: text it cannot rewrite is left as written for the parser to refuse. Its
// only budget is `kMaxIdlEnumTableEntries`, past which it flags the result instead of growing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::schema {

// The @value tables may hold this many entries in all; past it `NormalizedIdl::too_large` is set.
inline constexpr std::uint64_t kMaxIdlEnumTableEntries = 1ull << 20;
// The member name a rewritten union's discriminator gets, and the type name a wstring gets; the
// conversion recognises both.
inline constexpr std::string_view kIdlDiscriminatorMember = "__orvane_union_discriminator";
inline constexpr std::string_view kIdlWStringType = "__orvane_wstring";

struct IdlUnionArm {
  std::string name;
  std::vector<std::string> labels;  // trimmed case label texts, in order
  bool is_default = false;

  friend bool operator==(const IdlUnionArm&, const IdlUnionArm&) = default;
};

struct IdlUnionArms {
  std::string switch_type;  // trimmed text between the switch parentheses
  std::vector<IdlUnionArm> arms;

  friend bool operator==(const IdlUnionArms&, const IdlUnionArms&) = default;
};

struct NormalizedIdl {
  std::string text;  // what the parser reads; line numbers match the schema text
  // Keyed by the union's simple name; a later union of the same name replaces an earlier one.
  std::map<std::string, IdlUnionArms, std::less<>> union_arms;
  // Keyed by the enum's simple name, only for enums using "@value": the enumerator name at each
  // value (empty text where none has it), or absent when the numbering could not be determined.
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> enum_value_tables;
  // The @value tables would pass kMaxIdlEnumTableEntries; the tables are then incomplete and
  // `parse_idl_schema` refuses the schema.
  bool too_large = false;
};

// The textual pass before parsing. Never fails. Lines that are dropped (preprocessor lines,
// "IDL:" headers, "===" separators) are kept as empty lines so that parse errors point at the
// schema's own line numbers.
[[nodiscard]] NormalizedIdl normalize_idl_text(std::string_view text);

// The textual pass before parsing. Never fails. Lines that are dropped (preprocessor lines,
// "IDL:" headers, "===" separators) are kept as empty lines so that parse errors point at the
// schema's own line numbers.
[[nodiscard]] NormalizedIdl normalize_idl_text(std::string_view text);

// Text helpers the conversion shares with the pass.
namespace idl_text {

// `s` without leading and trailing whitespace.
[[nodiscard]] std::string_view trim(std::string_view s);
// The part of a scoped name after its last "::" (the whole name when it has none).
[[nodiscard]] std::string_view last_segment(std::string_view name);
// "0x..", "0o..", "0b.." or decimal digits, optionally after a "+"; absent for anything else,
// and for a value past 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view s);

}  // namespace idl_text

}  // namespace dravik::schema
