/*
 * Tests CdrDecoder on payloads written byte by byte with ByteWriter. Coverage spans the
 * encapsulation identifiers, both byte orders, XCDR1 and XCDR2 alignment and DHEADERs, optional
 * members, unions, mutable structs in parameter-list and EMHEADER form, and hostile shapes meant
 * to exhaust depth, time or size. Schemas come from ROS text through ros_schema, from IDL through
 * build_channel_decoder, or are assembled with field, with_id, optional and make_struct. Each
 * payload is decoded either into a MaterializingSink rendered as text, or into a RecordingSink
 * whose event strings show what was delivered, asked about or skipped. expect_prefixes_fail then
 * checks every truncation of a good payload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dravik/wire/cdr.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/materialize.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::ByteWriter;
using dravik::testing::LogCapture;
using dravik::testing::RecordingSink;
using dravik::testing::render_value;
using dravik::testing::ros_schema;
using schema::Dimension;
using schema::Extensibility;
using schema::FieldDef;
using schema::FieldShape;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;
using schema::StructDef;
using schema::UnionInfo;

// These identifiers are written by ByteWriter::payload in front of the body. The
// EncapsulationHeader test shows that 4 and 5 are refused, while 8 to 11 expect a DHEADER before
// the root.
constexpr std::uint16_t kCdrBe = 0x0000, kCdrLe = 0x0001, kPlCdrLe = 0x0003, kCdr2Be = 0x0006,
                        kCdr2Le = 0x0007, kDCdr2Le = 0x0009, kPlCdr2Le = 0x000b;
// 2^40 is passed as every MaterializingSink limit so that no limit is reached unless a test lowers
// one.
constexpr std::uint64_t kBig = 1ull << 40;

// ---- schema building ----------------------------------------------------------------------

FieldDef field(std::string name, FieldType ty, std::vector<Dimension> dims = {}) {
  // The shape follows only the outermost dimension: variable gives a sequence, and fixed gives an
  // array of its count. Inner dimensions remain in dims.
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
FieldDef with_id(FieldDef f, std::uint32_t id) {
  // Fields after this one that have no id continue counting from it. In ParameterListInXcdr1, b is
  // given 5, so c is 6 and d is 7.
  f.member_id = id;
  return f;
}
FieldDef optional(FieldDef f) {
  f.optional = true;
  return f;
}
StructDef make_struct(Extensibility ext, std::vector<FieldDef> fields) {
  StructDef s;
  s.extensibility = ext;
  s.fields = std::move(fields);
  return s;
}
FieldType prim(PrimitiveKind k) { return FieldType::of(k); }

// ---- decoding -----------------------------------------------------------------------------

CdrDecoder decoder_for(MessageSchema schema) {
  return CdrDecoder(std::make_shared<const MessageSchema>(std::move(schema)));
}

// The row as text, or the rendered failure.
std::string decode_text(const CdrDecoder& decoder, const std::vector<std::uint8_t>& payload) {
  MaterializingSink sink(kBig, kBig, kBig);
  // Both overloads pass each limit as kBig.
  auto status = decoder.decode(payload, sink);
  if (!status) return status.error().render();
  auto taken = sink.take();
  return render_value(std::get<MaterializedValue>(taken));
}

std::string decode_text(const MessageSchema& schema, const std::vector<std::uint8_t>& payload) {
  return decode_text(decoder_for(schema), payload);
}

std::vector<std::string> events_of(const CdrDecoder& decoder,
                                   const std::vector<std::uint8_t>& payload, RecordingSink& sink) {
  auto status = decoder.decode(payload, sink);
  // A failure is appended as the last event, so delivered events and the error can be compared as
  // one vector.
  if (!status) sink.events.push_back("failed: " + status.error().render());
  return sink.events;
}

// Every proper prefix of a payload must fail cleanly (never crash) with every kind of sink;
// `positional` payloads, whose last value is needed, must fail with a Decode failure.
void expect_prefixes_fail(const CdrDecoder& decoder, const std::vector<std::uint8_t>& payload,
                          bool positional) {
  // n stops below the size, so the whole payload is never tested here.
  for (std::size_t n = 0; n < payload.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    const std::vector<std::uint8_t> prefix(payload.begin(), payload.begin() + n);
    MaterializingSink sink(kBig, kBig, kBig);
    auto status = decoder.decode(prefix, sink);
    // Non-positional payloads, such as XCDR1 parameter lists, may end cleanly at a shorter prefix.
    // Only positional ones must fail, and only with a Decode failure.
    if (positional) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), DecodeFailure::Kind::Decode);
    }
    // The lenient, skipping and statistics runs ignore their results; they only must not crash on
    // the prefix.
    RecordingSink lenient;
    lenient.strict = false;
    (void)decoder.decode(prefix, lenient);
    RecordingSink skipping;
    skipping.values = skipping.containers = false;
    (void)decoder.decode(prefix, skipping);
    (void)decoder.statistics(prefix);
  }
}

// ---- encapsulation ------------------------------------------------------------------------

TEST(CdrTest, EncapsulationHeader) {
  // The root has no fields, so only the header decides the outcome.
  const auto empty_root = decoder_for(ros_schema(""));
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "Decode error: CDR payload too short for encapsulation header"},
      {{0x00, 0x01, 0x00}, "Decode error: CDR payload too short for encapsulation header"},
      {{0x00, 0x01, 0x00, 0x00}, "{}"},
      // The option bytes are ignored.
      {{0x00, 0x07, 0xff, 0xff}, "{}"},
      {{0x00, 0x04, 0x00, 0x00}, "Decode error: unknown CDR encapsulation 0x0004"},
      {{0x00, 0x05, 0x00, 0x00}, "Decode error: unknown CDR encapsulation 0x0005"},
      {{0x01, 0x00, 0x00, 0x00}, "Decode error: unknown CDR encapsulation 0x0100"},
      {{0xab, 0xcd, 0x00, 0x00}, "Decode error: unknown CDR encapsulation 0xABCD"},
      {{0x00, 0x0c, 0x00, 0x00}, "Decode error: unknown CDR encapsulation 0x000C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(empty_root, c.payload), c.expected);
  }
  // Every accepted identifier decodes an empty root from the header alone, except the
  // delimited ones, which need their DHEADER.
  for (std::uint16_t id : {0, 1, 2, 3, 6, 7}) {
    EXPECT_EQ(decode_text(empty_root, ByteWriter().payload(id)), "{}") << id;
  }
  // Error offsets count from the end of the four-byte header. The missing DHEADER is therefore
  // reported at offset 0.
  for (std::uint16_t id : {8, 9, 10, 11}) {
    EXPECT_EQ(decode_text(empty_root, ByteWriter().payload(id)),
              "Decode error: unexpected EOF: needed 4 more bytes at offset 0")
        << id;
  }
}

// ---- positional values, both byte orders --------------------------------------------------

constexpr std::string_view kSampleDefinition =
    "bool b\n"
    "int8 i8\n"
    "uint16 u16\n"
    "int32 i32\n"
    "float64 f64\n"
    "string s\n"
    "time t\n"
    "int32[3] arr\n"
    "float32[] seq\n"
    "string[] names\n"
    "uint8[] raw\n"
    "Inner inner\n"
    "Inner[] inners\n"
    "int64[<=4] wide\n"
    "================================================================================\n"
    "MSG: pkg/Inner\n"
    "int16 x\n";

// The rendering marks unsigned values with u and numeric arrays with a type prefix. A time renders
// as a sec and nsec struct.
constexpr std::string_view kSampleText =
    "{b:true,i8:-2,u16:500u,i32:-7,f64:2.5,s:\"hi\",t:{sec:10u,nsec:20u},arr:i32[1,2,3],"
    "seq:f32[1.5,-1],names:[\"a\",\"bc\"],raw:u8[1,2,3],inner:{x:9},inners:[{x:1},{x:2}],"
    "wide:i64[-1,4294967296]}";

// Nested Inner structs carry a DHEADER in XCDR2.
// In XCDR2, 8-byte values align to 4 and collections of strings or structs carry a DHEADER.
ByteWriter sample_body(bool big_endian, bool xcdr2) {
  // max_align caps ByteWriter's automatic alignment: 8 for XCDR1 and 4 for XCDR2.
  const std::size_t max_align = xcdr2 ? 4 : 8;
  ByteWriter w(big_endian, max_align);
  // i8 is written as the byte 0xfe, which reads as -2. The two u32 values form the time's sec and
  // nsec.
  w.u8(1).u8(0xfe).u16(500).i32(-7).f64(2.5).str("hi").u32(10).u32(20);
  w.i32(1).i32(2).i32(3);
  // A float32 sequence is a count followed by its elements, never delimited, even in XCDR2.
  w.u32(2).f32(1.5f).f32(-1.0f);
  // In XCDR2 the collection is written into its own window and emitted with a DHEADER giving the
  // window's length. In XCDR1 it is written inline.
  auto collection = [&](auto&& fill) {
    if (xcdr2) {
      ByteWriter window(big_endian, max_align);
      fill(window);
      w.delimited(window);
    } else {
      fill(w);
    }
  };
  collection([](ByteWriter& c) { c.u32(2).str("a").str("bc"); });
  // The uint8 sequence is primitive, so it carries no DHEADER even in XCDR2.
  w.u32(3).u8(1).u8(2).u8(3);
  auto inner = [&](ByteWriter& out, std::int16_t x) {
    if (xcdr2) {
      ByteWriter window(big_endian, max_align);
      window.i16(x);
      out.delimited(window);
    } else {
      out.i16(x);
    }
  };
  inner(w, 9);
  // In XCDR2 inners has a DHEADER around the whole collection and another around each element.
  collection([&](ByteWriter& c) {
    c.u32(2);
    inner(c, 1);
    inner(c, 2);
  });
  // A bounded sequence is written like an unbounded one: a count, then the elements. 4294967296 is
  // 2^32, so the decode must keep the full 64 bits.
  w.u32(2).i64(-1).i64(4294967296);
  return w;
}

TEST(CdrTest, SampleDecodesTheSameInEveryPlainEncapsulation) {
  const auto decoder = decoder_for(ros_schema(kSampleDefinition));
  struct Case {
    std::uint16_t id;
    bool big_endian;
    bool xcdr2;
  };
  for (const Case& c : {Case{kCdrLe, false, false}, Case{kCdrBe, true, false},
                        Case{kCdr2Le, false, true}, Case{kCdr2Be, true, true}}) {
    SCOPED_TRACE(c.id);
    const auto payload = sample_body(c.big_endian, c.xcdr2).payload(c.id);
    EXPECT_EQ(decode_text(decoder, payload), kSampleText);
    // Every field is positional, so each truncated prefix must fail with a Decode failure.
    expect_prefixes_fail(decoder, payload, /*positional=*/true);
  }
}

