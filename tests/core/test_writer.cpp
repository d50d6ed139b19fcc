/*
 * Tests `McapWriter` by writing a fixed sample file and reading it back with `RecordReader` and
 * the record parsers. Output taken in random pieces through `pending` and `consume_pending` must
 * equal output taken at the end. Each chunk must decompress, for none, zstd and lz4, to records
 * its message indexes point into, and the data-end and summary CRCs must hold. Refused calls must
 * leave pending bytes unchanged, and bad options and wrong states must fail. A chunk lifted out
 * with `read_chunk_copy` must land byte for byte in a second file through `add_chunk`.
 */
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dravik/base/crc32.hpp"
#include "dravik/mcap/chunk_copy.hpp"
#include "dravik/mcap/records.hpp"
#include "dravik/mcap/writer.hpp"

namespace dravik::mcap {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// `offset` is absolute within the file, magic included, so it can slice the file directly.
struct Top {
  std::uint8_t opcode;
  std::uint64_t offset;
  Bytes body;
};

// The top-level records of a whole file between its magics.
std::vector<Top> top_records(const Bytes& file) {
  std::vector<Top> out;
  // The 8-byte magic at each end is stripped before parsing. Reported offsets are relative to the
  // pushed span, hence the +8 below. Reading stops at the first event that is not a record.
  RecordReader reader(UINT64_MAX);
  reader.push(std::span(file).subspan(8, file.size() - 16));
  reader.end_input();
  for (RecordEvent ev = reader.next(); ev.status == ReadStatus::record; ev = reader.next()) {
    out.push_back({ev.opcode, ev.offset + 8, Bytes(ev.body.begin(), ev.body.end())});
  }
  return out;
}

Bytes decompress(std::string_view compression, std::span<const std::uint8_t> in,
                 std::uint64_t size) {
  // `size` is the uncompressed size the chunk records. Zstd must return exactly that many bytes.
  // The single LZ4 call must report 0, meaning the whole frame was decoded. Any other name copies
  // the bytes unchanged. `EXPECT` rather than `ASSERT` lets the test go on to its own checks.
  Bytes out(size);
  if (compression == "zstd") {
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), in.data(), in.size()), size);
  } else if (compression == "lz4") {
    LZ4F_dctx* ctx = nullptr;
    EXPECT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)));
    std::size_t out_size = out.size(), in_size = in.size();
    EXPECT_EQ(LZ4F_decompress(ctx, out.data(), &out_size, in.data(), &in_size, nullptr), 0U);
    EXPECT_EQ(out_size, size);
    LZ4F_freeDecompressionContext(ctx);
  } else {
    out.assign(in.begin(), in.end());
  }
  return out;
}

// Writes two channels of messages (one payload larger than the chunk size), an attachment and a
// metadata record, calling `drain` after every call.
Bytes sample_file(WriterOptions options, const std::function<void(McapWriter&, Bytes&)>& drain) {
  // The calls always come in the same order, and `drain` runs after each group, so tests can take
  // output at different moments and compare.
  auto made = McapWriter::create(std::move(options));
  EXPECT_TRUE(made.has_value());
  McapWriter& w = *made;
  Bytes file;
  const Bytes schema = bytes_of("int32 data");
  const std::pair<std::string_view, std::string_view> meta[] = {{"k", "v"}};
  EXPECT_TRUE(w.add_schema(1, "std_msgs/Int32", "ros1msg", schema));
  drain(w, file);
  // Channel 3 uses schema 1; channel 0 refers to schema 0, i.e. no schema.
  EXPECT_TRUE(w.add_channel(3, 1, "/a", "ros1", meta));
  EXPECT_TRUE(w.add_channel(0, 0, "/b", "json", {}));
  drain(w, file);
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Message 17 carries 5000 bytes, far above the 256-byte chunk size used by the tests. The
    // others carry 1–7 bytes, each filled with its index.
    const Bytes payload(i == 17 ? 5000 : 1 + i % 7, static_cast<std::uint8_t>(i));
    // Messages with i divisible by 3 go to channel 0 (14 of them: 0, 3, …, 39) and the other 26 to
    // channel 3. Log time 1000 − 3i falls from 1000 to 883, so messages arrive in descending time.
    EXPECT_TRUE(w.write_message(i % 3 == 0 ? 0 : 3, i, 1000 - i * 3, i, payload));
    drain(w, file);
  }
  EXPECT_TRUE(w.add_attachment(5, 6, "calib.yaml", "text/yaml", bytes_of("a: 1")));
  EXPECT_TRUE(w.add_metadata("run", meta));
  drain(w, file);
  EXPECT_TRUE(w.finish());
  drain(w, file);
  // Whatever `drain` left behind, and all output when `drain` does nothing, is appended here.
  const auto rest = w.pending();
  file.insert(file.end(), rest.begin(), rest.end());
  w.consume_pending();
  return file;
}

