// What the MessageIndex records after one chunk say about each channel's messages in it, read
// without the chunk: how many there are and their first and last log time. Exact channel times
// come from here, as the chunk index only bounds a chunk's messages as a whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik::mcap {

struct MessageIndexTimes {
  std::uint16_t channel_id = 0;
  std::uint64_t count = 0;  // entries; a channel without any is left out
  std::uint64_t first_log_time = 0;
  std::uint64_t last_log_time = 0;
  friend bool operator==(const MessageIndexTimes&, const MessageIndexTimes&) = default;
};

// `region` holds the records between a chunk's end and the end of its message indexes (the
// chunk index's message_index_length bytes), read at file offset `region_offset`. Records other
// than MessageIndex are stepped over; every record may carry bytes after the fields this version
// knows. A channel indexed twice gets one result. Errors: corrupt_input, with the file offset of
// the record, when a record's length runs past the region or a MessageIndex does not parse.
[[nodiscard]] Result<std::vector<MessageIndexTimes>> read_message_index_times(
    std::span<const std::uint8_t> region, std::uint64_t region_offset);

}  // namespace dravik::mcap