TEST(CdrTest, BigEndianNumericArraysAreDeliveredLittleEndian) {
  const auto decoder = decoder_for(ros_schema("int32[] v\nuint8[2] small\n"));
  ByteWriter le(false), be(true);
  // 0x01020304 renders as 16909060. Both byte orders must produce that value.
  for (ByteWriter* w : {&le, &be}) w->u32(2).i32(0x01020304).i32(-5).u8(7).u8(8);

  // The RecordingSink event names show how the array was delivered: "array" is a view into the
  // payload, while "owned" is a copied buffer.
  RecordingSink le_sink, be_sink;
  EXPECT_EQ(events_of(decoder, le.payload(kCdrLe), le_sink),
            (std::vector<std::string>{"array  v i32 len=8", "array  small u8 len=2", "finish"}));
  // Swapped into an owned buffer; single bytes need no swapping.
  EXPECT_EQ(events_of(decoder, be.payload(kCdrBe), be_sink),
            (std::vector<std::string>{"owned  v i32 len=8", "array  small u8 len=2", "finish"}));
  EXPECT_EQ(decode_text(decoder, le.payload(kCdrLe)), "{v:i32[16909060,-5],small:u8[7,8]}");
  EXPECT_EQ(decode_text(decoder, be.payload(kCdrBe)), "{v:i32[16909060,-5],small:u8[7,8]}");
}

// XCDR2 caps alignment at 4, as DDS-XTypes defines it and every XCDR2 writer (pycdr2, Fast DDS,
// Cyclone) serialises; XCDR1 aligns 8-byte values to 8.
TEST(CdrTest, SixtyFourBitValuesAlignToEightInXcdr1AndFourInXcdr2) {
  const auto decoder = decoder_for(ros_schema("uint8 a\nfloat64 b\n"));
  ByteWriter xcdr1;
  xcdr1.u8(3).f64(-0.25);
  // 1 byte for a, 7 bytes of padding to reach offset 8, then 8 bytes for b, totalling 16.
  ASSERT_EQ(xcdr1.size(), 16u);  // seven padding bytes
  EXPECT_EQ(decode_text(decoder, xcdr1.payload(kCdrLe)), "{a:3u,b:-0.25}");
  ByteWriter xcdr2(false, 4);
  xcdr2.u8(3).f64(-0.25);
  // With alignment capped at 4: 1 + 3 + 8 = 12.
  ASSERT_EQ(xcdr2.size(), 12u);  // three padding bytes
  EXPECT_EQ(decode_text(decoder, xcdr2.payload(kCdr2Le)), "{a:3u,b:-0.25}");
  // Padding that does not fit reports its own size at the position before it.
  EXPECT_EQ(decode_text(decoder, ByteWriter().u8(3).u8(0).payload(kCdrLe)),
            "Decode error: unexpected EOF: needed 7 more bytes at offset 1");
  EXPECT_EQ(decode_text(decoder, ByteWriter().u8(3).u8(0).payload(kCdr2Le)),
            "Decode error: unexpected EOF: needed 3 more bytes at offset 1");
}

// In XCDR2 a sequence or array of strings or structs is delimited; one of numbers is not.
TEST(CdrTest, Xcdr2DelimitsCollectionsOfNonPrimitiveElements) {
  const auto decoder =
      decoder_for(ros_schema("string[] names\nfloat64[] v\nP[2] ps\nint8 after\n"
                             "====\nMSG: pkg/P\nint16 x\n"));
  ByteWriter names(false, 4);
  names.u32(2).str("a").str("bc");
  ByteWriter points(false, 4);
  for (std::int16_t x : {5, 6}) {
    ByteWriter p(false, 4);
    p.i16(x);
    points.delimited(p);
  }
  ByteWriter w(false, 4);
  // v is a plain count followed by a float64. The float64 aligns to 4 in XCDR2, so no padding
  // follows the four-byte count.
  w.delimited(names).u32(1).f64(1.5).delimited(points).u8(9);
  const auto payload = w.payload(kCdr2Le);
  EXPECT_EQ(decode_text(decoder, payload),
            "{names:[\"a\",\"bc\"],v:f64[1.5],ps:[{x:5},{x:6}],after:9}");
  expect_prefixes_fail(decoder, payload, /*positional=*/true);
  // Stepped over by their DHEADERs, the collections advance exactly as far.
  RecordingSink sink;
  sink.paths = true;
  sink.selected = {"after"};
  EXPECT_EQ(events_of(decoder, payload, sink),
            (std::vector<std::string>{"scalar after after=9", "finish"}));
}

TEST(CdrTest, AppendableStructInXcdr2IgnoresTheRestOfItsWindow) {
  const auto decoder =
      decoder_for(ros_schema("Inner inner\nint32 after\n====\nMSG: pkg/Inner\nint16 x\nuint8 y\n"));
  ByteWriter window;
  // The window holds x and y followed by nine extra bytes.
  window.i16(-4).u8(5).raw(std::string(9, '\x7f'));  // a newer writer's extra fields
  ByteWriter w;
  w.delimited(window).i32(99);
  // The decoder jumps to the window's end, so "after" is read correctly despite the extra bytes.
  EXPECT_EQ(decode_text(decoder, w.payload(kCdr2Le)), "{inner:{x:-4,y:5u},after:99}");
  // A window shorter than its fields fails inside the window.
  ByteWriter narrow;
  // The DHEADER 2 covers only the int16. The uint8 at window offset 2 lies outside it, and the
  // error's offset counts from the window's start.
  narrow.u32(2).i16(-4).u8(5).align(4).i32(99);
  EXPECT_EQ(decode_text(decoder, narrow.payload(kCdr2Le)),
            "Decode error: unexpected EOF: needed 1 more bytes at offset 2");
}

