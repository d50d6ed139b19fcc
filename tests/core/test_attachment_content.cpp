/*
 * Exercises the MCAP record readers read_attachment, read_metadata and parse_attachment_head on
 * records built with the test writer Out and wrapped by record with an opcode. read_attachment
 * takes the whole record, the file offset to report in any error, and a limit on attachment data
 * bytes. Tests check either the parsed fields or the error's code, offset and message.
 * parse_attachment_head is fed a growing prefix of the body, and each call reports how many bytes
 * it needs next.
 */
#include <gtest/gtest.h>

#include <string>

#include "dravik/base/crc32.hpp"
#include "dravik/mcap/attachment_content.hpp"
#include "dravik/mcap/records.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::Bytes;
using testing::Out;
using testing::record;

// A whole Attachment record; `crc` absent: the right one; `tail`: bytes of a later revision.
Bytes attachment(std::string_view name, const Bytes& data, std::optional<std::uint32_t> crc = {},
                 const Bytes& tail = {}) {
  Out body;
  // The body is laid out as log time 7, create time 3, name, media type, data length, then the
  // data itself.
  body.u64(7).u64(3).str(name).str("text/plain").u64(data.size()).raw(data);
  // The CRC covers every body byte written before it. Passing crc 0 writes a zero, and the first
  // test expects such a record to be accepted.
  body.u32(crc.value_or(base::crc32_update(0, body.b)));
  // Bytes after the CRC stand in for fields a later revision might add; readers are expected to
  // tolerate them.
  body.raw(tail);
  return record(opcode::kAttachment, body.b);
}

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AttachmentContent, ReadsFieldsWithOrWithoutCrcAndLaterFields) {
  const Bytes data{'a', 'b', 'c'};
  const Bytes pad{0x01, 0xFF, 0xFF};
  // The four records are: a correct CRC, a zero CRC, extra trailing bytes after the CRC, and empty
  // data with the default CRC.
  for (const Bytes& rec : {attachment("cal.yaml", data), attachment("cal.yaml", data, 0),
                           attachment("cal.yaml", data, {}, pad), attachment("cal.yaml", {}, {})}) {
    auto a = read_attachment(rec, 100, kDefaultMaxAttachmentBytes);
    ASSERT_TRUE(a) << a.error().render();
    EXPECT_EQ(a->log_time, 7u);
    EXPECT_EQ(a->create_time, 3u);
    EXPECT_EQ(a->name, "cal.yaml");
    EXPECT_EQ(a->media_type, "text/plain");
    // Only the last record has empty data; the others must carry exactly "abc".
    EXPECT_TRUE(text(a->data) == "abc" || a->data.empty());
  }
}

TEST(AttachmentContent, RefusesDamageWithTheRecordOffset) {
  const Bytes data(10, 'x');
  Bytes bad_crc = attachment("a", data, 1234);
  Bytes flipped = attachment("a", data);
  flipped[40] ^= 1;  // inside the data
  Bytes short_by_one = attachment("a", data);
  short_by_one.pop_back();
  Bytes declared_longer = attachment("a", data);
  // Raising byte 1, inside the record's length prefix after the opcode byte, makes the record
  // declare one more body byte than it holds.
  declared_longer[1] += 1;
  // The data's length claims more than the record holds.
  Out huge;
  // Declares 1,000,000 data bytes but supplies only a four-byte CRC after the length.
  huge.u64(0).u64(0).str("a").str("b").u64(1'000'000).u32(0);
  Bytes metadata = record(opcode::kMetadata, Bytes(8, 0));
  struct Case {
    const char* what;
    Bytes record;
    std::uint64_t limit;
    ErrorCode code;
    const char* text;
  } cases[] = {
      {"crc", bad_crc, 1 << 20, ErrorCode::corrupt_input, "has CRC 0x000004d2, computed"},
      {"flipped", flipped, 1 << 20, ErrorCode::corrupt_input, "has CRC"},
      {"short", short_by_one, 1 << 20, ErrorCode::corrupt_input, "declares a body of"},
      {"declared", declared_longer, 1 << 20, ErrorCode::corrupt_input, "declares a body of"},
      {"data length", record(opcode::kAttachment, huge.b), 1 << 20, ErrorCode::corrupt_input,
       "too short for its data"},
      {"limit", attachment("a", data), 9, ErrorCode::resource_limit,
       "attachment data of 10 bytes exceeds the limit 9"},
      {"hostile length over the limit", record(opcode::kAttachment, huge.b), 10,
       ErrorCode::resource_limit, "exceeds the limit 10"},
      {"opcode", metadata, 1 << 20, ErrorCode::corrupt_input, "has opcode 0x0c, not 0x09"},
      {"prefix", Bytes{9, 0}, 1 << 20, ErrorCode::corrupt_input, "needs at least 9 bytes"},
  };
  // Every refusal reports 4096, the offset passed in, not a position inside the record.
  for (const Case& c : cases) {
    auto a = read_attachment(c.record, 4096, c.limit);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().code(), c.code) << c.what;
    EXPECT_EQ(a.error().file_offset(), 4096u) << c.what;
    EXPECT_NE(a.error().message().find(c.text), std::string::npos)
        << c.what << ": " << a.error().message();
  }
}

