// The flattened decoding programs must agree with the schema walkers on every payload they
// accept, refuse everything else, and refuse the schemas they cannot express.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dravik/base/utf8.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/materialize.hpp"
#include "dravik/wire/plan.hpp"
#include "plan_samples.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::build;
using dravik::testing::ByteWriter;
using dravik::testing::idl_payload;
using dravik::testing::kIdlDefinition;
using dravik::testing::kRos1Definition;
using dravik::testing::kRos2Definition;
using dravik::testing::render_value;
using dravik::testing::ros1_payload;
using dravik::testing::ros2_body;

// 2^40, passed as all three MaterializingSink limits in walk_text. This keeps the walker's own
// limits out of the way, so on these small payloads plan and walker are compared on decoding
// alone.
constexpr std::uint64_t kBig = 1ull << 40;

// Builds the same value tree a materializing sink builds, so both render alike.
class ValueBuilder {
 public:
  // The root is a struct whose expected member names are plan struct 0. If struct 0 is missing, or
  // its size differs from root_fields, shape() counts one mismatch and every later root member
  // counts another.
  explicit ValueBuilder(const plan::Plan& plan) : plan_(plan) {
    root_.kind = MaterializedValue::Kind::Struct;
    stack_.push_back({&root_, shape(0, plan.root_fields)});
  }

  // Adds the struct to the enclosing container first, then opens it. Members that follow are
  // checked against the plan's shape at shape_index, or counted as mismatches when that shape does
  // not fit `fields`.
  bool begin_struct(std::uint32_t name, std::uint32_t fields, std::uint32_t shape_index) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::Struct;
    stack_.push_back({&v, shape(shape_index, fields)});
    return true;
  }
  // A struct closed before it received every member of its shape counts one mismatch. A null shape
  // was already counted when it was opened, so it is not counted again here.
  bool end_struct() {
    if (stack_.back().shape != nullptr && stack_.back().next != stack_.back().shape->size()) {
      ++shape_mismatches;
    }
    stack_.pop_back();
    return true;
  }
  // largest_list is raised before anything is reserved. This lets
  // HugeCountsAreRefusedBeforeAnythingIsSized see any count the plan handed over. Lists open with
  // a null shape, and their elements arrive with kNoName.
  bool begin_list(std::uint32_t name, std::uint64_t count) {
    largest_list = std::max(largest_list, count);
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::List;
    v.items.reserve(count);
    stack_.push_back({&v, nullptr});
    return true;
  }
  bool end_list() {
    stack_.pop_back();
    return true;
  }
  bool boolean(std::uint32_t name, bool b) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::Bool;
    v.b = b;
    return true;
  }
  bool int_value(std::uint32_t name, std::int64_t i) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::Int;
    v.i = i;
    return true;
  }
  bool uint_value(std::uint32_t name, std::uint64_t u) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::UInt;
    v.u = u;
    return true;
  }
  bool float_value(std::uint32_t name, double f) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::Float;
    v.f = f;
    return true;
  }
  // Invalid UTF-8 makes this callback return false instead of adding a value. The damage rounds
  // write bytes such as 0xc3 and 0x80 to reach this case.
  bool string(std::uint32_t name, std::string_view text) {
    if (!base::is_valid_utf8(text)) return false;
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::String;
    v.data = text;
    return true;
  }
  // A time becomes a struct with UInt members sec and nsec. That is how the ROS 1 expectation
  // spells it, e.g. stamp:{sec:100u,nsec:200u}.
  bool time(std::uint32_t name, std::uint32_t sec, std::uint32_t nsec) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::Struct;
    v.members.emplace_back("sec", MaterializedValue{});
    v.members.back().second.kind = MaterializedValue::Kind::UInt;
    v.members.back().second.u = sec;
    v.members.emplace_back("nsec", MaterializedValue{});
    v.members.back().second.kind = MaterializedValue::Kind::UInt;
    v.members.back().second.u = nsec;
    return true;
  }
  // Copies the run's raw bytes, then reverses each scalar_width-byte element in place when `swap`
  // is set. For example, 12 bytes of int32 are reversed at offsets 0, 4 and 8.
  bool numeric_array(std::uint32_t name, Scalar element, const std::uint8_t* data,
                     std::size_t bytes, bool swap) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::NumericArray;
    v.element = element;
    v.data.assign(reinterpret_cast<const char*>(data), bytes);
    const std::size_t width = scalar_width(element);
    for (std::size_t at = 0; swap && at < bytes; at += width) {
      std::reverse(v.data.begin() + static_cast<std::ptrdiff_t>(at),
                   v.data.begin() + static_cast<std::ptrdiff_t>(at + width));
    }
    return true;
  }

  std::string text() const { return render_value(root_); }
  std::uint64_t largest_list = 0;
  // Structs whose members arrived other than as their shape in the plan lists them.
  std::uint64_t shape_mismatches = 0;

 private:
  // One open struct or list. `next` counts the named members added so far, and is the position in
  // `shape` the next name must match.
  struct Open {
    MaterializedValue* value;
    const std::vector<std::uint32_t>* shape;  // null for lists
    std::size_t next = 0;
  };

  // Returns the plan's member-name list only when struct `index` exists and has exactly as many
  // names as the run announced. Otherwise it counts a mismatch and returns null.
  const std::vector<std::uint32_t>* shape(std::uint32_t index, std::uint32_t fields) {
    if (index >= plan_.structs.size() || plan_.structs[index].size() != fields) {
      ++shape_mismatches;
      return nullptr;
    }
    return &plan_.structs[index];
  }

  // Nameless values are appended to `items`, as list elements. A named value must equal the name
  // at position `next` of the shape. A wrong name is counted, but the member is still added and
  // `next` still advances, so one misplaced member does not hide the ones after it.
  MaterializedValue& add(std::uint32_t name) {
    Open& top = stack_.back();
    if (name == plan::kNoName) return top.value->items.emplace_back();
    if (top.shape == nullptr || top.next >= top.shape->size() || (*top.shape)[top.next] != name) {
      ++shape_mismatches;
    }
    ++top.next;
    return top.value->members.emplace_back(std::string(plan_.names[name]), MaterializedValue{})
        .second;
  }

  // Held by reference: the builder must not outlive the plan it checks against.
  const plan::Plan& plan_;
  MaterializedValue root_;
  std::vector<Open> stack_;
};