TEST(CdrTest, DelimitedRootReadsItsDheader) {
  const auto decoder = decoder_for(ros_schema("int32 a\nint16 b\n"));
  ByteWriter window;
  window.i32(1).i16(2).u16(0xffff).u32(0);  // trailing bytes inside the window are ignored
  ByteWriter w;
  w.delimited(window).u32(0xdeadbeef);  // and so are bytes after it
  EXPECT_EQ(decode_text(decoder, w.payload(kDCdr2Le)), "{a:1,b:2}");
  ByteWriter too_long;
  // The DHEADER claims 100 bytes but only 6 follow. The error is reported at offset 4, just past
  // the DHEADER.
  too_long.u32(100).i32(1).i16(2);
  EXPECT_EQ(decode_text(decoder, too_long.payload(kDCdr2Le)),
            "Decode error: unexpected EOF: needed 100 more bytes at offset 4");
}

// ---- strings and bools --------------------------------------------------------------------

TEST(CdrTest, Strings) {
  const auto decoder = decoder_for(ros_schema("string s\nuint8 after\n"));
  struct Case {
    std::string bytes;  // after the length word
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string("hi\0", 3), "hi"},
      {std::string("\0", 1), ""},
      {"", ""},
      {"abc", "abc"},                                      // no NUL: every byte is kept
      {std::string("ab\0\0", 4), std::string("ab\0", 3)},  // only one NUL is dropped
      {std::string("a\xff"
                   "b\0",
                   4),
       "a\xEF\xBF\xBD"
       "b"},
      {std::string("\xe2\x82", 2), "\xEF\xBF\xBD"},
      {std::string("\xc3\xa9\0", 3), "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    ByteWriter w;
    // The length word counts every byte that follows, including any NUL.
    w.u32(static_cast<std::uint32_t>(c.bytes.size())).raw(c.bytes).u8(42);
    MaterializingSink sink(kBig, kBig, kBig);
    ASSERT_TRUE(decoder.decode(w.payload(kCdrLe), sink));
    auto row = std::get<MaterializedValue>(sink.take());
    ASSERT_EQ(row.members.size(), 2u);
    // Invalid or cut-off UTF-8 sequences become the replacement character EF BF BD. A single
    // trailing NUL is dropped.
    EXPECT_EQ(row.members[0].second.data, c.expected);
    // "after" is a uint8 and needs no alignment, so 42 shows that the string consumed exactly its
    // declared bytes.
    EXPECT_EQ(row.members[1].second.u, 42u);
  }
}

TEST(CdrTest, BoolBytesOtherThanZeroAndOneFail) {
  const auto decoder = decoder_for(ros_schema("int32 a\nbool b\nbool[] c\n"));
  EXPECT_EQ(decode_text(decoder, ByteWriter().i32(1).u8(0x02).payload(kCdrLe)),
            "Decode error: invalid bool byte 0x02 at offset 4");
  // int32 a and bool b fill bytes 0 to 4. Padding moves the count to 8 to 11, so the elements sit
  // at 12 and 13, and 0xff is reported at 13.
  EXPECT_EQ(decode_text(decoder, ByteWriter().i32(1).u8(1).u32(2).u8(0).u8(0xff).payload(kCdrLe)),
            "Decode error: invalid bool byte 0xff at offset 13");
  EXPECT_EQ(decode_text(decoder, ByteWriter().i32(1).u8(1).u32(2).u8(0).u8(1).payload(kCdrLe)),
            "{a:1,b:true,c:[false,true]}");
}

TEST(CdrTest, WstringIsRefusedWhetherDecodedOrSkipped) {
  const auto decoder = decoder_for(ros_schema("int32 a\nwstring w\nwstring[] ws\n"));
  const auto payload = ByteWriter().i32(1).u32(0).u32(0).payload(kCdrLe);
  // The refusal is an unsupported-field error rather than a Decode error.
  EXPECT_EQ(decode_text(decoder, payload), "unsupported field, message not decodable: wstring");
  RecordingSink skipping;
  skipping.values = skipping.containers = false;
  EXPECT_EQ(events_of(decoder, payload, skipping).back(),
            "failed: unsupported field, message not decodable: wstring");
  // Not selected: still cannot be stepped over.
  RecordingSink selecting;
  selecting.paths = true;
  selecting.selected = {"a"};
  EXPECT_EQ(events_of(decoder, payload, selecting).back(),
            "failed: unsupported field, message not decodable: wstring");
  // A sequence of wstrings stepped over by its shape is refused too.
  const auto seq_only = decoder_for(ros_schema("wstring[] ws\n"));
  RecordingSink skip_seq;
  skip_seq.containers = false;
  EXPECT_EQ(events_of(seq_only, ByteWriter().u32(1).u32(0).payload(kCdrLe), skip_seq).back(),
            "failed: unsupported field, message not decodable: wstring");
}

// ---- selection ----------------------------------------------------------------------------

TEST(CdrTest, UnselectedFieldsStillAdvanceThePosition) {
  const auto decoder = decoder_for(
      ros_schema("int32 a\nInner inner\nstring s\nint32[] seq\nInner[] list\nfloat64 last\n"
                 "====\nMSG: p/Inner\nint16 x\nint16 y\n"));
  ByteWriter w;
  // The inner struct's x and y are two int16 values. seq and list are each a count followed by
  // their elements.
  w.i32(1).i16(2).i16(3).str("kept").u32(2).i32(4).i32(5).u32(1).i16(6).i16(7).f64(8.5);
  RecordingSink sink;
  sink.paths = true;
  sink.selected = {"inner", "inner.y", "s", "list", "list.x", "last"};
  // List elements begin with an empty struct name because they are not named members.
  EXPECT_EQ(events_of(decoder, w.payload(kCdrLe), sink),
            (std::vector<std::string>{"begin_struct inner", "scalar inner.y y=3", "end_struct",
                                      "string s s=\"kept\"", "begin_list list 1", "begin_struct ",
                                      "scalar list.x x=6", "end_struct", "end_list",
                                      "scalar last last=8.5", "finish"}));
  // Every path is asked about, including unselected ones such as a, seq and inner.x, which are
  // then stepped over.
  EXPECT_EQ(sink.asked, (std::vector<std::string>{"a", "inner", "inner.x", "inner.y", "s", "seq",
                                                  "list", "list.x", "list.y", "last"}));
}

// Members whose elements are themselves collections cannot be stepped over by a count of
// elements of the element type; the members after them must still be read from the right place.
TEST(CdrTest, UnselectedNestedCollectionsAreSteppedOverWhole) {
  struct Case {
    std::string_view idl;
    ByteWriter body;
  };
  // In each case a member's elements are themselves counted or fixed collections, so the member's
  // byte length depends on every inner count or multiplies across dimensions.
  const std::vector<Case> cases = {
      {"struct M { sequence<sequence<short>> q; long after; };",
       ByteWriter().u32(2).u32(2).i16(1).i16(2).u32(1).i16(3).i32(77)},
      {"struct M { sequence<long> a[2]; long after; };",
       ByteWriter().u32(1).i32(5).u32(2).i32(6).i32(7).i32(77)},
      {"typedef long Pair[2];\nstruct M { Pair ps[3]; long after; };",
       ByteWriter().i32(1).i32(2).i32(3).i32(4).i32(5).i32(6).i32(77)},
      {"struct M { sequence<string> s[2]; long after; };",
       ByteWriter().u32(1).str("ab").u32(0).i32(77)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.idl));
    auto built = build_channel_decoder("omgidl", "cdr", dravik::testing::as_bytes(c.idl), "M");
    ASSERT_TRUE(built) << built.error().render();
    RecordingSink sink;
    sink.paths = true;
    sink.selected = {"after"};
    auto status = built->decoder->decode(c.body.payload(kCdrLe), sink);
    ASSERT_TRUE(status) << status.error().render();
    // Only the value of "after" is delivered, and 77 shows the stepping landed on its first byte.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"scalar after after=77", "finish"}));
  }
}

