// JSON Schema documents into the schema model, and the JSON decoder built over it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik/decode/dispatch.hpp"
#include "dravik/decode/schema/json_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> text(data, size);
  (void)dravik::decode::schema::parse_json_schema(text);
  (void)dravik::decode::build_channel_decoder("jsonschema", "json", text, "Root");
  return 0;
}
