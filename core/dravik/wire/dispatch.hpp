// From a channel's (schema encoding, message encoding, schema bytes, schema name) to a ready
// decoder. Encoding names are compared byte for byte. The built decoder carries the schema model
// it walks (`ChannelDecoder::model`), so nothing parses a channel's schema twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "dravik/wire/sink.hpp"

namespace dravik::wire {

enum class SchemaEncoding : std::uint8_t {
  Ros1Msg,
  Ros2Msg,
  OmgIdl,
  Ros2Idl,
  Protobuf,
  Flatbuffer,
  JsonSchema,  // "jsonschema" and "json"
  SelfDescribing,  // the empty name
};

enum class MessageEncoding : std::uint8_t {
  Ros1,
  Cdr,
  Protobuf,
  Flatbuffer,
  Cbor,
  Msgpack,
  Json,
  Unknown,
};

// What a caller may enable beyond the decoders every entry point builds.
struct DecoderOptions {
  // Build the protobuf wire decoder (with a model) rather than the statistics-only one. The
  // single-message codec and the Arrow cursor of the original interface leave it off, so their
  // protobuf behaviour stays as it was; reads through the file API turn it on.
  bool protobuf_values = false;
};

// Absent for a name the system does not recognise.
[[nodiscard]] std::optional<SchemaEncoding> classify_schema_encoding(std::string_view name);
[[nodiscard]] MessageEncoding classify_message_encoding(std::string_view name);

// Failures come from the schema parsers unchanged, from `check_members_resolved` for the models
// of positional encodings (ROS and IDL), or are UnsupportedSchemaEncoding for an encoding no
// decoder here reads. The message encoding only matters when it is "msgpack". The protobuf
// decoder without `protobuf_values` is the one built decoder without a model.
[[nodiscard]] DecodeResult<std::shared_ptr<const wire::ChannelDecoder>> build_channel_decoder(
    std::string_view schema_encoding, std::string_view message_encoding,
    std::span<const std::uint8_t> schema_data, std::string_view schema_name,
    const DecoderOptions& options = {});

}  // namespace dravik::wire
