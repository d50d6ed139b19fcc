// The flattened decoding programs must agree with the schema walkers on every payload they
// accept, refuse everything else, and refuse the schemas they cannot express.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dravik/decode/arrow_batch.hpp"
#include "dravik/decode/plan_rows.hpp"
#include "dravik/decode/projection.hpp"
#include "dravik/decode/schema/arrow_schema.hpp"
#include "dravik/decode/schema/dispatch.hpp"
#include "dravik/decode/wire/materialize.hpp"
#include "dravik/decode/wire/plan.hpp"
#include "dravik/util/utf8.hpp"
#include "test_support.hpp"

namespace dravik::decode::wire {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::ByteWriter;
using dravik::testing::render_value;
using dravik::testing::Ros1Writer;

constexpr std::uint64_t kBig = 1ull << 40;

// Builds the same value tree a materializing sink builds, so both render alike.
class ValueBuilder {
 public:
  explicit ValueBuilder(const plan::Plan& plan) : names_(plan.names) {
    root_.kind = MaterializedValue::Kind::Struct;
    stack_.push_back(&root_);
  }

  bool begin_struct(std::uint32_t name, std::uint32_t) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::Struct;
    stack_.push_back(&v);
    return true;
  }
  bool end_struct() {
    stack_.pop_back();
    return true;
  }
  bool begin_list(std::uint32_t name, std::uint64_t count) {
    largest_list = std::max(largest_list, count);
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::List;
    v.items.reserve(count);
    stack_.push_back(&v);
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
  bool string(std::uint32_t name, std::string_view text) {
    if (!util::is_valid_utf8(text)) return false;
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::String;
    v.data = text;
    return true;
  }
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
  bool numeric_array(std::uint32_t name, std::uint8_t code, const std::uint8_t* data,
                     std::size_t bytes, bool swap) {
    MaterializedValue& v = add(name);
    v.kind = MaterializedValue::Kind::NumericArray;
    v.element_code = code;
    v.data.assign(reinterpret_cast<const char*>(data), bytes);
    const std::size_t width = schema::element_code_width(code);
    for (std::size_t at = 0; swap && at < bytes; at += width) {
      std::reverse(v.data.begin() + static_cast<std::ptrdiff_t>(at),
                   v.data.begin() + static_cast<std::ptrdiff_t>(at + width));
    }
    return true;
  }

  std::string text() const { return render_value(root_); }
  std::uint64_t largest_list = 0;

 private:
  MaterializedValue& add(std::uint32_t name) {
    MaterializedValue* top = stack_.back();
    if (name == plan::kNoName) return top->items.emplace_back();
    return top->members.emplace_back(std::string(names_[name]), MaterializedValue{}).second;
  }

  const std::vector<std::string_view>& names_;
  MaterializedValue root_;
  std::vector<MaterializedValue*> stack_;
};

std::shared_ptr<const ChannelDecoder> build(std::string_view schema_encoding,
                                            std::string_view message_encoding,
                                            std::string_view text, std::string_view name = "M") {
  auto built = schema::build_channel_decoder(schema_encoding, message_encoding, as_bytes(text), name);
  EXPECT_TRUE(built) << (built ? "" : built.error().render());
  return built ? *built : nullptr;
}

std::optional<std::string> plan_text(const ChannelDecoder& decoder,
                                     const std::vector<std::uint8_t>& payload) {
  ValueBuilder builder(*decoder.plan());
  if (!plan::run(*decoder.plan(), payload, builder)) return std::nullopt;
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
  const auto planned = plan_text(decoder, payload);
  if (!planned) return;
  const auto walked = walk_text(decoder, payload);
  ASSERT_TRUE(walked) << "the plan accepted a payload the walker refuses: " << *planned;
  EXPECT_EQ(*planned, *walked);
}

// Every prefix, and payloads with bytes overwritten at random, of a payload the plan accepts.
void expect_agreement_under_damage(const ChannelDecoder& decoder,
                                   const std::vector<std::uint8_t>& payload) {
  for (std::size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    expect_agreement(decoder, std::vector<std::uint8_t>(payload.begin(), payload.begin() + n));
  }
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
  EXPECT_EQ(*planned, *walk_text(decoder, payload));
  EXPECT_EQ(*planned, expected);
  expect_agreement_under_damage(decoder, payload);
}

constexpr std::string_view kRos2Definition =
    "bool b\n"
    "int8 i8\n"
    "uint16 u16\n"
    "int32 i32\n"
    "float64 f64\n"
    "string s\n"
    "int32[3] arr\n"
    "float32[] seq\n"
    "string[] names\n"
    "uint8[] raw\n"
    "Inner inner\n"
    "Inner[] inners\n"
    "int64[<=4] wide\n"
    "bool[] bits\n"
    "uint64 last\n"
    "================================================================================\n"
    "MSG: pkg/Inner\n"
    "int16 x\n"
    "string label\n";

ByteWriter ros2_body(bool big_endian) {
  ByteWriter w(big_endian);
  w.u8(1).u8(0xfe).u16(500).i32(-7).f64(2.5).str("hi");
  w.i32(1).i32(2).i32(3);
  w.u32(2).f32(1.5f).f32(-1.0f);
  w.u32(2).str("a").str("b\xc3\xa9");
  w.u32(3).u8(1).u8(2).u8(3);
  w.i16(9).str("in");
  w.u32(2).i16(1).str("").i16(2).str("x");
  w.u32(2).i64(-1).i64(4294967296);
  w.u32(3).u8(0).u8(1).u8(1);
  w.u64(18446744073709551615ull);
  return w;
}

TEST(PlanTest, CdrPayloadsDecodeAsTheWalkerDecodesThem) {
  const auto decoder = build("ros2msg", "cdr", kRos2Definition);
  ASSERT_NE(decoder->plan(), nullptr);
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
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
  EXPECT_FALSE(plan_text(*decoder, {0x00, 0x01, 0x00}));
  // Trailing bytes are ignored, as the walker ignores them.
  auto padded = xcdr1.payload(0x0001);
  padded.push_back(0xee);
  EXPECT_EQ(plan_text(*decoder, padded), walk_text(*decoder, padded));
}

constexpr std::string_view kIdlDefinition =
    "struct P { double x; };\n"
    "struct M { long m[2][3]; P ps[2][1]; sequence<sequence<short>> q; string<8> t[2]; };\n";

std::vector<std::uint8_t> idl_payload() {
  ByteWriter w;
  for (int k = 0; k < 6; ++k) w.i32(k);
  w.f64(0.5).f64(-0.5);
  w.u32(2).u32(2).i16(1).i16(2).u32(0);
  w.str("ab").str("");
  return w.payload(0x0001);
}

TEST(PlanTest, MultiDimensionalIdlArrays) {
  const auto decoder = build("omgidl", "cdr", kIdlDefinition, "M");
  ASSERT_NE(decoder->plan(), nullptr);
  expect_planned(*decoder, idl_payload(),
                 "{m:[i32[0,1,2],i32[3,4,5]],ps:[[{x:0.5}],[{x:-0.5}]],q:[i16[1,2],i16[]],"
                 "t:[\"ab\",\"\"]}");
}

constexpr std::string_view kRos1Definition =
    "Header header\n"
    "bool flag\n"
    "byte b\n"
    "char c\n"
    "int16 i16\n"
    "float32 f32\n"
    "string s\n"
    "duration d\n"
    "float64[3] cov\n"
    "uint8[] data\n"
    "string[2] names\n"
    "Point[] points\n"
    "bool[] bits\n"
    "time[] stamps\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\n"
    "uint32 seq\n"
    "time stamp\n"
    "string frame_id\n"
    "================================================================================\n"
    "MSG: geometry_msgs/Point\n"
    "float64 x\n"
    "float64 y\n";

std::vector<std::uint8_t> ros1_payload() {
  Ros1Writer w;
  w.put<std::uint32_t>(7).put<std::uint32_t>(100).put<std::uint32_t>(200).str("map");
  w.put<std::uint8_t>(2).put<std::int8_t>(-3).put<std::uint8_t>(250).put<std::int16_t>(-500);
  w.put<float>(1.5f).str("hi").put<std::int32_t>(-1).put<std::int32_t>(5);
  w.put<double>(1).put<double>(2).put<double>(3);
  w.put<std::uint32_t>(3).put<std::uint8_t>(9).put<std::uint8_t>(8).put<std::uint8_t>(7);
  w.str("a").str("bc");
  w.put<std::uint32_t>(1).put<double>(0.5).put<double>(-0.5);
  w.put<std::uint32_t>(2).put<std::uint8_t>(0).put<std::uint8_t>(7);
  w.put<std::uint32_t>(1).put<std::uint32_t>(5).put<std::uint32_t>(6);
  return w.bytes;
}

TEST(PlanTest, Ros1PayloadsDecodeAsTheWalkerDecodesThem) {
  const auto decoder = build("ros1msg", "ros1", kRos1Definition);
  ASSERT_NE(decoder->plan(), nullptr);
  // Any non-zero bool byte is true in ROS 1, and strings keep no terminator.
  expect_planned(*decoder, ros1_payload(),
                 "{header:{seq:7u,stamp:{sec:100u,nsec:200u},frame_id:\"map\"},flag:true,b:-3,c:250u,"
            "i16:-500,f32:1.5,s:\"hi\",d:{sec:4294967295u,nsec:5u},cov:f64[1,2,3],"
            "data:u8[9,8,7],names:[\"a\",\"bc\"],points:[{x:0.5,y:-0.5}],bits:[false,true],"
                 "stamps:[{sec:5u,nsec:6u}]}");
}

TEST(PlanTest, HugeCountsAreRefusedBeforeAnythingIsSized) {
  const auto decoder = build("ros2msg", "cdr", "string[] names\nint64[] values\n");
  for (const auto& body : {ByteWriter().u32(0xffffffff).str("a"),
                           ByteWriter().u32(0).u32(0xffffffff).i64(1)}) {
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
      {"ros2msg", "", "M"},                                      // a struct without fields
      {"ros2msg", "Empty e\n===\nMSG: pkg/Empty\n", "M"},        // ... nested
      {"ros2msg", "wstring w\n", "M"},                           // wide strings
      {"omgidl", "struct M { @optional long a; };", "M"},        // optional members
      {"omgidl", "@mutable struct M { long a; };", "M"},         // parameter lists
      {"omgidl", "union U switch (long) { case 1: long a; };\nstruct M { U u; };", "M"},
      {"omgidl", "struct M; struct M { sequence<M> next; };", "M"},  // recursion
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.text));
    auto built = schema::build_channel_decoder(c.encoding, "cdr", as_bytes(c.text), c.name);
    if (!built) continue;  // a parser that refuses the schema is just as good
    EXPECT_EQ((*built)->plan(), nullptr);
  }
  // Nesting past the walker's bound: 300 sequence dimensions, and 300 nested structs.
  schema::MessageSchema deep;
  schema::FieldDef dims;
  dims.name = "v";
  dims.ty = schema::FieldType::of(schema::PrimitiveKind::Int32);
  dims.shape = schema::FieldShape::sequence();
  dims.dims.assign(300, schema::Dimension::sequence());
  deep.structs.push_back({std::nullopt, {dims}});
  EXPECT_EQ(plan::compile(deep, plan::Wire::Cdr), nullptr);
  schema::MessageSchema nested;
  for (std::size_t k = 0; k < 300; ++k) {
    schema::FieldDef f;
    f.name = "n";
    f.ty = k + 1 < 300 ? schema::FieldType::of_struct(k + 1)
                       : schema::FieldType::of(schema::PrimitiveKind::Int32);
    nested.structs.push_back({std::nullopt, {f}});
  }
  EXPECT_EQ(plan::compile(nested, plan::Wire::Ros1), nullptr);
  nested.structs.resize(200);
  nested.structs.back().fields[0].ty = schema::FieldType::of(schema::PrimitiveKind::Int32);
  EXPECT_NE(plan::compile(nested, plan::Wire::Ros1), nullptr);
}

