/*
 * Tests for building protobuf channel decoders from a serialized FileDescriptorSet and a message
 * name, both directly and through the channel dispatch. Names resolve with either '.' or '/'
 * separators, across files, whatever their order in the set. Unknown names and sets that do not
 * build fail with Decode kind and a descriptive text. The built decoder refuses decode but parses
 * payloads for statistics, and the dispatch gives it no model.
 */
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/protobuf.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

namespace pb = google::protobuf;
using dravik::testing::as_bytes;
using dravik::testing::LogCapture;
using dravik::testing::RecordingSink;

// Appends an optional field; type_name is set only for message references and is fully qualified
// with a leading dot. The pointer is returned so a caller can change the label, as done for the
// repeated field r.
pb::FieldDescriptorProto* add_field(pb::DescriptorProto* message, const std::string& name,
                                    int number, pb::FieldDescriptorProto::Type type,
                                    const std::string& type_name = "") {
  auto* f = message->add_field();
  f->set_name(name);
  f->set_number(number);
  f->set_type(type);
  f->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  if (!type_name.empty()) f->set_type_name(type_name);
  return f;
}

// a.proto: pkg.Outer (with pkg.Outer.Inner), enum pkg.E, service pkg.S; b.proto imports it and
// defines pkg.UsesOuter. The importing file comes first in the set.
pb::FileDescriptorSet two_files() {
  pb::FileDescriptorProto a;
  a.set_name("a.proto");
  a.set_package("pkg");
  a.set_syntax("proto3");
  auto* outer = a.add_message_type();
  outer->set_name("Outer");
  add_field(outer, "a", 1, pb::FieldDescriptorProto::TYPE_INT32);
  add_field(outer, "b", 2, pb::FieldDescriptorProto::TYPE_DOUBLE);
  // Inner is referenced before it is added below; the descriptor pool resolves names when the
  // whole set is built, so declaration order inside a file does not matter.
  add_field(outer, "inner", 3, pb::FieldDescriptorProto::TYPE_MESSAGE, ".pkg.Outer.Inner");
  add_field(outer, "s", 4, pb::FieldDescriptorProto::TYPE_STRING);
  add_field(outer, "r", 5, pb::FieldDescriptorProto::TYPE_INT32)
      ->set_label(pb::FieldDescriptorProto::LABEL_REPEATED);
  auto* inner = outer->add_nested_type();
  inner->set_name("Inner");
  add_field(inner, "x", 1, pb::FieldDescriptorProto::TYPE_BOOL);
  // The enum and the service are not messages, so lookups of pkg.E and pkg.S fail and neither
  // appears in the available list.
  auto* e = a.add_enum_type();
  e->set_name("E");
  e->add_value()->set_name("E_ZERO");
  auto* s = a.add_service();
  s->set_name("S");
  auto* m = s->add_method();
  m->set_name("Call");
  m->set_input_type(".pkg.Outer");
  m->set_output_type(".pkg.Outer");

  pb::FileDescriptorProto b;
  b.set_name("dir/b.proto");
  b.set_package("pkg");
  b.set_syntax("proto3");
  b.add_dependency("a.proto");
  auto* uses = b.add_message_type();
  uses->set_name("UsesOuter");
  add_field(uses, "outer", 1, pb::FieldDescriptorProto::TYPE_MESSAGE, ".pkg.Outer");

  pb::FileDescriptorSet set;
  *set.add_file() = b;
  *set.add_file() = a;
  return set;
}

// Serializes the set and passes its bytes with the requested name, as a recorded channel would
// provide them.
DecodeResult<std::shared_ptr<const wire::ChannelDecoder>> build(const pb::FileDescriptorSet& set,
                                                                std::string_view name) {
  const std::string bytes = set.SerializeAsString();
  return build_protobuf_decoder(as_bytes(bytes), name);
}

// Every message full name, nested ones included; the enum and service are absent.
const std::string kAvailable = R"(["pkg.Outer", "pkg.Outer.Inner", "pkg.UsesOuter"])";

