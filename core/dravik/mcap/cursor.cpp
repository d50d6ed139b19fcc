#include "dravik/mcap/cursor.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/base/checked.hpp"
#include "dravik/mcap/channel_plan.hpp"
#include "dravik/mcap/channel_rows.hpp"
#include "dravik/mcap/chunk_reader.hpp"
#include "dravik/mcap/summary_read.hpp"

namespace dravik::mcap {

namespace {

// Summary pieces are asked for in ranges of at most this many bytes.
constexpr std::uint64_t kSummaryPiece = 65'536;

std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

struct Cursor::State {
  ReadRequest request;  // the first channel's: the file size and limits every channel shares
  std::vector<ReadRequest> requests;  // one per channel, until the plan is built
  // A multi-channel read: a failure of one channel stops that channel alone, and is kept for
  // the driver to ask for at the end. A single-channel read fails the cursor.
  bool isolate_channels = false;
  RecordBodyLimits body_limits{};
  CursorId id;
  CursorPhase phase = CursorPhase::Scanning;

  std::optional<ByteRequest> outstanding_request;
  std::uint64_t next_sequence = 0;
  std::optional<BatchId> outstanding_batch;
  std::uint64_t next_batch_number = 0;

  std::unique_ptr<SummaryScan> scan;  // while Scanning, unless the cursor starts from a summary
  std::shared_ptr<const FileSummary> summary;  // until the plan is built

  // One channel of the read. `rows` (whose plan the chunk reader's selection points into) is
  // kept until the read ends, even after the channel failed.
  struct Lane {
    std::unique_ptr<ChannelRows> rows;
    std::shared_ptr<const arrow::Schema> batch_schema;  // outlive the rows
    std::shared_ptr<const arrow::Schema> channel_schema;
    std::uint16_t channel_id = 0;
    std::uint64_t decoded_rows = 0;  // once the rows are dropped
    std::optional<Error> error;
    [[nodiscard]] bool live() const { return rows && !error; }
  };
  std::vector<Lane> lanes;
  std::shared_ptr<const ChunkRanges> chunk_ranges;

  // A chunk to read and the lanes (ascending) that read it.
  struct QueuedChunk {
    ChunkEntry entry;
    std::vector<std::size_t> lanes;
  };
  std::deque<QueuedChunk> chunk_queue;
  std::optional<QueuedChunk> current;      // the chunk requested or being read
  std::vector<SelectedChannel> selection;  // the current chunk's live channels, by id
  std::vector<std::size_t> selected_lane;  // the lane of each selection entry
  std::optional<base::SharedBytes> chunk_answer;
  std::optional<ChunkReader> chunk;
  ChunkBuffer spare_buffer;    // the last chunk's decompression buffer, for the next chunk
  std::size_t flush_next = 0;  // the next lane whose last batch is published
  std::optional<std::size_t> last_published;  // the lane whose batch went out last
  bool schema_published = false;
  std::vector<SkippedChunk> skipped;  // survives the working state
  // The bytes of every lane's batch under construction, and the lanes to publish early because
  // together they passed max_held_batch_bytes (the last one first out).
  std::uint64_t held_bytes = 0;
  std::vector<std::size_t> flush_queue;

  // ---- helpers --------------------------------------------------------------------------------

  void drop_working_state() {
    scan.reset();
    summary.reset();
    chunk.reset();
    spare_buffer = {};
    chunk_answer.reset();
    current.reset();
    chunk_queue.clear();
    selection.clear();
    selected_lane.clear();
    for (Lane& lane : lanes) {
      if (lane.rows) lane.decoded_rows = lane.rows->decoded_rows();
      lane.rows.reset();
    }
    outstanding_request.reset();
    flush_queue.clear();
    held_bytes = 0;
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
    auto end = base::checked_add(offset, length);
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

  // ---- channel failures ------------------------------------------------------------------------

  Status lane_failed(std::size_t lane, Error error) {
    if (!isolate_channels) return std::unexpected(std::move(error));
    if (lanes[lane].rows) unhold(lanes[lane].rows->batch_bytes());
    lanes[lane].error = std::move(error);
    return {};
  }

  // ---- the batches held across lanes ------------------------------------------------------------

  void unhold(std::uint64_t bytes) { held_bytes -= std::min(held_bytes, bytes); }

  // Runs `step` on a lane's rows, keeping held_bytes in step with the lane's batch.
  template <typename Step>
  Status on_rows(std::size_t lane, Step&& step) {
    ChannelRows& rows = *lanes[lane].rows;
    const std::uint64_t before = rows.batch_bytes();
    Status done = std::forward<Step>(step)(rows);
    const std::uint64_t after = rows.batch_bytes();
    if (after >= before) {
      held_bytes = base::checked_add(held_bytes, after - before).value_or(UINT64_MAX);
    } else {
      unhold(before - after);
    }
    return done;
  }

  // Once the batches held together pass the limit, the fullest are queued for publishing until
  // what stays is at most half of it: one sort per half a limit of rows, not a scan per row.
  void plan_flush() {
    if (held_bytes <= request.limits.max_held_batch_bytes || !flush_queue.empty()) return;
    std::vector<std::pair<std::uint64_t, std::size_t>> sizes;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].live() && lanes[i].rows->has_rows()) {
        sizes.emplace_back(lanes[i].rows->batch_bytes(), i);
      }
    }
    std::ranges::sort(sizes, std::greater<>());
    std::uint64_t left = held_bytes;
    for (const auto& [bytes, lane] : sizes) {
      if (left <= request.limits.max_held_batch_bytes / 2) break;
      flush_queue.push_back(lane);
      left -= std::min(left, bytes);
    }
    std::ranges::reverse(flush_queue);
  }

