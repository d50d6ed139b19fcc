// Protocol Buffers channels ("protobuf" schema encoding): the schema bytes are a
// FileDescriptorSet and the schema name names the message type.
//
// The decoder delivers no values: `decode` always fails with UnsupportedSchemaEncoding. Building
// it still checks the descriptor set and the type name, so a channel whose schema is broken is
// refused when its decoder is built. `statistics` decodes a payload with the descriptor library
// and counts the numbers and bools it holds; a payload the library refuses fails with kind
// Protobuf.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dravik/wire/sink.hpp"

namespace dravik::wire {

inline constexpr std::string_view kProtobufNotDecoded =
    "this decoder computes only numeric statistics; it does not decode messages into values";

// The decoder above, which RosCdrCodec builds: it has no model and `decode` fails with
// UnsupportedSchemaEncoding.
//
// Files of the set may come in any order; imports are resolved within the set. A schema name
// written with "/" between its parts finds the message whose full name has "." instead.
// Failures (kind Decode): "Failed to build descriptor pool: {description}" for bytes that are not
// a FileDescriptorSet or files that do not link; a text naming the schema when the descriptor
// library faults while building; "Message type '{name}' (normalised: '{normalised}') not found
// in FileDescriptorSet. Available: [...]" listing every message of the pool. On success a debug
// record under the target "dravik::decode::protobuf" names the resolved type.
[[nodiscard]] DecodeResult<std::shared_ptr<const wire::ChannelDecoder>> build_protobuf_decoder(
    std::span<const std::uint8_t> schema_data, std::string_view schema_name);

// A ProtobufWireDecoder (protobuf_wire.hpp) over the type's model, which decodes payloads, with
// the model as its direct binding; `message_encodings` is left for the dispatch to fill. Fails
// as `build_protobuf_decoder` does, and with the model's own failures (protobuf_model.hpp).
[[nodiscard]] DecodeResult<BuiltDecoder> build_protobuf_value_decoder(
    std::span<const std::uint8_t> schema_data, std::string_view schema_name);

}  // namespace dravik::wire
