/*
 * Checks one Chunk record fetched as raw bytes and replays its decompressed inner records twice:
 * once to verify the chunk, once to hand out selected messages. `open` checks the framing, any
 * trailing bytes and agreement with the ChunkIndex entry, keeps the bytes, and calls `start_pass`,
 * which sets up a pass-through, Zstandard or LZ4 decompressor. `next` pulls records from a
 * RecordReader and refills it through `next_decompressed_block`, which drives `run` over the
 * compressed span and keeps the produced and consumed counters. `handle_record` counts messages
 * down per channel while verifying and hands out selected ones while decoding.
 * `finish_verifying_pass` checks size, CRC and counts, then resets the same state for the decoding
 * pass.
 */
#include "dravik/batch/mcap_input.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "dravik/util/checked.hpp"
#include "dravik/util/text.hpp"

namespace dravik::batch {

namespace {

// Body size in bytes (1 MiB) above which `next` gives the record reader's buffer back rather than
// keeping it for the rest of the chunk.
constexpr std::uint64_t kLargeRecordBody = 1'048'576;

Error err(ErrorCode code, std::string message) { return make_error(code, std::move(message)); }

// Formats a CRC for error text as "0x" followed by eight hex digits, zero-padded.
std::string hex32(std::uint32_t v) { return "0x" + util::hex(v, 8, false); }

}  // namespace

// Only the declared chunk length is compared; a length equal to the limit passes. A failure
// carries both the chunk ordinal and the chunk's file offset.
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

// The record reader gets the inner body limit, so an inner record declaring a larger body surfaces
// as `body_over_limit` in `next`.
ChunkReader::ChunkReader(const ChunkEntry& entry, std::span<const SelectedChannel> selection,
                         const DecodeLimits& limits)
    : entry_(entry),
      selection_(selection),
      max_inner_body_(limits.max_inner_record_body_bytes),
      zstd_window_log_(limits.zstd_window_log),
      reader_(limits.max_inner_record_body_bytes) {}

ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;
ChunkReader::~ChunkReader() = default;

void ChunkReader::ZstdFree::operator()(ZSTD_DCtx_s* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
void ChunkReader::Lz4Free::operator()(LZ4F_dctx_s* ctx) const noexcept {
  LZ4F_freeDecompressionContext(ctx);
}

// Attaches only the chunk ordinal; `open` adds the file offset itself, because only its errors
// concern the Chunk record.
Error ChunkReader::chunk_error(ErrorCode code, std::string message) const {
  return err(code, std::move(message)).with_chunk_ordinal(entry_.ordinal);
}

// The selection must be sorted by channel id for the binary search to work. With a single selected
// channel the search is skipped and one comparison decides. Example: selection {3, 7, 9}, id 7
// gives the middle entry, and id 8 lands on 9, which does not match, so it gives null.
const SelectedChannel* ChunkReader::find_selected(std::uint16_t channel_id) const noexcept {
  if (selection_.size() == 1) {
    return selection_[0].channel_id == channel_id ? selection_.data() : nullptr;
  }
  auto it = std::ranges::lower_bound(selection_, channel_id, {}, &SelectedChannel::channel_id);
  return it != selection_.end() && it->channel_id == channel_id ? &*it : nullptr;
}

Result<ChunkReader> ChunkReader::open(const ChunkEntry& entry, std::vector<std::uint8_t> bytes,
                                      std::span<const SelectedChannel> selection,
                                      const DecodeLimits& limits, StepBudget& budget) {
  ChunkReader r(entry, selection, limits);
  // Every failure in `open` goes through here, so each one carries the ordinal and the chunk's
  // file offset.
  auto chunk_fail = [&](ErrorCode code, std::string message) {
    return std::unexpected(
        r.chunk_error(code, std::move(message)).with_file_offset(entry.chunk_start_offset));
  };
  const std::span<const std::uint8_t> answer(bytes);
  // A record is one opcode byte followed by a little u64 body length at offset 1. The length is
  // compared with the bytes left after the prefix, never added to the prefix, so a huge declared
  // length cannot wrap the arithmetic.
  if (answer.size() < kRecordPrefixBytes ||
      load_u64(answer.data() + 1) > answer.size() - kRecordPrefixBytes) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "the supplied bytes end in the middle of a chunk record");
  }
  if (answer[0] != opcode::kChunk) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "expected one chunk record, found opcode " + opcode_text(answer[0]));
  }
  // The cast cannot truncate: the check above bounds the length by `answer.size()`.
  const auto body_length = static_cast<std::size_t>(load_u64(answer.data() + 1));
  auto chunk = parse_chunk(answer.subspan(kRecordPrefixBytes, body_length));
  if (!chunk) {
    return chunk_fail(ErrorCode::corrupt_input, "chunk record failed to parse: " + chunk.error());
  }
  // With no compression the records are stored as they are, so both sizes must agree. Otherwise
  // the copy in `run` would never reach the advertised size.
  if (chunk->compression.empty() && chunk->records.size() != chunk->uncompressed_size) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "an uncompressed chunk declares " + std::to_string(chunk->records.size()) +
                          " compressed and " + std::to_string(chunk->uncompressed_size) +
                          " uncompressed bytes");
  }
  // Rejected before any decompression, so a chunk that advertises a huge size costs nothing.
  if (chunk->uncompressed_size > limits.max_decompressed_chunk_bytes) {
    return chunk_fail(ErrorCode::resource_limit,
                      "chunk advertises " + std::to_string(chunk->uncompressed_size) +
                          " decompressed bytes, above the limit " +
                          std::to_string(limits.max_decompressed_chunk_bytes));
  }
  // Bytes after the Chunk record are read as records in place: only the first one matters,
  // and copying them into a reader could double the memory a long answer takes.
  if (auto rest = answer.subspan(kRecordPrefixBytes + body_length); !rest.empty()) {
    // Trailing records are bounded like outer file records: the body may take the outer limit
    // minus the prefix.
    const std::uint64_t limit = limits.max_outer_record_bytes - kRecordPrefixBytes;
    if (rest.size() < kRecordPrefixBytes) {
      return chunk_fail(ErrorCode::corrupt_input,
                        "the supplied bytes ended in the middle of a record");
    }
    // Every branch from here on fails; the checks only decide which error best describes the
    // trailing bytes.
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
    // The trailing record is charged before the failure, so `budget` can end up spent, as the
    // header allows.
    budget.charge_record(declared);
    if (rest[0] == opcode::kChunk) {
      return chunk_fail(ErrorCode::corrupt_input,
                        "the supplied bytes carry more than one chunk record");
    }
    return chunk_fail(ErrorCode::corrupt_input,
                      "expected one chunk record, found opcode " + opcode_text(rest[0]));
  }
  // The ChunkIndex entry and the Chunk record must agree on compression and on both sizes. The
  // index is what the caller planned with, so a mismatch means corrupt input.
  if (chunk->compression != entry.compression || chunk->records.size() != entry.compressed_size ||
      chunk->uncompressed_size != entry.uncompressed_size) {
    return chunk_fail(ErrorCode::corrupt_input,
                      "a chunk index describes different compression or sizes than its chunk "
                      "record");
  }
  // An empty compression string means the records are stored uncompressed; any name other than the
  // two known ones is an unsupported layout.
  if (chunk->compression.empty()) {
    r.compression_ = ChunkCompression::none;
  } else if (chunk->compression == "zstd") {
    r.compression_ = ChunkCompression::zstd;
  } else if (chunk->compression == "lz4") {
    r.compression_ = ChunkCompression::lz4;
  } else {
    return chunk_fail(ErrorCode::unsupported_mcap_layout,
                      "chunk compression " + util::quote(chunk->compression) + " is not supported");
  }
  r.uncompressed_size_ = chunk->uncompressed_size;
  r.uncompressed_crc_ = chunk->uncompressed_crc;
  // The records view stays valid: moving a vector keeps its storage.
  const std::size_t records_at = static_cast<std::size_t>(chunk->records.data() - answer.data());
  const std::size_t records_size = chunk->records.size();
  r.chunk_bytes_ = std::move(bytes);
  r.records_ = std::span<const std::uint8_t>(r.chunk_bytes_).subspan(records_at, records_size);
  // `handle_record` binary-searches this copy, so the entry's channel counts must be sorted by
  // channel id.
  r.remaining_ = entry.channel_counts;
  // Errors from `start_pass` carry only the ordinal, so the file offset is added here as for every
  // other `open` failure.
  if (auto started = r.start_pass(); !started) {
    Error e = std::move(started).error();
    e.with_file_offset(entry.chunk_start_offset);
    return std::unexpected(std::move(e));
  }
  return r;
}

