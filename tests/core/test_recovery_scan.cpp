/*
 * Builds an unindexed MCAP recording in memory and checks what RecoveryScan makes of it. Each test
 * drives the scan through testing::drive_scan and then calls finish(). unindexed_recording notes,
 * for each message, the byte count after which that message is whole. read_all reopens every chunk
 * entry of the recovered summary with ChunkReader, so what recovery calls readable can be compared
 * with what was written. The cut, damaged and hostile variants check that the readable part ends
 * at the first record that cannot be used, and that everything before it still reads back.
 */
#include <gtest/gtest.h>

#include <random>

#include "dravik/mcap/recovery_scan.hpp"
#include "mcap_driver.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::Bytes;
using testing::Out;
using testing::record;

// One expected message. Equality ignores readable_from, so a message read back compares equal to
// the one written whatever the cut.
struct Msg {
  std::uint16_t channel;
  std::uint64_t log_time;
  Bytes data;
  std::uint64_t readable_from =
      0;  // the cut from which the message is whole (its record or chunk end)
  bool operator==(const Msg& o) const {
    return channel == o.channel && log_time == o.log_time && data == o.data;
  }
};

// bytes is the whole file, and messages lists every Message record written, both top-level and
// inside chunks.
struct Recording {
  Bytes bytes;
  std::vector<Msg> messages;  // in file order
};

// An unindexed recording: messages outside chunks, a chunk of each compression, more messages
// outside chunks, then DataEnd and a Footer that names no summary.
Recording unindexed_recording() {
  // The recording is built into r.bytes through the alias f. Each record is appended whole by put.
  Recording r;
  Bytes& f = r.bytes;
  f.assign(kMcapMagic.begin(), kMcapMagic.end());
  auto put = [&](const Bytes& rec) { f.insert(f.end(), rec.begin(), rec.end()); };
  Out header;
  header.str("ros2").str("test");
  put(record(opcode::kHeader, header.b));
  put(record(opcode::kSchema, testing::schema_body(1, "pkg/msg/T", "ros2msg", {'x'})));
  put(record(opcode::kChannel, testing::channel_body(1, 1, "/a", "cdr")));
  // Log times start at 100 and rise by one per message across the whole file. That gives 3
  // top-level messages (100 to 102), then for each compression 4 chunked and 2 top-level ones, 21
  // in all.
  std::uint64_t t = 100;
  auto top_level = [&](std::uint16_t ch, int n) {
    for (int i = 0; i < n; ++i, ++t) {
      // Payload length and byte value come from t. For t = 100, 100 % 7 = 2, so the payload is 7
      // bytes, each of value 100.
      Bytes data(5 + t % 7, static_cast<std::uint8_t>(t));
      put(record(opcode::kMessage, testing::message_body(ch, 0, t, t, data)));
      // A top-level message is whole as soon as its own record is written, so readable_from is the
      // file size right after that record.
      r.messages.push_back({ch, t, data, f.size()});
    }
  };
  top_level(1, 3);
  // The empty name stores the last chunk uncompressed, and the CRC test below relies on that to
  // flip a byte inside an inner record.
  for (const char* compression : {"zstd", "lz4", ""}) {
    // Each chunk begins with its own Channel record for channel 2; channel 2 is defined nowhere
    // outside the chunks.
    Bytes inner = record(opcode::kChannel, testing::channel_body(2, 1, "/b", "cdr"));
    std::vector<Msg> in_chunk;
    for (int i = 0; i < 4; ++i, ++t) {
      Bytes data(3 + t % 5, static_cast<std::uint8_t>(t * 3));
      // Chunked messages alternate between channels 1 and 2.
      const std::uint16_t ch = static_cast<std::uint16_t>(1 + i % 2);
      Bytes m = record(opcode::kMessage, testing::message_body(ch, 0, t, t, data));
      inner.insert(inner.end(), m.begin(), m.end());
      in_chunk.push_back({ch, t, data});
    }
    const std::string_view name(compression);
    const Bytes packed = name == "zstd"  ? testing::compress_zstd(inner)
                         : name == "lz4" ? testing::compress_lz4(inner)
                                         : inner;
    Out body;
    // The chunk body holds two time bounds left at 0, the uncompressed size, the CRC of the
    // uncompressed records, the compression name, then the packed length and bytes. The CRC sits
    // at body offset 24 and the name length at offset 28; the damage tests depend on both offsets.
    body.u64(0).u64(0).u64(inner.size()).u32(base::crc32_update(0, inner));
    body.str(name).u64(packed.size()).raw(packed);
    put(record(opcode::kChunk, body.b));
    // A chunked message becomes readable only once the whole chunk record is in the file, not when
    // its own inner record is.
    for (Msg& m : in_chunk) m.readable_from = f.size();
    r.messages.insert(r.messages.end(), in_chunk.begin(), in_chunk.end());
    // A MessageIndex of six zero bytes follows each chunk. readable_from was already taken, so a
    // cut inside this record keeps the chunk's messages.
    put(record(opcode::kMessageIndex, Bytes(6, 0)));
    top_level(2, 2);
  }
  put(record(opcode::kDataEnd, Bytes(4, 0)));
  Out footer;
  // The Footer has summary starts of 0 and a zero CRC, so it names no summary.
  footer.u64(0).u64(0).u32(0);
  put(record(opcode::kFooter, footer.b));
  f.insert(f.end(), kMcapMagic.begin(), kMcapMagic.end());
  return r;
}

