/*
 * Tests chunk_first_rows, which gives each chunk, for every channel in it, the number of that
 * channel's messages in all earlier chunks, that is, the row at which the channel's numbering
 * starts in that chunk. A count that overflows is reported as corrupt input, with the chunk's
 * ordinal, its offset and the channel.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "dravik/mcap/row_numbering.hpp"

namespace dravik::mcap {
namespace {

// The start offset is 100 × (ordinal + 1), so an error's file offset shows which chunk it names:
// 300 is ordinal 2.
ChunkEntry chunk(std::uint64_t ordinal, ChannelCounts counts) {
  ChunkEntry entry;
  entry.ordinal = ordinal;
  entry.chunk_start_offset = 100 * (ordinal + 1);
  entry.channel_counts = std::move(counts);
  return entry;
}

TEST(ChunkFirstRows, EachChannelCountsOnFromItsEarlierChunks) {
  // Channel 3 skips the middle chunk; channel 9 only appears in it; a bare run of records
  // numbers like a chunk.
  std::vector<ChunkEntry> chunks = {chunk(0, {{1, 4}, {3, 2}}), chunk(1, {{1, 5}, {9, 7}}),
                                    chunk(2, {{1, 1}, {3, 6}})};
  chunks[2].bare_records = true;
  auto firsts = chunk_first_rows(chunks);
  ASSERT_TRUE(firsts.has_value()) << firsts.error().render();
  // Channel 1 counts 4 and then 5, so it starts at 0, 4 and 9. Channel 3 skips chunk 1, so it
  // starts at 2 in chunk 2. Channel 9 starts at 0.
  const std::vector<ChannelCounts> expected = {
      {{1, 0}, {3, 0}}, {{1, 4}, {9, 0}}, {{1, 9}, {3, 2}}};
  EXPECT_EQ(*firsts, expected);
  EXPECT_TRUE(chunk_first_rows({})->empty());
}

TEST(ChunkFirstRows, AnOverflowingCountIsCorruptInputWhereItHappens) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // max + 0 still fits after chunk 1, so channel 2 overflows only when chunk 2 adds 1; channel 5
  // is unaffected.
  const std::vector<ChunkEntry> chunks = {chunk(0, {{2, huge}}), chunk(1, {{2, 0}, {5, 1}}),
                                          chunk(2, {{2, 1}})};
  auto firsts = chunk_first_rows(chunks);
  ASSERT_FALSE(firsts.has_value());
  EXPECT_EQ(firsts.error().code(), ErrorCode::corrupt_input);
  EXPECT_EQ(firsts.error().message(), "the channel's message count overflows");
  EXPECT_EQ(firsts.error().chunk_ordinal(), 2u);
  EXPECT_EQ(firsts.error().file_offset(), 300u);
  EXPECT_EQ(firsts.error().channel_id(), 2);
}

}  // namespace
}  // namespace dravik::mcap
