/*
 * Tests SchemaInference, which folds sample payloads of a self-describing encoding (JSON, CBOR or
 * msgpack) into one MessageSchema, widening each member's type as new samples arrive. The infer
 * helper creates an inference for an encoding, adds every payload, and renders the root of the
 * resulting model in a compact text form for comparison. hex builds the binary payloads. The cases
 * cover the widening rules, the order of members, payloads that fail, encodings that are refused,
 * and decoding with the inferred model.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dravik/wire/cbor.hpp"
#include "dravik/wire/json.hpp"
#include "dravik/wire/materialize.hpp"
#include "dravik/wire/schema_inference.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::render_value;

// Bytes from hex digits; spaces are ignored, "'text'" inserts text as it is.
std::string hex(std::string_view digits) {
  // Each step consumes a space, a quoted run or two hex digits, so k jumps by a varying amount.
  std::string out;
  for (std::size_t k = 0; k < digits.size();) {
    if (digits[k] == ' ') {
      ++k;
    } else if (digits[k] == '\'') {
      // The text between the quotes is copied as it stands, so 61'z' gives the byte 0x61 followed
      // by the character z.
      const std::size_t end = digits.find('\'', k + 1);
      out.append(digits.substr(k + 1, end - k - 1));
      k = end + 1;
    } else {
      // Every byte must be written as exactly two hex digits, so "3e00" yields two bytes.
      out += static_cast<char>(std::stoi(std::string(digits.substr(k, 2)), nullptr, 16));
      k += 2;
    }
  }
  return out;
}

// "{name:type,...}" with nested structs spelled out, sequences as "[]" suffixes.
std::string render(const schema::MessageSchema& model, std::size_t index) {
  std::string out = "{";
  for (const auto& f : model.structs[index].fields) {
    // out holds just "{" until the first member is added, so a comma only goes between members.
    if (out.size() > 1) out += ',';
    out += f.name + ':';
    if (f.ty.tag == schema::FieldType::Tag::Struct) {
      out += render(model, f.ty.struct_index);
      // Only struct fields get "[]" per dimension here. Other fields rely on type_name, which
      // already spells sequences, as in float64[] and int64[][].
      for (std::size_t d = 0; d < f.dims.size(); ++d) out += "[]";
    } else {
      out += f.type_name;
    }
  }
  return out + "}";
}

std::string infer(std::string_view encoding, const std::vector<std::string>& payloads) {
  auto inference = SchemaInference::create(encoding);
  EXPECT_TRUE(inference);
  // Every payload is expected to be accepted; a payload that is refused is printed in the failure
  // message.
  for (const auto& p : payloads) EXPECT_TRUE(inference->add(as_bytes(p))) << p;
  const schema::MessageSchema model = inference->model();
  return render(model, model.root);
}

struct Case {
  std::string name;
  std::vector<std::string> payloads;
  std::string expected;
};

TEST(SchemaInferenceTest, JsonSamples) {
  // Null members and empty arrays add no type, which is why n and e get no field. In the uint64
  // case, u sees a value beyond int64 and then 1, so it stays uint64. v also sees -1, which no
  // unsigned type holds, so it becomes float64.
  const std::vector<Case> cases = {
      {"integers widen to floats", {R"({"a": 1})", R"({"a": 2.5})"}, "{a:float64}"},
      {"integers and strings make strings", {R"({"a": 1})", R"({"a": "x"})"}, "{a:string}"},
      {"booleans and integers make strings", {R"({"a": true})", R"({"a": 0})"}, "{a:string}"},
      {"objects take the union of their members, nulls aside",
       {R"({"o": {"x": 1}})", R"({"o": {"y": "s"}})", R"({"o": null})"},
       "{o:{x:int64,y:string}}"},
      {"arrays take the union of their elements",
       {R"({"l": [1, 2]})", R"({"l": [0.5]})", R"({"l": []})"},
       "{l:float64[]}"},
      {"nested arrays and arrays of objects",
       {R"({"g": [[1], [2]], "p": [{"v": 1}, {"w": true}]})"},
       "{g:int64[][],p:{v:int64,w:bool}[]}"},
      {"members only ever null or empty have no field",
       {R"({"n": null, "e": [], "k": 1})"},
       "{k:int64}"},
      {"integers beyond int64 make uint64, unless a negative one was seen",
       {R"({"u": 18446744073709551615, "v": 18446744073709551615})", R"({"u": 1, "v": -1})"},
       "{u:uint64,v:float64}"},
      {"a map among scalars makes a struct",
       {R"({"m": 1})", R"({"m": {"x": 1}})"},
       "{m:{x:int64}}"},
      {"nothing sampled", {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infer("json", c.payloads), c.expected);
  }
}

TEST(SchemaInferenceTest, CborKeepsTheOrderMembersWereFirstSeenIn) {
  // Members are listed in the order first seen: z, a and m from the first payload, then b from the
  // second, even though z appears again in the second payload.
  EXPECT_EQ(infer("cbor", {hex("a3 61'z' 01 61'a' 43 010203 61'm' a1 61'q' f5"),
                           hex("a2 61'b' 01 61'z' f9 3e00")}),
            "{z:float64,a:bytes,m:{q:bool},b:int64}");
  // msgpack goes through the same inference and keeps the same order.
  EXPECT_EQ(infer("msgpack", {hex("82 a1'z' 01 a1'a' c4 01 00")}), "{z:int64,a:bytes}");
}

TEST(SchemaInferenceTest, FailedPayloadsLeaveTheTreeAsItWas) {
  auto inference = SchemaInference::create("json");
  ASSERT_TRUE(inference);
  ASSERT_TRUE(inference->add(as_bytes(R"({"a": 1})")));
  // The truncated JSON payload is refused with a message that begins with the decode prefix.
  auto failed = inference->add(as_bytes(R"({"b": [1, )"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render().rfind("Decode error: invalid JSON message: ", 0), 0u);
  // A top-level array is refused as well.
  EXPECT_FALSE(inference->add(as_bytes("[1]")));
  // Only the first payload was taken, and the model still reads {a:int64}.
  EXPECT_EQ(inference->count(), 1u);
  const auto model = inference->model();
  EXPECT_EQ(render(model, model.root), "{a:int64}");
  // cdr, ros1, protobuf and an empty name cannot be inferred and are refused with
  // UnsupportedSchemaEncoding.
  for (std::string_view other : {"cdr", "ros1", "protobuf", ""}) {
    auto refused = SchemaInference::create(other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().kind(), DecodeFailure::Kind::UnsupportedSchemaEncoding);
  }
}

TEST(SchemaInferenceTest, TheInferredModelTypesTheDecoderUnchanged) {
  auto inference = SchemaInference::create("cbor");
  ASSERT_TRUE(inference);
  ASSERT_TRUE(inference->add(as_bytes(hex("a2 61'l' 82 01 f9 3e00 61'n' 02"))));
  const CborDecoder decoder(std::make_shared<const schema::MessageSchema>(inference->model()));
  // Limits of 2^40 are far above anything this single message needs.
  MaterializingSink sink(1ull << 40, 1ull << 40, 1ull << 40);
  // A later message: the float list is numeric, the integer column takes a whole float, and a
  // member the sample lacked is delivered by its own type (the columns leave it out).
  ASSERT_TRUE(decoder.decode(as_bytes(hex("a3 61'l' 82 01 02 61'n' f9 4000 61'x' 01")), sink));
  // render_value shows how each member was delivered: l as an f64 list, because the sample gave
  // the list a float64 type.
  EXPECT_EQ(render_value(std::get<MaterializedValue>(sink.take())), "{l:f64[1,2],n:2,x:1}");
}

}  // namespace
}  // namespace dravik::wire