Result<std::shared_ptr<const FileSummary>> recover(std::span<const std::uint8_t> file,
                                                   testing::DriveOptions opt = {}) {
  // The scan is told the full length up front. finish() is reached only if driving succeeds,
  // because DRAVIK_TRY returns the error first.
  RecoveryScan scan(file.size(), native_limits());
  DRAVIK_TRY(testing::drive_scan(scan, file, native_limits(), opt));
  return scan.finish();
}

// Every message of every channel, through the chunk reader, chunk by chunk.
Result<std::vector<Msg>> read_all(const FileSummary& summary, std::span<const std::uint8_t> file) {
  std::vector<SelectedChannel> selection;
  // Every recovered channel is selected, and each one's schema is looked up through its schema_id.
  for (const auto& [id, channel] : summary.scan().channels()) {
    selection.push_back({id, &channel, &summary.scan().schemas().at(channel.schema_id)});
  }
  std::vector<Msg> out;
  // Only the entries of summary.chunks() are read, yet the tests compare the result with every
  // written message, top-level ones included.
  for (const ChunkEntry& entry : summary.chunks()) {
    // A fresh budget of {3, 100} is used for open, and it is reset again before each next() call.
    StepBudget budget{3, 100};
    // Each entry is checked against the native limits before its byte range is copied out of the
    // file.
    DRAVIK_TRY(check_chunk_request(entry, native_limits()));
    Bytes bytes(file.begin() + entry.chunk_start_offset,
                file.begin() + entry.chunk_start_offset + entry.chunk_length);
    DRAVIK_TRY_ASSIGN(ChunkReader reader, ChunkReader::open(entry, std::move(bytes), selection,
                                                            native_limits(), budget));
    // A pass ends with an end_of_pass event, and finish_verifying_pass is called only after the
    // first pass. Messages are collected from whichever pass delivers them.
    for (int pass = 0; pass < 2; ++pass) {
      while (true) {
        budget = {3, 100};
        DRAVIK_TRY_ASSIGN(const ChunkEvent ev, reader.next(budget));
        if (ev.kind == ChunkEvent::Kind::end_of_pass) break;
        if (ev.kind != ChunkEvent::Kind::message) continue;
        out.push_back({ev.message.channel_id, ev.message.log_time,
                       Bytes(ev.message.data.begin(), ev.message.data.end())});
      }
      if (pass == 0) DRAVIK_TRY(reader.finish_verifying_pass());
    }
  }
  return out;
}

