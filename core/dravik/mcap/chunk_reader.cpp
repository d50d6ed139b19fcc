#include "dravik/mcap/chunk_reader.hpp"

#include <lz4frame.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "dravik/base/checked.hpp"
#include "dravik/base/text.hpp"

namespace dravik::mcap {

namespace {

// Decompressed bytes per slice: small enough that a slice is still in cache for its CRC and the
// record walk, and that a step overruns its byte budget by little; large enough that the per
// slice overhead vanishes. An uncompressed chunk's slices only bound the CRC calls.
constexpr std::uint64_t kSliceBytes = std::uint64_t{256} * 1024;
constexpr std::uint64_t kPlainSliceBytes = std::uint64_t{1024} * 1024;
// Input for a codec's first call, before it has said what it wants next, and the most any call
// is given.
constexpr std::size_t kFirstInputBytes = std::size_t{64} * 1024;
constexpr std::size_t kMostInputBytes = std::size_t{1024} * 1024;

Error err(ErrorCode code, std::string message) { return make_error(code, std::move(message)); }

std::string hex32(std::uint32_t v) { return "0x" + base::hex(v, 8, false); }

}  // namespace

Status check_chunk_request(const ChunkEntry& entry, const DecodeLimits& limits) {
  if (entry.chunk_length > limits.max_outer_record_bytes) {
    return std::unexpected(
        err(ErrorCode::resource_limit, "chunk record of " + std::to_string(entry.chunk_length) +
                                           " bytes exceeds the limit max_outer_record_bytes " +
                                           std::to_string(limits.max_outer_record_bytes))
            .with_file_offset(entry.chunk_start_offset)
            .with_chunk_ordinal(entry.ordinal));
  }
  return {};
}

ChunkReader::ChunkReader(const ChunkEntry& entry, std::span<const SelectedChannel> selection,
                         const DecodeLimits& limits)
    : entry_(entry),
      selection_(selection),
      max_inner_body_(limits.max_inner_record_body_bytes),
      zstd_window_log_(limits.zstd_window_log) {}

ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;
ChunkReader::~ChunkReader() = default;

void ChunkReader::ZstdFree::operator()(ZSTD_DCtx_s* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
void ChunkReader::Lz4Free::operator()(LZ4F_dctx_s* ctx) const noexcept {
  LZ4F_freeDecompressionContext(ctx);
}

Error ChunkReader::chunk_error(ErrorCode code, std::string message) const {
  return err(code, std::move(message)).with_chunk_ordinal(entry_.ordinal);
}

const SelectedChannel* ChunkReader::find_selected(std::uint16_t channel_id) const noexcept {
  if (selection_.size() == 1) {
    return selection_[0].channel_id == channel_id ? selection_.data() : nullptr;
  }
  auto it = std::ranges::lower_bound(selection_, channel_id, {}, &SelectedChannel::channel_id);
  return it != selection_.end() && it->channel_id == channel_id ? &*it : nullptr;
}

Result<ChunkReader> ChunkReader::open(const ChunkEntry& entry, base::SharedBytes bytes,
                                      std::span<const SelectedChannel> selection,
                                      const DecodeLimits& limits, StepBudget& budget,
                                      ChunkBuffer recycled) {
  ChunkReader r(entry, selection, limits);
  auto chunk_fail = [&](ErrorCode code, std::string message) {
    return std::unexpected(
        r.chunk_error(code, std::move(message)).with_file_offset(entry.chunk_start_offset));
  };
  r.remaining_ = entry.channel_counts;
  if (entry.bare_records) {
    // Records the recovery scan has already framed; the answer is them and nothing else.
    r.bare_ = true;
    r.uncompressed_size_ = bytes.size();
    r.chunk_bytes_ = std::move(bytes);
    r.records_ = r.chunk_bytes_.span();
    r.data_ = r.records_;
    return r;
  }
  const std::span<const std::uint8_t> answer = bytes.span();
  if (answer.size() < kRecordPrefixBytes ||
      load_u64(answer.data() + 1) > answer.size() - kRecordPrefixBytes) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "the supplied bytes end in the middle of a chunk record");
  }
  if (answer[0] != opcode::kChunk) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "expected one chunk record, found opcode " + opcode_text(answer[0]));
  }
  const auto body_length = static_cast<std::size_t>(load_u64(answer.data() + 1));
  auto chunk = parse_chunk(answer.subspan(kRecordPrefixBytes, body_length));
  if (!chunk) {
    return chunk_fail(ErrorCode::corrupt_input, "chunk record failed to parse: " + chunk.error());
  }
  if (chunk->compression.empty() && chunk->records.size() != chunk->uncompressed_size) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "an uncompressed chunk declares " + std::to_string(chunk->records.size()) +
                          " compressed and " + std::to_string(chunk->uncompressed_size) +
                          " uncompressed bytes");
  }
  if (chunk->uncompressed_size > limits.max_decompressed_chunk_bytes) {
    return chunk_fail(ErrorCode::resource_limit,
                      "chunk advertises " + std::to_string(chunk->uncompressed_size) +
                          " decompressed bytes, above the limit " +
                          std::to_string(limits.max_decompressed_chunk_bytes));
  }
  // Bytes after the Chunk record are read as records in place: only the first one matters,
  // and copying them into a reader could double the memory a long answer takes.
  if (auto rest = answer.subspan(kRecordPrefixBytes + body_length); !rest.empty()) {
    const std::uint64_t limit = limits.max_outer_record_bytes - kRecordPrefixBytes;
    if (rest.size() < kRecordPrefixBytes) {
      return chunk_fail(ErrorCode::corrupt_input,
                        "the supplied bytes ended in the middle of a record");
    }
    const std::uint64_t declared = load_u64(rest.data() + 1);
    if (declared > limit) {
      return chunk_fail(
          ErrorCode::resource_limit,
          "file record parse failed: " + body_over_limit_text(rest[0], 0, declared, limit));
    }
    if (declared > rest.size() - kRecordPrefixBytes) {
      return chunk_fail(ErrorCode::corrupt_input,
                        "the supplied bytes ended in the middle of a record");
    }
    budget.charge_record(declared);
    if (rest[0] == opcode::kChunk) {
      return chunk_fail(ErrorCode::corrupt_input,
                        "the supplied bytes carry more than one chunk record");
    }
    return chunk_fail(ErrorCode::corrupt_input,
                      "expected one chunk record, found opcode " + opcode_text(rest[0]));
  }
  if (chunk->compression != entry.compression || chunk->records.size() != entry.compressed_size ||
      chunk->uncompressed_size != entry.uncompressed_size) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "a chunk index describes different compression or sizes than its chunk "
                      "record");
  }
  if (chunk->compression.empty()) {
    r.compression_ = ChunkCompression::none;
  } else if (chunk->compression == "zstd") {
    r.compression_ = ChunkCompression::zstd;
  } else if (chunk->compression == "lz4") {
    r.compression_ = ChunkCompression::lz4;
  } else {
    return chunk_fail(ErrorCode::unsupported_mcap_layout,
                      "chunk compression " + base::quote(chunk->compression) + " is not supported");
  }
  r.uncompressed_size_ = chunk->uncompressed_size;
  r.uncompressed_crc_ = chunk->uncompressed_crc;
  // The records view stays valid: moving the answer keeps its storage.
  r.chunk_bytes_ = std::move(bytes);
  r.records_ = chunk->records;
  if (r.compression_ == ChunkCompression::none) {
    r.data_ = r.records_;
    return r;
  }
  // The size passed the limit above, which validate_limits keeps far below SIZE_MAX. One byte
  // more than advertised lets a stream that produces more be caught producing it.
  const std::size_t need = static_cast<std::size_t>(r.uncompressed_size_) + 1;
  if (recycled.data != nullptr && recycled.capacity >= need) {
    r.buffer_ = std::move(recycled);
  } else {
    recycled = {};
    r.buffer_.data = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    r.buffer_.capacity = need;
  }
  r.data_ = std::span<const std::uint8_t>(r.buffer_.data.get(), r.uncompressed_size_);
  if (auto made = r.make_context(); !made) {
    Error e = std::move(made).error();
    e.with_file_offset(entry.chunk_start_offset);
    return std::unexpected(std::move(e));
  }
  return r;
}