// What the plan decodes `payload` to; every struct's members must arrive as the plan's shape for
// that struct lists them, since builders fill structs by position.
std::optional<std::string> plan_text(const ChannelDecoder& decoder,
                                     const std::vector<std::uint8_t>& payload) {
  ValueBuilder builder(*decoder.plan());
  const bool taken = plan::run(*decoder.plan(), payload, builder);
  // Checked even when the run refuses the payload, so a run that stops part-way must also have
  // followed the shapes up to that point.
  EXPECT_EQ(builder.shape_mismatches, 0u);
  if (!taken) return std::nullopt;
  return builder.text();
}

std::optional<std::string> walk_text(const ChannelDecoder& decoder,
                                     const std::vector<std::uint8_t>& payload) {
  MaterializingSink sink(kBig, kBig, kBig);
  if (!decoder.decode(payload, sink)) return std::nullopt;
  return render_value(std::get<MaterializedValue>(sink.take()));
}

// Whatever the plan accepts, the walker decodes to the same value.
void expect_agreement(const ChannelDecoder& decoder, const std::vector<std::uint8_t>& payload) {
  // Only payloads the plan accepts are compared. One the plan refuses returns early whatever the
  // walker makes of it.
  const auto planned = plan_text(decoder, payload);
  if (!planned) return;
  const auto walked = walk_text(decoder, payload);
  ASSERT_TRUE(walked) << "the plan accepted a payload the walker refuses: " << *planned;
  EXPECT_EQ(*planned, *walked);
}