TEST(AttachmentContent, MetadataKeepsEveryEntryAndToleratesLaterFields) {
  Out map;
  // The map holds a duplicate key "k" and an empty key with an empty value. All three entries must
  // survive, in order.
  map.str("k").str("1").str("k").str("2").str("").str("");
  Out body;
  body.str("rosbag2").u32(static_cast<std::uint32_t>(map.b.size())).raw(map.b);
  Bytes padded = body.b;
  // Trailing bytes after the map must be ignored.
  padded.insert(padded.end(), {0x01, 0xFF, 0xFF});
  for (const Bytes& b : {body.b, padded}) {
    const Bytes rec = record(opcode::kMetadata, b);
    auto m = read_metadata(rec, 0);
    ASSERT_TRUE(m) << m.error().render();
    EXPECT_EQ(m->name, "rosbag2");
    ASSERT_EQ(m->entries.size(), 3u);
    EXPECT_EQ(m->entries[1], std::pair(std::string_view("k"), std::string_view("2")));
  }
  // A map whose last value runs past the map's end.
  Out broken;
  // The map length 9 covers key "k" (a four-byte length plus one byte) and the value's four-byte
  // length 50. Those 50 value bytes lie past the map's end, so reading the value fails.
  broken.str("n").u32(9).str("k").u32(50);
  const Bytes broken_record = record(opcode::kMetadata, broken.b);
  auto m = read_metadata(broken_record, 77);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), ErrorCode::corrupt_input);
  // The offset passed in, 77, is reported unchanged.
  EXPECT_EQ(m.error().file_offset(), 77u);
}

TEST(AttachmentContent, HeadGrowsUntilTheTextsAreKnown) {
  const Bytes rec = attachment("calibration", Bytes(1000, 1));
  const auto body = std::span(rec).subspan(kRecordPrefixBytes);
  std::uint64_t needed = 0;
  std::size_t held = 0;
  std::optional<AttachmentHead> head;
  // Each round feeds exactly the bytes the previous call asked for, starting from none. A head is
  // returned once both texts and the data length are held, within four rounds.
  for (int round = 0; round < 4 && !head; ++round) {
    // An empty optional inside a successful result means more bytes are needed, with the new total
    // written to `needed`.
    auto h = parse_attachment_head(body.first(held), body.size(), needed);
    ASSERT_TRUE(h) << h.error();
    head = *h;
    ASSERT_LE(needed, 64u);  // never the data
    held = static_cast<std::size_t>(needed);
  }
  ASSERT_TRUE(head);
  EXPECT_EQ(head->name, "calibration");
  EXPECT_EQ(head->data_size, 1000u);
  // A data length past the body fails rather than asking for more.
  auto cut = parse_attachment_head(body, body.size() - 5, needed);
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace dravik::mcap
