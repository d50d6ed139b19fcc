// The cursor driven from in-memory files: the request/answer protocol and its misuse, batch
// cutting by rows and bytes, plan failures at open, hostile bytes, and the same batches whatever
// the step budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dravik/mcap/cursor.hpp"
#include "dravik/mcap/summary_read.hpp"
#include "mcap_driver.hpp"
#include "mcap_writer.hpp"
#include "test_support.hpp"

namespace dravik::mcap {
namespace {

using testing::BuiltFile;
using testing::Bytes;
using testing::ByteWriter;
using testing::ChunkSpec;
using testing::FileBuilder;

// The default step budget: 4096 records and 8u << 20 = 8,388,608 bytes per step. The first member
// counts records and the second counts bytes, as the "one record" and "one byte" budgets below
// show. SameBatchesWhateverTheBudget expects every smaller budget to produce strictly more yields
// than this one.
constexpr StepBudget kWide{4096, 8u << 20};

// ---- rendering batches as text ----------------------------------------------------------------

template <class T>
T load(const arrow::ArrayData& a, std::int64_t i) {
  // Copies element i out of the value buffer, buffers[1], adding the array's own offset so a
  // sliced array reads its own slot. For example, an Int32 array with offset 2 read at i = 3
  // copies bytes 20..23. memcpy avoids an unaligned typed read from the raw buffer.
  T v;
  std::memcpy(&v, a.buffers[1]->data() + (a.offset + i) * sizeof(T), sizeof(T));
  return v;
}

// For Utf8, Binary and List arrays, buffers[1] holds int32 offsets. Element i spans offset_at(i)
// up to offset_at(i + 1), and load already adds a.offset.
std::int32_t offset_at(const arrow::ArrayData& a, std::int64_t i) {
  return load<std::int32_t>(a, i);
}

// Turns one element into the text the expected rows spell out. An invalid slot gives "null".
// Numbers go through std::to_string, so a double 0.5 prints as "0.500000". Text is wrapped in
// single quotes, structs print as {name: value, ...} and lists as [a, b]. Any type id not listed
// falls through to "?".
std::string render(const arrow::ArrayData& a, std::int64_t i) {
  // Validity is checked before any buffer is touched, so a null slot of any type renders as "null"
  // without reading its value bytes.
  if (!arrow::is_valid(a, i)) return "null";
  using arrow::TypeId;
  switch (a.type.id()) {
    case TypeId::Boolean: {
      const std::int64_t at = a.offset + i;
      // Booleans are bit-packed, least significant bit first, at position offset + i. For example,
      // at = 10 reads byte 1 and shifts it right by 2.
      return (a.buffers[1]->data()[at >> 3] >> (at & 7)) & 1 ? "true" : "false";
    }
    case TypeId::Int8:
      return std::to_string(load<std::int8_t>(a, i));
    case TypeId::Int16:
      return std::to_string(load<std::int16_t>(a, i));
    case TypeId::Int32:
      return std::to_string(load<std::int32_t>(a, i));
    case TypeId::Int64:
      return std::to_string(load<std::int64_t>(a, i));
    case TypeId::UInt8:
      return std::to_string(load<std::uint8_t>(a, i));
    case TypeId::UInt16:
      return std::to_string(load<std::uint16_t>(a, i));
    case TypeId::UInt32:
      return std::to_string(load<std::uint32_t>(a, i));
    case TypeId::UInt64:
      return std::to_string(load<std::uint64_t>(a, i));
    case TypeId::Float32:
      // std::to_string formats floating values with six decimals, which is why the expected rows
      // show values such as 1.000000 and 2.500000.
      return std::to_string(load<float>(a, i));
    case TypeId::Float64:
      return std::to_string(load<double>(a, i));
    case TypeId::Utf8:
    case TypeId::Binary: {
      // The bytes between two consecutive offsets sit in buffers[2]. With offsets [0, 0, 2],
      // element 0 is the empty string '' and element 1 is the two bytes 0..2.
      const std::int32_t begin = offset_at(a, i), end = offset_at(a, i + 1);
      return "'" +
             std::string(reinterpret_cast<const char*>(a.buffers[2]->data()) + begin,
                         static_cast<std::size_t>(end - begin)) +
             "'";
    }
    case TypeId::Struct: {
      std::string out = "{";
      for (std::size_t m = 0; m < a.children.size(); ++m) {
        if (m > 0) out += ", ";
        // A struct child is read at the parent's position a.offset + i, paired with the field name
        // from the struct type. The child's own offset is then added again inside load.
        out += a.type.children()[m].name + ": " + render(*a.children[m], a.offset + i);
      }
      return out + "}";
    }
    case TypeId::List:
    case TypeId::FixedSizeList: {
      std::int64_t begin = 0, end = 0;
      // A variable list takes its bounds from the offsets buffer. A fixed-size list computes them
      // instead: with list_size 3, offset 0 and i = 2, the children are 6..8.
      if (a.type.id() == TypeId::List) {
        begin = offset_at(a, i);
        end = offset_at(a, i + 1);
      } else {
        begin = (a.offset + i) * a.type.list_size();
        end = begin + a.type.list_size();
      }
      std::string out = "[";
      for (std::int64_t k = begin; k < end; ++k) {
        if (k > begin) out += ", ";
        // k is an absolute position in the child array, so render is called with it directly
        // rather than relative to begin.
        out += render(*a.children[0], k);
      }
      return out + "]";
    }
  }
  // Reached by any type id not handled above, so an unexpected column type shows up as "?" in a
  // row string rather than stopping the render.
  return "?";
}

// Builds one string per row by joining each column's render with " | " in schema order. For the
// full sample schema this gives rows like "0 | 1000 | 0 | '' | []" for _row, _index, x, s and v.
std::vector<std::string> rows_of(const arrow::RecordBatch& batch) {
  std::vector<std::string> rows;
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    std::string row;
    for (std::size_t c = 0; c < batch.columns().size(); ++c) {
      if (c > 0) row += " | ";
      row += render(*batch.column(c), r);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- files and the driver ---------------------------------------------------------------------

const Bytes kSchemaText = [] {
  // The ros2msg text for the sample message: an int32, a string and a float64 sequence. Once
  // planned, these appear as the columns x: int32, s: string and v: list<item: double>.
  const std::string text = "int32 x\nstring s\nfloat64[] v";
  return Bytes(text.begin(), text.end());
}();

// Serializes the fields in the order kSchemaText declares them: x, then s, then the element count
// of v as a u32, then each double. An empty v still writes a zero count, which is why such rows
// render as [].
Bytes payload(std::int32_t x, const std::string& s, const std::vector<double>& v = {}) {
  ByteWriter w;
  w.i32(x).str(s).u32(static_cast<std::uint32_t>(v.size()));
  for (double d : v) w.f64(d);
  return w.payload(0x0001);
}

// Channel 1 "/a" and channel 2 "/b" share one schema; message k of the file goes to channel
// 1 + k % 2 with log time 1000 + k and a text of k % 7 letters, so rows differ in width.
FileBuilder sample_file(const std::string& compression, int chunks, int per_chunk,
                        const std::string& schema_encoding = "ros2msg",
                        const std::string& message_encoding = "cdr",
                        const Bytes& schema = kSchemaText) {
  // The schema and both channels are declared at file level and again inside every chunk. Channel
  // 1 gets the even k, so row r of channel 1 is message k = 2r with log time 1000 + 2r.
  FileBuilder b;
  b.schema(1, "pkg/msg/T", schema_encoding, schema);
  b.channel(1, 1, "/a", message_encoding);
  b.channel(2, 1, "/b", message_encoding);
  int k = 0;
  for (int c = 0; c < chunks; ++c) {
    ChunkSpec& spec = b.chunk(compression);
    spec.schema(1, "pkg/msg/T", schema_encoding, schema);
    spec.channel(1, 1, "/a", message_encoding).channel(2, 1, "/b", message_encoding);
    for (int m = 0; m < per_chunk; ++m, ++k) {
      // v holds k % 3 copies of 0.5 * k. For k = 2 that is [1.0, 1.0], which row 1 of channel 1
      // renders as "[1.000000, 1.000000]".
      std::vector<double> v(static_cast<std::size_t>(k % 3), 0.5 * k);
      spec.message(static_cast<std::uint16_t>(1 + k % 2), 1000 + static_cast<std::uint64_t>(k),
                   payload(k, std::string(static_cast<std::size_t>(k % 7), 'a'), v));
    }
  }
  return b;
}

// A minimal read: the file's size and a channel chosen by id, with every other field left at its
// default. Channel 1 is used unless another is given.
ReadRequest request_for(const Bytes& file, std::uint16_t channel = 1) {
  ReadRequest r;
  r.file_size = file.size();
  r.channel = ChannelIdSelector{channel};
  return r;
}

// Everything one drive collects, so a test can compare runs field by field.
struct Outcome {
  std::shared_ptr<const arrow::Schema> schema;
  std::vector<std::shared_ptr<const arrow::RecordBatch>> batches;
  std::vector<std::vector<std::string>> rows;  // per batch
  // The offset and length of each byte request, in the order asked. The tests compare these with
  // chunk_ranges and with other runs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
  std::shared_ptr<const ChunkRanges> chunk_ranges;
  std::optional<Error> error;
  // The number of yield outcomes. A smaller budget is expected to raise this count without
  // changing any batch.
  std::uint64_t yields = 0;
  std::uint64_t decoded = 0;  // messages that reached the decoder
};

// The file's summary, read as lorvex.open reads it.
std::shared_ptr<const FileSummary> summary_of(const Bytes& file) {
  // Drives a summary scan over the whole file with native_limits. On failure it records a test
  // failure and returns nullptr, which drive then treats as "scan for yourself".
  SummaryRead read(file.size(), native_limits());
  EXPECT_TRUE(testing::drive_scan(read, file, native_limits()));
  auto summary = read.finish();
  EXPECT_TRUE(summary) << summary.error().render();
  return summary ? *summary : nullptr;
}

// Plays a driver that answers from `file` and releases every batch at once.
Outcome drive(
    const Bytes& file, ReadRequest request,
    const std::function<StepBudget()>& budget = [] { return kWide; },
    std::shared_ptr<const FileSummary> summary = nullptr) {
  // The step loop ends in one of three ways: the cursor completes, a step or supply fails, or a
  // request runs past the file. Each of these returns whatever was gathered so far.
  Outcome run;
  // A fixed cursor id of 7/9 lets each byte request and batch id below be checked against it.
  auto created = Cursor::create(std::move(request), CursorId{7, 9}, std::move(summary));
  if (!created) {
    run.error = created.error();
    return run;
  }
  Cursor& cursor = **created;
  // The guard bounds the loop, so a cursor that never completes fails the test instead of hanging
  // it.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    auto out = cursor.step(budget());
    if (!out) {
      run.error = out.error();
      // A failed step must leave the cursor in the Failed phase; a later step on it is expected to
      // return invalid_state.
      EXPECT_EQ(cursor.phase(), CursorPhase::Failed);
      return run;
    }
    switch (out->kind) {
      case StepOutcome::Kind::schema_ready:
        // schema_ready must come exactly once. The chunk ranges are captured at that moment, since
        // the plan is fixed by then.
        EXPECT_EQ(run.schema, nullptr) << "a second schema";
        run.schema = out->schema;
        run.chunk_ranges = cursor.chunk_ranges();
        break;
      case StepOutcome::Kind::need_bytes: {
        const ByteRequest& r = out->request;
        EXPECT_EQ(r.cursor_id, (CursorId{7, 9}));
        // Requests are numbered from 0 with no gaps: the nth request the cursor makes carries
        // sequence n.
        EXPECT_EQ(r.sequence, run.requests.size());
        run.requests.emplace_back(r.offset, r.length);
        // A request reaching past the file is reported, and the loop stops instead of copying
        // beyond the buffer.
        if (r.offset + r.length > file.size()) {
          ADD_FAILURE() << "a request past the file: " << r.offset << "+" << r.length;
          return run;
        }
        // The answer is exactly the requested slice of the file, so the answer's length always
        // equals the request's length.
        Bytes answer(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                     file.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
        if (auto s = cursor.supply(r, std::move(answer)); !s) {
          run.error = s.error();
          return run;
        }
        break;
      }
      case StepOutcome::Kind::yield:
        ++run.yields;
        break;
      case StepOutcome::Kind::batch_ready:
        // Batch ids pair the cursor id with a running number 0, 1, 2, ..., one per published
        // batch.
        EXPECT_EQ(out->batch_id, (BatchId{{7, 9}, run.batches.size()}));
        run.rows.push_back(rows_of(*out->batch));
        run.batches.push_back(out->batch);
        // Each batch is released at once, because a cursor refuses to step while a batch is
        // outstanding (see BatchHandBackMisuse).
        EXPECT_TRUE(cursor.release(out->batch_id).has_value());
        break;
      case StepOutcome::Kind::completed:
        EXPECT_EQ(cursor.phase(), CursorPhase::Completed);
        // decoded_rows is read only at completion. Rows skipped by a range or time window never
        // reach the decoder, so this can be below the rows a chunk holds.
        run.decoded = cursor.decoded_rows();
        return run;
    }
  }
  ADD_FAILURE() << "the cursor did not finish";
  return run;
}

// Flattens the batches into one row list, so content can be compared regardless of where the
// batches were cut.
std::vector<std::string> all_rows(const Outcome& run) {
  std::vector<std::string> out;
  for (const auto& b : run.rows) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Rows per batch in publication order, for example {2, 2, 1} for five rows cut at two.
std::vector<std::size_t> batch_sizes(const Outcome& run) {
  std::vector<std::size_t> out;
  for (const auto& b : run.rows) out.push_back(b.size());
  return out;
}

// A cursor stepped up to its first chunk request, for the protocol tests.
struct Opened {
  Bytes file;
  std::unique_ptr<Cursor> cursor;
};

// Steps with kWide and answers each need_bytes with the exact slice until schema_ready. The cursor
// is left planned but before its first chunk request. The cursor id is the default one.
Opened open_until_schema(const Bytes& file, ReadRequest request) {
  Opened o{file, nullptr};
  auto created = Cursor::create(std::move(request), CursorId{});
  EXPECT_TRUE(created.has_value());
  o.cursor = std::move(*created);
  while (true) {
    auto out = o.cursor->step(kWide);
    EXPECT_TRUE(out.has_value()) << out.error().render();
    if (out->kind == StepOutcome::Kind::schema_ready) return o;
    if (out->kind == StepOutcome::Kind::need_bytes) {
      const ByteRequest r = out->request;
      EXPECT_TRUE(
          o.cursor
              ->supply(r, Bytes(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                file.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length)))
              .has_value());
    }
  }
}

// ---- the protocol ------------------------------------------------------------------------------

TEST(CursorProtocolTest, RequestsTheEndsThenTheSummaryInPiecesThenEachChunkInOrder) {
  // Enough channels and chunks that the summary spans several 64 KiB pieces.
  FileBuilder b = sample_file("zstd", 40, 6);
  // Channels 3..3999 are added at file level only and carry no messages. They inflate the summary
  // past several 64 KiB pieces without changing the rows of channel 1.
  for (std::uint16_t id = 3; id < 4000; ++id) b.channel(id, 1, "/pad" + std::to_string(id), "cdr");
  const BuiltFile f = b.build();
  ReadRequest request = request_for(f.bytes);
  const Outcome run = drive(f.bytes, request);
  ASSERT_FALSE(run.error) << run.error->render();
  ASSERT_GE(run.requests.size(), 4u);
  const std::uint64_t size = f.bytes.size();
  // The first two requests are fixed: the 8 bytes at offset 0, then the trailing 37 bytes, which
  // the other tests treat as the footer.
  EXPECT_EQ(run.requests[0], (std::pair<std::uint64_t, std::uint64_t>{0, 8}));
  EXPECT_EQ(run.requests[1], (std::pair<std::uint64_t, std::uint64_t>{size - 37, 37}));
  // The summary is expected as contiguous pieces. They start at summary_start, each is at most
  // 65536 bytes, and together they end exactly where the footer begins. The loop sums their
  // lengths to walk them.
  std::uint64_t at = f.summary_start;
  std::size_t i = 2;
  for (; at < size - 37; ++i) {
    ASSERT_LT(i, run.requests.size());
    EXPECT_EQ(run.requests[i].first, at);
    EXPECT_LE(run.requests[i].second, 65536u);
    at += run.requests[i].second;
  }
  EXPECT_EQ(at, size - 37);
  // i counts the two end requests plus the summary pieces, so i > 4 means at least three pieces.
  EXPECT_GT(i, 4u) << "the summary should take several pieces";
  ASSERT_TRUE(run.chunk_ranges);
  ASSERT_EQ(run.chunk_ranges->size(), 40u);
  // Everything after the summary is a chunk request. The chunk requests must equal the planned
  // chunk_ranges in order, and each range must match the offset and length in the builder's chunk
  // index.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_requests(
      run.requests.begin() + static_cast<std::ptrdiff_t>(i), run.requests.end());
  EXPECT_EQ(chunk_requests, *run.chunk_ranges);
  for (std::size_t c = 0; c < f.chunk_indexes.size(); ++c) {
    EXPECT_EQ((*run.chunk_ranges)[c],
              (std::pair<std::uint64_t, std::uint64_t>{f.chunk_indexes[c].chunk_start_offset,
                                                       f.chunk_indexes[c].chunk_length}));
  }
  // 40 chunks of 6 messages give 240 messages. Half of them, 120, are on channel 1.
  EXPECT_EQ(all_rows(run).size(), 120u);
}

TEST(CursorProtocolTest, ZeroBudgetIsRefusedWithoutHarm) {
  const BuiltFile f = sample_file("", 1, 4).build();
  auto cursor = *Cursor::create(request_for(f.bytes), CursorId{});
  // A budget with zero records or zero bytes is refused with invalid_configuration. The phase
  // stays Scanning, so the cursor is still usable.
  for (StepBudget zero : {StepBudget{0, 100}, StepBudget{100, 0}}) {
    auto out = cursor->step(zero);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::invalid_configuration);
    EXPECT_EQ(out.error().message(), "a step budget must allow at least one record and one byte");
    EXPECT_EQ(cursor->phase(), CursorPhase::Scanning);
  }
  auto out = cursor->step(kWide);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->kind, StepOutcome::Kind::need_bytes);
  // After the refusals, the first real step still asks for the 8 bytes at offset 0 with sequence
  // 0. The refused steps consumed no sequence number.
  EXPECT_EQ(out->request, (ByteRequest{{}, 0, 8, 0}));
}

TEST(CursorProtocolTest, SteppingWithARequestOutstandingRepeatsIt) {
  const BuiltFile f = sample_file("", 1, 4).build();
  auto cursor = *Cursor::create(request_for(f.bytes), CursorId{1, 2});
  auto first = cursor->step(kWide);
  // A second step before any supply repeats the outstanding request unchanged, sequence 0
  // included, even with the smallest budget.
  auto again = cursor->step(StepBudget{1, 1});
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->kind, StepOutcome::Kind::need_bytes);
  EXPECT_EQ(again->request, first->request);
  EXPECT_EQ(again->request.sequence, 0u);
}

