#include "dravik/batch/cursor.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "dravik/batch/channel_rows.hpp"
#include "dravik/batch/file_scan.hpp"
#include "dravik/batch/summary.hpp"
#include "dravik/batch/mcap_input.hpp"
#include "dravik/util/checked.hpp"

namespace dravik::batch {

namespace {

// Summary pieces are asked for in ranges of at most this many bytes.
constexpr std::uint64_t kSummaryPiece = 65'536;

std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

struct Cursor::State {
  ReadRequest request;
  RecordBodyLimits body_limits{};
  CursorId id;
  CursorPhase phase = CursorPhase::Scanning;

  std::optional<ByteRequest> outstanding_request;
  std::uint64_t next_sequence = 0;
  std::optional<BatchId> outstanding_batch;
  std::uint64_t next_batch_number = 0;

  std::unique_ptr<SummaryScan> scan;  // while Scanning, unless the cursor starts from a summary
  std::shared_ptr<const FileSummary> summary;  // until the plan is built

  // The channel's rows, from the end of the scan on; its plan has a stable address for the chunk
  // reader.
  std::unique_ptr<ChannelRows> rows;
  std::shared_ptr<const arrow::Schema> channel_schema;  // outlives the rows
  std::uint64_t decoded_rows = 0;                       // of rows dropped already
  std::shared_ptr<const ChunkRanges> chunk_ranges;
  std::deque<ChunkEntry> chunk_queue;

  std::optional<ChunkEntry> current_entry;  // the chunk requested or being read
  std::optional<std::vector<std::uint8_t>> chunk_answer;
  std::optional<ChunkReader> chunk;
  SelectedChannel selected;  // the plan's channel, as the chunk reader's one-channel selection
  bool schema_published = false;

  // ---- helpers --------------------------------------------------------------------------------

  void drop_working_state() {
    scan.reset();
    summary.reset();
    chunk.reset();
    chunk_answer.reset();
    current_entry.reset();
    chunk_queue.clear();
    if (rows) decoded_rows = rows->decoded_rows();
    rows.reset();
    outstanding_request.reset();
  }

  std::unexpected<Error> fail(Error error) {
    drop_working_state();
    phase = CursorPhase::Failed;
    return std::unexpected(std::move(error));
  }

  std::optional<Error> terminal_error() const {
    switch (phase) {
      case CursorPhase::Cancelled:
        return make_error(ErrorCode::cancelled, "the cursor was cancelled");
      case CursorPhase::Failed:
        return make_error(ErrorCode::invalid_state,
                          "the cursor failed; start a new cursor to read again");
      case CursorPhase::Completed:
        return make_error(ErrorCode::invalid_state,
                          "the cursor completed; start a new cursor to read again");
      default:
        return std::nullopt;
    }
  }

  StepOutcome record_request(std::uint64_t offset, std::uint64_t length) {
    ByteRequest r{id, offset, length, next_sequence++};
    outstanding_request = r;
    StepOutcome out;
    out.kind = StepOutcome::Kind::need_bytes;
    out.request = r;
    return out;
  }

  Result<StepOutcome> issue_request(std::uint64_t offset, std::uint64_t length) {
    const DecodeLimits& limits = request.limits;
    if (length > limits.max_byte_response_bytes) {
      return std::unexpected(
          make_error(ErrorCode::resource_limit,
                     "a " + n(length) + "-byte request exceeds the limit max_byte_response_bytes " +
                         n(limits.max_byte_response_bytes))
              .with_file_offset(offset));
    }
    auto end = util::checked_add(offset, length);
    if (!end) {
      return std::unexpected(make_error(ErrorCode::corrupt_input, "a byte range end overflows")
                                 .with_file_offset(offset));
    }
    if (*end > request.file_size) {
      return std::unexpected(
          make_error(ErrorCode::corrupt_input, "a byte range ends at " + n(*end) +
                                                   ", past the file size " + n(request.file_size))
              .with_file_offset(offset));
    }
    return record_request(offset, length);
  }

