/*
 * Tests the incremental MCAP summary scan and the channel plan chosen from it, on generated files
 * and on an optional conformance corpus. Most tests build a file with the shared FileBuilder, run
 * a SummaryScan through the shared driver or by hand, and compare the plan, the error code, the
 * exact message and the file offset. The driver's options record each byte request, cap how many
 * bytes each feed carries, and count yields, so one file can be scanned under many splits and
 * budgets. Generated-file tests need no external data, while the conformance tests skip when the
 * data directory is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "dravik/base/text.hpp"
#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/summary_scan.hpp"
#include "mcap_driver.hpp"
#include "mcap_writer.hpp"

namespace dravik::mcap {
namespace {

using testing::BuiltFile;
using testing::Bytes;
using testing::ChunkIndexSpec;
using testing::DriveOptions;
using testing::FileBuilder;
using testing::Out;
using testing::record;
using testing::scan_and_select;
using testing::two_channel_file;

// Builds a scan sized to the whole file and runs it to the end with the shared driver under the
// same limits and options. Callers get either the finished scan or the error the driver stopped
// on, which is what every error-path test inspects.
Result<SummaryScan> scan_file(const Bytes& file, const DecodeLimits& limits = native_limits(),
                              const DriveOptions& opt = {}) {
  SummaryScan scan(file.size(), limits);
  DRAVIK_TRY(testing::drive_scan(scan, file, limits, opt));
  return scan;
}

// Compares code and message exactly rather than by prefix, so any change of wording in the
// scanner's errors must be mirrored here. The rendered error is printed when either check fails.
void expect_error(const Error& e, ErrorCode code, std::string_view message) {
  EXPECT_EQ(e.code(), code) << e.render();
  EXPECT_EQ(e.message(), message) << e.render();
}

// The plan's observable shape, for comparing runs.
std::vector<std::uint64_t> shape(const ChannelPlan& p) {
  // Flattens the parts of a plan that must not depend on how bytes were delivered: channel id,
  // total rows, chunk count, then per chunk its ordinal, start offset, length, first row, row
  // count and how many channels the file's chunk entry counts. Two plans with equal vectors agree
  // on all of these.
  std::vector<std::uint64_t> s{p.channel_id, p.total_rows, p.chunks.size()};
  for (const auto& c : p.chunks) {
    s.insert(s.end(), {c.ordinal, c.chunk_start_offset, c.chunk_length, c.first_row, c.row_count,
                       p.file->chunks[c.ordinal].channel_counts.size()});
  }
  return s;
}

TEST(FileScan, RequestsInOrderAndPlanCounts) {
  // Judging by the row counts checked below, this builds 3 chunks of 5 messages each that
  // alternate channels 1 and 2, so channel 2 gets 2 rows per chunk and 6 in total.
  const BuiltFile f = two_channel_file("", 3, 5).build();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
  DriveOptions opt;
  opt.requests = &requests;
  opt.max_piece = 40;
  auto plan = scan_and_select(f.bytes, ChannelIdSelector{2}, native_limits(), opt);
  ASSERT_TRUE(plan) << plan.error().render();

  const std::uint64_t size = f.bytes.size();
  ASSERT_GE(requests.size(), 3u);
  // The scan first asks for the 8-byte leading magic, then for the last 37 bytes: a 29-byte Footer
  // record (1 opcode, 8 length, 20 body) plus the 8-byte trailing magic.
  EXPECT_EQ(requests[0], std::make_pair(std::uint64_t{0}, std::uint64_t{8}));
  EXPECT_EQ(requests[1], std::make_pair(size - 37, std::uint64_t{37}));
  std::uint64_t next = f.summary_start;
  // Every later request must continue exactly where the previous one ended, starting at the
  // Footer's summary_start, and respect the 40-byte piece cap. Once all requests are summed, the
  // summary must end right where the Footer begins.
  for (std::size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].first, next);
    EXPECT_LE(requests[i].second, 40u);
    next += requests[i].second;
  }
  EXPECT_EQ(next, size - 37);

  EXPECT_EQ(plan->channel.topic, "/b");
  EXPECT_EQ(plan->schema.name, "pkg/msg/T");
  EXPECT_EQ(plan->total_rows, 6u);
  ASSERT_EQ(plan->chunks.size(), 3u);
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const ChunkEntry& c = plan->chunks[i];
    EXPECT_EQ(c.ordinal, i);
    EXPECT_EQ(c.first_row, first);
    // Channel 1 therefore has 3 messages per chunk and channel 2 has 2, which is exactly the pair
    // of counts checked next.
    EXPECT_EQ(c.row_count, 2u);  // messages alternate 1, 2, 1, 2, 1 inside each chunk
    const ChannelCounts& counts = plan->file->chunks[c.ordinal].channel_counts;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], std::make_pair(std::uint16_t{1}, std::uint64_t{3}));
    EXPECT_EQ(counts[1], std::make_pair(std::uint16_t{2}, std::uint64_t{2}));
    // first_row is the running total of earlier chunks' rows, so the chunks start at rows 0, 2 and
    // 4.
    first += c.row_count;
  }
}

TEST(FileScan, SameResultWhateverTheSplitsAndBudgets) {
  // A compressed file with 4 chunks, scanned once with default options to get the reference plan.
  const BuiltFile f = two_channel_file("zstd", 4, 3).build();
  auto reference = scan_and_select(f.bytes, ChannelIdSelector{1});
  ASSERT_TRUE(reference) << reference.error().render();
  // A fixed seed keeps the random piece sizes identical from run to run, so a failure reproduces.
  std::mt19937 rng(7);
  struct Case {
    StepBudget budget;
    std::uint64_t piece;
  };
  // The budgets range from one record per step to very large budgets, and the piece sizes from
  // single bytes to 64 KiB. Every combination must still yield the reference shape.
  const Case cases[] = {{{1, 1}, 1},
                        {{1, 1u << 30}, 65536},
                        {{1u << 20, 1}, 3},
                        {{2, 100}, 17},
                        {{4096, 8u << 20}, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    DriveOptions opt;
    opt.budget = c.budget;
    opt.max_piece = c.piece;
    std::uint64_t yields = 0;
    opt.yields = &yields;
    auto plan = scan_and_select(f.bytes, ChannelIdSelector{1}, native_limits(), opt);
    ASSERT_TRUE(plan) << plan.error().render();
    // The summary holds 8 records, so with one record allowed per step the driver must report at
    // least 7 yields.
    EXPECT_EQ(shape(*plan), shape(*reference));
    // Summary: 1 schema, 2 channels, 1 statistics, 4 chunk indexes.
    if (c.budget.records == 1) EXPECT_GE(yields, 7u);
  }
  // Random piece sizes.
  for (int round = 0; round < 5; ++round) {
    SummaryScan scan(f.bytes.size(), native_limits());
    std::uniform_int_distribution<int> piece(1, 50);
    bool done = false;
    while (!done) {
      // Drives the scan by hand with a records budget from 1 to 3 per step, without the shared
      // driver.
      StepBudget budget{static_cast<std::uint32_t>(piece(rng) % 3 + 1), 1u << 20};
      auto r = scan.next_request(budget);
      ASSERT_TRUE(r) << r.error().render();
      switch (r->kind) {
        case ScanRequest::Kind::finished:
          done = true;
          break;
        case ScanRequest::Kind::yield:
          break;
        // An exact request has to be answered with precisely the bytes asked for. A range request,
        // handled next, may be answered with any non-empty prefix, here 1 to 50 bytes.
        case ScanRequest::Kind::exact:
          ASSERT_TRUE(scan.feed(r->offset, std::span(f.bytes).subspan(r->offset, r->length)));
          break;
        case ScanRequest::Kind::range: {
          const std::uint64_t n = std::min<std::uint64_t>(r->length, piece(rng));
          ASSERT_TRUE(scan.feed(r->offset, std::span(f.bytes).subspan(r->offset, n)));
          break;
        }
      }
    }
    auto plan = select_channel(scan, ChannelIdSelector{1});
    ASSERT_TRUE(plan);
    EXPECT_EQ(shape(*plan), shape(*reference));
  }
}

// A file with magic, a Footer and magic: 45 bytes.
Bytes minimal_file(std::uint64_t summary_start, std::uint64_t summary_offset_start = 0) {
  // Layout: magic at 0..7, Footer at 8 (opcode, length 20, summary_start, summary_offset_start,
  // CRC 0), and magic at 37..44, for 8 + 29 + 8 = 45 bytes. A summary_start of 8 means an empty
  // summary sitting right at the Footer, while 0 means the file has no summary at all.
  Out o;
  o.raw(Bytes(kMcapMagic.begin(), kMcapMagic.end()));
  o.u8(opcode::kFooter).u64(20).u64(summary_start).u64(summary_offset_start).u32(0);
  o.raw(Bytes(kMcapMagic.begin(), kMcapMagic.end()));
  return o.b;
}

TEST(FileScan, FileEndsAndFooter) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    ErrorCode code;
    const char* message;
    std::optional<std::uint64_t> offset;
  };
  const Case cases[] = {
      {"44 bytes", [] { return Bytes(44, 0); }, ErrorCode::corrupt_input,
       "a file of 44 bytes cannot hold the MCAP magic at both ends and a Footer record",
       std::nullopt},
      {"no summary", [] { return minimal_file(0); }, ErrorCode::unsupported_mcap_layout,
       "the file has no summary section, so its chunks cannot be found without reading its "
       "whole data section",
       std::nullopt},
      {"leading magic",
       [] {
         // Corrupts the second byte of the leading magic, so the error is reported at offset 0.
         Bytes b = minimal_file(8);
         b[1] = 'm';
         return b;
       },
       ErrorCode::corrupt_input, "the file does not begin with the MCAP magic", 0},
      {"trailing magic",
       [] {
         Bytes b = minimal_file(8);
         // Corrupts the last byte, so the error is reported where the trailing magic starts: 45 -
         // 8 = 37.
         b.back() = 0;
         return b;
       },
       ErrorCode::corrupt_input, "the file does not end with the MCAP magic", 37},
      {"footer opcode",
       [] {
         Bytes b = minimal_file(8);
         // Replaces the Footer opcode at offset 8 with another opcode.
         b[8] = 0x03;
         return b;
       },
       ErrorCode::corrupt_input, "the bytes before the trailing magic are not a Footer record", 8},
      {"footer length",
       [] {
         Bytes b = minimal_file(8);
         // Byte 9 is the low byte of the Footer's little-endian length, so the length reads as 21
         // instead of the required 20.
         b[9] = 21;
         return b;
       },
       ErrorCode::corrupt_input, "the bytes before the trailing magic are not a Footer record", 8},
      {"summary inside magic", [] { return minimal_file(7); }, ErrorCode::corrupt_input,
       "the Footer places the summary section at 7, outside the file's records", 8},
      {"summary past footer", [] { return minimal_file(9); }, ErrorCode::corrupt_input,
       "the Footer places the summary section at 9, outside the file's records", 8},
      {"summary offsets before summary", [] { return minimal_file(8, 7); },
       ErrorCode::corrupt_input,
       "the Footer places the summary offset section at 7, outside the summary section", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = scan_file(c.make());
    ASSERT_FALSE(scan);
    expect_error(scan.error(), c.code, c.message);
    EXPECT_EQ(scan.error().file_offset(), c.offset);
  }
  // An empty summary at the Footer is a valid scan that selects nothing.
  auto empty = scan_file(minimal_file(8));
  ASSERT_TRUE(empty) << empty.error().render();
  auto plan = select_channel(*empty, {});
  ASSERT_FALSE(plan);
  expect_error(plan.error(), ErrorCode::unknown_channel, "the file defines no channel");
}

// A Schema or Channel record whose declared lengths its limits refuse is refused from the bytes
// that declare them, before the rest of the record is asked for: the scan's memory follows the
// limits on kept bytes, not max_outer_record_bytes.
TEST(FileScan, OversizedDefinitionRefusedBeforeItsBody) {
  struct Case {
    const char* name;
    std::function<void(FileBuilder&)> add;
    std::uint64_t max_metadata_bytes;
    std::string message;
  };
  const std::string kept_bytes = "retained metadata bytes exceed the limit max_metadata_bytes 4096";
  const std::vector<Case> cases = {
      {"schema data", [](FileBuilder& b) { b.schema(7, "s", "ros2msg", Bytes(2u << 20, 'x')); },
       8u << 20, "schema of 2097152 bytes exceeds the limit 1048576"},
      {"schema name",
       [](FileBuilder& b) { b.schema(7, std::string(300'000, 'n'), "ros2msg", Bytes(10, 'x')); },
       4096, kept_bytes},
      {"channel topic", [](FileBuilder& b) { b.channel(9, 1, std::string(300'000, 't'), "cdr"); },
       4096, kept_bytes},
      {"channel encoding", [](FileBuilder& b) { b.channel(9, 1, "/t", std::string(300'000, 'e')); },
       4096, kept_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = two_channel_file();
    c.add(b);
    const BuiltFile f = b.build();
    DecodeLimits limits = native_limits();
    limits.max_metadata_bytes = c.max_metadata_bytes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
    DriveOptions opt;
    opt.max_piece = 4096;
    opt.requests = &requests;
    auto scan = scan_file(f.bytes, limits, opt);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().code(), ErrorCode::resource_limit) << scan.error().render();
    EXPECT_EQ(scan.error().message(), c.message);
    std::uint64_t fed = 0;
    // Requests are fed in pieces of at most 4096 bytes. Keeping the total under 64 KiB shows the
    // scan never asked for the 300000-byte or 2 MiB body.
    for (const auto& [offset, length] : requests) fed += length;
    EXPECT_LT(fed, 64u << 10) << "bytes buffered before the refusal";
  }
}

Bytes flip_summary_crc(Bytes b) {
  // The file ends with the summary CRC and the 8-byte trailing magic, so size - 12 is the first,
  // low-order byte of the little-endian CRC.
  b[b.size() - 12] ^= 0x01;  // the low byte of the stored CRC
  return b;
}

TEST(FileScan, SummaryCrc) {
  FileBuilder builder = two_channel_file();
  const BuiltFile good = builder.build();
  const Bytes bad = flip_summary_crc(good.bytes);
  auto scan = scan_file(bad);
  ASSERT_FALSE(scan);
  const std::uint32_t stored = load_u32(bad.data() + bad.size() - 12);
  // The stored value is the corrupted one, and the computed CRC is the original, recovered by
  // flipping the same bit back. The error is placed at summary_start.
  const std::string expected = "the summary section CRC is 0x" + base::hex(stored, 8, false) +
                               ", computed 0x" + base::hex(stored ^ 1, 8, false);
  expect_error(scan.error(), ErrorCode::corrupt_input, expected);
  EXPECT_EQ(scan.error().file_offset(), good.summary_start);

  builder.summary_crc = false;
  // With summary_crc turned off, the same builder's file scans without a CRC error.
  EXPECT_TRUE(scan_file(builder.build().bytes));
}

struct SummaryCase {
  const char* name;
  std::function<void(FileBuilder&, DecodeLimits&)> edit;
  ErrorCode code;
  std::string message;
  bool record_offset = true;  // the error carries a file offset inside the summary
};

// Each case breaks one summary record or lowers one limit of the default two-channel file. Every
// failure must carry an offset inside the summary, from summary_start up to the start of the
// Footer.
TEST(FileScan, SummaryRecordsAndLimits) {
  const Bytes other_data{'x'};
  const std::vector<SummaryCase> cases = {
      {"duplicate schema differs",
       [&](FileBuilder& b, DecodeLimits&) { b.schema(1, "pkg/msg/T", "ros2msg", other_data); },
       ErrorCode::corrupt_input, "schema 1 is defined twice with different content"},
      {"duplicate channel differs",
       [](FileBuilder& b, DecodeLimits&) { b.channel(2, 1, "/c", "cdr"); },
       ErrorCode::corrupt_input, "channel 2 is defined twice with different content"},
      {"reserved opcode",
       [](FileBuilder& b, DecodeLimits&) { b.extra_summary_records.push_back(record(0, {})); },
       ErrorCode::corrupt_input, "record opcode 0 is reserved"},
      {"message in summary",
       [](FileBuilder& b, DecodeLimits&) {
         b.extra_summary_records.push_back(
             record(opcode::kMessage, testing::message_body(1, 0, 0, 0, {})));
       },
       ErrorCode::corrupt_input, "a record with opcode 0x05 is not valid in the summary section"},
      {"second statistics",
       [](FileBuilder& b, DecodeLimits&) {
         b.extra_summary_records.push_back(
             record(opcode::kStatistics, testing::StatisticsSpec{}.body()));
       },
       ErrorCode::corrupt_input, "the summary carries a second Statistics record"},
      {"bad chunk index map",
       [](FileBuilder& b, DecodeLimits&) {
         // The four 8-byte fields end at byte 32, where the u32 byte length of
         // message_index_offsets begins. Its low byte is set to 3 and 3 bytes are inserted at 36
         // so the record stays consistent. 3 is not a multiple of the 10-byte entry (u16 channel,
         // u64 offset).
         Bytes body = ChunkIndexSpec{}.body();
         body[32] = 3;  // message_index_offsets byte length 3
         body.insert(body.begin() + 36, {0, 0, 0});
         b.extra_summary_records.push_back(record(opcode::kChunkIndex, body));
       },
       ErrorCode::corrupt_input,
       "record with opcode 0x08 failed to parse: ChunkIndex record's message_index_offsets has "
       "3 bytes, not a whole number of 10-byte entries"},
      {"short attachment index",
       [](FileBuilder& b, DecodeLimits&) {
         // Twelve zero bytes are too few for the second 8-byte field, which needs bytes 8 to 15.
         b.extra_summary_records.push_back(record(opcode::kAttachmentIndex, Bytes(12, 0)));
       },
       ErrorCode::corrupt_input,
       "record with opcode 0x0a failed to parse: AttachmentIndex record is too short for its "
       "length: 8 bytes needed at byte 8 of 12"},
      {"truncated record",
       [](FileBuilder& b, DecodeLimits&) {
         // Claims 200 body bytes; the summary section ends after 2.
         b.extra_summary_records.push_back(Bytes{0x80, 200, 0, 0, 0, 0, 0, 0, 0, 1, 2});
       },
       ErrorCode::corrupt_input, "the supplied bytes ended in the middle of a record"},
      {"schema bytes", [](FileBuilder&, DecodeLimits& l) { l.max_schema_bytes = 6; },
       ErrorCode::resource_limit, "schema of 7 bytes exceeds the limit 6"},
      {"metadata records", [](FileBuilder&, DecodeLimits& l) { l.max_metadata_records = 3; },
       ErrorCode::resource_limit, "summary records exceed the limit max_metadata_records 3"},
      {"metadata bytes", [](FileBuilder&, DecodeLimits& l) { l.max_metadata_bytes = 20; },
       ErrorCode::resource_limit, "retained metadata bytes exceed the limit max_metadata_bytes 20"},
      {"chunk indexes", [](FileBuilder&, DecodeLimits& l) { l.max_chunk_indexes = 2; },
       ErrorCode::resource_limit,
       "the summary has more ChunkIndex records than the limit max_chunk_indexes 2"},
      {"message index entries",
       [](FileBuilder&, DecodeLimits& l) { l.max_message_index_entries = 5; },
       ErrorCode::resource_limit,
       "the chunk indexes name more per-channel message indexes than the limit 5"},
      {"channels", [](FileBuilder&, DecodeLimits& l) { l.max_channels = 1; },
       ErrorCode::resource_limit,
       "the file defines more than 1 Channel records, the limit max_channels"},
      {"schemas",
       [](FileBuilder& b, DecodeLimits& l) {
         b.schema(2, "b", "ros2msg", {});
         l.max_channels = 1;
       },
       ErrorCode::resource_limit,
       "the file defines more than 1 Schema records, the limit max_channels"},
      {"record length", [](FileBuilder&, DecodeLimits& l) { l.max_outer_record_bytes = 9 + 40; },
       ErrorCode::resource_limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder b = two_channel_file();
    DecodeLimits limits = native_limits();
    c.edit(b, limits);
    const BuiltFile f = b.build();
    auto scan = scan_file(f.bytes, limits);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().code(), c.code) << scan.error().render();
    if (c.message.empty()) {
      EXPECT_TRUE(scan.error().message().starts_with("file record parse failed: "))
          << scan.error().render();
    } else {
      EXPECT_EQ(scan.error().message(), c.message);
    }
    ASSERT_TRUE(scan.error().file_offset().has_value());
    EXPECT_GE(*scan.error().file_offset(), f.summary_start);
    EXPECT_LT(*scan.error().file_offset(), f.bytes.size() - 37);
  }
}

TEST(FileScan, CountingAndDeduplication) {
  FileBuilder b = two_channel_file();
  // Identical redefinitions of schema 1 and channel 1 are accepted without adding entries.
  b.schema(1, "pkg/msg/T", "ros2msg", Bytes{'i', 'n', 't', '3', '2', ' ', 'x'});  // same again
  b.channel(1, 1, "/a", "cdr");                                                   // same again
  // Schema id 0 is counted as a record, but it is not stored among the schemas.
  b.schema(0, "ignored", "x", Bytes(5, 1));
  b.extra_summary_records.push_back(record(0x80, Bytes(3, 0)));
  b.summary_offsets = true;
  auto scan = scan_file(b.build().bytes);
  ASSERT_TRUE(scan) << scan.error().render();
  EXPECT_EQ(scan->schemas().size(), 1u);
  EXPECT_FALSE(scan->schemas().contains(0));
  EXPECT_EQ(scan->channels().size(), 2u);
  // schema, 2 channels, statistics, 3 chunk indexes, schema 0, private record, summary offset
  EXPECT_EQ(scan->records_counted(), 10u);
  // name + encoding + data, topic + encoding twice, 3 x (2 x 8 + 0), 2 x 10
  EXPECT_EQ(scan->retained_bytes(), (9u + 7 + 7) + 2 * (2 + 3) + 3 * 16 + 20);
}

TEST(FileScan, FeedAfterFinishIsRefused) {
  const Bytes file = minimal_file(8);
  auto scan = scan_file(file);
  ASSERT_TRUE(scan);
  // minimal_file(8) finishes after the Footer and the empty summary. Any later feed is refused as
  // a state error rather than treated as data.
  auto fed = scan->feed(8, std::span(file).subspan(8, 1));
  ASSERT_FALSE(fed);
  expect_error(fed.error(), ErrorCode::invalid_state, "the summary scan requested no more bytes");
}

// ---- files nobody here wrote ------------------------------------------------------------------

std::filesystem::path testdata() { return LORVEX_TESTDATA_DIR; }

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as empty, which the callers' non-empty assertion then
  // catches.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(FileScanConformance, IndexedVariants) {
  const auto dir = testdata() / "conformance";
  if (!std::filesystem::exists(dir / "indexed_files.txt")) GTEST_SKIP() << "no conformance data";
  std::ifstream list(dir / "indexed_files.txt");
  std::string name;
  int files = 0;
  while (std::getline(list, name)) {
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    ++files;
    std::filesystem::path path = dir / name;
    // A listed name not found at the top level is looked up in a subdirectory named after its part
    // before the first '-'. For example, "A-rch" resolves to A/A-rch, and a name without '-' uses
    // the whole name.
    if (!std::filesystem::exists(path)) {
      const std::string base = name.substr(0, name.find('-'));
      path = dir / base / name;
    }
    if (path.extension() != ".mcap") path += ".mcap";
    const Bytes bytes = read_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    auto scan = scan_file(bytes);
    ASSERT_TRUE(scan) << scan.error().render();
    auto plan = select_channel(*scan, {});
    const std::string stem = path.stem().string();
    auto has = [&](std::string_view flag) {
      // Wrapping the stem in dashes makes a flag match only a whole dash-separated token: "rch"
      // matches "X-rch-rsh" but not "X-rchx".
      return ("-" + stem + "-").find("-" + std::string(flag) + "-") != std::string::npos;
    };
    // The branches are tested in this order, so each later one applies only to files with channel
    // records. Files without rch have no channel, the schemaless file is singled out by name, then
    // files without rsh reference a missing schema, and padded files fail the contiguity check.
    if (!has("rch")) {
      ASSERT_FALSE(plan);
      expect_error(plan.error(), ErrorCode::unknown_channel, "the file defines no channel");
    } else if (stem.starts_with("OneSchemalessMessage")) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().code(), ErrorCode::unsupported_mcap_layout);
      EXPECT_EQ(plan.error().message(),
                "channel 1 names schema 0, which means no schema, so its message bytes have no "
                "declared type");
    } else if (!has("rsh")) {
      ASSERT_FALSE(plan);
      expect_error(plan.error(), ErrorCode::unsupported_mcap_layout,
                   "channel 1 references schema 1, which the summary does not define");
    } else if (has("pad")) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().code(), ErrorCode::corrupt_input);
      EXPECT_TRUE(plan.error().message().ends_with("are not contiguous")) << plan.error().render();
    } else {
      ASSERT_TRUE(plan) << plan.error().render();
      // Every remaining file holds a single chunk, with 10 rows for the TenMessages files and 1
      // otherwise.
      EXPECT_EQ(plan->total_rows, stem.starts_with("TenMessages") ? 10u : 1u);
      EXPECT_EQ(plan->chunks.size(), 1u);
    }
  }
  // The list must name exactly 80 files, so a silently shortened list fails.
  EXPECT_EQ(files, 80);
}

TEST(FileScanConformance, NonIndexedVariantsAreRefused) {
  const auto dir = testdata() / "conformance";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no conformance data";
  std::set<std::string> indexed;
  {
    std::ifstream list(dir / "indexed_files.txt");
    std::string name;
    while (std::getline(list, name)) {
      // Keys are bare stems without directories or extensions, so they match the stems taken from
      // the directory walk below.
      indexed.insert(std::filesystem::path(name).filename().replace_extension().string());
    }
  }
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".mcap") continue;
    const std::string stem = entry.path().stem().string();
    if (indexed.contains(stem)) continue;
    SCOPED_TRACE(stem);
    ++files;
    const Bytes bytes = read_file(entry.path());
    auto scan = scan_file(bytes);
    // A failed scan is carried into plan so that both failure paths are checked by the same
    // assertions.
    Result<ChannelPlan> plan = scan ? select_channel(*scan, {}) : std::unexpected(scan.error());
    ASSERT_FALSE(plan);
    const ErrorCode code = plan.error().code();
    // Files whose summary names no channel cannot get as far as their layout.
    EXPECT_TRUE(code == ErrorCode::unsupported_mcap_layout || code == ErrorCode::unknown_channel)
        << plan.error().render();
  }
  // The corpus holds 416 .mcap files, 80 of them indexed, so the remaining 336 must each be
  // refused.
  EXPECT_EQ(files, 416 - 80);
}

}  // namespace
}  // namespace dravik::mcap
