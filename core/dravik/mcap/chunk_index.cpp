/*
 * Audits the chunk indexes of a summary scan and turns them into chunk entries, with per-channel
 * message counts and totals. Indexes are ordered by chunk start offset, so ordinals follow file
 * order. Each chunk is checked for range overflow, overlap with the previous chunk or the leading
 * magic, and running past the summary start. Each channel's message count comes from the byte gap
 * between consecutive message index offsets. Every failed check becomes a finding flagged as
 * refusing or not. index_chunks turns the first refusing finding into an error and otherwise adds
 * the totals to the caller's.
 */
#include "dravik/mcap/chunk_index.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "dravik/base/checked.hpp"

namespace dravik::mcap {

namespace {

// Data before this offset is the file's leading magic, so the first chunk may start no earlier.
constexpr std::uint64_t kMagicBytes = 8;
// A message index spans this prefix plus whole entries; a span of 47 bytes, for instance, gives
// (47 - 15) / 16 = 2 messages.
constexpr std::uint64_t kMessageIndexPrefix = 15;
constexpr std::uint64_t kMessageIndexEntry = 16;

Error chunk_error(std::string message, std::uint64_t ordinal, std::uint64_t offset) {
  return make_error(ErrorCode::corrupt_input, std::move(message))
      .with_chunk_ordinal(ordinal)
      .with_file_offset(offset);
}

// Appends the finding of one failed check of chunk `ordinal` at `offset`.
void found(SummaryFindings& findings, FindingKind kind, bool refuses, std::string message,
           std::uint64_t ordinal, std::uint64_t offset) {
  findings.push_back({kind, refuses, chunk_error(std::move(message), ordinal, offset)});
}

// The messages per channel in one chunk, from the spans between its MessageIndex records; nullopt
// (with the finding appended) when the spans cannot be counted.
std::optional<ChannelCounts> count_chunk_messages(
    const KeptChunkIndex& ci, std::uint64_t ordinal, std::uint64_t chunk_end,
    std::uint64_t region_end, const std::map<std::uint16_t, ChannelEntry>& channels,
    SummaryFindings& findings) {
  const std::uint64_t start = ci.chunk_start_offset;
  // The offsets are copied and stably sorted by offset, so each index's span runs to the next
  // index, and equal offsets end up adjacent.
  auto spans = ci.message_index_offsets;
  std::ranges::stable_sort(spans, {}, &std::pair<std::uint16_t, std::uint64_t>::second);
  ChannelCounts counts;
  auto refuse = [&](FindingKind kind, std::string message, std::uint16_t ch) {
    findings.push_back(
        {kind, true, chunk_error(std::move(message), ordinal, start).with_channel_id(ch)});
    return std::nullopt;
  };
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const auto [ch, offset] = spans[k];
    // The last index in the region is taken to run to the region's end.
    const std::uint64_t next = k + 1 < spans.size() ? spans[k + 1].second : region_end;
    if (offset < chunk_end || offset >= region_end) {
      return refuse(FindingKind::message_index_outside,
                    "the message index of channel " + std::to_string(ch) + " is at " +
                        std::to_string(offset) + ", outside the message index region " +
                        std::to_string(chunk_end) + ".." + std::to_string(region_end) +
                        " after its chunk",
                    ch);
    }
    // After sorting, `next` can only equal `offset`, never precede it, so this catches two indexes
    // at one offset.
    if (next <= offset) {
      return refuse(FindingKind::message_index_shared_offset,
                    "two message indexes of one chunk share the offset " + std::to_string(offset),
                    ch);
    }
    const std::uint64_t span = next - offset;
    // For example, a span of 40 leaves 25 bytes after the prefix, which is not a multiple of 16,
    // so the chunk is refused.
    if (span < kMessageIndexPrefix || (span - kMessageIndexPrefix) % kMessageIndexEntry != 0) {
      return refuse(FindingKind::message_index_not_contiguous,
                    "the message index of channel " + std::to_string(ch) + " spans " +
                        std::to_string(span) + " bytes, which is not " +
                        std::to_string(kMessageIndexPrefix) + " bytes plus whole " +
                        std::to_string(kMessageIndexEntry) +
                        "-byte entries, so the message indexes after this chunk are not "
                        "contiguous",
                    ch);
    }
    // A channel listed twice gets the sum, which is what the chunk's messages are checked
    // against.
    add_channel_count(counts, ch, (span - kMessageIndexPrefix) / kMessageIndexEntry);
  }
  // The counts stand (they are what the spans say); a read refuses the summary all the same.
  for (const auto& [ch, n] : counts) {
    // An unknown channel is reported as a refusal but still counted, so the totals reflect what
    // the indexes say.
    if (!channels.contains(ch)) {
      findings.push_back({FindingKind::unknown_channel, true,
                          chunk_error("a chunk index names channel " + std::to_string(ch) +
                                          ", which the summary does not define",
                                      ordinal, start)
                              .with_channel_id(ch)});
    }
  }
  return counts;
}

// What no read refuses but a sound writer never writes.
void check_entry(const ChunkEntry& c, SummaryFindings& findings) {
  // Findings from here are passed with refuses set to false, so they are reported without blocking
  // a read.
  if (c.compressed_size > c.chunk_length) {
    found(findings, FindingKind::chunk_compressed_size, false,
          "the chunk's compressed size " + std::to_string(c.compressed_size) +
              " exceeds its record length " + std::to_string(c.chunk_length),
          c.ordinal, c.chunk_start_offset);
  }
  if (c.message_start_time > c.message_end_time) {
    found(findings, FindingKind::chunk_time_order, false,
          "the chunk's message start time " + std::to_string(c.message_start_time) +
              " is after its end time " + std::to_string(c.message_end_time),
          c.ordinal, c.chunk_start_offset);
  }
}

}  // namespace