// Answers that do not fit the outstanding request, and what each does to the cursor.
TEST(CursorProtocolTest, MismatchedAnswersFailTheCursor) {
  const BuiltFile f = sample_file("", 1, 4).build();
  const std::uint64_t size = f.bytes.size();
  struct Case {
    const char* name;
    std::function<Status(Cursor&, const ByteRequest&)> answer;
    ErrorCode code;
    std::string message;
    std::optional<std::uint64_t> offset;
  };
  const std::vector<Case> cases = {
      {"wrong sequence",
       [&](Cursor& c, const ByteRequest& r) {
         ByteRequest wrong = r;
         // The outstanding footer request is sequence 1, the magic being sequence 0. Naming
         // sequence 0 instead fails with invalid_input and a message that names both requests. No
         // file offset is attached.
         wrong.sequence = r.sequence - 1;
         return c.supply(wrong, Bytes(r.length));
       },
       ErrorCode::invalid_input,
       "the answer names sequence 0 of cursor 0/0 at " + std::to_string(size - 37) +
           "+37, but the outstanding request is sequence 1 of cursor 0/0 at " +
           std::to_string(size - 37) + "+37",
       std::nullopt},
      {"short footer",
       [&](Cursor& c, const ByteRequest& r) {
         // The answer is one byte short, 36 of 37. This fails as input_answer_mismatch, with the
         // file offset set to the request's offset, size - 37.
         return c.supply(r, Bytes(f.bytes.end() - 37, f.bytes.end() - 1));
       },
       ErrorCode::input_answer_mismatch, "the answer carries 36 bytes for a request of 37",
       size - 37},
      {"oversized buffer",
       [&](Cursor& c, const ByteRequest& r) {
         Bytes answer(f.bytes.end() - 37, f.bytes.end());
         // The answer holds the right 37 bytes, but reserve raises its capacity to at least
         // 70,000. That is above the limit of 65536 set below, so capacity is checked and not just
         // size.
         answer.reserve(70'000);
         return c.supply(r, std::move(answer));
       },
       ErrorCode::input_answer_mismatch,
       "the answer's buffer has a capacity of " + std::string("CAPACITY") +
           " bytes, above max_byte_response_bytes 65536",
       size - 37},
      {"driver failure",
       [&](Cursor& c, const ByteRequest& r) {
         // supply also accepts an error from the driver in place of bytes. The error passes
         // through with its own code and message, and no file offset is attached.
         return c.supply(r, std::unexpected(make_error(ErrorCode::invalid_input, "disk on fire")));
       },
       ErrorCode::invalid_input, "disk on fire", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadRequest request = request_for(f.bytes);
    // The limit is lowered to 65536 so that the oversized-buffer case exceeds it.
    request.limits.max_byte_response_bytes = 65536;
    auto cursor = *Cursor::create(request, CursorId{});
    auto magic = cursor->step(kWide);
    // The magic request is answered correctly, so every case meets the footer request as sequence
    // 1.
    ASSERT_TRUE(cursor->supply(magic->request, Bytes(f.bytes.begin(), f.bytes.begin() + 8)));
    auto footer = cursor->step(kWide);
    ASSERT_EQ(footer->request.sequence, 1u);
    Status s = tc.answer(*cursor, footer->request);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), tc.code);
    // reserve sets a lower bound on capacity but not its exact figure. The capacity message is
    // therefore checked only by its fixed start and end, and the other messages are compared
    // whole.
    if (tc.message.find("CAPACITY") == std::string::npos) {
      EXPECT_EQ(s.error().message(), tc.message);
    } else {
      EXPECT_TRUE(s.error().message().starts_with("the answer's buffer has a capacity of "));
      EXPECT_TRUE(s.error().message().ends_with(" bytes, above max_byte_response_bytes 65536"));
    }
    EXPECT_EQ(s.error().file_offset(), tc.offset);
    EXPECT_EQ(cursor->phase(), CursorPhase::Failed);
    // Once failed, the cursor answers every step with invalid_state and a message telling the
    // caller to start a new cursor.
    auto later = cursor->step(kWide);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "the cursor failed; start a new cursor to read again");
    EXPECT_EQ(later.error().code(), ErrorCode::invalid_state);
  }
}