// Leaves every byte pending until `sample_file` takes it at the end.
void no_drain(McapWriter&, Bytes&) {}

TEST(McapWriterTest, OutputTakenInAnyPiecesIsTheSameFile) {
  WriterOptions options;
  options.chunk_size = 256;
  const Bytes whole = sample_file(options, no_drain);
  // A fixed seed makes the choice of which drain points take output the same on every run.
  std::mt19937 rng(7);
  const Bytes pieces = sample_file(options, [&](McapWriter& w, Bytes& file) {
    if (rng() % 2 == 0) return;
    const auto pending = w.pending();
    file.insert(file.end(), pending.begin(), pending.end());
    w.consume_pending();
    // After each piece, the writer's offset equals the total bytes handed out so far.
    EXPECT_EQ(w.offset(), file.size());
  });
  EXPECT_EQ(pieces, whole);
}

// Every chunk decompresses to records whose message index entries point at their messages, and
// every CRC in the file holds, for each compression.
TEST(McapWriterTest, ChunksIndexesAndCrcsHoldForEachCompression) {
  for (const auto compression :
       {ChunkCompression::none, ChunkCompression::zstd, ChunkCompression::lz4}) {
    SCOPED_TRACE(std::string(chunk_compression_name(compression)));
    WriterOptions options;
    options.compression = compression;
    options.chunk_size = 256;
    const Bytes file = sample_file(options, no_drain);
    const auto records = top_records(file);

    std::uint64_t messages = 0, chunks = 0, chunk_indexes = 0;
    std::optional<std::uint32_t> data_crc;
    std::uint64_t data_end_offset = 0;
    // Message indexes follow their chunk, so each is checked against the most recently
    // decompressed chunk.
    Bytes last_chunk;
    for (const Top& r : records) {
      if (r.opcode == opcode::kChunk) {
        auto chunk = parse_chunk(r.body);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(chunk->compression, chunk_compression_name(compression));
        last_chunk = decompress(chunk->compression, chunk->records, chunk->uncompressed_size);
        EXPECT_EQ(base::crc32_update(0, last_chunk), chunk->uncompressed_crc);
        ++chunks;
      } else if (r.opcode == opcode::kMessageIndex) {
        auto index = parse_message_index(r.body);
        ASSERT_TRUE(index.has_value());
        for (std::uint64_t i = 0; i < index->entry_count; ++i) {
          // Each entry is 16 bytes: the log time, then the message's offset in the decompressed
          // records.
          const std::uint64_t log_time = load_u64(index->entries.data() + i * 16);
          const std::uint64_t at = load_u64(index->entries.data() + i * 16 + 8);
          // A record is an opcode byte, an 8-byte length, then its body at +9; entry offset 40
          // means the body starts at 49. This bound check comes before reading the header.
          ASSERT_LT(at + 9, last_chunk.size());
          ASSERT_EQ(last_chunk[at], opcode::kMessage);
          auto message = parse_message(
              std::span(last_chunk).subspan(at + 9, load_u64(last_chunk.data() + at + 1)));
          ASSERT_TRUE(message.has_value());
          EXPECT_EQ(message->channel_id, index->channel_id);
          EXPECT_EQ(message->log_time, log_time);
          ++messages;
        }
      } else if (r.opcode == opcode::kChunkIndex) {
        ++chunk_indexes;
      } else if (r.opcode == opcode::kDataEnd) {
        // The data-end record starts with the CRC of every file byte before it, magic included.
        data_crc = load_u32(r.body.data());
        data_end_offset = r.offset;
      } else if (r.opcode == opcode::kStatistics) {
        auto stats = parse_statistics(r.body);
        ASSERT_TRUE(stats.has_value());
        // All 40 messages, times 883–1000, and per-channel counts 14 and 26 listed in channel
        // order. Statistics come after the data, so `chunks` is already final.
        EXPECT_EQ(stats->message_count, 40U);
        EXPECT_EQ(stats->chunk_count, chunks);
        EXPECT_EQ((std::pair{stats->message_start_time, stats->message_end_time}),
                  (std::pair<std::uint64_t, std::uint64_t>{1000 - 39 * 3, 1000}));
        ASSERT_EQ(stats->channel_message_counts.size(), 2U);
        EXPECT_EQ(stats->channel_message_counts[0],
                  (std::pair<std::uint16_t, std::uint64_t>{0, 14}));
        EXPECT_EQ(stats->channel_message_counts[1],
                  (std::pair<std::uint16_t, std::uint64_t>{3, 26}));
      }
    }
    EXPECT_EQ(messages, 40U);
    // Message 17 alone overflows a chunk, and the rest need several more.
    EXPECT_GT(chunks, 3U);  // 256-byte chunks cannot hold them all
    EXPECT_EQ(chunk_indexes, chunks);
    ASSERT_TRUE(data_crc.has_value());
    EXPECT_EQ(*data_crc, base::crc32_update(0, std::span(file).first(data_end_offset)));
    // The footer body is the 20 bytes before the closing magic. The summary CRC covers everything
    // from `summary_start` up to the last 12 bytes, which are the CRC field itself and the 8-byte
    // magic.
    auto footer = parse_footer(std::span(file).subspan(file.size() - 8 - 20, 20));
    ASSERT_TRUE(footer.has_value());
    EXPECT_EQ(
        footer->summary_crc,
        base::crc32_update(0, std::span(file).subspan(footer->summary_start,
                                                      file.size() - 12 - footer->summary_start)));
  }
}

