/*
 * Checks the JSON and MessagePack channel decoders by decoding payloads against a model built from
 * kSchema and comparing one rendered string with the expected text, whether the decode succeeds or
 * fails. test_model parses the schema and retypes two array fields so that narrow numeric kinds
 * can be checked. decode_text feeds a decoder into a MaterializingSink with kBig limits and
 * returns either the rendered row or the rendered error. pack builds MessagePack payloads with the
 * msgpack-c packer. Later tests use RecordingSink and small sink limits to check depth limits,
 * member selection, resource charges, survival on truncated and random input, and the dispatch
 * that picks a decoder from encoding names.
 */
#include <gtest/gtest.h>

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <functional>
#include <limits>
#include <memory>
#include <msgpack.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "dravik/schema/json_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/json.hpp"
#include "dravik/wire/materialize.hpp"
#include "dravik/wire/msgpack.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::RecordingSink;
using dravik::testing::render_value;
using wire::MaterializedValue;
using wire::MaterializingSink;

// 2^40 = 1099511627776, far above anything these payloads use, so a sink built with it only
// refuses when a test passes a smaller limit in one of its slots.
constexpr std::uint64_t kBig = 1ull << 40;

// One field of each shape the decoders treat differently: flat numeric arrays, an array of arrays,
// a nested object, objects inside an array, and lone number and integer members.
constexpr std::string_view kSchema = R"({"properties": {
  "u8s": {"type": "array", "items": {"type": "integer", "enum": [1]}},
  "f32s": {"type": "array", "items": {"type": "number"}},
  "grid": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
  "pose": {"type": "object", "properties": {"xs": {"type": "array", "items": {"type": "number"}}}},
  "pts": {"type": "array", "items": {"type": "object", "properties": {
      "v": {"type": "array", "items": {"type": "integer"}}}}},
  "f": {"type": "number"},
  "count": {"type": "integer"}
}})";

// The model of kSchema with the element kinds the tests need: u8s holds UInt8, f32s Float32.
std::shared_ptr<const schema::MessageSchema> test_model() {
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  auto model = schema::parse_json_schema(as_bytes(kSchema));
  EXPECT_TRUE(model);
  // Matches by field name in every struct; the schema alone would type u8s as int64 and f32s as
  // float64, which could not show UInt8 or Float32 conversion.
  for (auto& s : model->structs) {
    for (auto& f : s.fields) {
      if (f.name == "u8s") f.ty = schema::FieldType::of(schema::PrimitiveKind::UInt8);
      if (f.name == "f32s") f.ty = schema::FieldType::of(schema::PrimitiveKind::Float32);
    }
  }
  // The decoders are built from a shared model that they only read, hence the move into a shared
  // pointer to const.
  return std::make_shared<const schema::MessageSchema>(std::move(*model));
}

std::string decode_text(const wire::ChannelDecoder& decoder, std::string_view payload) {
  MaterializingSink sink(kBig, kBig, kBig);
  auto status = decoder.decode(as_bytes(payload), sink);
  // Returning the error's text in place of a row lets success and failure cases be checked by the
  // same string comparison.
  if (!status) return status.error().render();
  // A successful decode is expected to leave a MaterializedValue in the sink; std::get throws
  // bad_variant_access if take holds an abort instead.
  return render_value(std::get<MaterializedValue>(sink.take()));
}

// ---- JSON ---------------------------------------------------------------------------------

struct Case {
  std::string name;
  std::string payload;
  std::string expected;
};

