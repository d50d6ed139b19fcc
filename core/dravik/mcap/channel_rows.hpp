// One channel's rows into record batches: the decoder, projection and columns a channel's read
// request builds, its row numbers, its filters and its batch cutting.
//
// Theory of operation. `build` turns a selected channel and the read request into the batch
// schema and the columns under construction (failing as a read of that channel fails: an
// encoding it cannot decode, a projection or timestamp path it cannot select). The driver then
// feeds it the channel's messages chunk by chunk:
//
//   start_chunk(entry)     row numbers restart at the chunk's first row of this channel
//   take_pending()         puts a row kept back from the last batch into the new one
//   row(message, stop)     filters, decodes and appends one message; `stop` asks the driver to
//                          publish before the next row (the batch is full, or a row waits)
//   finish_batch()         the rows so far as a record batch
//
// A row outside the row range, or outside a time window on the message's log or publish time,
// is dropped before it is decoded. A raw request (ReadRequest::raw) builds no decoder and parses
// no schema: each kept message's header fields and payload go straight into the raw columns
// (columnar/raw_rows.hpp), under the same filters, batch cutting and error context. Errors carry
// the row number, the channel id and the chunk ordinal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dravik/arrow/batch.hpp"
#include "dravik/arrow/types.hpp"
#include "dravik/base/error.hpp"
#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/read_request.hpp"
#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

class ChannelRows {
 public:
  // The channel's decoder, projection and batch schema; `request` supplies everything but the
  // channel choice and the byte source.
  [[nodiscard]] static Result<std::unique_ptr<ChannelRows>> build(const ReadRequest& request,
                                                                  ChannelPlan plan);
  ~ChannelRows();
  ChannelRows(const ChannelRows&) = delete;
  ChannelRows& operator=(const ChannelRows&) = delete;

  // Stable for the object's life.
  [[nodiscard]] const ChannelPlan& plan() const noexcept;
  [[nodiscard]] const std::shared_ptr<const arrow::Schema>& batch_schema() const noexcept;
  [[nodiscard]] const std::shared_ptr<const arrow::Schema>& channel_schema() const noexcept;

  // The chunks a read of this channel must visit, in file order, as positions in plan().chunks.
  [[nodiscard]] std::vector<std::size_t> chunks_to_read() const;

  // `entry` is one of plan().chunks (its first_row and row_count are this channel's).
  void start_chunk(const ChunkEntry& entry);
  void end_chunk() noexcept;

  [[nodiscard]] Status take_pending();
  [[nodiscard]] Status row(const MessageRecord& message, bool& stop);

  [[nodiscard]] bool has_rows() const noexcept;
  [[nodiscard]] bool has_pending() const noexcept;
  [[nodiscard]] bool batch_full() const noexcept;
  // What the batch under construction counts against max_batch_bytes.
  [[nodiscard]] std::uint64_t batch_bytes() const noexcept;
  [[nodiscard]] Result<std::shared_ptr<const arrow::RecordBatch>> finish_batch();

  // Messages that reached the decoder (for the filters' tests and the benchmarks).
  [[nodiscard]] std::uint64_t decoded_rows() const noexcept;

 private:
  struct State;
  explicit ChannelRows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dravik::mcap
