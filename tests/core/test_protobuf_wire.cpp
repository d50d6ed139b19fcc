#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "direct_rows_check.hpp"
#include "dravik/columnar/direct_rows.hpp"
#include "dravik/columnar/projection.hpp"
#include "dravik/columnar/protobuf_rows.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/protobuf.hpp"
#include "dravik/wire/protobuf_model.hpp"
#include "dravik/wire/protobuf_wire.hpp"
#include "test_support.hpp"

namespace dravik::wire {

using namespace dravik::columnar;
namespace {

namespace pb = google::protobuf;
using dravik::testing::as_bytes;
using dravik::testing::expect_same_batches;
using dravik::testing::RecordingSink;
using dravik::testing::with_damage;
using FD = pb::FieldDescriptorProto;
using schema::FieldType;
using schema::PrimitiveKind;

FD* add(pb::DescriptorProto* m, const std::string& name, int number, FD::Type type,
        const std::string& type_name = "", FD::Label label = FD::LABEL_OPTIONAL) {
  auto* f = m->add_field();
  f->set_name(name);
  f->set_number(number);
  f->set_type(type);
  f->set_label(label);
  if (!type_name.empty()) f->set_type_name(type_name);
  return f;
}

// proto3 t.M { int32 a = 1; optional string o = 2; Inner in = 3; repeated sint32 r = 4;
// map<string, int32> mp = 5; bytes b = 6; repeated Inner ins = 7; Node node = 8; uint64 far = 900;
// repeated float f = 10; repeated bool flags = 11; repeated string names = 12; double d = 13;
// oneof pick { Inner one_in = 14; sfixed64 one_s = 15; } } with Inner { bool x = 1; } and the
// self-referencing Node { Node next = 1; int32 v = 2; }.
std::string descriptor_set() {
  pb::FileDescriptorProto file;
  file.set_name("t.proto");
  file.set_package("t");
  file.set_syntax("proto3");
  auto* inner = file.add_message_type();
  inner->set_name("Inner");
  add(inner, "x", 1, FD::TYPE_BOOL);
  auto* node = file.add_message_type();
  node->set_name("Node");
  add(node, "next", 1, FD::TYPE_MESSAGE, ".t.Node");
  add(node, "v", 2, FD::TYPE_INT32);
  auto* m = file.add_message_type();
  m->set_name("M");
  add(m, "a", 1, FD::TYPE_INT32);
  add(m, "o", 2, FD::TYPE_STRING)->set_proto3_optional(true);
  m->add_oneof_decl()->set_name("pick");  // real oneofs come before synthetic ones
  m->add_oneof_decl()->set_name("_o");
  m->mutable_field(1)->set_oneof_index(1);
  add(m, "in", 3, FD::TYPE_MESSAGE, ".t.Inner");
  add(m, "r", 4, FD::TYPE_SINT32, "", FD::LABEL_REPEATED);
  auto* entry = m->add_nested_type();
  entry->set_name("MpEntry");
  entry->mutable_options()->set_map_entry(true);
  add(entry, "key", 1, FD::TYPE_STRING);
  add(entry, "value", 2, FD::TYPE_INT32);
  add(m, "mp", 5, FD::TYPE_MESSAGE, ".t.M.MpEntry", FD::LABEL_REPEATED);
  add(m, "b", 6, FD::TYPE_BYTES);
  add(m, "ins", 7, FD::TYPE_MESSAGE, ".t.Inner", FD::LABEL_REPEATED);
  add(m, "node", 8, FD::TYPE_MESSAGE, ".t.Node");
  add(m, "far", 900, FD::TYPE_UINT64);
  add(m, "f", 10, FD::TYPE_FLOAT, "", FD::LABEL_REPEATED);
  add(m, "flags", 11, FD::TYPE_BOOL, "", FD::LABEL_REPEATED);
  add(m, "names", 12, FD::TYPE_STRING, "", FD::LABEL_REPEATED);
  add(m, "d", 13, FD::TYPE_DOUBLE);
  add(m, "one_in", 14, FD::TYPE_MESSAGE, ".t.Inner")->set_oneof_index(0);
  add(m, "one_s", 15, FD::TYPE_SFIXED64)->set_oneof_index(0);
  pb::FileDescriptorSet set;
  *set.add_file() = file;
  return set.SerializeAsString();
}

std::shared_ptr<const wire::ChannelDecoder> values_decoder() {
  const std::string set = descriptor_set();
  auto built = build_channel_decoder("protobuf", "protobuf", as_bytes(set), "t.M",
                                     DecoderOptions{.protobuf_values = true});
  EXPECT_TRUE(built) << built.error().render();
  return built ? built->decoder : nullptr;
}

TEST(ProtobufWireTest, ModelFollowsTheMappingAndCutsRecursion) {
  auto decoder = values_decoder();
  ASSERT_TRUE(decoder);
  const auto* model = decoder->model();
  ASSERT_NE(model, nullptr);
  const auto& root = model->structs[model->root];
  ASSERT_EQ(root.fields.size(), 15u);
  EXPECT_EQ(root.fields[0].ty, FieldType::of(PrimitiveKind::Int32));
  EXPECT_FALSE(root.fields[0].optional);  // proto3 without presence: a default when absent
  EXPECT_TRUE(root.fields[1].optional);   // proto3 optional
  EXPECT_TRUE(root.fields[2].optional);   // message fields have presence
  EXPECT_EQ(root.fields[3].dims.size(), 1u);
  EXPECT_TRUE(root.fields[3].dims[0].variable);
  const auto& entry = model->structs[root.fields[4].ty.struct_index];
  ASSERT_EQ(entry.fields.size(), 2u);
  EXPECT_EQ(entry.fields[0].name, "key");
  EXPECT_FALSE(entry.fields[1].optional);
  EXPECT_EQ(root.fields[5].ty, FieldType::of(PrimitiveKind::Bytes));

  // Node encloses itself kMaxProtobufRecursion times, then its member is raw bytes.
  const schema::FieldDef* next = &root.fields[7];
  for (int level = 0; level < kMaxProtobufRecursion; ++level) {
    ASSERT_EQ(next->ty.tag, FieldType::Tag::Struct) << level;
    next = &model->structs[next->ty.struct_index].fields[0];
  }
  EXPECT_EQ(next->ty, FieldType::of(PrimitiveKind::Bytes));
  // The plain entry point still builds the model-less decoder.
  const std::string set = descriptor_set();
  auto plain = build_channel_decoder("protobuf", "protobuf", as_bytes(set), "t.M");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->decoder->model(), nullptr);
}

TEST(ProtobufWireTest, DeliversMembersInDeclarationOrderWithDefaults) {
  auto decoder = values_decoder();
  ASSERT_TRUE(decoder);
  // Out of order on the wire: far = 3, r unpacked -1, unknown field 50 (varint), a = -1 as a
  // ten-byte varint, r packed [1, -2], a = 7 (the last wins), ins { x: true }, mp {"k": 2}.
  const std::string payload =
      std::string("\xa0\x38\x03", 3) + std::string("\x20\x01", 2) + std::string("\x90\x03\x05", 3) +
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11) +
      std::string("\x22\x02\x02\x03", 4) + std::string("\x08\x07", 2) +
      std::string("\x3a\x02\x08\x01", 4) + std::string("\x2a\x05\x0a\x01k\x10\x02", 7);
  RecordingSink sink;
  auto status = decoder->decode(as_bytes(payload), sink);
  ASSERT_TRUE(status) << status.error().render();
  const std::vector<std::string> expected = {
      "scalar  a=7",
      // o and in: presence, absent, nothing delivered
      "owned  r i32 len=12", "begin_list mp 1", "begin_struct ", "string  key=\"k\"",
      "scalar  value=2", "end_struct", "end_list", "bytes  b len=0", "begin_list ins 1",
      "begin_struct ", "scalar  x=true", "end_struct", "end_list",
      // node: absent
      "scalar  far=3u", "owned  f f32 len=0", "begin_list flags 0", "end_list",
      "begin_list names 0", "end_list", "scalar  d=0",
      // one_in and one_s: a oneof, neither set
      "finish"};
  EXPECT_EQ(sink.events, expected);
}