TEST(CursorProtocolTest, SupplyWithNothingOutstandingFails) {
  const BuiltFile f = sample_file("", 1, 4).build();
  auto cursor = *Cursor::create(request_for(f.bytes), CursorId{});
  // A supply before the first step finds nothing outstanding. It fails with invalid_input and
  // moves the cursor to Failed.
  Status s = cursor->supply(ByteRequest{{}, 0, 8, 0}, Bytes(8));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::invalid_input);
  EXPECT_EQ(s.error().message(), "bytes were supplied while no request was outstanding");
  EXPECT_EQ(cursor->phase(), CursorPhase::Failed);
}

// Batch hand-back misuse: each fails the cursor, whose earlier batch stays readable.
TEST(CursorProtocolTest, BatchHandBackMisuse) {
  // Two chunks of four messages give channel 1 rows 0..3. With max_batch_rows 1, the first batch
  // holds only row 0.
  const BuiltFile f = sample_file("", 2, 4).build();
  struct Case {
    const char* name;
    std::function<Status(Cursor&, const BatchId&)> misuse;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"step before release",
       [](Cursor& c, const BatchId&) -> Status {
         auto out = c.step(kWide);
         if (out) return {};
         return std::unexpected(out.error());
       },
       ErrorCode::invalid_state, "batch 0 is still outstanding; release it before stepping"},
      {"release twice",
       [](Cursor& c, const BatchId& id) -> Status {
         // The first release of the outstanding batch succeeds, so the second names a batch that
         // is no longer outstanding.
         EXPECT_TRUE(c.release(id));
         return c.release(id);
       },
       ErrorCode::invalid_input, "release names a batch that is not outstanding"},
      {"release another number",
       [](Cursor& c, const BatchId& id) { return c.release(BatchId{id.cursor_id, 5}); },
       ErrorCode::invalid_input, "release names batch 5 but batch 0 is outstanding"},
      {"release another cursor",
       [](Cursor& c, const BatchId& id) { return c.release(BatchId{{1, 0}, id.number}); },
       ErrorCode::invalid_input, "release names batch 0 but batch 0 is outstanding"},
      {"supply with a batch outstanding",
       [](Cursor& c, const BatchId&) { return c.supply(ByteRequest{}, Bytes()); },
       ErrorCode::invalid_state, "bytes were supplied while a batch is outstanding"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadRequest request = request_for(f.bytes);
    request.limits.max_batch_rows = 1;
    Opened o = open_until_schema(f.bytes, request);
    std::shared_ptr<const arrow::RecordBatch> batch;
    BatchId id;
    // Steps, answering byte requests, until the first batch is published, and keeps both the batch
    // and its id.
    while (!batch) {
      auto out = o.cursor->step(kWide);
      ASSERT_TRUE(out) << out.error().render();
      if (out->kind == StepOutcome::Kind::need_bytes) {
        const ByteRequest r = out->request;
        ASSERT_TRUE(o.cursor->supply(
            r, Bytes(f.bytes.begin() + r.offset, f.bytes.begin() + r.offset + r.length)));
      } else if (out->kind == StepOutcome::Kind::batch_ready) {
        batch = out->batch;
        id = out->batch_id;
      }
    }
    Status s = tc.misuse(*o.cursor, id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), tc.code);
    EXPECT_EQ(s.error().message(), tc.message);
    EXPECT_EQ(o.cursor->phase(), CursorPhase::Failed);
    // The cursor is destroyed before the batch is read. The batch must stay readable and hold row
    // 0 on its own.
    o.cursor.reset();
    EXPECT_EQ(rows_of(*batch), std::vector<std::string>{"0 | 1000 | 0 | '' | []"});
  }
}

TEST(CursorProtocolTest, TerminalPhasesAnswerWithoutChange) {
  const BuiltFile f = sample_file("", 1, 4).build();
  auto cursor = *Cursor::create(request_for(f.bytes), CursorId{});
  // Outcome to completion.
  while (cursor->phase() != CursorPhase::Completed) {
    auto out = cursor->step(kWide);
    ASSERT_TRUE(out) << out.error().render();
    if (out->kind == StepOutcome::Kind::need_bytes) {
      const ByteRequest r = out->request;
      ASSERT_TRUE(cursor->supply(
          r, Bytes(f.bytes.begin() + r.offset, f.bytes.begin() + r.offset + r.length)));
    } else if (out->kind == StepOutcome::Kind::batch_ready) {
      ASSERT_TRUE(cursor->release(out->batch_id));
    }
  }
  const std::string completed = "the cursor completed; start a new cursor to read again";
  // After completion, supply, release and step all fail with the same "completed" message. The
  // phase stays Completed and channel_schema is still available.
  Status s = cursor->supply(ByteRequest{}, Bytes(8));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), completed);
  EXPECT_EQ(cursor->phase(), CursorPhase::Completed);
  Status r = cursor->release(BatchId{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), completed);
  auto out = cursor->step(kWide);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::invalid_state);
  EXPECT_EQ(out.error().message(), completed);
  EXPECT_EQ(cursor->phase(), CursorPhase::Completed);
  ASSERT_TRUE(cursor->channel_schema());

  auto cancelled = *Cursor::create(request_for(f.bytes), CursorId{});
  // One step leaves the magic request outstanding, then the cursor is cancelled. Repeated steps
  // answer cancelled, and so does a supply that matches the outstanding request exactly.
  ASSERT_TRUE(cancelled->step(kWide));
  cancelled->cancel();
  for (int i = 0; i < 2; ++i) {
    auto step = cancelled->step(kWide);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code(), ErrorCode::cancelled);
    EXPECT_EQ(step.error().message(), "the cursor was cancelled");
  }
  Status supplied =
      cancelled->supply(ByteRequest{{}, 0, 8, 0}, Bytes(f.bytes.begin(), f.bytes.begin() + 8));
  ASSERT_FALSE(supplied);
  EXPECT_EQ(supplied.error().code(), ErrorCode::cancelled);
}

TEST(CursorProtocolTest, AccessorsAppearWithTheSchema) {
  const BuiltFile f = sample_file("lz4", 3, 4).build();
  auto cursor = *Cursor::create(request_for(f.bytes, 2), CursorId{});
  // Before planning, both accessors return null.
  EXPECT_EQ(cursor->channel_schema(), nullptr);
  EXPECT_EQ(cursor->chunk_ranges(), nullptr);
  // After planning, the channel schema lists only the message fields, without _row and _index. All
  // three chunks are planned, since channel 2 has messages in each of them.
  Opened o = open_until_schema(f.bytes, request_for(f.bytes, 2));
  ASSERT_TRUE(o.cursor->channel_schema());
  EXPECT_EQ(o.cursor->channel_schema()->to_string(),
            "x: int32\ns: string\nv: list<item: double>\n");
  ASSERT_TRUE(o.cursor->chunk_ranges());
  EXPECT_EQ(o.cursor->chunk_ranges()->size(), 3u);
}

// ---- batches -----------------------------------------------------------------------------------

