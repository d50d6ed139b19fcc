// JSON Schema documents into the schema model, and the JSON decoder built over it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik/schema/json_schema.hpp"
#include "dravik/wire/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> text(data, size);
  (void)dravik::schema::parse_json_schema(text);
  (void)dravik::wire::build_channel_decoder("jsonschema", "json", text, "Root");
  return 0;
}
