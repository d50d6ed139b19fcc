/*
 * Tests the FlatBuffers decoder against binary reflection schemas built in code and buffers laid
 * out byte by byte. `node_schema` supplies a self-referencing Node schema, `node_decoder` builds a
 * decoder from it through the dispatch entry point, and `hand_made` turns a `Layout` into a
 * 36-byte buffer whose fields can each be pushed out of bounds or off alignment. The tests call
 * `statistics` on such buffers and check the verifier's error text, cap nested tables at 64, check
 * which schemas `parse_flatbuffer_schema` refuses, and check what the dispatch reports for a built
 * decoder.
 */
#include <flatbuffers/reflection_generated.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravik/schema/flatbuffer_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/flatbuffer.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

namespace rf = reflection;
using Buffer = std::vector<std::uint8_t>;
using dravik::testing::as_bytes;

// The schema of `table Node { child: Node; value: int; values: [int]; }`, root Node: slots 4, 6
// and 8. It contains itself, which the model allows and the decoder bounds.
Buffer node_schema(bool with_root = true) {
  flatbuffers::FlatBufferBuilder fbb;
  // An `Obj` type with index 0 refers to object 0, which is Node itself; ids 0, 1 and 2 give
  // vtable slots 4, 6 and 8, four header bytes plus two per id.
  auto child = rf::CreateFieldDirect(fbb, "child", rf::CreateType(fbb, rf::Obj, rf::None, 0), 0, 4);
  auto value = rf::CreateFieldDirect(fbb, "value", rf::CreateType(fbb, rf::Int), 1, 6);
  auto values =
      rf::CreateFieldDirect(fbb, "values", rf::CreateType(fbb, rf::Vector, rf::Int), 2, 8);
  std::vector<flatbuffers::Offset<rf::Field>> fields{child, value, values};
  // A table, not a struct, with minimum alignment 1 and byte size 0.
  auto node = rf::CreateObjectDirect(fbb, "t.Node", &fields, false, 1, 0);
  std::vector<flatbuffers::Offset<rf::Object>> objects{node};
  std::vector<flatbuffers::Offset<rf::Enum>> enums;
  // With `with_root` false a null offset is passed, so the schema names no root and the root has
  // to be chosen by name.
  fbb.Finish(rf::CreateSchemaDirect(fbb, &objects, &enums, nullptr, nullptr,
                                    with_root ? node : flatbuffers::Offset<rf::Object>()),
             "BFBS");
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// `struct t.P { x: int; }` as the root type, which no buffer can hold.
Buffer struct_root_schema() {
  flatbuffers::FlatBufferBuilder fbb;
  auto x = rf::CreateFieldDirect(fbb, "x", rf::CreateType(fbb, rf::Int), 0, 0);
  std::vector<flatbuffers::Offset<rf::Field>> fields{x};
  // A struct of one 4-byte int, aligned to 4, and set as the schema's root.
  auto p = rf::CreateObjectDirect(fbb, "t.P", &fields, true, 4, 4);
  std::vector<flatbuffers::Offset<rf::Object>> objects{p};
  std::vector<flatbuffers::Offset<rf::Enum>> enums;
  fbb.Finish(rf::CreateSchemaDirect(fbb, &objects, &enums, nullptr, nullptr, p), "BFBS");
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// On a build failure this records a non-fatal expectation and returns null, so each caller asserts
// on the result before using it.
std::shared_ptr<const ChannelDecoder> node_decoder() {
  const Buffer schema = node_schema();
  auto built = build_channel_decoder("flatbuffer", "flatbuffer", schema, "t.Node");
  EXPECT_TRUE(built) << (built ? "" : built.error().render());
  return built ? built->decoder : nullptr;
}

// Both writers store bytes little-endian, the byte order FlatBuffers uses on the wire.
void put32(Buffer& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put16(Buffer& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A Node laid out by hand: the root offset, the vtable at 4 (slots value and values), the table at
// 16, its `values` offset at 20 pointing to the vector at 24 of `count` ints (two written).
struct Layout {
  // The table starts at byte 16; 18 makes it misaligned and 400 points past the end.
  std::uint32_t root = 16;
  // The vtable sits at the table minus this value: 16 - 12 = 4; 100 gives -84, before the buffer,
  // and -100 gives 116, past its end.
  std::int32_t back = 12;           // the table's signed offset back to its vtable
  // 12 places `value` at 16 + 12 = 28, the vector's first element, which is 4-byte aligned; 13
  // gives byte 29.
  std::uint16_t value_slot = 0;     // where `value` is, from the table's start; 0: absent
  // Elements start at 28, so 2 ints end at 36; 3 would need bytes up to 40.
  std::uint32_t count = 2;          // the vector's declared length
  // 4 gives 20 + 4 = 24; 64 gives 84, past the end; 6 gives 26, not 4-aligned.
  std::uint32_t vector_offset = 4;  // from the offset's own position (20)
};

Buffer hand_made(const Layout& l) {
  // The vtable spans bytes 4 to 13 and bytes 14 and 15 are padding; the table starts at 16, the
  // vector's length is at 24 and its two elements are at 28 and 32.
  Buffer b(36, 0);
  put32(b, 0, l.root);
  // 10 bytes: the two 16-bit size fields plus one 16-bit slot for each of three fields.
  put16(b, 4, 10);  // vtable size: 3 slots
  put16(b, 6, 12);  // table size
  put16(b, 8, 0);   // child: absent
  put16(b, 10, l.value_slot);
  put16(b, 12, 4);  // values at table + 4
  put32(b, 16, static_cast<std::uint32_t>(l.back));
  put32(b, 20, l.vector_offset);
  put32(b, 24, l.count);
  put32(b, 28, 7);
  put32(b, 32, 9);
  return b;
}

TEST(FlatbufferTest, VerifierRefusesOutOfBoundsAndMisalignedBuffers) {
  auto decoder = node_decoder();
  ASSERT_TRUE(decoder);
  struct Case {
    const char* what;
    Buffer payload;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"well formed", hand_made({}), ""},
      {"aligned scalar", hand_made({.value_slot = 12}), ""},
      {"empty", {}, "offset outside the buffer at byte 0 of 0"},
      {"root offset past the end", hand_made({.root = 400}), "offset 400 at byte 0 of 36 points"},
      {"root offset zero", hand_made({.root = 0}), "offset 0 at byte 0"},
      {"table misaligned", hand_made({.root = 18}), "table misaligned at byte 18"},
      {"vtable before the buffer", hand_made({.back = 100}), "the vtable of the table at byte 16"},
      {"vtable past the end", hand_made({.back = -100}), "the vtable of the table at byte 16"},
      {"misaligned scalar", hand_made({.value_slot = 13}),
       "field 'value': scalar misaligned at byte 29"},
      {"vector past the end", hand_made({.count = 3}),
       "field 'values': vector of 3 elements at byte 24 of 36 runs past the end"},
      {"huge vector", hand_made({.count = 0xFFFFFFFF}), "vector of 4294967295 elements"},
      {"vector offset past the end", hand_made({.vector_offset = 64}),
       "field 'values': offset 64 at byte 20 of 36 points outside the buffer"},
      {"vector misaligned", hand_made({.vector_offset = 6}), "field 'values': vector misaligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stats = decoder->statistics(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(stats) << stats.error().render();
      continue;
    }
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), DecodeFailure::Kind::Decode);
    EXPECT_NE(stats.error().render().find("invalid FlatBuffers message: "), std::string::npos);
    EXPECT_NE(stats.error().render().find(c.error), std::string::npos) << stats.error().render();
  }
  // With `value` read from byte 28, the counts are one scalar for `value`, plus the two ints of
  // `values` as one numeric array of 2 × 4 = 8 bytes.
  auto stats = decoder->statistics(hand_made({.value_slot = 12}));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->scalars, 1U);  // value
  EXPECT_EQ(stats->numeric_arrays, 1U);
  EXPECT_EQ(stats->numeric_array_bytes, 8U);
}

