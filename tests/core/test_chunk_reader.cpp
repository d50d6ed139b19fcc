/*
 * Exercises ChunkReader through a small driver that plays the cursor: it checks the request
 * against limits, slices the chunk's bytes from the file, opens a reader, runs a verifying pass
 * that must hand out no message, calls finish_verifying_pass, and then runs a decoding pass that
 * yields the messages. Files come from FileBuilder, so decoded messages can be compared with what
 * the writer put in each chunk. Tables of edited fixtures and limits pin each refusal's code,
 * message and context fields. Two further tests read back recordings from a test-data directory or
 * an environment-named fixture directory, and skip themselves when those are absent.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dravik/base/text.hpp"
#include "dravik/mcap/chunk_reader.hpp"
#include "mcap_driver.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::BuiltFile;
using testing::Bytes;
using testing::ChunkSpec;
using testing::FileBuilder;
using testing::Out;
using testing::record;
using testing::two_channel_file;

// A decoded message cut down to what the tests compare. The defaulted equality lets whole message
// vectors go through EXPECT_EQ.
struct Msg {
  std::uint16_t channel;
  std::uint64_t log_time;
  Bytes data;
  bool operator==(const Msg&) const = default;
};

// Counters read_chunk fills when it is given a pointer. yields counts the events where a step ran
// out of budget.
struct ReadStats {
  std::uint64_t yields = 0;
  std::uint64_t verifying_messages = 0;  // must stay 0: nothing leaves the verifying pass
};

// The returned value points into plan, so plan must outlive it and any reader that uses it.
SelectedChannel selected_of(const ChannelPlan& plan) {
  return {plan.channel_id, &plan.channel, &plan.schema};
}

// Plays the cursor over one chunk: request check, open, verifying pass, decoding pass.
Result<std::vector<Msg>> read_chunk(std::span<const SelectedChannel> selection,
                                    const ChunkEntry& entry, const Bytes& file,
                                    const DecodeLimits& limits, StepBudget per_step,
                                    ReadStats* stats = nullptr) {
  // The limits are checked before any bytes are copied, so an oversized request fails without
  // reading the chunk.
  DRAVIK_TRY(check_chunk_request(entry, limits));
  // The end test is written as chunk_length > size - start, which avoids a sum that could wrap.
  // Testing the start first keeps that subtraction from underflowing.
  if (entry.chunk_start_offset > file.size() ||
      entry.chunk_length > file.size() - entry.chunk_start_offset) {
    return fail(ErrorCode::corrupt_input, std::string("chunk range past the file"));
  }
  // The reader takes ownership of a copy of exactly the chunk's byte range, not the whole file.
  Bytes bytes(file.begin() + entry.chunk_start_offset,
              file.begin() + entry.chunk_start_offset + entry.chunk_length);
  // open draws on the budget too, so it starts with a full per-step allowance.
  StepBudget budget = per_step;
  DRAVIK_TRY_ASSIGN(ChunkReader reader,
                    ChunkReader::open(entry, std::move(bytes), selection, limits, budget));
  std::vector<Msg> out;
  // Pass 0 verifies and pass 1 decodes. Each pass ends with an end_of_pass event.
  for (int pass = 0; pass < 2; ++pass) {
    while (true) {
      // Every call to next gets a fresh allowance, so a one-record budget makes the reader yield
      // after each record while the loop keeps calling it until the pass ends.
      budget = per_step;
      DRAVIK_TRY_ASSIGN(const ChunkEvent ev, reader.next(budget));
      if (ev.kind == ChunkEvent::Kind::yield) {
        if (stats) ++stats->yields;
        continue;
      }
      if (ev.kind == ChunkEvent::Kind::end_of_pass) break;
      // A message seen during the verifying pass is only counted, and the tests expect that count
      // to stay 0.
      if (pass == 0) {
        if (stats) ++stats->verifying_messages;
        continue;
      }
      out.push_back({ev.message.channel_id, ev.message.log_time,
                     Bytes(ev.message.data.begin(), ev.message.data.end())});
    }
    // finish_verifying_pass runs between the passes. Its error ends the read before pass 1 yields
    // anything.
    if (pass == 0) DRAVIK_TRY(reader.finish_verifying_pass());
  }
  return out;
}

// Every message of the selected channel, chunk by chunk, checked against the plan's counts.
Result<std::vector<Msg>> read_channel(const Bytes& file, const ChannelSelector& selector,
                                      const DecodeLimits& limits = native_limits(),
                                      StepBudget per_step = {4096, 8u << 20},
                                      ReadStats* stats = nullptr) {
  // Selection also cross-checks the summary, so summary errors surface before any chunk is opened.
  DRAVIK_TRY_ASSIGN(const ChannelPlan plan, testing::scan_and_select(file, selector, limits));
  // No window, log-time kind, zero offset and no row range: every chunk that holds rows of the
  // channel, in plan order.
  const auto chunks =
      select_chunks(plan, std::nullopt, TimestampKind::message_log_time, 0, std::nullopt);
  std::vector<Msg> all;
  const SelectedChannel selected = selected_of(plan);
  for (const ChunkEntry& entry : chunks) {
    DRAVIK_TRY_ASSIGN(auto msgs, read_chunk({&selected, 1}, entry, file, limits, per_step, stats));
    // Each chunk must give exactly its planned rows and start where the previous chunk stopped.
    // With 2 rows per chunk, for example, chunk 1 must have first_row 2.
    if (msgs.size() != entry.row_count || all.size() != entry.first_row) {
      return fail(ErrorCode::invalid_state, "chunk " + std::to_string(entry.ordinal) + " gave " +
                                                std::to_string(msgs.size()) + " rows, plan " +
                                                std::to_string(entry.row_count));
    }
    all.insert(all.end(), msgs.begin(), msgs.end());
  }
  // The chunk-by-chunk sums must also reach the plan's total.
  if (all.size() != plan.total_rows) return fail(ErrorCode::invalid_state, std::string("total"));
  return all;
}

// What the writer put on channel `ch`, in file order.
std::vector<Msg> written(const FileBuilder& b, std::uint16_t ch) {
  // Walks each chunk's index entries for the channel in their stored order and re-parses each
  // message from the writer's own record bytes, independently of ChunkReader.
  std::vector<Msg> out;
  for (const ChunkSpec& c : b.chunks) {
    auto it = c.index.find(ch);
    if (it == c.index.end()) continue;
    for (const auto& [t, off] : it->second) {
      // An outer record is a 1-byte opcode followed by an 8-byte length, so the body starts at off
      // + 9 and its length is read at off + 1.
      auto m = parse_message(std::span(c.records).subspan(off + 9, load_u64(&c.records[off + 1])));
      out.push_back({m->channel_id, m->log_time, Bytes(m->data.begin(), m->data.end())});
    }
  }
  return out;
}

// Covers each compression, including none, under budgets ranging from one record and one byte per
// step up to large ones. The fixture has 3 chunks of 7 messages, and channel 2 holds 9 of them.
TEST(McapInput, ReadsEveryCompressionWithAnyBudget) {
  for (const char* compression : {"", "zstd", "lz4"}) {
    for (StepBudget budget : {StepBudget{1, 1}, StepBudget{1, 1u << 30}, StepBudget{1u << 20, 1},
                              StepBudget{4096, 8u << 20}}) {
      SCOPED_TRACE(std::string(compression) + " " + std::to_string(budget.records));
      FileBuilder b = two_channel_file(compression, 3, 7);
      const BuiltFile f = b.build();
      ReadStats stats;
      auto msgs = read_channel(f.bytes, ChannelIdSelector{2}, native_limits(), budget, &stats);
      ASSERT_TRUE(msgs) << msgs.error().render();
      EXPECT_EQ(*msgs, written(b, 2));
      EXPECT_EQ(msgs->size(), 9u);
      EXPECT_EQ(stats.verifying_messages, 0u);
      // With one record per step, at least one yield shows that the reader suspended and resumed
      // within a chunk.
      if (budget.records == 1) EXPECT_GT(stats.yields, 0u);
    }
  }
}

TEST(McapInput, LargeRecordsAcrossManyBlocks) {
  // Messages of 200 KiB span several 64 KiB blocks; the reader assembles them whole.
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    FileBuilder b;
    b.schema(1, "s", "ros2msg", {});
    b.channel(1, 1, "/big", "cdr");
    // All three large messages go into a single chunk of the given compression.
    ChunkSpec& c = b.chunk(compression);
    for (int i = 0; i < 3; ++i) {
      // The lengths differ by one byte each and the content depends on both k and i, so a block
      // placed or joined wrongly changes the bytes compared.
      Bytes data(200'000 + i);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
      c.message(1, 10 + i, data);
    }
    // An empty selector is accepted here because the file defines only one channel.
    auto msgs = read_channel(b.build().bytes, {});
    ASSERT_TRUE(msgs) << msgs.error().render();
    EXPECT_EQ(*msgs, written(b, 1));
  }
}

// Splits the records at split and compresses each half as its own zstd frame, then joins the
// frames into one chunk body.
Bytes zstd_frames(const Bytes& records, std::size_t split) {
  Bytes a(records.begin(), records.begin() + split);
  Bytes b(records.begin() + split, records.end());
  Bytes out = testing::compress_zstd(a);
  Bytes second = testing::compress_zstd(b);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Does the same as zstd_frames with two LZ4 frames.
Bytes lz4_frames(const Bytes& records, std::size_t split) {
  Bytes out = testing::compress_lz4(Bytes(records.begin(), records.begin() + split));
  Bytes second = testing::compress_lz4(Bytes(records.begin() + split, records.end()));
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

TEST(McapInput, ConcatenatedFrames) {
  for (const char* compression : {"zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    FileBuilder b = two_channel_file(compression, 1, 6);
    ChunkSpec& c = b.chunks[0];
    const std::size_t split = c.records.size() / 2 + 3;  // inside a record
    // The frame boundary falls inside a record, so the reader must carry a partial record across
    // frames.
    c.compressed_override = std::string_view(compression) == "zstd" ? zstd_frames(c.records, split)
                                                                    : lz4_frames(c.records, split);
    auto msgs = read_channel(b.build().bytes, ChannelIdSelector{1});
    ASSERT_TRUE(msgs) << msgs.error().render();
    EXPECT_EQ(*msgs, written(b, 1));

    // The frames produce one byte more than advertised.
    c.uncompressed_override = c.records.size() - 1;
    c.crc_override = 0;
    auto over = read_channel(b.build().bytes, ChannelIdSelector{1});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "chunk produced more than the " +
                                          std::to_string(c.records.size() - 1) +
                                          " decompressed bytes it advertises");
    // The error names chunk 0, the only chunk in this fixture.
    EXPECT_EQ(over.error().chunk_ordinal(), 0u);
  }
}

TEST(McapInput, TrailingCompressedBytesAfterTheLastFrameAreIgnored) {
  FileBuilder b = two_channel_file("zstd", 1, 4);
  Bytes padded = testing::compress_zstd(b.chunks[0].records);
  // Four zero bytes follow the only frame. The one chunk of 4 messages holds 2 on channel 1.
  padded.insert(padded.end(), {0, 0, 0, 0});
  b.chunks[0].compressed_override = padded;
  auto msgs = read_channel(b.build().bytes, ChannelIdSelector{1});
  ASSERT_TRUE(msgs) << msgs.error().render();
  EXPECT_EQ(msgs->size(), 2u);
}

// One table row for CorruptChunks: edits to the fixture and to the limits, the expected code, and
// either an exact message or, when message is empty, a required prefix. file_offset says whether
// the error must carry the chunk's start offset, and selected is the channel to read.
struct CorruptCase {
  const char* name;
  std::function<void(FileBuilder&, DecodeLimits&)> edit;
  ErrorCode code;
  std::string message;  // empty: checked by prefix below
  bool file_offset = false;
  std::optional<std::uint16_t> channel;
  std::optional<std::uint16_t> schema;
  std::string prefix;
  std::uint16_t selected = 1;
};

TEST(McapInput, CorruptChunks) {
  const std::vector<CorruptCase> cases = {
      {"crc mismatch", [](FileBuilder& b, DecodeLimits&) { b.chunks[1].crc_override = 0x12345678; },
       ErrorCode::corrupt_input, ""},
      {"message without index entry",
       [](FileBuilder& b, DecodeLimits&) {
         // Channel 3 is added, and chunk 1 gets a message on it that its message index does not
         // list.
         b.channel(3, 1, "/c", "cdr");
         b.chunks[1].message(3, 5, {}, /*indexed=*/false);
       },
       ErrorCode::corrupt_input,
       "chunk carries more messages on channel 3 than its message index accounts for", false, 3},
      {"fewer messages than indexed",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].index[2].push_back({0, 0}); },
       ErrorCode::corrupt_input,
       "chunk carries 2 messages on channel 2, but its message index accounts for 3", false, 2},
      {"stream longer than advertised",
       [](FileBuilder& b, DecodeLimits&) {
         // The chunk advertises one byte fewer than its records hold.
         b.chunks[1].uncompressed_override = b.chunks[1].records.size() - 1;
       },
       ErrorCode::corrupt_input, "", false, std::nullopt, std::nullopt,
       "chunk produced more than the "},
      {"stream shorter than advertised",
       [](FileBuilder& b, DecodeLimits&) {
         // The chunk advertises one byte more than its records hold.
         b.chunks[1].uncompressed_override = b.chunks[1].records.size() + 1;
       },
       ErrorCode::corrupt_input, "chunk body ends before its advertised decompressed size"},
      {"garbage stream",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].compressed_override = Bytes(40, 0x55); },
       ErrorCode::corrupt_input, "", false, std::nullopt, std::nullopt,
       "Zstandard decompression "
       "failed: "},
      {"zstd window above the limit",
       [](FileBuilder& b, DecodeLimits& l) {
         // A 100,000-byte message gives chunk 1's zstd frame more data than a window of 2^10
         // bytes, the size window log 10 allows.
         b.chunks[1].message(1, 500, Bytes(100'000, 3));
         b.statistics = false;
         l.zstd_window_log = 10;
       },
       ErrorCode::corrupt_input,
       "Zstandard decompression failed: Frame requires too much memory for decoding"},
      {"inner record over limit",
       [](FileBuilder&, DecodeLimits& l) { l.max_inner_record_body_bytes = 20; },
       ErrorCode::resource_limit, "", false, std::nullopt, std::nullopt,
       "chunk record parse failed: "},
      {"inner record cut short",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].records.push_back(opcode::kMessage); },
       ErrorCode::corrupt_input, "the chunk ended in the middle of a record"},
      {"metadata inside a chunk",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].raw_record(opcode::kMetadata, {}); },
       ErrorCode::corrupt_input, "a record with opcode 0x0c is not valid inside a chunk"},
      {"attachment inside a chunk",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].raw_record(opcode::kAttachment, {}); },
       ErrorCode::corrupt_input, "a record with opcode 0x09 is not valid inside a chunk"},
      {"short message",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].raw_record(opcode::kMessage, {1, 0}); },
       ErrorCode::corrupt_input,
       "inner record with opcode 0x05 failed to parse: Message record is too short for its "
       "sequence: 4 bytes needed at byte 2 of 2"},
      {"schema differs",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[2].schema(1, "pkg/msg/T", "ros2msg", {}); },
       ErrorCode::corrupt_input,
       "a chunk declares schema \"pkg/msg/T\" with encoding \"ros2msg\", which differs from the "
       "schema the summary declares for the selected channel",
       false, std::nullopt, 1},
      {"channel encoding differs",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[0].channel(1, 1, "/a", "json"); },
       ErrorCode::unsupported_encoding,
       "a chunk declares the channel's message encoding \"json\", which differs from the "
       "summary's \"cdr\"",
       false, 1},
      {"channel topic differs",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[0].channel(1, 1, "/x", "cdr"); },
       ErrorCode::corrupt_input,
       "a chunk declares the channel on schema 1 with topic \"/x\", which differs from the "
       "summary's schema 1 and topic \"/a\"",
       false, 1},
      {"unknown compression",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].compression = "bz2"; },
       ErrorCode::unsupported_mcap_layout, "chunk compression \"bz2\" is not supported", true},
      {"index disagrees with chunk",
       [](FileBuilder& b, DecodeLimits&) {
         // Chunk 1's index advertises one more uncompressed byte than the chunk record itself.
         b.edit_chunk_indexes = [](auto& v) { v[1].uncompressed_size += 1; };
       },
       ErrorCode::corrupt_input,
       "a chunk index describes different compression or sizes than its chunk record", true},
      {"index names another compression",
       [](FileBuilder& b, DecodeLimits&) { b.chunks[1].chunk_compression_override = "lz4"; },
       ErrorCode::corrupt_input,
       "a chunk index describes different compression or sizes than its chunk record", true},
      {"decompressed size above the limit",
       [](FileBuilder& b, DecodeLimits& l) {
         // The limit is one byte below the chunk's decompressed size.
         // DecompressedSizeAtTheLimitIsAccepted covers the case where they are equal.
         l.max_decompressed_chunk_bytes = b.chunks[1].records.size() - 1;
       },
       ErrorCode::resource_limit, "", true, std::nullopt, std::nullopt, "chunk advertises "},
      {"answer ends inside the chunk record",
       [](FileBuilder& b, DecodeLimits&) {
         // Moving the boundary one byte earlier keeps the regions adjacent but cuts the chunk
         // record's last byte from the bytes handed to the reader.
         b.edit_chunk_indexes = [](auto& v) {
           v[1].chunk_length -= 1;
           v[1].message_index_length += 1;
         };
         b.statistics = false;
       },
       ErrorCode::corrupt_input, "the supplied bytes end in the middle of a chunk record", true},
      {"answer carries a message index",
       [](FileBuilder& b, DecodeLimits&) {
         b.edit_chunk_indexes = [](auto& v) {
           // The chunk range is stretched past the first listed message index, 15 + 32 bytes long,
           // and that index is dropped from the list. The reader is then handed a message index
           // record after the chunk.
           const std::uint64_t first_index = v[1].message_index_offsets[0].second;
           v[1].chunk_length = first_index + 15 + 32 - v[1].chunk_start_offset;
           v[1].message_index_length -= 15 + 32;
           v[1].message_index_offsets.erase(v[1].message_index_offsets.begin());
         };
         b.statistics = false;
       },
       ErrorCode::corrupt_input, "expected one chunk record, found opcode 0x07", true, std::nullopt,
       std::nullopt, "", /*selected=*/2},
      {"answer ends inside a trailing record",
       [](FileBuilder& b, DecodeLimits&) {
         b.edit_chunk_indexes = [](auto& v) {
           // Four bytes of the following record are pulled into the chunk range, so the reader
           // meets a record it cannot complete.
           v[1].chunk_length += 4;
           v[1].message_index_length -= 4;
           v[1].message_index_offsets.erase(v[1].message_index_offsets.begin());
         };
         b.statistics = false;
       },
       ErrorCode::corrupt_input, "the supplied bytes ended in the middle of a record", true,
       std::nullopt, std::nullopt, "", /*selected=*/2},
      {"request above the record limit",
       [](FileBuilder& b, DecodeLimits& l) {
         // The noise comes from a fixed multiply-and-add sequence, so it compresses poorly, and
         // the compressed chunk record exceeds the 1000-byte outer record limit.
         Bytes noise(3000);
         std::uint32_t x = 1;
         for (auto& byte : noise)
           byte = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
         b.chunks[1].message(1, 500, noise);
         l.max_outer_record_bytes = 1000;
       },
       ErrorCode::resource_limit, "", true, std::nullopt, std::nullopt, "chunk record of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a zstd fixture with 3 chunks of 4 messages each, and fresh limits.
    FileBuilder b = two_channel_file("zstd", 3, 4);
    DecodeLimits limits = native_limits();
    c.edit(b, limits);
    const BuiltFile f = b.build();
    auto msgs = read_channel(f.bytes, ChannelIdSelector{c.selected}, limits);
    ASSERT_FALSE(msgs);
    const Error& e = msgs.error();
    EXPECT_EQ(e.code(), c.code) << e.render();
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    } else {
      EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.render();
    }
    // Every chunk error must name its chunk. The file offset appears only when the case says so,
    // and then it must equal that chunk's start.
    ASSERT_TRUE(e.chunk_ordinal().has_value()) << e.render();
    const std::uint64_t ordinal = *e.chunk_ordinal();
    if (c.file_offset) {
      EXPECT_EQ(e.file_offset(), f.chunk_indexes[ordinal].chunk_start_offset) << e.render();
    } else {
      EXPECT_FALSE(e.file_offset().has_value()) << e.render();
    }
    EXPECT_EQ(e.channel_id(), c.channel) << e.render();
    EXPECT_EQ(e.schema_id(), c.schema) << e.render();
  }
}

