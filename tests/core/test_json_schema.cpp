/*
 * Checks parse_json_schema, which turns JSON Schema text into a MessageSchema of struct
 * definitions, by rendering each model to a compact string and comparing it with expected text.
 * render also checks that every struct is final and not a union and that each field's shape agrees
 * with whether it has dimensions. Further tests check that malformed JSON fails with the reader's
 * message and that build_channel_decoder builds the same model for JSON and MessagePack channels.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dravik/schema/json_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "test_support.hpp"

namespace dravik::schema {
namespace {

using namespace dravik::wire;

using dravik::testing::as_bytes;

// "S0{x:int64,y:float64@0[V]} root=1": each struct with its fields as name:type_name, then
// "@k" for a struct element type and the dimensions ("V" variable); "?" marks a non-optional
// field and "#text" a description.
std::string render(const MessageSchema& model) {
  std::ostringstream out;
  for (std::size_t s = 0; s < model.structs.size(); ++s) {
    const StructDef& def = model.structs[s];
    out << 'S' << s << '{';
    EXPECT_EQ(def.extensibility, Extensibility::Final);
    EXPECT_FALSE(def.is_union);
    for (std::size_t f = 0; f < def.fields.size(); ++f) {
      const FieldDef& field = def.fields[f];
      if (f != 0) out << ',';
      out << field.name << ':' << field.type_name;
      // Struct fields add their element struct's index, so nesting can be followed through the
      // indices.
      if (field.ty.tag == FieldType::Tag::Struct) out << '@' << field.ty.struct_index;
      if (!field.dims.empty()) {
        out << '[';
        // Dimensions are written without a separator, so a two-level variable array shows as [VV].
        for (const auto& d : field.dims) out << (d.variable ? "V" : std::to_string(d.count));
        out << ']';
        EXPECT_EQ(field.shape, FieldShape::sequence());
      } else {
        EXPECT_EQ(field.shape, FieldShape::scalar());
      }
      // None of the expected texts holds '?', so every converted field comes out optional.
      if (!field.optional) out << '?';
      if (field.description) out << '#' << *field.description;
    }
    out << "} ";
  }
  out << "root=" << model.root;
  return out.str();
}

std::string parse_text(std::string_view schema) {
  auto model = parse_json_schema(as_bytes(schema));
  if (!model) return model.error().render();
  return render(*model);
}

struct Case {
  std::string name;
  std::string schema;
  std::string expected;
};

TEST(JsonSchemaTest, Conversions) {
  // Empty input, a scalar or non-object root, and schemas without usable properties each give one
  // empty struct as root. Nested structs are numbered before the struct using them: in the nested
  // case inner is S0, outer S1, z S2 and the root S3. Fields whose kind cannot be settled are
  // dropped, as j (type 7), mixed (string and integer enum), nulls (only null) and every field of
  // the dropped-keywords case.
  const std::vector<Case> cases = {
      {"empty", "", "S0{} root=0"},
      {"whitespace, form feed included", " \t\r\n\f ", "S0{} root=0"},
      {"a scalar root", R"({"type": "integer"})", "S0{} root=0"},
      {"a root that is not an object", "[1, 2]", "S0{} root=0"},
      {"byte order of names, capitals first",
       R"({"properties": {"b": {"type": "string"}, "a": {"type": "boolean"},
                          "C": {"type": "number"}}})",
       "S0{C:float64,a:bool,b:string} root=0"},
      {"type lists skip null; a list of only null falls back to the values",
       R"({"properties": {"n": {"type": ["null", "number"]}, "m": {"type": ["null"], "enum": [1]},
                          "k": {"type": [3, "null", "string"]}, "j": {"type": 7}}})",
       "S0{k:string,m:int64,n:float64} root=0"},
      {"values of enum and const",
       R"({"properties": {"i": {"enum": [1, 2, null]}, "f": {"enum": [1, 2.5]},
                          "mixed": {"enum": ["a", 1]}, "c": {"const": true},
                          "s": {"const": "x", "enum": ["y"]}, "nulls": {"enum": [null]},
                          "u": {"enum": [18446744073709551615, -1]},
                          "big": {"enum": [123456789012345678901234567890]},
                          "deep": {"oneOf": [{"anyOf": [{"const": 1}]}, {"enum": [2]}]}}})",
       "S0{big:float64,c:bool,deep:int64,f:float64,i:int64,s:string,u:int64} root=0"},
      {"unknown keywords and other type names are dropped",
       R"({"properties": {"r": {"$ref": "#/definitions/x"}, "n": {"type": "null"},
                          "o": {"type": "object"}, "w": {"type": "whatever"}, "t": true}})",
       "S0{} root=0"},
      {"nested structs come before the structs that use them",
       R"({"properties": {"outer": {"type": "object", "properties": {
              "inner": {"properties": {"x": {"type": "integer"}}},
              "y": {"type": "number"}}},
          "z": {"properties": {"q": {"type": "string"}}}}})",
       "S0{x:int64} S1{inner:struct@0,y:float64} S2{q:string} "
       "S3{outer:struct@1,z:struct@2} root=3"},
      {"arrays",
       R"({"properties": {
            "grid": {"type": "array", "items": {"type": "array", "items": {"type": "string"}}},
            "pts": {"type": "array", "items": {"properties": {"x": {"type": "number"}}}},
            "noitems": {"type": "array"},
            "badItems": {"type": "array", "items": {"type": "null"}},
            "tuple": {"type": "array", "items": [{"type": "string"}]}}})",
       "S0{x:float64} S1{grid:string[][][VV],pts:struct[]@0[V]} root=1"},
      {"properties of the combinators, first occurrence wins",
       R"({"properties": {"a": {"type": "string"}},
           "allOf": [{"properties": {"a": {"type": "integer"}, "c": {"type": "integer"}}}],
           "oneOf": [{"properties": {"b": {"type": "boolean"}, "0": {"type": "number"}}},
                     {"oneOf": [{"properties": {"deeper": {"type": "string"}}}]}],
           "anyOf": "not an array"})",
       "S0{a:string,0:float64,b:bool,c:int64} root=0"},
      {"a combinator makes an object even with a scalar type; without properties the type "
       "decides",
       R"({"properties": {"p": {"type": "integer", "anyOf": [{"properties": {
              "x": {"type": "string"}}}]},
                          "q": {"type": "integer", "anyOf": []},
                          "r": {"properties": {}, "enum": [1.5]}}})",
       "S0{x:string} S1{p:struct@0,q:int64,r:float64} root=1"},
      {"descriptions are kept when they are strings",
       R"({"properties": {"a": {"type": "string", "description": "the a"},
                          "b": {"type": "string", "description": 3}}})",
       "S0{a:string#the a,b:string} root=0"},
      {"a key given twice keeps its last value",
       R"({"properties": {"a": {"type": "string"}, "a": {"type": "integer"}},
           "properties": {"b": {"type": "boolean"}}})",
       "S0{b:bool} root=0"},
      {"properties that is not an object", R"({"properties": [1]})", "S0{} root=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_text(c.schema), c.expected);
  }
}

TEST(JsonSchemaTest, InvalidDocumentsFailWithTheReadersText) {
  // Malformed in different ways: unclosed, trailing text, a bad literal, a lone 0xff byte, a
  // truncated two-byte UTF-8 sequence, a leading zero, and 2000 nested arrays past the reader's
  // depth limit.
  const std::vector<std::string> invalid = {
      "{",
      "{\"a\": 1} x",
      "{\"a\": tru}",
      "\xff",
      "{\"a\": \"\xc3\"}",
      "[01]",
      std::string(2000, '[') + std::string(2000, ']'),
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(text.substr(0, 20));
    auto model = parse_json_schema(as_bytes(text));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), DecodeFailure::Kind::Json);
    EXPECT_FALSE(model.error().text().empty());
    // The rendered form is the reader's text behind a fixed prefix.
    EXPECT_EQ(model.error().render(), "JSON error: " + model.error().text());
  }
}

TEST(JsonSchemaTest, DispatchUsesItForJsonAndForEveryMsgpackChannel) {
  const std::string schema = R"({"properties": {"a": {"type": "integer"}}})";
  // The JSON Schema text yields the same model for the json schema encodings and for msgpack
  // channels whether the schema encoding is ros2msg or empty.
  for (auto [schema_encoding, message_encoding] : std::vector<std::pair<std::string, std::string>>{
           {"jsonschema", "json"}, {"json", "json"}, {"ros2msg", "msgpack"}, {"", "msgpack"}}) {
    SCOPED_TRACE(schema_encoding + "/" + message_encoding);
    auto built = build_channel_decoder(schema_encoding, message_encoding, as_bytes(schema), "T");
    ASSERT_TRUE(built) << built.error().render();
    ASSERT_NE(built->decoder->model(), nullptr);
    EXPECT_EQ(render(*built->decoder->model()), "S0{a:int64} root=0");
  }
  // A malformed schema stops the build with the reader's Json failure kind.
  auto bad = build_channel_decoder("json", "json", as_bytes("{"), "T");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DecodeFailure::Kind::Json);
}

}  // namespace
}  // namespace dravik::schema
