// Binary reflection schemas (.bfbs) into the model, its Arrow columns, and the decoder built over
// it run on a fuzzer-chosen payload.
//
// Input layout: byte 0 is the payload length L and carries the sink flags (bits 0-1); the next L
// bytes are the payload; the rest is the schema.
#include <cstddef>
#include <cstdint>

#include "dravik/schema/arrow_schema.hpp"
#include "dravik/schema/flatbuffer_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = dravik::fuzz::split_input(data, size);
  if (!parts) return 0;
  const dravik::fuzz::Bytes schema = dravik::fuzz::bytes_of(parts->rest);
  (void)dravik::schema::parse_flatbuffer_schema(schema, "lvfb.Everything");
  auto built = dravik::wire::build_channel_decoder("flatbuffer", "flatbuffer", schema, "Root");
  if (!built) return 0;
  const auto& model = *built->decoder->model();
  if (dravik::schema::validate_schema_limits(model, dravik::native_limits())) {
    (void)dravik::schema::channel_schema_of(model);
  }
  dravik::fuzz::exercise_decoder(*built->decoder, parts->first, parts->head);
  return 0;
}
