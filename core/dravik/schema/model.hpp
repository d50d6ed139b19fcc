// The message schema model: a flat table of nameless struct definitions referring to each other
// by index. Every schema parser produces one; every wire decoder walks one. Immutable once a
// parser returns it, and shared read-only by the decoder built from it.
//
// Invariants parsers guarantee: `root` and every Struct index are inside `structs`; a union has
// at least one field and its cases and default arm index into them; `shape` is Scalar exactly
// when `dims` is empty. `validate_schema_limits` re-checks struct indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/base/scalar.hpp"

namespace dravik::schema {

// The fixed-width kinds are the scalars (scalar.hpp), value for value; then the two strings and
// raw bytes (only protobuf models hold Bytes; the positional wire formats have no such kind).
enum class PrimitiveKind : std::uint8_t {
  Bool = scalar_value(Scalar::Bool),
  Int8 = scalar_value(Scalar::Int8),
  Int16 = scalar_value(Scalar::Int16),
  Int32 = scalar_value(Scalar::Int32),
  Int64 = scalar_value(Scalar::Int64),
  UInt8 = scalar_value(Scalar::UInt8),
  UInt16 = scalar_value(Scalar::UInt16),
  UInt32 = scalar_value(Scalar::UInt32),
  UInt64 = scalar_value(Scalar::UInt64),
  Float32 = scalar_value(Scalar::Float32),
  Float64 = scalar_value(Scalar::Float64),
  String,
  WString,
  Bytes,
};

[[nodiscard]] constexpr bool is_scalar(PrimitiveKind kind) noexcept {
  return static_cast<std::size_t>(kind) < kScalarCount;
}

// Only meaningful when is_scalar(kind).
[[nodiscard]] constexpr Scalar scalar_of(PrimitiveKind kind) noexcept {
  return static_cast<Scalar>(kind);
}

// Wire width of fixed-width kinds; 0 for String, WString and Bytes.
[[nodiscard]] constexpr std::size_t primitive_width(PrimitiveKind kind) noexcept {
  return is_scalar(kind) ? scalar_width(scalar_of(kind)) : 0;
}

// True for Int8..Float64: the kinds delivered as numeric arrays.
[[nodiscard]] constexpr bool is_numeric(PrimitiveKind kind) noexcept {
  return is_scalar(kind) && is_number(scalar_of(kind));
}

struct FieldType {
  enum class Tag : std::uint8_t { Primitive, Struct, Time, Duration };
  Tag tag = Tag::Primitive;
  PrimitiveKind primitive = PrimitiveKind::Bool;  // with Primitive
  std::size_t struct_index = 0;                   // with Struct

  static FieldType of(PrimitiveKind kind) { return {Tag::Primitive, kind, 0}; }
  static FieldType of_struct(std::size_t index) {
    return {Tag::Struct, PrimitiveKind::Bool, index};
  }
  static FieldType time() { return {Tag::Time, PrimitiveKind::Bool, 0}; }
  static FieldType duration() { return {Tag::Duration, PrimitiveKind::Bool, 0}; }

  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct FieldShape {
  enum class Kind : std::uint8_t { Scalar, Array, Sequence };
  Kind kind = Kind::Scalar;
  std::uint64_t count = 0;  // with Array

  static FieldShape scalar() { return {Kind::Scalar, 0}; }
  static FieldShape array(std::uint64_t n) { return {Kind::Array, n}; }
  static FieldShape sequence() { return {Kind::Sequence, 0}; }

  friend bool operator==(const FieldShape&, const FieldShape&) = default;
};

struct Dimension {
  bool variable = false;    // a sequence: a 32-bit count is read from the payload
  std::uint64_t count = 0;  // element count when fixed

  static Dimension fixed(std::uint64_t n) { return {false, n}; }
  static Dimension sequence() { return {true, 0}; }