// Every prefix, and payloads with bytes overwritten at random, of a payload the plan accepts.
void expect_agreement_under_damage(const ChannelDecoder& decoder,
                                   const std::vector<std::uint8_t>& payload) {
  // Every strict prefix, from the empty payload up to one byte short of the whole.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    expect_agreement(decoder, std::vector<std::uint8_t>(payload.begin(), payload.begin() + n));
  }
  // A fixed seed keeps the 400 rounds repeatable. Rounds damage 1, 2 or 3 bytes in turn. Even
  // rounds pick from kBytes, odd rounds write any byte.
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    auto damaged = payload;
    const int hits = 1 + round % 3;
    for (int h = 0; h < hits; ++h) {
      const auto at = random() % damaged.size();
      // Large counts and lengths, bool bytes above 1, invalid UTF-8 and plain noise.
      static constexpr std::uint8_t kBytes[] = {0xff, 0x00, 0x02, 0x80, 0xc3, 0x7f, 0x10};
      damaged[at] = round % 2 == 0 ? kBytes[random() % std::size(kBytes)]
                                   : static_cast<std::uint8_t>(random());
    }
    SCOPED_TRACE("round " + std::to_string(round));
    expect_agreement(decoder, damaged);
  }
}

// The plan takes `payload` and decodes it to `expected`, as the walker does; and it agrees with the
// walker on damaged copies.
void expect_planned(const ChannelDecoder& decoder, const std::vector<std::uint8_t>& payload,
                    std::string_view expected) {
  const auto planned = plan_text(decoder, payload);
  ASSERT_TRUE(planned);
  // The walker must also accept the payload here, or dereferencing its result fails the test.
  EXPECT_EQ(*planned, *walk_text(decoder, payload));
  EXPECT_EQ(*planned, expected);
  // The full payload is checked above, so the damage pass sees only prefixes and mutated copies.
  expect_agreement_under_damage(decoder, payload);
}

TEST(PlanTest, CdrPayloadsDecodeAsTheWalkerDecodesThem) {
  const auto decoder = build("ros2msg", "cdr", kRos2Definition);
  ASSERT_NE(decoder->plan(), nullptr);
  // The root, then Inner once although two members use it.
  EXPECT_EQ(decoder->plan()->structs.size(), 2u);
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    // The encapsulation identifier follows the byte order: 0x0000 with a big-endian body, 0x0001
    // with a little-endian one.
    expect_planned(*decoder, ros2_body(big_endian).payload(big_endian ? 0x0000 : 0x0001),
                   "{b:true,i8:-2,u16:500u,i32:-7,f64:2.5,s:\"hi\",arr:i32[1,2,3],seq:f32[1.5,-1],"
                   "names:[\"a\",\"b\xc3\xa9\"],raw:u8[1,2,3],inner:{x:9,label:\"in\"},"
                   "inners:[{x:1,label:\"\"},{x:2,label:\"x\"}],wide:i64[-1,4294967296],"
                   "bits:[false,true,true],last:18446744073709551615u}");
  }
}

TEST(PlanTest, OnlyPlainXcdr1IsTaken) {
  const auto decoder = build("ros2msg", "cdr", "int32 a\nstring s\n");
  ByteWriter xcdr1, xcdr2(false, 4);
  xcdr1.i32(5).str("z");
  xcdr2.i32(5).str("z");
  EXPECT_TRUE(plan_text(*decoder, xcdr1.payload(0x0001)));
  // XCDR2, parameter lists, unknown identifiers and short headers go to the walker.
  for (std::uint16_t id : {0x0002, 0x0003, 0x0006, 0x0007, 0x0009, 0x000b, 0x0004, 0x0100}) {
    EXPECT_FALSE(plan_text(*decoder, xcdr2.payload(id))) << id;
  }
  // Three bytes are too few for the four-byte encapsulation header.
  EXPECT_FALSE(plan_text(*decoder, {0x00, 0x01, 0x00}));
  // Trailing bytes are ignored, as the walker ignores them.
  auto padded = xcdr1.payload(0x0001);
  padded.push_back(0xee);
  EXPECT_EQ(plan_text(*decoder, padded), walk_text(*decoder, padded));
}

TEST(PlanTest, MultiDimensionalIdlArrays) {
  const auto decoder = build("omgidl", "cdr", kIdlDefinition, "M");
  ASSERT_NE(decoder->plan(), nullptr);
  expect_planned(*decoder, idl_payload(),
                 "{m:[i32[0,1,2],i32[3,4,5]],ps:[[{x:0.5}],[{x:-0.5}]],q:[i16[1,2],i16[]],"
                 "t:[\"ab\",\"\"]}");
}