TEST(ProtobufTest, ResolvesDottedAndSlashedNamesAcrossFilesInAnyOrder) {
  const auto set = two_files();
  // Both separators work, for nested types too, and the importing file sits before a.proto in the
  // set.
  for (std::string_view name : {"pkg.UsesOuter", "pkg/UsesOuter", "pkg.Outer.Inner", "pkg/Outer"}) {
    SCOPED_TRACE(name);
    auto built = build(set, name);
    ASSERT_TRUE(built) << built.error().render();
  }
  // Only the build made while the capture is alive is recorded; it logs one debug line giving the
  // requested name, the resolved name and the field count (UsesOuter has one field).
  LogCapture capture;
  ASSERT_TRUE(build(set, "pkg/UsesOuter"));
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].target, "dravik::decode::protobuf");
  EXPECT_EQ(capture.records[0].level, log::Level::debug);
  EXPECT_EQ(capture.records[0].message,
            "Protobuf decoder: schema 'pkg/UsesOuter' resolved to 'pkg.UsesOuter' (1 fields)");
}

TEST(ProtobufTest, NamesThatAreNotMessagesListEveryMessage) {
  const auto set = two_files();
  // An enum, a service, an unqualified name, a leading dot and a missing nested name all fail; the
  // text echoes the name and its form with '/' replaced by '.'.
  for (std::string_view name : {"pkg.E", "pkg.S", "UsesOuter", ".pkg.Outer", "pkg/Outer/Nope"}) {
    SCOPED_TRACE(name);
    std::string normalised(name);
    std::replace(normalised.begin(), normalised.end(), '/', '.');
    auto built = build(set, name);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), DecodeFailure::Kind::Decode);
    EXPECT_EQ(built.error().text(),
              "Message type '" + std::string(name) + "' (normalised: '" + normalised +
                  "') not found in FileDescriptorSet. Available: " + kAvailable);
  }
  // Empty bytes parse as an empty descriptor set, so the lookup fails with an empty available list
  // rather than a parse error.
  auto empty = build_protobuf_decoder({}, "a/B");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "Message type 'a/B' (normalised: 'a.B') not found in FileDescriptorSet. Available: []");
}

TEST(ProtobufTest, SetsThatDoNotBuildFail) {
  // file(1) is a.proto because b.proto was added first; field 2 of Outer is inner, now pointing to
  // a type that does not exist.
  auto unknown_type = two_files();
  unknown_type.mutable_file(1)->mutable_message_type(0)->mutable_field(2)->set_type_name(
      ".pkg.Missing");
  auto missing_import = two_files();
  // Removing a.proto leaves b.proto's import unresolved.
  missing_import.mutable_file()->DeleteSubrange(1, 1);
  // The copy keeps the name a.proto but renames its message, giving one file name with two
  // contents.
  auto duplicate = two_files();
  *duplicate.add_file() = duplicate.file(1);
  duplicate.mutable_file(2)->mutable_message_type(0)->set_name("Other");
  auto identical_twice = two_files();
  *identical_twice.add_file() = identical_twice.file(1);
  auto cycle = two_files();
  // a.proto now imports dir/b.proto, which already imports a.proto.
  cycle.mutable_file(1)->add_dependency("dir/b.proto");
  auto not_utf8 = two_files();
  not_utf8.mutable_file(1)->mutable_message_type(0)->mutable_nested_type(0)->set_name("In\xffner");

  const std::string prefix = "Failed to build descriptor pool: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"garbage", "\xff\xff\xff", "not a valid FileDescriptorSet"},
      {"unknown type", unknown_type.SerializeAsString(), "pkg.Missing"},
      {"missing import", missing_import.SerializeAsString(), "a.proto"},
      {"one name, two contents", duplicate.SerializeAsString(), "appears twice"},
      {"import cycle", cycle.SerializeAsString(), "imports it in turn"},
      {"a name that is not UTF-8", not_utf8.SerializeAsString(), "In\xffner"},
  };
  // Each failure must start with the pool-build prefix and contain the case's distinctive text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is the whole report: the descriptor library says nothing on stderr.
    ::testing::internal::CaptureStderr();
    auto built = build_protobuf_decoder(as_bytes(c.bytes), "pkg.Outer");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), DecodeFailure::Kind::Decode);
    // rfind from position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(built.error().text().rfind(prefix, 0), 0u) << built.error().text();
    EXPECT_NE(built.error().text().find(c.contains), std::string::npos) << built.error().text();
  }
  // The same file given twice is one file.
  EXPECT_TRUE(build(identical_twice, "pkg.Outer"));
}