  // ---- the plan -------------------------------------------------------------------------------

  Status build_plan() {
    DRAVIK_TRY_ASSIGN(ChannelPlan selected,
                      select_channel(summary ? summary->scan() : *scan, request.channel));
    DRAVIK_TRY_ASSIGN(rows, ChannelRows::build(request, std::move(selected)));
    channel_schema = rows->channel_schema();
    auto chunks = rows->chunks_to_read();
    auto ranges = std::make_shared<ChunkRanges>();
    ranges->reserve(chunks.size());
    for (const ChunkEntry& entry : chunks) {
      ranges->emplace_back(entry.chunk_start_offset, entry.chunk_length);
    }
    chunk_ranges = std::move(ranges);
    chunk_queue.assign(std::make_move_iterator(chunks.begin()),
                       std::make_move_iterator(chunks.end()));
    scan.reset();
    summary.reset();
    return {};
  }

  Result<StepOutcome> publish() {
    DRAVIK_TRY_ASSIGN(auto batch, rows->finish_batch());
    StepOutcome out;
    out.kind = StepOutcome::Kind::batch_ready;
    out.batch = std::move(batch);
    out.batch_id = BatchId{id, next_batch_number++};
    outstanding_batch = out.batch_id;
    return out;
  }

  // ---- the phase machine ----------------------------------------------------------------------

  Result<StepOutcome> run(StepBudget& budget) {
    while (true) {
      switch (phase) {
        case CursorPhase::Scanning: {
          if (summary) {
            DRAVIK_TRY(build_plan());
            phase = CursorPhase::PlanReady;
            continue;
          }
          if (!scan)
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "the summary scan is not active"));
          DRAVIK_TRY_ASSIGN(ScanRequest need, scan->next_request(budget));
          switch (need.kind) {
            case ScanRequest::Kind::exact:
              return issue_request(need.offset, need.length);
            case ScanRequest::Kind::range: {
              const std::uint64_t left =
                  need.offset < request.file_size ? request.file_size - need.offset : 0;
              const std::uint64_t length = std::min(
                  {need.length, request.limits.max_byte_response_bytes, left, kSummaryPiece});
              if (length == 0) {
                return std::unexpected(
                    make_error(ErrorCode::corrupt_input,
                               "the parser needs more bytes, but none remain in the requested "
                               "range or the file")
                        .with_file_offset(need.offset));
              }
              return record_request(need.offset, length);
            }
            case ScanRequest::Kind::yield:
              return StepOutcome{};
            case ScanRequest::Kind::finished:
              DRAVIK_TRY(build_plan());
              phase = CursorPhase::PlanReady;
              continue;
          }
          continue;
        }
        case CursorPhase::PlanReady: {
          if (!schema_published) {
            schema_published = true;
            StepOutcome out;
            out.kind = StepOutcome::Kind::schema_ready;
            out.schema = rows->batch_schema();
            return out;
          }
          phase = CursorPhase::ReadingChunk;
          continue;
        }
        case CursorPhase::ReadingChunk: {
          DRAVIK_TRY(rows->take_pending());
          if (chunk_answer) {
            if (!current_entry || !rows) {
              return std::unexpected(make_error(ErrorCode::invalid_state,
                                                "chunk bytes arrived with no chunk requested"));
            }
            std::vector<std::uint8_t> bytes = std::move(*chunk_answer);
            chunk_answer.reset();
            const ChannelPlan& plan = rows->plan();
            selected = {plan.channel_id, &plan.channel, &plan.schema};
            DRAVIK_TRY_ASSIGN(ChunkReader reader,
                              ChunkReader::open(*current_entry, std::move(bytes), {&selected, 1},
                                                request.limits, budget));
            chunk.emplace(std::move(reader));
            phase = CursorPhase::VerifyingChunk;
            continue;
          }
          if (!chunk_queue.empty()) {
            current_entry = std::move(chunk_queue.front());
            chunk_queue.pop_front();
            DRAVIK_TRY(check_chunk_request(*current_entry, request.limits));
            return issue_request(current_entry->chunk_start_offset, current_entry->chunk_length);
          }
          if (rows->has_rows()) return publish();
          drop_working_state();
          phase = CursorPhase::Completed;
          StepOutcome out;
          out.kind = StepOutcome::Kind::completed;
          return out;
        }
        case CursorPhase::VerifyingChunk: {
          if (!chunk) {
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "no chunk integrity check is active"));
          }
          DRAVIK_TRY_ASSIGN(ChunkEvent event, chunk->next(budget));
          if (event.kind == ChunkEvent::Kind::yield) return StepOutcome{};
          if (event.kind == ChunkEvent::Kind::end_of_pass) {
            DRAVIK_TRY(chunk->finish_verifying_pass());
            rows->start_chunk(*current_entry);
            phase = CursorPhase::DecodingChunk;
          }
          continue;
        }
        case CursorPhase::DecodingChunk: {
          if (!chunk) {
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "no chunk is being decoded"));
          }
          DRAVIK_TRY(rows->take_pending());
          bool stop = false;
          bool ended = false;
          while (!stop) {
            DRAVIK_TRY_ASSIGN(ChunkEvent event, chunk->next(budget));
            if (event.kind == ChunkEvent::Kind::yield) break;
            if (event.kind == ChunkEvent::Kind::end_of_pass) {
              ended = true;
              break;
            }
            DRAVIK_TRY(rows->row(event.message, stop));
          }
          if (ended) {
            rows->end_chunk();
            chunk.reset();
            current_entry.reset();
            phase = CursorPhase::ReadingChunk;
          }
          if (rows->has_pending() || rows->batch_full()) return publish();
          if (ended) continue;
          return StepOutcome{};  // the budget ran out
        }
        case CursorPhase::Completed:
        case CursorPhase::Failed:
        case CursorPhase::Cancelled:
          return std::unexpected(
              make_error(ErrorCode::invalid_state, "the cursor reached a terminal state"));
      }
    }
  }
};

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cursor::~Cursor() = default;

