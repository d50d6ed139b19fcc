/*
 * Turns a channel's schema encoding name, message encoding name and schema bytes into a
 * BuiltDecoder. Both names are first classified into enums. build_channel_decoder sends msgpack
 * and CBOR messages straight to the JSON Schema parser; otherwise it hands the classified schema
 * encoding to build_for, which parses the schema and wraps the model in its decoder through
 * over_model. The message encodings a result carries come from the static arrays here, picked
 * directly on the msgpack/CBOR path or through accepted_message_encodings, so build_for and
 * over_model leave that field empty.
 */
#include "dravik/wire/dispatch.hpp"

#include <string>

#include "dravik/schema/idl.hpp"
#include "dravik/schema/json_schema.hpp"
#include "dravik/schema/ros_msg.hpp"
#include "dravik/wire/cbor.hpp"
#include "dravik/wire/cdr.hpp"
#include "dravik/wire/flatbuffer.hpp"
#include "dravik/wire/json.hpp"
#include "dravik/wire/msgpack.hpp"
#include "dravik/wire/plan.hpp"
#include "dravik/wire/protobuf.hpp"
#include "dravik/wire/ros1.hpp"

namespace dravik::wire {

using schema::check_members_resolved;
using schema::MessageSchema;
using schema::parse_idl_schema;
using schema::parse_json_schema;
using schema::parse_ros_definition;
using schema::RosVersion;

namespace {

// Every refusal of an encoding that no decoder reads goes through here, so all of them carry the
// same failure kind.
std::unexpected<DecodeFailure> unsupported(std::string text) {
  return std::unexpected(DecodeFailure::unsupported_schema_encoding(std::move(text)));
}

// Named in the failure for the empty schema encoding, in place of the empty name itself.
const char* const kSelfDescribing = "\"\" (self-describing)";

// These arrays are static, so the spans handed out by accepted_message_encodings and stored in a
// BuiltDecoder stay valid for the whole program. The single-entry msgpack and CBOR lists serve
// channels whose schema encoding is not JSON Schema.
constexpr std::string_view kRos1Encodings[] = {"ros1"};
constexpr std::string_view kCdrEncodings[] = {"cdr"};
constexpr std::string_view kProtobufEncodings[] = {"protobuf"};
constexpr std::string_view kFlatbufferEncodings[] = {"flatbuffer"};
constexpr std::string_view kJsonEncodings[] = {"json", "msgpack", "cbor"};
constexpr std::string_view kMsgpackEncodings[] = {"msgpack"};
constexpr std::string_view kCborEncodings[] = {"cbor"};

// A decoder over a model, with its plan (when it compiled one) as the direct binding.
template <class Decoder, class... Options>
BuiltDecoder over_model(MessageSchema&& model, Options... options) {
  // Both the decoder and its model are held through shared pointers to const. Any options, such as
  // CdrOptions, go to the decoder's constructor unchanged.
  auto decoder = std::make_shared<const Decoder>(
      std::make_shared<const MessageSchema>(std::move(model)), options...);
  DirectBinding direct;
  // Only a decoder that compiled a plan gets a direct binding; otherwise the binding stays
  // default-constructed. The message encodings are left empty for build_channel_decoder to fill.
  if (const plan::Plan* plan = decoder->plan()) direct = plan;
  return BuiltDecoder{std::move(decoder), direct, {}};
}

DecodeResult<BuiltDecoder> build_for(SchemaEncoding encoding, std::string_view schema_encoding,
                                     std::span<const std::uint8_t> schema_data,
                                     std::string_view schema_name, const DecoderOptions& options) {
  // The positional encodings (ROS and IDL) have their models checked with check_members_resolved
  // before a decoder is built. JSON Schema and FlatBuffers go without that check.
  switch (encoding) {
    case SchemaEncoding::Ros1Msg: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_ros_definition(RosVersion::Ros1, schema_data));
      DRAVIK_TRY(check_members_resolved(model, schema_name));
      return over_model<Ros1Decoder>(std::move(model));
    }
    case SchemaEncoding::Ros2Msg: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_ros_definition(RosVersion::Ros2, schema_data));
      DRAVIK_TRY(check_members_resolved(model, schema_name));
      // ROS 2 serializes a fieldless type as one placeholder byte, so the CDR decoder is told to
      // read that byte and drop it. IDL schemas get the default options.
      return over_model<CdrDecoder>(std::move(model), CdrOptions{.empty_struct_placeholder = true});
    }
    case SchemaEncoding::OmgIdl:
    case SchemaEncoding::Ros2Idl: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_idl_schema(schema_data, schema_name));
      DRAVIK_TRY(check_members_resolved(model, schema_name));
      return over_model<CdrDecoder>(std::move(model));
    }
    case SchemaEncoding::Protobuf: {
      // With protobuf_values set, the value decoder is built. Otherwise it is the statistics-only
      // decoder, which has no direct binding.
      if (options.protobuf_values) return build_protobuf_value_decoder(schema_data, schema_name);
      DRAVIK_TRY_ASSIGN(auto decoder, build_protobuf_decoder(schema_data, schema_name));
      return BuiltDecoder{std::move(decoder), {}, {}};
    }
    case SchemaEncoding::JsonSchema: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_json_schema(schema_data));
      return over_model<JsonDecoder>(std::move(model));
    }
    case SchemaEncoding::Flatbuffer:
      return build_flatbuffer_decoder(schema_data, schema_name);
    case SchemaEncoding::SelfDescribing:
      // The empty name is recognised as an encoding, but no decoder reads it.
      return unsupported(kSelfDescribing);
  }
  // Reached only for a SchemaEncoding value outside the cases listed above.
  return unsupported(std::string(schema_encoding));
}

}  // namespace

