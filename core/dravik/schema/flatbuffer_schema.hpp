// FlatBuffers reflection schemas ("flatbuffer" schema encoding): the schema bytes are a binary
// reflection schema (`.bfbs`, a `reflection.Schema` buffer) whose root table is the message type.
//
// The parse yields the ordinary message model, which types the columns, and beside it what the
// decoder needs to find each member in a buffer: vtable slots, struct offsets, defaults, and the
// tags of union variants. Table members come in field id order (declaration order); deprecated
// fields and the hidden `{name}_type` members of unions are left out.
//
// Model shape: every object of the schema is one struct of the model (same index); each union
// enum used by a field adds one struct after them, whose member 0 is `type` (UInt8, the tag) and
// whose other members are the variants, in enum order. Scalars keep their widths, enums read as
// their underlying integer, strings are String, vectors sequences, struct arrays fixed arrays.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/scalar.hpp"
#include "dravik/schema/model.hpp"

namespace dravik::schema {

// Where one member lives and how it is laid out; parallel to the model's FieldDef of the member.
struct FlatbufferField {
  enum class Kind : std::uint8_t { Scalar, String, Table, Struct, Union, Vector, Array };
  Kind kind = Kind::Scalar;
  // The element's kind for Vector and Array (Scalar, String, Table, Struct, Union).
  Kind element = Kind::Scalar;
  Scalar scalar = Scalar::Bool;  // of Scalar, and of a Vector or Array of scalars
  // Table members: the vtable offset of the slot (4 + 2 * id). Struct members: the byte offset
  // inside the struct.
  std::uint32_t offset = 0;
  // Union members (and vectors of unions): the vtable offset of the tag (or tag vector) slot.
  std::uint32_t type_offset = 0;
  std::uint32_t struct_index = 0;  // model struct of a Table, Struct or Union (element)
  std::uint32_t element_size = 0;  // bytes per element of a vector of structs or of an array
  std::uint32_t align = 1;         // alignment of an inline struct or scalar
  std::uint32_t fixed_length = 0;  // Array
  // A scalar without a default (`= null`): absent reads as null rather than the default.
  bool optional = false;
  std::int64_t default_integer = 0;  // integer and bool scalars
  double default_real = 0;           // float scalars
};

struct FlatbufferStruct {
  bool is_struct = false;  // fixed layout, stored inline
  bool is_union = false;   // a union's model struct: fields[0] is the tag
  std::uint32_t bytesize = 0;
  std::uint32_t minalign = 1;
  std::vector<FlatbufferField> fields;  // parallel to the model struct's fields
  std::vector<std::uint8_t> tags;       // unions: the tag of fields[k + 1]
};

struct FlatbufferModel {
  MessageSchema schema;
  std::vector<FlatbufferStruct> structs;  // parallel to schema.structs
};

// Parses `schema_data`, checked first with the reflection library's verifier. The root is the
// schema's root table; a schema without one takes the table named `schema_name`.
// Failures (kind Decode): "invalid FlatBuffers schema: {description}" for bytes that are not a
// reflection schema (the verifier refuses them), a missing root type (naming `schema_name` and the
// tables the schema holds), a root that is a struct, a type index out of range, a union without
// variants, or a member type no column holds (vectors of vectors, a union variant that is neither a
// table, a struct nor a string).
[[nodiscard]] DecodeResult<FlatbufferModel> parse_flatbuffer_schema(
    std::span<const std::uint8_t> schema_data, std::string_view schema_name);

}  // namespace dravik::schema