// Any payload, empty or not, fails decode with UnsupportedSchemaEncoding and sends no events to
// the sink.
TEST(ProtobufTest, DecodeAlwaysFailsAndStatisticsCountNumbers) {
  auto built = build(two_files(), "pkg.Outer");
  ASSERT_TRUE(built);
  const auto& decoder = **built;
  for (const std::string payload : {"", "\x08\x05", "\xff"}) {
    RecordingSink sink;
    auto status = decoder.decode(as_bytes(payload), sink);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), DecodeFailure::Kind::UnsupportedSchemaEncoding);
    EXPECT_EQ(status.error().text(), kProtobufNotDecoded);
    EXPECT_TRUE(sink.events.empty());
  }
  // a = 5, b = 1.0, inner { x = true }, s = "x", r = [1]
  const std::string payload(
      "\x08\x05\x11\x00\x00\x00\x00\x00\x00\xf0\x3f\x1a\x02\x08\x01"
      "\x22\x01x\x28\x01",
      20);
  // Statistics parses the payload against pkg.Outer instead of decoding it, and the test checks
  // the scalar and struct counts it returns.
  auto stats = decoder.statistics(as_bytes(payload));
  ASSERT_TRUE(stats) << stats.error().render();
  EXPECT_EQ(stats->scalars, 3u);
  EXPECT_EQ(stats->structs, 1u);
  // Payloads that do not parse as pkg.Outer fail with Protobuf kind and write nothing to stderr.
  for (const std::string bad_payload : {"\x0a\xff", "\x22\x01\xff" /* s is not UTF-8 */}) {
    ::testing::internal::CaptureStderr();
    auto bad = decoder.statistics(as_bytes(bad_payload));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(bad);
    // The kind carries the prefix; the text does not carry it again.
    EXPECT_EQ(bad.error().kind(), DecodeFailure::Kind::Protobuf);
    EXPECT_EQ(bad.error().text(), "the payload is not a valid pkg.Outer message");
    EXPECT_EQ(bad.error().render(), "Protobuf decode error: " + bad.error().text());
  }
}

// The dispatch accepts protobuf without a model, sets no direct path and reports protobuf as the
// only message encoding.
TEST(ProtobufTest, DispatchBuildsItWithoutAModel) {
  const std::string bytes = two_files().SerializeAsString();
  auto built = build_channel_decoder("protobuf", "protobuf", as_bytes(bytes), "pkg.Outer");
  ASSERT_TRUE(built) << built.error().render();
  // The columnar path refuses a channel whose decoder has no model.
  EXPECT_EQ(built->decoder->model(), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(built->direct));
  EXPECT_EQ(std::vector<std::string_view>(built->message_encodings.begin(),
                                          built->message_encodings.end()),
            std::vector<std::string_view>{"protobuf"});
  // A caller that lays columns out from the model gets it refused by the dispatch, after the
  // descriptor set was checked as for any build.
  auto refused = build_channel_decoder("protobuf", "protobuf", as_bytes(bytes), "pkg.Outer",
                                       DecoderOptions{.require_model = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "Unsupported schema encoding: protobuf");
  // With an unknown name the name lookup fails first, so the error is Decode rather than the model
  // refusal.
  auto broken = build_channel_decoder("protobuf", "protobuf", as_bytes(bytes), "pkg.Nope",
                                      DecoderOptions{.require_model = true});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), DecodeFailure::Kind::Decode);
}

}  // namespace
}  // namespace dravik::wire
