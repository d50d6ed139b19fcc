// A Chunk record and its MessageIndex records as read from one file, made ready for
// `McapWriter::add_chunk` in another without decompressing the chunk: what filtering and
// merging copy when every message of a chunk is kept.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/mcap/writer.hpp"

namespace dravik::mcap {

struct CopiedChunk {
  ChunkCopy copy;  // its views point into the record given and into `entries` below
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> entries;
  std::vector<ChunkChannelIndex> indexes;
  CopiedChunk() = default;
  CopiedChunk(const CopiedChunk&) = delete;
  CopiedChunk& operator=(const CopiedChunk&) = delete;
  CopiedChunk(CopiedChunk&&) = default;
  CopiedChunk& operator=(CopiedChunk&&) = default;
};

// `record` is the whole Chunk record (opcode, length and body) read at file offset `offset`;
// `message_indexes` the bytes after it that the chunk index counts as its message indexes
// (records other than MessageIndex are stepped over). `expected` is the chunk index's count of
// messages per channel: the message indexes must index exactly those, or the copy would index
// less than the chunk holds. The result borrows `record`: keep it alive while it is used.
// Errors: corrupt_input, with the file offset, for a record that is not a Chunk, lengths that
// run past the bytes given, a record that fails to parse, or counts that differ from `expected`
// (a channel indexed twice counts both times).
[[nodiscard]] Result<CopiedChunk> read_chunk_copy(
    std::span<const std::uint8_t> record, std::span<const std::uint8_t> message_indexes,
    std::uint64_t offset, std::span<const std::pair<std::uint16_t, std::uint64_t>> expected);

}  // namespace dravik::mcap