// A refused call names its fault and leaves the writer as it was: nothing pending changes, and
// the writer goes on to write a valid file.
TEST(McapWriterTest, RefusedCallsChangeNothing) {
  const Bytes payload = bytes_of("xy");
  // Row data offsets are three little-endian u64 values for two rows. Here the third falls back
  // below the second, so row 1 is refused.
  const Bytes offsets_backwards = [] {
    Bytes b(24, 0);
    b[8] = 2;  // offsets 0, 2, 0
    return b;
  }();
  // Per-row columns for two rows: 8-byte times and 4-byte sequence numbers.
  const Bytes two_times(16, 0), two_sequences(8, 0);
  const Bytes offsets_fine = [] {
    Bytes b(24, 0);
    b[8] = 1;
    b[16] = 2;  // offsets 0, 1, 2
    return b;
  }();
  // Little-endian u16 channel ids, one per row; 9 was never added.
  const Bytes second_unknown = {1, 0, 9, 0};  // channels 1, then 9
  const Bytes offsets_past = [] {
    Bytes b(24, 0);
    b[16] = 9;  // offsets 0, 0, 9 over 2 data bytes
    return b;
  }();
  // One entry pointing at offset 100 inside a 2-byte chunk body.
  const std::pair<std::uint64_t, std::uint64_t> past_end[] = {{1, 100}};
  const ChunkChannelIndex past_index[] = {{1, past_end}};
  const std::pair<std::uint64_t, std::uint64_t> fine[] = {{1, 0}};
  // Indexes channel 9, which the writer never added.
  const ChunkChannelIndex unknown_index[] = {{9, fine}};
  // Lists channel 1 twice.
  const ChunkChannelIndex twice[] = {{1, fine}, {1, fine}};

  struct Case {
    const char* name;
    std::function<Status(McapWriter&)> call;
    ErrorCode code;
    std::string_view text;
  };
  const Case cases[] = {
      {"schema id 0", [&](McapWriter& w) { return w.add_schema(0, "s", "e", {}); },
       ErrorCode::invalid_input, "reserved"},
      {"duplicate schema", [&](McapWriter& w) { return w.add_schema(1, "s", "e", {}); },
       ErrorCode::invalid_input, "already in use"},
      {"duplicate channel", [&](McapWriter& w) { return w.add_channel(1, 0, "/t", "json", {}); },
       ErrorCode::invalid_input, "already in use"},
      {"unknown schema", [&](McapWriter& w) { return w.add_channel(2, 7, "/t", "json", {}); },
       ErrorCode::invalid_input, "schema 7"},
      {"unknown channel", [&](McapWriter& w) { return w.write_message(2, 0, 1, 1, payload); },
       ErrorCode::unknown_channel, "not added"},
      {"short column",
       [&](McapWriter& w) {
         // The offsets column is given only 16 bytes where two rows need 24.
         return w.write_messages(1, {2, two_times, two_times, two_sequences, two_times, payload});
       },
       ErrorCode::invalid_input, "data offsets column"},
      {"offsets backwards",
       [&](McapWriter& w) {
         return w.write_messages(
             1, {2, two_times, two_times, two_sequences, offsets_backwards, payload});
       },
       ErrorCode::invalid_input, "row 1"},
      {"offsets past data",
       [&](McapWriter& w) {
         // The last offset of 9 runs past the 2 data bytes.
         return w.write_messages(1,
                                 {2, two_times, two_times, two_sequences, offsets_past, payload});
       },
       ErrorCode::invalid_input, "past the data"},
      {"a row on an unknown channel",
       [&](McapWriter& w) {
         return w.write_messages(
             0, {2, two_times, two_times, two_sequences, offsets_fine, payload, second_unknown});
       },
       ErrorCode::unknown_channel, "row number 1"},
      {"channel column too short",
       [&](McapWriter& w) {
         // Only one channel id is given for two rows.
         return w.write_messages(0, {2, two_times, two_times, two_sequences, offsets_fine, payload,
                                     std::span(second_unknown).first(2)});
       },
       ErrorCode::invalid_input, "channel_id column"},
      {"index past chunk",
       [&](McapWriter& w) { return w.add_chunk({1, 1, 50, 0, "", payload, past_index}); },
       ErrorCode::invalid_input, "past the chunk"},
      {"index of unknown channel",
       [&](McapWriter& w) { return w.add_chunk({1, 1, 50, 0, "", payload, unknown_index}); },
       ErrorCode::unknown_channel, "not added"},
      {"channel indexed twice",
       [&](McapWriter& w) { return w.add_chunk({1, 1, 50, 0, "", payload, twice}); },
       ErrorCode::invalid_input, "twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh writer with one schema, one channel and one message. After the
    // refused call, pending bytes must be unchanged and the finished file must still count exactly
    // one message.
    auto made = McapWriter::create({});
    ASSERT_TRUE(made.has_value());
    McapWriter& w = *made;
    ASSERT_TRUE(w.add_schema(1, "s", "e", payload));
    ASSERT_TRUE(w.add_channel(1, 1, "/t", "json", {}));
    ASSERT_TRUE(w.write_message(1, 0, 1, 1, payload));
    const Bytes before(w.pending().begin(), w.pending().end());
    const Status status = c.call(w);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code(), c.code);
    // Only a substring of the rendered error is required.
    EXPECT_NE(status.error().render().find(c.text), std::string::npos) << status.error().render();
    EXPECT_EQ(Bytes(w.pending().begin(), w.pending().end()), before);
    ASSERT_TRUE(w.finish());
    const Bytes file(w.pending().begin(), w.pending().end());
    std::uint64_t messages = 0;
    for (const Top& r : top_records(file)) {
      // The message count comes from the statistics record of the finished file.
      if (r.opcode == opcode::kStatistics) messages = parse_statistics(r.body)->message_count;
    }
    EXPECT_EQ(messages, 1U);
  }
}