TEST(CursorBatchTest, RowLimitCutsTwoTwoOne) {
  // Five rows of channel 1 across two chunks.
  const BuiltFile f = sample_file("", 2, 5).build();
  ReadRequest request = request_for(f.bytes);
  request.limits.max_batch_rows = 2;
  const Outcome run = drive(f.bytes, request);
  ASSERT_FALSE(run.error) << run.error->render();
  EXPECT_EQ(batch_sizes(run), (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(all_rows(run), (std::vector<std::string>{
                               "0 | 1000 | 0 | '' | []",
                               "1 | 1002 | 2 | 'aa' | [1.000000, 1.000000]",
                               "2 | 1004 | 4 | 'aaaa' | [2.000000]",
                               "3 | 1006 | 6 | 'aaaaaa' | []",
                               "4 | 1008 | 8 | 'a' | [4.000000, 4.000000]",
                           }));
  ASSERT_TRUE(run.schema);
  // The batch schema puts _row, a non-null uint64 row number, and _index in front of the message
  // fields. _index carries the log time by default, 1000 + k here.
  EXPECT_EQ(run.schema->to_string(),
            "_row: uint64 not null\n_index: int64\nx: int32\ns: string\nv: list<item: double>\n");
}

TEST(CursorBatchTest, RowAboveTheByteLimitTravelsAlone) {
  FileBuilder b;
  // A message with the single field "string s". The rows therefore render as _row | _index | s,
  // and _index is the log time t = 1..6.
  b.schema(1, "pkg/msg/S", "ros2msg", Bytes{'s', 't', 'r', 'i', 'n', 'g', ' ', 's'});
  b.channel(1, 1, "/s", "cdr");
  ChunkSpec& c = b.chunk("zstd");
  const std::vector<std::string> texts = {"a", "b", std::string(100, 'x'), "c", "d", "e"};
  std::uint64_t t = 0;
  for (const std::string& s : texts) c.message(1, ++t, ByteWriter().str(s).payload(0x0001));
  const BuiltFile f = b.build();
  ReadRequest request = request_for(f.bytes);
  // A one-letter row costs 17 + 5 + 1 = 23 bytes: two fit, a third does not.
  request.limits.max_batch_bytes = 60;
  const Outcome run = drive(f.bytes, request);
  ASSERT_FALSE(run.error) << run.error->render();
  // After the 100-letter row travels alone, "c" and "d" fit together (46 bytes) and "e" would push
  // the total to 69, so "e" opens a fourth batch.
  EXPECT_EQ(batch_sizes(run), (std::vector<std::size_t>{2, 1, 2, 1}));
  EXPECT_EQ(run.rows[1], std::vector<std::string>{"2 | 3 | '" + std::string(100, 'x') + "'"});
  EXPECT_EQ(run.rows[3], std::vector<std::string>{"5 | 6 | 'e'"});
}

// The pending row left over at the end of a chunk opens the next batch before the next chunk is
// read, and batch boundaries do not depend on where the budget ran out.
TEST(CursorBatchTest, SameBatchesWhateverTheBudget) {
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    const BuiltFile f = sample_file(compression, 6, 7).build();
    for (const auto& [rows, bytes] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {65536, 268435456}, {3, 268435456}, {65536, 90}, {4, 120}}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(bytes) + " bytes");
      ReadRequest request = request_for(f.bytes, 2);
      request.limits.max_batch_rows = rows;
      request.limits.max_batch_bytes = bytes;
      const Outcome whole = drive(f.bytes, request);
      ASSERT_FALSE(whole.error) << whole.error->render();
      // Six chunks of seven messages give 42 messages. Channel 2 has the odd k, so it holds 21
      // rows.
      EXPECT_EQ(all_rows(whole).size(), 21u);
      // The seed depends only on the limits, so the "random" budget repeats the same sequence of
      // budgets on every run.
      std::mt19937_64 rng(rows * 31 + bytes);
      const std::vector<std::pair<const char*, std::function<StepBudget()>>> budgets = {
          {"one record", [] { return StepBudget{1, 8u << 20}; }},
          {"one byte", [] { return StepBudget{4096, 1}; }},
          {"one of each", [] { return StepBudget{1, 1}; }},
          {"random",
           [&rng] {
             // The lambda captures rng by reference, so successive steps draw fresh budgets of
             // 1..5 records and 1..200 bytes.
             return StepBudget{static_cast<std::uint32_t>(1 + rng() % 5), 1 + rng() % 200};
           }},
      };
      for (const auto& [name, budget] : budgets) {
        SCOPED_TRACE(name);
        const Outcome small = drive(f.bytes, request, budget);
        ASSERT_FALSE(small.error) << small.error->render();
        // A smaller budget may split the work into more steps, but it must leave every batch
        // boundary and every byte request as the wide run had them.
        EXPECT_EQ(small.rows, whole.rows);
        EXPECT_EQ(small.requests, whole.requests);
        EXPECT_GT(small.yields, whole.yields);
      }
    }
  }
}

TEST(CursorBatchTest, RowRangeAndLogTimeWindowSkipChunks) {
  // Channel 1 gets two rows per chunk, so chunk c holds rows 2c and 2c + 1.
  const BuiltFile f = sample_file("zstd", 5, 4).build();  // two rows of channel 1 per chunk
  const auto range_of = [&](std::size_t c) {
    return std::pair<std::uint64_t, std::uint64_t>{f.chunk_indexes[c].chunk_start_offset,
                                                   f.chunk_indexes[c].chunk_length};
  };
  {
    ReadRequest request = request_for(f.bytes);
    // The range keeps rows 3 and 4; the expected rows show that its end, 5, is excluded. Row 3 is
    // in chunk 1 and row 4 in chunk 2, so only those chunks are planned. Their neighbors, rows 2
    // and 5, are never decoded.
    request.row_number_range = RowNumberRange{3, 5};
    const Outcome run = drive(f.bytes, request);
    ASSERT_FALSE(run.error) << run.error->render();
    EXPECT_EQ(*run.chunk_ranges, (ChunkRanges{range_of(1), range_of(2)}));
    EXPECT_EQ(all_rows(run),
              (std::vector<std::string>{"3 | 1006 | 6 | 'aaaaaa' | []",
                                        "4 | 1008 | 8 | 'a' | [4.000000, 4.000000]"}));
    EXPECT_EQ(run.decoded, 2u);
  }
  {
    ReadRequest request = request_for(f.bytes);
    // The offset shifts every timestamp by -1000, so the window {9, 12} applies to the shifted
    // values. The rows kept, _index 10 and 12, show that the shifted value is the one reported and
    // that the window's end is included.
    request.timestamp_offset_ns = -1000;
    request.time_window = TimeWindow{9, 12};  // log times 1009..1012: chunks 2 and 3
    const Outcome run = drive(f.bytes, request);
    ASSERT_FALSE(run.error) << run.error->render();
    EXPECT_EQ(*run.chunk_ranges, (ChunkRanges{range_of(2), range_of(3)}));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> tail(run.requests.end() - 2,
                                                                    run.requests.end());
    // The two planned chunks are the last two requests, after the ends and the summary.
    EXPECT_EQ(tail, *run.chunk_ranges);
    EXPECT_EQ(all_rows(run), (std::vector<std::string>{"5 | 10 | 10 | 'aaa' | [5.000000]",
                                                       "6 | 12 | 12 | 'aaaaa' | []"}));
    // Rows 4 and 7 share the chunks but fall outside the window: never decoded.
    EXPECT_EQ(run.decoded, 2u);
  }
  {
    ReadRequest request = request_for(f.bytes);
    // An empty row range still publishes a schema, but it plans no chunks and produces no batches.
    request.row_number_range = RowNumberRange{0, 0};
    const Outcome run = drive(f.bytes, request);
    ASSERT_FALSE(run.error) << run.error->render();
    EXPECT_TRUE(run.schema);
    EXPECT_TRUE(run.rows.empty());
    EXPECT_TRUE(run.chunk_ranges->empty());
  }
}

TEST(CursorBatchTest, ProjectionAndSchemaFieldTimestamp) {
  const BuiltFile f = sample_file("", 1, 6).build();
  ReadRequest request = request_for(f.bytes);
  // Only s is projected, so v is dropped and x appears only as the timestamp source.
  request.projection = Projection{std::vector<FieldPath>{{"s"}}, {}};
  // The timestamp comes from field x, read in microseconds. Message k has x = k, so x = 2 yields
  // 2000 and x = 4 yields 4000.
  request.timestamp = TimestampSource{TimestampKind::schema_field, {"x"}, TimestampUnit::us};
  // The window has a start of 2000 and no end. It drops row 0, whose x = 0 gives 0, and keeps rows
  // 1 and 2.
  request.time_window = TimeWindow{2000, std::nullopt};
  request.timestamp_column_base = "s";
  const Outcome run = drive(f.bytes, request);
  ASSERT_FALSE(run.error) << run.error->render();
  // The timestamp column takes the place of _index. Its name comes from timestamp_column_base and
  // shows as s_ beside the projected s.
  EXPECT_EQ(run.schema->to_string(), "_row: uint64 not null\ns_: int64\ns: string\n");
  EXPECT_EQ(all_rows(run), (std::vector<std::string>{"1 | 2000 | 'aa'", "2 | 4000 | 'aaaa'"}));
}

// ---- failures at open --------------------------------------------------------------------------

TEST(CursorOpenTest, PlanFailures) {
  struct Case {
    const char* name;
    FileBuilder file;
    std::function<void(ReadRequest&)> edit;
    ErrorCode code;
    std::string message;
  };
  const auto wstring_schema = [] {
    // w is a wstring placed before y. Selecting only y still needs w stepped over, which the
    // wstring case expects to be refused.
    const std::string text = "int32 x\nwstring w\nint32 y";
    return Bytes(text.begin(), text.end());
  }();
  const std::vector<Case> cases = {
      {"ros2msg over json", sample_file("", 1, 2, "ros2msg", "json"), [](ReadRequest&) {},
       ErrorCode::unsupported_encoding,
       "the channel declares message encoding \"json\", but schema encoding \"ros2msg\" is "
       "decoded only from cdr"},
      {"jsonschema over cdr", sample_file("", 1, 2, "jsonschema", "cdr", Bytes{'{', '}'}),
       [](ReadRequest&) {}, ErrorCode::unsupported_encoding,
       "the channel declares message encoding \"cdr\", but schema encoding \"jsonschema\" is "
       "decoded only from json or msgpack or cbor"},
      {"positional wstring, unselected", sample_file("", 1, 2, "ros2msg", "cdr", wstring_schema),
       [](ReadRequest& r) { r.projection = Projection{std::vector<FieldPath>{{"y"}}, {}}; },
       ErrorCode::unsupported_materialization,
       "the positional wstring \"w\" cannot be read or stepped over, since its size depends on "
       "the serializer that wrote it"},
      {"unknown projected path", sample_file("", 1, 2),
       [](ReadRequest& r) { r.projection = Projection{std::vector<FieldPath>{{"nope"}}, {}}; },
       ErrorCode::invalid_projection,
       "projected path \"nope\" is not a field of the message schema"},
      {"timestamp path naming no field", sample_file("", 1, 2),
       [](ReadRequest& r) {
         // The second member of Projection lists paths to leave out. Here s is left out, and the
         // timestamp names a field t that the schema does not have.
         r.projection = Projection{std::nullopt, {{"s"}}};
         r.timestamp = TimestampSource{TimestampKind::schema_field, {"t"}, std::nullopt};
       },
       ErrorCode::invalid_projection, "projected path \"t\" is not a field of the message schema"},
      {"row range past the rows", sample_file("", 1, 4),
       [](ReadRequest& r) { r.row_number_range = RowNumberRange{0, 3}; }, ErrorCode::invalid_input,
       "the row number range ends at 3, past the 2 rows the channel holds"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const BuiltFile f = tc.file.build();
    ReadRequest request = request_for(f.bytes);
    tc.edit(request);
    // Each case fails during planning, after the summary is read and before any schema or chunk
    // request.
    const Outcome run = drive(f.bytes, request);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code(), tc.code) << run.error->render();
    EXPECT_EQ(run.error->message(), tc.message);
    EXPECT_FALSE(run.schema);
    EXPECT_EQ(run.requests.size(), 3u) << "only the two ends and the summary";
    // From a summary read before, the same failure and no request at all.
    const Outcome shared = drive(f.bytes, request, [] { return kWide; }, summary_of(f.bytes));
    ASSERT_TRUE(shared.error);
    EXPECT_EQ(shared.error->render(), run.error->render());
    EXPECT_TRUE(shared.requests.empty());
  }
}