// Channels 1 and 2 on schema 1, channel 3 on schema 2, messages round-robin over all three.
FileBuilder three_channel_file(int chunks) {
  FileBuilder b;
  // The schema bodies differ, so the two schemas are distinguishable.
  const Bytes s1{'i', 'n', 't', '3', '2', ' ', 'x'};
  const Bytes s2{'u', 'i', 'n', 't', '8', ' ', 'y'};
  b.schema(1, "pkg/msg/T", "ros2msg", s1).schema(2, "pkg/msg/U", "ros2msg", s2);
  b.channel(1, 1, "/a", "cdr").channel(2, 1, "/b", "cdr").channel(3, 2, "/c", "cdr");
  std::uint64_t t = 100;
  for (int c = 0; c < chunks; ++c) {
    ChunkSpec& spec = b.chunk("zstd");
    // Each chunk repeats the summary's schemas and channels, and the reader checks those repeats
    // against the summary for the selected channels.
    spec.schema(1, "pkg/msg/T", "ros2msg", s1).schema(2, "pkg/msg/U", "ros2msg", s2);
    spec.channel(1, 1, "/a", "cdr").channel(2, 1, "/b", "cdr").channel(3, 2, "/c", "cdr");
    // Seven messages per chunk go to channels 1, 2 and 3 in turn, with t counting on across
    // chunks. The single data byte is t truncated to 8 bits.
    for (int m = 0; m < 7; ++m, ++t) {
      spec.message(static_cast<std::uint16_t>(1 + m % 3), t, Bytes{static_cast<std::uint8_t>(t)});
    }
  }
  return b;
}

