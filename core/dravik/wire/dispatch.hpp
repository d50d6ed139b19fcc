// From a channel's (schema encoding, message encoding, schema bytes, schema name) to a ready
// decoder. Encoding names are compared byte for byte. The result is one value per channel
// (`BuiltDecoder`, sink.hpp): the decoder, which carries the schema model it walks
// (`ChannelDecoder::model`) so nothing parses a channel's schema twice; its direct binding, from
// which columnar binds rows straight into columns; and the message encodings the schema
// encoding is read from. This file holds the only table of which encodings go together.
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
  JsonSchema,      // "jsonschema" and "json"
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
  // The caller lays columns out from the decoder's model: a decoder without one (the
  // statistics-only protobuf decoder) is refused as UnsupportedSchemaEncoding naming the schema
  // encoding, after its schema was checked as for any other build.
  bool require_model = false;
};

// Absent for a name the system does not recognise.
[[nodiscard]] std::optional<SchemaEncoding> classify_schema_encoding(std::string_view name);
[[nodiscard]] MessageEncoding classify_message_encoding(std::string_view name);

// The message encodings a channel of `schema_encoding` may declare ("cdr" for the ROS 2 and IDL
// encodings, "json", "msgpack" or "cbor" for JSON Schema, ...), in the order messages list them;
// empty for a schema encoding that decides none (an unknown one, or one no decoder reads). Static
// storage. The list a built decoder carries, for callers that check a channel before building
// its decoder.
[[nodiscard]] std::span<const std::string_view> accepted_message_encodings(
    std::string_view schema_encoding);

// Failures come from the schema parsers unchanged, from `check_members_resolved` for the models
// of positional encodings (ROS and IDL), or are UnsupportedSchemaEncoding for an encoding no
// decoder here reads (and for a decoder without a model under `require_model`). The message
// encoding only matters when it is "msgpack" or "cbor", which are read with the JSON Schema model
// whatever the schema encoding. Without `protobuf_values` the protobuf decoder is the
// statistics-only one, the one built decoder without a model.
[[nodiscard]] DecodeResult<BuiltDecoder> build_channel_decoder(
    std::string_view schema_encoding, std::string_view message_encoding,
    std::span<const std::uint8_t> schema_data, std::string_view schema_name,
    const DecoderOptions& options = {});

}  // namespace dravik::wire
