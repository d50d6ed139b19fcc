/*
 * Checks parse_ros_definition, which turns ROS message definition text into a MessageSchema: a
 * table of structs with the root first, then one struct for each dependency section that a field
 * resolves to. The parse helper wraps every call and reports the parser's rendered error when
 * parsing fails. The cases cover builtin types that change with the ROS version, array and bound
 * suffixes, and lines that are skipped. They also cover resolving dependency sections, comments
 * carried into field descriptions, UTF-8 failures, and a very long chain of dependent types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/schema/ros_msg.hpp"
#include "test_support.hpp"

namespace dravik::schema {
namespace {

using dravik::testing::as_bytes;

// The version defaults to Ros2 because only BuiltinTypesDependOnVersion needs to pass Ros1.
MessageSchema parse(std::string_view text, RosVersion version = RosVersion::Ros2) {
  auto parsed = parse_ros_definition(version, as_bytes(text));
  // The conditional keeps error() from being called on a successful result.
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().render());
  // On failure a default MessageSchema comes back, so the caller's own checks still run and report
  // what they expected.
  return parsed ? std::move(*parsed) : MessageSchema{};
}

// Collects the names in declaration order, so one vector comparison checks both which fields
// survived parsing and their order.
std::vector<std::string> field_names(const StructDef& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields) out.push_back(f.name);
  return out;
}

TEST(RosMsgTest, BuiltinTypesDependOnVersion) {
  // Holds the expected type of each builtin under ROS 1 and under ROS 2. byte and char swap
  // signedness between versions, wstring becomes WString only in ROS 2, and the other builtins are
  // the same in both.
  struct Case {
    const char* type;
    FieldType ros1;
    FieldType ros2;
  };
  const std::vector<Case> cases = {
      {"byte", FieldType::of(PrimitiveKind::Int8), FieldType::of(PrimitiveKind::UInt8)},
      {"char", FieldType::of(PrimitiveKind::UInt8), FieldType::of(PrimitiveKind::Int8)},
      {"wstring", FieldType::of(PrimitiveKind::String), FieldType::of(PrimitiveKind::WString)},
      {"bool", FieldType::of(PrimitiveKind::Bool), FieldType::of(PrimitiveKind::Bool)},
      {"uint64", FieldType::of(PrimitiveKind::UInt64), FieldType::of(PrimitiveKind::UInt64)},
      {"float32", FieldType::of(PrimitiveKind::Float32), FieldType::of(PrimitiveKind::Float32)},
      {"string", FieldType::of(PrimitiveKind::String), FieldType::of(PrimitiveKind::String)},
      {"time", FieldType::time(), FieldType::time()},
      {"duration", FieldType::duration(), FieldType::duration()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A one-field definition, for example "byte v\n".
    const std::string text = std::string(c.type) + " v\n";
    auto ros1 = parse(text, RosVersion::Ros1);
    auto ros2 = parse(text, RosVersion::Ros2);
    // ASSERT ends this case before fields[0] is indexed if the builtin did not produce exactly one
    // field.
    ASSERT_EQ(ros1.structs.at(0).fields.size(), 1u);
    ASSERT_EQ(ros2.structs.at(0).fields.size(), 1u);
    EXPECT_EQ(ros1.structs[0].fields[0].ty, c.ros1);
    EXPECT_EQ(ros2.structs[0].fields[0].ty, c.ros2);
  }
}

TEST(RosMsgTest, ArraySuffixesAndStringBounds) {
  // [] and [<=3] both read as unbounded sequences, and [4] and [+4] both read as fixed arrays of
  // 4. A string<=10 bound is dropped to a plain String, whatever suffix follows it.
  auto schema = parse(
      "int32[] a\n"
      "int32[<=3] b\n"
      "int32[4] c\n"
      "int32[+4] d\n"
      "string<=10 e\n"
      "string<=10[] f\n"
      "string<=10[<=2] g\n"
      "int32[99999999999999999999] h\n"
      "int32[4 i\n"
      "float64[0] j\n");
  const auto& f = schema.structs.at(0).fields;
  ASSERT_EQ(f.size(), 10u);
  const auto seq = FieldShape::sequence();
  // Every sequence carries exactly one variable dimension, whether or not the text gave it a
  // bound.
  const std::vector<Dimension> var{Dimension::sequence()};
  EXPECT_EQ(f[0].shape, seq);
  EXPECT_EQ(f[0].dims, var);
  EXPECT_EQ(f[1].shape, seq);
  EXPECT_EQ(f[1].dims, var);
  EXPECT_EQ(f[2].shape, FieldShape::array(4));
  EXPECT_EQ(f[2].dims, std::vector<Dimension>{Dimension::fixed(4)});
  EXPECT_EQ(f[3].shape, FieldShape::array(4));
  EXPECT_EQ(f[4].shape, FieldShape::scalar());
  EXPECT_TRUE(f[4].dims.empty());
  EXPECT_EQ(f[4].ty, FieldType::of(PrimitiveKind::String));
  EXPECT_EQ(f[5].shape, seq);
  EXPECT_EQ(f[5].ty, FieldType::of(PrimitiveKind::String));
  EXPECT_EQ(f[6].shape, seq);
  EXPECT_EQ(f[6].ty, FieldType::of(PrimitiveKind::String));
  // A count that does not fit 64 bits is not a fixed array.
  EXPECT_EQ(f[7].shape, seq);
  // An unclosed suffix still reads its content.
  EXPECT_EQ(f[8].shape, FieldShape::array(4));
  // A zero count stays a fixed array of length 0; it does not become a scalar or a sequence.
  EXPECT_EQ(f[9].shape, FieldShape::array(0));
  // Checks every field for the same rule: dims is empty exactly when the shape is Scalar. ROS text
  // never sets member_id or optional.
  for (const auto& field : f) {
    EXPECT_EQ(field.shape.kind == FieldShape::Kind::Scalar, field.dims.empty()) << field.name;
    EXPECT_FALSE(field.member_id);
    EXPECT_FALSE(field.optional);
  }
  // type_name keeps the spelling from the text, bounds included, even though ty dropped the string
  // bound.
  EXPECT_EQ(f[6].type_name, "string<=10[<=2]");
}

TEST(RosMsgTest, ConstantsDefaultsCommentsAndShortLinesAreSkipped) {
  // A, B, S and OK are constants, written with or without spaces around '=', and none of them
  // becomes a field. Whitespace-only lines, comment lines and the single-token line are skipped.
  // For z, the token after its default is ignored, and y loses both its trailing comment and the
  // \r.
  auto schema = parse(
      "# leading comment\n"
      "int32 A=1\n"
      "int32 B = 2\n"
      "string S=\"x=y\"\n"
      "uint8 OK =3\n"
      "int32 x 42\n"
      "   \n"
      "lonely\n"
      "float64 y  # trailing\r\n"
      "string z \"def\" extra\n"
      "string greeting \"a=b\"\n");
  const auto& s = schema.structs.at(0);
  // An "=" inside a default value does not make a constant.
  EXPECT_EQ(field_names(s), (std::vector<std::string>{"x", "y", "z", "greeting"}));
  EXPECT_EQ(s.fields[0].ty, FieldType::of(PrimitiveKind::Int32));
  EXPECT_EQ(s.fields[1].ty, FieldType::of(PrimitiveKind::Float64));
  // Every struct parsed from ROS text is Appendable and is never a union.
  EXPECT_EQ(s.extensibility, Extensibility::Appendable);
  EXPECT_FALSE(s.is_union);
  EXPECT_FALSE(s.union_info);
}

TEST(RosMsgTest, ResolvesDependenciesByNameNormalizedNameAndShortName) {
  // The bare Header resolves to the std_msgs/Header section. geometry_msgs/Point finds the section
  // headed geometry_msgs/msg/Point, and the bare Point finds it by its short name. The unknown
  // package resolves to nothing.
  auto schema = parse(
      "Header header\n"
      "geometry_msgs/Point p\n"
      "geometry_msgs/msg/Point q\n"
      "Point[] r\n"
      "unknown_pkg/Missing gone\n"
      "int32 after\n"
      "================================================================================\n"
      "MSG: std_msgs/Header\n"
      "uint32 seq\n"
      "time stamp\n"
      "string frame_id\n"
      "================================================================================\n"
      "MSG: geometry_msgs/msg/Point\n"
      "float64 x\n"
      "float64 y\n");
  // The root is struct 0 here; the dependency structs follow it in the table.
  ASSERT_EQ(schema.root, 0u);
  const auto& root = schema.structs.at(0);
  // The unresolvable field is left out; the rest of the struct is built.
  EXPECT_EQ(field_names(root), (std::vector<std::string>{"header", "p", "q", "r", "after"}));
  ASSERT_EQ(root.fields[0].ty.tag, FieldType::Tag::Struct);
  const auto& header = schema.structs.at(root.fields[0].ty.struct_index);
  EXPECT_EQ(field_names(header), (std::vector<std::string>{"seq", "stamp", "frame_id"}));
  EXPECT_EQ(header.fields[1].ty, FieldType::time());
  // The package-qualified spellings share one struct; the short name finds the same section.
  EXPECT_EQ(root.fields[1].ty, root.fields[2].ty);
  EXPECT_EQ(root.fields[3].shape, FieldShape::sequence());
  // k takes 1 (p) and 3 (r): both must point at a struct whose fields are x and y. Field 2 is
  // already known to equal field 1.
  for (std::size_t k : {1, 3}) {
    ASSERT_EQ(root.fields[k].ty.tag, FieldType::Tag::Struct);
    EXPECT_EQ(field_names(schema.structs.at(root.fields[k].ty.struct_index)),
              (std::vector<std::string>{"x", "y"}));
  }
  for (const auto& s : schema.structs) EXPECT_EQ(s.extensibility, Extensibility::Appendable);
}

TEST(RosMsgTest, UnnamedSectionResolvesNothingAndLaterSectionReplacesEarlier) {
  // A section without an MSG: line has no name, so pkg/B finds nothing and field b is dropped. The
  // two sections both named pkg/A leave the later one in force.
  auto schema = parse(
      "pkg/A a\n"
      "pkg/B b\n"
      "====\n"
      "int32 orphan\n"
      "====\n"
      "MSG: pkg/A\n"
      "int32 first\n"
      "====\n"
      "MSG: pkg/A\n"
      "int32 second\n");
  const auto& root = schema.structs.at(0);
  EXPECT_EQ(field_names(root), std::vector<std::string>{"a"});
  EXPECT_EQ(field_names(schema.structs.at(root.fields[0].ty.struct_index)),
            std::vector<std::string>{"second"});
}

TEST(RosMsgTest, SelfReferenceReusesTheIndexInProgress) {
  // Inside pkg/Node, both pkg/Node and pkg/msg/Node resolve to struct 1, the struct still being
  // built, rather than to a new copy. The root's head resolves there too, so the table holds only
  // two structs.
  auto schema = parse(
      "pkg/Node head\n"
      "====\n"
      "MSG: pkg/Node\n"
      "int32 value\n"
      "pkg/Node[] children\n"
      "pkg/msg/Node twin\n");
  ASSERT_EQ(schema.structs.size(), 2u);
  const auto& node = schema.structs[1];
  ASSERT_EQ(node.fields.size(), 3u);
  EXPECT_EQ(node.fields[1].ty, FieldType::of_struct(1));
  EXPECT_EQ(node.fields[2].ty, FieldType::of_struct(1));
}

TEST(RosMsgTest, MutuallyDependentTypesResolve) {
  // A and B refer to each other. The test finds their indices by following the fields instead of
  // assuming an order, then checks that B's back sequence points to A.
  auto schema = parse(
      "pkg/A a\n"
      "====\n"
      "MSG: pkg/A\n"
      "pkg/B b\n"
      "====\n"
      "MSG: pkg/B\n"
      "pkg/A[] back\n"
      "int8 v\n");
  // The table has three entries (the root, A and B), each present once despite the cycle.
  ASSERT_EQ(schema.structs.size(), 3u);
  const std::size_t a = schema.structs[0].fields.at(0).ty.struct_index;
  const std::size_t b = schema.structs[a].fields.at(0).ty.struct_index;
  EXPECT_EQ(schema.structs[b].fields.at(0).ty, FieldType::of_struct(a));
  EXPECT_EQ(field_names(schema.structs[b]), (std::vector<std::string>{"back", "v"}));
}

TEST(RosMsgTest, CommentsTravelWithFields) {
  // The comment line before x, x's trailing comment and the comment-only line after x all end up
  // in x's description. y has no comment of its own and gets none.
  auto schema = parse(
      "# the x coordinate\n"
      "float64 x # metres\n"
      "  # continued\n"
      "\n"
      "float64 y\n");
  const auto& f = schema.structs.at(0).fields;
  ASSERT_EQ(f.size(), 2u);
  ASSERT_TRUE(f[0].description);
  EXPECT_NE(f[0].description->find("the x coordinate"), std::string::npos);
  EXPECT_NE(f[0].description->find("metres"), std::string::npos);
  EXPECT_NE(f[0].description->find("continued"), std::string::npos);
  EXPECT_FALSE(f[1].description);
}

TEST(RosMsgTest, InvalidUtf8Fails) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each reported index is the byte offset where the bad sequence starts: 8 after "int32 a\n", 6
  // after "int32 ", and 5 after "int8 ".
  const std::vector<Case> cases = {
      {std::string("int32 a\n\xff b\n"),
       "ROS schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 8"},
      {std::string("int32 \xe2\x82"),
       "ROS schema not UTF-8: incomplete utf-8 byte sequence from index 6"},
      {std::string("int8 \xed\xa0\x80 x"),
       "ROS schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ros_definition(RosVersion::Ros2, as_bytes(c.text));
    ASSERT_FALSE(parsed);
    // A bad encoding is a Decode failure, not a refusal of the schema encoding.
    EXPECT_EQ(parsed.error().kind(), DecodeFailure::Kind::Decode);
    EXPECT_EQ(parsed.error().text(), c.message);
  }
}

TEST(RosMsgTest, EmptyDefinitionGivesEmptyRoot) {
  // Empty text still yields one struct, the root, with no fields.
  auto schema = parse("");
  ASSERT_EQ(schema.structs.size(), 1u);
  EXPECT_TRUE(schema.structs[0].fields.empty());
}

TEST(RosMsgTest, LongChainOfDependentTypesDoesNotExhaustTheStack) {
  // The chain is 100000 links long, deep enough that resolving it with one call frame per link
  // would risk exhausting the stack.
  constexpr int kTypes = 100000;
  std::string text = "pkg/T0 first\n";
  for (int i = 0; i < kTypes; ++i) {
    // Section i defines pkg/Ti. Every section but the last has a field next of type pkg/T(i+1),
    // and every section has an int32 v.
    text += "====\nMSG: pkg/T" + std::to_string(i) + "\n";
    if (i + 1 < kTypes) text += "pkg/T" + std::to_string(i + 1) + " next\n";
    text += "int32 v\n";
  }
  auto schema = parse(text);
  // One struct per section, plus the root.
  ASSERT_EQ(schema.structs.size(), static_cast<std::size_t>(kTypes) + 1);
  std::size_t index = 0;
  int depth = 0;
  // Follows field 0 while it refers to a struct: the root's first, then each T's next, stopping at
  // the last T, whose first field is v.
  while (!schema.structs[index].fields.empty() &&
         schema.structs[index].fields[0].ty.tag == FieldType::Tag::Struct) {
    index = schema.structs[index].fields[0].ty.struct_index;
    ++depth;
  }
  // Each hop adds one, so root to T0 is one hop and reaching T99999 takes 100000.
  EXPECT_EQ(depth, kTypes);
  EXPECT_EQ(field_names(schema.structs[index]), std::vector<std::string>{"v"});
}

}  // namespace
}  // namespace dravik::schema