TEST(RecoveryScan, UnindexedRecordingReadsWhole) {
  const Recording r = unindexed_recording();
  // A small budget and pieces of at most seven bytes make the scan work in many small steps, yet
  // the whole file must still come out readable.
  auto summary = recover(r.bytes, {.budget = {2, 64}, .max_piece = 7});
  ASSERT_TRUE(summary) << summary.error().render();
  EXPECT_TRUE((*summary)->recovered());
  EXPECT_EQ((*summary)->readable_bytes(), r.bytes.size());
  EXPECT_EQ((*summary)->info().profile, "ros2");
  // There are three chunks, one per compression, and message_count covers all 21 messages.
  EXPECT_EQ((*summary)->info().chunk_count, 3u);
  EXPECT_EQ((*summary)->info().message_count, r.messages.size());
  // Channel 2 is listed as well, so its Channel records inside the chunks are picked up.
  ASSERT_EQ((*summary)->channels().size(), 2u);
  auto all = read_all(**summary, r.bytes);
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_EQ(*all, r.messages);
  // Each channel's times are its own messages', not the bounds of the chunks holding it.
  for (const ChannelListing& c : (*summary)->channels()) {
    std::vector<std::uint64_t> times;
    for (const Msg& m : r.messages) {
      if (m.channel == c.id) times.push_back(m.log_time);
    }
    ASSERT_FALSE(times.empty());
    EXPECT_TRUE(c.exact_times);
    // Channel 1 spans 100 to 117 and channel 2 spans 104 to 120, while every chunk records 0 for
    // both of its time bounds.
    EXPECT_EQ(c.first_log_time, *std::ranges::min_element(times));
    EXPECT_EQ(c.last_log_time, *std::ranges::max_element(times));
  }
  // Every channel's plan counts its rows as the reads find them.
  for (std::uint16_t id : {1, 2}) {
    auto plan = select_channel((*summary)->scan(), ChannelIdSelector{id});
    ASSERT_TRUE(plan) << plan.error().render();
    // Channel 1 has 3 + 3 × 2 = 9 rows and channel 2 has 3 × (2 + 2) = 12.
    EXPECT_EQ(plan->total_rows, std::ranges::count(r.messages, id, &Msg::channel));
  }
}

TEST(RecoveryScan, EveryCutGivesTheWholeMessagesBeforeIt) {
  const Recording r = unindexed_recording();
  // Every length from 0 up to one byte short of the file is tried as a truncated file.
  for (std::size_t cut = 0; cut < r.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::span<const std::uint8_t> file(r.bytes.data(), cut);
    auto summary = recover(file);
    if (cut < 8) {
      // No whole magic: not taken for a recording, empty or not.
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().code(), ErrorCode::corrupt_input);
      continue;
    }
    ASSERT_TRUE(summary) << summary.error().render();
    // A message is expected exactly when the cut reaches its readable_from. For example, a cut one
    // byte short of a chunk's end loses all four of that chunk's messages.
    std::vector<Msg> want;
    for (const Msg& m : r.messages) {
      if (m.readable_from <= cut) want.push_back(m);
    }
    auto all = read_all(**summary, file);
    ASSERT_TRUE(all) << all.error().render();
    EXPECT_EQ(*all, want);
    // The readable part never reaches past the cut.
    EXPECT_LE((*summary)->readable_bytes(), cut);
  }
}