// `depth` Nodes, each the child of the one before.
Buffer chain(int depth) {
  // Tables are built innermost first, and each later one takes the previous one as its `child` in
  // slot 4; `inner` stays 0 only before the first table, so that table has no child.
  flatbuffers::FlatBufferBuilder b;
  flatbuffers::uoffset_t inner = 0;
  for (int k = 0; k < depth; ++k) {
    const auto start = b.StartTable();
    if (inner != 0) b.AddOffset(4, flatbuffers::Offset<void>(inner));
    b.AddElement<std::int32_t>(6, k, 0);
    inner = b.EndTable(start);
  }
  // The last table built, the outermost, is the root, so the nesting depth equals `depth`.
  b.Finish(flatbuffers::Offset<void>(inner));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(FlatbufferTest, TableDepthIsCapped) {
  auto decoder = node_decoder();
  ASSERT_TRUE(decoder);
  auto within = decoder->statistics(chain(64));
  ASSERT_TRUE(within) << within.error().render();
  // The 64-table chain passes and has 63 child links; a 65th table exceeds the cap of 64.
  EXPECT_EQ(within->structs, 63U);
  EXPECT_EQ(within->scalars, 64U);
  auto deep = decoder->statistics(chain(65));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().render().find("tables nest deeper than 64"), std::string::npos)
      << deep.error().render();
}