class NothingSelected : public RowSelection {
 public:
  // Refuses every path, so nothing is materialized, yet the decoder still walks every value.
  bool selects_path(std::span<const std::string_view>) const override { return false; }
};

TEST(CdrTest, SkippedSubtreesStillCountValueVisits) {
  const auto decoder = decoder_for(ros_schema("Inner[] items\n====\nMSG: p/Inner\nint16 x\n"));
  ByteWriter w;
  w.u32(100);
  for (int i = 0; i < 100; ++i) w.i16(static_cast<std::int16_t>(i));
  NothingSelected selection;
  MaterializingSink limited(kBig, kBig, 50, &selection);
  auto status = decoder.decode(w.payload(kCdrLe), limited);
  ASSERT_FALSE(status);
  // The limit is exceeded at the 51st visit, long before the 100 elements are done, even though
  // nothing is selected.
  EXPECT_EQ(status.error().render(),
            "decode aborted: message_value_visits limit 50 exceeded: 51 required");
  MaterializingSink roomy(kBig, kBig, 1000, &selection);
  ASSERT_TRUE(decoder.decode(w.payload(kCdrLe), roomy));
  EXPECT_EQ(roomy.visits(), 102u);  // root, its field, one per element
  EXPECT_EQ(render_value(std::get<MaterializedValue>(roomy.take())), "{}");
}

TEST(CdrTest, SinkRefusalStopsDecoding) {
  const auto decoder = decoder_for(ros_schema(kSampleDefinition));
  const auto payload = sample_body(false, false).payload(kCdrLe);
  // Root visit plus its 14 fields is exactly 15.
  MaterializingSink visits(kBig, kBig, 14);
  EXPECT_EQ(decoder.decode(payload, visits).error().render(),
            "decode aborted: message_value_visits limit 14 exceeded: 15 required");
  // Decoding stops when the sixth row item would be added.
  MaterializingSink items(5, kBig, kBig);
  EXPECT_EQ(decoder.decode(payload, items).error().render(),
            "decode aborted: materialized_row_items limit 5 exceeded: 6 required");
  // A sequence whose count alone passes the item limit is refused before its first element.
  MaterializingSink precheck(10, kBig, kBig);
  EXPECT_EQ(decoder_for(ros_schema("string[] names\n"))
                .decode(ByteWriter().u32(0xffffffff).payload(kCdrLe), precheck)
                .error()
                .render(),
            "decode aborted: materialized_row_items limit 10 exceeded: 4294967296 required");
  // The payload holds only the count of 100 float64 values. The byte limit is refused from the
  // declared size rather than by running out of payload.
  MaterializingSink bytes(kBig, 100, kBig);
  EXPECT_EQ(decoder_for(ros_schema("float64[] v\n"))
                .decode(ByteWriter().u32(100).payload(kCdrLe), bytes)
                .error()
                .render(),
            "decode aborted: materialized_row_bytes limit 100 exceeded: 833 required");
}

// ---- optional members ---------------------------------------------------------------------

MessageSchema optional_schema() {
  MessageSchema s;
  // c is the only required member, and it sits between the optional ones.
  s.structs.push_back(make_struct(
      Extensibility::Final,
      {optional(field("a", prim(PrimitiveKind::Int32))), field("c", prim(PrimitiveKind::Int32)),
       optional(field("d", prim(PrimitiveKind::String))),
       optional(field("e", prim(PrimitiveKind::Float64))),
       optional(field("b", prim(PrimitiveKind::Int32)))}));
  return s;
}

TEST(CdrTest, OptionalMembersInXcdr1) {
  ByteWriter w;
  w.u16(1).u16(4).i32(5);  // a present
  w.i32(9);                // c
  ByteWriter d;
  d.str("x");
  w.u16(0x7f01).u16(0).u32(0x10000004).u32(static_cast<std::uint32_t>(d.size())).raw(d.bytes());
  // e's value sits at offset 36: its window restarts alignment, so no padding precedes it.
  w.align(4).u16(5).u16(8).raw(ByteWriter().f64(0.5).bytes());
  // A length of 0 marks an absent member, which is left out of the row.
  w.u16(2).u16(0);  // b absent
  EXPECT_EQ(w.size(), 48u);
  EXPECT_EQ(decode_text(optional_schema(), w.payload(kCdrLe)), "{a:5,c:9,d:\"x\",e:0.5}");
  expect_prefixes_fail(decoder_for(optional_schema()), w.payload(kCdrLe), true);

  ByteWriter overlong;
  // The header claims 40 bytes but only 4 follow, so the error is reported at offset 4.
  overlong.u16(1).u16(40).i32(5);
  EXPECT_EQ(decode_text(optional_schema(), overlong.payload(kCdrLe)),
            "Decode error: unexpected EOF: needed 40 more bytes at offset 4");
}

TEST(CdrTest, OptionalMembersInXcdr2) {
  ByteWriter w;
  // In XCDR2 each optional member is preceded by one flag byte. Only a present member's value
  // follows its flag.
  w.u8(1).i32(5);    // a present
  w.i32(9);          // c
  w.u8(2).str("x");  // any non-zero flag means present
  w.u8(0);           // e absent
  w.u8(0);           // b absent
  EXPECT_EQ(decode_text(optional_schema(), w.payload(kCdr2Le)), "{a:5,c:9,d:\"x\"}");
  expect_prefixes_fail(decoder_for(optional_schema()), w.payload(kCdr2Le), true);
}

// ---- unions -------------------------------------------------------------------------------

// Root: union u, int32 after. The union: discriminator _d, arms num (float64) and text (string).
MessageSchema union_schema(Extensibility ext, FieldType discriminator,
                           std::optional<std::size_t> default_arm, bool with_info = true) {
  MessageSchema s;
  s.structs.push_back(make_struct(
      Extensibility::Final,
      {field("u", FieldType::of_struct(1)), field("after", prim(PrimitiveKind::Int32))}));
  StructDef u =
      make_struct(ext, {field("_d", discriminator), field("num", prim(PrimitiveKind::Float64)),
                        field("text", prim(PrimitiveKind::String))});
  u.is_union = true;
  // Cases pair a label with an arm's field index: 1 is num and 2 is text. Label 2 appears twice,
  // and the earlier pair {2, 2} must win. The default arm is used when no label matches.
  if (with_info) u.union_info = UnionInfo{default_arm, {{1, 1}, {2, 2}, {3, 2}, {2, 1}}};
  s.structs.push_back(std::move(u));
  return s;
}

TEST(CdrTest, UnionsDecodeTheSelectedArm) {
  const auto i32 = prim(PrimitiveKind::Int32);
  struct Case {
    const char* what;
    MessageSchema schema;
    ByteWriter body;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"first case", union_schema(Extensibility::Final, i32, std::nullopt),
                   std::move(ByteWriter().i32(1).f64(0.5).i32(7)), "{u:{_d:1,num:0.5},after:7}"});
  cases.push_back({"first match wins", union_schema(Extensibility::Final, i32, std::nullopt),
                   std::move(ByteWriter().i32(2).str("t").i32(7)),
                   "{u:{_d:2,text:\"t\"},after:7}"});
  // With no match and no default, only the discriminator is read, and "after" follows it directly.
  cases.push_back({"no match, no default", union_schema(Extensibility::Final, i32, std::nullopt),
                   std::move(ByteWriter().i32(9).i32(7)), "{u:{_d:9},after:7}"});
  cases.push_back({"default arm", union_schema(Extensibility::Final, i32, 1),
                   std::move(ByteWriter().i32(9).f64(1.5).i32(7)), "{u:{_d:9,num:1.5},after:7}"});
  // The bool discriminator true matches label 1, selecting num.
  cases.push_back({"bool discriminator",
                   union_schema(Extensibility::Final, prim(PrimitiveKind::Bool), std::nullopt),
                   std::move(ByteWriter().u8(1).f64(2).i32(7)), "{u:{_d:true,num:2},after:7}"});
  // The unsigned discriminator 3 matches {3, 2}, selecting text.
  cases.push_back({"unsigned discriminator",
                   union_schema(Extensibility::Final, prim(PrimitiveKind::UInt8), std::nullopt),
                   std::move(ByteWriter().u8(3).str("t").i32(7)),
                   "{u:{_d:3u,text:\"t\"},after:7}"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoder = decoder_for(c.schema);
    const auto payload = c.body.payload(kCdrLe);
    EXPECT_EQ(decode_text(decoder, payload), c.expected);
    expect_prefixes_fail(decoder, payload, true);
    // Stepped over, the union advances exactly as far.
    RecordingSink sink;
    sink.paths = true;
    sink.selected = {"after"};
    EXPECT_EQ(events_of(decoder, payload, sink),
              (std::vector<std::string>{"scalar after after=7", "finish"}));
  }
}