// Clears all per-pass progress and replaces the record reader, so the second pass starts from the
// first compressed byte. A decompression context is created on the first call only. Later calls,
// such as the one from `finish_verifying_pass`, reuse it through `reset_frame`.
Status ChunkReader::start_pass() {
  produced_ = 0;
  consumed_ = 0;
  frame_ended_ = false;
  complete_ = false;
  crc_ = util::Crc32{};
  reader_ = RecordReader(max_inner_body_);
  switch (compression_) {
    case ChunkCompression::none:
      return {};
    case ChunkCompression::zstd:
      if (zstd_ == nullptr) {
        zstd_.reset(ZSTD_createDCtx());
        if (zstd_ == nullptr) {
          return std::unexpected(chunk_error(ErrorCode::resource_limit,
                                             "no storage for a Zstandard decompression context"));
        }
        // Caps the window a Zstandard frame may demand; a frame that needs a larger window then
        // fails in `ZSTD_decompressStream` as corrupt input.
        const std::size_t set = ZSTD_DCtx_setParameter(zstd_.get(), ZSTD_d_windowLogMax,
                                                       static_cast<int>(zstd_window_log_));
        if (ZSTD_isError(set)) {
          return std::unexpected(chunk_error(
              ErrorCode::corrupt_input,
              std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(set)));
        }
        return {};
      }
      return reset_frame();
    case ChunkCompression::lz4:
      if (lz4_ == nullptr) {
        LZ4F_dctx* ctx = nullptr;
        // LZ4 reports failure as an error code rather than a null pointer, so both outcomes are
        // checked.
        const std::size_t made = LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
        if (LZ4F_isError(made)) {
          return std::unexpected(
              chunk_error(ErrorCode::resource_limit,
                          std::string("no LZ4 decompression context: ") + LZ4F_getErrorName(made)));
        }
        if (ctx == nullptr) {
          return std::unexpected(
              chunk_error(ErrorCode::resource_limit,
                          "LZ4 reported success but produced no decompression context"));
        }
        lz4_.reset(ctx);
        return {};
      }
      return reset_frame();
  }
  // Reached only if `compression_` held a value outside the enumeration.
  return {};
}

