#include "dravik/mcap/summary_read.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "dravik/base/checked.hpp"
#include "dravik/mcap/chunk_index.hpp"
#include "dravik/mcap/summary_statistics.hpp"

namespace dravik::mcap {

namespace {

constexpr std::uint64_t kHeaderOffset = 8;  // right after the leading magic
constexpr std::uint64_t kFooterAndMagicBytes = 37;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return base::checked_add(a, b).value_or(UINT64_MAX);
}

Error mismatch(std::uint64_t offset, std::size_t size) {
  return make_error(ErrorCode::invalid_input, "the summary read was fed " + std::to_string(size) +
                                                  " bytes at " + std::to_string(offset) +
                                                  ", which do not answer its request")
      .with_file_offset(offset);
}

// Why an intact summary cannot locate every message; empty when it can. The findings of the
// chunk indexes add one more reason (see summarize).
std::string index_gap(const SummaryScan& scan) {
  const auto& stats = scan.statistics();
  if (scan.chunk_indexes().empty()) {
    // Channels may be defined in the data section alone: only a Statistics record of no
    // messages says there is nothing to find.
    if (stats && stats->message_count == 0) return {};
    return "the summary has no chunk index";
  }
  for (const auto& [id, channel] : scan.channels()) {
    if (channel.schema_id != 0 && !scan.schemas().contains(channel.schema_id)) {
      return "channel " + std::to_string(id) + " references schema " +
             std::to_string(channel.schema_id) + ", which the summary does not define";
    }
  }
  for (const KeptChunkIndex& ci : scan.chunk_indexes()) {
    // A chunk may hold definitions only; one with bytes but no message index may as well hold
    // messages that nothing else locates.
    if (ci.message_index_offsets.empty() && ci.uncompressed_size != 0) {
      return "the chunk at " + std::to_string(ci.chunk_start_offset) + " has no message index";
    }
  }
  return {};
}

}  // namespace

bool FileSummary::serves(std::uint64_t file_size, const DecodeLimits& limits) const noexcept {
  // Limits only ever refuse: a scan that passed under these passes under any that are as wide,
  // keeping the same. (The listing kept more than a read does, so it was held to more.)
  const DecodeLimits& mine = scan_.limits();
  return file_size == scan_.file_size() &&
         limits.max_outer_record_bytes >= mine.max_outer_record_bytes &&
         limits.max_schema_bytes >= mine.max_schema_bytes &&
         limits.max_metadata_bytes >= mine.max_metadata_bytes &&
         limits.max_metadata_records >= mine.max_metadata_records &&
         limits.max_chunk_indexes >= mine.max_chunk_indexes &&
         limits.max_message_index_entries >= mine.max_message_index_entries &&
         limits.max_channels >= mine.max_channels;
}

SummaryRead::SummaryRead(std::uint64_t file_size, const DecodeLimits& limits)
    : scan_(file_size, limits, /*keep_listing=*/true) {}

Result<ScanRequest> SummaryRead::next_request(StepBudget& budget) {
  if (header_ == HeaderPhase::waiting && scan_.phase() == ScanPhase::footer_and_trailing_magic) {
    // A file with no room for a record between its magic and its Footer has no Header.
    const bool room =
        kHeaderOffset + kRecordPrefixBytes <= scan_.file_size() - kFooterAndMagicBytes;
    header_ = room ? HeaderPhase::prefix : HeaderPhase::done;
  }
  switch (header_) {
    case HeaderPhase::prefix:
      return ScanRequest{ScanRequest::Kind::exact, kHeaderOffset, kRecordPrefixBytes};
    case HeaderPhase::body:
      return ScanRequest{ScanRequest::Kind::exact, kHeaderOffset + kRecordPrefixBytes,
                         header_length_};
    case HeaderPhase::waiting:
    case HeaderPhase::done:
      break;
  }
  return scan_.next_request(budget);
}

