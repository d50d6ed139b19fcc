// The shared summary read: what it lists per channel and for the file, the requests it makes,
// and the Header it reads on top of the summary scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/summary_read.hpp"
#include "mcap_driver.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::Bytes;
using testing::FileBuilder;
using testing::Out;
using testing::record;
using Requests = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// drive_scan answers the SummaryRead's requests from the file bytes. A scan failure returns early
// through DRAVIK_TRY; otherwise finish() builds the shared summary.
Result<std::shared_ptr<const FileSummary>> read_summary(
    const Bytes& file, const DecodeLimits& limits = native_limits(),
    const testing::DriveOptions& opt = {}) {
  // The read takes the file size up front; its requests are placed relative to it, such as the
  // footer at size − 37.
  SummaryRead read(file.size(), limits);
  DRAVIK_TRY(testing::drive_scan(read, file, limits, opt));
  return read.finish();
}

// Three channels: "/a" and "/b" share chunks, "/c" has its own last chunk, and "/quiet" has
// no message at all.
FileBuilder listed_file() {
  // The two-channel base gives channels 1 and 2 four messages each, spread over two zstd chunks,
  // with log times from 100 to 107.
  FileBuilder b = testing::two_channel_file("zstd", 2, 4);
  b.channel(3, 1, "/c", "cdr");
  b.channel(4, 1, "/quiet", "cdr");
  // The lz4 chunk holds only channel 3's two messages, at 500 and 510; the latter becomes the
  // file's end time.
  testing::ChunkSpec& last = b.chunk("lz4");
  last.message(3, 500, Bytes{0, 1, 0, 0, 1, 0, 0, 0});
  last.message(3, 510, Bytes{0, 1, 0, 0, 2, 0, 0, 0});
  b.profile = "ros2";
  b.library = "writer 1.0";
  // The attachment index and metadata index in the summary supply the names the scan lists.
  b.extra_summary_records.push_back(
      record(opcode::kAttachmentIndex,
             Out().u64(8).u64(0).u64(0).u64(0).u64(0).str("calibration.yaml").str("text/yaml").b));
  b.extra_summary_records.push_back(
      record(opcode::kMetadataIndex, Out().u64(8).u64(0).str("robot").b));
  return b;
}

TEST(SummaryReadTest, ListsEveryChannelAndTheFile) {
  // The listing must come out the same whether counts come from Statistics or are summed from the
  // message indexes.
  for (const bool statistics : {true, false}) {
    SCOPED_TRACE(statistics ? "counts from Statistics" : "counts from the message indexes");
    FileBuilder b = listed_file();
    b.statistics = statistics;
    const auto f = b.build();
    auto summary = read_summary(f.bytes);
    ASSERT_TRUE(summary) << summary.error().render();
    const FileInfo& info = (*summary)->info();
    EXPECT_EQ(info.profile, "ros2");
    EXPECT_EQ(info.library, "writer 1.0");
    // 4 + 4 + 2 = 10 messages in 3 chunks.
    EXPECT_EQ(info.message_count, 10u);
    EXPECT_EQ(info.chunk_count, 3u);
    // Compressions are counted per chunk: one lz4 and two zstd. They are not listed in the order
    // the chunks appear.
    EXPECT_EQ(info.compressions,
              (std::vector<std::pair<std::string, std::uint64_t>>{{"lz4", 1}, {"zstd", 2}}));
    if (!statistics) {  // the Statistics written here carry no times
      EXPECT_EQ(info.message_start_time, 100u);
      EXPECT_EQ(info.message_end_time, 510u);
    }
    EXPECT_EQ((*summary)->scan().attachment_names(), std::vector<std::string>{"calibration.yaml"});
    EXPECT_EQ((*summary)->scan().metadata_names(), std::vector<std::string>{"robot"});

    struct Want {
      std::uint16_t id;
      std::uint64_t messages, chunks;
      std::optional<std::uint64_t> first, last;
    };
    // The silent channel is still listed, with zero counts and no first or last time.
    const std::vector<Want> want = {
        {1, 4, 2, 100, 107}, {2, 4, 2, 100, 107}, {3, 2, 1, 500, 510}, {4, 0, 0, {}, {}}};
    const auto& channels = (*summary)->channels();
    ASSERT_EQ(channels.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(channels[i].id, want[i].id);
      EXPECT_EQ(channels[i].message_count, want[i].messages);
      EXPECT_EQ(channels[i].chunk_count, want[i].chunks);
      EXPECT_EQ(channels[i].first_log_time, want[i].first);
      EXPECT_EQ(channels[i].last_log_time, want[i].last);
    }
    const auto& chunks = (*summary)->chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].compression, "lz4");
    EXPECT_EQ(chunks[2].channel_counts, (ChannelCounts{{3, 2}}));
    EXPECT_EQ(chunks[0].channel_counts, (ChannelCounts{{1, 2}, {2, 2}}));
    const ChannelEntry& a = (*summary)->scan().channels().at(1);
    EXPECT_EQ(a.metadata, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  }
}