TEST(CdrTest, AppendableUnionInXcdr2ReadsItsDheader) {
  const auto decoder =
      decoder_for(union_schema(Extensibility::Appendable, prim(PrimitiveKind::Int32), 1));
  ByteWriter window(false, 4);
  // The trailing u32 lies inside the window but outside the union, and must be ignored.
  window.i32(1).f64(0.5).u32(0xffffffff);
  ByteWriter w;
  w.delimited(window).i32(7);
  const auto payload = w.payload(kCdr2Le);
  EXPECT_EQ(decode_text(decoder, payload), "{u:{_d:1,num:0.5},after:7}");
  RecordingSink sink;
  sink.paths = true;
  sink.selected = {"after"};
  EXPECT_EQ(events_of(decoder, payload, sink),
            (std::vector<std::string>{"scalar after after=7", "finish"}));
  // Without a case table it is still stepped over by its DHEADER.
  const auto no_info =
      decoder_for(union_schema(Extensibility::Appendable, prim(PrimitiveKind::Int32), 1, false));
  // With no case table the union is left out of the row, yet it is stepped over by its DHEADER so
  // that "after" still decodes.
  EXPECT_EQ(decode_text(no_info, payload), "{after:7}");
}

TEST(CdrTest, UnionsThatCannotBeSteppedOverFailTheMessage) {
  // Without a case table the arm is unknown, so nothing after the union could be found.
  const auto no_info = decoder_for(
      union_schema(Extensibility::Final, prim(PrimitiveKind::Int32), std::nullopt, false));
  const auto payload = ByteWriter().i32(1).f64(0.5).i32(7).payload(kCdrLe);
  EXPECT_EQ(decode_text(no_info, payload),
            "unsupported field, message not decodable: union \"u\" cannot be stepped over: it has "
            "no case table");
  // In XCDR1 an appendable union has no DHEADER either.
  const auto appendable = decoder_for(
      union_schema(Extensibility::Appendable, prim(PrimitiveKind::Int32), std::nullopt, false));
  EXPECT_EQ(decode_text(appendable, payload),
            "unsupported field, message not decodable: union \"u\" cannot be stepped over: it has "
            "no case table");

  // A float discriminator decodes (truncated toward zero to find the case), but cannot be
  // stepped over.
  const auto by_float =
      decoder_for(union_schema(Extensibility::Final, prim(PrimitiveKind::Float32), std::nullopt));
  // 2.9 truncates to 2, which matches label 2 and selects text.
  const auto float_payload = ByteWriter().f32(2.9f).str("t").i32(7).payload(kCdrLe);
  EXPECT_EQ(decode_text(by_float, float_payload), "{u:{_d:2.9,text:\"t\"},after:7}");
  RecordingSink sink;
  sink.paths = true;
  sink.selected = {"after"};
  // Stepping over the union needs an exact case match, which a float discriminator cannot provide,
  // even though decoding it succeeded.
  EXPECT_EQ(events_of(by_float, float_payload, sink).back(),
            "failed: unsupported field, message not decodable: union \"u\" cannot be stepped "
            "over: its discriminator is not an integer or bool");
}

// ---- mutable structs ----------------------------------------------------------------------

TEST(CdrTest, ParameterListInXcdr1) {
  MessageSchema s;
  s.structs.push_back(make_struct(
      Extensibility::Mutable,
      {field("a", prim(PrimitiveKind::Int32)), with_id(field("b", prim(PrimitiveKind::String)), 5),
       field("c", prim(PrimitiveKind::Float64)), field("d", prim(PrimitiveKind::Int16))}));
  // Each parameter is a u16 id and a u16 length followed by the value. Values come out in arrival
  // order.
  ByteWriter w;
  w.u16(5).u16(8).str("hi").align(4);                     // b, id 5
  w.u16(0x7f01).u16(0).u32(0x10000006).u32(8).f64(1.25);  // c, extended id 6
  w.u16(0x4000).u16(4).i32(-1);                           // a, id 0 with flag bits
  w.u16(77).u16(4).i32(0);                                // unknown id: ignored
  w.u16(0x3f02).u16(0);                                   // sentinel
  w.u16(7).u16(2).i16(3);                                 // after the sentinel: unread
  const auto decoder = decoder_for(s);
  EXPECT_EQ(decode_text(decoder, w.payload(kPlCdrLe)), "{b:\"hi\",c:1.25,a:-1}");
  // A parameter list may end cleanly at a shorter prefix, so the prefixes are only required not to
  // crash.
  expect_prefixes_fail(decoder, w.payload(kPlCdrLe), false);

  // The list also ends when fewer than four bytes remain.
  ByteWriter unterminated;
  // After a's eight bytes only three remain, fewer than a four-byte header, so the list ends
  // there.
  unterminated.u16(0).u16(4).i32(3).u16(7).u8(0);
  EXPECT_EQ(decode_text(decoder, unterminated.payload(kPlCdrLe)), "{a:3}");
  // A length past the end fails.
  ByteWriter overlong;
  // The length 9 exceeds the four bytes present after the header.
  overlong.u16(0).u16(9).i32(3);
  EXPECT_EQ(decode_text(decoder, overlong.payload(kPlCdrLe)),
            "Decode error: unexpected EOF: needed 9 more bytes at offset 4");
}

// Member ids 1 to 8 cover every EMHEADER length code.
MessageSchema emheader_schema() {
  MessageSchema s;
  s.structs.push_back(make_struct(
      Extensibility::Mutable,
      {with_id(field("u8", prim(PrimitiveKind::UInt8)), 1),
       field("u16", prim(PrimitiveKind::UInt16)), field("i32", prim(PrimitiveKind::Int32)),
       field("f64", prim(PrimitiveKind::Float64)), field("s4", prim(PrimitiveKind::String)),
       field("s5", prim(PrimitiveKind::String)),
       field("seq6", prim(PrimitiveKind::Int32), {Dimension::sequence()}),
       field("seq7", prim(PrimitiveKind::Int64), {Dimension::sequence()}),
       field("w", prim(PrimitiveKind::WString))}));
  return s;
}

std::uint32_t emheader(bool must_understand, std::uint32_t lc, std::uint32_t id) {
  // Bit 31 is the must-understand flag, bits 28 to 30 hold the length code, and the low bits hold
  // the member id.
  return (must_understand ? 0x80000000u : 0u) | (lc << 28) | id;
}