// ---- rows straight into batch columns ----------------------------------------------------

using decode::PlanRows;
using decode::ValueColumns;

// Arrays equal in type, length, nulls and every buffer byte.
void expect_same_array(const arrow::ArrayData& a, const arrow::ArrayData& b, const std::string& at) {
  ASSERT_TRUE(a.type == b.type) << at;
  ASSERT_EQ(a.length, b.length) << at;
  ASSERT_EQ(a.null_count, b.null_count) << at;
  ASSERT_EQ(a.buffers.size(), b.buffers.size()) << at;
  for (std::size_t k = 0; k < a.buffers.size(); ++k) {
    const auto* x = a.buffers[k].get();
    const auto* y = b.buffers[k].get();
    const std::size_t nx = x != nullptr ? x->size() : 0, ny = y != nullptr ? y->size() : 0;
    ASSERT_EQ(nx, ny) << at << " buffer " << k;
    if (nx > 0) EXPECT_EQ(std::memcmp(x->data(), y->data(), nx), 0) << at << " buffer " << k;
  }
  ASSERT_EQ(a.children.size(), b.children.size()) << at;
  for (std::size_t k = 0; k < a.children.size(); ++k) {
    expect_same_array(*a.children[k], *b.children[k], at + "/" + std::to_string(k));
  }
}

