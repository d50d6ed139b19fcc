/*
 * Checks how a MessageSchema model is turned into Arrow types. value_fields_of builds the root
 * struct's fields, either for all of them or for selected paths only. channel_schema_of builds a
 * schema that leaves out fields it cannot type. arrow_type_of_field types one field in lenient or
 * strict mode. Models come from ROS message text through ros_schema, or are built by hand with
 * member and model_of, where struct 0 is the root and FieldType::of_struct indexes name the other
 * structs. rendered folds success and failure into one string, so each expectation is a single
 * text comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/schema/arrow_schema.hpp"
#include "test_support.hpp"

namespace dravik::schema {
namespace {

using dravik::testing::ros_schema;

// The shape depends only on whether dims is empty: any dimension, fixed or variable, gives a
// sequence shape. The per-level kinds stay in dims, and those are what the Arrow mapping reads.
FieldDef member(std::string name, FieldType ty, std::vector<Dimension> dims = {}) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  f.dims = std::move(dims);
  f.shape = f.dims.empty() ? FieldShape::scalar() : FieldShape::sequence();
  return f;
}

// A model of one root struct holding `fields`, plus `others` as structs 1, 2, ...
MessageSchema model_of(std::vector<FieldDef> fields, std::vector<StructDef> others = {}) {
  MessageSchema m;
  // Pushing an empty root first puts `others` at indices 1, 2, ..., which are the indexes the
  // tests pass to FieldType::of_struct.
  m.structs.push_back(StructDef{});
  m.structs[0].fields = std::move(fields);
  for (auto& s : others) m.structs.push_back(std::move(s));
  return m;
}

std::string rendered(const FieldsMapping& fields) {
  // An error becomes "error: " plus its text, so a test can expect either a type or a refusal with
  // the same EXPECT_EQ.
  if (!fields) return "error: " + fields.error();
  return arrow::DataType::struct_(*fields).to_string();
}

TEST(ArrowSchemaTest, MapsPrimitivesTimesAndDimensions) {
  const MessageSchema ros1 = ros_schema(
      "bool b\nint8 i8\nuint16 u16\nint64 i64\nfloat32 f\nfloat64 d\nstring s\n"
      "uint8[4] fixed\nuint8[] seq\ntime t\nduration dt\n",
      RosVersion::Ros1);
  // float32 renders as float and float64 as double. A fixed dimension gives a fixed_size_list
  // carrying its count, and an unbounded one gives a list. time and duration both become
  // two-member structs, unsigned for time and signed for duration.
  EXPECT_EQ(rendered(value_fields_of(ros1, nullptr)),
            "struct<b: bool, i8: int8, u16: uint16, i64: int64, f: float, d: double, s: string, "
            "fixed: fixed_size_list<item: uint8>[4], seq: list<item: uint8>, "
            "t: struct<sec: uint32, nsec: uint32>, dt: struct<sec: int32, nsec: int32>>");

  // The outermost dimension is the outermost list.
  const MessageSchema nested = model_of({member("grid", FieldType::of(PrimitiveKind::String),
                                                {Dimension::fixed(2), Dimension::sequence()})});
  EXPECT_EQ(rendered(value_fields_of(nested, nullptr)),
            "struct<grid: fixed_size_list<item: list<item: string>>[2]>");
}

// Every case runs in lenient and in strict mode and must give the same outcome, so leniency never
// relaxes the element cap. The cap, 1048576, applies to one fixed dimension and also to directly
// nested fixed ones. For example, 1024 x 1025 = 1049600 is refused. The 1024, sequence, 1024 case
// passes, but even as a product it would only reach exactly the allowed maximum.
TEST(ArrowSchemaTest, FixedDimensionLimits) {
  struct Case {
    std::vector<Dimension> dims;
    const char* failure;  // null: accepted
  };
  const std::vector<Case> cases = {
      {{Dimension::fixed(1048576)}, nullptr},
      {{Dimension::fixed(1048577)}, "fixed dimension 1048577 exceeds the 1048576 element maximum"},
      {{Dimension::fixed(1024), Dimension::sequence(), Dimension::fixed(1024)}, nullptr},
      {{Dimension::fixed(1024), Dimension::fixed(1025)},
       "nested fixed dimensions expand past the 1048576 element maximum"},
      {{Dimension::fixed(1ull << 20), Dimension::fixed(1ull << 20), Dimension::fixed(1ull << 20),
        Dimension::fixed(1ull << 20)},
       "nested fixed dimensions expand past the 1048576 element maximum"},
  };
  // Four nested fixed dimensions of 2^20 multiply to 2^80, past 64 bits. The last case expects the
  // nested-expansion error there too, so the product must not wrap around to a small accepted
  // value.
  for (const Case& c : cases) {
    const MessageSchema m = model_of({member("a", FieldType::of(PrimitiveKind::UInt8), c.dims)});
    for (bool lenient : {true, false}) {
      auto type = arrow_type_of_field(m, m.structs[0].fields[0], nullptr, lenient);
      if (c.failure == nullptr) {
        // Both the result and the type it holds must be set for an accepted case.
        EXPECT_TRUE(type && *type);
      } else {
        ASSERT_FALSE(type);
        EXPECT_EQ(type.error(), c.failure);
      }
    }
  }
}

TEST(ArrowSchemaTest, WideStringsAreLeftOutLenientlyAndRefusedStrictly) {
  StructDef only_wide;
  only_wide.fields = {member("w", FieldType::of(PrimitiveKind::WString))};
  const MessageSchema m =
      model_of({member("name", FieldType::of(PrimitiveKind::WString)),
                member("x", FieldType::of(PrimitiveKind::Int32)),
                member("wide", FieldType::of_struct(1)), member("empty", FieldType::of_struct(2))},
               {only_wide, StructDef{}});

  // The channel schema leaves out what has no Arrow type and keeps the rest.
  auto channel = channel_schema_of(m);
  ASSERT_TRUE(channel);
  // "name" is dropped, and so is "wide", whose only member is a wstring; "wide" vanishes rather
  // than being kept as struct<>. "empty", a struct declared with no members, stays as struct<>.
  EXPECT_EQ(channel->to_string(), "x: int32\nempty: struct<>\n");

  auto all = value_fields_of(m, nullptr);
  // With no selection every field is typed, so the first wstring fails the whole request instead
  // of being left out.
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "wstring has no portable Arrow type");

  // A selection that avoids every wstring succeeds, and the empty struct can be selected like any
  // other field.
  const std::vector<FieldPath> x_only = {{"x"}, {"empty"}};
  EXPECT_EQ(rendered(value_fields_of(m, &x_only)), "struct<x: int32, empty: struct<>>");
  const std::vector<FieldPath> wide = {{"wide", "w"}};
  // Selecting a path through "wide" reaches its wstring member and fails the same way.
  EXPECT_EQ(rendered(value_fields_of(m, &wide)), "error: wstring has no portable Arrow type");
}

TEST(ArrowSchemaTest, SelectedPathsKeepDeclarationOrder) {
  const MessageSchema m = ros_schema(
      "time stamp\nPose pose\nuint8 flag\n"
      "================================================================================\n"
      "MSG: pkg/Pose\nfloat64 x\nfloat64 y\nfloat64 z\n",
      RosVersion::Ros1);
  ASSERT_FALSE(m.structs.empty());
  struct Case {
    std::vector<FieldPath> paths;
    const char* expected;
  };
  // The output follows the declaration order, not the order of the paths. Selecting a member of a
  // struct keeps only that member, as with stamp.nsec. Selecting a struct whole wins over also
  // naming one of its members. An empty selection yields struct<> rather than all fields. An
  // unknown root name is an error that names the struct index.
  const std::vector<Case> cases = {
      {{{"flag"}, {"pose", "z"}, {"pose", "x"}},
       "struct<pose: struct<x: double, z: double>, flag: uint8>"},
      {{{"stamp", "nsec"}}, "struct<stamp: struct<nsec: uint32>>"},
      {{{"pose", "y"}, {"pose"}}, "struct<pose: struct<x: double, y: double, z: double>>"},
      {{}, "struct<>"},
      {{{"missing"}}, "error: projected path root \"missing\" is not a field of struct #0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(value_fields_of(m, &c.paths)), c.expected);
  }
}

// Both a variable and a fixed dimension are used, so each field is a list type and item() is valid
// on every field in the loop.
TEST(ArrowSchemaTest, EveryFieldAndListItemIsNullable) {
  const MessageSchema m = ros_schema("int32[] a\nint32[2] b\n", RosVersion::Ros2);
  auto fields = value_fields_of(m, nullptr);
  ASSERT_TRUE(fields);
  for (const arrow::Field& f : *fields) {
    EXPECT_TRUE(f.nullable);
    EXPECT_TRUE(f.metadata.empty());
    EXPECT_EQ(f.type.item().name, "item");
    EXPECT_TRUE(f.type.item().nullable);
  }
}

// Arrow's C data import refuses types nested past 64 levels (the batch's struct included), so a
// field nested deeper is left out of the channel schema and refused as a value column.
TEST(ArrowSchemaTest, FieldsNestedPastArrowsImportDepthAreLeftOutOrRefused) {
  // At 63 levels the field is kept. At 64 it is left out of the channel schema and refused by
  // value_fields_of.
  for (const std::size_t levels : {std::size_t{63}, std::size_t{64}}) {
    SCOPED_TRACE(levels);
    // Struct k holds struct k + 1 in member "n"; the last holds an int32. The root's "deep"
    // member is struct 1, so the field nests `levels` levels of types.
    std::vector<StructDef> chain(levels - 1);
    // The bound k + 1 < size skips the last struct, which receives the int32 leaf instead of a
    // further link. chain[k] is struct k + 1, so it links to k + 2.
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
      chain[k].fields = {member("n", FieldType::of_struct(k + 2))};
    }
    chain.back().fields = {member("leaf", FieldType::of(PrimitiveKind::Int32))};
    const MessageSchema m = model_of(
        {member("x", FieldType::of(PrimitiveKind::Int32)), member("deep", FieldType::of_struct(1))},
        chain);
    // The channel schema succeeds at both depths. A field that nests too deep only drops out; it
    // does not fail the channel.
    auto channel = channel_schema_of(m);
    ASSERT_TRUE(channel) << channel.error();
    const std::vector<FieldPath> x_only = {{"x"}};
    // Selecting only "x" never types "deep", so it succeeds at either depth.
    EXPECT_EQ(rendered(value_fields_of(m, &x_only)), "struct<x: int32>");
    auto all = value_fields_of(m, nullptr);
    if (levels == 63) {
      EXPECT_EQ(channel->fields.size(), 2u);
      EXPECT_TRUE(all) << all.error();
    } else {
      EXPECT_EQ(channel->to_string(), "x: int32\n");
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error(),
                "field \"deep\" nests 64 levels of types, past the 63 Arrow consumers "
                "import");
    }
  }
}

// Struct 0 holds itself, so typing it would never end.
TEST(ArrowSchemaTest, CyclicModelFailsInsteadOfRecursing) {
  const MessageSchema m = model_of({member("self", FieldType::of_struct(0))});
  auto channel = channel_schema_of(m);
  ASSERT_FALSE(channel);
  // Unlike the 64-level import depth, which only leaves a field out, hitting the 256-level guard
  // fails the whole channel schema.
  EXPECT_EQ(channel.error(), "the schema nests deeper than 256 levels");
}

}  // namespace
}  // namespace dravik::schema