ByteWriter emheader_body() {
  ByteWriter m;
  // LC 0 to 3 size the value by its type as 1, 2, 4 or 8 bytes. This member with id 3 arrives
  // first and is emitted first.
  m.u32(emheader(false, 2, 3)).i32(-3);  // arrival order is kept
  m.u32(emheader(false, 0, 1)).u8(200);
  m.align(4).u32(emheader(true, 1, 2)).u16(1000);
  // Member values follow their header unpadded.
  m.align(4).u32(emheader(false, 3, 4)).raw(ByteWriter().f64(0.125).bytes());
  ByteWriter s4;
  s4.str("four");
  // LC 4 places an explicit u32 byte length before the value, here the string's length word and
  // text.
  m.u32(emheader(false, 4, 5)).u32(static_cast<std::uint32_t>(s4.size())).raw(s4.bytes());
  // LC 5 to 7 reuse the value's own leading count as the length. LC 5 reads it as a byte count, as
  // with the string length 5 here, while LC 6 and 7 read it as a count of 4-byte and 8-byte
  // elements.
  m.align(4).u32(emheader(false, 5, 6)).u32(5).raw(std::string("five\0", 5));
  m.align(4).u32(emheader(false, 6, 7)).u32(2).i32(60).i32(61);
  m.u32(emheader(false, 7, 8)).u32(2).raw(ByteWriter().i64(70).i64(-71).bytes());
  m.u32(emheader(true, 2, 99)).u32(0);  // unknown, must-understand: still ignored
  // Id 9 is w, the wstring. With an explicit length it is delivered as its raw bytes instead of
  // being refused.
  m.u32(emheader(false, 4, 9)).u32(3).raw("abc");
  return m;
}

TEST(CdrTest, MemberHeadersInXcdr2) {
  const auto decoder = decoder_for(emheader_schema());
  ByteWriter w;
  w.delimited(emheader_body());
  const auto payload = w.payload(kPlCdr2Le);
  EXPECT_EQ(decode_text(decoder, payload),
            "{i32:-3,u8:200u,u16:1000u,f64:0.125,s4:\"four\",s5:\"five\",seq6:i32[60,61],"
            "seq7:i64[70,-71],w:b'616263'}");
  expect_prefixes_fail(decoder, payload, true);

  // The same members big-endian.
  ByteWriter m(true);
  m.u32(emheader(false, 2, 3)).i32(-3);
  m.u32(emheader(false, 6, 7)).u32(2).i32(60).i32(61);
  m.u32(emheader(false, 7, 8)).u32(1).raw(ByteWriter(true).i64(70).bytes());
  m.u32(emheader(false, 5, 6)).u32(3).raw(std::string("ab\0", 3));
  ByteWriter be(true);
  be.delimited(m);
  // Big-endian EMHEADERs, counts and values must decode to the same values, still in arrival
  // order.
  EXPECT_EQ(decode_text(decoder, be.payload(0x000a)),
            "{i32:-3,seq6:i32[60,61],seq7:i64[70],s5:\"ab\"}");
}

TEST(CdrTest, NestedMutableStructInXcdr1AndXcdr2) {
  MessageSchema s;
  s.structs.push_back(make_struct(
      Extensibility::Final,
      {field("m", FieldType::of_struct(1)), field("after", prim(PrimitiveKind::UInt8))}));
  s.structs.push_back(make_struct(
      Extensibility::Mutable,
      {field("x", prim(PrimitiveKind::Int32)), field("y", prim(PrimitiveKind::Int32))}));
  const auto decoder = decoder_for(s);
  ByteWriter v1;
  // The nested parameter list carries y (id 1), then x (id 0), then the sentinel. "after" follows
  // immediately.
  v1.u16(1).u16(4).i32(2).u16(0).u16(4).i32(1).u16(0x3f02).u16(0).u8(9);
  EXPECT_EQ(decode_text(decoder, v1.payload(kCdrLe)), "{m:{y:2,x:1},after:9u}");
  ByteWriter members;
  // In XCDR2 only y is present, and an absent x is simply left out.
  members.u32(emheader(false, 2, 1)).i32(2);
  ByteWriter v2;
  v2.delimited(members).u8(9);
  EXPECT_EQ(decode_text(decoder, v2.payload(kCdr2Le)), "{m:{y:2},after:9u}");
  // Stepped over, a nested mutable struct still advances to the next field.
  for (const auto& [payload, id] : {std::pair{v1, kCdrLe}, std::pair{v2, kCdr2Le}}) {
    RecordingSink sink;
    sink.paths = true;
    sink.selected = {"after"};
    EXPECT_EQ(events_of(decoder, payload.payload(id), sink),
              (std::vector<std::string>{"scalar after after=9u", "finish"}));
  }
}

TEST(CdrTest, HashedAutoIdsAreRefused) {
  MessageSchema s;
  s.structs.push_back(
      make_struct(Extensibility::Mutable, {field("a", prim(PrimitiveKind::Int32))}));
  s.structs[0].hash_autoid = true;
  const auto decoder = decoder_for(s);
  EXPECT_EQ(decode_text(decoder, ByteWriter().u16(0).u16(4).i32(1).payload(kPlCdrLe)),
            "unsupported field, message not decodable: @autoid(HASH)");
  // Read as a plain struct, the same type is not mutable and decodes.
  EXPECT_EQ(decode_text(decoder, ByteWriter().i32(1).payload(kCdrLe)), "{a:1}");
}

TEST(CdrTest, AutoMemberIdOverflowFails) {
  MessageSchema s;
  s.structs.push_back(make_struct(Extensibility::Mutable,
                                  {with_id(field("a", prim(PrimitiveKind::Int32)), 0xffffffffu),
                                   field("b", prim(PrimitiveKind::Int32))}));
  // The payload is only a sentinel. The failure comes from assigning ids to the schema's fields,
  // since b would need 0xffffffff + 1.
  EXPECT_EQ(decode_text(s, ByteWriter().u16(0x3f02).u16(0).payload(kPlCdrLe)),
            "Decode error: auto member id for field b overflows u32 (previous @id is u32::MAX)");
}

// Root: a (id 0), s (id 1), b (id 2), inner (id 3: a final struct of an int32 and a bool).
MessageSchema strictness_schema() {
  MessageSchema s;
  s.structs.push_back(make_struct(
      Extensibility::Mutable,
      {field("a", prim(PrimitiveKind::Int32)), field("s", prim(PrimitiveKind::String)),
       field("b", prim(PrimitiveKind::Int32)), field("inner", FieldType::of_struct(1))}));
  s.structs.push_back(make_struct(Extensibility::Final, {field("x", prim(PrimitiveKind::Int32)),
                                                         field("ok", prim(PrimitiveKind::Bool))}));
  return s;
}

TEST(CdrTest, FailingMutableMemberStrictAndLenient) {
  const auto decoder = decoder_for(strictness_schema());
  ByteWriter members;
  members.u32(emheader(false, 2, 0)).i32(1);
  // s's member length is 8, but its string claims 100 bytes. The error offset 4 counts from the
  // member's window.
  members.u32(emheader(false, 4, 1)).u32(8).u32(100).raw("abcd");  // string runs past its member
  // inner's window holds x = 4 and then the byte 5, which is not a valid bool.
  members.u32(emheader(false, 4, 3)).u32(5).i32(4).u8(5);          // bool byte 5
  members.align(4).u32(emheader(false, 2, 2)).i32(2);
  ByteWriter w;
  w.delimited(members);
  const auto payload = w.payload(kPlCdr2Le);

  RecordingSink strict;
  // Strict decoding stops at the first failing member after delivering a. The error names the
  // member and its id.
  EXPECT_EQ(events_of(decoder, payload, strict),
            (std::vector<std::string>{
                "scalar  a=1",
                "failed: Decode error: mutable member 's' (id 1): unexpected EOF: needed 100 "
                "more bytes at offset 4"}));
  EXPECT_EQ(decode_text(decoder, payload),
            "Decode error: mutable member 's' (id 1): unexpected EOF: needed 100 more bytes at "
            "offset 4");

  LogCapture logs;
  RecordingSink lenient;
  lenient.strict = false;
  // Failing members are dropped whole: nothing of the half-read inner struct is delivered.
  EXPECT_EQ(events_of(decoder, payload, lenient),
            (std::vector<std::string>{"scalar  a=1", "scalar  b=2", "finish"}));
  std::vector<std::string> debug;
  // Only the CDR decoder's debug records are kept, so other log output cannot affect the
  // comparison.
  for (const auto& r : logs.records) {
    if (r.target == "dravik::decode::wire::cdr" && r.level == log::Level::debug) {
      debug.push_back(r.message);
    }
  }
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "skipping member id=1: Decode error: unexpected EOF: needed 100 more bytes "
                       "at offset 4",
                       "skipping member id=3: Decode error: invalid bool byte 0x05 at offset 4"}));
}