struct Channel {
  std::shared_ptr<const ChannelDecoder> decoder;
  schema::MessageSchema model;
  std::vector<arrow::Field> fields;
};

Channel channel(std::string_view schema_encoding, std::string_view message_encoding,
                std::string_view text, std::string_view name = "M") {
  Channel c{build(schema_encoding, message_encoding, text, name), {}, {}};
  auto model = schema::parse_schema_model(schema_encoding, message_encoding, as_bytes(text), name);
  EXPECT_TRUE(model);
  c.model = std::move(*model);
  auto fields = schema::value_fields_of(c.model, nullptr);
  EXPECT_TRUE(fields);
  c.fields = std::move(*fields);
  return c;
}

// Every payload through both paths: whatever the plan takes, the sink path takes too, with the
// same row bytes, and the batches built from the taken rows are identical to the byte. Returns
// how many rows the plan took.
std::size_t expect_same_batches(const Channel& c, const std::vector<std::vector<std::uint8_t>>& payloads,
                                const batch::DecodeLimits& limits,
                                const decode::ProjectionTree* tree = nullptr) {
  std::vector<arrow::Field> fields = c.fields;
  if (tree != nullptr) {
    auto projected = schema::value_fields_of(c.model, &tree->selected_paths());
    EXPECT_TRUE(projected);
    if (!projected) return 0;
    fields = std::move(*projected);
  }
  ValueColumns fast = decode::make_builders(fields);
  ValueColumns slow = decode::make_builders(fields);
  auto rows = PlanRows::bind(*c.decoder->plan(), fast, limits);
  EXPECT_NE(rows, nullptr);
  if (!rows) return 0;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    SCOPED_TRACE("payload " + std::to_string(k));
    const auto& payload = payloads[k];
    const auto measured = rows->measure(payload);
    MaterializingSink sink = decode::row_sink(tree, limits);
    const bool decoded = c.decoder->decode(payload, sink).has_value();
    auto viewed = sink.view();
    if (!decoded || std::holds_alternative<DecodeAbort>(viewed)) {
      EXPECT_FALSE(measured) << "the plan took a row the sink path refuses";
      continue;
    }
    const MaterializedValue& value = *std::get<const MaterializedValue*>(viewed);
    const auto slow_measured = decode::measure_row(slow, value);
    if (!slow_measured) {
      EXPECT_FALSE(measured) << "the plan took a row batch assembly refuses";
      continue;
    }
    if (!measured) continue;  // left to the sink path, as is its right
    EXPECT_EQ(*measured, *slow_measured);
    EXPECT_TRUE(rows->append(fast, payload));
    EXPECT_TRUE(decode::append_row(slow, value));
    ++taken;
  }
  std::vector<std::uint64_t> numbers(taken);
  std::vector<std::optional<std::int64_t>> stamps(taken);
  auto schema = decode::make_batch_schema(fields, "t", "r");
  auto a = decode::finish_batch(fast, numbers, stamps, *schema);
  auto b = decode::finish_batch(slow, numbers, stamps, *schema);
  EXPECT_TRUE(a && b);
  if (a && b) {
    for (std::size_t k = 0; k < (*a)->columns().size(); ++k) {
      expect_same_array(*(*a)->columns()[k], *(*b)->columns()[k], "column " + std::to_string(k));
    }
  }
  return taken;
}

