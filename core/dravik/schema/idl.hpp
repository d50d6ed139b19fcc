// OMG IDL schemas ("omgidl", and "ros2idl": several IDL files joined with "IDL: " header lines
// and separator lines of "=") into the schema model.
//
// The text is first normalised (preprocessor lines, separators, comments and string contents go;
// unions become structs with a synthetic discriminator member; enum "@value" numbering and union
// case labels are recorded aside), then parsed (idl_parser.hpp), collected into tables keyed by
// scoped names, and converted from the root struct named by the schema name.
//
// A member whose type cannot be resolved is left out with a warning log record under
// "dravik::schema::idl" and listed in its struct's `dropped`; unresolvable case labels
// are dropped; array bounds that are not integer literals leave the member without dimensions.
// Only the failures listed at `parse_idl_schema` end a parse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/schema/model.hpp"

namespace dravik::schema {

// Budgets on what a schema may expand into, so that a small hostile text cannot make the scoped
// name tables or the converted members quadratic in its size. Real schemas stay far below.
inline constexpr std::uint64_t kMaxIdlScopedNameBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxIdlFieldBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxIdlEnumTableEntries = 1ull << 20;
// Dimensions one member may reach through typedefs and sequences, and typedefs and sequences it
// may pass through; no payload can nest deeper than the CDR decoder's own bound.
inline constexpr std::size_t kMaxIdlMemberDims = 256;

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

// The entry for both IDL schema encodings. The root is the struct named by `schema_name`
// trimmed, with "/" read as "::"; a bare name finds a struct inside modules when no other struct
// has that last name. Failures, all of kind Decode:
//   "IDL schema not UTF-8: {where}"
//   "IDL parse error: line L, column C: expected ..., found ..."
//   "IDL root type '{root name}' not found"
//   "IDL schema too large: ..." when the text would expand past the budgets above.
// A member reaching more than kMaxIdlMemberDims dimensions or typedef/sequence steps is treated
// as unresolved, like a typedef chain that comes back to itself.
[[nodiscard]] DecodeResult<MessageSchema> parse_idl_schema(
    std::span<const std::uint8_t> schema_data, std::string_view schema_name);

}  // namespace dravik::schema
