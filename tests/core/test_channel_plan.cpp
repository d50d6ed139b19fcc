// Channel selection: which channel a selector picks, the errors of a summary a read of it
// refuses, and the chunks a row range or time window keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravik/mcap/channel_plan.hpp"
#include "mcap_driver.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::BuiltFile;
using testing::FileBuilder;
using testing::scan_and_select;
using testing::two_channel_file;

// Compares both the code and the exact message, and streams the rendered error on a mismatch so
// the failure output shows the whole diagnostic.
void expect_error(const Error& e, ErrorCode code, std::string_view message) {
  EXPECT_EQ(e.code(), code) << e.render();
  EXPECT_EQ(e.message(), message) << e.render();
}

// One table row for SelectChannelErrors: an edit applied to a fresh two-channel fixture before
// building, the selector to scan with, and the error expected back. An empty message skips the
// text check, but the three optionals are always compared exactly, so nullopt asserts that the
// error carries no channel, schema or chunk ordinal.
struct SelectCase {
  const char* name;
  std::function<void(FileBuilder&)> edit;
  ChannelSelector selector;
  ErrorCode code;
  std::string message;
  std::optional<std::uint16_t> channel;
  std::optional<std::uint16_t> schema;
  std::optional<std::uint64_t> ordinal;
};