// A reset context is the same as a fresh one with the same settings, without the allocation.
Status ChunkReader::reset_frame() {
  frame_ended_ = false;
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

// Performs one decompression step over the remaining compressed bytes into `out`, and reports how
// much was consumed and produced and whether a frame ended. The uncompressed case copies as much
// as fits. Example: 100 bytes left into 65 of space copies 65 with no frame end; the next call
// copies the remaining 35 and ends the frame.
Result<ChunkReader::RunResult> ChunkReader::run(std::span<const std::uint8_t> in,
                                                std::span<std::uint8_t> out) {
  RunResult r;
  switch (compression_) {
    case ChunkCompression::none:
      r.consumed = r.produced = std::min(in.size(), out.size());
      if (r.produced > 0) std::memcpy(out.data(), in.data(), r.produced);
      r.frame_ended = r.consumed == in.size();
      return r;
    case ChunkCompression::zstd: {
      ZSTD_inBuffer src{in.data(), in.size(), 0};
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      const std::size_t ret = ZSTD_decompressStream(zstd_.get(), &dst, &src);
      if (ZSTD_isError(ret)) {
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input,
                        std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(ret)));
      }
      r.consumed = src.pos;
      r.produced = dst.pos;
      // A zero return means the frame is fully decoded and flushed; any other value means more is
      // expected.
      r.frame_ended = ret == 0;
      return r;
    }
    case ChunkCompression::lz4: {
      std::size_t dst_size = out.size();
      std::size_t src_size = in.size();
      const std::size_t ret =
          LZ4F_decompress(lz4_.get(), out.data(), &dst_size, in.data(), &src_size, nullptr);
      if (LZ4F_isError(ret)) {
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input,
                        std::string("LZ4 decompression failed: ") + LZ4F_getErrorName(ret)));
      }
      // The counts are checked against the given sizes before they advance `consumed_` and
      // `produced_`.
      if (dst_size > out.size() || src_size > in.size()) {
        return std::unexpected(chunk_error(
            ErrorCode::corrupt_input, "LZ4 reported counts larger than the buffers it was given"));
      }
      r.consumed = src_size;
      r.produced = dst_size;
      r.frame_ended = ret == 0;
      return r;
    }
  }
  return r;
}