TEST(SummaryReadTest, AsksForTheHeaderBetweenTheMagicAndTheFooter) {
  const auto f = listed_file().build();
  Requests requests;
  testing::DriveOptions opt;
  opt.requests = &requests;
  ASSERT_TRUE(read_summary(f.bytes, native_limits(), opt));
  const std::uint64_t size = f.bytes.size();
  // The Header body is a 4-byte length and "ros2", then a 4-byte length and "writer 1.0": 4 + 4 +
  // 4 + 10 = 22.
  const std::uint64_t header_body = 4 + 4 + 4 + std::string("writer 1.0").size();
  ASSERT_GE(requests.size(), 5u);
  // Requests come in this order: 8 bytes at 0, the 9-byte record opening at 8, the Header body at
  // 17, the 37-byte footer at the end, then the summary section.
  EXPECT_EQ(requests[0], (std::pair<std::uint64_t, std::uint64_t>{0, 8}));
  EXPECT_EQ(requests[1], (std::pair<std::uint64_t, std::uint64_t>{8, 9}));
  EXPECT_EQ(requests[2], (std::pair<std::uint64_t, std::uint64_t>{17, header_body}));
  EXPECT_EQ(requests[3], (std::pair<std::uint64_t, std::uint64_t>{size - 37, 37}));
  EXPECT_EQ(requests[4].first, f.summary_start);

  // The same summary whatever the budget and piece size.
  Requests small;
  opt.requests = &small;
  // The tightest budget and pieces of at most 7 bytes force the read to stop and resume many
  // times.
  opt.budget = StepBudget{1, 1};
  opt.max_piece = 7;
  auto again = read_summary(f.bytes, native_limits(), opt);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->channels().size(), 4u);
  EXPECT_EQ((*again)->info().library, "writer 1.0");
}

TEST(SummaryReadTest, HeaderFaults) {
  {
    FileBuilder b = listed_file();
    b.write_header = false;  // the first record is a Chunk: nothing to list, nothing wrong
    auto summary = read_summary(b.build().bytes);
    ASSERT_TRUE(summary) << summary.error().render();
    EXPECT_FALSE((*summary)->info().profile);
    // The channels still come from the summary when there is no Header.
    EXPECT_EQ((*summary)->channels().size(), 4u);
  }
  {
    FileBuilder b = listed_file();
    // A 5000-byte library name pushes the Header body past the 4096-byte record limit, and the
    // error points at offset 8, where the Header starts.
    b.library = std::string(5000, 'x');
    DecodeLimits limits = native_limits();
    limits.max_outer_record_bytes = 4096;
    auto summary = read_summary(b.build().bytes, limits);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().code(), ErrorCode::resource_limit);
    EXPECT_EQ(summary.error().file_offset(), 8u);
  }
  {
    Bytes file = listed_file().build().bytes;
    const std::uint64_t length = file.size();  // the Header runs past the file's records
    // Writes the file size, little-endian, into the Header's 8-byte length at offsets 9 to 16; a
    // body that long cannot fit.
    for (int i = 0; i < 8; ++i) file[9 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    auto summary = read_summary(file);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().code(), ErrorCode::corrupt_input);
    EXPECT_EQ(summary.error().message(), "the Header record declares a body of " +
                                             std::to_string(length) +
                                             " bytes, past the end of the file's records");
  }
}

TEST(SummaryReadTest, CorruptChunkIndexesFailTheListingAsTheyFailAReads) {
  FileBuilder b = listed_file();
  b.edit_chunk_indexes = [](std::vector<testing::ChunkIndexSpec>& indexes) {
    // Chunk 1 claims chunk 0's start offset, and the listing and a channel read must fail with the
    // same rendered error.
    indexes[1].chunk_start_offset = indexes[0].chunk_start_offset;
  };
  const auto f = b.build();
  auto summary = read_summary(f.bytes);
  ASSERT_FALSE(summary);
  auto plan = testing::scan_and_select(f.bytes, ChannelIdSelector{1});
  ASSERT_FALSE(plan);
  EXPECT_EQ(summary.error().render(), plan.error().render());
}

