// The input readers behind the decoder targets that differ only in their encodings: the ROS pair
// (a grammar-built definition and a payload) and the JSON Schema pair (a fixed or fuzzer-chosen
// schema and a payload). Each target file names its encodings and calls one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravik/wire/dispatch.hpp"
#include "fuzz_support.hpp"
#include "ros_grammar.hpp"

namespace dravik::fuzz {

// Input layout: byte 0 is the payload length L and carries flags (bits 0-1 sink flags, bit 2: the
// schema part is the definition text itself rather than grammar bytes, see ros_grammar.hpp); the
// next L bytes are the payload; the rest is the schema part.
inline void run_ros_decoder(const std::uint8_t* data, std::size_t size, RosDialect dialect) {
  const auto parts = split_input(data, size);
  if (!parts) return;
  const std::string text =
      (parts->head & 4) != 0 ? std::string(parts->rest) : ros_definition_from(parts->rest, dialect);
  const bool ros1 = dialect == RosDialect::Ros1;
  auto decoder = dravik::wire::build_channel_decoder(
      ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr", bytes_of(text), "f/Root");
  if (!decoder) return;
  exercise_decoder(*decoder->decoder, parts->first, parts->head);
}

inline constexpr std::string_view kFixedJsonSchema = R"({"type": "object", "properties": {
  "a": {"type": "integer"}, "b": {"type": "number"}, "s": {"type": "string"},
  "t": {"type": "boolean"}, "v": {"type": "array", "items": {"type": "number"}},
  "n": {"type": "object", "properties": {"x": {"type": "integer"},
        "l": {"type": "array", "items": {"type": "object", "properties": {"y": {"type": "string"}}}}}},
  "e": {"enum": [1, 2, 3]}}})";

// Input layout: byte 0 is the schema length L and carries the sink flags (bits 0-1); the next L
// bytes are the JSON Schema, or when L is 0 the fixed schema above is used; the rest is the
// payload.
inline void run_json_schema_decoder(const std::uint8_t* data, std::size_t size,
                                    std::string_view message_encoding) {
  const auto parts = split_input(data, size);
  if (!parts) return;
  const Bytes schema = parts->first.empty() ? bytes_of(kFixedJsonSchema) : parts->first;
  auto decoder =
      dravik::wire::build_channel_decoder("jsonschema", message_encoding, schema, "Root");
  if (!decoder) return;
  exercise_decoder(*decoder->decoder, bytes_of(parts->rest), parts->head);
}

}  // namespace dravik::fuzz