// One summary read serves cursors over any channel and selection: the same batches as a cursor
// that scans for itself, with only its chunks asked for.
TEST(CursorOpenTest, CursorsFromASharedSummary) {
  // Six chunks of five messages, shared by every case through one summary read.
  const BuiltFile f = sample_file("zstd", 6, 5).build();
  const auto summary = summary_of(f.bytes);
  struct Case {
    const char* name;
    std::function<void(ReadRequest&)> edit;
  };
  const std::vector<Case> cases = {
      {"channel 1", [](ReadRequest&) {}},
      {"channel 2", [](ReadRequest& r) { r.channel = ChannelIdSelector{2}; }},
      {"by topic", [](ReadRequest& r) { r.channel = TopicSelector{"/b", std::nullopt}; }},
      {"row range", [](ReadRequest& r) { r.row_number_range = RowNumberRange{4, 9}; }},
      {"time window", [](ReadRequest& r) { r.time_window = TimeWindow{1010, 1020}; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadRequest request = request_for(f.bytes);
    tc.edit(request);
    const Outcome alone = drive(f.bytes, request);
    const Outcome shared = drive(f.bytes, request, [] { return kWide; }, summary);
    ASSERT_FALSE(alone.error) << alone.error->render();
    ASSERT_FALSE(shared.error) << shared.error->render();
    EXPECT_EQ(shared.rows, alone.rows);
    ASSERT_TRUE(shared.chunk_ranges);
    // With a usable summary, the cursor skips the ends and the summary, so its only requests are
    // its planned chunks.
    EXPECT_EQ(shared.requests, *shared.chunk_ranges);
    EXPECT_EQ(*shared.chunk_ranges, *alone.chunk_ranges);
  }

  // Limits narrower than the summary's, or another file's size: the cursor scans for itself.
  ReadRequest narrower = request_for(f.bytes);
  // max_channels 3 differs from the limits the summary was read with, so the summary is not
  // reused. The first request is again the 8 bytes at offset 0.
  narrower.limits.max_channels = 3;
  const Outcome rescanned = drive(f.bytes, narrower, [] { return kWide; }, summary);
  ASSERT_FALSE(rescanned.error) << rescanned.error->render();
  EXPECT_EQ(rescanned.requests.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 8}));
}

TEST(CursorOpenTest, RequestValidationComesBeforeAnyByte) {
  ReadRequest request;
  // A zero file size is rejected by create itself, so no cursor exists and no byte is ever
  // requested.
  request.file_size = 0;
  auto created = Cursor::create(request, CursorId{});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "a file of zero bytes carries no MCAP magic");
}

// ---- hostile bytes -----------------------------------------------------------------------------

// Every single-byte flip and every truncation either reads or fails with an error; the rows of
// a chunk that fails its checks never reach a batch.
TEST(CursorHostileTest, FlippedAndTruncatedFilesFailCleanly) {
  // The check runs for each compression, so flips land in raw, zstd and lz4 chunk bytes alike.
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    const BuiltFile f = sample_file(compression, 3, 4).build();
    ReadRequest request = request_for(f.bytes);
    // One row per batch publishes rows one at a time, so the prefix check below catches any row
    // from a failing chunk.
    request.limits.max_batch_rows = 1;
    const Outcome clean = drive(f.bytes, request);
    ASSERT_FALSE(clean.error);
    const std::vector<std::string> clean_rows = all_rows(clean);
    std::uint64_t failures = 0;
    for (std::size_t at = 0; at < f.bytes.size(); ++at) {
      Bytes bad = f.bytes;
      // XOR with a nonzero mask changes every flipped byte. Each position of the file is damaged
      // once, in its own copy.
      bad[at] ^= 0x5a;
      const Outcome run = drive(bad, request);
      const std::vector<std::string> rows = all_rows(run);
      if (run.error) ++failures;
      // A flip either fails, or changes nothing a row shows, or lands in a payload that still
      // decodes; no row may come from a chunk whose CRC failed, so rows stay a prefix of the
      // clean rows unless the flip hit a payload.
      if (run.error && run.error->message().find("CRC") != std::string::npos) {
        ASSERT_LE(rows.size(), clean_rows.size());
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), clean_rows.begin())) << "flip at " << at;
      }
    }
    // More than half of the single-byte flips must end in an error rather than a read.
    EXPECT_GT(failures, f.bytes.size() / 2);
    // Truncations to 8, 44, 45 and size - 1 bytes must all fail. file_size is set to the cut
    // length, so the cursor plans against the shorter file.
    for (std::uint64_t size : {std::uint64_t{8}, std::uint64_t{44}, std::uint64_t{45},
                               static_cast<std::uint64_t>(f.bytes.size() - 1)}) {
      const Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(size));
      ReadRequest r = request;
      r.file_size = size;
      const Outcome run = drive(cut, r);
      EXPECT_TRUE(run.error) << size;
    }
  }
}

TEST(CursorHostileTest, ACorruptChunkPublishesNoneOfItsRows) {
  FileBuilder b = sample_file("", 3, 4);
  // Break one payload byte of the second chunk after its CRC was computed.
  b.chunks[1].crc_override = base::crc32_update(0, b.chunks[1].records) ^ 1u;
  const BuiltFile f = b.build();
  ReadRequest request = request_for(f.bytes);
  request.limits.max_batch_rows = 1;
  const Outcome run = drive(f.bytes, request);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), ErrorCode::corrupt_input) << run.error->render();
  EXPECT_EQ(run.error->chunk_ordinal(), 1u);
  // Chunk 0 holds rows 0 and 1 of channel 1. With one row per batch they arrive as two batches,
  // and nothing from chunk 1 follows.
  EXPECT_EQ(batch_sizes(run), (std::vector<std::size_t>{1, 1}));  // chunk 0's two rows only
}

TEST(CursorHostileTest, ABadPayloadNamesItsRow) {
  FileBuilder b = sample_file("", 2, 4);
  // The third message of chunk 1 (row 3 of channel 1) gets a string length past its payload.
  ChunkSpec& c = b.chunks[1];
  // Chunk 1 is rebuilt by hand. Channel 1 gets log times 2000 and 2002 and channel 2 gets 2001.
  // Chunk 0 holds channel 1's rows 0 and 1, so the bad message is row 3.
  c = ChunkSpec{};
  c.schema(1, "pkg/msg/T", "ros2msg", kSchemaText).channel(1, 1, "/a", "cdr");
  c.channel(2, 1, "/b", "cdr");
  c.message(1, 2000, payload(1, "ok"));
  c.message(2, 2001, payload(1, "ok"));
  Bytes bad = payload(2, "ok");
  bad[8] = 0xff;  // the string length word
  c.message(1, 2002, bad);
  const BuiltFile f = b.build();
  const Outcome run = drive(f.bytes, request_for(f.bytes));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), ErrorCode::corrupt_input) << run.error->render();
  // The decode error is located by row number, chunk ordinal and channel id together.
  EXPECT_EQ(run.error->row_number(), 3u);
  EXPECT_EQ(run.error->chunk_ordinal(), 1u);
  EXPECT_EQ(run.error->channel_id(), 1u);
}

TEST(CursorBatchTest, PublishedBatchesOutliveTheCursor) {
  const BuiltFile f = sample_file("zstd", 2, 4).build();
  std::shared_ptr<const arrow::RecordBatch> kept;
  {
    // The cursor is cancelled and destroyed inside this scope, and the batch kept from it is read
    // after the scope ends.
    auto cursor = *Cursor::create(request_for(f.bytes), CursorId{});
    while (!kept) {
      auto out = cursor->step(kWide);
      ASSERT_TRUE(out);
      if (out->kind == StepOutcome::Kind::need_bytes) {
        const ByteRequest r = out->request;
        ASSERT_TRUE(cursor->supply(
            r, Bytes(f.bytes.begin() + r.offset, f.bytes.begin() + r.offset + r.length)));
      } else if (out->kind == StepOutcome::Kind::batch_ready) {
        kept = out->batch;
      }
    }
    cursor->cancel();
  }
  // Two chunks of four give channel 1 four rows. Under the default limits they all arrive in one
  // batch.
  EXPECT_EQ(rows_of(*kept).size(), 4u);
  EXPECT_EQ(rows_of(*kept)[3], "3 | 1006 | 6 | 'aaaaaa' | []");
}

// ---- raw reads --------------------------------------------------------------------------------

// Channel 1 has no schema, channel 2 a schema that does not parse, channel 3 an encoding nothing
// decodes; message k goes to channel 1 + k % 3, with sequence 10 + k and a payload of k % 5
// letters, over `chunks` chunks of `per_chunk` messages.
FileBuilder undecodable_file(int chunks, int per_chunk) {
  FileBuilder b;
  // These bytes are used as ros2msg text, and the expected refusal for channel 2 is
  // unsupported_encoding.
  const Bytes broken{'M', 'i', 's', 's', 'i', 'n', 'g', ' ', 'y'};  // an unknown type
  const Bytes flat{'b', 'f', 'b', 's'};
  b.schema(1, "pkg/msg/Broken", "ros2msg", broken);
  b.schema(2, "my.Table", "flatbuffer", flat);
  b.channel(1, 0, "/none", "text");
  b.channel(2, 1, "/broken", "cdr");
  b.channel(3, 2, "/custom", "weird");
  int k = 0;
  for (int c = 0; c < chunks; ++c) {
    // Even-numbered chunks are zstd and odd ones are stored uncompressed, so raw reads cross both
    // kinds.
    ChunkSpec& spec = b.chunk(c % 2 == 0 ? "zstd" : "");
    spec.schema(1, "pkg/msg/Broken", "ros2msg", broken).schema(2, "my.Table", "flatbuffer", flat);
    spec.channel(1, 0, "/none", "text").channel(2, 1, "/broken", "cdr");
    spec.channel(3, 2, "/custom", "weird");
    for (int m = 0; m < per_chunk; ++m, ++k) {
      spec.message(static_cast<std::uint16_t>(1 + k % 3), 500 + static_cast<std::uint64_t>(k),
                   Bytes(static_cast<std::size_t>(k % 5), static_cast<std::uint8_t>('a' + k % 26)),
                   true, 10 + static_cast<std::uint32_t>(k));
    }
  }
  return b;
}

