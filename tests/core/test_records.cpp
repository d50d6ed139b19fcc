/*
 * Checks incremental MCAP record framing in RecordReader, the parsers for individual record
 * bodies, and CRC-32. Bytes reach the reader through push or prepare/commit, and next() reports
 * record, need_input, end, truncated or body_over_limit. The read_all helper runs that loop, and
 * each record it collects occupies a 9-byte opcode-and-length prefix plus its body. The tests
 * check that splitting the input never changes the records, that the length limit is enforced from
 * the prefix alone, and that each parser either ignores trailing bytes or names the field that
 * runs short.
 */
#include <gtest/gtest.h>

#include <random>

#include "dravik/base/crc32.hpp"
#include "dravik/mcap/records.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::Bytes;
using testing::Out;
using testing::record;

// Owns a copy of each body, so results from differently split runs can be compared with the
// defaulted ==.
struct Seen {
  std::uint8_t opcode;
  Bytes body;
  std::uint64_t offset;
  bool operator==(const Seen&) const = default;
};

// Feeds `stream` in pieces cut by `cut` and collects records until end or failure.
std::pair<std::vector<Seen>, ReadStatus> read_all(const Bytes& stream, std::uint64_t limit,
                                                  const std::function<std::size_t()>& cut) {
  RecordReader reader(limit);
  std::vector<Seen> seen;
  std::size_t pos = 0;
  while (true) {
    RecordEvent ev = reader.next();
    switch (ev.status) {
      case ReadStatus::record:
        seen.push_back({ev.opcode, Bytes(ev.body.begin(), ev.body.end()), ev.offset});
        continue;
      case ReadStatus::need_input:
        // Once every byte has been pushed, end_input lets the reader finish with end or truncated
        // instead of asking for input forever.
        if (pos == stream.size()) {
          reader.end_input();
        } else {
          // The piece size from cut is clamped to the bytes that remain.
          const std::size_t n = std::min(cut(), stream.size() - pos);
          reader.push(std::span(stream).subspan(pos, n));
          pos += n;
        }
        continue;
      default:
        return {seen, ev.status};
    }
  }
}

// The stream holds a 19-byte schema body, a 322-byte message body (22 header bytes plus 300 data
// bytes), an unknown opcode 0x80 with an empty body, and a channel.
Bytes sample_stream() {
  Out o;
  o.raw(record(opcode::kSchema, testing::schema_body(1, "n", "e", {1, 2, 3})));
  o.raw(record(opcode::kMessage, testing::message_body(1, 2, 3, 4, Bytes(300, 7))));
  o.raw(record(0x80, {}));
  o.raw(record(opcode::kChannel, testing::channel_body(1, 1, "/t", "cdr", {{"a", "b"}})));
  return o.b;
}

TEST(McapRecords, SameRecordsWhateverTheSplits) {
  const Bytes stream = sample_stream();
  // A 1 MiB piece delivers the whole stream in one push.
  auto [whole, end] = read_all(stream, 1000, [] { return std::size_t{1} << 20; });
  ASSERT_EQ(end, ReadStatus::end);
  ASSERT_EQ(whole.size(), 4u);
  // Offsets are record starts. The message begins after the schema's 9-byte prefix and 19-byte
  // body, at 28.
  EXPECT_EQ(whole[1].offset, 9u + whole[0].body.size());
  EXPECT_EQ(whole[2].body.size(), 0u);
  auto [bytewise, end1] = read_all(stream, 1000, [] { return std::size_t{1}; });
  EXPECT_EQ(end1, ReadStatus::end);
  EXPECT_EQ(bytewise, whole);
  // A fixed seed keeps the random 1-to-40-byte splits repeatable.
  std::mt19937 rng(1);
  for (int i = 0; i < 20; ++i) {
    auto [random, end2] = read_all(stream, 1000, [&] { return std::size_t(rng() % 40 + 1); });
    EXPECT_EQ(end2, ReadStatus::end);
    EXPECT_EQ(random, whole);
  }
}

TEST(McapRecords, EndTruncationAndLimit) {
  Bytes stream = sample_stream();
  // Dropping the final byte leaves the channel record incomplete, which is reported as truncated.
  stream.pop_back();
  EXPECT_EQ(read_all(stream, 1000, [] { return std::size_t{7}; }).second, ReadStatus::truncated);
  // A partial prefix is a truncation too.
  EXPECT_EQ(read_all(Bytes{0x05, 1, 0}, 1000, [] { return std::size_t{7}; }).second,
            ReadStatus::truncated);
  // The longest body is accepted at exactly the limit, refused one byte above, and reported
  // before the body arrives.
  auto [seen, status] = read_all(sample_stream(), 322, [] { return std::size_t{1}; });
  // A limit of 322 equals the longest body, so the stream reads through to its end.
  EXPECT_EQ(status, ReadStatus::end);
  RecordReader reader(321);
  const Bytes stream2 = sample_stream();
  // The first 40 bytes hold the whole 28-byte schema record plus the message's 9-byte prefix and 3
  // body bytes, so the limit check can only rely on the declared length.
  reader.push(std::span(stream2).first(40));
  ASSERT_EQ(reader.next().status, ReadStatus::record);
  RecordEvent over = reader.next();
  ASSERT_EQ(over.status, ReadStatus::body_over_limit);
  EXPECT_EQ(over.declared_length, 322u);
  // The failure is sticky, and calling next again repeats it.
  EXPECT_EQ(reader.next().status, ReadStatus::body_over_limit);
  EXPECT_EQ(reader.failure_text(over),
            "record with opcode 0x05 at stream offset 28 declares a body of 322 bytes, above the "
            "record length limit 321");
}

