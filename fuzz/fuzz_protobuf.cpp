// The Protobuf wire decoder on a fixed schema holding every shape it maps (scalars, enums, packed
// and unpacked repeated fields, nested and recursive messages, a map, a oneof, proto3 optional,
// Timestamp), with a fuzzer-chosen root type and payload.
//
// Input layout: byte 0 carries the sink flags (bits 0-1); byte 1 picks the root type; the rest
// is the payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dravik/decode/dispatch.hpp"
#include "fuzz_support.hpp"
#include "protobuf_schema.hpp"

namespace {

using dravik::fuzz::kProtobufRoots;
using dravik::fuzz::kProtobufSchema;

// Built once per root: building the descriptor pool is the slow part, and it never changes.
const dravik::decode::wire::ChannelDecoder* decoder_for(std::size_t root) {
  static std::shared_ptr<const dravik::decode::wire::ChannelDecoder> built[kProtobufRoots.size()];
  if (!built[root]) {
    auto decoder = dravik::decode::build_channel_decoder(
        "protobuf", "protobuf", {kProtobufSchema.data(), kProtobufSchema.size()},
        std::string(kProtobufRoots[root]),
        dravik::decode::DecoderOptions{.protobuf_values = true});
    if (!decoder || (*decoder)->model() == nullptr) __builtin_trap();  // the fixed schema builds
    built[root] = std::move(*decoder);
  }
  return built[root].get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto* decoder = decoder_for(data[1] % kProtobufRoots.size());
  dravik::fuzz::exercise_decoder(*decoder, dravik::fuzz::Bytes(data + 2, size - 2), data[0]);
  return 0;
}