Status SummaryRead::feed(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (header_ == HeaderPhase::prefix) {
    if (offset != kHeaderOffset || bytes.size() != kRecordPrefixBytes) {
      return std::unexpected(mismatch(offset, bytes.size()));
    }
    if (bytes[0] != opcode::kHeader) {
      header_ = HeaderPhase::done;
      return {};
    }
    const std::uint64_t length = load_u64(bytes.data() + 1);
    const std::uint64_t limit = scan_.limits().max_outer_record_bytes - kRecordPrefixBytes;
    if (length > limit) {
      return std::unexpected(
          make_error(ErrorCode::resource_limit,
                     "file record parse failed: " +
                         body_over_limit_text(opcode::kHeader, kHeaderOffset, length, limit))
              .with_file_offset(kHeaderOffset));
    }
    const std::uint64_t records_end = scan_.file_size() - kFooterAndMagicBytes;
    if (length > records_end - kHeaderOffset - kRecordPrefixBytes) {
      return std::unexpected(
          make_error(ErrorCode::corrupt_input, "the Header record declares a body of " +
                                                   std::to_string(length) +
                                                   " bytes, past the end of the file's records")
              .with_file_offset(kHeaderOffset));
    }
    header_length_ = length;
    header_ = HeaderPhase::body;
    return {};
  }
  if (header_ == HeaderPhase::body) {
    if (offset != kHeaderOffset + kRecordPrefixBytes || bytes.size() != header_length_) {
      return std::unexpected(mismatch(offset, bytes.size()));
    }
    auto header = parse_header(bytes);
    if (!header) {
      return std::unexpected(make_error(ErrorCode::corrupt_input,
                                        "record with opcode " + opcode_text(opcode::kHeader) +
                                            " failed to parse: " + header.error())
                                 .with_file_offset(kHeaderOffset));
    }
    info_.profile = std::string(header->profile);
    info_.library = std::string(header->library);
    header_ = HeaderPhase::done;
    return {};
  }
  return scan_.feed(offset, bytes);
}

Result<std::shared_ptr<const FileSummary>> SummaryRead::finish(FindingPolicy policy) {
  if (scan_.phase() != ScanPhase::finished) {
    return fail(ErrorCode::invalid_state, "the summary read has not finished");
  }
  return summarize(std::move(scan_), std::move(info_), policy);
}