// Names must match exactly. "json" is a second name for JSON Schema, and the empty name counts as
// self-describing rather than unknown.
std::optional<SchemaEncoding> classify_schema_encoding(std::string_view name) {
  if (name == "ros1msg") return SchemaEncoding::Ros1Msg;
  if (name == "ros2msg") return SchemaEncoding::Ros2Msg;
  if (name == "omgidl") return SchemaEncoding::OmgIdl;
  if (name == "ros2idl") return SchemaEncoding::Ros2Idl;
  if (name == "protobuf") return SchemaEncoding::Protobuf;
  if (name == "flatbuffer") return SchemaEncoding::Flatbuffer;
  if (name == "jsonschema" || name == "json") return SchemaEncoding::JsonSchema;
  if (name.empty()) return SchemaEncoding::SelfDescribing;
  return std::nullopt;
}

MessageEncoding classify_message_encoding(std::string_view name) {
  if (name == "ros1") return MessageEncoding::Ros1;
  if (name == "cdr") return MessageEncoding::Cdr;
  if (name == "protobuf") return MessageEncoding::Protobuf;
  if (name == "flatbuffer") return MessageEncoding::Flatbuffer;
  if (name == "cbor") return MessageEncoding::Cbor;
  if (name == "msgpack") return MessageEncoding::Msgpack;
  if (name == "json") return MessageEncoding::Json;
  return MessageEncoding::Unknown;
}

// Example: "omgidl" classifies as OmgIdl and yields {"cdr"}. An unrecognised name yields an empty
// span, and so does the empty name.
std::span<const std::string_view> accepted_message_encodings(std::string_view schema_encoding) {
  auto encoding = classify_schema_encoding(schema_encoding);
  if (!encoding) return {};
  switch (*encoding) {
    case SchemaEncoding::Ros1Msg:
      return kRos1Encodings;
    case SchemaEncoding::Ros2Msg:
    case SchemaEncoding::OmgIdl:
    case SchemaEncoding::Ros2Idl:
      return kCdrEncodings;
    case SchemaEncoding::Protobuf:
      return kProtobufEncodings;
    case SchemaEncoding::JsonSchema:
      return kJsonEncodings;
    case SchemaEncoding::Flatbuffer:
      return kFlatbufferEncodings;
    case SchemaEncoding::SelfDescribing:
      return {};
  }
  return {};
}

DecodeResult<BuiltDecoder> build_channel_decoder(std::string_view schema_encoding,
                                                 std::string_view message_encoding,
                                                 std::span<const std::uint8_t> schema_data,
                                                 std::string_view schema_name,
                                                 const DecoderOptions& options) {
  BuiltDecoder built;
  auto encoding = classify_schema_encoding(schema_encoding);
  const MessageEncoding message = classify_message_encoding(message_encoding);
  // msgpack and CBOR are checked first and always parsed as JSON Schema, whatever the schema
  // encoding. Even an unrecognised schema encoding name reaches the parser here instead of being
  // refused.
  if (message == MessageEncoding::Msgpack || message == MessageEncoding::Cbor) {
    DRAVIK_TRY_ASSIGN(MessageSchema model, parse_json_schema(schema_data));
    const bool msgpack = message == MessageEncoding::Msgpack;
    built = msgpack ? over_model<MsgpackDecoder>(std::move(model))
                    : over_model<CborDecoder>(std::move(model));
    // A JSON Schema channel may carry json, msgpack or cbor, so it gets the full list. Any other
    // schema encoding paired with msgpack or CBOR accepts only that one encoding.
    built.message_encodings = encoding == SchemaEncoding::JsonSchema
                                  ? std::span<const std::string_view>(kJsonEncodings)
                              : msgpack ? std::span<const std::string_view>(kMsgpackEncodings)
                                        : std::span<const std::string_view>(kCborEncodings);
    return built;
  }
  // Past the msgpack/CBOR case the message encoding plays no part. An unrecognised schema encoding
  // is refused before any parsing.
  if (!encoding) return unsupported(std::string(schema_encoding));
  DRAVIK_TRY_ASSIGN(built,
                    build_for(*encoding, schema_encoding, schema_data, schema_name, options));
  // This check runs after build_for, so schema parse and check failures take precedence over this
  // refusal.
  if (options.require_model && built.decoder->model() == nullptr) {
    return unsupported(std::string(schema_encoding));
  }
  built.message_encodings = accepted_message_encodings(schema_encoding);
  return built;
}

}  // namespace dravik::wire