TEST(PlanTest, Ros1PayloadsDecodeAsTheWalkerDecodesThem) {
  const auto decoder = build("ros1msg", "ros1", kRos1Definition);
  ASSERT_NE(decoder->plan(), nullptr);
  // Any non-zero bool byte is true in ROS 1, and strings keep no terminator.
  expect_planned(
      *decoder, ros1_payload(),
      "{header:{seq:7u,stamp:{sec:100u,nsec:200u},frame_id:\"map\"},flag:true,b:-3,c:250u,"
      "i16:-500,f32:1.5,s:\"hi\",d:{sec:4294967295u,nsec:5u},cov:f64[1,2,3],"
      "data:u8[9,8,7],names:[\"a\",\"bc\"],points:[{x:0.5,y:-0.5}],bits:[false,true],"
      "stamps:[{sec:5u,nsec:6u}]}");
}

// The first body declares 0xffffffff strings but holds one; the second has empty names, then
// 0xffffffff int64 values but holds one. The plan must refuse both, and no list larger than 16 may
// have been opened along the way.
TEST(PlanTest, HugeCountsAreRefusedBeforeAnythingIsSized) {
  const auto decoder = build("ros2msg", "cdr", "string[] names\nint64[] values\n");
  for (const auto& body :
       {ByteWriter().u32(0xffffffff).str("a"), ByteWriter().u32(0).u32(0xffffffff).i64(1)}) {
    ValueBuilder builder(*decoder->plan());
    EXPECT_FALSE(plan::run(*decoder->plan(), body.payload(0x0001), builder));
    EXPECT_LE(builder.largest_list, 16u);
  }
}

TEST(PlanTest, SchemasThePlanCannotExpressKeepTheWalker) {
  struct Case {
    std::string_view encoding;
    std::string_view text;
    std::string_view name;
  };
  const std::vector<Case> refused = {
      {"ros2msg", "", "M"},                                // a struct without fields
      {"ros2msg", "Empty e\n===\nMSG: pkg/Empty\n", "M"},  // ... nested
      {"ros2msg", "wstring w\n", "M"},                     // wide strings
      {"omgidl", "struct M { @optional long a; };", "M"},  // optional members
      {"omgidl", "@mutable struct M { long a; };", "M"},   // parameter lists
      {"omgidl", "union U switch (long) { case 1: long a; };\nstruct M { U u; };", "M"},
      {"omgidl", "struct M; struct M { sequence<M> next; };", "M"},  // recursion
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.text));
    auto built = build_channel_decoder(c.encoding, "cdr", as_bytes(c.text), c.name);
    // Only a decoder that was built must come without a plan; the walker then decodes alone.
    if (!built) continue;  // a parser that refuses the schema is just as good
    EXPECT_EQ(built->decoder->plan(), nullptr);
  }
  // Nesting past the walker's bound: 300 sequence dimensions, and 300 nested structs.
  schema::MessageSchema deep;
  schema::FieldDef dims;
  dims.name = "v";
  dims.ty = schema::FieldType::of(schema::PrimitiveKind::Int32);
  dims.shape = schema::FieldShape::sequence();
  // A single field with 300 sequence dimensions.
  dims.dims.assign(300, schema::Dimension::sequence());
  deep.structs.push_back({std::nullopt, {dims}});
  EXPECT_EQ(plan::compile(deep, plan::Wire::Cdr), nullptr);
  schema::MessageSchema nested;
  // A chain of 300 structs, each holding the next, with an int32 in the last.
  for (std::size_t k = 0; k < 300; ++k) {
    schema::FieldDef f;
    f.name = "n";
    f.ty = k + 1 < 300 ? schema::FieldType::of_struct(k + 1)
                       : schema::FieldType::of(schema::PrimitiveKind::Int32);
    nested.structs.push_back({std::nullopt, {f}});
  }
  EXPECT_EQ(plan::compile(nested, plan::Wire::Ros1), nullptr);
  // Cut to 200 levels and ending in an int32, the same chain compiles. So the plan's nesting bound
  // lies between 200 and 300 levels.
  nested.structs.resize(200);
  nested.structs.back().fields[0].ty = schema::FieldType::of(schema::PrimitiveKind::Int32);
  EXPECT_NE(plan::compile(nested, plan::Wire::Ros1), nullptr);
}

}  // namespace
}  // namespace dravik::wire
