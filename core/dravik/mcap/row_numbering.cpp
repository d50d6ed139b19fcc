/*
 * Turns each chunk's per-channel message counts into the row at which that channel's messages in
 * the chunk begin. It keeps a running total per channel id across the chunks, in the order given,
 * so the result depends on the caller passing chunks by start offset.
 */
#include "dravik/mcap/row_numbering.hpp"

#include <algorithm>

#include "dravik/base/checked.hpp"

namespace dravik::mcap {

Result<std::vector<ChannelCounts>> chunk_first_rows(std::span<const ChunkEntry> chunks) {
  // Channel ids are 16 bits; the running totals are indexed by id up to the largest one seen.
  std::uint16_t top = 0;
  for (const ChunkEntry& c : chunks) {
    for (const auto& [channel, n] : c.channel_counts) top = std::max(top, channel);
  }
  // The totals are indexed directly by channel id, so the table is sized to the largest id plus
  // one; even id 65535 needs only 65536 entries.
  std::vector<std::uint64_t> seen(std::size_t{top} + 1, 0);
  std::vector<ChannelCounts> out;
  out.reserve(chunks.size());
  for (const ChunkEntry& c : chunks) {
    ChannelCounts& firsts = out.emplace_back();
    firsts.reserve(c.channel_counts.size());
    for (const auto& [channel, n] : c.channel_counts) {
      // The first row is the total before this chunk's count is added: if an earlier chunk held 3
      // messages of channel 2, this chunk's channel 2 starts at row 3.
      firsts.emplace_back(channel, seen[channel]);
      auto after = base::checked_add(seen[channel], n);
      if (!after) {
        return std::unexpected(
            make_error(ErrorCode::corrupt_input, "the channel's message count overflows")
                .with_chunk_ordinal(c.ordinal)
                .with_file_offset(c.chunk_start_offset)
                .with_channel_id(channel));
      }
      seen[channel] = *after;
    }
  }
  return out;
}

}  // namespace dravik::mcap