// Every case must make scan_and_select fail. With its defaults the fixture indexes 12 messages, 6
// of them on channel 1, which is where the counts in the Statistics messages come from: adding one
// to the total gives 13 against 12. For "overlap", pulling chunk 2's start back one byte puts it
// inside chunk 1's range. For "inside magic", offset 7 falls within the leading magic. Both report
// the ordinal of the chunk that was edited.
TEST(ChannelPlan, SelectChannelErrors) {
  // Cases that need the fixture exactly as built use this no-op edit.
  auto none = [](FileBuilder&) {};
  const std::vector<SelectCase> cases = {
      {"absent selector",
       none,
       {},
       ErrorCode::ambiguous_channel,
       "the file defines 2 channels, so the request must select one"},
      {"unknown id", none, ChannelIdSelector{9}, ErrorCode::unknown_channel,
       "the file defines no channel 9", 9},
      {"unknown topic", none, TopicSelector{"/z\"", std::nullopt}, ErrorCode::unknown_channel,
       "no channel of the file has topic \"/z\\\"\""},
      {"topic on schema", none, TopicSelector{"/a", "other"}, ErrorCode::unknown_channel,
       "no channel of the file has topic \"/a\" on schema \"other\""},
      {"ambiguous topic", [](FileBuilder& b) { b.channel(3, 1, "/a", "cdr"); },
       TopicSelector{"/a", std::nullopt}, ErrorCode::ambiguous_channel,
       "channels 1, 3 of the file all have topic \"/a\""},
      {"schema 0", [](FileBuilder& b) { b.channel(3, 0, "/c", "cdr"); }, ChannelIdSelector{3},
       ErrorCode::unsupported_mcap_layout,
       "channel 3 names schema 0, which means no schema, so its message bytes have no declared "
       "type",
       3},
      {"schema missing", [](FileBuilder& b) { b.channel(3, 4, "/c", "cdr"); }, ChannelIdSelector{3},
       ErrorCode::unsupported_mcap_layout,
       "channel 3 references schema 4, which the summary does not define", 3, 4},
      {"no encoding", [](FileBuilder& b) { b.channel(3, 1, "/c", ""); }, ChannelIdSelector{3},
       ErrorCode::unsupported_encoding, "the channel declares no message encoding", 3},
      {"no chunk index", [](FileBuilder& b) { b.edit_chunk_indexes = [](auto& v) { v.clear(); }; },
       ChannelIdSelector{1}, ErrorCode::unsupported_mcap_layout,
       "the summary has no ChunkIndex records, so the file's chunks cannot be found"},
      {"overlap",
       [](FileBuilder& b) { b.edit_chunk_indexes = [](auto& v) { v[2].chunk_start_offset -= 1; }; },
       ChannelIdSelector{1}, ErrorCode::corrupt_input,
       "chunk index ranges overlap, or one starts inside the leading magic", std::nullopt,
       std::nullopt, 2},
      {"inside magic",
       [](FileBuilder& b) { b.edit_chunk_indexes = [](auto& v) { v[0].chunk_start_offset = 7; }; },
       ChannelIdSelector{1}, ErrorCode::corrupt_input,
       "chunk index ranges overlap, or one starts inside the leading magic", std::nullopt,
       std::nullopt, 0},
      {"chunk end overflows",
       [](FileBuilder& b) { b.edit_chunk_indexes = [](auto& v) { v[1].chunk_length = ~0ull; }; },
       ChannelIdSelector{1}, ErrorCode::corrupt_input, "a chunk index's chunk range end overflows",
       std::nullopt, std::nullopt, 1},
      {"statistics total",
       [](FileBuilder& b) { b.edit_statistics = [](auto& s) { s.message_count += 1; }; },
       ChannelIdSelector{1}, ErrorCode::corrupt_input,
       "the summary's Statistics record counts 13 messages, but the chunk indexes' message "
       "indexes account for 12"},
      {"statistics per channel",
       [](FileBuilder& b) {
         // Moves one count from channel 1 to channel 5, so the total still matches the indexes.
         // Only the per-channel comparison can fail, and it reports channel 1 with 5 counted
         // against 6 indexed.
         b.edit_statistics = [](auto& s) {
           s.channel_message_counts[1] -= 1;
           s.channel_message_counts[5] = 1;
         };
       },
       ChannelIdSelector{1}, ErrorCode::corrupt_input,
       "the summary's Statistics record counts 5 messages on channel 1, but the chunk indexes' "
       "message indexes account for 6",
       1},
      {"index names unknown channel",
       [](FileBuilder& b) {
         // Renames chunk 1's first message index to channel 7, which is not defined. The error
         // carries channel 7 and chunk ordinal 1.
         b.edit_chunk_indexes = [](auto& v) { v[1].message_index_offsets[0].first = 7; };
       },
       ChannelIdSelector{1}, ErrorCode::corrupt_input,
       "a chunk index names channel 7, which the summary does not define", 7, std::nullopt, 1},
      {"shared offset",
       [](FileBuilder& b) {
         // Points the second message index of chunk 0 at the first one's offset. The text is
         // checked in SpanMessagesNameTheRegion because it contains an offset known only after
         // building.
         b.edit_chunk_indexes = [](auto& v) {
           v[0].message_index_offsets[1].second = v[0].message_index_offsets[0].second;
         };
       },
       ChannelIdSelector{1}, ErrorCode::corrupt_input, "", 1, std::nullopt, 0},
      {"index outside region",
       [](FileBuilder& b) {
         // Moves the first message index of chunk 0 one byte back, so it no longer starts inside
         // the region its chunk index describes.
         b.edit_chunk_indexes = [](auto& v) { v[0].message_index_offsets[0].second -= 1; };
       },
       ChannelIdSelector{1}, ErrorCode::corrupt_input, "", 1, std::nullopt, 0},
      {"region past summary",
       [](FileBuilder& b) {
         // Lengthens chunk 2's message index region by 200 bytes so that it runs past where the
         // summary begins.
         b.edit_chunk_indexes = [](auto& v) { v[2].message_index_length += 200; };
       },
       ChannelIdSelector{1}, ErrorCode::corrupt_input, "", std::nullopt, std::nullopt, 2},
      {"message index gap",
       [](FileBuilder& b) { b.chunks[1].message_index_padding = {1, 0xff, 0xff}; },
       ChannelIdSelector{2}, ErrorCode::corrupt_input, "", 1, std::nullopt, 1},
      {"no message index without statistics",
       [](FileBuilder& b) {
         // Without Statistics, and with no chunk index naming any message index, nothing gives
         // per-channel counts, so selection refuses the layout instead of reporting zero rows.
         // EmptyIndexesAndZeroMessageStatistics covers the accepted case, where Statistics count
         // zero.
         b.statistics = false;
         b.edit_chunk_indexes = [](auto& v) {
           for (auto& ci : v) {
             ci.message_index_offsets.clear();
           }
         };
       },
       ChannelIdSelector{1}, ErrorCode::unsupported_mcap_layout,
       "the file's chunk indexes name no message index, so the messages of each channel cannot "
       "be counted"},
  };
  // Each case rebuilds from scratch so that no edit leaks into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = two_channel_file();
    c.edit(b);
    const BuiltFile f = b.build();
    auto plan = scan_and_select(f.bytes, c.selector);
    ASSERT_FALSE(plan);
    const Error& e = plan.error();
    EXPECT_EQ(e.code(), c.code) << e.render();
    if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.channel_id(), c.channel) << e.render();
    EXPECT_EQ(e.schema_id(), c.schema) << e.render();
    EXPECT_EQ(e.chunk_ordinal(), c.ordinal) << e.render();
    // When an ordinal is expected, the error's file offset must be that chunk's start offset as
    // written in the built chunk indexes.
    if (c.ordinal) EXPECT_EQ(e.file_offset(), f.chunk_indexes[*c.ordinal].chunk_start_offset);
  }
}