// Concatenated messages repeat map keys: one entry per key stays, in first-occurrence order,
// holding the last value; an entry without a key has the key's zero.
TEST(ProtobufWireTest, MapsKeepTheLastValueOfEachKey) {
  auto decoder = values_decoder();
  ASSERT_TRUE(decoder);
  const std::string payload =
      std::string("\x2a\x05\x0a\x01k\x10\x01", 7) + std::string("\x2a\x05\x0a\x01j\x10\x05", 7) +
      std::string("\x2a\x05\x0a\x01k\x10\x02", 7) + std::string("\x2a\x02\x10\x09", 4) +
      std::string("\x2a\x04\x0a\x00\x10\x03", 6) +
      std::string("\x2a\x08\x0a\x01j\x0a\x01z\x10\x07", 10);  // key j, then z: the key is z
  const std::vector<std::string> expected = {
      "begin_list mp 4", "begin_struct ", "string  key=\"k\"", "scalar  value=2",
      "end_struct",      "begin_struct ", "string  key=\"j\"", "scalar  value=5",
      "end_struct",      "begin_struct ", "string  key=\"\"",  "scalar  value=3",
      "end_struct",      "begin_struct ", "string  key=\"z\"", "scalar  value=7",
      "end_struct",      "end_list"};
  // Whole, and split over two occurrences of a message holding the map (merged on reading).
  for (const bool twice : {false, true}) {
    RecordingSink sink;
    auto status = decoder->decode(as_bytes(twice ? payload + payload : payload), sink);
    ASSERT_TRUE(status) << status.error().render();
    const auto begin = std::find(sink.events.begin(), sink.events.end(), "begin_list mp 4");
    ASSERT_NE(begin, sink.events.end()) << twice;
    EXPECT_EQ(std::vector<std::string>(begin, begin + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
  }
  // A damaged entry leaves the map as it is, for its decoding to report.
  RecordingSink sink;
  auto status = decoder->decode(as_bytes(payload + std::string("\x2a\x02\x0a\x05", 4)), sink);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("protobuf field 'mp.key'"), std::string::npos)
      << status.error().text();
}

TEST(ProtobufWireTest, MalformedPayloadsNameTheMember) {
  auto decoder = values_decoder();
  ASSERT_TRUE(decoder);
  struct Case {
    std::string payload;
    std::string text;
  } cases[] = {
      {std::string("\x08", 1), "protobuf field 'a': a varint is cut off"},
      {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),
       "protobuf field 'a': a varint is cut off or overlong"},
      {std::string("\x0d\x00\x00\x00\x00", 5), "protobuf field 'a': has wire type 32-bit"},
      {std::string("\x1a\x05\x08", 3), "protobuf field 'in': a length of 5 runs past the end"},
      {std::string("\x1a\x02\x08\x80", 4), "protobuf field 'in.x': a varint is cut off"},
      {std::string("\x1a\x02\x0b\x0c", 4), "protobuf field 'in.x': groups are not supported"},
      {std::string("\x3a\x01\x0e", 3), "protobuf field 'ins.x': invalid wire type 6"},
      {std::string("\x22\x01\x80", 3), "protobuf field 'r': a packed varint is cut off"},
      {std::string("\x0f", 1), "protobuf field 'a': invalid wire type 7"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    auto status = decoder->decode(as_bytes(c.payload), sink);
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().kind(), DecodeFailure::Kind::Decode);
    EXPECT_NE(status.error().text().find(c.text), std::string::npos) << status.error().text();
  }
  // Every prefix of a valid payload either decodes or fails with a text; nothing reads past it.
  const std::string valid = std::string("\x08\x07\x1a\x02\x08\x01\x22\x02\x02\x03", 10) +
                            std::string("\x42\x04\x0a\x02\x10\x05\x32\x02xy", 10);
  for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
    RecordingSink sink;
    auto status = decoder->decode(as_bytes(valid.substr(0, cut)), sink);
    if (!status) EXPECT_EQ(status.error().kind(), DecodeFailure::Kind::Decode) << cut;
  }
}

