// The recovery scan: a file's data section read front to back, for a recording whose summary is
// missing (a writer that never wrote one) or whose end is cut off (a writer that crashed).
//
// Theory of operation. `RecoveryScan` is driven like `SummaryRead` (summary_scan.hpp's
// `next_request` / `feed` protocol), but every request is `exact`, at most 4 MiB and never more
// than `max_byte_response_bytes`:
//
//   phase      next_request                        feed
//   magic      exact {0, min(8, size)}             the leading magic (an empty file, or one cut
//                                                  inside it, is not taken for a recording)
//   records    exact pieces after the bytes held,  appended; the record at the read position is
//              until the next record is whole      handled once whole
//   finished   finished                            invalid_state
//
// From offset 8 the records are handled in file order:
//   Header              profile and library
//   Schema, Channel     kept with the summary's checks and limits (SummaryScan::keep_definition)
//   Message             counted into the current run of records outside chunks; a run ends at
//                       a Chunk or when it would pass 4 MiB, and becomes a chunk entry with
//                       `bare_records` whose bytes the chunk reader reads as they are
//   Attachment          its fields before the data fetched and kept as an attachment entry; the
//                       data is not fetched
//   Metadata            kept as a metadata entry (name, offset, length)
//   Chunk               a census by the chunk reader: decompressed, CRC-checked, its messages
//                       counted per channel with their time bounds, its Schema and Channel
//                       records kept once the whole chunk passed
//   DataEnd, Footer     the end of the data section: the whole file is readable
//   anything else       skipped without being fetched
//
// The scan stops cleanly, never failing, at the first record it cannot use: one the file ends
// inside, opcode 0, a body above max_outer_record_bytes, a record that does not parse, a
// definition the summary's checks refuse, or a chunk that fails its checks. `readable_bytes` is
// that record's offset and `stop_reason` says why. A damaged chunk ends the readable part even
// when readable records follow it: a crash leaves a cut, not a damaged chunk with intact records
// after it, so such a file is corrupt rather than crashed, and reading past the damage would
// number the later rows as if the lost messages had never been written.
//
// Work is charged to the caller's StepBudget: one record and its body per record, and a chunk's
// census as the chunk reader charges it. Every length read from the file is checked against the
// file size and the limits before anything is fetched or allocated for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/mcap/chunk_reader.hpp"
#include "dravik/mcap/summary_read.hpp"
#include "dravik/mcap/summary_scan.hpp"

namespace dravik::mcap {

class RecoveryScan {
 public:
  // `limits` must have passed validate_limits.
  RecoveryScan(std::uint64_t file_size, const DecodeLimits& limits);

  // Errors: corrupt_input "the file does not begin with the MCAP magic", "the file is empty, so
  // it holds no MCAP magic", "the file ends inside the MCAP magic, after {n} bytes" (file offset
  // 0);
  // invalid_state after finishing.
  [[nodiscard]] Result<ScanRequest> next_request(StepBudget& budget);
  // The answer to the last request. The bytes are copied.
  [[nodiscard]] Status feed(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // After `next_request` said finished; the scan is spent afterwards. The summary is marked
  // recovered and carries readable_bytes.
  [[nodiscard]] Result<std::shared_ptr<const FileSummary>> finish();

  // Where the readable part ends (the file size when nothing was lost), and why; valid once
  // finished.
  [[nodiscard]] std::uint64_t readable_bytes() const noexcept { return readable_bytes_; }
  [[nodiscard]] const std::string& stop_reason() const noexcept { return stop_reason_; }

 private:
  enum class Phase : std::uint8_t { magic, records, finished };

  [[nodiscard]] std::span<const std::uint8_t> held(std::uint64_t offset, std::uint64_t n) const;
  ScanRequest request_from(std::uint64_t offset);
  Result<bool> step(StepBudget& budget);  // false: a request (in request_) is needed
  Status handle(std::uint8_t op, std::span<const std::uint8_t> body, StepBudget& budget);
  Result<bool> index_attachment(std::uint64_t body_length);  // false: a request is needed
  Status pump_census(StepBudget& budget, bool& done);
  void count_message(std::uint16_t channel, std::uint64_t log_time, std::uint64_t end);
  // Widens the channel's exact log-time bounds in info_.
  void note_times(std::uint16_t channel, std::uint64_t first, std::uint64_t last);
  void close_run();
  void stop(std::uint64_t at, std::string reason);
  void drop_held_before(std::uint64_t offset);

  std::uint64_t file_size_;
  DecodeLimits limits_;
  std::uint64_t piece_;     // the longest request
  std::uint64_t run_most_;  // the longest run of bare records
  Phase phase_ = Phase::magic;
  SummaryScan scan_;  // keeps the definitions, with the summary's checks
  FileInfo info_;

  std::vector<std::uint8_t> buffer_;  // file bytes from buffer_at_ on
  std::uint64_t buffer_at_ = 0;
  std::uint64_t pos_ = 8;  // the next record's offset
  ScanRequest request_;

  std::vector<ChunkEntry> chunks_;
  // The open run of records outside chunks, when run_start_ is set.
  std::optional<std::uint64_t> run_start_;
  std::uint64_t run_end_ = 0;
  ChannelCounts run_counts_;
  std::uint64_t run_first_time_ = UINT64_MAX;
  std::uint64_t run_last_time_ = 0;

  // The chunk whose census is running, from pos_.
  std::optional<ChunkReader> census_reader_;
  std::unique_ptr<ChunkCensus> census_;  // stable address for the reader
  // The Schema and Channel records of the chunk under census, kept once the chunk passed its
  // checks: a damaged chunk must not list a channel from its damaged bytes.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> census_definitions_;
  ChunkEntry census_entry_;

  std::uint64_t readable_bytes_ = 0;
  std::string stop_reason_;
};

}  // namespace dravik::mcap