// Three padding bytes after chunk 1's message index stretch the region to 50 bytes. Since 50 - 15
// = 35 is not a multiple of 16, the region cannot be a header plus whole entries.
TEST(ChannelPlan, SpanMessagesNameTheRegion) {
  FileBuilder b = two_channel_file();
  b.chunks[1].message_index_padding = {1, 0xff, 0xff};
  auto plan = scan_and_select(b.build().bytes, ChannelIdSelector{1});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "the message index of channel 1 spans 50 bytes, which is not 15 bytes plus whole "
            "16-byte entries, so the message indexes after this chunk are not contiguous");

  // Reassigning b starts over from the plain fixture, which drops the padding edit.
  b = two_channel_file();
  b.edit_chunk_indexes = [](auto& v) {
    v[0].message_index_offsets[1].second = v[0].message_index_offsets[0].second;
  };
  const BuiltFile f = b.build();
  plan = scan_and_select(f.bytes, ChannelIdSelector{1});
  ASSERT_FALSE(plan);
  // The shared offset in the message is read from the built chunk indexes, because it depends on
  // the layout the builder produced.
  EXPECT_EQ(plan.error().message(),
            "two message indexes of one chunk share the offset " +
                std::to_string(f.chunk_indexes[0].message_index_offsets[0].second));
}

TEST(ChannelPlan, EmptyIndexesAndZeroMessageStatistics) {
  // A MessageIndex with no entries counts 0 and still names its channel.
  FileBuilder b = two_channel_file("", 1, 2);
  // operator[] creates an empty entry list for channel 3, so chunk 0 writes a MessageIndex with no
  // entries for it.
  b.chunks[0].index[3];  // channel 3: an empty MessageIndex
  b.channel(3, 1, "/c", "cdr");
  auto plan = scan_and_select(b.build().bytes, ChannelIdSelector{3});
  ASSERT_TRUE(plan) << plan.error().render();
  EXPECT_EQ(plan->total_rows, 0u);
  EXPECT_TRUE(plan->chunks.empty());  // a plan keeps only the chunks holding its rows
  // The chunk still keeps a count for each of the 3 indexed channels, including channel 3 with 0,
  // even though the plan drops the chunk.
  EXPECT_EQ(plan->file->chunks[0].channel_counts.size(), 3u);

  // No message index at all, but Statistics say there are no messages: 0 rows.
  FileBuilder empty = two_channel_file("", 1, 0);
  auto none = scan_and_select(empty.build().bytes, ChannelIdSelector{1});
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_EQ(none->total_rows, 0u);
}