TEST(McapInput, SelectionHandsOutEverySelectedChannelInRecordOrder) {
  FileBuilder b = three_channel_file(2);
  const BuiltFile f = b.build();
  auto one = testing::scan_and_select(f.bytes, ChannelIdSelector{1});
  auto three = testing::scan_and_select(f.bytes, ChannelIdSelector{3});
  ASSERT_TRUE(one && three);
  // Channels 1 and 3, on different schemas, are read together through one selection.
  const SelectedChannel selection[] = {selected_of(*one), selected_of(*three)};
  std::vector<Msg> got;
  for (const ChunkEntry& entry : one->file->chunks) {
    // Each chunk is read twice. Only the one-record-per-step result is collected, and the
    // large-budget read just has to succeed.
    for (StepBudget budget : {StepBudget{1, 1}, StepBudget{4096, 8u << 20}}) {
      auto msgs = read_chunk(selection, entry, f.bytes, native_limits(), budget);
      ASSERT_TRUE(msgs) << msgs.error().render();
      if (budget.records == 1) got.insert(got.end(), msgs->begin(), msgs->end());
    }
  }
  // The expected list walks every record of every chunk in record order and keeps the messages not
  // on channel 2.
  std::vector<Msg> want;
  for (const ChunkSpec& c : b.chunks) {
    for (std::size_t off = 0; off < c.records.size();) {
      const std::uint64_t len = load_u64(&c.records[off + 1]);
      if (c.records[off] == opcode::kMessage) {
        auto m = parse_message(std::span(c.records).subspan(off + 9, len));
        if (m->channel_id != 2) {
          want.push_back({m->channel_id, m->log_time, Bytes(m->data.begin(), m->data.end())});
        }
      }
      // Steps over the 9-byte opcode-and-length header and the body to reach the next record.
      off += 9 + len;
    }
  }
  // In each chunk, channel 1 gets messages 0, 3 and 6 and channel 3 gets 2 and 5. That is 5 per
  // chunk and 10 over the two chunks.
  EXPECT_EQ(want.size(), 10u);
  EXPECT_EQ(got, want);
}

