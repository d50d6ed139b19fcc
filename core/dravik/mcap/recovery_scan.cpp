/*
 * Rebuilds a file summary by walking an MCAP file's records in order, starting just after the
 * magic. The caller drives it: next_request says which bytes to read, or to yield, or that the
 * scan is finished; feed hands exactly those bytes back; and finish turns the result into a
 * FileSummary once the scan has stopped. Each step reads one record prefix, keeps schemas,
 * channels, metadata and attachment heads, groups bare messages into runs listed as chunk entries,
 * and hands each Chunk to a census reader that is pumped across calls under the StepBudget. The
 * scan stops at DataEnd, at Footer, at the end of the file or at the first record it cannot use,
 * and records that offset as the readable length.
 */
#include "dravik/mcap/recovery_scan.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dravik/base/checked.hpp"

namespace dravik::mcap {

namespace {

constexpr std::uint64_t kMagicBytes = 8;
// Each read asks for at most this much, and never more than limits.max_byte_response_bytes; a
// record longer than one piece arrives over several feeds, which append to buffer_.
constexpr std::uint64_t kMostPieceBytes = 4u << 20;
// Caps how far a run of bare messages may span before count_message closes it and starts another.
// The span runs from the first message's opcode to the last message's end.
constexpr std::uint64_t kMostRunBytes = 4u << 20;
// Bytes already handled are dropped from the front of the buffer once they pass this much.
constexpr std::uint64_t kDropHeldBytes = 1u << 20;

std::string at_text(std::uint64_t offset) { return std::to_string(offset); }

}  // namespace

// piece_ and run_most_ both respect the response limit, and run_most_ also respects the outer
// record limit, so a bare run stays within what one outer record may span.
RecoveryScan::RecoveryScan(std::uint64_t file_size, const DecodeLimits& limits)
    : file_size_(file_size),
      limits_(limits),
      piece_(std::min(kMostPieceBytes, limits.max_byte_response_bytes)),
      run_most_(
          std::min({kMostRunBytes, limits.max_byte_response_bytes, limits.max_outer_record_bytes})),
      scan_(file_size, limits, /*keep_listing=*/true) {}

// Answers the held bytes [offset, offset+n), or an empty span when any of them is not in buffer_.
// Bounds are compared by subtraction so a large offset or n cannot wrap: with 100 bytes held from
// offset 8, held(100, 8) gives buffer indexes 92..99 and held(100, 9) is empty.
std::span<const std::uint8_t> RecoveryScan::held(std::uint64_t offset, std::uint64_t n) const {
  if (offset < buffer_at_ || offset - buffer_at_ > buffer_.size() ||
      n > buffer_.size() - (offset - buffer_at_)) {
    return {};
  }
  return std::span<const std::uint8_t>(buffer_).subspan(
      static_cast<std::size_t>(offset - buffer_at_), static_cast<std::size_t>(n));
}

// Sets request_ to the next piece and returns it. An offset outside the held range discards the
// buffer and rebases it there; otherwise the read continues right after the held bytes, as feed's
// contiguity check requires. With 100 bytes held from 8, request_from(108) asks for min(piece_,
// file_size_ - 108) bytes at 108.
ScanRequest RecoveryScan::request_from(std::uint64_t offset) {
  const std::uint64_t end = buffer_at_ + buffer_.size();
  if (offset > end || offset < buffer_at_) {
    buffer_.clear();
    buffer_at_ = offset;
  }
  const std::uint64_t at = buffer_at_ + buffer_.size();
  request_ = ScanRequest{ScanRequest::Kind::exact, at, std::min(piece_, file_size_ - at)};
  return request_;
}

// Forgets bytes before offset. Past the held end the buffer simply restarts there, as after a
// skipped attachment body. Otherwise the front is erased only once it reaches kDropHeldBytes and
// half the buffer, so erases stay rare: with 3 MiB held, 1.5 MiB done is dropped but 1 MiB is not.
void RecoveryScan::drop_held_before(std::uint64_t offset) {
  const std::uint64_t end = buffer_at_ + buffer_.size();
  if (offset >= end) {
    buffer_.clear();
    buffer_at_ = offset;
    return;
  }
  const std::uint64_t done = offset - buffer_at_;
  if (done >= kDropHeldBytes && done * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
    buffer_at_ = offset;
  }
}

// Lists the open run as a chunk entry marked bare_records, whose three lengths all equal the run's
// span, then resets the run. The first time goes back to UINT64_MAX so the next min takes the next
// message's time. Does nothing when no run is open.
void RecoveryScan::close_run() {
  if (!run_start_) return;
  ChunkEntry e;
  e.bare_records = true;
  e.chunk_start_offset = *run_start_;
  e.chunk_length = e.compressed_size = e.uncompressed_size = run_end_ - *run_start_;
  e.message_start_time = run_first_time_;
  e.message_end_time = run_last_time_;
  e.channel_counts = std::move(run_counts_);
  chunks_.push_back(std::move(e));
  run_start_.reset();
  run_counts_.clear();
  run_first_time_ = UINT64_MAX;
  run_last_time_ = 0;
}

// Ends the scan with at as the readable length. The open run is closed first so its messages are
// still listed. The census and buffer are released; swapping with an empty vector frees the
// capacity that clear would keep.
void RecoveryScan::stop(std::uint64_t at, std::string reason) {
  close_run();
  readable_bytes_ = at;
  stop_reason_ = std::move(reason);
  phase_ = Phase::finished;
  census_reader_.reset();
  census_.reset();
  census_definitions_.clear();
  std::vector<std::uint8_t>().swap(buffer_);
}

// Widens the channel's (first, last) log-time range, or starts it on the channel's first sighting.
void RecoveryScan::note_times(std::uint16_t channel, std::uint64_t first, std::uint64_t last) {
  auto [it, added] = info_.channel_log_times.try_emplace(channel, first, last);
  if (added) return;
  it->second.first = std::min(it->second.first, first);
  it->second.second = std::max(it->second.second, last);
}

// A message whose end would take the run past run_most_ closes the run and opens a new one at this
// message. With run_most_ at 4 MiB and a run starting at 1000, a message ending at 1000 + 4 MiB +
// 1 starts a new run at pos_. A run spans every record between its first and last message, not
// only the messages. run_counts_ stays sorted by channel, so lower_bound finds or places each one.
void RecoveryScan::count_message(std::uint16_t channel, std::uint64_t log_time, std::uint64_t end) {
  if (run_start_ && end - *run_start_ > run_most_) close_run();
  if (!run_start_) run_start_ = pos_;
  run_end_ = end;
  auto it = std::ranges::lower_bound(run_counts_, channel, {}, &ChannelCounts::value_type::first);
  if (it == run_counts_.end() || it->first != channel) it = run_counts_.insert(it, {channel, 0});
  ++it->second;
  note_times(channel, log_time, log_time);
  run_first_time_ = std::min(run_first_time_, log_time);
  run_last_time_ = std::max(run_last_time_, log_time);
}

// Answers the next thing the caller must do: an exact read; a yield once the budget is spent or
// while a census is still running; or finished. Until feed accepts the magic, each call asks for
// the magic again.
Result<ScanRequest> RecoveryScan::next_request(StepBudget& budget) {
  using Kind = ScanRequest::Kind;
  if (phase_ == Phase::magic) {
    // Something that is not an MCAP file at all is refused, not read as an empty recording.
    if (file_size_ == 0) {
      return std::unexpected(
          make_error(ErrorCode::corrupt_input, "the file is empty, so it holds no MCAP magic")
              .with_file_offset(0));
    }
    request_ = ScanRequest{Kind::exact, 0, std::min(kMagicBytes, file_size_)};
    return request_;
  }
  while (phase_ != Phase::finished) {
    if (census_reader_) {
      bool done = false;
      DRAVIK_TRY(pump_census(budget, done));
      // The census spent the budget before the chunk's pass ended; the next call resumes it.
      if (!done) return ScanRequest{Kind::yield, 0, 0};
      continue;
    }
    if (budget.spent()) return ScanRequest{Kind::yield, 0, 0};
    DRAVIK_TRY_ASSIGN(const bool handled, step(budget));
    // step needs bytes, and it has already put the read for them in request_.
    if (!handled) return request_;
  }
  return ScanRequest{Kind::finished, 0, 0};
}

// Handles the record at pos_ and answers true. It answers false after setting request_ when the
// bytes it needs are not held. Every stop answers true, so next_request's loop then sees
// Phase::finished.
Result<bool> RecoveryScan::step(StepBudget& budget) {
  // A file that ends exactly on a record boundary stops with the whole file readable, so finish
  // sets no recovery_stop.
  if (pos_ == file_size_) {
    stop(pos_, "the file ends after its last record, with no Footer");
    return true;
  }
  if (file_size_ - pos_ < kRecordPrefixBytes) {
    stop(pos_, "the file ends inside the record at " + at_text(pos_));
    return true;
  }
  const auto prefix = held(pos_, kRecordPrefixBytes);
  if (prefix.empty()) {
    // A prefix outside the held range restarts the buffer at pos_; a prefix partly held is
    // extended from the held end.
    request_from(pos_ < buffer_at_ || pos_ > buffer_at_ + buffer_.size()
                     ? pos_
                     : buffer_at_ + buffer_.size());
    return false;
  }
  const std::uint8_t op = prefix[0];
  const std::uint64_t length = load_u64(prefix.data() + 1);
  if (op == 0) {
    stop(pos_, "the record at " + at_text(pos_) + " has opcode 0, which is reserved");
    return true;
  }
  // The limit counts the whole record, prefix included, so the body may hold kRecordPrefixBytes
  // fewer bytes.
  const std::uint64_t limit = limits_.max_outer_record_bytes - kRecordPrefixBytes;
  if (length > limit) {
    stop(pos_, body_over_limit_text(op, pos_, length, limit));
    return true;
  }
  // The file holds at least pos_ + 9 bytes here, so this subtraction cannot wrap even for a huge
  // declared length.
  if (length > file_size_ - pos_ - kRecordPrefixBytes) {
    stop(pos_, "the file ends inside the record at " + at_text(pos_) + " (opcode " +
                   opcode_text(op) + ", " + std::to_string(length) + " bytes declared)");
    return true;
  }
  const std::uint64_t end = pos_ + kRecordPrefixBytes + length;
  // DataEnd or Footer ends the data section; everything is readable, and the empty reason leaves
  // recovery_stop unset.
  if (op == opcode::kDataEnd || op == opcode::kFooter) {
    stop(file_size_, "");
    return true;
  }
  // An attachment's body is never held whole: only its head is read, and then the step below skips
  // the record by its length.
  if (op == opcode::kAttachment) {
    DRAVIK_TRY_ASSIGN(const bool indexed, index_attachment(length));
    if (!indexed) return false;
    if (phase_ == Phase::finished) return true;
  }
  // Only these records' bodies are read. A Header counts only directly after the magic; every
  // other record, a later Header included, is skipped by its declared length.
  const bool needed = op == opcode::kSchema || op == opcode::kChannel || op == opcode::kMessage ||
                      op == opcode::kChunk || op == opcode::kMetadata ||
                      (op == opcode::kHeader && pos_ == kMagicBytes);
  if (needed) {
    const auto whole = held(pos_, kRecordPrefixBytes + length);
    if (whole.empty()) {
      request_from(buffer_at_ + buffer_.size());
      return false;
    }
    DRAVIK_TRY(handle(op, whole.subspan(kRecordPrefixBytes), budget));
    // pos_ stays on a Chunk while its census runs; pump_census moves past it.
    if (phase_ == Phase::finished || census_reader_) return true;
  }
  budget.charge_record(length);
  pos_ = end;
  drop_held_before(pos_);
  return true;
}

// Acts on one held record body. A body it cannot parse or keep stops the scan at pos_ with a
// reason naming the record, and the returned Status still succeeds.
Status RecoveryScan::handle(std::uint8_t op, std::span<const std::uint8_t> body,
                            StepBudget& budget) {
  const std::uint64_t end = pos_ + kRecordPrefixBytes + body.size();
  auto unusable = [&](const std::string& why) {
    stop(pos_, "the record at " + at_text(pos_) + " (opcode " + opcode_text(op) +
                   ") cannot be used: " + why);
  };
  switch (op) {
    case opcode::kHeader: {
      auto h = parse_header(body);
      if (!h) {
        unusable(h.error());
        return {};
      }
      info_.profile = std::string(h->profile);
      info_.library = std::string(h->library);
      return {};
    }
    case opcode::kSchema:
    case opcode::kChannel:
      if (auto kept = scan_.keep_definition(op, body); !kept) unusable(kept.error().render());
      return {};
    case opcode::kMetadata: {
      auto m = parse_metadata(body);
      if (!m) {
        unusable(m.error());
        return {};
      }
      if (auto kept = scan_.keep_metadata(MetadataEntry{pos_, end - pos_, std::string(m->name)});
          !kept) {
        unusable(kept.error().render());
      }
      return {};
    }
    case opcode::kMessage: {
      auto m = parse_message(body);
      if (!m) {
        unusable(m.error());
        return {};
      }
      // A new bare run becomes one more chunk entry, so it is refused once the entries reach
      // max_chunk_indexes; extending an open run adds none.
      if (!run_start_ && chunks_.size() >= limits_.max_chunk_indexes) {
        unusable("the file holds more chunks than the limit max_chunk_indexes " +
                 std::to_string(limits_.max_chunk_indexes));
        return {};
      }
      count_message(m->channel_id, m->log_time, end);
      return {};
    }
    case opcode::kChunk: {
      // Closing the run first keeps chunks_ in file order and keeps a run from spanning a chunk.
      close_run();
      auto chunk = parse_chunk(body);
      if (!chunk) {
        unusable(chunk.error());
        return {};
      }
      if (chunks_.size() >= limits_.max_chunk_indexes) {
        unusable("the file holds more chunks than the limit max_chunk_indexes " +
                 std::to_string(limits_.max_chunk_indexes));
        return {};
      }
      census_entry_ = ChunkEntry{};
      census_entry_.compression = std::string(chunk->compression);
      census_entry_.ordinal = chunks_.size();
      census_entry_.chunk_start_offset = pos_;
      census_entry_.chunk_length = end - pos_;
      census_entry_.compressed_size = chunk->records.size();
      census_entry_.uncompressed_size = chunk->uncompressed_size;
      census_ = std::make_unique<ChunkCensus>();
      census_definitions_.clear();
      // Definitions met inside the chunk are copied and kept only after its verifying pass
      // succeeds, so a chunk that fails adds none.
      census_->on_definition = [this](std::uint8_t inner, std::span<const std::uint8_t> b) {
        census_definitions_.emplace_back(inner, std::vector<std::uint8_t>(b.begin(), b.end()));
        return Status{};
      };
      // The census reader gets its own copy of the whole record, prefix included, starting at
      // chunk_start_offset.
      const auto record = held(pos_, end - pos_);
      auto reader = ChunkReader::open_census(
          census_entry_, std::vector<std::uint8_t>(record.begin(), record.end()), limits_, budget,
          *census_);
      if (!reader) {
        stop(pos_,
             "the chunk at " + at_text(pos_) + " fails its checks: " + reader.error().render());
        return {};
      }
      census_reader_.emplace(std::move(*reader));
      return {};
    }
    default:
      return {};
  }
}

// An attachment can be far larger than anything else the scan holds, so only the fields before
// its data are fetched: a few small requests while the lengths of its texts become known.
Result<bool> RecoveryScan::index_attachment(std::uint64_t body_length) {
  // Every failure stops the scan and answers true, meaning the record is handled.
  auto unusable = [&](const std::string& why) {
    stop(pos_, "the record at " + at_text(pos_) + " (opcode " + opcode_text(opcode::kAttachment) +
                   ") cannot be used: " + why);
    return true;
  };
  std::uint64_t needed = 0;
  // The body bytes held so far, capped at the body's length so parse_attachment_head never sees
  // bytes of the next record.
  const auto body_held = [&] {
    const std::uint64_t end = buffer_at_ + buffer_.size();
    const std::uint64_t body = pos_ + kRecordPrefixBytes;
    return held(body, end > body ? std::min(end - body, body_length) : 0);
  };
  auto head = parse_attachment_head(body_held(), body_length, needed);
  if (!head) return unusable(head.error());
  if (!*head) {
    // The texts are kept, so their lengths are bounded as kept bytes are before any is fetched.
    if (needed > limits_.max_metadata_bytes + 64) {
      return unusable("its name and media type pass the limit max_metadata_bytes " +
                      std::to_string(limits_.max_metadata_bytes));
    }
    // The head needs more bytes: the scan reads on from the held end, and the next step parses
    // again from the body's start.
    request_from(buffer_at_ + buffer_.size());
    return false;
  }
  const AttachmentHead& h = **head;
  // The entry spans the whole record, prefix included; the data itself is never read.
  if (auto kept = scan_.keep_attachment(
          AttachmentEntry{pos_, kRecordPrefixBytes + body_length, h.log_time, h.create_time,
                          h.data_size, std::string(h.name), std::string(h.media_type)});
      !kept) {
    return unusable(kept.error().render());
  }
  return true;
}

// Pumps the chunk census until its pass ends or the budget runs out. done is set when the chunk is
// listed or the scan has stopped. At the pass's end the chunk must pass finish_verifying_pass
// before its definitions are kept and its channels' times widened. census_->counts and
// census_->times are parallel: entry i gives channel counts[i].first its (first, last) log times.
Status RecoveryScan::pump_census(StepBudget& budget, bool& done) {
  auto failed = [&](const Error& e) {
    stop(pos_, "the chunk at " + at_text(pos_) + " fails its checks: " + e.render());
    done = true;
  };
  while (!budget.spent()) {
    auto ev = census_reader_->next(budget);
    if (!ev) {
      failed(ev.error());
      return {};
    }
    if (ev->kind != ChunkEvent::Kind::end_of_pass) continue;
    if (auto checked = census_reader_->finish_verifying_pass(); !checked) {
      failed(checked.error());
      return {};
    }
    for (const auto& [op, body] : census_definitions_) {
      if (auto kept = scan_.keep_definition(op, body); !kept) {
        failed(kept.error());
        return {};
      }
    }
    census_definitions_.clear();
    for (std::size_t i = 0; i < census_->counts.size(); ++i) {
      note_times(census_->counts[i].first, census_->times[i].first, census_->times[i].second);
    }
    census_entry_.channel_counts = std::move(census_->counts);
    // A chunk with no messages keeps the message times census_entry_ was created with.
    if (!census_entry_.channel_counts.empty()) {
      census_entry_.message_start_time = census_->message_start_time;
      census_entry_.message_end_time = census_->message_end_time;
    }
    chunks_.push_back(std::move(census_entry_));
    census_reader_.reset();
    census_.reset();
    // Only now does pos_ move past the chunk, by its full length.
    pos_ += chunks_.back().chunk_length;
    drop_held_before(pos_);
    done = true;
    return {};
  }
  return {};
}

// Accepts only the bytes last requested. In the records phase they must also start where the held
// bytes end, so buffer_ stays one contiguous range from buffer_at_.
Status RecoveryScan::feed(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto mismatch = [&] {
    return std::unexpected(make_error(ErrorCode::invalid_input,
                                      "the recovery scan was fed " + std::to_string(bytes.size()) +
                                          " bytes at " + std::to_string(offset) +
                                          ", which do not answer its request")
                               .with_file_offset(offset));
  };
  switch (phase_) {
    case Phase::magic: {
      // The comparison runs over the bytes fed before the short-file check. A short file that is
      // not MCAP is therefore refused as such, and a short prefix of the magic reports truncation.
      if (offset != 0 || bytes.size() != request_.length) return mismatch();
      if (std::memcmp(bytes.data(), kMcapMagic.data(), bytes.size()) != 0) {
        return std::unexpected(
            make_error(ErrorCode::corrupt_input, "the file does not begin with the MCAP magic")
                .with_file_offset(0));
      }
      if (file_size_ < kMagicBytes) {
        return std::unexpected(
            make_error(ErrorCode::corrupt_input, "the file ends inside the MCAP magic, after " +
                                                     std::to_string(file_size_) + " bytes")
                .with_file_offset(0));
      }
      phase_ = Phase::records;
      // The buffer starts empty at the first record, just after the magic.
      buffer_at_ = pos_ = kMagicBytes;
      return {};
    }
    case Phase::records:
      if (request_.kind != ScanRequest::Kind::exact || offset != request_.offset ||
          bytes.size() != request_.length || offset != buffer_at_ + buffer_.size()) {
        return mismatch();
      }
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      request_ = ScanRequest{};
      return {};
    case Phase::finished:
      break;
  }
  return fail(ErrorCode::invalid_state, "the recovery scan requested no more bytes");
}

// Chunk ordinals are renumbered in list order, because bare runs get none when closed.
// recovery_stop is set only when the scan stopped before the file's end.
Result<std::shared_ptr<const FileSummary>> RecoveryScan::finish() {
  if (phase_ != Phase::finished) {
    return fail(ErrorCode::invalid_state, "the recovery scan has not finished");
  }
  for (std::size_t i = 0; i < chunks_.size(); ++i) chunks_[i].ordinal = i;
  scan_.finish_recovered(std::move(chunks_), readable_bytes_);
  if (readable_bytes_ < file_size_) info_.recovery_stop = stop_reason_;
  return summarize(std::move(scan_), std::move(info_));
}

}  // namespace dravik::mcap