// What a read of the whole summary finds, by the rules reads apply, with the context each rule
// knows; a read of the file fails with the first finding that refuses reads, listing or not.
TEST(SummaryReadTest, FindingsCarryTheirContextAndMatchTheReadsVerdict) {
  struct Expected {
    FindingKind kind;
    bool refuses;
    std::optional<std::uint64_t> ordinal;  // the chunk, whose start offset is the file offset
    std::optional<std::uint16_t> channel;
  };
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> edit;
    std::vector<Expected> expected;
  };
  using Indexes = std::vector<testing::ChunkIndexSpec>;
  // Chunk 2 starts a byte early (and ends where it did), or lies 200 bytes later with its
  // message indexes, into the summary section.
  auto overlap = [](Indexes& v) {
    v[2].chunk_start_offset -= 1;
    v[2].chunk_length += 1;
  };
  auto outside = [](Indexes& v) {
    v[2].chunk_start_offset += 200;
    for (auto& entry : v[2].message_index_offsets) entry.second += 200;
  };
  // A start time after the chunk's own end time is a time-order finding.
  auto late_start = [](Indexes& v) { v[0].message_start_time = v[0].message_end_time + 1; };
  // One extra message for channel 2 makes the Statistics disagree with the message indexes.
  auto channel_2 = [](testing::StatisticsSpec& s) { s.channel_message_counts[2] += 1; };
  const std::vector<Case> cases = {
      {"clean", [](FileBuilder&) {}, {}},
      {"overlapping chunks",
       [&](FileBuilder& b) { b.edit_chunk_indexes = overlap; },
       {{FindingKind::chunk_overlap, true, 2, std::nullopt}}},
      {"chunk outside the data section",
       [&](FileBuilder& b) { b.edit_chunk_indexes = outside; },
       {{FindingKind::chunk_outside_data, true, 2, std::nullopt}}},
      {"statistics mismatch",
       [&](FileBuilder& b) { b.edit_statistics = channel_2; },
       {{FindingKind::statistics_channel, true, std::nullopt, 2}}},
      {"statistics total and channel",
       [](FileBuilder& b) {
         b.edit_statistics = [](testing::StatisticsSpec& s) {
           s.message_count += 2;
           s.channel_message_counts[1] += 2;
         };
       },
       {{FindingKind::statistics_total, true, std::nullopt, std::nullopt},
        {FindingKind::statistics_channel, true, std::nullopt, 1}}},
      {"unknown channel and a gap after one chunk",
       [](FileBuilder& b) {
         // Three extra bytes leave chunk 0's message index short of a whole number of entries, and
         // chunk 2's index then names channel 7, which no Channel record defines.
         b.chunks[0].message_index_padding = {1, 0xff, 0xff};
         b.edit_chunk_indexes = [](Indexes& v) { v[2].message_index_offsets[0].first = 7; };
       },
       // The gap leaves chunk 0 uncounted, so the Statistics are not held against the rest.
       {{FindingKind::message_index_not_contiguous, true, 0, 1},
        {FindingKind::unknown_channel, true, 2, 7}}},
      {"times out of order, which reads do not refuse",
       [&](FileBuilder& b) { b.edit_chunk_indexes = late_start; },
       {{FindingKind::chunk_time_order, false, 0, std::nullopt}}},
      {"every fault at once, in chunk order and then the statistics",
       [&](FileBuilder& b) {
         b.edit_chunk_indexes = [&](Indexes& v) {
           late_start(v);
           overlap(v);
           // A compressed size larger than the chunk's length is a finding that does not refuse
           // reads.
           v[1].compressed_size = v[1].chunk_length + 1;
         };
         b.edit_statistics = channel_2;
       },
       {{FindingKind::chunk_time_order, false, 0, std::nullopt},
        {FindingKind::chunk_compressed_size, false, 1, std::nullopt},
        {FindingKind::chunk_overlap, true, 2, std::nullopt},
        {FindingKind::statistics_channel, true, std::nullopt, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = testing::two_channel_file();
    c.edit(b);
    const auto f = b.build();
    // The scan is driven directly so that finish can take FindingPolicy::keep and return every
    // finding instead of failing on one.
    SummaryRead read(f.bytes.size(), native_limits());
    ASSERT_TRUE(testing::drive_scan(read, f.bytes, native_limits(), {}));
    auto kept = read.finish(FindingPolicy::keep);
    ASSERT_TRUE(kept) << kept.error().render();
    const SummaryFindings& findings = (*kept)->findings();
    ASSERT_EQ(findings.size(), c.expected.size());
    for (std::size_t i = 0; i < findings.size(); ++i) {
      SCOPED_TRACE(finding_kind_name(c.expected[i].kind));
      const SummaryFinding& got = findings[i];
      const Expected& want = c.expected[i];
      EXPECT_EQ(got.kind, want.kind);
      EXPECT_EQ(got.refuses_reads, want.refuses);
      EXPECT_EQ(got.error.code(), ErrorCode::corrupt_input);
      EXPECT_EQ(got.error.chunk_ordinal(), want.ordinal) << got.error.render();
      EXPECT_EQ(got.error.channel_id(), want.channel) << got.error.render();
      // A finding about a chunk carries that chunk's start offset as its file offset, while
      // Statistics findings carry no offset.
      if (want.ordinal) {
        EXPECT_EQ(got.error.file_offset(), f.chunk_indexes[*want.ordinal].chunk_start_offset);
      } else {
        EXPECT_EQ(got.error.file_offset(), std::nullopt);
      }
    }
    // The same verdict from the listing and from a read: the first refusal, or none.
    const SummaryFinding* refusal = first_refusal(findings);
    auto listed = read_summary(f.bytes);
    auto plan = testing::scan_and_select(f.bytes, ChannelIdSelector{1});
    // Refusals that are layouts the format allows hand the summary over, saying that reads
    // must scan instead.
    const bool layouts_only = std::ranges::all_of(findings, [](const SummaryFinding& f) {
      return !f.refuses_reads || f.kind == FindingKind::message_index_not_contiguous ||
             f.kind == FindingKind::unknown_channel;
    });
    // With no refusal, both paths succeed and the default finish reports the same findings.
    if (refusal == nullptr) {
      ASSERT_TRUE(listed) << listed.error().render();
      EXPECT_EQ((*listed)->findings().size(), findings.size());
      EXPECT_TRUE(plan) << plan.error().render();
    } else if (layouts_only) {
      ASSERT_TRUE(listed) << listed.error().render();
      // index_gap holds the message of the first refusal.
      EXPECT_EQ((*listed)->info().index_gap, refusal->error.message());
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().render(), refusal->error.render());
    } else {
      // Any other refusal fails the listing and the read with the same rendered error.
      ASSERT_FALSE(listed);
      ASSERT_FALSE(plan);
      EXPECT_EQ(listed.error().render(), refusal->error.render());
      EXPECT_EQ(plan.error().render(), refusal->error.render());
    }
  }
}

// Layouts the format allows whose summary does not locate every message: the summary is handed
// over saying why, and reads from it still refuse, so a caller scans the data section.
TEST(SummaryReadTest, IntactSummariesThatLocateTooLittleSayWhy) {
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> edit;
    std::string gap;
  };
  // In the padded case, 50 = 15 + 2 × 16 + 3: the three padding bytes break the entry size.
  const std::vector<Case> cases = {
      {"clean", [](FileBuilder&) {}, ""},
      {"message indexes with fields a later version added",
       [](FileBuilder& b) { b.chunks[1].message_index_padding = {1, 0xff, 0xff}; },
       "the message index of channel 1 spans 50 bytes, which is not 15 bytes plus whole 16-byte "
       "entries, so the message indexes after this chunk are not contiguous"},
      {"a channel whose schema only the data section holds",
       [](FileBuilder& b) { b.summary_schemas.clear(); },
       "channel 1 references schema 1, which the summary does not define"},
      {"chunk indexes without message indexes",
       [](FileBuilder& b) {
         b.edit_chunk_indexes = [](std::vector<testing::ChunkIndexSpec>& v) {
           for (auto& ci : v) ci.message_index_offsets.clear();
         };
       },
       "the chunk at 29 has no message index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = testing::two_channel_file();
    c.edit(b);
    const auto f = b.build();
    auto summary = read_summary(f.bytes);
    ASSERT_TRUE(summary) << summary.error().render();
    // An empty gap means the summary locates every message.
    EXPECT_EQ((*summary)->info().index_gap, c.gap);
    if (!c.gap.empty()) {
      EXPECT_FALSE(select_channel((*summary)->scan(), ChannelIdSelector{1}));
    }
  }
}

TEST(SummaryReadTest, ServesReadsUnderLimitsAsWide) {
  const auto f = listed_file().build();
  DecodeLimits limits = native_limits();
  limits.max_channels = 100;
  auto summary = read_summary(f.bytes, limits);
  ASSERT_TRUE(summary);
  // serves holds for the same file size under the same limits or under native ones. It fails for a
  // different size, or once max_channels drops to 99.
  EXPECT_TRUE((*summary)->serves(f.bytes.size(), limits));
  EXPECT_TRUE((*summary)->serves(f.bytes.size(), native_limits()));
  EXPECT_FALSE((*summary)->serves(f.bytes.size() + 1, limits));
  DecodeLimits narrower = limits;
  narrower.max_channels = 99;
  EXPECT_FALSE((*summary)->serves(f.bytes.size(), narrower));
}

}  // namespace
}  // namespace dravik::mcap