TEST(RecoveryScan, DamagedChunkEndsTheReadablePart) {
  Recording r = unindexed_recording();
  // The first chunk's CRC: the messages before it are all that is readable.
  const auto first_chunk = std::ranges::find_if(
      r.messages, [&](const Msg& m) { return m.channel == 2 || m.log_time > 102; });
  // first_chunk is the first message with a time above 102 or on channel 2, that is, the chunked
  // message at time 103. The walk starts just past the 8-byte magic; each record is an opcode byte
  // plus a u64 length, so the next record starts 9 + length bytes on.
  std::size_t at = 8;
  while (r.bytes[at] != opcode::kChunk) at += 9 + load_u64(&r.bytes[at + 1]);
  r.bytes[at + 9 + 24] ^= 0xff;  // uncompressed_crc
  auto summary = recover(r.bytes);
  ASSERT_TRUE(summary) << summary.error().render();
  // The readable part ends exactly where the damaged chunk record begins.
  EXPECT_EQ((*summary)->readable_bytes(), at);
  auto all = read_all(**summary, r.bytes);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<Msg>(r.messages.begin(), first_chunk));
  // The damaged chunk's own Channel record ("/b") is not listed: nothing it says is trusted.
  EXPECT_FALSE((*summary)->scan().channels().contains(2));
}

TEST(RecoveryScan, ADamagedChunkIsReportedAsTheCrcFailureItIs) {
  // The last chunk is stored uncompressed: a length flipped inside it reads first as a record
  // far past the limits, which the CRC then shows to be damage.
  Recording r = unindexed_recording();
  // The same 9-plus-length walk, run up to DataEnd, remembers the start of the last Chunk.
  std::size_t at = 8, last_chunk = 0;
  while (r.bytes[at] != opcode::kDataEnd) {
    if (r.bytes[at] == opcode::kChunk) last_chunk = at;
    at += 9 + load_u64(&r.bytes[at + 1]);
  }
  // The name length follows the u32 CRC at body offset 28. records_at then skips the four-byte
  // name length, the empty name and the u64 records length.
  const std::size_t name_length_at = last_chunk + 9 + 28;
  const std::size_t records_at = name_length_at + 4 + 0 /* "" */ + 8;
  r.bytes[records_at + 8] ^= 0x40;  // the first inner record's length, high byte
  // The scan is driven directly rather than through recover(), so that stop_reason() can be read
  // from it afterwards.
  RecoveryScan scan(r.bytes.size(), native_limits());
  ASSERT_TRUE(testing::drive_scan(scan, r.bytes, native_limits()));
  // The stop falls at the chunk record, and the reason reports the CRC mismatch rather than the
  // oversized inner length.
  EXPECT_EQ(scan.readable_bytes(), last_chunk);
  EXPECT_NE(scan.stop_reason().find("chunk CRC is"), std::string::npos) << scan.stop_reason();
}

// Attachments and Metadata records between the messages are listed with their places; an
// attachment's data is never fetched, however large.
TEST(RecoveryScan, ListsAttachmentsAndMetadataWithoutFetchingTheData) {
  Recording r = unindexed_recording();
  Bytes tail(r.bytes.end() - 37 - 13, r.bytes.end());  // DataEnd, Footer, magic
  r.bytes.resize(r.bytes.size() - tail.size());
  // The attachment and two Metadata records go where DataEnd was, so they sit among the top-level
  // records before it.
  const std::uint64_t attachment_at = r.bytes.size();
  Out a;
  // Log time 5, create time 6, and a declared data size of 24 MiB followed by exactly that many
  // bytes.
  a.u64(5).u64(6).str("big.bin").str("application/octet-stream").u64(24u << 20);
  a.raw(Bytes(24u << 20, 0xAB)).u32(0).u8(1).u8(0xFF).u8(0xFF);  // a later revision's field
  const Bytes attachment = record(opcode::kAttachment, a.b);
  r.bytes.insert(r.bytes.end(), attachment.begin(), attachment.end());
  const std::uint64_t metadata_at = r.bytes.size();
  for (int i = 0; i < 2; ++i) {
    Out m;
    // u32(10) is the byte length of the map: two strings, each a four-byte length plus one byte.
    m.str("robot").u32(10).str("k").str(std::to_string(i));
    const Bytes rec = record(opcode::kMetadata, m.b);
    r.bytes.insert(r.bytes.end(), rec.begin(), rec.end());
  }
  r.bytes.insert(r.bytes.end(), tail.begin(), tail.end());
  // drive_scan records each (offset, length) it fetches, so the fetched bytes can be summed below.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
  auto summary = recover(r.bytes, {.requests = &requests});
  ASSERT_TRUE(summary) << summary.error().render();
  EXPECT_EQ((*summary)->readable_bytes(), r.bytes.size());
  const auto& attachments = (*summary)->scan().attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].offset, attachment_at);
  EXPECT_EQ(attachments[0].length, attachment.size());
  EXPECT_EQ(attachments[0].log_time, 5u);
  EXPECT_EQ(attachments[0].create_time, 6u);
  EXPECT_EQ(attachments[0].data_size, 24u << 20);
  EXPECT_EQ(attachments[0].name, "big.bin");
  EXPECT_EQ(attachments[0].media_type, "application/octet-stream");
  const auto& metadata = (*summary)->scan().metadata_entries();
  ASSERT_EQ(metadata.size(), 2u);
  EXPECT_EQ(metadata[0].offset, metadata_at);
  // The two Metadata records are adjacent, so the second starts one record length after the first.
  EXPECT_EQ(metadata[1].offset, metadata_at + metadata[0].length);
  EXPECT_EQ(metadata[1].name, "robot");
  std::uint64_t fetched = 0;
  for (const auto& [offset, length] : requests) fetched += length;
  // Less than half of the 24 MiB of attachment data is fetched, so that data is stepped over
  // rather than read.
  EXPECT_LT(fetched, 12u << 20);
  auto all = read_all(**summary, r.bytes);
  ASSERT_TRUE(all) << all.error().render();
  EXPECT_EQ(*all, r.messages);
}

