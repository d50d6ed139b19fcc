// The cursor: one channel of an indexed MCAP file into Arrow record batches, without I/O.
//
// Theory of operation. A driver calls `step` with a work budget. Each step runs the phase
// machine until it has something to say:
//
//   phase            what a step does                                       outcome
//   Scanning         asks for the magic, Footer and summary (or takes a      need_bytes | yield
//                    summary read before); builds the plan
//   PlanReady        publishes the batch schema, once                        schema_ready
//   ReadingChunk     asks for the next selected Chunk record, or flushes     need_bytes |
//                    the last batch, or ends                                 batch_ready |
//                    completed
//   VerifyingChunk   the verifying pass over the chunk's records             yield
//   DecodingChunk    the decoding pass: rows into the batch under            batch_ready | yield
//                    construction
//
// The driver answers each `need_bytes` with exactly one `supply` naming that request, and hands
// each published batch back with `release` before stepping again. "Need more bytes" and "the
// budget ran out" are outcomes, not errors. Any error fails the cursor: its working state is
// dropped, the error is returned once, and later calls report the failed cursor. Published
// batches and schemas are shared immutable values that outlive the cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dravik/arrow/batch.hpp"
#include "dravik/arrow/types.hpp"
#include "dravik/base/error.hpp"
#include "dravik/base/shared_bytes.hpp"
#include "dravik/mcap/read_request.hpp"
#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

class FileSummary;

enum class CursorPhase : std::uint8_t {
  Scanning,
  PlanReady,
  ReadingChunk,
  VerifyingChunk,
  DecodingChunk,
  Completed,
  Failed,
  Cancelled,
};

// Chosen by the driver and echoed in every request and batch.
struct CursorId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const CursorId&, const CursorId&) = default;
};

struct ByteRequest {
  CursorId cursor_id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sequence = 0;  // counts every request the cursor issued, from 0
  friend bool operator==(const ByteRequest&, const ByteRequest&) = default;
};

struct BatchId {
  CursorId cursor_id;
  std::uint64_t number = 0;  // published batches are numbered from 0
  friend bool operator==(const BatchId&, const BatchId&) = default;
};

struct StepOutcome {
  enum class Kind : std::uint8_t { schema_ready, need_bytes, yield, batch_ready, completed };
  Kind kind = Kind::yield;
  std::shared_ptr<const arrow::Schema> schema;      // schema_ready
  ByteRequest request;                              // need_bytes
  std::shared_ptr<const arrow::RecordBatch> batch;  // batch_ready
  BatchId batch_id;                                 // batch_ready
  std::size_t channel = 0;  // batch_ready: the position of the batch's channel in the read
};

using ChunkRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (offset, length)

// A chunk a read skipped as damaged (ReadRequest::skip_damaged_chunks).
struct SkippedChunk {
  std::uint64_t ordinal = 0;
  std::uint64_t offset = 0;  // of the Chunk record (or the run of records) in the file
  std::uint64_t length = 0;
  Error error{ErrorCode::corrupt_input, {}};  // the damage found, with the chunk's context
  // (position of the channel in the read, its messages in the chunk as the index counts them):
  // the channels that were to read the chunk and what each lost.
  std::vector<std::pair<std::size_t, std::uint64_t>> lost;
};

class Cursor {
 public:
  // Validates the request; no bytes are asked for until the first step. Given a `summary` of the
  // same file read under limits no wider than the request's (FileSummary::serves), the cursor
  // starts from it and asks for no summary bytes; the channel and chunk checks run as usual.
  // Otherwise it scans the summary itself.
  [[nodiscard]] static Result<std::unique_ptr<Cursor>> create(
      ReadRequest request, CursorId id, std::shared_ptr<const FileSummary> summary = nullptr);

  // Several channels of one file in one pass: each chunk holding any of them is fetched and
  // verified once and its messages are routed to their channel's rows. Each request reads one
  // channel (all share the file size and limits; a channel may appear once), and each channel's
  // batches, row numbers, filters and batch cutting are exactly those of a single-channel
  // cursor with its request; a batch names its channel by position (StepOutcome::channel).
  // Batches are published as they fill, and each channel's last one at the end, in channel
  // order. A failure of one channel (its plan, a row, or a chunk it reads) stops that channel
  // alone and is kept in channel_error; the others read on. A batch under construction holds
  // up to max_batch_bytes per channel, and all of them together up to max_held_batch_bytes:
  // reaching that publishes the fullest batches early (largest first, down to half of it).
  [[nodiscard]] static Result<std::unique_ptr<Cursor>> create_multi(
      std::vector<ReadRequest> requests, CursorId id,
      std::shared_ptr<const FileSummary> summary = nullptr);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Runs until an outcome; the budget is spent in place.
  [[nodiscard]] Result<StepOutcome> step(StepBudget budget);

  // Answers the outstanding request with its bytes (whose length and capacity are checked), or
  // with a failure the driver met while reading.
  [[nodiscard]] Status supply(const ByteRequest& answer,
                              Result<std::vector<std::uint8_t>> contents);
  // The same with bytes the driver lends: they are read in place, and given back (the owner
  // dropped) once the cursor is done with them, possibly during a later step.
  [[nodiscard]] Status supply_shared(const ByteRequest& answer, Result<base::SharedBytes> contents);

  [[nodiscard]] Status release(const BatchId& id);

  // Drops every working structure; later calls report the cancelled cursor.
  void cancel() noexcept;

  [[nodiscard]] CursorPhase phase() const noexcept;

  // Available from the schema_ready step on; null before. The schema_ready outcome carries the
  // first channel's batch schema.
  [[nodiscard]] std::shared_ptr<const arrow::Schema> channel_schema() const;
  [[nodiscard]] std::size_t channel_count() const noexcept;
  // Null for a channel whose plan failed.
  [[nodiscard]] std::shared_ptr<const arrow::Schema> batch_schema(std::size_t channel) const;
  [[nodiscard]] std::shared_ptr<const arrow::Schema> channel_schema(std::size_t channel) const;
  [[nodiscard]] std::optional<std::uint16_t> channel_id(std::size_t channel) const;
  // Why a channel of a multi-channel read stopped; null while it reads or once it completed.
  [[nodiscard]] const Error* channel_error(std::size_t channel) const noexcept;
  [[nodiscard]] std::shared_ptr<const ChunkRanges> chunk_ranges() const;
  // The chunks skipped as damaged so far, in file order; kept after the read ends.
  [[nodiscard]] const std::vector<SkippedChunk>& skipped_chunks() const noexcept;

  // Messages handed to the decoder so far: rows outside the row range, or outside a time window
  // on log or publish time, are dropped before that.
  [[nodiscard]] std::uint64_t decoded_rows() const noexcept;

 private:
  struct State;
  explicit Cursor(std::unique_ptr<State> state);
  [[nodiscard]] Status accept(const ByteRequest& answer, Result<base::SharedBytes> contents,
                              std::uint64_t capacity);
  [[nodiscard]] static Result<std::unique_ptr<Cursor>> start(
      std::vector<ReadRequest> requests, bool isolate, CursorId id,
      std::shared_ptr<const FileSummary> summary);
  std::unique_ptr<State> state_;
};

}  // namespace dravik::mcap
