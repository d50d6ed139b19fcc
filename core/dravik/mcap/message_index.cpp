/*
 * Walks a chunk's message index region record by record, turning each MessageIndex record that has
 * entries into a channel id, an entry count and the earliest and latest time among its entries. It
 * then sorts the results by channel id and merges neighbours with the same id, so each channel
 * appears once. The first framing or parse failure ends the walk with an error carrying the file
 * offset of the offending record.
 */
#include "dravik/mcap/message_index.hpp"

#include <algorithm>
#include <string>

#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

Result<std::vector<MessageIndexTimes>> read_message_index_times(
    std::span<const std::uint8_t> region, std::uint64_t region_offset) {
  std::vector<MessageIndexTimes> out;
  std::uint64_t at = 0;
  while (at < region.size()) {
    const std::uint64_t left = region.size() - at;
    // `at` is captured by reference, so an error built here points at the start of the record
    // being examined when it is raised.
    auto corrupt = [&](std::string text) {
      return std::unexpected(make_error(ErrorCode::corrupt_input, std::move(text))
                                 .with_file_offset(region_offset + at));
    };
    if (left < kRecordPrefixBytes) {
      return corrupt("the message index region ends inside a record's opcode and length");
    }
    const std::uint8_t op = region[at];
    const std::uint64_t length = load_u64(region.data() + at + 1);
    // Comparing against the bytes left after the prefix keeps the check free of overflow; `left`
    // is at least kRecordPrefixBytes here, so the subtraction cannot wrap.
    if (length > left - kRecordPrefixBytes) {
      return corrupt("the record with opcode " + opcode_text(op) + " declares " +
                     std::to_string(length) + " bytes, past the end of the message index region");
    }
    const auto body = region.subspan(at + kRecordPrefixBytes, length);
    if (op == opcode::kMessageIndex) {
      auto index = parse_message_index(body);
      if (!index)
        return corrupt("record with opcode " + opcode_text(op) +
                       " failed to parse: " + index.error());
      // An index with no entries adds nothing, so a channel whose every MessageIndex record is
      // empty gets no result.
      if (index->entry_count > 0) {
        std::uint64_t first = UINT64_MAX;
        std::uint64_t last = 0;
        // Entries need not be in time order.
        for (std::uint64_t i = 0; i < index->entry_count; ++i) {
          // Entries are 16 bytes each, and the time is read from the first 8 bytes of each.
          const std::uint64_t t = load_u64(index->entries.data() + i * 16);
          first = std::min(first, t);
          last = std::max(last, t);
        }
        out.push_back({index->channel_id, index->entry_count, first, last});
      }
    }
    at += kRecordPrefixBytes + length;
  }
  // One result per channel, by id (sorted rather than looked up per record: a chunk may index
  // thousands of channels).
  std::ranges::stable_sort(out, {}, &MessageIndexTimes::channel_id);
  // Compacts in place over the sorted results; for example ids [3, 3, 7] with counts 2 and 5 for
  // id 3 become [3 with count 7, 7], with `kept` ending at 2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (kept > 0 && out[kept - 1].channel_id == out[i].channel_id) {
      MessageIndexTimes& into = out[kept - 1];
      into.count += out[i].count;  // entries within the region: no overflow
      into.first_log_time = std::min(into.first_log_time, out[i].first_log_time);
      into.last_log_time = std::max(into.last_log_time, out[i].last_log_time);
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
  return out;
}

}  // namespace dravik::mcap