  // The next lane queued for an early publish that still has a batch to give.
  std::optional<std::size_t> next_flush() {
    while (!flush_queue.empty()) {
      const std::size_t lane = flush_queue.back();
      flush_queue.pop_back();
      if (lanes[lane].live() && lanes[lane].rows->has_rows()) return lane;
    }
    return std::nullopt;
  }

  // A failure of the current chunk as a whole fails every channel reading it, unless the read
  // salvages around damage and this is damage: a chunk whose bytes fail their checks (not one
  // the limits refuse, or the index places outside the file).
  Status chunk_failed(Error error, bool from_bytes = true) {
    if (from_bytes && request.skip_damaged_chunks && current &&
        error.code() == ErrorCode::corrupt_input) {
      SkippedChunk skip;
      skip.ordinal = current->entry.ordinal;
      skip.offset = current->entry.chunk_start_offset;
      skip.length = current->entry.chunk_length;
      for (std::size_t lane : current->lanes) {
        if (!lanes[lane].live()) continue;
        const ChunkEntry* mine = lanes[lane].rows->plan().chunk_at(current->entry.ordinal);
        skip.lost.emplace_back(lane, mine == nullptr ? 0 : mine->row_count);
      }
      skip.error = std::move(error);
      skipped.push_back(std::move(skip));
      end_chunk();
      return {};
    }
    if (!isolate_channels || !current) return std::unexpected(std::move(error));
    for (std::size_t lane : current->lanes) {
      if (lanes[lane].live()) lanes[lane].error = error;
    }
    end_chunk();
    return {};
  }

  void end_chunk() {
    if (current) {
      for (std::size_t lane : current->lanes) {
        if (lanes[lane].rows) lanes[lane].rows->end_chunk();
      }
    }
    chunk.reset();
    chunk_answer.reset();
    current.reset();
    selection.clear();
    selected_lane.clear();
  }

  // ---- the plan -------------------------------------------------------------------------------

  Status build_plan() {
    const SummaryScan& scanned = summary ? summary->scan() : *scan;
    lanes.resize(requests.size());
    // Audited once for every lane (and, from a summary, once for every read of it): each plan
    // keeps only its own chunks and shares the rest.
    const auto file = summary ? summary->file_chunks() : file_chunks(scanned);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Lane& lane = lanes[i];
      auto selected = select_channel(scanned, requests[i].channel, requests[i].raw, &file,
                                     requests[i].inference_sample.has_value());
      if (!selected) {
        DRAVIK_TRY(lane_failed(i, std::move(selected).error()));
        continue;
      }
      lane.channel_id = selected->channel_id;
      auto built = ChannelRows::build(requests[i], std::move(*selected));
      if (!built) {
        DRAVIK_TRY(lane_failed(i, std::move(built).error()));
        continue;
      }
      lane.rows = std::move(*built);
      lane.batch_schema = lane.rows->batch_schema();
      lane.channel_schema = lane.rows->channel_schema();
    }
    // Sorted, so that a read of every channel of a wide file checks this in n log n.
    std::vector<std::uint16_t> ids;
    for (const Lane& lane : lanes) {
      if (lane.rows) ids.push_back(lane.channel_id);
    }
    std::ranges::sort(ids);
    if (auto twice = std::ranges::adjacent_find(ids); twice != ids.end()) {
      return std::unexpected(make_error(ErrorCode::invalid_configuration,
                                        "channel " + n(*twice) + " is selected twice in one read"));
    }
    requests.clear();