Result<ChunkReader> ChunkReader::open_census(const ChunkEntry& entry,
                                             std::vector<std::uint8_t> bytes,
                                             const DecodeLimits& limits, StepBudget& budget,
                                             ChunkCensus& census) {
  DRAVIK_TRY_ASSIGN(ChunkReader r, open(entry, std::move(bytes), {}, limits, budget));
  r.census_ = &census;
  return r;
}

ChunkBuffer ChunkReader::take_buffer() noexcept {
  data_ = {};
  records_ = {};
  return std::exchange(buffer_, ChunkBuffer{});
}

Status ChunkReader::make_context() {
  if (compression_ == ChunkCompression::zstd) {
    zstd_.reset(ZSTD_createDCtx());
    if (zstd_ == nullptr) {
      return std::unexpected(chunk_error(ErrorCode::resource_limit,
                                         "no storage for a Zstandard decompression context"));
    }
    // Decoding straight into the chunk's buffer, which is the window, saves zstd its own
    // window buffer and a copy of every byte out of it.
    for (const auto [param, value] :
         {std::pair{ZSTD_d_windowLogMax, static_cast<int>(zstd_window_log_)},
          std::pair{ZSTD_d_stableOutBuffer, 1}}) {
      const std::size_t set = ZSTD_DCtx_setParameter(zstd_.get(), param, value);
      if (ZSTD_isError(set)) {
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input,
                        std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(set)));
      }
    }
    return {};
  }
  if (compression_ == ChunkCompression::lz4) {
    LZ4F_dctx* ctx = nullptr;
    const std::size_t made = LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    if (LZ4F_isError(made)) {
      return std::unexpected(
          chunk_error(ErrorCode::resource_limit,
                      std::string("no LZ4 decompression context: ") + LZ4F_getErrorName(made)));
    }
    if (ctx == nullptr) {
      return std::unexpected(chunk_error(
          ErrorCode::resource_limit, "LZ4 reported success but produced no decompression context"));
    }
    lz4_.reset(ctx);
  }
  return {};
}