TEST(CdrTest, StrictMembersKeepNonDecodeFailuresAsTheyAre) {
  MessageSchema s;
  s.structs.push_back(make_struct(Extensibility::Mutable, {field("ws", prim(PrimitiveKind::WString),
                                                                 {Dimension::sequence()})}));
  ByteWriter members;
  // LC 4: the member is a DHEADER-delimited sequence of one wide string.
  members.u32(emheader(false, 4, 0)).u32(12).u32(8).u32(1).u32(0);
  ByteWriter w;
  w.delimited(members);
  // The unsupported-field error is not wrapped in a "mutable member" Decode error.
  EXPECT_EQ(decode_text(s, w.payload(kPlCdr2Le)),
            "unsupported field, message not decodable: wstring");
  RecordingSink lenient;
  lenient.strict = false;
  // In lenient mode the unsupported member is dropped, and only "finish" is left.
  EXPECT_EQ(events_of(decoder_for(s), w.payload(kPlCdr2Le), lenient),
            std::vector<std::string>{"finish"});
  // A refusal of the sink is never swallowed.
  MaterializingSink refusing(kBig, kBig, 1);
  // The DHEADER 8 covers a's EMHEADER and value. Visiting a is the second visit, so the sink
  // refuses it, and that refusal ends the decode even though members are otherwise tolerant.
  EXPECT_EQ(decoder_for(strictness_schema())
                .decode(ByteWriter().u32(8).u32(emheader(false, 2, 0)).i32(1).payload(kPlCdr2Le),
                        refusing)
                .error()
                .render(),
            "decode aborted: message_value_visits limit 1 exceeded: 2 required");
}

// ---- hostile shapes -----------------------------------------------------------------------

TEST(CdrTest, SelfReferenceStopsAtTheNestingLimit) {
  const std::string expected =
      "Decode error: the message nests deeper than the limit 256 of nested structs and lists";
  // A struct that holds itself: no payload ends it.
  MessageSchema loop;
  loop.structs.push_back(make_struct(
      Extensibility::Final,
      {field("next", FieldType::of_struct(0)), field("v", prim(PrimitiveKind::UInt8))}));
  const auto decoder = decoder_for(loop);
  const auto payload = ByteWriter().payload(kCdrLe);
  // The payload is empty, yet the error is the nesting limit rather than EOF, so depth is checked
  // before bytes are needed.
  EXPECT_EQ(decode_text(decoder, payload), expected);
  for (bool containers : {true, false}) {
    RecordingSink sink;
    sink.values = sink.containers = containers;
    EXPECT_EQ(events_of(decoder, payload, sink).back(), "failed: " + expected);
  }
  EXPECT_EQ(decoder.statistics(payload).error().render(), expected);

  // Through a sequence, the payload decides how deep it goes: two levels per node.
  const auto tree =
      decoder_for(ros_schema("pkg/Node root\n====\nMSG: pkg/Node\nint32 v\npkg/Node[] kids\n"));
  // Each node is an int32 and a kid count, 1 for every node except the last. Each node adds a
  // struct and a list level.
  auto chain = [](int nodes) {
    ByteWriter w;
    for (int i = 0; i < nodes; ++i) w.i32(i).u32(i + 1 < nodes ? 1 : 0);
    return w.payload(kCdrLe);
  };
  EXPECT_EQ(decode_text(tree, chain(3)), "{root:{v:0,kids:[{v:1,kids:[{v:2,kids:[]}]}]}}");
  MaterializingSink deep_ok(kBig, kBig, kBig);
  // 120 nodes make about 240 levels, under the limit of 256. 1000 nodes go far past it.
  EXPECT_TRUE(tree.decode(chain(120), deep_ok));
  EXPECT_EQ(decode_text(tree, chain(1000)), expected);
}

TEST(CdrTest, ArraysOfEmptyElementsCannotOutrunThePayload) {
  MessageSchema s;
  s.structs.push_back(make_struct(
      Extensibility::Final, {field("items", FieldType::of_struct(1), {Dimension::sequence()})}));
  s.structs.push_back(make_struct(Extensibility::Final, {}));
  const auto decoder = decoder_for(s);
  // Three elements against three bytes left passes. The check compares the count of possibly empty
  // elements with the bytes remaining.
  EXPECT_EQ(decode_text(decoder, ByteWriter().u32(3).u8(0).u8(0).u8(0).payload(kCdrLe)),
            "{items:[{},{},{}]}");
  // 4294967295 possibly empty elements with 0 bytes left are refused at offset 4, right after the
  // count, instead of looping through them.
  EXPECT_EQ(decode_text(decoder, ByteWriter().u32(0xffffffff).payload(kCdrLe)),
            "Decode error: an array of 4294967295 elements that may be empty is longer than the "
            "0 bytes left at offset 4");
  RecordingSink skipping;
  skipping.containers = skipping.values = false;
  EXPECT_EQ(events_of(decoder, ByteWriter().u32(0xffffffff).payload(kCdrLe), skipping).back(),
            "failed: Decode error: an array of 4294967295 elements that may be empty is longer "
            "than the 0 bytes left at offset 4");

  // A fixed array of a struct holding only an empty fixed array is empty too.
  MessageSchema fixed;
  fixed.structs.push_back(
      make_struct(Extensibility::Final,
                  {field("items", FieldType::of_struct(1), {Dimension::fixed(1ull << 62)})}));
  fixed.structs.push_back(make_struct(
      Extensibility::Final, {field("none", prim(PrimitiveKind::Int32), {Dimension::fixed(0)})}));
  RecordingSink lenient;
  // 2^62 elements of a struct holding only a zero-length array are refused at offset 0. The
  // payload ends there, so no bytes are left at all.
  EXPECT_EQ(events_of(decoder_for(fixed), ByteWriter().payload(kCdrLe), lenient).back(),
            "failed: Decode error: an array of 4611686018427387904 elements that may be empty is "
            "longer than the 0 bytes left at offset 0");
}

TEST(CdrTest, ElementsThatMayTakeNoBytesIncludeXcdr1MutableStructsAndEmptyInnerDimensions) {
  // An XCDR1 parameter list ends without reading when fewer than four bytes remain.
  MessageSchema mutable_items;
  mutable_items.structs.push_back(make_struct(
      Extensibility::Final, {field("items", FieldType::of_struct(1), {Dimension::sequence()})}));
  mutable_items.structs.push_back(
      make_struct(Extensibility::Mutable, {field("v", prim(PrimitiveKind::Int32))}));
  const auto decoder = decoder_for(mutable_items);
  const std::string refused =
      "failed: Decode error: an array of 4294967295 elements that may be empty is longer than "
      "the 0 bytes left at offset 4";
  for (bool containers : {true, false}) {
    RecordingSink sink;
    sink.values = sink.containers = containers;
    EXPECT_EQ(events_of(decoder, ByteWriter().u32(0xffffffff).payload(kCdrLe), sink).back(),
              refused);
  }
  ByteWriter two;
  // Element 1 is a parameter for v followed by the sentinel; element 2 is only a sentinel and
  // decodes as {}.
  two.u32(2).u16(0).u16(4).i32(1).u16(0x3f02).u16(0).u16(0x3f02).u16(0);
  EXPECT_EQ(decode_text(decoder, two.payload(kCdrLe)), "{items:[{v:1},{}]}");

  // Every element of the outer dimension is an empty list.
  MessageSchema grid;
  grid.structs.push_back(make_struct(Extensibility::Final,
                                     {field("g", prim(PrimitiveKind::Int32),
                                            {Dimension::fixed(1ull << 40), Dimension::fixed(0)})}));
  RecordingSink sink;
  EXPECT_EQ(events_of(decoder_for(grid), ByteWriter().payload(kCdrLe), sink).back(),
            "failed: Decode error: an array of 1099511627776 elements that may be empty is "
            "longer than the 0 bytes left at offset 0");
  // And a struct holding only such a field may be empty too.
  MessageSchema outer = grid;
  outer.structs[0].fields = {
      field("cells", FieldType::of_struct(1), {Dimension::fixed(1ull << 40)})};
  outer.structs.push_back(make_struct(
      Extensibility::Final,
      {field("g", prim(PrimitiveKind::Int32), {Dimension::fixed(3), Dimension::fixed(0)})}));
  RecordingSink outer_sink;
  EXPECT_EQ(events_of(decoder_for(outer), ByteWriter().payload(kCdrLe), outer_sink).back(),
            "failed: Decode error: an array of 1099511627776 elements that may be empty is "
            "longer than the 0 bytes left at offset 0");
}

