#include "dravik/wire/dispatch.hpp"

#include <string>

#include "dravik/wire/json.hpp"
#include "dravik/wire/msgpack.hpp"
#include "dravik/wire/protobuf.hpp"
#include "dravik/schema/idl.hpp"
#include "dravik/schema/json_schema.hpp"
#include "dravik/schema/ros_msg.hpp"
#include "dravik/wire/cdr.hpp"
#include "dravik/wire/ros1.hpp"

namespace dravik::wire {

using schema::check_members_resolved;
using schema::MessageSchema;
using schema::parse_idl_schema;
using schema::parse_json_schema;
using schema::parse_ros_definition;
using schema::RosVersion;

namespace {

std::unexpected<DecodeFailure> unsupported(std::string text) {
  return std::unexpected(DecodeFailure::unsupported_schema_encoding(std::move(text)));
}

const char* const kSelfDescribing = "\"\" (self-describing)";

std::shared_ptr<const wire::ChannelDecoder> cdr_over(MessageSchema&& model,
                                                     wire::CdrOptions options = {}) {
  return std::make_shared<const wire::CdrDecoder>(
      std::make_shared<const MessageSchema>(std::move(model)), options);
}

}  // namespace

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

DecodeResult<std::shared_ptr<const wire::ChannelDecoder>> build_channel_decoder(
    std::string_view schema_encoding, std::string_view message_encoding,
    std::span<const std::uint8_t> schema_data, std::string_view schema_name,
    const DecoderOptions& options) {
  if (classify_message_encoding(message_encoding) == MessageEncoding::Msgpack) {
    DRAVIK_TRY_ASSIGN(MessageSchema model, parse_json_schema(schema_data));
    return std::make_shared<const MsgpackDecoder>(
        std::make_shared<const MessageSchema>(std::move(model)));
  }
  auto encoding = classify_schema_encoding(schema_encoding);
  if (!encoding) return unsupported(std::string(schema_encoding));
  switch (*encoding) {
    case SchemaEncoding::Ros1Msg: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_ros_definition(RosVersion::Ros1, schema_data));
      DRAVIK_TRY(check_members_resolved(model, schema_name));
      return std::make_shared<const wire::Ros1Decoder>(
          std::make_shared<const MessageSchema>(std::move(model)));
    }
    case SchemaEncoding::Ros2Msg: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_ros_definition(RosVersion::Ros2, schema_data));
      DRAVIK_TRY(check_members_resolved(model, schema_name));
      return cdr_over(std::move(model), wire::CdrOptions{.empty_struct_placeholder = true});
    }
    case SchemaEncoding::OmgIdl:
    case SchemaEncoding::Ros2Idl: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_idl_schema(schema_data, schema_name));
      DRAVIK_TRY(check_members_resolved(model, schema_name));
      return cdr_over(std::move(model));
    }
    case SchemaEncoding::Protobuf:
      return build_protobuf_decoder(schema_data, schema_name, options.protobuf_values);
    case SchemaEncoding::JsonSchema: {
      DRAVIK_TRY_ASSIGN(MessageSchema model, parse_json_schema(schema_data));
      return std::make_shared<const JsonDecoder>(
          std::make_shared<const MessageSchema>(std::move(model)));
    }
    case SchemaEncoding::Flatbuffer:
      return unsupported("flatbuffer");
    case SchemaEncoding::SelfDescribing:
      return unsupported(kSelfDescribing);
  }
  return unsupported(std::string(schema_encoding));
}

}  // namespace dravik::wire
