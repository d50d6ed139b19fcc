/*
 * Checks that a Chunk record's bytes form one whole record, and that the MessageIndex records
 * after it index exactly the per-channel message counts of the chunk index. It then packages the
 * chunk's header fields and those index entries so the chunk can be written without decompressing
 * it. Entries are gathered into `entries` first, one list per nonempty MessageIndex, with
 * `indexes` holding the matching channel ids at the same positions. Only after the count check
 * passes are the lists attached to `indexes` and `copy`.
 */
#include "dravik/mcap/chunk_copy.hpp"

#include <algorithm>
#include <string>

#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

Result<CopiedChunk> read_chunk_copy(
    std::span<const std::uint8_t> record, std::span<const std::uint8_t> message_indexes,
    std::uint64_t offset, std::span<const std::pair<std::uint16_t, std::uint64_t>> expected) {
  std::uint64_t at_offset = offset;
  // The lambda captures at_offset by reference, so each error carries the offset current when it
  // is built: the Chunk record's start, or the start of the index-region record being stepped
  // over.
  const auto corrupt = [&](std::string text) {
    return std::unexpected(
        make_error(ErrorCode::corrupt_input, std::move(text)).with_file_offset(at_offset));
  };
  if (record.size() < kRecordPrefixBytes || record[0] != opcode::kChunk) {
    return corrupt("the bytes to copy do not start with a Chunk record");
  }
  const std::uint64_t length = load_u64(record.data() + 1);
  if (length != record.size() - kRecordPrefixBytes) {
    return corrupt("the Chunk record declares " + std::to_string(length) + " bytes where " +
                   std::to_string(record.size() - kRecordPrefixBytes) + " were read");
  }
  auto chunk = parse_chunk(record.subspan(kRecordPrefixBytes));
  if (!chunk) return corrupt("the Chunk record failed to parse: " + chunk.error());

  CopiedChunk out;
  out.copy = {chunk->message_start_time,
              chunk->message_end_time,
              chunk->uncompressed_size,
              chunk->uncompressed_crc,
              chunk->compression,
              chunk->records,
              {}};
  std::uint64_t at = 0;
  // Offsets in the message index region are file offsets, since the region begins right after the
  // whole Chunk record.
  const std::uint64_t region_offset = offset + record.size();
  while (at < message_indexes.size()) {
    at_offset = region_offset + at;
    const std::uint64_t left = message_indexes.size() - at;
    if (left < kRecordPrefixBytes) {
      return corrupt("the message index region ends inside a record's opcode and length");
    }
    const std::uint8_t op = message_indexes[at];
    const std::uint64_t size = load_u64(message_indexes.data() + at + 1);
    // The size is compared with `left` minus the prefix, rather than added to `at`, so a huge
    // declared size cannot overflow the bound.
    if (size > left - kRecordPrefixBytes) {
      return corrupt("the record with opcode " + opcode_text(op) + " declares " +
                     std::to_string(size) + " bytes, past the end of the message index region");
    }
    const auto body = message_indexes.subspan(at + kRecordPrefixBytes, size);
    at += kRecordPrefixBytes + size;
    if (op != opcode::kMessageIndex) continue;
    auto index = parse_message_index(body);
    if (!index) return corrupt("a MessageIndex record failed to parse: " + index.error());
    // An empty index is dropped here, just as zero counts are dropped from `want` below, so both
    // sides list only channels that have messages.
    if (index->entry_count == 0) continue;
    auto& entries = out.entries.emplace_back();
    entries.reserve(index->entry_count);
    for (std::uint64_t i = 0; i < index->entry_count; ++i) {
      // Each entry is 16 bytes, read as two 8-byte values.
      const std::uint8_t* entry = index->entries.data() + i * 16;
      entries.emplace_back(load_u64(entry), load_u64(entry + 8));
    }
    out.indexes.push_back({index->channel_id, {}});
  }
  // A count mismatch concerns the whole chunk, so its error points back at the Chunk record's
  // start.
  at_offset = offset;
  // The counts per channel, as sorted (channel, count) pairs, against the chunk index's.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> counted;
  counted.reserve(out.indexes.size());
  for (std::size_t i = 0; i < out.indexes.size(); ++i) {
    counted.emplace_back(out.indexes[i].channel_id, out.entries[i].size());
  }
  std::ranges::sort(counted);
  std::vector<std::pair<std::uint16_t, std::uint64_t>> want;
  for (const auto& [channel, count] : expected) {
    if (count > 0) want.emplace_back(channel, count);
  }
  std::ranges::sort(want);
  // Both sides are sorted pairs, so equality means the same channels with the same counts. A
  // channel with two MessageIndex records appears twice in `counted`, so it fails against its
  // single expected pair.
  if (counted != want) {
    return corrupt(
        "the chunk's message indexes do not index exactly the messages its chunk "
        "index counts");
  }
  for (std::size_t i = 0; i < out.indexes.size(); ++i) out.indexes[i].entries = out.entries[i];
  out.copy.indexes = out.indexes;
  return out;
}

}  // namespace dravik::mcap
