// OMG IDL schemas ("omgidl", and "ros2idl": several IDL files joined with "IDL: " header lines
// and separator lines of "=") into the schema model: the entry point and the conversion.
//
// Theory of operation. A schema goes through four stages, each in its own file:
//
//   normalise   idl_normalize.hpp   a textual pass: preprocessor lines, separators, comments and
//                                   string contents go; unions become structs with a synthetic
//                                   discriminator member; enum "@value" numbering and union case
//                                   labels are recorded aside
//   parse       idl_parser.hpp      recursive descent into definitions
//   collect     idl_scopes.hpp      tables keyed by scoped names, struct annotations evaluated
//   convert     here                from the root struct named by the schema name, every struct
//                                   it reaches, from a work list: types resolved through the
//                                   tables (typedef chains, sequences and array bounds into
//                                   dimensions), union case labels resolved to values
//
// A member whose type cannot be resolved is left out with a warning log record under
// "dravik::decode::schema::idl" and listed in its struct's `dropped`; unresolvable case labels
// are dropped; array bounds that are not integer literals leave the member without dimensions.
// Only the failures listed at `parse_idl_schema` end a parse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/schema/idl_normalize.hpp"
#include "dravik/schema/idl_scopes.hpp"
#include "dravik/schema/model.hpp"

namespace dravik::schema {

// Budgets on what a schema may expand into, so that a small hostile text cannot make the scoped
// name tables or the converted members quadratic in its size. Real schemas stay far below.
// (kMaxIdlScopedNameBytes and kMaxIdlEnumTableEntries are with the passes they bound.)
inline constexpr std::uint64_t kMaxIdlFieldBytes = 64ull << 20;
// Dimensions one member may reach through typedefs and sequences, and typedefs and sequences it
// may pass through; no payload can nest deeper than the CDR decoder's own bound.
inline constexpr std::size_t kMaxIdlMemberDims = 256;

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