TEST(McapWriterTest, StateAndConfigurationErrors) {
  WriterOptions zero;
  zero.chunk_size = 0;
  // A chunk size of 0 and a compression level of 1000 are refused when the writer is created.
  EXPECT_EQ(McapWriter::create(zero).error().code(), ErrorCode::invalid_configuration);
  WriterOptions level;
  level.compression_level = 1000;
  EXPECT_EQ(McapWriter::create(level).error().code(), ErrorCode::invalid_configuration);

  WriterOptions flat;
  flat.use_chunks = false;
  auto w = McapWriter::create(flat);
  ASSERT_TRUE(w.has_value());
  // A writer without chunks refuses whole chunks. A second `finish`, or metadata after `finish`,
  // is refused as a wrong state.
  EXPECT_EQ(w->add_chunk({}).error().code(), ErrorCode::invalid_state);
  ASSERT_TRUE(w->finish());
  EXPECT_EQ(w->finish().error().code(), ErrorCode::invalid_state);
  EXPECT_EQ(w->add_metadata("m", {}).error().code(), ErrorCode::invalid_state);
}

// A chunk added whole lands byte for byte as it was written elsewhere, with its indexes.
TEST(McapWriterTest, AddedChunkIsCopiedVerbatim) {
  WriterOptions options;
  options.compression = ChunkCompression::zstd;
  const Bytes source = sample_file(options, no_drain);
  const auto records = top_records(source);
  const auto chunk_at = std::find_if(records.begin(), records.end(),
                                     [](const Top& r) { return r.opcode == opcode::kChunk; });
  ASSERT_NE(chunk_at, records.end());
  // The chunk record whole, and the MessageIndex records after it, as a reader finds them.
  const auto record = std::span(source).subspan(chunk_at->offset, 9 + chunk_at->body.size());
  auto index_end = chunk_at + 1;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> counts;
  // The indexes directly after the chunk give each channel's message count.
  for (; index_end != records.end() && index_end->opcode == opcode::kMessageIndex; ++index_end) {
    auto index = parse_message_index(index_end->body);
    ASSERT_TRUE(index.has_value());
    counts.emplace_back(index->channel_id, index->entry_count);
  }
  const std::uint64_t region_start = record.size() + chunk_at->offset;
  // The bytes of those MessageIndex records, from the chunk's end to the next record.
  const auto region = std::span(source).subspan(region_start, index_end->offset - region_start);

  // Refused: bytes that are not a Chunk record, a record cut short, and message indexes that
  // do not index what the chunk index counts (a message more on one channel, an unknown one).
  auto more = counts;
  // `more` claims one extra message on the first channel; `other` adds channel 99, which the chunk
  // does not hold.
  more[0].second += 1;
  auto other = counts;
  other.emplace_back(99, 1);
  // In order, each call is refused as corrupt: the index bytes passed as the record, a record one
  // byte short, a count mismatch, indexes one byte short, and an extra channel.
  const auto refused = {
      read_chunk_copy(region, region, 0, counts),
      read_chunk_copy(record.first(record.size() - 1), region, 0, counts),
      read_chunk_copy(record, region, 0, more),
      read_chunk_copy(record, region.first(region.size() - 1), 0, counts),
      read_chunk_copy(record, region, 0, other),
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::corrupt_input);
  }
  auto read = read_chunk_copy(record, region, chunk_at->offset, counts);
  ASSERT_TRUE(read.has_value()) << read.error().render();
  auto chunk = parse_chunk(chunk_at->body);
  ASSERT_TRUE(chunk.has_value());

  auto copy = McapWriter::create(options);
  ASSERT_TRUE(copy.has_value());
  // The schema and both channels must exist before the chunk, since `add_chunk` refuses indexes of
  // unknown channels.
  ASSERT_TRUE(copy->add_schema(1, "std_msgs/Int32", "ros1msg", bytes_of("int32 data")));
  ASSERT_TRUE(copy->add_channel(3, 1, "/a", "ros1", {}));
  ASSERT_TRUE(copy->add_channel(0, 0, "/b", "json", {}));
  ASSERT_TRUE(copy->add_chunk(read->copy));
  ASSERT_TRUE(copy->finish());
  const Bytes file(copy->pending().begin(), copy->pending().end());
  const auto copied = top_records(file);
  // The definitions went into the data section bare; the copied chunk and its indexes follow.
  std::vector<std::uint8_t> order;
  const Top* copied_chunk = nullptr;
  for (const Top& r : copied) {
    order.push_back(r.opcode);
    if (r.opcode == opcode::kChunk) copied_chunk = &r;
  }
  ASSERT_GE(order.size(), 5U);
  EXPECT_EQ((std::vector<std::uint8_t>(order.begin(), order.begin() + 5)),
            (std::vector<std::uint8_t>{opcode::kHeader, opcode::kSchema, opcode::kChannel,
                                       opcode::kChannel, opcode::kChunk}));
  ASSERT_NE(copied_chunk, nullptr);
  // The body is compared whole: compression, records and CRCs are copied as they were, not
  // rebuilt.
  EXPECT_EQ(copied_chunk->body, chunk_at->body);
  std::uint64_t total = 0;
  for (const auto& [channel, count] : counts) total += count;
  for (const Top& r : copied) {
    if (r.opcode == opcode::kStatistics) {
      auto stats = parse_statistics(r.body);
      // Statistics count the copied chunk's messages, the sum of the index counts, in exactly one
      // chunk.
      EXPECT_EQ(stats->message_count, total);
      EXPECT_EQ(stats->chunk_count, 1U);
    }
  }
}

}  // namespace
}  // namespace dravik::mcap