TEST(JsonDecodeTest, Values) {
  const JsonDecoder decoder(test_model());
  // In the expected text, members appear sorted by key bytes, a trailing u marks an unsigned
  // integer, and u8[, f32[, i64[ or f64[ marks an array delivered as one numeric block, while
  // plain brackets are a generic list. For example 9223372036854775808 is one above the int64
  // maximum, so it becomes the unsigned 9223372036854775808u, while -9223372036854775808 still
  // fits int64.
  const std::vector<Case> cases = {
      {"members in byte order of their keys", R"({"z": 1, "a": 2, "B": 3})", "{B:3,a:2,z:1}"},
      {"a repeated key keeps its last value", R"({"k": 1, "k": "two"})", "{k:\"two\"}"},
      {"scalars keep their own type", R"({"f": 3, "s": "x", "t": true, "n": null, "d": 0.5})",
       "{d:0.5,f:3,n:null,s:\"x\",t:true}"},
      {"integer ranges", R"({"a": 18446744073709551615, "b": 9223372036854775807,
                             "c": -9223372036854775808, "d": 9223372036854775808})",
       "{a:18446744073709551615u,b:9223372036854775807,c:-9223372036854775808,"
       "d:9223372036854775808u}"},
      {"integers beyond 64 bits become floats, also inside arrays and strings stay text",
       R"({"a": 123456789012345678901234567890, "b": -99999999999999999999,
           "s": "123456789012345678901234567890", "f32s": [100000000000000000000]})",
       "{a:1.23457e+29,b:-1e+20,f32s:f32[1e+20],s:\"123456789012345678901234567890\"}"},
      {"numeric arrays in one piece", R"({"u8s": [1, 2, 255], "f32s": [1, 2.5]})",
       "{f32s:f32[1,2.5],u8s:u8[1,2,255]}"},
      {"elements that do not fit make a list", R"({"u8s": [1, -1, 3], "f32s": [1, "x"]})",
       "{f32s:[1,\"x\"],u8s:[1,-1,3]}"},
      {"out of range, floats and nulls do not convert to integers",
       R"({"u8s": [256], "grid": [[1.5], [null], [9223372036854775808]]})",
       "{grid:[[1.5],[null],[9223372036854775808u]],u8s:[256]}"},
      {"whole floats in integer fields are integers, alone, in numeric arrays and in lists",
       R"({"count": 3.0, "u8s": [1.0, 2e2, 255], "grid": [[2.0, -1e1], [-9.223372036854775808e18]],
           "f": 3.0})",
       "{count:3,f:3,grid:[i64[2,-10],i64[-9223372036854775808]],u8s:u8[1,200,255]}"},
      {"fractions and floats beyond the kind's range stay floats",
       R"({"count": 3.5, "u8s": [1.0, 256.0], "grid": [[9.223372036854775808e18], [-0.5]]})",
       "{count:3.5,grid:[[9.22337e+18],[-0.5]],u8s:[1,256]}"},
      {"a whole float in an untyped member stays a float", R"({"other": 1e3, "z": -0.0})",
       "{other:1000,z:-0}"},
      {"arrays of arrays: the inner ones are numeric", R"({"grid": [[1, 2], [], [-3]]})",
       "{grid:[i64[1,2],i64[],i64[-3]]}"},
      {"nested objects use their struct definition", R"({"pose": {"xs": [1, 2], "other": [1]}})",
       "{pose:{other:[1],xs:f64[1,2]}}"},
      {"objects in arrays use the element's struct definition",
       R"({"pts": [{"v": [1]}, {"v": [2, 3], "w": {}}], "pts2": [{"v": [1]}]})",
       "{pts:[{v:i64[1]},{v:i64[2,3],w:{}}],pts2:[{v:[1]}]}"},
      {"a member absent from the schema is delivered by its type; a field absent from the "
       "payload delivers nothing",
       R"({"unknown": [true, {"x": []}]})", "{unknown:[true,{x:[]}]}"},
      {"unicode keys in byte order", "{\"\xc3\xa9\": 1, \"z\": 2, \"\xe2\x82\xac\": 3}",
       "{z:2,\xc3\xa9:1,\xe2\x82\xac:3}"},
      {"empty object", "{}", "{}"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure message inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(decoder, c.payload), c.expected);
  }
}