TEST(CdrTest, LenientNestedMutableMembersAreProbedInLinearTime) {
  // A mutable struct whose member 0 is itself: each level is probed before it is delivered,
  // and a probe must not probe its own members again.
  MessageSchema s;
  s.structs.push_back(
      make_struct(Extensibility::Mutable,
                  {field("child", FieldType::of_struct(0)), field("v", prim(PrimitiveKind::Int32)),
                   field("flag", prim(PrimitiveKind::Bool))}));
  constexpr int kDepth = 200;
  ByteWriter innermost;
  // Id 2 is flag, sent with length code 0 and the bool byte 5.
  innermost.u32(emheader(false, 0, 2)).u8(5);  // a bool byte that fails
  ByteWriter value;
  value.delimited(innermost);
  for (int level = 0; level < kDepth; ++level) {
    ByteWriter members;
    // Each level wraps the previous value as member 0 with LC 4 and adds member 1 holding the
    // level number. The outermost level is therefore v=199.
    members.u32(emheader(false, 4, 0)).u32(static_cast<std::uint32_t>(value.size()));
    members.raw(value.bytes());
    members.align(4).u32(emheader(false, 2, 1)).i32(level);
    ByteWriter next;
    next.delimited(members);
    value = next;
  }
  // The innermost wrapper already carries the root's DHEADER, so the bytes are written raw after
  // the header.
  const auto payload = ByteWriter().raw(value.bytes()).payload(kPlCdr2Le);
  const auto decoder = decoder_for(s);
  LogCapture logs;
  RecordingSink lenient;
  lenient.strict = false;
  const auto start = std::chrono::steady_clock::now();
  const auto events = events_of(decoder, payload, lenient);
  // A probe that re-probed its own members would take time exponential in the 200 levels. The
  // ten-second bound catches that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(events.back(), "finish");
  EXPECT_EQ(std::count(events.begin(), events.end(), "begin_struct child"), kDepth);
  // The outermost v is delivered last, just before "finish".
  EXPECT_EQ(events[events.size() - 2], "scalar  v=199");
  // The failing member is reported once, not once per probing pass.
  std::size_t skipped = 0;
  for (const auto& r : logs.records) skipped += r.message.starts_with("skipping member id=2: ");
  EXPECT_EQ(skipped, 1u);
  // Strict, the bad byte fails the message, named once by the innermost member's full path
  // (wrapping at every level would grow the text with the depth).
  const std::string strict = decode_text(decoder, payload);
  EXPECT_TRUE(strict.starts_with("Decode error: mutable member 'child.child.child"))
      << strict.substr(0, 200);
  // "mutable member" appears only once, in the first 20 characters, so no level wraps the message
  // again.
  EXPECT_EQ(strict.find("mutable member", 20), std::string::npos) << strict.substr(0, 200);
  EXPECT_TRUE(strict.ends_with(".child.flag' (id 2): invalid bool byte 0x05 at offset 0"))
      << strict.substr(strict.size() - 200);
}

TEST(CdrTest, Ros2EmptyMessagesCarryAPlaceholderByte) {
  const std::string definition =
      "std_msgs/Empty e\nstd_msgs/Empty[] es\nint32 x\n====\nMSG: std_msgs/Empty\n";
  auto built = build_channel_decoder("ros2msg", "cdr", dravik::testing::as_bytes(definition), "T");
  ASSERT_TRUE(built);
  const ChannelDecoder& ros2 = *built->decoder;
  auto text = [&](const std::vector<std::uint8_t>& payload) {
    MaterializingSink sink(kBig, kBig, kBig);
    auto status = ros2.decode(payload, sink);
    return status ? render_value(std::get<MaterializedValue>(sink.take()))
                  : status.error().render();
  };
  // The ros2msg decoder gives each empty struct one placeholder byte. The count 2 aligns to 4, its
  // two bytes sit at 8 and 9, and x aligns to 12.
  EXPECT_EQ(text(ByteWriter().u8(0).u32(2).u8(0).u8(0).i32(5).payload(kCdrLe)),
            "{e:{},es:[{},{}],x:5}");
  // Without the option (an IDL model), an empty struct takes no bytes.
  EXPECT_EQ(decode_text(ros_schema(definition), ByteWriter().u32(0).i32(5).payload(kCdrLe)),
            "{e:{},es:[],x:5}");
  // A field-less root decodes with or without its placeholder byte.
  auto empty = build_channel_decoder("ros2msg", "cdr", {}, "std_msgs/Empty");
  ASSERT_TRUE(empty);
  for (const auto& payload : {ByteWriter().payload(kCdrLe), ByteWriter().u8(0).payload(kCdrLe)}) {
    MaterializingSink sink(kBig, kBig, kBig);
    EXPECT_TRUE(empty->decoder->decode(payload, sink));
  }
}

TEST(CdrTest, NumericArraySizeOverflowFails) {
  MessageSchema s;
  s.structs.push_back(make_struct(Extensibility::Final, {field("huge", prim(PrimitiveKind::Int64),
                                                               {Dimension::fixed(1ull << 62)})}));
  RecordingSink sink;
  // 2^62 int64 values come to 2^65 bytes, past 64 bits. The size is refused rather than wrapping,
  // whether the array is materialized or skipped.
  EXPECT_EQ(events_of(decoder_for(s), ByteWriter().payload(kCdrLe), sink).back(),
            "failed: Decode error: numeric array size overflow");
  RecordingSink skipping;
  skipping.containers = false;
  EXPECT_EQ(events_of(decoder_for(s), ByteWriter().payload(kCdrLe), skipping).back(),
            "failed: Decode error: numeric array size overflow");
}

TEST(CdrTest, StatisticsCountWhatThePayloadHolds) {
  const auto decoder = decoder_for(ros_schema(kSampleDefinition));
  auto stats = decoder.statistics(sample_body(false, false).payload(kCdrLe));
  ASSERT_TRUE(stats);
  // strings counts s and names' two elements. numeric_arrays counts arr, seq, raw and wide.
  // structs counts inner and the two inners, and lists counts names and inners.
  EXPECT_EQ(stats->scalars, 8u);  // b i8 u16 i32 f64, three x
  EXPECT_EQ(stats->strings, 3u);
  EXPECT_EQ(stats->times, 1u);
  EXPECT_EQ(stats->numeric_arrays, 4u);
  EXPECT_EQ(stats->structs, 3u);
  EXPECT_EQ(stats->lists, 2u);
}

TEST(CdrTest, CaseNamingAMissingArmFailsTheMessage) {
  MessageSchema s = union_schema(Extensibility::Final, prim(PrimitiveKind::Int32), std::nullopt);
  // Inserting {5, 9} at the front makes discriminator 5 select arm 9, while the union has only
  // fields 0 to 2.
  s.structs[1].union_info->cases.insert(s.structs[1].union_info->cases.begin(), {5, 9});
  const auto decoder = decoder_for(s);
  const auto payload = ByteWriter().i32(5).i32(7).payload(kCdrLe);
  const std::string expected = "Decode error: union \"u\" selects arm 9, which it does not define";
  EXPECT_EQ(decode_text(decoder, payload), expected);
  RecordingSink sink;  // stepped over, the same: its bytes cannot be found
  sink.paths = true;
  sink.selected = {"after"};
  auto status = decoder.decode(payload, sink);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().render(), expected);
}

}  // namespace
}  // namespace dravik::wire