// An attachment whose name claims more than the limit on kept bytes ends the readable part
// there, before the name is fetched; one whose data runs past its record does too.
TEST(RecoveryScan, HostileAttachmentEndsTheReadablePart) {
  // With huge_name the name claims a length of 0xFFFFFFF0 but has only 100 bytes after it.
  // Otherwise the attachment declares 1000 bytes of data but holds only 10.
  for (const bool huge_name : {true, false}) {
    SCOPED_TRACE(huge_name);
    Recording r = unindexed_recording();
    const Bytes tail(r.bytes.end() - 37 - 13, r.bytes.end());
    r.bytes.resize(r.bytes.size() - tail.size());
    const std::uint64_t at = r.bytes.size();
    Out a;
    a.u64(0).u64(0);
    if (huge_name) {
      a.u32(0xFFFFFFF0u).raw(Bytes(100, 'n'));
    } else {
      a.str("n").str("m").u64(1000).raw(Bytes(10, 0)).u32(0);
    }
    const Bytes attachment = record(opcode::kAttachment, a.b);
    r.bytes.insert(r.bytes.end(), attachment.begin(), attachment.end());
    r.bytes.insert(r.bytes.end(), tail.begin(), tail.end());
    RecoveryScan scan(r.bytes.size(), native_limits());
    ASSERT_TRUE(testing::drive_scan(scan, r.bytes, native_limits()));
    auto summary = scan.finish();
    ASSERT_TRUE(summary) << summary.error().render();
    // Everything before the attachment stays readable, the attachment is not listed, and the stop
    // reason names the record's opcode.
    EXPECT_EQ((*summary)->readable_bytes(), at);
    EXPECT_NE(scan.stop_reason().find("opcode 0x09"), std::string::npos) << scan.stop_reason();
    EXPECT_TRUE((*summary)->scan().attachments().empty());
    auto all = read_all(**summary, r.bytes);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, r.messages);
  }
}

TEST(RecoveryScan, NotAnMcapFile) {
  const Bytes junk(100, 'x');
  // One hundred bytes of 'x' are refused as corrupt_input with the magic message.
  auto summary = recover(junk);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code(), ErrorCode::corrupt_input);
  EXPECT_EQ(summary.error().message(), "the file does not begin with the MCAP magic");
}

}  // namespace
}  // namespace dravik::mcap