TEST(JsonDecodeTest, Failures) {
  const JsonDecoder decoder(test_model());
  // Each entry breaks the reader in a different way: empty input, trailing text, an unclosed
  // object, a mismatched bracket, an invalid UTF-8 byte in a string, a leading zero, a number
  // beyond double range, and 1100 nested arrays, past the 1024-level limit probed below.
  const std::vector<std::string> invalid = {
      "",
      "{\"a\": 1} x",
      "{\"a\": 1",
      "{\"a\": [1, 2}",
      "{\"a\": \"\xff\"}",
      "{\"a\": 01}",
      "{\"a\": 1e999}",
      "{" + std::string(1100, '[') + std::string(1100, ']') + "}",
  };
  for (const auto& payload : invalid) {
    SCOPED_TRACE(payload.substr(0, 20));
    const std::string text = decode_text(decoder, payload);
    // rfind with position 0 succeeds only at the start, so this is a starts-with check on the
    // error prefix.
    EXPECT_EQ(text.rfind("Decode error: invalid JSON message: ", 0), 0u) << text;
    // The reader's own description must follow the prefix.
    EXPECT_GT(text.size(), std::string("Decode error: invalid JSON message: ").size());
  }
  // These are valid JSON, so they reach the root check and fail with its own message rather than a
  // reader error.
  for (const std::string payload : {"[1]", "\"x\"", "3", "null"}) {
    EXPECT_EQ(decode_text(decoder, payload), "Decode error: JSON message root is not an object");
  }
}

TEST(JsonDecodeTest, DeepNestingWithinTheLimitDecodes) {
  const JsonDecoder decoder(test_model());
  // The root counts as one level; 1024 levels is the reader's limit.
  std::string payload;
  // 1023 wrappers plus the innermost {} make exactly 1024 objects.
  for (int k = 0; k < 1023; ++k) payload += "{\"a\":";
  payload += "{}";
  payload += std::string(1023, '}');
  MaterializingSink sink(kBig, kBig, kBig);
  EXPECT_TRUE(decoder.decode(as_bytes(payload), sink));
  // One more wrapper makes 1025 levels, one past the limit.
  std::string deeper = "{\"a\":" + payload + "}";
  EXPECT_FALSE(decoder.decode(as_bytes(deeper), sink));
}

// ---- MessagePack ----------------------------------------------------------------------------

std::string pack(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& fill) {
  // The buffer is fresh for each call, so the returned bytes hold only what fill packed.
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> p(buffer);
  fill(p);
  return std::string(buffer.data(), buffer.size());
}