// The valid payload many times over, its prefixes and damaged copies.
std::vector<std::vector<std::uint8_t>> with_damage(const std::vector<std::uint8_t>& payload) {
  std::vector<std::vector<std::uint8_t>> out(3, payload);
  for (std::size_t n = 0; n < payload.size(); n += 3) out.emplace_back(payload.begin(), payload.begin() + n);
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    auto damaged = payload;
    damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    out.push_back(std::move(damaged));
  }
  out.push_back(payload);
  return out;
}

TEST(PlanRowsTest, RowsFromThePlanBuildTheSameBatchesAsRowsFromTheSink) {
  const auto limits = batch::native_limits();
  struct Case {
    std::string_view schema_encoding, message_encoding, text;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Case> cases = {
      {"ros2msg", "cdr", kRos2Definition, ros2_body(false).payload(0x0001)},
      {"ros1msg", "ros1", kRos1Definition, ros1_payload()},
      {"omgidl", "cdr", kIdlDefinition, idl_payload()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema_encoding));
    const Channel ch = channel(c.schema_encoding, c.message_encoding, c.text);
    EXPECT_GE(expect_same_batches(ch, with_damage(c.payload), limits), 4u);
  }
  // Big-endian rows, and text that the sink path repairs, are left to the sink path.
  const Channel ros2 = channel("ros2msg", "cdr", kRos2Definition);
  ValueColumns columns = decode::make_builders(ros2.fields);
  auto rows = PlanRows::bind(*ros2.decoder->plan(), columns, limits);
  ASSERT_NE(rows, nullptr);
  EXPECT_FALSE(rows->measure(ros2_body(true).payload(0x0000)));
  auto bad_text = ros2_body(false).payload(0x0001);
  bad_text[4 + 20] = 0xff;  // the "h" of "hi"
  EXPECT_FALSE(rows->measure(bad_text));
  EXPECT_TRUE(rows->measure(ros2_body(false).payload(0x0001)));
}

