// The FlatBuffers decoder on a fixed schema holding every member kind it reads (scalars with
// defaults, an optional scalar, an enum, strings, vectors of scalars, strings, tables and structs,
// nested structs with an array, a union and a vector of unions), with a fuzzer-chosen payload,
// into the bounded sink and then as one row through the row sink and the Arrow columns.
//
// Input layout: byte 0 carries the sink flags (bits 0-1); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "flatbuffer_schema.hpp"
#include "fuzz_support.hpp"

namespace {

using dravik::fuzz::kFlatbufferSchema;

struct Bench {
  dravik::wire::BuiltDecoder built;
  std::vector<dravik::arrow::Field> fields;
  std::shared_ptr<const dravik::arrow::Schema> schema;
  dravik::columnar::ValueColumns columns;
};

// Built once: the schema never changes.
Bench& bench() {
  static Bench* made = [] {
    auto* b = new Bench();
    auto built = dravik::wire::build_channel_decoder(
        "flatbuffer", "flatbuffer", {kFlatbufferSchema.data(), kFlatbufferSchema.size()},
        "lvfb.Everything");
    if (!built) __builtin_trap();  // the fixed schema builds
    b->built = std::move(*built);
    auto fields = dravik::schema::value_fields_of(*b->built.decoder->model(), nullptr);
    if (!fields) __builtin_trap();  // and maps
    b->fields = std::move(*fields);
    auto schema = dravik::columnar::make_batch_schema(b->fields, "t", "r");
    if (!schema) __builtin_trap();
    b->schema = *schema;
    b->columns = dravik::columnar::make_builders(b->fields);
    return b;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = dravik::wire;
  namespace columnar = dravik::columnar;
  if (size < 1) return 0;
  Bench& b = bench();
  const dravik::fuzz::Bytes payload(data + 1, size - 1);
  dravik::fuzz::exercise_decoder(*b.built.decoder, payload, data[0]);

  // A payload that decodes must become one row of the model's own columns.
  const dravik::DecodeLimits limits = dravik::native_limits();
  wire::MaterializingSink sink = columnar::row_sink(nullptr, limits);
  if (!b.built.decoder->decode(payload, sink)) return 0;
  auto viewed = sink.view();
  if (std::holds_alternative<dravik::DecodeAbort>(viewed)) return 0;
  const auto& value = *std::get<const wire::MaterializedValue*>(viewed);
  if (!columnar::measure_row(b.columns, value)) return 0;
  if (!columnar::append_row(b.columns, value)) std::abort();
  const std::vector<std::uint64_t> numbers(1);
  const std::vector<std::optional<std::int64_t>> stamps(1);
  if (!columnar::finish_batch(b.columns, numbers, stamps, b.schema)) std::abort();
  return 0;
}