TEST(MsgpackDecodeTest, Values) {
  const MsgpackDecoder decoder(test_model());
  // Unlike JSON, MessagePack maps are delivered in encoded order with repeated keys kept, so the
  // expected texts here are not sorted.
  const std::vector<Case> cases = {
      {"entries in encoded order, repeated keys kept", pack([](auto& p) {
         p.pack_map(3);
         p.pack(std::string("z")).pack(1);
         p.pack(std::string("a")).pack(2);
         p.pack(std::string("z")).pack(3);
       }),
       "{z:1,a:2,z:3}"},
      {"integer keys by their decimal text, other keys left out", pack([](auto& p) {
         p.pack_map(5);
         // Integer keys render as decimal text; the boolean, nil and invalid UTF-8 string keys are
         // dropped with their values.
         p.pack(7).pack(std::string("seven"));
         p.pack(-3).pack(std::string("minus"));
         p.pack(true).pack(1);
         p.pack_nil().pack(1);
         p.pack(std::string("\xff")).pack(1);
       }),
       "{7:\"seven\",-3:\"minus\"}"},
      {"scalars", pack([](auto& p) {
         p.pack_map(6);
         p.pack(std::string("u")).pack(std::uint64_t{18446744073709551615u});
         p.pack(std::string("i")).pack(std::int64_t{9223372036854775807});
         p.pack(std::string("f")).pack(1.5f);
         p.pack(std::string("d")).pack(0.25);
         p.pack(std::string("n")).pack_nil();
         p.pack(std::string("b")).pack(false);
       }),
       "{u:18446744073709551615u,i:9223372036854775807,f:1.5,d:0.25,n:null,b:false}"},
      {"invalid UTF-8, binary and extension values are bytes", pack([](auto& p) {
         p.pack_map(4);
         p.pack(std::string("s")).pack(std::string("ok"));
         p.pack(std::string("bad")).pack(std::string("a\xff"));
         // Binary, extension and invalid UTF-8 string values render as b'hex'; the extension's
         // type code 9 does not appear in the output.
         p.pack(std::string("bin")).pack_bin(2).pack_bin_body("\x01\x02", 2);
         p.pack(std::string("ext")).pack_ext(3, 9).pack_ext_body("\x0a\x0b\x0c", 3);
       }),
       "{s:\"ok\",bad:b'61ff',bin:b'0102',ext:b'0a0b0c'}"},
      {"numeric arrays and nested structs", pack([](auto& p) {
         p.pack_map(3);
         // u8s mixes integers into a u8 block and f32s mixes an integer with 0.5 into an f32
         // block; v mixes a negative and an unsigned integer into i64.
         p.pack(std::string("u8s")).pack_array(2).pack(1).pack(200);
         p.pack(std::string("f32s")).pack_array(2).pack(1).pack(0.5);
         p.pack(std::string("pts")).pack_array(1).pack_map(1);
         p.pack(std::string("v")).pack_array(2).pack(-1).pack(std::uint64_t{5});
       }),
       "{u8s:u8[1,200],f32s:f32[1,0.5],pts:[{v:i64[-1,5]}]}"},
      {"whole floats in integer fields are integers; NaN, infinities and fractions are not",
       pack([](auto& p) {
         p.pack_map(3);
         // A whole float in an integer field becomes an integer, alone or inside a numeric array;
         // in grid the NaN, infinity, 1e300 (past int64) and 0.25 each stay floats in a generic
         // list.
         p.pack(std::string("count")).pack(-4.0f);
         p.pack(std::string("u8s")).pack_array(2).pack(7.0).pack(255.0f);
         p.pack(std::string("grid")).pack_array(4);
         p.pack_array(1).pack(std::numeric_limits<double>::quiet_NaN());
         p.pack_array(1).pack(std::numeric_limits<double>::infinity());
         p.pack_array(1).pack(1e300);
         p.pack_array(1).pack(0.25);
       }),
       "{count:-4,u8s:u8[7,255],grid:[[nan],[inf],[1e+300],[0.25]]}"},
      {"bytes after the root map are ignored",
       pack([](auto& p) { p.pack_map(1).pack(std::string("a")).pack(1); }) + "\xc1junk", "{a:1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(decoder, c.payload), c.expected);
  }
}

TEST(MsgpackDecodeTest, Failures) {
  const MsgpackDecoder decoder(test_model());
  std::string deep;
  // 0x91 is a fixarray header of one element, so each byte opens one more level.
  for (int k = 0; k < 1025; ++k) deep += '\x91';  // arrays of one element
  // Byte by byte: a map of two entries holding only key "a"; the never-used 0xc1; an array32
  // header claiming 4294967295 elements with none present; an ext32 header with a huge length and
  // no body; and a one-entry map whose key opens 1025 nested arrays, 1026 levels in all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "insufficient bytes"},
      {std::string("\x82\xa1"
                   "a",
                   3),
       "insufficient bytes"},
      {"\xc1", "parse error at offset 0"},
      {std::string("\xdd\xff\xff\xff\xff", 5), "insufficient bytes"},
      {std::string("\xc9\xff\xff\xff\xff\x01", 6), "insufficient bytes"},
      {"\x81" + deep, "the value nests deeper than the limit 1024"},
  };
  for (const auto& [payload, description] : cases) {
    SCOPED_TRACE(description);
    const std::string text = decode_text(decoder, payload);
    // Only the start is compared, so the reader may append more detail after the description.
    EXPECT_EQ(text.rfind("Decode error: invalid MessagePack message: " + description, 0), 0u)
        << text;
  }
  // A complete array root and a positive fixint root are both refused after parsing, with a
  // message of their own.
  EXPECT_EQ(decode_text(decoder, "\x91\x01"),
            "Decode error: MessagePack message root is not a map");
  EXPECT_EQ(decode_text(decoder, std::string(1, '\x05')),
            "Decode error: MessagePack message root is not a map");
  // 1024 levels, the root map included, are allowed.
  std::string allowed =
      "\x81\xa1"
      "a" +
      std::string(1022, '\x91') + "\x90";
  // Root map 1 + 1022 one-element arrays + the empty array 0x90 = 1024 levels; only the start of
  // the long rendering is compared.
  EXPECT_EQ(decode_text(decoder, allowed).rfind("{a:[[[", 0), 0u);
}