Result<std::shared_ptr<const FileSummary>> summarize(SummaryScan scan, FileInfo info,
                                                     FindingPolicy policy) {
  const auto& statistics = scan.statistics();
  ChannelCounts totals;
  std::vector<ChunkEntry> chunks;
  SummaryFindings findings;
  if (!scan.recovered()) info.index_gap = index_gap(scan);
  if (!scan.chunk_indexes().empty() || scan.recovered()) {
    ChunkAudit audit = audit_chunks(scan);
    chunks = std::move(audit.chunks);
    totals = std::move(audit.totals);
    findings = std::move(audit.findings);
    // Counts that fall short would only add findings that are not the fault. (A recovered
    // scan has no Statistics record.)
    // Nor do counts a gap leaves short, which the scan of the data section makes whole.
    if (!totals.empty() && audit.counts_known && info.index_gap.empty()) {
      audit_statistics(statistics, totals, findings);
    }
    // Two refusals are layouts the format allows rather than damage: message indexes longer
    // than their entries (a later version of the format adds fields at the end of records) and
    // chunks indexing channels that only the data section defines. What they keep from the
    // summary comes from a scan of the data section instead, so they do not refuse it. Any other
    // refusal stands, and is the first one's, as reads from the summary give it.
    const SummaryFinding* refusal = first_refusal(findings);
    const bool only_gaps = std::ranges::all_of(findings, [](const SummaryFinding& f) {
      return !f.refuses_reads || f.kind == FindingKind::message_index_not_contiguous ||
             f.kind == FindingKind::unknown_channel;
    });
    if (refusal != nullptr && only_gaps) {
      if (info.index_gap.empty()) info.index_gap = refusal->error.message();
    } else if (refusal != nullptr && policy == FindingPolicy::refuse) {
      // Counts a read would refuse are not listed either.
      return std::unexpected(refusal->error);
    }
  }

  std::map<std::string, std::uint64_t> compressions;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  for (const ChunkEntry& c : chunks) {
    // A recovered chunk's times are those of the messages counted in it, so one without any has
    // none.
    if (!scan.recovered() || !c.channel_counts.empty()) {
      start = std::min(start.value_or(c.message_start_time), c.message_start_time);
      end = std::max(end.value_or(c.message_end_time), c.message_end_time);
    }
    if (c.bare_records) continue;  // messages outside chunks: not a chunk of the file
    ++info.chunk_count;
    ++compressions[c.compression];
    info.compressed_bytes = saturating_add(info.compressed_bytes, c.compressed_size);
    info.uncompressed_bytes = saturating_add(info.uncompressed_bytes, c.uncompressed_size);
  }
  info.compressions.assign(compressions.begin(), compressions.end());
  if (statistics) {
    info.message_count = statistics->message_count;
    if (statistics->message_count > 0) {
      info.message_start_time = statistics->message_start_time;
      info.message_end_time = statistics->message_end_time;
    }
  } else if (!totals.empty()) {
    std::uint64_t sum = 0;
    for (const auto& [ch, n] : totals) sum = saturating_add(sum, n);
    info.message_count = sum;
  }
  if (!info.message_start_time && start) {
    info.message_start_time = start;
    info.message_end_time = end;
  }

  // Statistics may list a channel several times; the listing shows the sum, as a read checks.
  ChannelCounts stated;
  if (statistics) {
    for (const auto& [ch, n] : statistics->channel_message_counts) {
      auto it = std::ranges::lower_bound(stated, ch, {}, &ChannelCounts::value_type::first);
      if (it != stated.end() && it->first == ch) {
        it->second = saturating_add(it->second, n);
      } else {
        stated.insert(it, {ch, n});
      }
    }
  }
  const auto count_of = [](const ChannelCounts& counts, std::uint16_t id) {
    auto it = std::ranges::lower_bound(counts, id, {}, &ChannelCounts::value_type::first);
    return it != counts.end() && it->first == id ? std::optional(it->second) : std::nullopt;
  };

  std::vector<ChannelListing> channels;
  channels.reserve(scan.channels().size());
  for (const auto& [id, channel] : scan.channels()) {
    ChannelListing listing;
    listing.id = id;
    if (scan.recovered()) {
      listing.exact_times = true;
      if (auto t = info.channel_log_times.find(id); t != info.channel_log_times.end()) {
        listing.first_log_time = t->second.first;
        listing.last_log_time = t->second.second;
      }
    }
    if (!totals.empty()) {
      listing.message_count = count_of(totals, id).value_or(0);
    } else if (statistics && !stated.empty()) {
      listing.message_count = count_of(stated, id).value_or(0);
    } else if (statistics && statistics->message_count == 0) {
      listing.message_count = 0;
    }
    channels.push_back(listing);
  }
  // One pass over the chunks' message index entries (bounded by max_message_index_entries), not
  // a pass over every chunk per channel, which a summary of many channels and many chunk indexes
  // would make quadratic.
  for (const ChunkEntry& c : chunks) {
    for (const auto& [id, n] : c.channel_counts) {
      auto it = std::ranges::lower_bound(channels, id, {}, &ChannelListing::id);
      if (n == 0 || it == channels.end() || it->id != id) continue;
      ++it->chunk_count;
      if (it->exact_times) continue;
      it->first_log_time =
          std::min(it->first_log_time.value_or(c.message_start_time), c.message_start_time);
      it->last_log_time =
          std::max(it->last_log_time.value_or(c.message_end_time), c.message_end_time);
    }
  }
  return std::make_shared<const FileSummary>(std::move(scan), std::move(info), std::move(channels),
                                             std::move(chunks), std::move(findings));
}

}  // namespace dravik::mcap