void add_channel_count(ChannelCounts& counts, std::uint16_t channel, std::uint64_t n) {
  // The counts stay sorted by channel: a new channel is inserted at its lower bound, and an
  // existing one is summed in place.
  auto it = std::ranges::lower_bound(counts, channel, {}, &ChannelCounts::value_type::first);
  if (it != counts.end() && it->first == channel) {
    // A sum that would overflow sticks at UINT64_MAX instead of wrapping.
    it->second = base::checked_add(it->second, n).value_or(UINT64_MAX);
  } else {
    counts.insert(it, {channel, n});
  }
}

ChunkAudit audit_chunks(const SummaryScan& scan) {
  ChunkAudit audit;
  // A recovered scan already has chunk entries with counts, so only the totals and the
  // non-refusing checks are applied.
  if (scan.recovered()) {
    audit.chunks = scan.recovered_chunks();
    for (const ChunkEntry& c : audit.chunks) {
      for (const auto& [ch, n] : c.channel_counts) add_channel_count(audit.totals, ch, n);
      check_entry(c, audit.findings);
    }
    return audit;
  }
  const auto& indexes = scan.chunk_indexes();
  std::vector<std::size_t> order(indexes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so chunks sharing a start offset keep their summary order and get distinct
  // ordinals in that order.
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return indexes[i].chunk_start_offset; });

  SummaryFindings& findings = audit.findings;
  audit.chunks.reserve(indexes.size());
  // Starting at the magic's end means a chunk that starts inside the magic is flagged as an
  // overlap.
  std::uint64_t prev_end = kMagicBytes;
  for (std::uint64_t ordinal = 0; ordinal < order.size(); ++ordinal) {
    const KeptChunkIndex& ci = indexes[order[ordinal]];
    const std::uint64_t start = ci.chunk_start_offset;
    ChunkEntry entry;
    entry.compression = ci.compression;
    entry.ordinal = ordinal;
    entry.chunk_start_offset = start;
    entry.chunk_length = ci.chunk_length;
    entry.compressed_size = ci.compressed_size;
    entry.uncompressed_size = ci.uncompressed_size;
    entry.message_start_time = ci.message_start_time;
    entry.message_end_time = ci.message_end_time;
    entry.message_index_length = ci.message_index_length;
    auto chunk_end = base::checked_add(start, ci.chunk_length);
    auto region_end =
        chunk_end ? base::checked_add(*chunk_end, ci.message_index_length) : std::nullopt;
    // With an overflowing range, no span or overlap checks can run: the entry is kept without
    // channel counts, and prev_end is left unchanged.
    if (!chunk_end || !region_end) {
      found(findings, FindingKind::chunk_range_overflow, true,
            chunk_end ? "a chunk index's message index range end overflows"
                      : "a chunk index's chunk range end overflows",
            ordinal, start);
      // counts_known false marks the totals as incomplete, since this chunk's messages are not in
      // them.
      audit.counts_known = false;
    } else {
      if (start < prev_end) {
        found(findings, FindingKind::chunk_overlap, true,
              "chunk index ranges overlap, or one starts inside the leading magic", ordinal, start);
      }
      // The check uses region_end, so the message indexes after a chunk must also lie before the
      // summary section.
      if (*region_end > scan.summary_start()) {
        found(findings, FindingKind::chunk_outside_data, true,
              "a chunk and its message indexes end at " + std::to_string(*region_end) +
                  ", past the start of the summary section at " +
                  std::to_string(scan.summary_start()),
              ordinal, start);
      }
      auto counts =
          count_chunk_messages(ci, ordinal, *chunk_end, *region_end, scan.channels(), findings);
      if (counts) {
        for (const auto& [ch, n] : *counts) add_channel_count(audit.totals, ch, n);
        entry.channel_counts = std::move(*counts);
      } else {
        audit.counts_known = false;
      }
      // A chunk inside an earlier one leaves the end where it was, so it is the only one named.
      prev_end = std::max(prev_end, *region_end);
    }
    // The non-refusing checks run on every entry, including those whose range overflowed.
    check_entry(entry, findings);
    audit.chunks.push_back(std::move(entry));
  }
  return audit;
}

// The caller's totals change only when no finding refuses, and they are added to, not replaced.
Result<std::vector<ChunkEntry>> index_chunks(const SummaryScan& scan, ChannelCounts& totals) {
  ChunkAudit audit = audit_chunks(scan);
  if (const SummaryFinding* refusal = first_refusal(audit.findings)) {
    return std::unexpected(refusal->error);
  }
  for (const auto& [ch, n] : audit.totals) add_channel_count(totals, ch, n);
  return std::move(audit.chunks);
}

}  // namespace dravik::mcap