// ---- both decoders ----------------------------------------------------------------------------

TEST(SelfDescribingTest, SinksWithoutContainersStopEightLevelsDown) {
  const JsonDecoder json(test_model());
  std::string payload;
  // Ten wrapper objects plus the innermost {} make eleven levels, each wrapper holding a scalar
  // l<k> ahead of the member that nests further.
  for (int k = 0; k < 10; ++k) payload += "{\"l" + std::to_string(k) + "\": 1, \"o\":";
  payload += "{}" + std::string(10, '}');
  RecordingSink sink;
  // A sink that declines containers makes the decoder walk nested members itself, which it does
  // only to depth 8.
  sink.containers = false;
  ASSERT_TRUE(json.decode(as_bytes(payload), sink));
  // Levels 0 to 7 are walked; the struct at depth 8 is begun and ended with nothing inside.
  std::vector<std::string> scalars;
  for (const auto& e : sink.events) {
    if (e.rfind("scalar", 0) == 0) scalars.push_back(e);
  }
  // Only l0 to l7 are delivered, eight scalars; l8 and l9 lie past the limit.
  EXPECT_EQ(scalars.size(), 8u);
  EXPECT_EQ(scalars.back(), "scalar  l7=1");
}

TEST(SelfDescribingTest, SelectionReachesMembersOfArrayElements) {
  const JsonDecoder json(test_model());
  const MsgpackDecoder msgpack(test_model());
  const std::string json_payload = R"({"pts": [{"v": [1], "w": 2}], "f": 1})";
  const std::string msgpack_payload = pack([](auto& p) {
    p.pack_map(2);
    p.pack(std::string("pts")).pack_array(1).pack_map(2);
    p.pack(std::string("v")).pack_array(1).pack(1);
    p.pack(std::string("w")).pack(2);
    p.pack(std::string("f")).pack(1);
  });
  // The same payload content in both encodings must give identical event streams.
  for (const wire::ChannelDecoder* decoder :
       std::initializer_list<const wire::ChannelDecoder*>{&json, &msgpack}) {
    RecordingSink sink;
    sink.paths = true;
    // Only pts and pts.v are selected, so w and f must produce no events; v arrives as an owned
    // i64 array of one 8-byte element.
    sink.selected = {"pts", "pts.v"};
    ASSERT_TRUE(decoder->decode(as_bytes(decoder == &json ? json_payload : msgpack_payload), sink));
    EXPECT_EQ(sink.events, (std::vector<std::string>{"begin_list pts 1", "begin_struct ",
                                                     "owned pts.v v i64 len=8", "end_struct",
                                                     "end_list", "finish"}));
  }
}

TEST(SelfDescribingTest, ChargesAndRefusals) {
  const JsonDecoder json(test_model());
  // Root visit, 2 members, 3 elements; a numeric array is one item.
  MaterializingSink sink(kBig, kBig, kBig);
  ASSERT_TRUE(json.decode(as_bytes(R"({"u8s": [1, 2, 3], "f": 1})"), sink));
  // 1 root visit + 2 members + 3 elements = 6; u8s still becomes one numeric item, not three.
  EXPECT_EQ(sink.visits(), 6u);
  // Reservations made while converting are back to zero once the decode returns.
  EXPECT_EQ(sink.reserved(), 0u);
  // A failed conversion charges the elements a second time.
  MaterializingSink list(kBig, kBig, kBig);
  ASSERT_TRUE(json.decode(as_bytes(R"({"u8s": [1, 2, -3]})"), list));
  // 1 root + 1 member + 3 elements = 5, and -3 fails the u8 conversion, so the three elements are
  // charged again as a list: 8.
  EXPECT_EQ(list.visits(), 8u);
  MaterializingSink small(kBig, kBig, 4);
  // With a visit limit of 4 the required total reported is 6, not 5, since the three elements are
  // charged in one step.
  auto status = json.decode(as_bytes(R"({"u8s": [1, 2, 3], "f": 1})"), small);
  ASSERT_FALSE(status);
  ASSERT_EQ(status.error().kind(), DecodeFailure::Kind::Aborted);
  EXPECT_EQ(status.error().abort().required, 6u);
  // The conversion buffer is charged before it is allocated.
  MaterializingSink tight(kBig, 40, kBig);
  // Eleven float32 elements need 44 bytes of conversion buffer, which alone exceeds the 40-byte
  // row limit.
  status = json.decode(as_bytes(R"({"f32s": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]})"), tight);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().abort().resource, AbortResource::materialized_row_bytes);
}