Result<std::unique_ptr<Cursor>> Cursor::create(ReadRequest request, CursorId id,
                                               std::shared_ptr<const FileSummary> summary) {
  DRAVIK_TRY_ASSIGN(RecordBodyLimits body_limits, validate_request(request));
  auto state = std::make_unique<State>();
  if (summary && summary->serves(request.file_size, request.limits)) {
    state->summary = std::move(summary);
  } else {
    state->scan = std::make_unique<SummaryScan>(request.file_size, request.limits);
  }
  state->request = std::move(request);
  state->body_limits = body_limits;
  state->id = id;
  return std::unique_ptr<Cursor>(new Cursor(std::move(state)));
}

Result<StepOutcome> Cursor::step(StepBudget budget) {
  State& s = *state_;
  if (budget.records == 0 || budget.bytes == 0) {
    return fail(ErrorCode::invalid_configuration,
                "a step budget must allow at least one record and one byte");
  }
  if (auto terminal = s.terminal_error()) return std::unexpected(std::move(*terminal));
  if (s.outstanding_batch) {
    return s.fail(make_error(ErrorCode::invalid_state,
                             "batch " + n(s.outstanding_batch->number) +
                                 " is still outstanding; release it before stepping"));
  }
  if (s.outstanding_request) {
    StepOutcome out;
    out.kind = StepOutcome::Kind::need_bytes;
    out.request = *s.outstanding_request;
    return out;
  }
  auto outcome = s.run(budget);
  if (!outcome) return s.fail(std::move(outcome).error());
  return outcome;
}