// Loops until a step produces bytes, completes the chunk, or proves that no progress is possible.
// A frame end before the advertised size starts another frame over the remaining input. Output is
// capped one byte beyond what is still owed, so surplus output is caught.
Result<std::size_t> ChunkReader::next_decompressed_block() {
  auto ends_early = [this] {
    return std::unexpected(chunk_error(ErrorCode::corrupt_input,
                                       "chunk body ends before its advertised decompressed size"));
  };
  while (true) {
    if (complete_ || (produced_ == uncompressed_size_ && frame_ended_)) {
      complete_ = true;
      return 0;
    }
    // One byte more than the chunk may still produce, so that an over-long chunk is noticed.
    const std::size_t space = static_cast<std::size_t>(
        std::min<std::uint64_t>(uncompressed_size_ - produced_ + 1, kDecompressedBlockBytes));
    // All compressed input is used up but bytes are still owed, so no later step could produce
    // them.
    if (produced_ < uncompressed_size_ && consumed_ == records_.size()) return ends_early();
    // The record reader provides at least `space` writable bytes; only the committed part becomes
    // record data.
    std::span<std::uint8_t> out = reader_.prepare(space).first(space);
    DRAVIK_TRY_ASSIGN(const RunResult r, run(records_.subspan(consumed_), out));
    consumed_ += r.consumed;
    produced_ += r.produced;  // at most space per round, so no overflow
    if (produced_ > uncompressed_size_) {
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input, "chunk produced more than the " +
                                                    std::to_string(uncompressed_size_) +
                                                    " decompressed bytes it advertises"));
    }
    const std::span<const std::uint8_t> block = out.first(r.produced);
    // A declared CRC of 0 is not checked, so nothing is accumulated for it, and the decoding pass
    // never accumulates.
    if (pass_ == ChunkPass::verifying && uncompressed_crc_ != 0) crc_.update(block);
    reader_.commit(r.produced);
    bool frame_switch = false;
    if (r.frame_ended) {
      frame_ended_ = true;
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
    // A step that produced nothing is retried only if it consumed input or switched frames;
    // otherwise the same call would repeat forever.
    if (r.produced > 0) return r.produced;
    if (complete_) return 0;
    if (r.consumed > 0 || frame_switch) continue;
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input, "chunk decompression made no progress"));
  }
}

// Handles one inner record. Messages are counted down in the verifying pass and handed out in the
// decoding pass. Schema and Channel records are compared with the summary in both passes.
// `hand_out` tells `next` to return `event` now.
Status ChunkReader::handle_record(std::uint8_t op, std::span<const std::uint8_t> body,
                                  ChunkEvent& event, bool& hand_out) {
  auto parse_failed = [&](const std::string& text) {
    return std::unexpected(
        chunk_error(ErrorCode::corrupt_input,
                    "inner record with opcode " + opcode_text(op) + " failed to parse: " + text));
  };
  switch (op) {
    case opcode::kMessage: {
      auto m = parse_message(body);
      if (!m) return parse_failed(m.error());
      // Each message takes one from its channel's remaining count. A channel that is absent or
      // already at zero means more messages than the message index promised.
      if (pass_ == ChunkPass::verifying) {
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
      } else if (find_selected(m->channel_id) != nullptr) {
        event.kind = ChunkEvent::Kind::message;
        event.message = *m;
        hand_out = true;
      }
      return {};
    }
    case opcode::kSchema: {
      auto s = parse_schema(body);
      if (!s) return parse_failed(s.error());
      // Selected channels on one schema id share one summary schema: the first one speaks.
      auto on_schema = std::ranges::find_if(
          selection_, [&](const SelectedChannel& c) { return c.channel->schema_id == s->id; });
      if (on_schema == selection_.end()) return {};
      const SchemaEntry& want = *on_schema->schema;
      if (s->name != want.name || s->encoding != want.encoding ||
          !std::ranges::equal(s->data, want.data)) {
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input,
                        "a chunk declares schema " + util::quote(s->name) + " with encoding " +
                            util::quote(s->encoding) +
                            ", which differs from the schema the summary declares for the "
                            "selected channel")
                .with_schema_id(s->id));
      }
      return {};
    }
    case opcode::kChannel: {
      auto c = parse_channel(body);
      if (!c) return parse_failed(c.error());
      const SelectedChannel* selected = find_selected(c->id);
      if (selected == nullptr) return {};
      const ChannelEntry& want = *selected->channel;
      // A channel with the same schema and topic but another message encoding is reported as
      // unsupported encoding rather than corrupt input.
      if (c->schema_id == want.schema_id && c->topic == want.topic) {
        if (c->message_encoding != want.message_encoding) {
          return std::unexpected(chunk_error(ErrorCode::unsupported_encoding,
                                             "a chunk declares the channel's message encoding " +
                                                 util::quote(c->message_encoding) +
                                                 ", which differs from the "
                                                 "summary's " +
                                                 util::quote(want.message_encoding))
                                     .with_channel_id(c->id));
        }
        return {};
      }
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      "a chunk declares the channel on schema " + std::to_string(c->schema_id) +
                          " with topic " + util::quote(c->topic) +
                          ", which differs from the summary's schema " +
                          std::to_string(want.schema_id) + " and topic " + util::quote(want.topic))
              .with_channel_id(c->id));
    }
    // Only Message, Schema and Channel records may appear inside a chunk; any other opcode fails.
    default:
      return std::unexpected(
          chunk_error(ErrorCode::corrupt_input,
                      "a record with opcode " + opcode_text(op) + " is not valid inside a chunk"));
  }
}