TEST(McapInput, SelectionChecksRepeatsOfEverySelectedChannelOnly) {
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> edit;
    std::string message;  // empty: the read succeeds
    std::optional<std::uint16_t> channel;
    std::optional<std::uint16_t> schema;
  };
  const Case cases[] = {
      {"unselected channel differs",
       [](FileBuilder& b) { b.chunks[1].channel(2, 1, "/elsewhere", "cdr"); }, ""},
      {"second selected channel differs",
       [](FileBuilder& b) { b.chunks[1].channel(3, 2, "/elsewhere", "cdr"); },
       "a chunk declares the channel on schema 2 with topic \"/elsewhere\", which differs from "
       "the summary's schema 2 and topic \"/c\"",
       3},
      {"second selected channel's schema differs",
       [](FileBuilder& b) { b.chunks[0].schema(2, "pkg/msg/V", "ros2msg", {}); },
       "a chunk declares schema \"pkg/msg/V\" with encoding \"ros2msg\", which differs from the "
       "schema the summary declares for the selected channel",
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = three_channel_file(2);
    c.edit(b);
    const BuiltFile f = b.build();
    auto one = testing::scan_and_select(f.bytes, ChannelIdSelector{1});
    auto three = testing::scan_and_select(f.bytes, ChannelIdSelector{3});
    ASSERT_TRUE(one && three);
    const SelectedChannel selection[] = {selected_of(*one), selected_of(*three)};
    // Starts as success and takes the first chunk error. Reading stops at that chunk.
    Status all = {};
    for (const ChunkEntry& entry : one->file->chunks) {
      auto msgs = read_chunk(selection, entry, f.bytes, native_limits(), {4096, 8u << 20});
      if (!msgs) {
        all = std::unexpected(msgs.error());
        break;
      }
    }
    // An empty expected message means every chunk must read without error, even when an unselected
    // channel's repeat differs.
    if (c.message.empty()) {
      EXPECT_TRUE(all) << all.error().render();
      continue;
    }
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), c.message);
    EXPECT_EQ(all.error().channel_id(), c.channel);
    EXPECT_EQ(all.error().schema_id(), c.schema);
  }
}