    // Every chunk any channel must visit, once, in file order, with the channels visiting it:
    // (ordinal, lane) pairs sorted and grouped, rather than inserts into the middle of a list.
    // The queued entry is the file's chunk (every channel's counts, which its reader checks),
    // copied once per chunk whatever the number of lanes visiting it.
    struct Visit {
      std::uint64_t ordinal;
      std::size_t lane;
    };
    std::vector<Visit> visits;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i].rows) continue;
      const ChannelPlan& plan = lanes[i].rows->plan();
      for (std::size_t at : lanes[i].rows->chunks_to_read()) {
        visits.push_back(Visit{plan.chunks[at].ordinal, i});
      }
    }
    std::ranges::sort(visits, {}, [](const Visit& v) { return std::pair(v.ordinal, v.lane); });
    std::vector<QueuedChunk> queued;
    for (const Visit& v : visits) {
      if (queued.empty() || queued.back().entry.ordinal != v.ordinal) {
        queued.push_back(QueuedChunk{(*file)->chunks[v.ordinal], {}});
      }
      queued.back().lanes.push_back(v.lane);
    }
    auto ranges = std::make_shared<ChunkRanges>();
    ranges->reserve(queued.size());
    for (const QueuedChunk& q : queued) {
      ranges->emplace_back(q.entry.chunk_start_offset, q.entry.chunk_length);
    }
    chunk_ranges = std::move(ranges);
    chunk_queue.assign(std::make_move_iterator(queued.begin()),
                       std::make_move_iterator(queued.end()));
    scan.reset();
    summary.reset();
    return {};
  }

  Result<StepOutcome> publish(std::size_t lane) {
    unhold(lanes[lane].rows->batch_bytes());
    auto batch = lanes[lane].rows->finish_batch();
    if (!batch) {
      DRAVIK_TRY(lane_failed(lane, std::move(batch).error()));
      return StepOutcome{};
    }
    StepOutcome out;
    out.kind = StepOutcome::Kind::batch_ready;
    out.batch = std::move(*batch);
    out.channel = lane;
    last_published = lane;
    out.batch_id = BatchId{id, next_batch_number++};
    outstanding_batch = out.batch_id;
    return out;
  }

  // Puts the row kept back from the batch just published into a new one. Only a lane that
  // stopped for a row it could not fit holds one, and that lane is published at once, so only
  // the last published lane is looked at: O(1) a step, however many channels are read.
  Status take_pending() {
    if (!last_published) return {};
    const std::size_t i = *last_published;
    last_published.reset();
    if (!lanes[i].live()) return {};
    if (Status taken = on_rows(i, [](ChannelRows& rows) { return rows.take_pending(); }); !taken) {
      DRAVIK_TRY(lane_failed(i, std::move(taken).error()));
    }
    return {};
  }

  // The selection the chunk reader hands messages out for: the chunk's live channels.
  void select_for_chunk() {
    selection.clear();
    selected_lane.clear();
    std::vector<std::size_t> order;
    for (std::size_t lane : current->lanes) {
      if (lanes[lane].live()) order.push_back(lane);
    }
    std::ranges::sort(order, {}, [&](std::size_t lane) { return lanes[lane].channel_id; });
    for (std::size_t lane : order) {
      const ChannelPlan& plan = lanes[lane].rows->plan();
      selection.push_back(SelectedChannel{plan.channel_id, &plan.channel, &plan.schema});
      selected_lane.push_back(lane);
    }
  }

  // The lane of a message the chunk reader handed out; absent for a channel it was not asked
  // for (a broken reader guarantee, never a file's doing).
  std::optional<std::size_t> lane_of(std::uint16_t channel_id) const {
    auto at = std::ranges::lower_bound(selection, channel_id, {}, &SelectedChannel::channel_id);
    if (at == selection.end() || at->channel_id != channel_id) return std::nullopt;
    return selected_lane[static_cast<std::size_t>(at - selection.begin())];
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
            out.schema = lanes.empty() ? nullptr : lanes.front().batch_schema;
            return out;
          }
          phase = CursorPhase::ReadingChunk;
          continue;
        }
        case CursorPhase::ReadingChunk: {
          DRAVIK_TRY(take_pending());
          if (auto early = next_flush()) return publish(*early);
          if (chunk_answer) {
            if (!current) {
              return std::unexpected(make_error(ErrorCode::invalid_state,
                                                "chunk bytes arrived with no chunk requested"));
            }
            base::SharedBytes bytes = std::move(*chunk_answer);
            chunk_answer.reset();
            select_for_chunk();
            auto reader = ChunkReader::open(current->entry, std::move(bytes), selection,
                                            request.limits, budget, std::move(spare_buffer));
            if (!reader) {
              DRAVIK_TRY(chunk_failed(std::move(reader).error()));
              continue;
            }
            chunk.emplace(std::move(*reader));
            phase = CursorPhase::VerifyingChunk;
            continue;
          }
          if (!chunk_queue.empty()) {
            current = std::move(chunk_queue.front());
            chunk_queue.pop_front();
            if (std::ranges::none_of(current->lanes,
                                     [&](std::size_t lane) { return lanes[lane].live(); })) {
              current.reset();  // every channel reading it has failed
              continue;
            }
            if (Status checked = check_chunk_request(current->entry, request.limits); !checked) {
              DRAVIK_TRY(chunk_failed(std::move(checked).error(), /*from_bytes=*/false));
              continue;
            }
            auto asked =
                issue_request(current->entry.chunk_start_offset, current->entry.chunk_length);
            if (!asked) {
              DRAVIK_TRY(chunk_failed(std::move(asked).error(), /*from_bytes=*/false));
              continue;
            }
            return asked;
          }
          // The last batch of each channel, in channel order.
          while (flush_next < lanes.size()) {
            const std::size_t lane = flush_next++;
            if (lanes[lane].live() && lanes[lane].rows->has_rows()) return publish(lane);
          }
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
          auto event = chunk->next(budget);
          if (!event) {
            DRAVIK_TRY(chunk_failed(std::move(event).error()));
            phase = CursorPhase::ReadingChunk;
            continue;
          }
          if (event->kind == ChunkEvent::Kind::yield) return StepOutcome{};
          if (event->kind == ChunkEvent::Kind::end_of_pass) {
            if (Status verified = chunk->finish_verifying_pass(); !verified) {
              DRAVIK_TRY(chunk_failed(std::move(verified).error()));
              phase = CursorPhase::ReadingChunk;
              continue;
            }
            for (std::size_t lane : current->lanes) {
              if (lanes[lane].rows) {
                const ChunkEntry* mine = lanes[lane].rows->plan().chunk_at(current->entry.ordinal);
                if (mine == nullptr) {
                  return std::unexpected(make_error(ErrorCode::invalid_state,
                                                    "a lane visits a chunk outside its plan"));
                }
                lanes[lane].rows->start_chunk(*mine);
              }
            }
            phase = CursorPhase::DecodingChunk;
          }
          continue;
        }
        case CursorPhase::DecodingChunk: {
          if (!chunk) {
            return std::unexpected(
                make_error(ErrorCode::invalid_state, "no chunk is being decoded"));
          }
          DRAVIK_TRY(take_pending());
          if (auto early = next_flush()) return publish(*early);
          std::optional<std::size_t> stopped;  // the lane whose batch must be published now
          bool ended = false;
          while (!stopped) {
            auto event = chunk->next(budget);
            if (!event) {
              // The decoding pass walks records the verifying pass checked: no damage here.
              DRAVIK_TRY(chunk_failed(std::move(event).error(), /*from_bytes=*/false));
              phase = CursorPhase::ReadingChunk;
              break;
            }
            if (event->kind == ChunkEvent::Kind::yield) break;
            if (event->kind == ChunkEvent::Kind::end_of_pass) {
              ended = true;
              break;
            }
            const auto routed = lane_of(event->message.channel_id);
            if (!routed) {
              return std::unexpected(make_error(
                  ErrorCode::invalid_state, "the chunk reader handed out an unselected channel"));
            }
            const std::size_t lane = *routed;
            if (!lanes[lane].live()) continue;
            bool stop = false;
            const MessageRecord& message = event->message;
            if (Status placed =
                    on_rows(lane, [&](ChannelRows& rows) { return rows.row(message, stop); });
                !placed) {
              DRAVIK_TRY(lane_failed(lane, std::move(placed).error()));
              continue;
            }
            if (stop) {
              stopped = lane;
            } else if (held_bytes > request.limits.max_held_batch_bytes) {
              plan_flush();
              stopped = next_flush();
            }
          }
          if (ended) {
            spare_buffer = chunk->take_buffer();
            end_chunk();
            phase = CursorPhase::ReadingChunk;
            if (request.batch_per_chunk) {
              // Published before the next chunk is asked for, in channel order, after any lane
              // already queued (the queue is taken from its back; a lane with no rows left by
              // then is passed over).
              std::vector<std::size_t> all;
              for (std::size_t lane = lanes.size(); lane-- > 0;) {
                if (lanes[lane].live() && lanes[lane].rows->has_rows()) all.push_back(lane);
              }
              flush_queue.insert(flush_queue.begin(), all.begin(), all.end());
            }
          }
          if (stopped) return publish(*stopped);
          if (phase == CursorPhase::ReadingChunk) continue;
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
  std::vector<ReadRequest> one;
  one.push_back(std::move(request));
  return start(std::move(one), false, id, std::move(summary));
}

