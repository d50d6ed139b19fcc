// Chunk input: one Chunk record in, its records out, in two passes.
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
// The verifying pass decompresses the whole chunk, computes its CRC, counts every channel's
// messages against the MessageIndex counts and checks the repeated Schema and Channel records of
// every selected channel; nothing of the chunk is handed out until it has passed. The decoding pass
// decompresses again and hands out the messages of every selected channel in record order
// (`message.channel_id` says whose). Only the compressed bytes and one block of at most 64 KiB of
// decompressed data (plus the record being assembled) are held.
//
// "Needs more work" is `yield`, never an error: each record takes one record and its body
// length from the budget, and each decompressed block its length in bytes. Every error carries
// the chunk ordinal; errors about the Chunk record also carry its file offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dravik/batch/file_scan.hpp"
#include "dravik/batch/mcap_records.hpp"
#include "dravik/config.hpp"
#include "dravik/error.hpp"
#include "dravik/util/crc32.hpp"

struct ZSTD_DCtx_s;
struct LZ4F_dctx_s;

namespace dravik::batch {

inline constexpr std::size_t kDecompressedBlockBytes = 65'536;

enum class ChunkPass : std::uint8_t { verifying, decoding };
enum class ChunkCompression : std::uint8_t { none, zstd, lz4 };

struct ChunkEvent {
  enum class Kind : std::uint8_t { message, yield, end_of_pass };
  Kind kind = Kind::yield;
  // For `message`: borrowed from the reader, valid until the next call on it.
  MessageRecord message;
};

// One channel a chunk reader hands out, with what the summary declares for it. The pointers
// borrow the caller's plan.
struct SelectedChannel {
  std::uint16_t channel_id = 0;
  const ChannelEntry* channel = nullptr;
  const SchemaEntry* schema = nullptr;
};

// `resource_limit` "chunk record of {n} bytes exceeds the limit max_outer_record_bytes {limit}",
// chunk ordinal and file offset context.
[[nodiscard]] Status check_chunk_request(const ChunkEntry& entry, const DecodeLimits& limits);

class ChunkReader {
 public:
  // Checks `bytes`, the answer to the chunk's request, and starts the verifying pass.
  // `selection` is sorted by channel id, ids unique; it and what it points to must outlive the
  // reader. `entry` is copied; `bytes` is kept until the reader is dropped. Trailing records
  // after the Chunk record are charged to `budget` (which may end up spent).
  [[nodiscard]] static Result<ChunkReader> open(const ChunkEntry& entry,
                                                std::vector<std::uint8_t> bytes,
                                                std::span<const SelectedChannel> selection,
                                                const DecodeLimits& limits, StepBudget& budget);

  ChunkReader(ChunkReader&&) noexcept;
  ChunkReader& operator=(ChunkReader&&) noexcept;
  ~ChunkReader();

  // The next event of the current pass; see the table above. After an error the reader is
  // unusable.
  [[nodiscard]] Result<ChunkEvent> next(StepBudget& budget);

  // The end-of-chunk checks (size, CRC, message counts), then the switch to the decoding pass.
  // Call once, after the verifying pass reported end_of_pass.
  [[nodiscard]] Status finish_verifying_pass();

  // Decompresses the next block (at most 64 KiB) into the pass's record reader. Returns its
  // size, or 0 when the chunk's records are complete. Used by `next`; public for tests.
  [[nodiscard]] Result<std::size_t> next_decompressed_block();

  [[nodiscard]] ChunkPass pass() const noexcept { return pass_; }
  [[nodiscard]] const ChunkEntry& entry() const noexcept { return entry_; }

 private:
  ChunkReader(const ChunkEntry& entry, std::span<const SelectedChannel> selection,
              const DecodeLimits& limits);
  const SelectedChannel* find_selected(std::uint16_t channel_id) const noexcept;

  Status start_pass();
  Status reset_frame();
  struct RunResult {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool frame_ended = false;
  };
  Result<RunResult> run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  Status handle_record(std::uint8_t op, std::span<const std::uint8_t> body, ChunkEvent& event,
                       bool& hand_out);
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
  std::vector<std::uint8_t> chunk_bytes_;  // the answer, kept for both passes
  std::span<const std::uint8_t> records_;  // the Chunk's compressed records inside chunk_bytes_
  std::uint64_t uncompressed_size_ = 0;
  std::uint32_t uncompressed_crc_ = 0;
  ChunkCompression compression_ = ChunkCompression::none;
  std::unique_ptr<ZSTD_DCtx_s, ZstdFree> zstd_;  // reset per pass and per frame
  std::unique_ptr<LZ4F_dctx_s, Lz4Free> lz4_;    // reset per pass and per frame
  std::uint64_t produced_ = 0;                   // decompressed bytes of this pass
  std::size_t consumed_ = 0;                     // compressed bytes of this pass
  bool frame_ended_ = false;
  bool complete_ = false;    // all uncompressed_size bytes produced and the frame ended
  util::Crc32 crc_;          // verifying pass only, when uncompressed_crc_ != 0
  ChannelCounts remaining_;  // messages per channel still expected (verifying pass)
  RecordReader reader_;
  bool release_pending_ = false;  // give back a large record's buffer on the next call
  ChunkPass pass_ = ChunkPass::verifying;
};

}  // namespace dravik::batch