// A reset context is the same as a fresh one with the same settings, without the allocation.
Status ChunkReader::reset_frame() {
  frame_start_ = true;
  if (compression_ == ChunkCompression::zstd) {
    const std::size_t reset = ZSTD_DCtx_reset(zstd_.get(), ZSTD_reset_session_only);
    if (ZSTD_isError(reset)) {
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(reset)));
    }
  } else if (compression_ == ChunkCompression::lz4) {
    LZ4F_resetDecompressionContext(lz4_.get());
  }
  return {};
}

// Streaming zstd refuses a frame whose window is above the limit, but decodes a frame that is
// whole in its input and fits its output in one shot without that check; the limit holds for
// every frame all the same.
Status ChunkReader::check_zstd_window() const {
  ZSTD_frameHeader header{};
  const std::span<const std::uint8_t> in = records_.subspan(consumed_);
  if (ZSTD_getFrameHeader(&header, in.data(), in.size()) != 0) return {};  // zstd says why
  if (header.frameType != ZSTD_frame) return {};
  const std::uint64_t window = std::max<std::uint64_t>(header.windowSize, 1u << 10);
  if (window > (std::uint64_t{1} << zstd_window_log_)) {
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input,
                    std::string("Zstandard decompression failed: ") +
                        ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)));
  }
  return {};
}

