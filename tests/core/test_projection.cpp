/*
 * Tests for projection trees. build_projection_tree turns an optional include list, an exclude
 * list and an optional forced path into a tree. The tree's selected_paths feed
 * schema::value_fields_of to pick output columns, and its selects_path answers per-path questions
 * while decoding. Schemas come either from ROS1 text through testing::ros_schema or are assembled
 * by hand with member(). The tests then compare Arrow struct type strings, error codes, messages
 * and field paths, and what a row sink reports. Together they cover include/exclude precedence,
 * the order of path checks, fixed-dimension limits, union discriminators and the forced path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravik/columnar/projection.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "test_support.hpp"

namespace dravik::columnar {

using namespace dravik::wire;
namespace {

using schema::Dimension;
using schema::FieldDef;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;
using Paths = std::vector<FieldPath>;

// Separator placed between message definitions in the concatenated ROS1 text; each "MSG: pkg/Name"
// section after it defines a type that an earlier line refers to by name.
constexpr const char* kSep =
    "================================================================================\n";

// header {stamp: time, frame_id: string}, pose {position {x, y, z: float64}},
// points: sequence of {x, y, z: float32}, data: uint8[4].
MessageSchema example() {
  // The root definition comes first, then one section per referenced type; as the expected strings
  // show, the ROS1 time field becomes a struct of uint32 sec and nsec.
  return testing::ros_schema(std::string("Stamped header\nPose pose\nPoint32[] points\n"
                                         "uint8[4] data\n") +
                                 kSep + "MSG: pkg/Stamped\ntime stamp\nstring frame_id\n" + kSep +
                                 "MSG: pkg/Pose\nPoint position\n" + kSep +
                                 "MSG: pkg/Point\nfloat64 x\nfloat64 y\nfloat64 z\n" + kSep +
                                 "MSG: pkg/Point32\nfloat32 x\nfloat32 y\nfloat32 z\n",
                             schema::RosVersion::Ros1);
}

// Builds one FieldDef; with the default empty dims the member is a single value, while fixed dims
// make it a fixed-size list.
FieldDef member(std::string name, FieldType ty, std::vector<Dimension> dims = {}) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  f.dims = std::move(dims);
  return f;
}

// root {u: union {$discriminator: int32, a: int32, b: float64}, n: int8}
MessageSchema union_model() {
  MessageSchema m;
  // Struct 0 is the root; FieldType::of_struct(1) refers to the union by its index in this vector,
  // so the order of entries matters.
  m.structs.resize(2);
  m.structs[0].fields = {member("u", FieldType::of_struct(1)),
                         member("n", FieldType::of(PrimitiveKind::Int8))};
  // Marking struct 1 as a union makes its first field, $discriminator, the tag; the union test
  // expects it to be kept whenever any arm is selected.
  m.structs[1].is_union = true;
  m.structs[1].fields = {member("$discriminator", FieldType::of(PrimitiveKind::Int32)),
                         member("a", FieldType::of(PrimitiveKind::Int32)),
                         member("b", FieldType::of(PrimitiveKind::Float64))};
  return m;
}

// The value columns a tree selects, as one Arrow struct type.
std::string columns(const MessageSchema& m, const std::optional<Paths>& include,
                    const Paths& exclude) {
  // Errors are turned into strings so every case compares one string; selected_paths filters
  // value_fields_of, and a selection with no paths prints as "struct<>".
  auto tree = build_projection_tree(m, include, exclude);
  if (!tree) return "error: " + tree.error().message();
  auto fields = schema::value_fields_of(m, &tree->selected_paths());
  if (!fields) return "mapping error: " + fields.error();
  return arrow::DataType::struct_(*fields).to_string();
}

// A missing include (nullopt) means every field; otherwise the longest matching path decides each
// field, and an include and exclude of equal length resolve to exclude. Example: include pose plus
// exclude pose.position.z drops only z, while exclude pose plus include pose.position.x keeps x
// because the include is longer.
TEST(ProjectionTest, LongestPathDecidesAndExcludeWinsTies) {
  const MessageSchema m = example();
  // The root plus the four MSG sections give five structs.
  ASSERT_EQ(m.structs.size(), 5u);
  const std::string everything =
      "struct<header: struct<stamp: struct<sec: uint32, nsec: uint32>, frame_id: string>, "
      "pose: struct<position: struct<x: double, y: double, z: double>>, "
      "points: list<item: struct<x: float, y: float, z: float>>, "
      "data: fixed_size_list<item: uint8>[4]>";
  struct Case {
    const char* what;
    std::optional<Paths> include;
    Paths exclude;
    std::string expected;
  };
  // An unresolvable exclude is silently ignored, unlike a bad include, which is an error;
  // excluding every member of position drops pose entirely rather than leaving an empty struct;
  // Paths{} selects nothing whereas nullopt selects everything.
  const std::vector<Case> cases = {
      {"exclude beneath an include",
       Paths{{"pose"}},
       {{"pose", "position", "z"}},
       "struct<pose: struct<position: struct<x: double, y: double>>>"},
      {"include beneath an exclude",
       Paths{{"pose", "position", "x"}},
       {{"pose"}},
       "struct<pose: struct<position: struct<x: double>>>"},
      {"equal paths", Paths{{"pose"}}, {{"pose"}}, "struct<>"},
      {"every member excluded removes the struct",
       std::nullopt,
       {{"pose", "position", "x"}, {"pose", "position", "y"}, {"pose", "position", "z"}},
       "struct<header: struct<stamp: struct<sec: uint32, nsec: uint32>, frame_id: string>, "
       "points: list<item: struct<x: float, y: float, z: float>>, "
       "data: fixed_size_list<item: uint8>[4]>"},
      {"exclusion inside list items",
       std::nullopt,
       {{"points", "z"}},
       "struct<header: struct<stamp: struct<sec: uint32, nsec: uint32>, frame_id: string>, "
       "pose: struct<position: struct<x: double, y: double, z: double>>, "
       "points: list<item: struct<x: float, y: float>>, data: fixed_size_list<item: uint8>[4]>"},
      {"unresolvable excludes are ignored",
       std::nullopt,
       {{"missing"}, {"data", "first"}},
       everything},
      {"exclude of an unselected field",
       Paths{{"data"}},
       {{"pose", "position"}},
       "struct<data: fixed_size_list<item: uint8>[4]>"},
      {"one member of a time",
       Paths{{"header", "stamp", "nsec"}},
       {},
       "struct<header: struct<stamp: struct<nsec: uint32>>>"},
      {"exclude a time member",
       Paths{{"header"}},
       {{"header", "stamp", "sec"}},
       "struct<header: struct<stamp: struct<nsec: uint32>, frame_id: string>>"},
      {"empty include", Paths{}, {}, "struct<>"},
  };
  // The case description is streamed into the failure message so a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(columns(m, c.include, c.exclude), c.expected) << c.what;
}

// Each bad include must fail as invalid_projection, with the message and field_path cut at the
// first name that cannot be resolved. For header.frame_id.length.more, frame_id is a string, so
// the cut falls at length and "more" is never reached. A single name containing a dot ("a.b") is
// not split into two names.
TEST(ProjectionTest, PathChecksReportTheCutPathAndCode) {
  const MessageSchema m = example();
  struct Case {
    FieldPath include;
    ErrorCode code;
    const char* message;
    FieldPath context;
  };
  const std::vector<Case> cases = {
      {{"pose", "position", "w"},
       ErrorCode::invalid_projection,
       "projected path \"pose.position.w\" is not a field of the message schema",
       {"pose", "position", "w"}},
      {{"header", "frame_id", "length", "more"},
       ErrorCode::invalid_projection,
       "projected path \"header.frame_id.length\" descends into a value that has no members",
       {"header", "frame_id", "length"}},
      {{"header", "stamp", "seconds"},
       ErrorCode::invalid_projection,
       "projected path \"header.stamp.seconds\" is not a field of the message schema",
       {"header", "stamp", "seconds"}},
      {{"a.b"},
       ErrorCode::invalid_projection,
       "projected path \"a.b\" is not a field of the message schema",
       {"a.b"}},
  };
  for (const Case& c : cases) {
    auto tree = build_projection_tree(m, Paths{c.include}, {});
    ASSERT_FALSE(tree) << c.message;
    const Error e = error_from_projection(tree.error());
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    ASSERT_TRUE(e.field_path());
    EXPECT_EQ(*e.field_path(), c.context);
  }

  // An empty path anywhere in the exclude list is rejected even though the other exclude is valid;
  // render gives "code: message".
  auto empty_exclude = build_projection_tree(m, std::nullopt, {{"pose"}, {}});
  ASSERT_FALSE(empty_exclude);
  const Error e = error_from_projection(empty_exclude.error());
  EXPECT_EQ(e.render(), "invalid_projection: projected path is empty");

  // Include paths are checked before the forced path, the forced path before exclude paths.
  const FieldPath forced = {"missing"};
  // Include pose is valid, the forced path is unknown and the exclude is empty; since the reported
  // error is about "missing", the forced path was checked before the empty exclude.
  auto order = build_projection_tree(m, Paths{{"pose"}}, {{}}, &forced);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().message(),
            "projected path \"missing\" is not a field of the message schema");
}

// Fixed dimensions on an include path are multiplied and checked against a limit: 1024*1024 =
// 1048576 passes, 1024*1025 = 1049600 fails, and 2000000 alone fails. A leading 0 still fails and
// is reported as 0 elements. 2 * 2^63 does not fit in 64 bits, so the reported count stops at
// UINT64_MAX.
TEST(ProjectionTest, FixedDimensionsOnIncludePaths) {
  struct Case {
    std::vector<Dimension> dims;
    std::optional<std::uint64_t> count;  // absent: accepted
  };
  const std::vector<Case> cases = {
      {{Dimension::fixed(1024), Dimension::fixed(1024)}, std::nullopt},
      {{Dimension::fixed(1024), Dimension::fixed(1025)}, 1049600},
      {{Dimension::fixed(2000000)}, 2000000},
      {{Dimension::fixed(0), Dimension::fixed(2000000)}, 0},
      {{Dimension::fixed(2), Dimension::fixed(1ull << 63)}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    MessageSchema m;
    m.structs.resize(1);
    m.structs[0].fields = {member("a", FieldType::of(PrimitiveKind::UInt8), c.dims)};
    auto tree = build_projection_tree(m, Paths{{"a"}}, {});
    if (!c.count) {
      EXPECT_TRUE(tree);
      continue;
    }
    ASSERT_FALSE(tree);
    const Error e = error_from_projection(tree.error());
    EXPECT_EQ(e.code(), ErrorCode::invalid_schema_dimension);
    EXPECT_EQ(e.message(), "fixed dimension on projected path \"a\" is not representable: " +
                               std::to_string(*c.count) + " elements");
    // Excluding the same member checks nothing.
    EXPECT_TRUE(build_projection_tree(m, std::nullopt, {{"a"}}));
  }
}

// Excluding arm a keeps the discriminator beside b; excluding both arms removes u along with its
// discriminator. Including a alone brings the discriminator in, and excluding only the
// discriminator changes nothing while arms remain selected.
TEST(ProjectionTest, UnionsKeepTheirDiscriminatorWhileAnArmIsReturned) {
  const MessageSchema m = union_model();
  struct Case {
    std::optional<Paths> include;
    Paths exclude;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{"u", "a"}}, "struct<u: struct<$discriminator: int32, b: double>, n: int8>"},
      {std::nullopt, {{"u", "a"}, {"u", "b"}}, "struct<n: int8>"},
      {Paths{{"u", "a"}}, {}, "struct<u: struct<$discriminator: int32, a: int32>>"},
      {std::nullopt,
       {{"u", "$discriminator"}},
       "struct<u: struct<$discriminator: int32, a: int32, b: double>, n: int8>"},
  };
  for (const Case& c : cases) EXPECT_EQ(columns(m, c.include, c.exclude), c.expected);
}

// The empty path (the root) and every ancestor of an include answer true, as does any path below
// an included subtree, even one with names the schema lacks (data.anything.below); siblings such
// as pose.position.y answer false.
TEST(ProjectionTest, SelectsPathAnswersForAncestorsAndWholeSubtrees) {
  const MessageSchema m = example();
  auto tree = build_projection_tree(m, Paths{{"pose", "position", "x"}, {"data"}}, {});
  ASSERT_TRUE(tree);
  struct Case {
    FieldPath names;
    bool selected;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"pose"}, true},
      {{"pose", "position"}, true},
      {{"pose", "position", "x"}, true},
      {{"pose", "position", "y"}, false},
      {{"data", "anything", "below"}, true},
      {{"header"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree->selects_path(std::span<const std::string>(c.names)), c.selected)
        << c.names.size() << " names";
  }

  // An empty include still answers true for the root but false for every field, and yields no
  // selected paths.
  auto nothing = build_projection_tree(m, Paths{}, {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->selects_path(std::span<const std::string>()));
  const FieldPath pose = {"pose"};
  EXPECT_FALSE(nothing->selects_path(std::span<const std::string>(pose)));
  EXPECT_TRUE(nothing->selected_paths().empty());
}

// The output tree drops header entirely; the decode tree built with the same exclude and a forced
// header.stamp selects that path but not header.frame_id, so the forced path overrides the exclude
// only for itself.
TEST(ProjectionTest, ForcedPathIsReadButNotReturned) {
  const MessageSchema m = example();
  const FieldPath stamp = {"header", "stamp"};
  auto output = build_projection_tree(m, std::nullopt, {{"header"}});
  auto decode = build_projection_tree(m, std::nullopt, {{"header"}}, &stamp);
  ASSERT_TRUE(output && decode);
  for (const FieldPath& p : output->selected_paths()) EXPECT_NE(p.front(), "header");
  EXPECT_TRUE(decode->selects_path(std::span<const std::string>(stamp)));
  const FieldPath frame = {"header", "frame_id"};
  EXPECT_FALSE(decode->selects_path(std::span<const std::string>(frame)));

  // The row sink asks through the RowSelection interface with the names of open containers.
  wire::MaterializingSink sink(1000, 100000, 1000, &*decode);
  // Opening header first gives the sink the container name it joins with the leaf when asking the
  // tree.
  sink.begin_struct("header");
  EXPECT_TRUE(sink.selects("header.stamp", "stamp"));
  EXPECT_FALSE(sink.selects("header.frame_id", "frame_id"));
}

// No projection, and a Projection with neither include nor exclude, need no tree; an explicit
// empty include or any exclude does.
TEST(ProjectionTest, DefaultProjectionBuildsNoTree) {
  EXPECT_FALSE(projection_needs_tree(std::nullopt));
  EXPECT_FALSE(projection_needs_tree(Projection{}));
  EXPECT_TRUE(projection_needs_tree(Projection{Paths{}, {}}));
  EXPECT_TRUE(projection_needs_tree(Projection{std::nullopt, {{"a"}}}));
}

}  // namespace
}  // namespace dravik::columnar