// The rows of channel `channel` in undecodable_file, rendered as a raw read renders them.
std::vector<std::string> undecodable_rows(int chunks, int per_chunk, int channel) {
  // Rebuilds the rows a raw read should publish for one channel. The row number counts up per
  // channel. The _index, log_time and publish_time columns all carry 500 + k, followed by the
  // sequence 10 + k and the payload. For example, k = 0 gives "0 | 500 | 500 | 500 | 10 | ''".
  std::vector<std::string> rows;
  for (int k = 0; k < chunks * per_chunk; ++k) {
    if (1 + k % 3 != channel) continue;
    const std::string t = std::to_string(500 + k);
    rows.push_back(std::to_string(rows.size()) + " | " + t + " | " + t + " | " + t + " | " +
                   std::to_string(10 + k) + " | '" +
                   std::string(static_cast<std::size_t>(k % 5), static_cast<char>('a' + k % 26)) +
                   "'");
  }
  return rows;
}

TEST(CursorRawTest, EveryChannelReadsRawWhereDecodingIsRefused) {
  const BuiltFile f = undecodable_file(3, 7).build();
  // Without raw, channel 1, which has no schema, is refused as unsupported_mcap_layout. Channels 2
  // and 3 are refused as unsupported_encoding.
  const std::vector<std::pair<std::uint16_t, ErrorCode>> channels = {
      {1, ErrorCode::unsupported_mcap_layout},
      {2, ErrorCode::unsupported_encoding},
      {3, ErrorCode::unsupported_encoding}};
  for (const auto& [channel, refusal] : channels) {
    SCOPED_TRACE(channel);
    const Outcome decoded = drive(f.bytes, request_for(f.bytes, channel));
    ASSERT_TRUE(decoded.error);
    EXPECT_EQ(decoded.error->code(), refusal) << decoded.error->render();
    ReadRequest request = request_for(f.bytes, channel);
    // raw skips decoding and publishes the record fields under a fixed schema, whatever the
    // channel's schema or encoding.
    request.raw = true;
    const Outcome run = drive(f.bytes, request);
    ASSERT_FALSE(run.error) << run.error->render();
    ASSERT_TRUE(run.schema);
    EXPECT_EQ(run.schema->to_string(),
              "_row: uint64 not null\n_index: int64\nlog_time: uint64 not null\n"
              "publish_time: uint64 not null\nsequence: uint32 not null\ndata: binary not null\n");
    EXPECT_EQ(all_rows(run), undecodable_rows(3, 7, channel));
    // In a raw read, each published row counts as decoded.
    EXPECT_EQ(run.decoded, undecodable_rows(3, 7, channel).size());
  }
}

// A row that does not fit waits for the next batch, also across a chunk boundary, and a row
// above the limit travels alone; nothing is lost or repeated.
TEST(CursorRawTest, BatchesCutByRowsAndBytes) {
  // Four chunks of nine messages give channel 3 the twelve k with k % 3 == 2. That is three rows
  // per chunk, with payload sizes cycling 2, 0, 3, 1, 4 letters.
  const BuiltFile f = undecodable_file(4, 9).build();
  const std::vector<std::string> expected = undecodable_rows(4, 9, 3);
  struct Case {
    std::uint64_t max_rows;
    std::uint64_t max_bytes;
    std::vector<std::size_t> sizes;
  };
  // A row costs 17 + 24 + its payload bytes: 41 to 45.
  const std::vector<Case> cases = {
      {2, 1u << 20, {2, 2, 2, 2, 2, 2}},
      {1000, 90, {2, 2, 2, 2, 2, 2}},
      {1000, 40, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {1000, 131, {3, 3, 3, 3}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.max_bytes);
    ReadRequest request = request_for(f.bytes, 3);
    request.raw = true;
    request.limits.max_batch_rows = tc.max_rows;
    request.limits.max_batch_bytes = tc.max_bytes;
    const Outcome run = drive(f.bytes, request);
    ASSERT_FALSE(run.error) << run.error->render();
    EXPECT_EQ(all_rows(run), expected);
    EXPECT_EQ(batch_sizes(run), tc.sizes);
  }
}

TEST(CursorRawTest, ProjectionFiltersAndRefusals) {
  // Two chunks of six messages give channel 1 the messages k = 0, 3, 6, 9. Their payloads are '',
  // 'ddd', 'g' and 'jjjj'.
  const BuiltFile f = undecodable_file(2, 6).build();
  struct Case {
    const char* name;
    std::function<void(ReadRequest&)> edit;
    std::string schema;             // empty: the read fails
    std::vector<std::string> rows;  // or the failure's code and message
    std::optional<ErrorCode> code;
  };
  const std::vector<Case> cases = {
      {"data only",
       [](ReadRequest& r) { r.projection = Projection{std::vector<FieldPath>{{"data"}}, {}}; },
       "_row: uint64 not null\n_index: int64\ndata: binary not null\n",
       {"0 | 500 | ''", "1 | 503 | 'ddd'", "2 | 506 | 'g'", "3 | 509 | 'jjjj'"},
       std::nullopt},
      {"excluded, by publish time, in a window",
       [](ReadRequest& r) {
         // data and log_time are left out. _index takes the publish time, and the window {503,
         // 506} keeps both of its ends.
         r.projection = Projection{std::nullopt, {{"data"}, {"log_time"}}};
         r.timestamp = TimestampSource{TimestampKind::message_publish_time, {}, std::nullopt};
         r.time_window = TimeWindow{503, 506};
       },
       "_row: uint64 not null\n_index: int64\npublish_time: uint64 not null\n"
       "sequence: uint32 not null\n",
       {"1 | 503 | 503 | 13", "2 | 506 | 506 | 16"},
       std::nullopt},
      {"a row range",
       [](ReadRequest& r) { r.row_number_range = RowNumberRange{3, 4}; },
       "",
       {"3 | 509 | 509 | 509 | 19 | 'jjjj'"},
       std::nullopt},
      {"unknown column",
       [](ReadRequest& r) { r.projection = Projection{std::vector<FieldPath>{{"x"}}, {}}; },
       "",
       {"projected path \"x\" is not a column of a raw read (log_time, publish_time, sequence, "
        "data)"},
       ErrorCode::invalid_projection},
      {"a nested path",
       [](ReadRequest& r) { r.projection = Projection{std::nullopt, {{"data", "x"}}}; },
       "",
       {"projected path \"data.x\" is not a column of a raw read (log_time, publish_time, "
        "sequence, data)"},
       ErrorCode::invalid_projection},
      {"schema field timestamp",
       [](ReadRequest& r) {
         r.timestamp = TimestampSource{TimestampKind::schema_field, {"x"}, std::nullopt};
       },
       "",
       {"a raw read has no fields to take its timestamp from; use message_log_time or "
        "message_publish_time"},
       ErrorCode::invalid_configuration},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadRequest request = request_for(f.bytes, 1);
    request.raw = true;
    tc.edit(request);
    const Outcome run = drive(f.bytes, request);
    // Cases with a code expect the read to fail, and their message is compared with the first
    // entry of rows.
    if (tc.code) {
      ASSERT_TRUE(run.error);
      EXPECT_EQ(run.error->code(), *tc.code);
      EXPECT_EQ(run.error->message(), tc.rows.front());
      continue;
    }
    ASSERT_FALSE(run.error) << run.error->render();
    // An empty schema string skips the schema comparison, leaving only the rows checked.
    if (!tc.schema.empty()) EXPECT_EQ(run.schema->to_string(), tc.schema);
    EXPECT_EQ(all_rows(run), tc.rows);
  }
}

// ---- several channels in one pass ------------------------------------------------------------

struct MultiOutcome {
  // Indexed by the position of each request in the list, not by channel id.
  std::vector<std::vector<std::vector<std::string>>> rows;  // per channel, per batch
  // A per-channel failure, read at completion, which leaves the whole read and the other channels
  // running.
  std::vector<std::optional<Error>> errors;                 // per channel
  std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
  std::optional<Error> error;  // of the whole read
  std::uint64_t decoded = 0;
};

// Drives one cursor serving all the requests. A step failure ends the whole read. Each batch is
// filed under out->channel, the request position, and must carry exactly that channel's batch
// schema.
MultiOutcome drive_multi(
    const Bytes& file, std::vector<ReadRequest> requests,
    const std::function<StepBudget()>& budget = [] { return kWide; }) {
  MultiOutcome run;
  const std::size_t channels = requests.size();
  run.rows.resize(channels);
  run.errors.resize(channels);
  // A cursor id of 3/4 separates these runs from the single-cursor driver's 7/9.
  auto created = Cursor::create_multi(std::move(requests), CursorId{3, 4});
  if (!created) {
    run.error = created.error();
    return run;
  }
  Cursor& cursor = **created;
  for (int guard = 0; guard < 10'000'000; ++guard) {
    auto out = cursor.step(budget());
    if (!out) {
      run.error = out.error();
      return run;
    }
    switch (out->kind) {
      case StepOutcome::Kind::schema_ready:
        // The planned cursor must have one channel for each request given.
        EXPECT_EQ(cursor.channel_count(), channels);
        break;
      case StepOutcome::Kind::need_bytes: {
        const ByteRequest& r = out->request;
        run.requests.emplace_back(r.offset, r.length);
        Bytes answer(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                     file.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
        EXPECT_TRUE(cursor.supply(r, std::move(answer)).has_value());
        break;
      }
      case StepOutcome::Kind::yield:
        break;
      case StepOutcome::Kind::batch_ready:
        EXPECT_EQ(out->batch->schema(), cursor.batch_schema(out->channel));
        run.rows[out->channel].push_back(rows_of(*out->batch));
        EXPECT_TRUE(cursor.release(out->batch_id).has_value());
        break;
      case StepOutcome::Kind::completed:
        // Channel errors are collected only once the whole pass completes, since a failing channel
        // leaves the others running.
        for (std::size_t c = 0; c < channels; ++c) {
          if (const Error* e = cursor.channel_error(c)) run.errors[c] = *e;
        }
        run.decoded = cursor.decoded_rows();
        return run;
    }
  }
  ADD_FAILURE() << "the cursor did not finish";
  return run;
}

// Each channel of a one-pass read gets what its own cursor gets: batches, errors and all.
void expect_same_as_single(const Bytes& file, const std::vector<ReadRequest>& requests,
                           const MultiOutcome& multi) {
  // Each request is read again by its own single cursor. Batches must match batch for batch, and
  // any error must render identically.
  for (std::size_t c = 0; c < requests.size(); ++c) {
    SCOPED_TRACE("channel position " + std::to_string(c));
    const Outcome single = drive(file, requests[c]);
    EXPECT_EQ(multi.rows[c], single.rows);
    ASSERT_EQ(multi.errors[c].has_value(), single.error.has_value());
    if (single.error) EXPECT_EQ(multi.errors[c]->render(), single.error->render());
  }
}

TEST(CursorMultiTest, EachChannelGetsItsOwnCursorsBatchesFromOnePass) {
  for (const char* compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(compression);
    const BuiltFile f = sample_file(compression, 5, 7).build();
    for (const auto& [rows, bytes] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {65536, 268435456}, {3, 268435456}, {65536, 90}}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(bytes) + " bytes");
      // Channel 2 is listed first, so position 0 refers to channel 2 and results follow the order
      // of the requests, not the channel ids.
      std::vector<ReadRequest> requests = {request_for(f.bytes, 2), request_for(f.bytes, 1)};
      for (ReadRequest& r : requests) {
        r.limits.max_batch_rows = rows;
        r.limits.max_batch_bytes = bytes;
      }
      for (const StepBudget budget : {kWide, StepBudget{1, 1}, StepBudget{3, 50}}) {
        const MultiOutcome multi = drive_multi(f.bytes, requests, [&] { return budget; });
        ASSERT_FALSE(multi.error) << multi.error->render();
        expect_same_as_single(f.bytes, requests, multi);
        // Every chunk is asked for once.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_requests;
        // A request starting at some chunk's offset is counted as a chunk fetch. Five of them
        // means both channels were fed from one fetch of each chunk.
        for (const auto& r : multi.requests) {
          if (std::ranges::any_of(f.chunk_indexes,
                                  [&](const auto& c) { return c.chunk_start_offset == r.first; })) {
            chunk_requests.push_back(r);
          }
        }
        EXPECT_EQ(chunk_requests.size(), 5u);
      }
    }
  }
}