TEST(PlanRowsTest, RowsNearTheRowLimitsAreLeftToTheSinkPath) {
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  const auto payload = ros2_body(false).payload(0x0001);
  // Limits around what the row takes: the plan never takes a row the sink would refuse.
  for (std::uint64_t items = 20; items < 40; ++items) {
    auto limits = batch::native_limits();
    limits.max_materialized_row_items = items;
    expect_same_batches(ch, {payload}, limits);
  }
  for (std::uint64_t bytes = 600; bytes < 1200; bytes += 16) {
    auto limits = batch::native_limits();
    limits.max_materialized_row_bytes = bytes;
    expect_same_batches(ch, {payload}, limits);
  }
  for (std::uint64_t visits = 15; visits < 35; ++visits) {
    auto limits = batch::native_limits();
    limits.max_message_value_visits = visits;
    expect_same_batches(ch, {payload}, limits);
  }
}

TEST(PlanRowsTest, ProjectedMembersAreDecodedAndDropped) {
  const auto limits = batch::native_limits();
  using Paths = std::vector<batch::FieldPath>;
  struct Case {
    std::optional<Paths> include;
    Paths exclude;
  };
  const std::vector<Case> cases = {
      {Paths{{"inner"}}, {}},
      {Paths{{"s"}, {"inners", "label"}}, {}},
      {Paths{{"last"}}, {}},
      {std::nullopt, Paths{{"names"}, {"inner", "x"}, {"seq"}}},
      {std::nullopt, Paths{{"inners", "x"}, {"b"}}},
      {Paths{{"inner", "label"}, {"bits"}, {"raw"}}, Paths{}},
  };
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  for (const Case& c : cases) {
    auto tree = decode::build_projection_tree(ch.model, c.include, c.exclude);
    ASSERT_TRUE(tree);
    EXPECT_GE(expect_same_batches(ch, with_damage(ros2_body(false).payload(0x0001)), limits, &*tree),
              4u);
  }
  // The skipped text is neither checked nor kept, as on the sink path.
  auto tree = decode::build_projection_tree(ch.model, Paths{{"i32"}}, {});
  auto bad_text = ros2_body(false).payload(0x0001);
  bad_text[4 + 20] = 0xff;
  EXPECT_EQ(expect_same_batches(ch, {bad_text}, limits, &*tree), 1u);
  const Channel ros1 = channel("ros1msg", "ros1", kRos1Definition);
  for (const Paths& include : {Paths{{"header", "stamp"}}, Paths{{"points", "y"}, {"d"}}}) {
    auto projected = decode::build_projection_tree(ros1.model, include, {});
    ASSERT_TRUE(projected);
    EXPECT_GE(expect_same_batches(ros1, with_damage(ros1_payload()), limits, &*projected), 4u);
  }
}

TEST(PlanRowsTest, ColumnsThatDoNotLineUpKeepTheSinkPath) {
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  const auto limits = batch::native_limits();
  auto changed = [&](auto&& change) {
    std::vector<arrow::Field> fields = ch.fields;
    change(fields);
    ValueColumns columns = decode::make_builders(fields);
    return PlanRows::bind(*ch.decoder->plan(), columns, limits) == nullptr;
  };
  EXPECT_FALSE(changed([](auto&) {}));
  // A member may be left out (a projection does that), but not added, renamed or reordered.
  EXPECT_FALSE(changed([](auto& f) { f.pop_back(); }));
  EXPECT_FALSE(changed([](auto& f) { f.erase(f.begin()); }));
  EXPECT_TRUE(changed([](auto& f) { f.push_back(f.front()); }));
  EXPECT_TRUE(changed([](auto& f) { f[1].name = "other"; }));
  EXPECT_TRUE(changed([](auto& f) { f[2].type = arrow::DataType::int64(); }));
  EXPECT_TRUE(changed([](auto& f) { std::swap(f[0], f[1]); }));
}

}  // namespace
}  // namespace dravik::decode::wire
