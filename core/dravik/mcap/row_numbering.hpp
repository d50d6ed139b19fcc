// Row numbers of channels: each channel's rows are numbered from 0 in file order, chunk after
// chunk by start offset, so a chunk's first row of a channel is that channel's messages in all
// earlier chunks. Readers that split a read into row ranges (threads, dataset fragments) take the
// numbers from here instead of counting again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/mcap/summary_scan.hpp"

namespace dravik::mcap {

// For every chunk of `chunks` (by start offset, as `FileSummary::chunks()` lists them), the first
// row number of each channel the chunk holds, in the order of its `channel_counts`.
// Errors: corrupt_input "the channel's message count overflows", with the chunk ordinal, file
// offset and channel id of the chunk where it does.
[[nodiscard]] Result<std::vector<ChannelCounts>> chunk_first_rows(
    std::span<const ChunkEntry> chunks);

}  // namespace dravik::mcap