TEST(McapRecords, PrepareCommitAndReleaseKeepUnreadBytes) {
  const Bytes stream = sample_stream();
  RecordReader reader(1000);
  // prepare may hand back more space than asked for; commit(30) makes exactly 30 bytes readable.
  auto space = reader.prepare(30);
  ASSERT_GE(space.size(), 30u);
  std::copy_n(stream.begin(), 30, space.begin());
  reader.commit(30);
  ASSERT_EQ(reader.next().status, ReadStatus::record);
  // After the 28-byte schema record is consumed, releasing storage keeps the 2 unread bytes of the
  // message prefix.
  reader.release_storage();
  EXPECT_EQ(reader.buffered_bytes(), 30u - 28u);
  reader.push(std::span(stream).subspan(30));
  RecordEvent ev = reader.next();
  ASSERT_EQ(ev.status, ReadStatus::record);
  EXPECT_EQ(ev.opcode, opcode::kMessage);
  // The message body is assembled from the 2 kept bytes and the later push.
  EXPECT_EQ(ev.body.size(), 322u);
}

// The three pad bytes appended after the declared fields are ignored, and the fields parse as
// before.
TEST(McapRecords, BodiesToleratePaddingAndNameShortFields) {
  const Bytes pad{1, 0xff, 0xff};
  Bytes schema = testing::schema_body(3, "name", "enc", {9, 8});
  auto parsed = parse_schema(schema);
  ASSERT_TRUE(parsed);
  schema.insert(schema.end(), pad.begin(), pad.end());
  auto padded = parse_schema(schema);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->id, 3);
  EXPECT_EQ(padded->name, "name");
  EXPECT_EQ(padded->encoding, "enc");
  EXPECT_EQ(Bytes(padded->data.begin(), padded->data.end()), (Bytes{9, 8}));

  const Bytes channel_bytes = testing::channel_body(4, 3, "/t", "cdr", {{"k", "v"}});
  auto channel = parse_channel(channel_bytes);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->topic, "/t");
  EXPECT_EQ(channel->message_encoding, "cdr");

  auto message = parse_message(testing::message_body(4, 5, 6, 7, {1, 2, 3}));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->sequence, 5u);
  EXPECT_EQ(message->publish_time, 7u);
  EXPECT_EQ(message->data.size(), 3u);

  testing::StatisticsSpec stats;
  stats.message_count = 9;
  stats.channel_message_counts = {{1, 4}, {2, 5}};
  Bytes stats_body = stats.body();
  stats_body.insert(stats_body.end(), pad.begin(), pad.end());
  auto st = parse_statistics(stats_body);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message_count, 9u);
  ASSERT_EQ(st->channel_message_counts.size(), 2u);
  EXPECT_EQ(st->channel_message_counts[1], std::make_pair(std::uint16_t{2}, std::uint64_t{5}));

  struct Short {
    std::function<std::string(Bytes)> parse;
    Bytes body;
    const char* text;
  };
  // A parse that succeeds yields "ok", which fails the text comparison instead of reading an empty
  // error.
  auto text_of = [](auto r) { return r ? std::string("ok") : r.error(); };
  // Offsets count within the body being read. For the schema case, id takes 2 bytes and the name
  // length 4 more, so 5 name bytes are needed at byte 6 but only 1 remains. For the channel case,
  // offsets are inside the 5-byte metadata map, which the key "k" fills completely. For the chunk
  // case, the full declared length of 2^64-1 is reported.
  const Short cases[] = {
      {[&](Bytes b) { return text_of(parse_schema(b)); }, Bytes{1, 0, 5, 0, 0, 0, 'a'},
       "Schema record is too short for its name: 5 bytes needed at byte 6 of 7"},
      {[&](Bytes b) { return text_of(parse_message(b)); }, Bytes(21, 0),
       "Message record is too short for its publish_time: 8 bytes needed at byte 14 of 21"},
      {[&](Bytes b) { return text_of(parse_footer(b)); }, Bytes(19, 0),
       "Footer record is too short for its summary_crc: 4 bytes needed at byte 16 of 19"},
      {[&](Bytes b) { return text_of(parse_message_index(b)); }, Bytes{1, 0, 8, 0, 0, 0},
       "MessageIndex record's records has 8 bytes, not a whole number of 16-byte entries"},
      {[&](Bytes b) { return text_of(parse_channel(b)); },
       Out().u16(1).u16(1).str("t").str("e").u32(5).str("k").b,
       "Channel record is too short for its metadata: 4 bytes needed at byte 5 of 5"},
      {[&](Bytes b) { return text_of(parse_chunk(b)); },
       Out().u64(0).u64(0).u64(0).u32(0).str("").u64(~0ull).b,
       "Chunk record is too short for its records: 18446744073709551615 bytes needed at byte 40 "
       "of 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.body), c.text);
}

TEST(McapRecords, Crc32MatchesTheStandardCheckValue) {
  const std::string check = "123456789";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(check.data()),
                                            check.size());
  // CRC-32 of "123456789" must equal the standard check value 0xCBF43926.
  EXPECT_EQ(base::crc32_update(0, bytes), 0xCBF43926u);
  base::Crc32 split;
  // Updating with two pieces must give the same value as one call over all nine bytes.
  split.update(bytes.first(4));
  split.update(bytes.subspan(4));
  EXPECT_EQ(split.value(), 0xCBF43926u);
}

}  // namespace
}  // namespace dravik::mcap
