// The Protobuf wire decoder on a fixed schema holding every shape it maps (scalars, enums, packed
// and unpacked repeated fields, nested and recursive messages, a map, a oneof, proto3 optional,
// Timestamp), with a fuzzer-chosen root type and payload. Every row the direct column path takes
// must be the row the row sink path gives, to the byte; a disagreement aborts.
//
// Input layout: byte 0 carries the sink flags (bits 0-1) and, in bits 2-3, a tighter row limit;
// byte 1 picks the root type; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/columnar/direct_rows.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "fuzz_support.hpp"
#include "protobuf_schema.hpp"

namespace {

using dravik::fuzz::kProtobufRoots;
using dravik::fuzz::kProtobufSchema;

// Built once per root: building the descriptor pool is the slow part, and it never changes.
const dravik::wire::BuiltDecoder& decoder_for(std::size_t root) {
  static dravik::wire::BuiltDecoder built[kProtobufRoots.size()];
  if (!built[root].decoder) {
    auto decoder = dravik::wire::build_channel_decoder(
        "protobuf", "protobuf", {kProtobufSchema.data(), kProtobufSchema.size()},
        std::string(kProtobufRoots[root]), dravik::wire::DecoderOptions{.protobuf_values = true});
    if (!decoder || decoder->decoder->model() == nullptr) __builtin_trap();  // the schema builds
    built[root] = std::move(*decoder);
  }
  return built[root];
}

bool same_array(const dravik::arrow::ArrayData& a, const dravik::arrow::ArrayData& b) {
  if (!(a.type == b.type) || a.length != b.length || a.null_count != b.null_count ||
      a.buffers.size() != b.buffers.size() || a.children.size() != b.children.size()) {
    return false;
  }
  for (std::size_t k = 0; k < a.buffers.size(); ++k) {
    const auto* x = a.buffers[k].get();
    const auto* y = b.buffers[k].get();
    const std::size_t nx = x != nullptr ? x->size() : 0;
    const std::size_t ny = y != nullptr ? y->size() : 0;
    if (nx != ny || (nx > 0 && std::memcmp(x->data(), y->data(), nx) != 0)) return false;
  }
  for (std::size_t k = 0; k < a.children.size(); ++k) {
    if (!same_array(*a.children[k], *b.children[k])) return false;
  }
  return true;
}

// Columns for one root under one set of limits, kept from input to input: a finished batch
// leaves its builders empty, and a row the direct path does not take leaves them as they were.
struct Bench {
  std::vector<dravik::arrow::Field> fields;
  std::shared_ptr<const dravik::arrow::Schema> schema;
  dravik::columnar::ValueColumns fast;
  dravik::columnar::ValueColumns slow;
  std::unique_ptr<dravik::columnar::DirectRows> rows;
};

Bench* bench_for(const dravik::wire::BuiltDecoder& built, std::size_t root, std::size_t variant,
                 const dravik::DecodeLimits& limits) {
  namespace wire = dravik::wire;
  namespace columnar = dravik::columnar;
  static std::unique_ptr<Bench> benches[kProtobufRoots.size()][4];
  std::unique_ptr<Bench>& bench = benches[root][variant];
  if (bench) return bench.get();
  // The value decoder binds its model, as the reader sees it.
  if (!std::holds_alternative<const wire::ProtoModel*>(built.direct)) std::abort();
  auto fields = dravik::schema::value_fields_of(*built.decoder->model(), nullptr);
  if (!fields) std::abort();  // the fixed schema maps
  bench = std::make_unique<Bench>();
  bench->fields = std::move(*fields);
  auto schema = columnar::make_batch_schema(bench->fields, "t", "r");
  if (!schema) std::abort();
  bench->schema = *schema;
  bench->fast = columnar::make_builders(bench->fields);
  bench->slow = columnar::make_builders(bench->fields);
  bench->rows = columnar::bind_direct_rows(built.direct, bench->fast, limits);
  if (!bench->rows) std::abort();  // a whole read of the model's own columns always lines up
  return bench.get();
}

// The payload as one row through the direct path and through the row sink, under `limits`.
void check_direct_rows(const dravik::wire::ChannelDecoder& decoder, Bench& bench,
                       dravik::fuzz::Bytes payload, const dravik::DecodeLimits& limits) {
  namespace wire = dravik::wire;
  namespace columnar = dravik::columnar;
  const auto measured = bench.rows->append(bench.fast, payload);
  if (!measured) return;  // left to the sink path, as is its right
  wire::MaterializingSink sink = columnar::row_sink(nullptr, limits);
  if (!decoder.decode(payload, sink)) std::abort();
  auto viewed = sink.view();
  if (std::holds_alternative<dravik::DecodeAbort>(viewed)) std::abort();
  const auto& value = *std::get<const wire::MaterializedValue*>(viewed);
  const auto slow_measured = columnar::measure_row(bench.slow, value);
  if (!slow_measured || *slow_measured != *measured) std::abort();
  if (!columnar::append_row(bench.slow, value)) std::abort();
  const std::vector<std::uint64_t> numbers(1);
  const std::vector<std::optional<std::int64_t>> stamps(1);
  auto a = columnar::finish_batch(bench.fast, numbers, stamps, bench.schema);
  auto b = columnar::finish_batch(bench.slow, numbers, stamps, bench.schema);
  if (!a || !b) std::abort();
  for (std::size_t k = 0; k < (*a)->columns().size(); ++k) {
    if (!same_array(*(*a)->columns()[k], *(*b)->columns()[k])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t root = data[1] % kProtobufRoots.size();
  const dravik::wire::BuiltDecoder& built = decoder_for(root);
  const dravik::wire::ChannelDecoder& decoder = *built.decoder;
  const dravik::fuzz::Bytes payload(data + 2, size - 2);
  dravik::fuzz::exercise_decoder(decoder, payload, data[0]);
  dravik::DecodeLimits limits = dravik::native_limits();
  const std::size_t variant = (data[0] >> 2) & 3;
  switch (variant) {
    case 1:
      limits.max_message_value_visits = 64;
      break;
    case 2:
      limits.max_materialized_row_items = 48;
      break;
    case 3:
      limits.max_materialized_row_bytes = 1024;
      break;
    default:
      break;
  }
  check_direct_rows(decoder, *bench_for(built, root, variant, limits), payload, limits);
  return 0;
}
