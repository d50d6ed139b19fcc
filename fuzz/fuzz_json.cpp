// The json decoder against a fixed JSON Schema or a fuzzer-chosen one.
//
// Input layout: byte 0 is the schema length L and carries the sink flags (bits 0-1); the next L
// bytes are the JSON Schema, or when L is 0 the fixed schema below is used; the rest is the
// payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dravik/decode/dispatch.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kFixedSchema = R"({"type": "object", "properties": {
  "a": {"type": "integer"}, "b": {"type": "number"}, "s": {"type": "string"},
  "t": {"type": "boolean"}, "v": {"type": "array", "items": {"type": "number"}},
  "n": {"type": "object", "properties": {"x": {"type": "integer"},
        "l": {"type": "array", "items": {"type": "object", "properties": {"y": {"type": "string"}}}}}},
  "e": {"enum": [1, 2, 3]}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = dravik::fuzz::split_input(data, size);
  if (!parts) return 0;
  const std::string_view schema =
      parts->first.empty() ? kFixedSchema
                           : std::string_view(reinterpret_cast<const char*>(parts->first.data()),
                                              parts->first.size());
  auto decoder = dravik::decode::build_channel_decoder(
      "jsonschema", "json", {reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()},
      "Root");
  if (!decoder) return 0;
  const dravik::fuzz::Bytes payload(reinterpret_cast<const std::uint8_t*>(parts->rest.data()),
                                    parts->rest.size());
  dravik::fuzz::exercise_decoder(**decoder, payload, parts->head);
  return 0;
}