TEST(ChannelPlan, RowRangeAndChunkSelection) {
  // Three chunks with 2 rows of channel 1 each; log times 100..111.
  auto plan = scan_and_select(two_channel_file("", 3, 4).build().bytes, ChannelIdSelector{1});
  ASSERT_TRUE(plan) << plan.error().render();
  ASSERT_EQ(plan->total_rows, 6u);
  // Row ranges are half-open: {0, 6} ends exactly at the 6 rows and passes, while {0, 7} fails
  // with invalid_input and names the channel.
  EXPECT_TRUE(check_row_number_range(*plan, RowNumberRange{0, 6}));
  auto past = check_row_number_range(*plan, RowNumberRange{0, 7});
  ASSERT_FALSE(past);
  expect_error(past.error(), ErrorCode::invalid_input,
               "the row number range ends at 7, past the 6 rows the channel holds");
  EXPECT_EQ(past.error().channel_id(), 1);

  // Reduces a chunk selection to its ordinals so that selections compare as plain vectors.
  auto offsets = [](const std::vector<ChunkEntry>& v) {
    std::vector<std::uint64_t> o;
    for (const auto& c : v) o.push_back(c.ordinal);
    return o;
  };
  using V = std::vector<std::uint64_t>;
  constexpr auto log = TimestampKind::message_log_time;
  // With rows 0-1, 2-3 and 4-5 in chunks 0, 1 and 2, the range {2, 4} is exactly chunk 1. The
  // range {1, 3} touches the last row of chunk 0 and the first of chunk 1. The empty range {3, 3}
  // keeps nothing.
  EXPECT_EQ(offsets(select_chunks(*plan, std::nullopt, log, 0, std::nullopt)), (V{0, 1, 2}));
  EXPECT_EQ(offsets(select_chunks(*plan, std::nullopt, log, 0, RowNumberRange{2, 4})), (V{1}));
  EXPECT_EQ(offsets(select_chunks(*plan, std::nullopt, log, 0, RowNumberRange{1, 3})), (V{0, 1}));
  EXPECT_EQ(offsets(select_chunks(*plan, std::nullopt, log, 0, RowNumberRange{3, 3})), (V{}));
  // Chunk times: 100..103, 104..107, 108..111.
  EXPECT_EQ(offsets(select_chunks(*plan, TimeWindow{104, 107}, log, 0, std::nullopt)), (V{1}));
  // An open start with an end of 103 keeps only chunk 0, whose times end at 103.
  EXPECT_EQ(offsets(select_chunks(*plan, TimeWindow{std::nullopt, 103}, log, 0, std::nullopt)),
            (V{0}));
  // With a 1000 offset the window 1104..1107 again matches only chunk 1, so the offset moves the
  // chunk times and the window together.
  EXPECT_EQ(offsets(select_chunks(*plan, TimeWindow{1104, 1107}, log, 1000, std::nullopt)), (V{1}));
  // Other kinds never drop a chunk by time.
  EXPECT_EQ(
      offsets(select_chunks(*plan, TimeWindow{0, 1}, TimestampKind::schema_field, 0, std::nullopt)),
      (V{0, 1, 2}));
  // The window 0..1 lies before every chunk's log times, yet with publish time as the kind all
  // three chunks are still kept.
  EXPECT_EQ(offsets(select_chunks(*plan, TimeWindow{0, 1}, TimestampKind::message_publish_time, 0,
                                  std::nullopt)),
            (V{0, 1, 2}));
  // Shifted past the signed range, chunks 1 and 2 have unusable times and are kept.
  EXPECT_EQ(offsets(select_chunks(*plan, TimeWindow{0, 1}, log, INT64_MAX - 105, std::nullopt)),
            (V{1, 2}));
}

}  // namespace
}  // namespace dravik::mcap