Result<ChunkReader::RunResult> ChunkReader::run(std::span<const std::uint8_t> in) {
  RunResult r;
  const std::size_t out_size = static_cast<std::size_t>(uncompressed_size_) + 1;
  auto over = [this] {
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input, "chunk produced more than the " +
                                                  std::to_string(uncompressed_size_) +
                                                  " decompressed bytes it advertises"));
  };
  if (compression_ == ChunkCompression::zstd) {
    if (frame_start_) DRAVIK_TRY(check_zstd_window());
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    // The same buffer on every call, as the stable output mode asks; zstd moves pos.
    ZSTD_outBuffer dst{buffer_.data.get(), out_size, static_cast<std::size_t>(produced_)};
    const std::size_t ret = ZSTD_decompressStream(zstd_.get(), &dst, &src);
    if (ZSTD_isError(ret)) {
      // The output holds one byte more than advertised, so "too small" means a longer stream.
      if (ZSTD_getErrorCode(ret) == ZSTD_error_dstSize_tooSmall) return over();
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(ret)));
    }
    r.consumed = src.pos;
    frame_start_ = false;
    produced_ = dst.pos;
    r.frame_ended = ret == 0;
    input_hint_ = r.frame_ended ? kFirstInputBytes : ret;
  } else {
    std::size_t dst_size = out_size - static_cast<std::size_t>(produced_);
    std::size_t src_size = in.size();
    const std::size_t ret = LZ4F_decompress(lz4_.get(), buffer_.data.get() + produced_, &dst_size,
                                            in.data(), &src_size, nullptr);
    if (LZ4F_isError(ret)) {
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(ret)));
    }
    if (dst_size > out_size - produced_ || src_size > in.size()) {
      return std::unexpected(chunk_error(
          ErrorCode::corrupt_input, "LZ4 reported counts larger than the buffers it was given"));
    }
    r.consumed = src_size;
    produced_ += dst_size;
    r.frame_ended = ret == 0;
    input_hint_ = r.frame_ended ? kFirstInputBytes : ret;
  }
  if (produced_ > uncompressed_size_) return over();
  return r;
}

// Produces the next slice of the records (decompressed, or for an uncompressed chunk merely
// reached) and adds it to the CRC. Returns its size, or 0 once the records are complete.
Result<std::size_t> ChunkReader::decompress_slice() {
  if (complete_) return 0;
  const std::uint64_t before = produced_;
  auto add_crc = [&] {
    if (uncompressed_crc_ != 0 && produced_ > before) {
      crc_.update(data_.subspan(static_cast<std::size_t>(before),
                                static_cast<std::size_t>(produced_ - before)));
    }
  };
  if (compression_ == ChunkCompression::none || bare_) {
    produced_ += std::min<std::uint64_t>(kPlainSliceBytes, uncompressed_size_ - produced_);
    if (!bare_) add_crc();
    complete_ = produced_ == uncompressed_size_;
    if (produced_ > before) return static_cast<std::size_t>(produced_ - before);
    return 0;
  }
  auto ends_early = [this] {
    return std::unexpected(chunk_error(ErrorCode::corrupt_input,
                                       "chunk body ends before its advertised decompressed size"));
  };
  while (!complete_ && produced_ - before < kSliceBytes) {
    if (produced_ < uncompressed_size_ && consumed_ == records_.size()) return ends_early();
    // What the codec asked for: whole blocks, which both codecs decode straight from the input
    // instead of first gathering them in a buffer of their own.
    const std::size_t want = std::clamp<std::size_t>(input_hint_, 1, kMostInputBytes);
    const std::span<const std::uint8_t> in =
        records_.subspan(consumed_, std::min(want, records_.size() - consumed_));
    const std::uint64_t produced_before = produced_;
    DRAVIK_TRY_ASSIGN(const RunResult r, run(in));
    consumed_ += r.consumed;
    bool frame_switch = false;
    if (r.frame_ended) {
      if (produced_ == uncompressed_size_) {
        complete_ = true;
      } else if (consumed_ == records_.size()) {
        return ends_early();
      } else {
        // Frames may follow one another; the next one continues the same records.
        DRAVIK_TRY(reset_frame());
        frame_switch = true;
      }
    } else if (produced_ == uncompressed_size_ && consumed_ == records_.size()) {
      return ends_early();
    }
    if (produced_ > produced_before || complete_ || r.consumed > 0 || frame_switch) continue;
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input, "chunk decompression made no progress"));
  }
  add_crc();
  return static_cast<std::size_t>(produced_ - before);
}