  friend bool operator==(const Dimension&, const Dimension&) = default;
};

struct FieldDef {
  FieldShape shape;
  std::string name;
  std::vector<Dimension> dims;  // outermost first; empty for a scalar
  std::string type_name;        // display only
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> annotations;
  std::optional<std::uint32_t> member_id;
  FieldType ty;
  bool optional = false;
};

enum class Extensibility : std::uint8_t { Final = 0, Appendable = 1, Mutable = 2 };

struct UnionInfo {
  std::optional<std::size_t> default_arm;                   // index into fields
  std::vector<std::pair<std::int64_t, std::size_t>> cases;  // (label, arm); first match wins
};

// A member the parser left out because its type does not resolve, or a line that should have
// declared a member and names none. Its bytes are still in every payload.
struct DroppedMember {
  std::string name;       // as written; empty when the line names no member
  std::string type_text;  // the type as written, or the whole line when it names no member
};

struct StructDef {
  std::optional<UnionInfo> union_info;
  std::vector<FieldDef> fields;  // for a union, fields[0] is the discriminator
  std::vector<DroppedMember> dropped;
  std::string name;  // as the schema writes it, for messages; empty where the schema names none
  bool is_union = false;
  bool hash_autoid = false;
  Extensibility extensibility = Extensibility::Final;
};

struct MessageSchema {
  std::vector<StructDef> structs;
  std::size_t root = 0;
};

// Per struct of `schema`, 1 when a value of it may be written in no payload bytes at all, so that a
// long array of them cannot be refused by running out of payload. Primitives, times, sequences (a
// count), optional members (a presence flag or header) and unions that are not mutable (a
// discriminator) always take bytes. A mutable struct always may take none (an XCDR1 parameter list
// ends without a byte read when fewer than four remain), and so may a struct that only reaches
// itself or zero-length fixed arrays. ROS 1 models hold neither unions, optional members nor
// mutable structs, so the one answer serves both wire formats.
[[nodiscard]] std::vector<std::uint8_t> structs_may_be_empty(const MessageSchema& schema);

// Whether a value of `ty` may take no bytes, given `structs_may_be_empty` of its schema.
[[nodiscard]] inline bool type_may_be_empty(const FieldType& ty,
                                            const std::vector<std::uint8_t>& may_be_empty) {
  return ty.tag == FieldType::Tag::Struct && ty.struct_index < may_be_empty.size() &&
         may_be_empty[ty.struct_index];
}

// Whether the dimensions of `f` from `from` on, over its element type, may hold no bytes: a fixed
// dimension of 0 before any sequence count, or only fixed dimensions over elements that may.
[[nodiscard]] inline bool dims_may_be_empty(const FieldDef& f, std::size_t from,
                                            const std::vector<std::uint8_t>& may_be_empty) {
  for (std::size_t d = from; d < f.dims.size(); ++d) {
    if (f.dims[d].variable) return false;
    if (f.dims[d].count == 0) return true;
  }
  return type_may_be_empty(f.ty, may_be_empty);
}

// Depth-first walk from the root checking max_schema_depth, max_schema_fields and
// max_fixed_items; also refuses a struct index outside the table (corrupt_input).
[[nodiscard]] Status validate_schema_limits(const MessageSchema& schema,
                                            const DecodeLimits& limits);

// Refuses a model that a decoder reading members by position would misread or never finish: a
// struct reachable from the root that lost a member (every later member would be read from the
// wrong bytes), or a struct that contains itself through members always present (no sequence,
// no empty array, no optional member, no union arm), which no finite payload can hold.
// `root_name` names the root in messages when the parser gave it no name. Failures, of kind
// Decode: "field '{name}' of '{struct}' has type '{type}', which the schema does not define",
// "... which contains itself", "... which refers back to the root type" (a ROS definition that
// names its own type, which the parser cannot resolve), and "line '{line}' of '{struct}' declares
// no field: a type and a name are expected".
[[nodiscard]] DecodeStatus check_members_resolved(const MessageSchema& schema,
                                                  std::string_view root_name);

}  // namespace dravik::schema