// Messages are views into one buffer: the answer itself for an uncompressed chunk, else the
// decompression buffer, which a recycled one of sufficient size replaces.
TEST(McapInput, MessagesAreViewsIntoOneBuffer) {
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    const BuiltFile f = two_channel_file(compression, 1, 6).build();
    auto plan = testing::scan_and_select(f.bytes, ChannelIdSelector{1});
    ASSERT_TRUE(plan);
    const ChunkEntry& entry = plan->file->chunks[0];
    const SelectedChannel selected = selected_of(*plan);
    // One buffer carries over between rounds: whatever take_buffer returns is offered to the next
    // open.
    ChunkBuffer recycled;
    // Spare 0 runs first, with no buffer at all. 4 bytes is too small for the decompressed chunk.
    // 1 MiB is large enough to be reused.
    for (std::size_t spare : {std::size_t{0}, std::size_t{4}, std::size_t{1} << 20}) {
      SCOPED_TRACE(spare);
      Bytes answer(f.bytes.begin() + entry.chunk_start_offset,
                   f.bytes.begin() + entry.chunk_start_offset + entry.chunk_length);
      // The answer's address is taken before the move so the uncompressed case can check that
      // views point into it.
      const std::uint8_t* answer_at = answer.data();
      if (spare > 0) {
        recycled = {std::make_unique<std::uint8_t[]>(spare), spare};
      }
      const std::uint8_t* recycled_at = recycled.data.get();
      StepBudget budget{4096, 8u << 20};
      auto reader = ChunkReader::open(entry, std::move(answer), {&selected, 1}, native_limits(),
                                      budget, std::move(recycled));
      ASSERT_TRUE(reader) << reader.error().render();
      std::vector<MessageRecord> out;
      for (int pass = 0; pass < 2; ++pass) {
        while (true) {
          auto ev = reader->next(budget);
          ASSERT_TRUE(ev) << ev.error().render();
          if (ev->kind == ChunkEvent::Kind::end_of_pass) break;
          if (ev->kind == ChunkEvent::Kind::message) out.push_back(ev->message);
          budget = {4096, 8u << 20};
        }
        if (pass == 0) ASSERT_TRUE(reader->finish_verifying_pass());
      }
      // The fixture's one chunk of 6 messages holds 3 on channel 1.
      ASSERT_EQ(out.size(), 3u);
      // Every view is still valid after the pass: none was assembled in a reused buffer.
      for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(Bytes(out[i].data.begin(), out[i].data.end()),
                  written(two_channel_file(compression, 1, 6), 1)[i].data);
      }
      // take_buffer hands back the decompression buffer. An uncompressed chunk has none, since its
      // views point into the answer.
      ChunkBuffer taken = reader->take_buffer();
      if (std::string_view(compression).empty()) {
        EXPECT_GE(out[0].data.data(), answer_at);
        EXPECT_LT(out[0].data.data(), answer_at + entry.chunk_length);
        EXPECT_EQ(taken.data, nullptr);
      } else {
        ASSERT_NE(taken.data, nullptr);
        EXPECT_GE(out[0].data.data(), taken.data.get());
        EXPECT_LT(out[0].data.data(), taken.data.get() + taken.capacity);
        // The offered buffer is kept only when it is big enough: the 1 MiB buffer is, while the
        // 4-byte one and the empty first round are not.
        EXPECT_EQ(taken.data.get() == recycled_at, spare == (std::size_t{1} << 20));
      }
      recycled = std::move(taken);
    }
  }
}

