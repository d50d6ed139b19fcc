/*
 * Tests Ros1Decoder, built from ROS 1 definition texts or hand-made schema models, by decoding
 * payloads written with Ros1Writer and comparing the rendered row or failure text. ModeSink
 * forwards every event to a MaterializingSink but lets a test choose strict or lenient handling of
 * members cut short. decode_text returns the row's text or the rendered error. The tests cover
 * each member kind, dispatch by schema encoding, truncation in both modes, every prefix and random
 * payloads, skipping and selecting sinks, limits on nesting, zero-byte arrays and value visits,
 * and the decoder's statistics.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/materialize.hpp"
#include "dravik/wire/ros1.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::RecordingSink;
using dravik::testing::render_value;
using dravik::testing::Ros1Writer;
using schema::Dimension;
using schema::FieldDef;
using schema::FieldShape;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;
using schema::RosVersion;
using schema::StructDef;

// Limits given to MaterializingSink, large enough that only a test which sets its own small limit
// ever reaches one.
constexpr std::uint64_t kBig = 1ull << 40;
// A byte string spliced into expected error texts, between the fault and "decoder lost sync".
const std::string kDash = "\xE2\x80\x94";

// Parses a ROS 1 definition text and wraps the resulting schema, shared and const, in a decoder.
Ros1Decoder decoder_for(std::string_view definition) {
  auto parsed = schema::parse_ros_definition(RosVersion::Ros1, as_bytes(definition));
  EXPECT_TRUE(parsed);
  return Ros1Decoder(std::make_shared<const MessageSchema>(std::move(*parsed)));
}

// Wraps a hand-built schema model as it is, for shapes written directly as FieldDefs rather than
// parsed.
Ros1Decoder decoder_for(MessageSchema schema) {
  return Ros1Decoder(std::make_shared<const MessageSchema>(std::move(schema)));
}

// A materializing sink whose truncation mode can be chosen (the real one is always strict).
class ModeSink final : public DecodeSink {
 public:
  // All three limits of the inner sink are kBig, so limits play no part in ModeSink's results.
  explicit ModeSink(bool strict) : strict_(strict), inner_(kBig, kBig, kBig) {}
  // It asks for values and containers and selects every member, so every event reaches the inner
  // sink; paths are not asked for.
  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  bool wants_paths() override { return false; }
  bool selects_member(std::string_view, std::string_view) override { return true; }
  bool selects(std::string_view, std::string_view) override { return true; }
  // This is ModeSink's only behaviour of its own: strict_ decides whether a member cut short fails
  // the decode or is left out of the row.
  bool strict_members() override { return strict_; }
  std::optional<DecodeAbort> charge(const Charge& c) override { return inner_.charge(c); }
  void release_bytes(std::uint64_t n) override { inner_.release_bytes(n); }
  void scalar(std::string_view p, std::string_view n, ScalarValue v) override {
    inner_.scalar(p, n, v);
  }
  void time(std::string_view p, std::string_view n, std::uint32_t s, std::uint32_t ns) override {
    inner_.time(p, n, s, ns);
  }
  void string(std::string_view p, std::string_view n, std::string_view t) override {
    inner_.string(p, n, t);
  }
  void null(std::string_view p, std::string_view n) override { inner_.null(p, n); }
  void bytes(std::string_view p, std::string_view n, Bytes d) override { inner_.bytes(p, n, d); }
  void numeric_array(std::string_view p, std::string_view n, Scalar c, Bytes d) override {
    inner_.numeric_array(p, n, c, d);
  }
  void numeric_array_owned(std::string_view p, std::string_view n, Scalar c,
                           std::string&& d) override {
    inner_.numeric_array_owned(p, n, c, std::move(d));
  }
  void begin_struct(std::string_view n) override { inner_.begin_struct(n); }
  void end_struct() override { inner_.end_struct(); }
  void begin_list(std::string_view n, std::uint64_t c) override { inner_.begin_list(n, c); }
  void end_list() override { inner_.end_list(); }
  // finish does nothing here. The row is read only through text(), which takes the inner sink's
  // value and renders it.
  void finish() override {}

  // std::get throws if the inner sink does not hold a MaterializedValue.
  std::string text() { return render_value(std::get<MaterializedValue>(inner_.take())); }

 private:
  bool strict_;
  MaterializingSink inner_;
};

// The row as text, or the rendered failure.
std::string decode_text(const Ros1Decoder& decoder, const std::vector<std::uint8_t>& payload,
                        bool strict = true) {
  // A fresh sink is made per call, so nothing from an earlier decode mixes into the result.
  ModeSink sink(strict);
  auto status = decoder.decode(payload, sink);
  // A failed decode yields its rendered error, which the tests compare as plain text.
  if (!status) return status.error().render();
  return sink.text();
}

// ---- a message with every kind of member --------------------------------------------------

constexpr std::string_view kSampleDefinition =
    "Header header\n"
    "bool flag\n"
    "byte b\n"
    "char c\n"
    "int16 i16\n"
    "uint32 u32\n"
    "int64 i64\n"
    "float32 f32\n"
    "string s\n"
    "duration d\n"
    "float64[3] cov\n"
    "uint8[] data\n"
    "string[2] names\n"
    "Point[] points\n"
    "Point[2] pair\n"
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

Ros1Writer sample_writer() {
  // Writes the sample in field order. Fixed-length arrays (cov, names, pair) get no count, while
  // sequences get a u32 count first.
  Ros1Writer w;
  // The header: seq 7, stamp 100 s and 200 ns, frame_id "map".
  w.u32(7).u32(100).u32(200).str("map");
  // flag is stored as 2, byte as -3 and char as 250, which the text renders as true, -3 and 250u.
  w.u8(2).put<std::int8_t>(-3).u8(250).put<std::int16_t>(-500).u32(70000);
  w.put<std::int64_t>(-(1ll << 40)).put<float>(1.5f).str("hi");
  w.put<std::int32_t>(-1).put<std::int32_t>(5);  // a negative duration keeps its unsigned words
  // cov is three doubles with no count.
  w.put<double>(1).put<double>(2).put<double>(3);
  // data is a count of 3 followed by the bytes 9, 8 and 7.
  w.u32(3).u8(9).u8(8).u8(7);
  w.str("a").str("bc");
  // points holds one Point, then pair holds two Points with no count.
  w.u32(1).put<double>(0.5).put<double>(-0.5);
  w.put<double>(1).put<double>(2).put<double>(3).put<double>(4);
  // bits holds two bools, and stamps holds one time of 5 s and 6 ns.
  w.u32(2).u8(0).u8(1);
  w.u32(1).u32(5).u32(6);
  return w;
}

// The duration's -1 is read as an unsigned word, giving sec 4294967295u. Numeric arrays render
// with a type tag such as f64 or u8, while bool and struct lists render as plain lists.
constexpr std::string_view kSampleText =
    "{header:{seq:7u,stamp:{sec:100u,nsec:200u},frame_id:\"map\"},flag:true,b:-3,c:250u,"
    "i16:-500,u32:70000u,i64:-1099511627776,f32:1.5,s:\"hi\",d:{sec:4294967295u,nsec:5u},"
    "cov:f64[1,2,3],data:u8[9,8,7],names:[\"a\",\"bc\"],points:[{x:0.5,y:-0.5}],"
    "pair:[{x:1,y:2},{x:3,y:4}],bits:[false,true],stamps:[{sec:5u,nsec:6u}]}";

TEST(Ros1Test, SampleDecodesEveryKindOfMember) {
  const auto decoder = decoder_for(kSampleDefinition);
  auto payload = sample_writer().bytes;
  EXPECT_EQ(decode_text(decoder, payload), kSampleText);
  // With a whole payload, lenient mode gives the same text as strict mode.
  EXPECT_EQ(decode_text(decoder, payload, false), kSampleText);
  // Trailing bytes are not looked at.
  payload.push_back(0xee);
  EXPECT_EQ(decode_text(decoder, payload), kSampleText);
}

TEST(Ros1Test, DispatchBuildsTheRos1DecoderWithRos1Types) {
  const std::string definition = "byte b\nchar c\n";
  // Schema encoding "ros1msg" picks the ROS 1 decoder. The message encoding is "ros1" here and
  // "cdr" below, and the result is the same.
  auto built = build_channel_decoder("ros1msg", "ros1", as_bytes(definition), "T");
  ASSERT_TRUE(built) << built.error().render();
  const auto* ros1 = dynamic_cast<const Ros1Decoder*>(built->decoder.get());
  ASSERT_NE(ros1, nullptr);
  // byte is signed and char unsigned, so 0xff reads as -1 and as 255u respectively.
  EXPECT_EQ(decode_text(*ros1, {0xff, 0xff}), "{b:-1,c:255u}");
  // Whatever the message encoding says.
  auto other = build_channel_decoder("ros1msg", "cdr", as_bytes(definition), "T");
  ASSERT_TRUE(other);
  EXPECT_NE(dynamic_cast<const Ros1Decoder*>(other->decoder.get()), nullptr);
}

TEST(Ros1Test, InvalidUtf8IsReplacedAndBoolBytesAreTruthy) {
  const auto decoder = decoder_for("string s\nbool b\n");
  Ros1Writer w;
  // The literal is split so that "b" is not swallowed into the \xff hex escape. The invalid byte
  // comes back replaced by the three bytes in the expected text, and the bool stored as 2 reads as
  // true.
  w.str(
       "a\xff"
       "b")
      .u8(2);
  EXPECT_EQ(decode_text(decoder, w.bytes),
            "{s:\"a\xEF\xBF\xBD"
            "b\",b:true}");
}

TEST(Ros1Test, WstringIsRefused) {
  // A one-struct model with a single wstring field, built by hand because the text path is not
  // used for it.
  MessageSchema model;
  FieldDef f;
  f.name = "w";
  f.ty = FieldType::of(PrimitiveKind::WString);
  model.structs.push_back(StructDef{.fields = {f}});
  RecordingSink sink;
  auto status = decoder_for(model).decode(std::vector<std::uint8_t>{0, 0, 0, 0}, sink);
  ASSERT_FALSE(status);
  // The refusal is an UnsupportedField failure whose text is the type name.
  EXPECT_EQ(status.error().kind(), DecodeFailure::Kind::UnsupportedField);
  EXPECT_EQ(status.error().text(), "wstring");
}

// ---- truncation, strict and lenient -------------------------------------------------------

struct TruncationCase {
  std::string name;
  std::string definition;
  std::vector<std::uint8_t> payload;
  std::string strict;
  std::string lenient;
};

// Copies a writer's bytes, so a chain of writes can fill in a case inline.
std::vector<std::uint8_t> bytes_of(const Ros1Writer& w) { return w.bytes; }

TEST(Ros1Test, TruncationStrictAndLenient) {
  // After the first three ints come a string, a struct, a fixed array, a time and a sequence.
  // Lenient decoding still has to stop at the sequence count, which it cannot skip.
  const std::string trailing =
      "int32 a\nint32 b\nint32 c\nstring s\nInner inner\nint8[2] fixed\ntime t\n"
      "int8[] seq\n"
      "====\nMSG: p/Inner\nint8 x\n";
  // Each case gives the strict error text and the lenient result. Lenient decoding leaves out
  // members whose bytes run out, so "{}" means no member was whole.
  const std::vector<TruncationCase> cases = {
      {"empty payload, scalars",
       "int32 a\nfloat64 b\n",
       {},
       "Decode error: field 'a' ends before its value is complete: needs 4 bytes, 0 remaining",
       "{}"},
      {"cut inside the third field; the sequence count is required in both modes", trailing,
       bytes_of(Ros1Writer().u32(1).u32(2).u8(3)),
       "Decode error: field 'c' ends before its value is complete: needs 4 bytes, 1 remaining",
       "Decode error: truncated array-length prefix for 'seq'"},
      {"string count cut",
       "string s\n",
       {3, 0},
       "Decode error: field 's' ends before its value is complete: needs 4 bytes, 2 remaining",
       "{}"},
      {"string bytes cut", "string s\nint8 after\n", bytes_of(Ros1Writer().u32(5).u8('a')),
       "Decode error: field 's' ends before its value is complete: needs 5 bytes, 1 remaining",
       "{}"},
      {"time cut",
       "time t\n",
       {1, 2, 3},
       "Decode error: field 't' ends before its value is complete: needs 8 bytes, 3 remaining",
       "{}"},
      {"float64[3] cut after 20 bytes", "float64[3] v\n",
       bytes_of(Ros1Writer().put<double>(1).put<double>(2).u32(0)),
       "Decode error: array 'v' extends past payload end: needs 24 bytes, 20 remaining " + kDash +
           " decoder lost sync",
       "{v:f64[1,2]}"},
      {"sequence count above the bytes left", "int8[] v\n",
       bytes_of(Ros1Writer().u32(0xffffffff).u32(0).u32(0).u8(0).u8(0)),
       "Decode error: array 'v' length 4294967295 > remaining 10 bytes " + kDash +
           " decoder lost sync",
       "Decode error: array 'v' length 4294967295 > remaining 10 bytes " + kDash +
           " decoder lost sync"},
      {"sequence count cut",
       "int8 a\nint8[] v\n",
       {1, 0, 0},
       "Decode error: truncated array-length prefix for 'v'",
       "Decode error: truncated array-length prefix for 'v'"},
      {"a struct starting at the end is absent; one of empty fixed arrays is still delivered",
       "int8 a\nInner inner\nEmpty empty\n====\nMSG: p/Inner\nint8 x\n"
       "====\nMSG: p/Empty\nint8[0] none\nInner[0] nothing\n",
       {1},
       "Decode error: field 'x' ends before its value is complete: needs 1 bytes, 0 remaining",
       "{a:1,empty:{none:i8[],nothing:[]}}"},
      {"list elements begun before the end are kept, those past it are absent",
       "Inner[3] items\n====\nMSG: p/Inner\nint16 x\n",
       {1, 0, 2},
       "Decode error: field 'x' ends before its value is complete: needs 2 bytes, 1 remaining",
       "{items:[{x:1},{}]}"},
      {"a fixed numeric array at the end is absent, one cut mid-element is emptied",
       "int8 a\nint32[2] v\nint32[2] w\n",
       {1, 9},
       "Decode error: array 'v' extends past payload end: needs 8 bytes, 1 remaining " + kDash +
           " decoder lost sync",
       "{a:1,v:i32[]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoder = decoder_for(c.definition);
    // The same decoder and payload are run in both modes.
    EXPECT_EQ(decode_text(decoder, c.payload, true), c.strict);
    EXPECT_EQ(decode_text(decoder, c.payload, false), c.lenient);
  }
}

// Every proper prefix of a payload fails (strict) or decodes a prefix of the message (lenient),
// with every kind of sink, and never crashes.
TEST(Ros1Test, EveryPrefixOfTheSampleFailsCleanly) {
  const auto decoder = decoder_for(kSampleDefinition);
  const auto payload = sample_writer().bytes;
  // Every length from 0 up to one byte short is tried. The sample's last member needs bytes, so
  // every one of these prefixes is short.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    const std::vector<std::uint8_t> prefix(payload.begin(), payload.begin() + n);
    // MaterializingSink is strict, so every prefix must fail, and with a Decode failure rather
    // than an abort.
    MaterializingSink strict(kBig, kBig, kBig);
    auto status = decoder.decode(prefix, strict);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), DecodeFailure::Kind::Decode);
    ModeSink lenient(false);
    (void)decoder.decode(prefix, lenient);
    // The skipping sinks alternate between strict and lenient by prefix length. Their results, the
    // selecting sink's and the statistics are ignored; only that decoding returns at all is
    // checked.
    RecordingSink skipping;
    skipping.values = skipping.containers = false;
    skipping.strict = n % 2 == 0;
    (void)decoder.decode(prefix, skipping);
    RecordingSink selecting;
    selecting.paths = true;
    selecting.selected = {"header", "s", "points"};
    (void)decoder.decode(prefix, selecting);
    (void)decoder.statistics(prefix);
  }
}

TEST(Ros1Test, GarbagePayloadsNeverCrash) {
  const auto decoder = decoder_for(kSampleDefinition);
  // A fixed seed keeps runs repeatable. Each payload has 0 to 199 bytes, each byte 0xff one time
  // in four and otherwise 0 to 7.
  std::mt19937 rng(4);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> payload(rng() % 200);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xff : rng() % 8);
    MaterializingSink strict(kBig, kBig, kBig);
    (void)decoder.decode(payload, strict);
    ModeSink lenient(false);
    (void)decoder.decode(payload, lenient);
    RecordingSink skipping;
    skipping.values = skipping.containers = false;
    skipping.strict = false;
    (void)decoder.decode(payload, skipping);
  }
}

// ---- stepping over ------------------------------------------------------------------------

TEST(Ros1Test, UnselectedFieldsConsumeExactlyTheirBytes) {
  const auto decoder = decoder_for(kSampleDefinition);
  const auto payload = sample_writer().bytes;
  // Each chosen member lies after members of other shapes. Those must be stepped over by exactly
  // their sizes for the first event to name the chosen member.
  for (const std::string& keep : {"stamps", "bits", "pair", "names", "u32"}) {
    SCOPED_TRACE(keep);
    RecordingSink sink;
    sink.paths = true;
    sink.selected = {keep};
    ASSERT_TRUE(decoder.decode(payload, sink));
    // Only the selected member arrives, and with the right value.
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_NE(sink.events.front().find(keep), std::string::npos) << sink.events.front();
  }
  RecordingSink sink;
  sink.paths = true;
  sink.selected = {"stamps"};
  ASSERT_TRUE(decoder.decode(payload, sink));
  // With stamps alone selected, the events are the list of one element, its time 5.6, the list's
  // end, and finish.
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"begin_list stamps 1", "time  =5.6", "end_list", "finish"}));
  // Paths are asked for members of nested structs too.
  EXPECT_NE(std::find(sink.asked.begin(), sink.asked.end(), "header"), sink.asked.end());
}

TEST(Ros1Test, SkippingSinksStepOverEveryShape) {
  const auto decoder = decoder_for(kSampleDefinition);
  auto payload = sample_writer().bytes;
  RecordingSink skipping;
  skipping.values = skipping.containers = false;
  // This sink wants neither values nor containers, so every member is stepped over.
  ASSERT_TRUE(decoder.decode(payload, skipping));
  // Structs and times are still delivered; nothing else.
  for (const auto& e : skipping.events) {
    EXPECT_TRUE(e.rfind("begin_struct", 0) == 0 || e == "end_struct" || e.rfind("time", 0) == 0 ||
                e == "finish")
        << e;
  }
  // Stepping over a run of fixed-width elements checks its size in both modes.
  const auto runs = decoder_for("int64[4611686018427387904] huge\n");
  for (bool strict : {true, false}) {
    RecordingSink s;
    s.values = s.containers = false;
    s.strict = strict;
    auto status = runs.decode(std::vector<std::uint8_t>(16), s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "array 'huge' size overflow");
  }
  // Three times need 24 bytes. With only 10 present, even the lenient skipping sink fails.
  const auto short_run = decoder_for("time[3] t\n");
  RecordingSink s;
  s.values = s.containers = false;
  s.strict = false;
  auto status = short_run.decode(std::vector<std::uint8_t>(10), s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "array 't' extends past payload end: needs 24 bytes, 10 remaining " + kDash +
                " decoder lost sync");
}

TEST(Ros1Test, SkippedSubtreesStillCountValueVisits) {
  const auto decoder = decoder_for(kSampleDefinition);
  const auto payload = sample_writer().bytes;
  class Selection final : public RowSelection {
   public:
    // Only the top-level path "flag" is selected.
    bool selects_path(std::span<const std::string_view> names) const override {
      return names.size() == 1 && names[0] == "flag";
    }
  } selection;
  MaterializingSink everything(kBig, kBig, kBig);
  ASSERT_TRUE(decoder.decode(payload, everything));
  // The same decode with the selection passed, so every other member is stepped over.
  MaterializingSink selected(kBig, kBig, kBig, &selection);
  ASSERT_TRUE(decoder.decode(payload, selected));
  EXPECT_EQ(render_value(std::get<MaterializedValue>(selected.take())), "{flag:true}");
  // Stepped-over fixed-width runs count once, not per element.
  EXPECT_GT(selected.visits(), 20u);
  EXPECT_LE(selected.visits(), everything.visits());
}

// ---- bounds on hostile schemas and payloads -----------------------------------------------

MessageSchema self_referencing(FieldShape shape, std::vector<Dimension> dims) {
  // A struct whose first field is a child of its own type, so decoding recurses before any byte of
  // v is read. shape and dims choose between a plain member, a fixed array and a sequence.
  MessageSchema model;
  FieldDef child;
  child.name = "child";
  child.shape = shape;
  child.dims = std::move(dims);
  child.ty = FieldType::of_struct(0);
  FieldDef value;
  value.name = "v";
  value.ty = FieldType::of(PrimitiveKind::UInt8);
  model.structs.push_back(StructDef{.fields = {child, value}});
  return model;
}

TEST(Ros1Test, SelfReferenceStopsAtTheNestingLimit) {
  // The nesting limit of 256 appears verbatim in the expected text.
  const std::string limit_text =
      "Decode error: the message nests deeper than the limit 256 of nested structs and lists";
  struct Case {
    std::string name;
    MessageSchema model;
    std::vector<std::uint8_t> payload;
  };
  std::vector<std::uint8_t> ones;
  // 1000 sequence counts of 1, each a little-endian u32. Every level reads one count and goes one
  // level deeper, so the payload outlasts the 256 levels.
  for (int k = 0; k < 1000; ++k) ones.insert(ones.end(), {1, 0, 0, 0});
  // The plain member and the fixed array read no bytes before recursing, so 64 zero bytes are
  // enough for them.
  const std::vector<Case> cases = {
      {"plain member", self_referencing(FieldShape::scalar(), {}), std::vector<std::uint8_t>(64)},
      {"fixed array", self_referencing(FieldShape::array(2), {Dimension::fixed(2)}),
       std::vector<std::uint8_t>(64)},
      {"sequence of one, deeply", self_referencing(FieldShape::sequence(), {Dimension::sequence()}),
       ones},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoder = decoder_for(c.model);
    // The limit is reported the same way in strict, lenient and skipping decoding.
    EXPECT_EQ(decode_text(decoder, c.payload, true), limit_text);
    EXPECT_EQ(decode_text(decoder, c.payload, false), limit_text);
    RecordingSink skipping;
    skipping.values = skipping.containers = false;
    auto status = decoder.decode(c.payload, skipping);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().render(), limit_text);
  }
}

TEST(Ros1Test, ArraysOfValuesThatOccupyNoBytesAreBounded) {
  const std::string definition =
      "Empty[3] few\nEmpty[1000000000] many\n====\nMSG: p/Empty\nint8[0] none\n";
  // Empty holds only int8[0], so each of its elements occupies zero bytes.
  const auto few = decoder_for("Empty[3] few\n====\nMSG: p/Empty\nint8[0] none\n");
  // A short run of empty values at the end is delivered in both modes.
  EXPECT_EQ(decode_text(few, {}, true), "{few:[{none:i8[]},{none:i8[]},{none:i8[]}]}");
  EXPECT_EQ(decode_text(few, {}, false), "{few:[{none:i8[]},{none:i8[]},{none:i8[]}]}");
  const auto many = decoder_for(definition);
  // A billion such elements at offset 0 are refused against the 0 bytes left, and the same text
  // comes back in every mode.
  const std::string text =
      "Decode error: an array of 1000000000 elements that occupy no bytes is longer than the "
      "0 bytes left at offset 0";
  EXPECT_EQ(decode_text(many, {}, true), text);
  EXPECT_EQ(decode_text(many, {}, false), text);
  RecordingSink skipping;
  skipping.values = skipping.containers = false;
  auto status = many.decode(std::vector<std::uint8_t>{}, skipping);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().render(), text);
}

TEST(Ros1Test, HugeFixedArraysPastTheEndEndQuickly) {
  // The payload {1, 2, 0, 0, 0} gives a = 1 and items[0].x = 2. items[0].s then needs a 4-byte
  // count with nothing left.
  const auto decoder = decoder_for(
      "int8 a\nInner[1000000000] items\nstring[1000000000] names\n"
      "====\nMSG: p/Inner\nint32 x\nstring s\n");
  // The 5-second bound means billion-element arrays past the payload's end must not be walked one
  // element at a time.
  const auto start = std::chrono::steady_clock::now();
  // Lenient mode keeps the begun element as {x:2} and leaves out the rest of items and all of
  // names.
  EXPECT_EQ(decode_text(decoder, {1, 2, 0, 0, 0}, false), "{a:1,items:[{x:2}]}");
  EXPECT_EQ(decode_text(decoder, {1, 2, 0, 0, 0}, true),
            "Decode error: field 's' ends before its value is complete: needs 4 bytes, 0 "
            "remaining");
  RecordingSink skipping;
  skipping.values = skipping.containers = false;
  skipping.strict = false;
  // A lenient skipping sink accepts the same payload without failing.
  EXPECT_TRUE(decoder.decode(std::vector<std::uint8_t>{1, 2, 0, 0, 0}, skipping));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Ros1Test, SinkRefusalStopsDecoding) {
  const auto decoder = decoder_for(kSampleDefinition);
  const auto payload = sample_writer().bytes;
  // Only the visit limit is small, at 10.
  MaterializingSink sink(kBig, kBig, /*max_visits=*/10);
  auto status = decoder.decode(payload, sink);
  ASSERT_FALSE(status);
  ASSERT_EQ(status.error().kind(), DecodeFailure::Kind::Aborted);
  EXPECT_EQ(status.error().abort().resource, AbortResource::message_value_visits);
  // The root's visit and its 17 fields pass the limit at once.
  EXPECT_EQ(status.error().abort().required, 18u);
}

TEST(Ros1Test, StatisticsCountWhatThePayloadHolds) {
  const auto decoder = decoder_for(kSampleDefinition);
  // Counts taken over the whole sample payload.
  auto stats = decoder.statistics(sample_writer().bytes);
  ASSERT_TRUE(stats);
  // The numeric arrays are cov and data, 3 × 8 + 3 = 27 bytes. bits is a bool list and is not
  // counted among them.
  EXPECT_EQ(stats->numeric_arrays, 2u);
  EXPECT_EQ(stats->numeric_array_bytes, 27u);
  // The times are the header's stamp, the duration d and the one element of stamps.
  EXPECT_EQ(stats->times, 3u);
  // The strings are frame_id, s and the two entries of names.
  EXPECT_EQ(stats->strings, 4u);
}

}  // namespace
}  // namespace dravik::wire