Result<ChunkEvent> ChunkReader::next(StepBudget& budget) {
  ChunkEvent event;
  // The buffer of a large message handed out by the previous call is released only now, once that
  // message is no longer valid.
  if (release_pending_) {
    reader_.release_storage();
    release_pending_ = false;
  }
  while (true) {
    // The budget is checked before each record, so a spent budget returns a yield without doing
    // any work.
    if (budget.spent()) return event;  // yield
    const RecordEvent ev = reader_.next();
    switch (ev.status) {
      case ReadStatus::record: {
        // Each record is charged its body length before it is handled, whether or not it is handed
        // out.
        budget.charge_record(ev.body.size());
        bool hand_out = false;
        DRAVIK_TRY(handle_record(ev.opcode, ev.body, event, hand_out));
        // A large record's buffer is not kept for the rest of the chunk; a handed-out
        // message stays valid until the next call, so its buffer goes then.
        if (ev.body.size() > kLargeRecordBody) {
          if (hand_out) {
            release_pending_ = true;
          } else {
            reader_.release_storage();
          }
        }
        if (hand_out) return event;
        continue;
      }
      case ReadStatus::need_input: {
        // When the decompressed data runs out, the reader is told there is no more input. It can
        // then report `end` or `truncated` instead of asking again.
        DRAVIK_TRY_ASSIGN(const std::size_t n, next_decompressed_block());
        if (n == 0) reader_.end_input();
        budget.charge_bytes(n);
        continue;
      }
      case ReadStatus::end:
        event.kind = ChunkEvent::Kind::end_of_pass;
        return event;
      case ReadStatus::truncated:
        return std::unexpected(
            chunk_error(ErrorCode::corrupt_input, "the chunk ended in the middle of a record"));
      case ReadStatus::body_over_limit:
        return std::unexpected(chunk_error(
            ErrorCode::resource_limit, "chunk record parse failed: " + reader_.failure_text(ev)));
    }
  }
}

// Requires a verifying pass that reached end_of_pass. An unchecked CRC of 0 is skipped; the size
// and the per-channel counts are always checked.
Status ChunkReader::finish_verifying_pass() {
  if (produced_ != uncompressed_size_ || !complete_) {
    return std::unexpected(chunk_error(ErrorCode::corrupt_input,
                                       "chunk body ends before its advertised decompressed size"));
  }
  if (uncompressed_crc_ != 0 && crc_.value() != uncompressed_crc_) {
    return std::unexpected(chunk_error(
        ErrorCode::corrupt_input,
        "chunk CRC is " + hex32(uncompressed_crc_) + ", computed " + hex32(crc_.value())));
  }
  // The first channel with messages still owed fails. Its expected count is looked up in the
  // entry, which `remaining_` was copied from. Example: 5 expected and 2 left reports 3 carried.
  for (const auto& [channel, left] : remaining_) {
    if (left == 0) continue;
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
  // The decoding pass does not count messages, so the counts are dropped. `start_pass` then
  // rewinds the decompression over the same bytes.
  pass_ = ChunkPass::decoding;
  remaining_.clear();
  return start_pass();
}

}  // namespace dravik::batch