TEST(McapInput, CrcIsCheckedOnlyWhenStoredAndBeforeAnyMessage) {
  FileBuilder b = two_channel_file("lz4", 1, 4);
  b.chunks[0].crc_override = 0xdeadbeef;
  auto plan = testing::scan_and_select(b.build().bytes, ChannelIdSelector{1});
  ASSERT_TRUE(plan);
  ReadStats stats;
  const SelectedChannel selected = selected_of(*plan);
  // Even at one record per step, the mismatch is reported before the verifying pass counts any
  // message.
  auto msgs = read_chunk({&selected, 1}, plan->file->chunks[0], b.build().bytes, native_limits(),
                         {1, 1}, &stats);
  ASSERT_FALSE(msgs);
  EXPECT_EQ(msgs.error().message(),
            "chunk CRC is 0xdeadbeef, computed 0x" +
                base::hex(base::crc32_update(0, b.chunks[0].records), 8, false));
  EXPECT_EQ(stats.verifying_messages, 0u);

  // A stored 0 means "not computed": nothing is compared.
  b.chunks[0].crc_override = 0;
  EXPECT_TRUE(read_channel(b.build().bytes, ChannelIdSelector{1}));
}

TEST(McapInput, DecompressedSizeAtTheLimitIsAccepted) {
  FileBuilder b = two_channel_file("", 1, 4);
  DecodeLimits limits = native_limits();
  // A limit equal to the decompressed size must pass, while one byte less fails in CorruptChunks.
  limits.max_decompressed_chunk_bytes = b.chunks[0].records.size();
  EXPECT_TRUE(read_channel(b.build().bytes, ChannelIdSelector{1}, limits));
}