TEST(CursorMultiTest, ChannelsKeepTheirOwnFiltersProjectionsAndChunks) {
  const BuiltFile f = sample_file("zstd", 5, 4).build();
  std::vector<ReadRequest> requests = {request_for(f.bytes, 1), request_for(f.bytes, 2)};
  // Rows 0 and 1 of channel 1 are both in chunk 0.
  requests[0].row_number_range = RowNumberRange{0, 2};  // chunk 0 only
  requests[1].projection = Projection{std::vector<FieldPath>{{"s"}}, {}};
  requests[1].timestamp_offset_ns = -1000;
  // After the shift, the window keeps log times 1009..1014. Channel 2 has 1009, 1011 and 1013
  // there, in chunks 2 and 3.
  requests[1].time_window = TimeWindow{9, 14};
  const MultiOutcome multi = drive_multi(f.bytes, requests);
  ASSERT_FALSE(multi.error) << multi.error->render();
  expect_same_as_single(f.bytes, requests, multi);
  // Chunk 1 holds no row either channel keeps, so it is never fetched.
  EXPECT_FALSE(std::ranges::any_of(multi.requests, [&](const auto& r) {
    return r.first == f.chunk_indexes[1].chunk_start_offset;
  }));
  // Two rows of channel 1, and channel 2's rows at log times 1009, 1011 and 1013.
  EXPECT_EQ(multi.decoded, 5u);
}

TEST(CursorMultiTest, AFailingChannelStopsAloneWithItsOwnError) {
  // Channel 2's third message is cut short; the second chunk's CRC is broken, and channel 1
  // reads only the first chunk, so it never meets it.
  FileBuilder b;
  b.schema(1, "pkg/msg/T", "ros2msg", kSchemaText);
  b.channel(1, 1, "/a", "cdr").channel(2, 1, "/b", "cdr");
  // This file declares its schema and channels only at file level, with three chunks of four
  // messages and payloads of the same shape.
  for (int c = 0, k = 0; c < 3; ++c) {
    ChunkSpec& spec = b.chunk("");
    for (int m = 0; m < 4; ++m, ++k) {
      Bytes data = payload(k, "abc", {0.5});
      // k = 3 is an odd message, so it goes to channel 2. Cutting it to six bytes leaves that
      // payload too short to decode.
      if (k == 3) data.resize(6);  // on channel 2
      spec.message(static_cast<std::uint16_t>(1 + k % 2), 1000 + static_cast<std::uint64_t>(k),
                   data);
    }
  }
  // Chunk 2's stored CRC is replaced by 1, so the chunk fails its check.
  b.chunks[2].crc_override = 1;
  const BuiltFile f = b.build();
  std::vector<ReadRequest> requests = {request_for(f.bytes, 1), request_for(f.bytes, 2)};
  // Channel 1 stops at row 2, inside chunk 0. It meets neither the short payload nor chunk 2, so
  // it finishes without error while channel 2 fails.
  requests[0].row_number_range = RowNumberRange{0, 2};
  const MultiOutcome multi = drive_multi(f.bytes, requests);
  ASSERT_FALSE(multi.error) << multi.error->render();
  EXPECT_FALSE(multi.errors[0]);
  ASSERT_TRUE(multi.errors[1]);
  expect_same_as_single(f.bytes, requests, multi);

  // A chunk failure reaches every channel reading the chunk; one whose plan fails stops at once.
  std::vector<ReadRequest> both = {request_for(f.bytes, 1), request_for(f.bytes, 2),
                                   request_for(f.bytes, 9)};
  // Channel 2 keeps only row 0, message k = 1, so it stops before the short payload. Channel 9 has
  // no messages in the file, so its plan is expected to fail.
  both[1].row_number_range = RowNumberRange{0, 1};
  const MultiOutcome crc = drive_multi(f.bytes, both);
  ASSERT_FALSE(crc.error) << crc.error->render();
  ASSERT_TRUE(crc.errors[0]);
  EXPECT_NE(crc.errors[0]->message().find("CRC"), std::string::npos) << crc.errors[0]->render();
  EXPECT_FALSE(crc.errors[1]);
  ASSERT_TRUE(crc.errors[2]);
  expect_same_as_single(f.bytes, both, crc);
}

// Damage to a chunk's records after its CRC was computed: one flipped payload bit, or a record
// length flipped into a huge one (read first as an oversized record).
void break_crc(ChunkSpec& c) {
  // The CRC is taken over the intact records before the flip, so the stored value no longer
  // matches.
  c.crc_override = base::crc32_update(0, c.records);
  c.records[c.records.size() - 3] ^= 1;
}
void break_first_length(ChunkSpec& c) {
  // As in break_crc, the CRC is computed before the records change, so the chunk also fails its
  // CRC check.
  c.crc_override = base::crc32_update(0, c.records);
  c.records[8] ^= 0x40;
}

TEST(CursorDamageTest, SkippingADamagedChunkKeepsEveryOtherRowAndItsNumber) {
  // Chunk 1 of 4 is damaged three ways; with salvage on, each read gets the rows of the other
  // chunks, numbered as in the intact file, and a report naming the chunk and what it lost.
  struct Case {
    const char* name;
    const char* compression;
    std::function<void(FileBuilder&)> damage;
  };
  const std::vector<Case> cases = {
      {"CRC", "", [](FileBuilder& b) { break_crc(b.chunks[1]); }},
      {"compressed bytes", "zstd",
       [](FileBuilder& b) {
         // zstd compresses the intact records and a middle byte of the result is flipped. The
         // damaged stream is stored in place of the chunk's compressed bytes.
         Bytes z = testing::compress("zstd", b.chunks[1].records);
         z[z.size() / 2] ^= 0x5a;
         b.chunks[1].compressed_override = z;
       }},
      {"a record length", "", [](FileBuilder& b) { break_first_length(b.chunks[1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An undamaged twin with 4 chunks of 6 messages supplies the expected rows with their original
    // numbering.
    const BuiltFile intact = sample_file(c.compression, 4, 6).build();
    FileBuilder b = sample_file(c.compression, 4, 6);
    c.damage(b);
    const BuiltFile f = b.build();
    std::vector<std::string> expected_a =
        all_rows(drive(intact.bytes, request_for(intact.bytes, 1)));
    // Channel 1's rows 3, 4 and 5 were in chunk 1.
    expected_a.erase(expected_a.begin() + 3, expected_a.begin() + 6);

    ReadRequest strict = request_for(f.bytes, 1);
    // Without skip_damaged_chunks, each kind of damage fails the read as corrupt_input.
    const Outcome failed = drive(f.bytes, strict);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), ErrorCode::corrupt_input);

    ReadRequest salvage = strict;
    salvage.skip_damaged_chunks = true;
    // Two rows per batch puts batch cuts around the skipped chunk, so rows before and after it
    // travel in separate batches.
    salvage.limits.max_batch_rows = 2;
    const Outcome one = drive(f.bytes, salvage);
    ASSERT_FALSE(one.error) << one.error->render();
    EXPECT_EQ(all_rows(one), expected_a);

    std::vector<ReadRequest> both = {salvage, request_for(f.bytes, 2)};
    // A one-pass read needs equal limits and damage policies on every request, so both get
    // salvage's settings.
    both[1].skip_damaged_chunks = true;
    both[1].limits = salvage.limits;
    const MultiOutcome multi = drive_multi(f.bytes, both);
    ASSERT_FALSE(multi.error) << multi.error->render();
    EXPECT_FALSE(multi.errors[0]);
    EXPECT_FALSE(multi.errors[1]);
    std::vector<std::string> got_a;
    for (const auto& batch : multi.rows[0]) got_a.insert(got_a.end(), batch.begin(), batch.end());
    EXPECT_EQ(got_a, expected_a);
  }
}

TEST(CursorDamageTest, TheReportNamesTheChunkItsDamageAndTheMessagesLost) {
  FileBuilder b = sample_file("", 3, 5);
  // Chunk 2 of three holds messages 10..14, and its CRC is replaced by 7.
  b.chunks[2].crc_override = 7;
  const BuiltFile f = b.build();
  std::vector<ReadRequest> requests = {request_for(f.bytes, 1), request_for(f.bytes, 2)};
  for (ReadRequest& r : requests) r.skip_damaged_chunks = true;
  auto created = Cursor::create_multi(requests, CursorId{1, 2});
  ASSERT_TRUE(created);
  Cursor& cursor = **created;
  // The loop steps until completion, answering requests and releasing batches; no rows are
  // recorded here.
  for (int guard = 0; guard < 100'000 && cursor.phase() != CursorPhase::Completed; ++guard) {
    auto out = cursor.step(kWide);
    ASSERT_TRUE(out) << out.error().render();
    if (out->kind == StepOutcome::Kind::need_bytes) {
      const ByteRequest& r = out->request;
      ASSERT_TRUE(cursor.supply(
          r, Bytes(f.bytes.begin() + static_cast<std::ptrdiff_t>(r.offset),
                   f.bytes.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length))));
    } else if (out->kind == StepOutcome::Kind::batch_ready) {
      ASSERT_TRUE(cursor.release(out->batch_id));
    }
  }
  // Exactly one chunk is reported. The report gives its ordinal, offset and length as in the chunk
  // index, and the CRC error with the chunk's ordinal.
  ASSERT_EQ(cursor.skipped_chunks().size(), 1u);
  const SkippedChunk& skip = cursor.skipped_chunks()[0];
  EXPECT_EQ(skip.ordinal, 2u);
  EXPECT_EQ(skip.offset, f.chunk_indexes[2].chunk_start_offset);
  EXPECT_EQ(skip.length, f.chunk_indexes[2].chunk_length);
  EXPECT_NE(skip.error.message().find("chunk CRC is"), std::string::npos) << skip.error.render();
  EXPECT_EQ(skip.error.chunk_ordinal(), 2u);
  // Messages 10..14 of the file: channel 1 gets 10, 12, 14 and channel 2 gets 11, 13.
  EXPECT_EQ(skip.lost, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 3}, {1, 2}}));
}

