// Chunk input: one Chunk record in, its records out, in two passes over one decompression.
//
// Theory of operation. The driver (the cursor) fetches exactly the byte range of one chunk,
// checks the request first with `check_chunk_request`, and hands the bytes to
// `ChunkReader::open`, which checks the Chunk record against its ChunkIndex and sets up the
// verifying pass. The driver then pulls events with `next(budget)`:
//
//   pass        events                                  at end_of_pass
//   verifying   yield | end_of_pass                     finish_verifying_pass() -> decoding
//   decoding    message (a selected channel) | yield |  the chunk is done; drop the reader
//               end_of_pass
//
// The verifying pass decompresses the chunk, slice by slice, into one buffer of its advertised
// decompressed size (plus one byte, so that a stream producing more is noticed), computes the CRC
// of each slice while it is still in cache, walks the records as they become whole, counts every
// channel's messages against the MessageIndex counts and checks the repeated Schema and Channel
// records of every selected channel, noting where the selected channels' messages are; nothing of
// the chunk is handed out until it has passed. The decoding pass visits just those messages in
// record order (`message.channel_id` says whose) and hands them out as views into the buffer: no
// message is copied, and a sparse channel costs no walk over the others' records. An uncompressed
// chunk is not copied at all: its records are read inside the answer.
//
// A chunk entry with `bare_records` set is a run of records read outside any chunk (a recovered
// file's messages between chunks, see recovery_scan.hpp): the answer is those records themselves,
// with no Chunk header, compression or CRC, and records other than Schema, Channel and Message
// are skipped rather than refused.
//
// The decompression buffer is the largest allocation of a read. It is allocated without being
// zero-filled, only after the advertised size has passed `max_decompressed_chunk_bytes`, and it
// can be handed from one reader to the next (`take_buffer`, then `open`'s `recycled`) so that
// consecutive chunks reuse pages already mapped.
//
// A verifying pass that fails in a chunk with a CRC finishes the decompression and checks the
// CRC before it reports: a mismatch (or a decompression failure) is the error then, the first
// symptom only its detail.
//
// "Needs more work" is `yield`, never an error: each record takes one record and its body
// length from the budget, and each decompressed slice its length in bytes. Every error carries
// the chunk ordinal; errors about the Chunk record also carry its file offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dravik/base/crc32.hpp"
#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/base/shared_bytes.hpp"
#include "dravik/mcap/records.hpp"
#include "dravik/mcap/summary_scan.hpp"

struct ZSTD_DCtx_s;
struct LZ4F_dctx_s;

namespace dravik::mcap {

enum class ChunkPass : std::uint8_t { verifying, decoding };
enum class ChunkCompression : std::uint8_t { none, zstd, lz4 };

struct ChunkEvent {
  enum class Kind : std::uint8_t { message, yield, end_of_pass };
  Kind kind = Kind::yield;
  // For `message`: views into the chunk's records, valid until the reader is dropped or its
  // buffer taken.
  MessageRecord message;
};

// One channel a chunk reader hands out, with what the summary declares for it. The pointers
// borrow the caller's plan.
struct SelectedChannel {
  std::uint16_t channel_id = 0;
  const ChannelEntry* channel = nullptr;
  const SchemaEntry* schema = nullptr;
};

// Storage for decompressed records, passed from one chunk reader to the next.
struct ChunkBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};

// What a census of a chunk finds: how the recovery scan counts a chunk that nothing indexes.
struct ChunkCensus {
  ChannelCounts counts;  // messages per channel, ascending by id
  // The first and last log time of each channel's messages, in the order of `counts`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> times;
  std::uint64_t message_start_time = UINT64_MAX;  // of the messages counted
  std::uint64_t message_end_time = 0;
  // Called with each Schema and Channel record of the chunk; an error fails the chunk.
  std::function<Status(std::uint8_t op, std::span<const std::uint8_t> body)> on_definition;
};

// `resource_limit` "chunk record of {n} bytes exceeds the limit max_outer_record_bytes {limit}",
// chunk ordinal and file offset context.
[[nodiscard]] Status check_chunk_request(const ChunkEntry& entry, const DecodeLimits& limits);

class ChunkReader {
 public:
  // Checks `bytes`, the answer to the chunk's request, and starts the verifying pass.
  // `selection` is sorted by channel id, ids unique; it and what it points to must outlive the
  // reader. `entry` is copied; `bytes` is kept until the reader is dropped. `recycled` holds the
  // decompressed records when it is large enough, and is freed otherwise. Trailing records
  // after the Chunk record are charged to `budget` (which may end up spent).
  [[nodiscard]] static Result<ChunkReader> open(const ChunkEntry& entry, base::SharedBytes bytes,
                                                std::span<const SelectedChannel> selection,
                                                const DecodeLimits& limits, StepBudget& budget,
                                                ChunkBuffer recycled = {});