TEST(FlatbufferTest, SchemaRefusals) {
  const std::string junk = "not a schema at all";
  const Buffer junk_bytes(junk.begin(), junk.end());
  struct Case {
    Buffer schema;
    std::string name;
    std::string error;
  };
  // Empty bytes, text that is not a reflection schema, a rootless schema asked for an unknown
  // table (the error lists the tables it does hold), and a struct root are all refused as decode
  // failures.
  const std::vector<Case> cases = {
      {{}, "t.Node", "invalid FlatBuffers schema: the bytes are not a binary reflection schema"},
      {junk_bytes, "t.Node", "the bytes are not a binary reflection schema"},
      {node_schema(false), "t.Other",
       "it names no root table and holds no table named \"t.Other\" (tables: [\"t.Node\"])"},
      {struct_root_schema(), "t.P", "its root type \"t.P\" is a struct, not a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto parsed = schema::parse_flatbuffer_schema(c.schema, c.name);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), DecodeFailure::Kind::Decode);
    EXPECT_NE(parsed.error().render().find(c.error), std::string::npos) << parsed.error().render();
  }
  // Without a root table, the schema name picks it.
  auto named = schema::parse_flatbuffer_schema(node_schema(false), "t.Node");
  ASSERT_TRUE(named) << named.error().render();
  EXPECT_EQ(named->schema.structs[named->schema.root].name, "t.Node");
}

// With `require_model` set, the built decoder exposes a model, and "flatbuffer" is its only
// message encoding.
TEST(FlatbufferTest, DispatchBuildsTheDecoderWithItsModelAndEncoding) {
  const Buffer schema = node_schema();
  auto built = build_channel_decoder("flatbuffer", "flatbuffer", schema, "t.Node",
                                     DecoderOptions{.require_model = true});
  ASSERT_TRUE(built) << built.error().render();
  ASSERT_NE(built->decoder->model(), nullptr);
  EXPECT_EQ(std::vector<std::string_view>(built->message_encodings.begin(),
                                          built->message_encodings.end()),
            std::vector<std::string_view>{"flatbuffer"});
  const std::string ros = "int32 a\n";
  // Message definition text passed as a FlatBuffers schema is refused, again as a decode failure.
  auto refused = build_channel_decoder("flatbuffer", "flatbuffer", as_bytes(ros), "T");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DecodeFailure::Kind::Decode);
}

}  // namespace
}  // namespace dravik::wire