TEST(SelfDescribingTest, GarbageAndTruncatedPayloadsNeverCrash) {
  const JsonDecoder json(test_model());
  const MsgpackDecoder msgpack(test_model());
  const std::string json_payload =
      R"({"pts": [{"v": [1, 2]}, {"v": [-1]}], "u8s": [1, 2], "pose": {"xs": [0.5]},
          "s": "t\u00e9xt", "n": [null, true, {"x": 1e5}]})";
  const std::string msgpack_payload = pack([](auto& p) {
    p.pack_map(3);
    p.pack(std::string("pts")).pack_array(2).pack_map(1);
    p.pack(std::string("v")).pack_array(2).pack(1).pack(-2);
    p.pack_map(0);
    p.pack(4).pack_ext(1, 2).pack_ext_body("x", 1);
    p.pack(std::string("f32s")).pack_array(1).pack(1.5f);
  });
  // Each payload is decoded into a materializing sink, into a sink wanting neither containers nor
  // values, and through statistics; results are discarded since only completing without a crash
  // matters.
  auto run = [&](const wire::ChannelDecoder& decoder, std::string_view payload) {
    MaterializingSink sink(kBig, kBig, kBig);
    (void)decoder.decode(as_bytes(payload), sink);
    RecordingSink skipping;
    skipping.containers = skipping.values = false;
    (void)decoder.decode(as_bytes(payload), skipping);
    (void)decoder.statistics(as_bytes(payload));
  };
  // Every proper prefix of each valid payload, from empty upward, is tried.
  for (std::size_t n = 0; n < json_payload.size(); ++n) run(json, json_payload.substr(0, n));
  for (std::size_t n = 0; n < msgpack_payload.size(); ++n) {
    run(msgpack, msgpack_payload.substr(0, n));
  }
  // A fixed seed makes the random payloads the same on each run.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string payload(rng() % 64, '\0');
    for (auto& c : payload) c = static_cast<char>(rng());
    // On even rounds the first byte becomes 0x80 to 0x8f, a fixmap header of 0 to 15 entries, so
    // MessagePack decoding passes the root check and reaches the random body.
    if (!payload.empty() && round % 2 == 0) payload[0] = static_cast<char>(0x80 | (rng() % 16));
    run(msgpack, payload);
    run(json, payload);
  }
}

TEST(SelfDescribingTest, DispatchBuildsBothDecoders) {
  const std::string schema(kSchema);
  auto json = build_channel_decoder("jsonschema", "json", as_bytes(schema), "T");
  ASSERT_TRUE(json);
  EXPECT_NE(dynamic_cast<const JsonDecoder*>(json->decoder.get()), nullptr);
  // The msgpack channel gets a MsgpackDecoder even with schema encoding ros2msg and an empty
  // schema.
  auto msgpack = build_channel_decoder("ros2msg", "msgpack", as_bytes(""), "T");
  ASSERT_TRUE(msgpack);
  EXPECT_NE(dynamic_cast<const MsgpackDecoder*>(msgpack->decoder.get()), nullptr);
  // With an empty schema every member is delivered by its encoded type.
  EXPECT_EQ(decode_text(*msgpack->decoder, pack([](auto& p) {
              p.pack_map(1).pack(std::string("a")).pack_array(2).pack(1).pack(2);
            })),
            "{a:[1,2]}");
}

}  // namespace
}  // namespace dravik::wire