Result<std::unique_ptr<Cursor>> Cursor::create_multi(std::vector<ReadRequest> requests, CursorId id,
                                                     std::shared_ptr<const FileSummary> summary) {
  return start(std::move(requests), true, id, std::move(summary));
}

Result<std::unique_ptr<Cursor>> Cursor::start(std::vector<ReadRequest> requests, bool isolate,
                                              CursorId id,
                                              std::shared_ptr<const FileSummary> summary) {
  if (requests.empty()) {
    return std::unexpected(
        make_error(ErrorCode::invalid_configuration, "a read names at least one channel"));
  }
  const ReadRequest& first = requests.front();
  DRAVIK_TRY_ASSIGN(RecordBodyLimits body_limits, validate_request(first));
  for (const ReadRequest& r : requests) {
    DRAVIK_TRY(validate_request(r));
    if (r.file_size != first.file_size || !(r.limits == first.limits) ||
        r.skip_damaged_chunks != first.skip_damaged_chunks) {
      return std::unexpected(make_error(
          ErrorCode::invalid_configuration,
          "the channels of one read share the file size, the decode limits and what is done "
          "with a damaged chunk"));
    }
  }
  auto state = std::make_unique<State>();
  if (summary && summary->serves(first.file_size, first.limits)) {
    state->summary = std::move(summary);
  } else {
    state->scan = std::make_unique<SummaryScan>(first.file_size, first.limits);
  }
  state->request = first;
  state->requests = std::move(requests);
  state->isolate_channels = isolate;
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
  if (!contents) return accept(answer, std::unexpected(std::move(contents).error()), 0);
  const std::uint64_t capacity = contents->capacity();
  return accept(answer, base::SharedBytes(std::move(*contents)), capacity);
}