// Rows decoded straight into columns equal rows through the row sink, for valid, merged,
// damaged and cut payloads, whole and projected, and under limits a row comes near.
TEST(ProtobufWireTest, DirectRowsBuildTheSameBatchesAsTheSinkPath) {
  const std::string set = descriptor_set();
  auto built = build_channel_decoder("protobuf", "protobuf", as_bytes(set), "t.M",
                                     DecoderOptions{.protobuf_values = true});
  ASSERT_TRUE(built) << built.error().render();
  const auto& decoder = built->decoder;
  // The value decoder's binding is its model: what the reader binds columns from.
  ASSERT_TRUE(std::holds_alternative<const wire::ProtoModel*>(built->direct));
  const schema::MessageSchema& model = *decoder->model();
  auto bytes = [](const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  // a = 7, o = "hi", in { x }, r packed [1, -2] and unpacked 5, mp {"k": 2}, b "\x00\xff",
  // ins [{x}, {}], node { next { v 3 } v 1 }, far, f packed [1.5] and unpacked [2], flags packed
  // [1, 0] and unpacked 1, names ["", "é"], d 0.25, one_in { x } then one_s -1.
  const std::string full =
      std::string("\x08\x07\x12\x02hi\x1a\x02\x08\x01\x22\x02\x02\x03\x20\x09", 16) +
      std::string("\x2a\x05\x0a\x01k\x10\x02\x32\x02\x00\xff\x3a\x02\x08\x01\x3a\x00", 17) +
      std::string("\x42\x06\x0a\x02\x10\x03\x10\x01\xa0\x38\x03", 11) +
      std::string("\x52\x04\x00\x00\xc0\x3f\x55\x00\x00\x00\x40", 11) +
      std::string("\x5a\x02\x01\x00\x58\x01\x62\x00\x62\x02\xc3\xa9", 12) +
      std::string("\x69\x00\x00\x00\x00\x00\x00\xd0\x3f", 9) + std::string("\x72\x02\x08\x01", 4) +
      std::string("\x79\xff\xff\xff\xff\xff\xff\xff\xff", 9);
  // The oneof's message member set after the other, and a merged nested message.
  const std::string later = std::string("\x79\x01\x00\x00\x00\x00\x00\x00\x00", 9) +
                            std::string("\x72\x00\x1a\x00\x42\x02\x10\x09", 8);
  // Text that needs repair, left to the sink path.
  const std::string repaired = std::string("\x12\x02\xff\xfe", 4);
  std::vector<std::vector<std::uint8_t>> payloads = with_damage(bytes(full));
  // Map keys repeated: both paths keep the same entry per key.
  const std::string repeats = full + std::string("\x2a\x05\x0a\x01k\x10\x04\x2a\x03\x0a\x01m", 12);
  for (const std::string& extra : {later, full + later, repaired, std::string(), repeats}) {
    payloads.push_back(bytes(extra));
  }
  auto bind = [&](const DecodeLimits& limits) {
    return [&, limits](const ValueColumns& columns) -> std::unique_ptr<DirectRows> {
      return bind_direct_rows(built->direct, columns, limits);
    };
  };
  const DecodeLimits limits = native_limits();
  EXPECT_GT(expect_same_batches(*decoder, model, payloads, limits, nullptr, bind(limits)), 80u);

  // Near each row limit some rows fit and some do not, whichever path decides.
  for (int which = 0; which < 3; ++which) {
    DecodeLimits tight = native_limits();
    (which == 0   ? tight.max_message_value_visits
     : which == 1 ? tight.max_materialized_row_items
                  : tight.max_materialized_row_bytes) = which == 2 ? 900 : 30;
    SCOPED_TRACE("limit " + std::to_string(which));
    expect_same_batches(*decoder, model, payloads, tight, nullptr, bind(tight));
  }

  // Projected: members left out are passed over, the others land as in a whole read.
  const std::vector<FieldPath> include = {{"a"}, {"in"}, {"ins"}, {"f"}, {"node", "v"}, {"one_in"}};
  auto tree = build_projection_tree(model, include, {});
  ASSERT_TRUE(tree);
  EXPECT_GT(expect_same_batches(*decoder, model, payloads, limits, &*tree, bind(limits)), 80u);
}

}  // namespace
}  // namespace dravik::wire