Status ChunkReader::verify_record(std::uint8_t op, std::span<const std::uint8_t> body,
                                  std::size_t at) {
  auto parse_failed = [&](const std::string& text) {
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input,
                    "inner record with opcode " + opcode_text(op) + " failed to parse: " + text));
  };
  switch (op) {
    case opcode::kMessage: {
      auto m = parse_message(body);
      if (!m) return parse_failed(m.error());
      if (census_ != nullptr) {
        ChannelCounts& counts = census_->counts;
        auto c =
            std::ranges::lower_bound(counts, m->channel_id, {}, &ChannelCounts::value_type::first);
        const auto at = c - counts.begin();
        auto& times = census_->times;
        if (c == counts.end() || c->first != m->channel_id) {
          c = counts.insert(c, {m->channel_id, 0});
          times.insert(times.begin() + at, {m->log_time, m->log_time});
        }
        ++c->second;
        auto& [first, last] = times[static_cast<std::size_t>(at)];
        first = std::min(first, m->log_time);
        last = std::max(last, m->log_time);
        census_->message_start_time = std::min(census_->message_start_time, m->log_time);
        census_->message_end_time = std::max(census_->message_end_time, m->log_time);
        return {};
      }
      auto it = std::ranges::lower_bound(remaining_, m->channel_id, {},
                                         &ChannelCounts::value_type::first);
      if (it == remaining_.end() || it->first != m->channel_id || it->second == 0) {
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input, "chunk carries more messages on channel " +
                                                      std::to_string(m->channel_id) +
                                                      " than its message index accounts for")
                .with_channel_id(m->channel_id));
      }
      --it->second;
      if (find_selected(m->channel_id) != nullptr) handed_out_.push_back(at);
      return {};
    }
    case opcode::kSchema: {
      auto s = parse_schema(body);
      if (!s) return parse_failed(s.error());
      if (census_ != nullptr && census_->on_definition)
        DRAVIK_TRY(census_->on_definition(op, body));
      // Selected channels on one schema id share one summary schema: the first one speaks.
      auto on_schema = std::ranges::find_if(
          selection_, [&](const SelectedChannel& c) { return c.channel->schema_id == s->id; });
      if (on_schema == selection_.end()) return {};
      const SchemaEntry& want = *on_schema->schema;
      if (s->name != want.name || s->encoding != want.encoding ||
          !std::ranges::equal(s->data, want.data)) {
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input,
                        "a chunk declares schema " + base::quote(s->name) + " with encoding " +
                            base::quote(s->encoding) +
                            ", which differs from the schema the summary declares for the "
                            "selected channel")
                .with_schema_id(s->id));
      }
      return {};
    }
    case opcode::kChannel: {
      auto c = parse_channel(body);
      if (!c) return parse_failed(c.error());
      if (census_ != nullptr && census_->on_definition)
        DRAVIK_TRY(census_->on_definition(op, body));
      const SelectedChannel* selected = find_selected(c->id);
      if (selected == nullptr) return {};
      const ChannelEntry& want = *selected->channel;
      if (c->schema_id == want.schema_id && c->topic == want.topic) {
        if (c->message_encoding != want.message_encoding) {
          return std::unexpected(chunk_error(ErrorCode::unsupported_encoding,
                                             "a chunk declares the channel's message encoding " +
                                                 base::quote(c->message_encoding) +
                                                 ", which differs from the "
                                                 "summary's " +
                                                 base::quote(want.message_encoding))
                                     .with_channel_id(c->id));
        }
        return {};
      }
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      "a chunk declares the channel on schema " + std::to_string(c->schema_id) +
                          " with topic " + base::quote(c->topic) +
                          ", which differs from the summary's schema " +
                          std::to_string(want.schema_id) + " and topic " + base::quote(want.topic))
              .with_channel_id(c->id));
    }
    default:
      // Between chunks a file holds every other kind of record; only these concern a read.
      if (bare_) return {};
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      "a record with opcode " + opcode_text(op) + " is not valid inside a chunk"));
  }
}

Result<ChunkEvent> ChunkReader::next(StepBudget& budget) {
  ChunkEvent event;
  if (pass_ == ChunkPass::decoding) {
    // Records the verifying pass has framed and checked: only the selected messages are
    // visited, and the ones a few places ahead are fetched early, since a large chunk is no
    // longer in cache by now.
    constexpr std::size_t kAhead = 8;
    if (budget.spent()) return event;  // yield
    if (next_out_ == handed_out_.size()) {
      event.kind = ChunkEvent::Kind::end_of_pass;
      return event;
    }
    if (next_out_ + kAhead < handed_out_.size()) {
      __builtin_prefetch(data_.data() + handed_out_[next_out_ + kAhead]);
    }
    const std::uint8_t* at = data_.data() + handed_out_[next_out_++];
    const std::uint64_t length = load_u64(at + 1);
    auto m = parse_message({at + kRecordPrefixBytes, static_cast<std::size_t>(length)});
    if (!m) {
      return std::unexpected(chunk_error(ErrorCode::invalid_state,
                                         "a checked message no longer parses: " + m.error()));
    }
    budget.charge_record(length);
    event.kind = ChunkEvent::Kind::message;
    event.message = *m;
    return event;
  }
  auto verified = verify_next(budget);
  if (!verified) return std::unexpected(damage_verdict(std::move(verified).error()));
  return verified;
}