TEST(McapInput, AnswerChecksOnCraftedBytes) {
  FileBuilder b = two_channel_file("", 1, 2);
  const BuiltFile f = b.build();
  auto plan = testing::scan_and_select(f.bytes, ChannelIdSelector{1});
  ASSERT_TRUE(plan);
  const ChunkEntry& entry = plan->file->chunks[0];
  const Bytes chunk(f.bytes.begin() + entry.chunk_start_offset,
                    f.bytes.begin() + entry.chunk_start_offset + entry.chunk_length);
  struct Case {
    const char* name;
    Bytes answer;
    std::string message;
  };
  // Two copies of the same chunk record, back to back.
  Bytes twice = chunk;
  twice.insert(twice.end(), chunk.begin(), chunk.end());
  Bytes wrong_opcode = chunk;
  wrong_opcode[0] = opcode::kAttachment;
  Bytes uncompressed_sizes = chunk;
  // Byte 9 starts the body after the opcode and length. uncompressed_size follows the two 8-byte
  // times, 16 bytes in. Raising it makes the uncompressed chunk's two sizes disagree.
  uncompressed_sizes[9 + 16] += 1;  // uncompressed_size
  const Case cases[] = {
      {"two chunks", twice, "the supplied bytes carry more than one chunk record"},
      {"wrong opcode", wrong_opcode, "expected one chunk record, found opcode 0x09"},
      {"eight bytes", Bytes(chunk.begin(), chunk.begin() + 8),
       "the supplied bytes end in the middle of a chunk record"},
      {"sizes differ", uncompressed_sizes,
       "an uncompressed chunk declares " + std::to_string(entry.uncompressed_size) +
           " compressed and " + std::to_string(entry.uncompressed_size + 1) +
           " uncompressed bytes"},
      {"short body", record(opcode::kChunk, Bytes(10, 0)),
       "chunk record failed to parse: Chunk record is too short for its message_end_time: 8 "
       "bytes needed at byte 8 of 10"},
  };
  // open itself refuses each crafted answer as corrupt_input, naming the chunk's start offset and
  // ordinal 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepBudget budget{10, 100};
    const SelectedChannel selected = selected_of(*plan);
    auto reader = ChunkReader::open(entry, c.answer, {&selected, 1}, native_limits(), budget);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().code(), ErrorCode::corrupt_input);
    EXPECT_EQ(reader.error().message(), c.message);
    EXPECT_EQ(reader.error().file_offset(), entry.chunk_start_offset);
    EXPECT_EQ(reader.error().chunk_ordinal(), 0u);
  }
}

