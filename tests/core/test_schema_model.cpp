/*
 * Tests the checks that stand between a MessageSchema and decoding, and the dispatch that picks a
 * decoder. validate_schema_limits walks the struct table from the root and enforces limits on
 * depth, field visits and fixed items. check_members_resolved refuses a reachable struct that
 * contains itself through members always present, or that dropped a member whose type is
 * undefined. build_channel_decoder, accepted_message_encodings and the classify functions map a
 * schema encoding and a message encoding to a decoder, its plan and the message encodings it
 * accepts. The field and limits helpers build schemas by hand so that each case isolates one rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/cdr.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/plan.hpp"
#include "test_support.hpp"

namespace dravik::schema {
namespace {

using namespace dravik::wire;

using dravik::testing::as_bytes;

// The shape follows the first dimension: no dimension gives a scalar, a variable one a sequence,
// and a fixed one an array of its count. Any later dimensions live only in dims.
FieldDef field(std::string name, FieldType ty, std::vector<Dimension> dims = {}) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  f.dims = std::move(dims);
  if (f.dims.empty()) {
    f.shape = FieldShape::scalar();
  } else if (f.dims[0].variable) {
    f.shape = FieldShape::sequence();
  } else {
    f.shape = FieldShape::array(f.dims[0].count);
  }
  return f;
}

// Starts from native_limits, so only the three limits under test differ.
DecodeLimits limits(std::uint64_t depth, std::uint64_t fields, std::uint64_t fixed) {
  DecodeLimits l = native_limits();
  l.max_schema_depth = depth;
  l.max_schema_fields = fields;
  l.max_fixed_items = fixed;
  return l;
}

const auto kI32 = FieldType::of(PrimitiveKind::Int32);

TEST(ValidateSchemaLimitsTest, DepthCountsTheRootAsOne) {
  MessageSchema flat;
  flat.structs.push_back({});
  flat.structs[0].fields.push_back(field("a", kI32));
  // A flat schema has depth 1, so a limit of 1 passes; one nested struct makes the depth 2.
  EXPECT_TRUE(validate_schema_limits(flat, limits(1, 10, 10)));

  MessageSchema nested = flat;
  nested.structs.push_back({});
  nested.structs[0].fields.push_back(field("inner", FieldType::of_struct(1)));
  auto result = validate_schema_limits(nested, limits(1, 10, 10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::invalid_schema_dimension);
  EXPECT_EQ(result.error().message(), "the schema nests deeper than the limit 1");
  EXPECT_TRUE(validate_schema_limits(nested, limits(2, 10, 10)));
}

TEST(ValidateSchemaLimitsTest, SelfReferenceStopsAtTheDepthLimit) {
  MessageSchema looped;
  looped.structs.push_back({});
  looped.structs[0].fields.push_back(field("self", FieldType::of_struct(0)));
  // A struct that contains itself has no bottom, so the walk has to stop on depth. The field limit
  // is UINT64_MAX, so it is the depth limit that trips.
  auto result = validate_schema_limits(looped, limits(64, UINT64_MAX, 10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the schema nests deeper than the limit 64");
}

// Which members make a struct contain itself: only those in every payload of their owner.
TEST(CheckMembersResolvedTest, OnlyMembersAlwaysPresentCloseACycle) {
  struct Case {
    const char* what;
    FieldDef back;  // struct 1's member that refers back to the root
    bool union_owner;
    bool refused;
  };
  // An optional member need not be present in every payload of its owner.
  FieldDef optional_back = field("back", FieldType::of_struct(0));
  optional_back.optional = true;
  // A scalar or a non-empty fixed array would put a Root inside every Child, and a Child inside
  // every Root, with no end, so both are refused. A zero-length array, a sequence, an array of
  // sequences, an optional member and a union arm can each be absent or empty, so they end the
  // recursion.
  const std::vector<Case> cases = {
      {"scalar", field("back", FieldType::of_struct(0)), false, true},
      {"fixed array", field("back", FieldType::of_struct(0), {Dimension::fixed(3)}), false, true},
      {"empty array", field("back", FieldType::of_struct(0), {Dimension::fixed(0)}), false, false},
      {"sequence", field("back", FieldType::of_struct(0), {Dimension::sequence()}), false, false},
      {"array of sequences",
       field("back", FieldType::of_struct(0), {Dimension::fixed(2), Dimension::sequence()}), false,
       false},
      {"optional", optional_back, false, false},
      {"union arm", field("back", FieldType::of_struct(0)), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageSchema schema;
    schema.structs.resize(2);
    schema.structs[0].fields.push_back(field("child", FieldType::of_struct(1)));
    schema.structs[1].name = "p/Child";
    // A union holds one arm at a time, so back is only one of the arms the union may carry.
    if (c.union_owner) {
      schema.structs[1].is_union = true;
      schema.structs[1].fields.push_back(field("$discriminator", kI32));
    }
    schema.structs[1].fields.push_back(c.back);
    auto checked = check_members_resolved(schema, "p/msg/Root");
    if (!c.refused) {
      EXPECT_TRUE(checked) << checked.error().render();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), DecodeFailure::Kind::Decode);
    // The quoted type is empty because the field helper sets no type_name.
    EXPECT_EQ(checked.error().text(),
              "field 'back' of 'p/Child' has type '', which contains itself");
  }
}

// A member dropped from a struct the root never reaches is no fault; one dropped from a reached
// struct is, even when the walk reaches it only through a sequence.
TEST(CheckMembersResolvedTest, DroppedMembersCountWhereReachable) {
  MessageSchema schema;
  schema.structs.resize(3);
  schema.structs[0].fields.push_back(field("a", kI32));
  schema.structs[2].name = "p/Unused";
  // A dropped entry records a member name and the type the schema lacked. Struct 2 is not
  // reachable from the root, so its entry does not count.
  schema.structs[2].dropped.push_back({"z", "foo/Missing"});
  EXPECT_TRUE(check_members_resolved(schema, "p/msg/Root"));

  schema.structs[1].name = "p/Item";
  schema.structs[1].dropped.push_back({"x", "foo/Missing"});
  // Struct 1's dropped x counts only once the root reaches struct 1 through the items sequence.
  schema.structs[0].fields.push_back(
      field("items", FieldType::of_struct(1), {Dimension::sequence()}));
  auto checked = check_members_resolved(schema, "p/msg/Root");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(),
            "field 'x' of 'p/Item' has type 'foo/Missing', which the schema does not define");
}

TEST(ValidateSchemaLimitsTest, FieldsAreCountedPerVisit) {
  // A struct reached by two fields is walked, and counted, twice: 2 + 2 × 2 = 6 visits.
  MessageSchema schema;
  schema.structs.resize(2);
  schema.structs[0].fields = {field("p", FieldType::of_struct(1)),
                              field("q", FieldType::of_struct(1))};
  schema.structs[1].fields = {field("x", kI32), field("y", kI32)};
  // A total of 6 visits equals the limit and passes, because only going over the limit fails.
  EXPECT_TRUE(validate_schema_limits(schema, limits(8, 6, 10)));
  auto result = validate_schema_limits(schema, limits(8, 5, 10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::invalid_schema_dimension);
  EXPECT_EQ(result.error().message(), "the schema visits more than the limit 5 fields");
}

TEST(ValidateSchemaLimitsTest, FixedDimensionsMultiplySkippingSequences) {
  MessageSchema schema;
  schema.structs.push_back({});
  // 3 × 4 = 12 fixed items; the sequence between them adds no factor.
  schema.structs[0].fields.push_back(
      field("grid", kI32, {Dimension::fixed(3), Dimension::sequence(), Dimension::fixed(4)}));
  EXPECT_TRUE(validate_schema_limits(schema, limits(8, 10, 12)));
  auto result = validate_schema_limits(schema, limits(8, 10, 11));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::invalid_schema_dimension);
  EXPECT_EQ(result.error().message(),
            "fixed dimensions of grid expand to 12 items, above the limit 11");
  // The error carries the path of the field, and render() puts the code and "field grid" in front
  // of the message.
  ASSERT_TRUE(result.error().field_path());
  EXPECT_EQ(*result.error().field_path(), std::vector<std::string>{"grid"});
  EXPECT_EQ(result.error().render(),
            "invalid_schema_dimension field grid: fixed dimensions of grid expand to 12 items, "
            "above the limit 11");
}

TEST(ValidateSchemaLimitsTest, OverflowingProductSaturates) {
  MessageSchema schema;
  schema.structs.push_back({});
  schema.structs[0].fields.push_back(
      field("huge", kI32, {Dimension::fixed(1ull << 40), Dimension::fixed(1ull << 40)}));
  // 2^40 × 2^40 = 2^80 does not fit in 64 bits, so the product saturates at UINT64_MAX. That
  // passes a limit of UINT64_MAX and fails the one just below it.
  EXPECT_TRUE(validate_schema_limits(schema, limits(8, 10, UINT64_MAX)));
  auto result = validate_schema_limits(schema, limits(8, 10, UINT64_MAX - 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "fixed dimensions of huge expand to 18446744073709551615 items, above the limit "
            "18446744073709551614");
}

TEST(ValidateSchemaLimitsTest, StructIndexOutsideTheTable) {
  MessageSchema schema;
  schema.structs.push_back({});
  // Struct 7 lies outside a one-entry table, which is a corrupt_input error, not a dimension
  // limit.
  schema.structs[0].fields.push_back(field("bad", FieldType::of_struct(7)));
  auto result = validate_schema_limits(schema, limits(8, 10, 10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), ErrorCode::corrupt_input);
  EXPECT_EQ(result.error().message(), "the schema references a struct it does not define");

  MessageSchema bad_root;
  // A root index past an empty table fails with the same code.
  bad_root.root = 3;
  EXPECT_EQ(validate_schema_limits(bad_root, limits(8, 10, 10)).error().code(),
            ErrorCode::corrupt_input);
}

struct DispatchCase {
  std::string schema_encoding;
  std::string message_encoding;
  // When set, it is the schema encoding as the refusal echoes it, with the empty name shown as ""
  // (self-describing).
  std::string failure_text;  // empty: succeeds
};

TEST(DispatchTest, BuildChannelDecoderRefusals) {
  const std::string ros = "int32 a\n";
  // Matching is exact: upper case and a trailing space are refused. The empty schema encoding,
  // which is self-describing, is refused here alongside cdr.
  const std::vector<DispatchCase> cases = {
      {"ros2msg", "cdr", ""},
      // The message encoding is not checked beyond "msgpack".
      {"ros2msg", "json", ""},
      {"ros2msg", "", ""},
      {"ROS2MSG", "cdr", "ROS2MSG"},
      {"ros2msg ", "cdr", "ros2msg "},
      {"", "cdr", "\"\" (self-describing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema_encoding + "/" + c.message_encoding);
    auto built = build_channel_decoder(c.schema_encoding, c.message_encoding, as_bytes(ros), "T");
    if (c.failure_text.empty()) {
      ASSERT_TRUE(built) << built.error().render();
      ASSERT_NE(built->decoder, nullptr);
      // Every ros2msg pair that is accepted yields a CdrDecoder, whatever the message encoding.
      EXPECT_NE(dynamic_cast<const wire::CdrDecoder*>(built->decoder.get()), nullptr);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind(), DecodeFailure::Kind::UnsupportedSchemaEncoding);
      EXPECT_EQ(built.error().text(), c.failure_text);
    }
  }
}

TEST(DispatchTest, BuiltDecodersCarryTheirModel) {
  const std::string ros = "byte a\n";
  // The ROS version follows the schema encoding.
  auto ros1 = build_channel_decoder("ros1msg", "ros1", as_bytes(ros), "T");
  auto ros2 = build_channel_decoder("ros2msg", "cdr", as_bytes(ros), "T");
  ASSERT_TRUE(ros1 && ros2);
  ASSERT_NE(ros1->decoder->model(), nullptr);
  ASSERT_NE(ros2->decoder->model(), nullptr);
  // byte is Int8 under ROS 1 and UInt8 under ROS 2, so each model shows which version its parse
  // used.
  EXPECT_EQ(ros1->decoder->model()->structs[0].fields[0].ty, FieldType::of(PrimitiveKind::Int8));
  EXPECT_EQ(ros2->decoder->model()->structs[0].fields[0].ty, FieldType::of(PrimitiveKind::UInt8));
}

// The one value a channel gets: its binding is the decoder's own plan (or nothing), and its
// encodings are the dispatch's table, whichever decoder the pair picked.
TEST(DispatchTest, BuiltDecodersCarryTheirBindingAndEncodings) {
  struct Case {
    std::string schema_encoding;
    std::string message_encoding;
    std::string text;
    std::vector<std::string_view> encodings;
  };
  const std::string json = R"({"type": "object", "properties": {"a": {"type": "integer"}}})";
  // jsonschema and json are the same schema family, and each accepts json, msgpack and cbor
  // messages.
  const std::vector<Case> cases = {
      {"ros1msg", "ros1", "int32 a\n", {"ros1"}},
      {"ros2msg", "cdr", "int32 a\n", {"cdr"}},
      {"omgidl", "cdr", "struct T { long a; };", {"cdr"}},
      {"ros2idl", "cdr", "struct T { long a; };", {"cdr"}},
      {"jsonschema", "json", json, {"json", "msgpack", "cbor"}},
      {"json", "msgpack", json, {"json", "msgpack", "cbor"}},
      {"jsonschema", "cbor", json, {"json", "msgpack", "cbor"}},
      // msgpack and cbor read with the JSON Schema model whatever the schema encoding says.
      {"ros2msg", "msgpack", "", {"msgpack"}},
      {"ros2msg", "cbor", "", {"cbor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema_encoding + "/" + c.message_encoding);
    // Every case must build with require_model set, including the msgpack and cbor ones whose
    // schema text is empty.
    auto built = build_channel_decoder(c.schema_encoding, c.message_encoding, as_bytes(c.text), "T",
                                       DecoderOptions{.require_model = true});
    ASSERT_TRUE(built) << built.error().render();
    const plan::Plan* plan = built->decoder->plan();
    // direct mirrors the plan: it holds the very same pointer when the decoder has a plan, and
    // monostate otherwise.
    if (plan != nullptr) {
      ASSERT_TRUE(std::holds_alternative<const plan::Plan*>(built->direct));
      EXPECT_EQ(std::get<const plan::Plan*>(built->direct), plan);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(built->direct));
    }
    // ros2msg with cdr is the one pair that must have a plan.
    if (c.schema_encoding == "ros2msg" && c.message_encoding == "cdr") EXPECT_NE(plan, nullptr);
    EXPECT_EQ(std::vector<std::string_view>(built->message_encodings.begin(),
                                            built->message_encodings.end()),
              c.encodings);
    // For msgpack and cbor the encodings follow the message encoding rather than the schema
    // encoding, so accepted_message_encodings is compared only for the other pairs.
    if (c.message_encoding != "msgpack" && c.message_encoding != "cbor") {
      const auto accepted = accepted_message_encodings(c.schema_encoding);
      EXPECT_EQ(std::vector<std::string_view>(accepted.begin(), accepted.end()), c.encodings);
    }
  }
  // Empty, mis-cased and unknown names accept nothing.
  for (std::string_view unknown : {"", "ROS2MSG", "x"}) {
    EXPECT_TRUE(accepted_message_encodings(unknown).empty()) << unknown;
  }
}

TEST(DispatchTest, ParserFailuresPassThroughUnchanged) {
  // The byte 0xff sits at index 6, right after "int32 ".
  const std::string bad = "int32 \xff\n";
  auto built = build_channel_decoder("ros2msg", "cdr", as_bytes(bad), "T");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), DecodeFailure::Kind::Decode);
  EXPECT_EQ(built.error().text(),
            "ROS schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 6");
  auto ros1 = build_channel_decoder("ros1msg", "ros1", as_bytes(bad), "T");
  ASSERT_FALSE(ros1);
  // The ROS 1 and ROS 2 paths report the same text for the same bad input.
  EXPECT_EQ(ros1.error().text(), built.error().text());
}

TEST(DispatchTest, EncodingNamesAreExact) {
  EXPECT_EQ(classify_schema_encoding("json"), SchemaEncoding::JsonSchema);
  EXPECT_EQ(classify_schema_encoding("jsonschema"), SchemaEncoding::JsonSchema);
  EXPECT_EQ(classify_schema_encoding(""), SchemaEncoding::SelfDescribing);
  EXPECT_EQ(classify_schema_encoding("ros2idl"), SchemaEncoding::Ros2Idl);
  // Classification is case-sensitive. "Json" yields no schema encoding at all, while an
  // unrecognised message encoding maps to Unknown.
  EXPECT_FALSE(classify_schema_encoding("Json"));
  EXPECT_EQ(classify_message_encoding("msgpack"), MessageEncoding::Msgpack);
  EXPECT_EQ(classify_message_encoding("MSGPACK"), MessageEncoding::Unknown);
  EXPECT_EQ(classify_message_encoding(""), MessageEncoding::Unknown);
}

}  // namespace
}  // namespace dravik::schema