Status Cursor::supply_shared(const ByteRequest& answer, Result<base::SharedBytes> contents) {
  const std::uint64_t size = contents ? contents->size() : 0;
  return accept(answer, std::move(contents), size);
}

Status Cursor::accept(const ByteRequest& answer, Result<base::SharedBytes> contents,
                      std::uint64_t capacity) {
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
      Status fed = s.scan->feed(expected.offset, contents->span());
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

std::shared_ptr<const arrow::Schema> Cursor::channel_schema() const { return channel_schema(0); }

std::uint64_t Cursor::decoded_rows() const noexcept {
  std::uint64_t total = 0;
  for (const State::Lane& lane : state_->lanes) {
    total += lane.rows ? lane.rows->decoded_rows() : lane.decoded_rows;
  }
  return total;
}

std::size_t Cursor::channel_count() const noexcept {
  return state_->schema_published ? state_->lanes.size() : 0;
}

std::shared_ptr<const arrow::Schema> Cursor::batch_schema(std::size_t channel) const {
  if (channel >= channel_count()) return nullptr;
  return state_->lanes[channel].batch_schema;
}

std::shared_ptr<const arrow::Schema> Cursor::channel_schema(std::size_t channel) const {
  if (channel >= channel_count()) return nullptr;
  return state_->lanes[channel].channel_schema;
}

std::optional<std::uint16_t> Cursor::channel_id(std::size_t channel) const {
  if (channel >= channel_count() || !state_->lanes[channel].batch_schema) return std::nullopt;
  return state_->lanes[channel].channel_id;
}

const Error* Cursor::channel_error(std::size_t channel) const noexcept {
  if (channel >= channel_count() || !state_->lanes[channel].error) return nullptr;
  return &*state_->lanes[channel].error;
}

std::shared_ptr<const ChunkRanges> Cursor::chunk_ranges() const {
  return state_->schema_published ? state_->chunk_ranges : nullptr;
}

const std::vector<SkippedChunk>& Cursor::skipped_chunks() const noexcept { return state_->skipped; }

}  // namespace dravik::mcap