// ---- files nobody here wrote ------------------------------------------------------------------

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads every chunk of every channel that has a schema; returns channel id -> rows.
std::map<std::uint16_t, std::uint64_t> read_every_channel(
    const Bytes& bytes, std::map<std::uint16_t, std::vector<Msg>>* out) {
  // Channels that were not read get no entry, so callers must use contains before at.
  std::map<std::uint16_t, std::uint64_t> rows;
  // The summary is scanned once here to list the channels, and each read_channel call scans again
  // for its own plan.
  SummaryScan scan(bytes.size(), native_limits());
  auto scanned = testing::drive_scan(scan, bytes, native_limits());
  EXPECT_TRUE(scanned) << scanned.error().render();
  if (!scanned) return rows;
  for (const auto& [id, channel] : scan.channels()) {
    SCOPED_TRACE(id);
    // Channels with schema 0 or an undefined schema are skipped, because selection refuses them.
    if (channel.schema_id == 0 || !scan.schemas().contains(channel.schema_id)) continue;
    // A budget of 64 records and 64 KiB per step makes the reader suspend often on real data.
    auto msgs = read_channel(bytes, ChannelIdSelector{id}, native_limits(), {64, 1u << 16});
    EXPECT_TRUE(msgs) << msgs.error().render();
    if (!msgs) continue;
    for (const auto& m : *msgs) EXPECT_EQ(m.channel, id);
    rows[id] = msgs->size();
    if (out) (*out)[id] = *msgs;
  }
  return rows;
}

TEST(McapInputRealFiles, Rosbag2RecordingsReadBack) {
  const std::filesystem::path dir = std::filesystem::path(LORVEX_TESTDATA_DIR) / "rosbag2";
  // The test is skipped rather than failed when the data directory is absent.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no rosbag2 test data";
  int files = 0;
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".mcap") continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    const Bytes bytes = read_file(entry.path());
    SummaryScan scan(bytes.size(), native_limits());
    ASSERT_TRUE(testing::drive_scan(scan, bytes, native_limits()));
    const auto rows = read_every_channel(bytes, nullptr);
    for (const auto& [ch, n] : rows) total += n;
    // The Statistics record, when it has per-channel counts, states what each channel holds;
    // select_channel has cross-checked the indexes against it, and the reads against those.
    if (scan.statistics() && !scan.statistics()->channel_message_counts.empty()) {
      // Statistics channels that were skipped for having no schema are not compared.
      for (const auto& [ch, n] : scan.statistics()->channel_message_counts) {
        if (rows.contains(ch)) EXPECT_EQ(rows.at(ch), n) << "channel " << ch;
      }
    }
  }
  // These lower bounds make the test fail when the directory is present but holds few recordings
  // or messages.
  EXPECT_GT(files, 10);
  EXPECT_GT(total, 5000u);  // the recordings hold close to 10,000 messages together
}

// Files written at test time by the `mcap` Python writer (tests/core/make_mcap_fixtures.py).
// Each `<name>.mcap` comes with `<name>.expected`: lines "channel log_time hex-data" in file
// order.
TEST(McapInputRealFiles, PythonWriterFilesReadBack) {
  const char* env = std::getenv("LORVEX_MCAP_FIXTURES");
  // The test is skipped unless the variable names a non-empty directory path.
  if (env == nullptr || *env == '\0') GTEST_SKIP() << "LORVEX_MCAP_FIXTURES is not set";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(env)) {
    if (entry.path().extension() != ".mcap") continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    std::map<std::uint16_t, std::vector<Msg>> expected;
    std::ifstream lines(std::filesystem::path(entry.path()).replace_extension(".expected"));
    ASSERT_TRUE(lines) << "missing .expected";
    std::string line;
    // Each line holds a channel, a log time and data as hex digit pairs. An odd final digit is
    // ignored, and a missing hex field gives empty data.
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      unsigned channel = 0;
      std::uint64_t t = 0;
      std::string hex;
      in >> channel >> t >> hex;
      Bytes data;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
      // Expected messages are grouped by channel and keep the order of the lines.
      expected[static_cast<std::uint16_t>(channel)].push_back(
          {static_cast<std::uint16_t>(channel), t, data});
    }
    const Bytes bytes = read_file(entry.path());
    std::map<std::uint16_t, std::vector<Msg>> got;
    // The row counts are not needed here, since the messages themselves are compared.
    read_every_channel(bytes, &got);
    // The writer's channel without messages reads back empty.
    std::erase_if(got, [](const auto& kv) { return kv.second.empty(); });
    // After empty channels are dropped, the channel sets must have the same size, and each
    // expected channel's messages must match in order.
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [ch, msgs] : expected) {
      SCOPED_TRACE(ch);
      EXPECT_EQ(got[ch], msgs);
    }
  }
  // An empty fixture directory counts as a failure, not a pass.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace dravik::mcap