// A record that does not parse, a count that does not add up, a length past a limit: in a chunk
// with a CRC these are most often symptoms of damaged bytes, and the CRC tells which. The rest of
// the records are produced into the buffer already sized for them and the CRC compared, so the
// damage is reported as what it is rather than as its first symptom.
Error ChunkReader::damage_verdict(Error first) {
  if (bare_ || uncompressed_crc_ == 0) return first;
  while (!complete_) {
    auto slice = decompress_slice();
    if (!slice) return std::move(slice).error();  // the decompression itself fails
    if (*slice == 0) break;
  }
  if (!complete_ || produced_ != uncompressed_size_ || crc_.value() == uncompressed_crc_) {
    return first;
  }
  return chunk_error(ErrorCode::corrupt_input, "chunk CRC is " + hex32(uncompressed_crc_) +
                                                   ", computed " + hex32(crc_.value()) +
                                                   " (the records read first: " + first.message() +
                                                   ")");
}

Result<ChunkEvent> ChunkReader::verify_next(StepBudget& budget) {
  ChunkEvent event;
  while (true) {
    if (budget.spent()) return event;  // yield
    // The record at walk_, once its prefix and body are produced.
    const std::uint64_t available = produced_ - walk_;
    if (available >= kRecordPrefixBytes) {
      const std::uint8_t* at = data_.data() + walk_;
      const std::uint64_t declared = load_u64(at + 1);
      if (declared > max_inner_body_) {
        return std::unexpected(
            chunk_error(ErrorCode::resource_limit,
                        "chunk record parse failed: " +
                            body_over_limit_text(at[0], walk_, declared, max_inner_body_)));
      }
      if (declared <= available - kRecordPrefixBytes) {
        const std::span<const std::uint8_t> body(at + kRecordPrefixBytes,
                                                 static_cast<std::size_t>(declared));
        const std::size_t record_at = walk_;
        walk_ += kRecordPrefixBytes + static_cast<std::size_t>(declared);
        budget.charge_record(declared);
        DRAVIK_TRY(verify_record(at[0], body, record_at));
        continue;
      }
    }
    if (!complete_) {
      DRAVIK_TRY_ASSIGN(const std::size_t n, decompress_slice());
      budget.charge_bytes(n);
      continue;
    }
    if (walk_ == produced_) {
      event.kind = ChunkEvent::Kind::end_of_pass;
      return event;
    }
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input, "the chunk ended in the middle of a record"));
  }
}

Status ChunkReader::finish_verifying_pass() {
  if (produced_ != uncompressed_size_ || !complete_) {
    return std::unexpected(chunk_error(ErrorCode::corrupt_input,
                                       "chunk body ends before its advertised decompressed size"));
  }
  if (!bare_ && uncompressed_crc_ != 0 && crc_.value() != uncompressed_crc_) {
    return std::unexpected(chunk_error(
        ErrorCode::corrupt_input,
        "chunk CRC is " + hex32(uncompressed_crc_) + ", computed " + hex32(crc_.value())));
  }
  for (const auto& [channel, left] : remaining_) {
    if (left == 0 || census_ != nullptr) continue;
    auto expected = std::ranges::lower_bound(entry_.channel_counts, channel, {},
                                             &ChannelCounts::value_type::first)
                        ->second;
    return std::unexpected(chunk_error(ErrorCode::corrupt_input,
                                       "chunk carries " + std::to_string(expected - left) +
                                           " messages on channel " + std::to_string(channel) +
                                           ", but its message index accounts for " +
                                           std::to_string(expected))
                               .with_channel_id(channel));
  }
  pass_ = ChunkPass::decoding;
  remaining_.clear();
  // The contexts are done; a large chunk's zstd context holds buffers worth giving back now.
  zstd_.reset();
  lz4_.reset();
  return {};
}

}  // namespace dravik::mcap