  // A reader that counts instead of checking: the verifying pass counts every channel's
  // messages into `census` (which must outlive the reader) rather than against
  // `entry.channel_counts`; the other checks and the errors are `open`'s. Call
  // finish_verifying_pass after its end_of_pass; there is no decoding pass to run.
  [[nodiscard]] static Result<ChunkReader> open_census(const ChunkEntry& entry,
                                                       std::vector<std::uint8_t> bytes,
                                                       const DecodeLimits& limits,
                                                       StepBudget& budget, ChunkCensus& census);

  ChunkReader(ChunkReader&&) noexcept;
  ChunkReader& operator=(ChunkReader&&) noexcept;
  ~ChunkReader();

  // The next event of the current pass; see the table above. After an error the reader is
  // unusable.
  [[nodiscard]] Result<ChunkEvent> next(StepBudget& budget);

  // The end-of-chunk checks (size, CRC, message counts), then the switch to the decoding pass.
  // Call once, after the verifying pass reported end_of_pass.
  [[nodiscard]] Status finish_verifying_pass();

  // The decompression buffer, for the next chunk's `open`; the reader is unusable afterwards
  // and every message view it handed out is invalid.
  [[nodiscard]] ChunkBuffer take_buffer() noexcept;

  [[nodiscard]] ChunkPass pass() const noexcept { return pass_; }
  [[nodiscard]] const ChunkEntry& entry() const noexcept { return entry_; }

 private:
  ChunkReader(const ChunkEntry& entry, std::span<const SelectedChannel> selection,
              const DecodeLimits& limits);
  const SelectedChannel* find_selected(std::uint16_t channel_id) const noexcept;

  Status make_context();
  Status reset_frame();
  Status check_zstd_window() const;
  struct RunResult {
    std::size_t consumed = 0;
    bool frame_ended = false;
  };
  Result<RunResult> run(std::span<const std::uint8_t> in);
  Result<std::size_t> decompress_slice();
  Status verify_record(std::uint8_t op, std::span<const std::uint8_t> body, std::size_t at);
  Result<ChunkEvent> verify_next(StepBudget& budget);
  Error damage_verdict(Error first);
  Error chunk_error(ErrorCode code, std::string message) const;

  struct ZstdFree {
    void operator()(ZSTD_DCtx_s* ctx) const noexcept;
  };
  struct Lz4Free {
    void operator()(LZ4F_dctx_s* ctx) const noexcept;
  };

  ChunkEntry entry_;                            // the chunk being read
  std::span<const SelectedChannel> selection_;  // handed out and checked; borrowed, by id
  std::uint64_t max_inner_body_;
  std::uint32_t zstd_window_log_;
  base::SharedBytes chunk_bytes_;          // the answer, kept for both passes
  std::span<const std::uint8_t> records_;  // the Chunk's compressed records inside chunk_bytes_
  std::uint64_t uncompressed_size_ = 0;
  std::uint32_t uncompressed_crc_ = 0;
  ChunkCompression compression_ = ChunkCompression::none;
  bool bare_ = false;                            // entry_.bare_records
  std::unique_ptr<ZSTD_DCtx_s, ZstdFree> zstd_;  // reset per frame
  std::unique_ptr<LZ4F_dctx_s, Lz4Free> lz4_;    // reset per frame
  ChunkBuffer buffer_;  // decompressed records, uncompressed_size_ + 1 bytes used
  // The decompressed records: inside buffer_, or inside chunk_bytes_ for an uncompressed chunk.
  // Only the first produced_ bytes are written (and CRC-checked) during the verifying pass.
  std::span<const std::uint8_t> data_;
  std::uint64_t produced_ = 0;
  std::size_t consumed_ = 0;             // compressed bytes
  std::size_t input_hint_ = 65'536;      // the input the codec wants for its next call
  bool frame_start_ = true;              // the next compressed byte starts a frame
  bool complete_ = false;                // all uncompressed_size bytes produced and the frame ended
  base::Crc32 crc_;                      // when uncompressed_crc_ != 0
  ChannelCounts remaining_;              // messages per channel still expected (verifying pass)
  std::size_t walk_ = 0;                 // the next record's offset in data_ (verifying pass)
  std::vector<std::size_t> handed_out_;  // offsets in data_ of the selected channels' messages
  std::size_t next_out_ = 0;             // the next of handed_out_ (decoding pass)
  ChunkPass pass_ = ChunkPass::verifying;
  ChunkCensus* census_ = nullptr;  // counting instead of checking; borrowed
};

}  // namespace dravik::mcap
