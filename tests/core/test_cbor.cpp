/*
 * Tests CborDecoder, which reads a CBOR payload whose root must be a map and emits its members to
 * a sink. It uses a model parsed from a JSON Schema to decide typed numeric arrays and
 * integer-versus-float results for known fields. Payloads are written as spaced hex with quoted
 * text through hex(). decode_text decodes them into a MaterializingSink and renders the row, so
 * each case compares one string. The tests cover value mapping, every failure message with its
 * offset, robustness on truncated and random bytes, and choosing the decoder through
 * build_channel_decoder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "dravik/schema/json_schema.hpp"
#include "dravik/wire/cbor.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/materialize.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::RecordingSink;
using dravik::testing::render_value;
using wire::MaterializedValue;
using wire::MaterializingSink;

// 2^40 is passed for all three MaterializingSink limits so that no limit is reached in these
// tests.
constexpr std::uint64_t kBig = 1ull << 40;

constexpr std::string_view kSchema = R"({"properties": {
  "u8s": {"type": "array", "items": {"type": "integer"}},
  "grid": {"type": "array", "items": {"type": "array", "items": {"type": "integer"}}},
  "pose": {"type": "object", "properties": {"xs": {"type": "array", "items": {"type": "number"}}}},
  "count": {"type": "integer"}
}})";

std::shared_ptr<const schema::MessageSchema> test_model() {
  auto model = schema::parse_json_schema(as_bytes(kSchema));
  EXPECT_TRUE(model);
  for (auto& s : model->structs) {
    for (auto& f : s.fields) {
      // u8s is narrowed to UInt8 after parsing, so its elements arrive as a u8 array. grid keeps
      // the schema's integer type and renders as i64 arrays.
      if (f.name == "u8s") f.ty = schema::FieldType::of(schema::PrimitiveKind::UInt8);
    }
  }
  return std::make_shared<const schema::MessageSchema>(std::move(*model));
}

// Bytes from hex digits; spaces are ignored, "'text'" inserts text as it is.
std::string hex(std::string_view digits) {
  std::string out;
  for (std::size_t k = 0; k < digits.size();) {
    if (digits[k] == ' ') {
      ++k;
    } else if (digits[k] == '\'') {
      // Quoted text runs to the next quote and is appended byte for byte, without hex conversion.
      const std::size_t end = digits.find('\'', k + 1);
      out.append(digits.substr(k + 1, end - k - 1));
      k = end + 1;
    } else {
      // Digits are consumed two at a time, so long groups such as sixteen digits need no inner
      // spaces.
      out += static_cast<char>(std::stoi(std::string(digits.substr(k, 2)), nullptr, 16));
      k += 2;
    }
  }
  return out;
}

std::string decode_text(const wire::ChannelDecoder& decoder, std::string_view payload) {
  MaterializingSink sink(kBig, kBig, kBig);
  auto status = decoder.decode(as_bytes(payload), sink);
  // A failure is returned as its rendered text, so failing and succeeding cases share one
  // expectation column.
  if (!status) return status.error().render();
  return render_value(std::get<MaterializedValue>(sink.take()));
}

struct Case {
  std::string name;
  std::string payload;  // hex, see hex()
  std::string expected;
};

TEST(CborDecodeTest, Values) {
  const CborDecoder decoder(test_model());
  // The expected text uses a trailing u for unsigned integers, b'..' for byte strings, and typed
  // prefixes such as u8[ and f64[ for arrays decoded in one piece. Keys are kept in encoded order,
  // duplicates included.
  const std::vector<Case> cases = {
      {"members in encoded order, repeated keys included", "a3 61'z' 01 61'a' 02 61'z' 03",
       "{z:1,a:2,z:3}"},
      {"integer keys by their decimal text; other keys are left out",
       "a4 01 61'x' 20 61'y' f5 01 41 00 02", "{1:\"x\",-1:\"y\"}"},
      {"integer ranges: beyond int64 below zero is a float",
       "a4 61'a' 1b ffffffffffffffff 61'b' 3b 7fffffffffffffff 61'c' 3b 8000000000000000"
       " 61'd' 18 18",
       "{a:18446744073709551615u,b:-9223372036854775808,c:-9.22337e+18,d:24}"},
      {"half, single and double floats",
       "a5 61'a' f9 3c00 61'b' f9 7c00 61'c' f9 0001 61'd' fa 3fc00000 61'e' fb 3ff8000000000000",
       "{a:1,b:inf,c:5.96046e-08,d:1.5,e:1.5}"},
      {"simple values: booleans, null, undefined and unassigned ones are null",
       "a5 61'a' f4 61'b' f5 61'c' f6 61'd' f7 61'e' f8 ff",
       "{a:false,b:true,c:null,d:null,e:null}"},
      {"date/time tags read as their inner value; unknown tags too",
       "a3 61'a' c0 64'2013' 61'b' c1 1a 514b67b0 61'c' d8 20 63'abc'",
       "{a:\"2013\",b:1363896240,c:\"abc\"}"},
      {"bignums within 64 bits are integers, beyond them floats",
       "a5 61'a' c2 42 0100 61'b' c3 41 00 61'c' c2 49 010000000000000000"
       " 61'd' c3 48 ffffffffffffffff 61'e' c2 40",
       "{a:256,b:-1,c:1.84467e+19,d:-1.84467e+19,e:0}"},
      {"decimal fractions and bigfloats are floats; malformed ones keep their array",
       "a3 61'a' c4 82 21 19 6ab3 61'b' c5 82 20 03 61'c' c4 82 f6 01",
       "{a:273.15,b:1.5,c:[null,1]}"},
      {"byte strings and invalid UTF-8 text are bytes", "a2 61'a' 43 010203 61'b' 62 fffe",
       "{a:b'010203',b:b'fffe'}"},
      {"indefinite-length strings, arrays and maps",
       "a5 61'a' 7f 62'ab' 61'c' ff 61'b' 5f 41 01 41 02 ff 61'c' 9f 01 02 ff 61'd' bf 61'x' 01 ff"
       " 61'e' 5f ff",
       "{a:\"abc\",b:b'0102',c:[1,2],d:{x:1},e:b''}"},
      {"an indefinite-length key", "bf 7f 61'k' 61'y' ff 01 ff", "{ky:1}"},
      {"numeric arrays in one piece; whole floats in integer fields are integers",
       "a3 63'u8s' 83 01 02 18 ff 65'count' f9 4200 64'grid' 82 82 01 f9 4000 81 20",
       "{u8s:u8[1,2,255],count:3,grid:[i64[1,2],i64[-1]]}"},
      {"elements that do not fit make a list", "a1 63'u8s' 83 01 20 f9 3e00", "{u8s:[1,-1,1.5]}"},
      {"nested maps use their struct definition", "a1 64'pose' a1 62'xs' 82 01 fa 3fc00000",
       "{pose:{xs:f64[1,1.5]}}"},
      {"a tagged root map; bytes after the root are ignored", "d9 d9f7 a1 61'a' 01 ff ff", "{a:1}"},
      {"empty map", "a0", "{}"},
  };
  for (const auto& c : cases) {
    // The case name labels any failing expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text(decoder, hex(c.payload)), c.expected);
  }
}

TEST(CborDecodeTest, Failures) {
  const CborDecoder decoder(test_model());
  // A root map holding 1024 nested one-element arrays is 1025 levels deep, one past the limit.
  // deep_tags nests tags to the same depth.
  std::string deep_arrays = hex("a1 61'a'") + std::string(1024, '\x81') + hex("01");
  std::string deep_tags = hex("a1 61'a'") + std::string(1024, '\xc6') + hex("01");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the item is cut short at offset 0"},
      {hex("a1 61"), "the item is cut short at offset 2"},
      {hex("a1 61'a' 19 01"), "the item is cut short at offset 5"},
      {hex("a1 61'a' 5b ffffffffffffffff"), "the item is cut short at offset 12"},
      {hex("9b 0000000100000000"), "the item is cut short at offset 9"},
      {hex("bf 61'a' 01"), "the item is cut short at offset 4"},
      {hex("1c"), "reserved additional information 28 at offset 0"},
      {hex("a1 61'a' fe"), "reserved additional information 30 at offset 3"},
      {hex("a1 61'a' ff"), "a break outside an indefinite-length item at offset 3"},
      {hex("1f"), "indefinite length for major type 0 at offset 0"},
      {hex("df a0"), "indefinite length for major type 6 at offset 0"},
      {hex("7f 01 ff"),
       "a chunk of the indefinite-length string at offset 0 is not a definite-length string of "
       "its type, at offset 1"},
      {hex("7f 7f ff ff"),
       "a chunk of the indefinite-length string at offset 0 is not a definite-length string of "
       "its type, at offset 1"},
      {hex("5f 61'a' ff"),
       "a chunk of the indefinite-length string at offset 0 is not a definite-length string of "
       "its type, at offset 1"},
      {hex("bf 61'a' ff"), "a map ends between a key and its value at offset 3"},
      {hex("a1 61'a' f8 10"), "a simple value below 32 in two bytes at offset 3"},
      {deep_arrays, "the item nests deeper than the limit 1024"},
      {deep_tags, "the item nests deeper than the limit 1024"},
  };
  for (const auto& [payload, description] : cases) {
    SCOPED_TRACE(description);
    // Each failure renders with the same prefix followed by its description, which ends in the
    // offset of the offending item.
    EXPECT_EQ(decode_text(decoder, payload), "Decode error: invalid CBOR message: " + description);
  }
  // None of these roots is a map. Each fails with the root message rather than a syntax error, so
  // it is read as valid CBOR first.
  for (const std::string payload : {"81 01", "05", "c1 01", "f6", "61'a'"}) {
    EXPECT_EQ(decode_text(decoder, hex(payload)), "Decode error: CBOR message root is not a map");
  }
  // 1024 levels, the root map included, are allowed, for tags as for arrays.
  std::string allowed = hex("a1 61'a'") + std::string(1022, '\x81') + hex("80");
  // rfind with position 0 tests that the result starts with three nested opening brackets.
  EXPECT_EQ(decode_text(decoder, allowed).rfind("{a:[[[", 0), 0u);
  allowed = hex("a1 61'a'") + std::string(1022, '\xc6') + hex("01");
  EXPECT_EQ(decode_text(decoder, allowed), "{a:1}");
}

TEST(CborDecodeTest, GarbageAndTruncatedPayloadsNeverCrash) {
  const CborDecoder decoder(test_model());
  const std::string payload =
      hex("bf 63'u8s' 82 01 02 64'pose' a1 62'xs' 9f fa 3fc00000 c2 49 010000000000000000 ff"
          " 61'b' 7f 62'ab' ff 61'c' c4 82 21 19 6ab3 01 d8 20 a1 61'q' 5f 41 01 ff ff");
  // The full payload decodes correctly first, so the prefixes taken below come from a valid
  // message.
  ASSERT_EQ(decode_text(decoder, payload),
            "{u8s:u8[1,2],pose:{xs:f64[1.5,1.84467e+19]},b:\"ab\",c:273.15,1:{q:b'01'}}");
  // Each input goes through three paths: materializing, a RecordingSink that skips containers and
  // values, and statistics. Results are ignored; only a crash would fail the test.
  auto run = [&](std::string_view bytes) {
    MaterializingSink sink(kBig, kBig, kBig);
    (void)decoder.decode(as_bytes(bytes), sink);
    RecordingSink skipping;
    skipping.containers = skipping.values = false;
    (void)decoder.decode(as_bytes(bytes), skipping);
    (void)decoder.statistics(as_bytes(bytes));
  };
  for (std::size_t n = 0; n < payload.size(); ++n) run(payload.substr(0, n));
  // The fixed seed makes the 3000 random inputs the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // The length ranges from 0 to 63 bytes.
    std::string bytes(rng() % 64, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    // On even rounds the first byte is set to a CBOR map header with 0 to 3 entries, so half the
    // inputs pass the root-is-a-map check and reach deeper code.
    if (!bytes.empty() && round % 2 == 0) bytes[0] = static_cast<char>(0xa0 | (rng() % 4));
    run(bytes);
  }
}

TEST(CborDecodeTest, DispatchReadsCborWithTheJsonSchemaModel) {
  const std::string schema(kSchema);
  auto built = build_channel_decoder("jsonschema", "cbor", as_bytes(schema), "T");
  ASSERT_TRUE(built);
  EXPECT_NE(dynamic_cast<const CborDecoder*>(built->decoder.get()), nullptr);
  // A decoder built from a JSON Schema model lists json, msgpack and cbor as the message encodings
  // it serves.
  EXPECT_EQ(std::vector<std::string_view>(built->message_encodings.begin(),
                                          built->message_encodings.end()),
            (std::vector<std::string_view>{"json", "msgpack", "cbor"}));
  // An empty ros2msg definition still yields a decoder for CBOR. With no field "a" in the model,
  // the array renders as a plain list.
  auto other = build_channel_decoder("ros2msg", "cbor", as_bytes(""), "T");
  ASSERT_TRUE(other);
  EXPECT_EQ(decode_text(*other->decoder, hex("a1 61'a' 82 01 02")), "{a:[1,2]}");
}

}  // namespace
}  // namespace dravik::wire
