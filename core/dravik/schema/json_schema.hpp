// JSON Schema documents ("jsonschema", "json", and the schemas of "msgpack" and "cbor" channels)
// into the schema model.
//
// Only object properties (also those of the elements of "oneOf", "anyOf" and "allOf"), arrays
// with "items", the scalar types integer, number, string and boolean, and the kind shared by the
// values of "const" and "enum" are understood; every other keyword is ignored, and a property
// whose type cannot be worked out is left out without a message.
#pragma once

#include <cstdint>
#include <span>

#include "dravik/schema/model.hpp"

namespace dravik::schema {

// Empty or whitespace-only bytes are the empty schema. Every struct is Final; every field is
// optional, without member id. Fields of one object come in ascending byte order of their names
// (those of "properties" first, then those gathered from "oneOf", "anyOf" and "allOf"); nested
// structs precede the structs that use them and the root is the last struct.
// Fails only for bytes that are not JSON: DecodeFailure kind Json with the reader's description.
[[nodiscard]] DecodeResult<MessageSchema> parse_json_schema(
    std::span<const std::uint8_t> schema_data);

}  // namespace dravik::schema