TEST(CursorDamageTest, ADamagedChunkIsReportedByItsCrcNotItsFirstSymptom) {
  // A flipped byte in a record length reads as an oversized record before the CRC is known.
  FileBuilder b = sample_file("", 2, 4);
  break_first_length(b.chunks[1]);
  const BuiltFile f = b.build();
  const Outcome run = drive(f.bytes, request_for(f.bytes, 1));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->code(), ErrorCode::corrupt_input) << run.error->render();
  // The message must start with "chunk CRC is", so the CRC failure is reported instead of the
  // oversized record met first.
  EXPECT_EQ(run.error->message().rfind("chunk CRC is", 0), 0u) << run.error->render();
}

TEST(CursorMultiTest, HeldBatchesStayUnderTheirLimitWithoutLosingARow) {
  // Eight channels filling batches side by side: with room for about three rows across all of
  // them, the fullest are published early, and every channel still gets its own rows in order.
  FileBuilder b;
  b.schema(1, "pkg/msg/T", "ros2msg", kSchemaText);
  // Eight channels share one schema. Message k goes to channel 1 + k % 8, so every channel gets 5
  // messages in each of the 3 chunks.
  for (std::uint16_t ch = 1; ch <= 8; ++ch) b.channel(ch, 1, "/t" + std::to_string(ch), "cdr");
  for (int c = 0, k = 0; c < 3; ++c) {
    ChunkSpec& spec = b.chunk("zstd");
    for (int m = 0; m < 40; ++m, ++k) {
      spec.message(static_cast<std::uint16_t>(1 + k % 8), 1000 + static_cast<std::uint64_t>(k),
                   payload(k, std::string(200, 'x')));
    }
  }
  const BuiltFile f = b.build();
  std::vector<ReadRequest> wide, capped;
  for (std::uint16_t ch = 1; ch <= 8; ++ch) wide.push_back(request_for(f.bytes, ch));
  capped = wide;
  // max_held_batch_bytes caps the bytes of unpublished rows held across all channels together, at
  // 1000 here.
  for (ReadRequest& r : capped) r.limits.max_held_batch_bytes = 1000;
  const MultiOutcome all = drive_multi(f.bytes, wide);
  const MultiOutcome held = drive_multi(f.bytes, capped);
  ASSERT_FALSE(all.error);
  ASSERT_FALSE(held.error) << held.error->render();
  std::size_t wide_batches = 0, held_batches = 0;
  for (std::size_t c = 0; c < 8; ++c) {
    std::vector<std::string> a, h;
    for (const auto& batch : all.rows[c]) a.insert(a.end(), batch.begin(), batch.end());
    for (const auto& batch : held.rows[c]) {
      EXPECT_FALSE(batch.empty());
      EXPECT_LE(batch.size(), 4u);  // ~1000 bytes of ~250-byte rows: never a channel's whole run
      h.insert(h.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(h, a) << "channel " << c + 1;
    wide_batches += all.rows[c].size();
    held_batches += held.rows[c].size();
  }
  // Without the cap, each channel publishes its 15 rows as one batch, giving 8 batches in all.
  EXPECT_EQ(wide_batches, 8u);
  EXPECT_GT(held_batches, 30u);

  // One batch per channel per chunk: each chunk's rows are out before the next chunk is read.
  std::vector<ReadRequest> per_chunk = wide;
  // Only the first request sets batch_per_chunk, yet every channel is expected to publish three
  // batches of five, one per chunk.
  per_chunk.front().batch_per_chunk = true;
  const MultiOutcome chunked = drive_multi(f.bytes, per_chunk);
  ASSERT_FALSE(chunked.error) << chunked.error->render();
  for (std::size_t c = 0; c < 8; ++c) {
    std::vector<std::string> a, p;
    for (const auto& batch : all.rows[c]) a.insert(a.end(), batch.begin(), batch.end());
    ASSERT_EQ(chunked.rows[c].size(), 3u) << "channel " << c + 1;
    for (const auto& batch : chunked.rows[c]) {
      EXPECT_EQ(batch.size(), 5u);  // 40 messages a chunk over 8 channels
      p.insert(p.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(p, a) << "channel " << c + 1;
  }
}

TEST(CursorMultiTest, RefusesReadsThatCannotShareOnePass) {
  const BuiltFile f = sample_file("", 1, 4).build();
  ReadRequest wider = request_for(f.bytes, 2);
  wider.limits.max_batch_rows = 7;
  ReadRequest salvaging = request_for(f.bytes, 2);
  salvaging.skip_damaged_chunks = true;
  const std::vector<std::pair<const char*, std::vector<ReadRequest>>> cases = {
      {"none", {}},
      {"different limits", {request_for(f.bytes, 1), wider}},
      {"different damage policies", {request_for(f.bytes, 1), salvaging}},
      {"a channel twice", {request_for(f.bytes, 1), request_for(f.bytes, 1)}},
  };
  for (const auto& [name, requests] : cases) {
    SCOPED_TRACE(name);
    const MultiOutcome run = drive_multi(f.bytes, requests);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code(), ErrorCode::invalid_configuration) << run.error->render();
  }
}

}  // namespace
}  // namespace dravik::mcap

namespace dravik::mcap {
namespace {

// ---- channels without a schema, columns inferred ----------------------------------------------

TEST(CursorInferenceTest, SchemalessSelfDescribingChannelsReadAgainstTheirSample) {
  const auto bytes_of = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // The first two JSON messages serve as the inference sample. The third brings a new key, "new",
  // and an integer where "s" was text.
  const std::vector<std::string> json = {R"({"a": 1, "s": "x"})", R"({"a": 2.5, "o": {"k": true}})",
                                         R"({"a": 3, "new": 1, "s": 7})"};
  const std::vector<std::string> cbor = {"\xa1\x61\x62\x82\x01\x02", "\xa1\x61\x62\x80"};
  FileBuilder b;
  // All three channels have schema id 0, so their columns come only from inference or are refused.
  b.channel(1, 0, "/json", "json");
  b.channel(2, 0, "/cbor", "cbor");
  b.channel(3, 0, "/text", "text");
  ChunkSpec& spec = b.chunk("zstd");
  spec.channel(1, 0, "/json", "json").channel(2, 0, "/cbor", "cbor").channel(3, 0, "/text", "text");
  for (std::size_t k = 0; k < json.size(); ++k) spec.message(1, 100 + k, bytes_of(json[k]));
  for (std::size_t k = 0; k < cbor.size(); ++k) spec.message(2, 200 + k, bytes_of(cbor[k]));
  spec.message(3, 300, bytes_of("hello"));
  const BuiltFile f = b.build();

  // The sample saw "a" as an integer and a float, "o" as a struct and "s" as text; the third
  // message's "new" is left out and its integer "s" does not fit the string column.
  ReadRequest request = request_for(f.bytes, 1);
  // Only the first two messages are sampled, so "new" gets no column. The integer "s" of the third
  // message does not fit the string column and reads as null.
  request.inference_sample = std::vector<std::string>(json.begin(), json.begin() + 2);
  Outcome run = drive(f.bytes, request);
  ASSERT_FALSE(run.error) << run.error->render();
  // "a" was seen as both an integer and a float, so it is typed double. Columns follow the order
  // the sample first shows them: a, s, o.
  EXPECT_EQ(run.schema->to_string(),
            "_row: uint64 not null\n_index: int64\na: double\ns: string\no: struct<k: bool>\n");
  // A key missing from a message reads as null. Row 1 has no "s" and row 2 has neither "s" nor
  // "o".
  EXPECT_EQ(all_rows(run), (std::vector<std::string>{"0 | 100 | 1.000000 | 'x' | null",
                                                     "1 | 101 | 2.500000 | null | {k: true}",
                                                     "2 | 102 | 3.000000 | null | null"}));

  request = request_for(f.bytes, 2);
  // The whole CBOR stream serves as the sample, and the column it yields is asserted as shown.
  request.inference_sample = std::vector<std::string>(cbor.begin(), cbor.end());
  run = drive(f.bytes, request);
  ASSERT_FALSE(run.error) << run.error->render();
  EXPECT_EQ(run.schema->to_string(),
            "_row: uint64 not null\n_index: int64\nb: list<item: int64>\n");

  // Without a sample, and for an encoding that does not describe itself, schema 0 is refused.
  for (std::uint16_t channel : {1, 3}) {
    // Channel 1 without a sample and the text channel 3 even with one are both refused as
    // unsupported_mcap_layout. request_for starts from a fresh request, so no earlier sample
    // carries over.
    request = request_for(f.bytes, channel);
    if (channel == 3) request.inference_sample = std::vector<std::string>{"hello"};
    run = drive(f.bytes, request);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code(), ErrorCode::unsupported_mcap_layout) << run.error->render();
  }
}

}  // namespace
}  // namespace dravik::mcap