Status Cursor::supply(const ByteRequest& answer, Result<std::vector<std::uint8_t>> contents) {
  State& s = *state_;
  if (auto terminal = s.terminal_error()) return std::unexpected(std::move(*terminal));
  if (s.outstanding_batch) {
    return s.fail(
        make_error(ErrorCode::invalid_state, "bytes were supplied while a batch is outstanding"));
  }
  if (!s.outstanding_request) {
    return s.fail(make_error(ErrorCode::invalid_input,
                             "bytes were supplied while no request was outstanding"));
  }
  const ByteRequest expected = *s.outstanding_request;
  if (!(answer == expected)) {
    auto words = [](const ByteRequest& r) {
      return "sequence " + n(r.sequence) + " of cursor " + n(r.cursor_id.high) + "/" +
             n(r.cursor_id.low) + " at " + n(r.offset) + "+" + n(r.length);
    };
    return s.fail(make_error(ErrorCode::invalid_input, "the answer names " + words(answer) +
                                                           ", but the outstanding request is " +
                                                           words(expected)));
  }
  if (contents) {
    const std::uint64_t capacity = contents->capacity();
    if (capacity > s.request.limits.max_byte_response_bytes) {
      return s.fail(make_error(ErrorCode::input_answer_mismatch,
                               "the answer's buffer has a capacity of " + n(capacity) +
                                   " bytes, above max_byte_response_bytes " +
                                   n(s.request.limits.max_byte_response_bytes))
                        .with_file_offset(expected.offset));
    }
    if (contents->size() != expected.length) {
      return s.fail(make_error(ErrorCode::input_answer_mismatch,
                               "the answer carries " + n(contents->size()) +
                                   " bytes for a request of " + n(expected.length))
                        .with_file_offset(expected.offset));
    }
  }
  s.outstanding_request.reset();
  if (!contents) return s.fail(std::move(contents).error());
  switch (s.phase) {
    case CursorPhase::Scanning: {
      if (!s.scan) {
        return s.fail(make_error(ErrorCode::invalid_state, "the summary scan is not active"));
      }
      Status fed = s.scan->feed(expected.offset, *contents);
      if (!fed) return s.fail(std::move(fed).error());
      return {};
    }
    case CursorPhase::ReadingChunk:
      s.chunk_answer = std::move(*contents);
      return {};
    default:
      return s.fail(
          make_error(ErrorCode::invalid_state, "no byte range is outstanding in this phase"));
  }
}

Status Cursor::release(const BatchId& id) {
  State& s = *state_;
  if (auto terminal = s.terminal_error()) return std::unexpected(std::move(*terminal));
  if (!s.outstanding_batch) {
    return s.fail(
        make_error(ErrorCode::invalid_input, "release names a batch that is not outstanding"));
  }
  if (!(*s.outstanding_batch == id)) {
    return s.fail(make_error(ErrorCode::invalid_input,
                             "release names batch " + n(id.number) + " but batch " +
                                 n(s.outstanding_batch->number) + " is outstanding"));
  }
  s.outstanding_batch.reset();
  return {};
}

void Cursor::cancel() noexcept {
  State& s = *state_;
  // A cursor that already ended keeps saying how it ended.
  if (s.phase == CursorPhase::Completed || s.phase == CursorPhase::Failed ||
      s.phase == CursorPhase::Cancelled) {
    return;
  }
  s.drop_working_state();
  s.outstanding_batch.reset();
  s.phase = CursorPhase::Cancelled;
}

CursorPhase Cursor::phase() const noexcept { return state_->phase; }

std::shared_ptr<const arrow::Schema> Cursor::channel_schema() const {
  return state_->schema_published ? state_->channel_schema : nullptr;
}

std::uint64_t Cursor::decoded_rows() const noexcept {
  return state_->rows ? state_->rows->decoded_rows() : state_->decoded_rows;
}

std::shared_ptr<const ChunkRanges> Cursor::chunk_ranges() const {
  return state_->schema_published ? state_->chunk_ranges : nullptr;
}

}  // namespace dravik::batch
