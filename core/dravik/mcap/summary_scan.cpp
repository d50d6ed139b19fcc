/*
 * Carries out the summary scan. next_request and feed move through the phases from the leading
 * magic, to the 37 bytes of Footer and trailing magic, to the summary section, whose bytes feed
 * passes to both a running CRC and a record reader. next_request then drains that reader one
 * record at a time. Each record reaches a keep_ method through handle_record; the method checks it
 * against what was already kept, adds its kept bytes to retained_bytes_, and calls count_record to
 * test the shared totals against the limits. The recovery entry points reuse the same keep_
 * methods and counters.
 */
#include "dravik/mcap/summary_scan.hpp"

#include <algorithm>
#include <cstring>

#include "dravik/base/checked.hpp"
#include "dravik/base/text.hpp"

namespace dravik::mcap {

namespace {

constexpr std::uint64_t kMagicBytes = 8;
// The Footer record (a 9-byte prefix and a 20-byte body) followed by the 8-byte trailing magic: 9
// + 20 + 8 = 37, matching the opcode, length and subspan(29, 8) checks in feed_footer.
constexpr std::uint64_t kFooterAndMagicBytes = 37;
// The leading magic plus the Footer and trailing magic, 8 + 37; a smaller file is refused before
// any byte is requested.
constexpr std::uint64_t kSmallestFile = 45;
// A record body above this size makes the reader give back its buffer once the record is handled,
// so one large record does not keep its memory for the rest of the scan.
constexpr std::uint64_t kLargeRecordBody = 1'048'576;

// A string literal matches both make_error overloads; this takes one owned text.
Error err(ErrorCode code, std::string message) { return make_error(code, std::move(message)); }

std::string hex32(std::uint32_t v) { return "0x" + base::hex(v, 8, false); }

// Sums that would wrap stick at UINT64_MAX instead, so hostile lengths still end up above any
// limit they are compared with.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return base::checked_add(a, b).value_or(UINT64_MAX);
}

bool is_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() == kMagicBytes &&
         std::memcmp(bytes.data(), kMcapMagic.data(), kMagicBytes) == 0;
}

// Error without a file offset; next_request adds the offset of the record being handled when the
// error came from a record.
std::unexpected<Error> corrupt(std::string message) {
  return fail(ErrorCode::corrupt_input, std::move(message));
}

// The kept summary texts outgrew their limit, whether counted as kept or as they arrive.
std::unexpected<Error> metadata_over(const DecodeLimits& limits) {
  return fail(ErrorCode::resource_limit,
              "retained metadata bytes exceed the limit max_metadata_bytes " +
                  std::to_string(limits.max_metadata_bytes));
}

}  // namespace

// The reader's body limit is the largest outer record minus its prefix, so no record longer than
// max_outer_record_bytes is ever buffered whole.
SummaryScan::SummaryScan(std::uint64_t file_size, const DecodeLimits& limits, bool keep_listing)
    : file_size_(file_size),
      limits_(limits),
      keep_listing_(keep_listing),
      // validate_limits guarantees at least the 9-byte prefix.
      reader_(limits.max_outer_record_bytes - kRecordPrefixBytes) {}

Result<ScanRequest> SummaryScan::next_request(StepBudget& budget) {
  using Kind = ScanRequest::Kind;
  switch (phase_) {
    case ScanPhase::leading_magic:
      // Checked in next_request and again in feed, so a file too small to be MCAP fails before any
      // read and also if bytes are fed without a request.
      if (file_size_ < kSmallestFile) {
        return corrupt("a file of " + std::to_string(file_size_) +
                       " bytes cannot hold the MCAP magic at both ends and a Footer record");
      }
      return ScanRequest{Kind::exact, 0, kMagicBytes};
    case ScanPhase::footer_and_trailing_magic:
      // With file_size_ >= 45, this offset is at least 8 and cannot underflow.
      return ScanRequest{Kind::exact, file_size_ - kFooterAndMagicBytes, kFooterAndMagicBytes};
    case ScanPhase::finished:
      return ScanRequest{Kind::finished, 0, 0};
    case ScanPhase::summary_records:
      break;
  }
  while (true) {
    // The budget is tested before each record, so a yield loses nothing: the next call resumes
    // with the reader's buffered bytes and the same record_offset_.
    if (budget.spent()) return ScanRequest{Kind::yield, 0, 0};
    const RecordEvent ev = reader_.next();
    switch (ev.status) {
      case ReadStatus::record: {
        if (auto handled = handle_record(ev.opcode, ev.body); !handled) {
          Error e = std::move(handled).error();
          // Keeps an offset the keep_ method already attached; otherwise the error points at the
          // opcode byte of the failing record.
          if (!e.file_offset()) e.with_file_offset(record_offset_);
          return std::unexpected(std::move(e));
        }
        // Advances past the 9-byte prefix and the body; for example, a record at 500 with a
        // 30-byte body moves the offset to 539.
        auto next = base::checked_add(record_offset_, kRecordPrefixBytes + ev.body.size());
        if (!next) {
          return std::unexpected(err(ErrorCode::corrupt_input, "record offsets overflow the file")
                                     .with_file_offset(record_offset_));
        }
        record_offset_ = *next;
        budget.charge_record(ev.body.size());
        if (ev.body.size() > kLargeRecordBody) reader_.release_storage();
        continue;
      }
      case ReadStatus::need_input:
        // Runs only while the reader waits for input, because then its unread bytes are the start
        // of an unfinished record whose declared lengths can be judged early.
        if (auto checked = check_arriving_record(); !checked) {
          return std::unexpected(std::move(checked).error().with_file_offset(record_offset_));
        }
        // Requests everything up to the Footer; the driver may feed any nonempty prefix, and feed
        // moves next_offset_ forward by what arrived.
        if (next_offset_ < footer_offset_) {
          return ScanRequest{Kind::range, next_offset_, footer_offset_ - next_offset_};
        }
        // Every summary byte has been fed, so the reader now reports either end or truncated
        // instead of need_input.
        reader_.end_input();
        continue;
      case ReadStatus::end: {
        // Finishes a copy of the running CRC with the Footer bytes before its CRC field, which the
        // summary CRC also covers; a stored CRC of 0 skips the comparison.
        base::Crc32 crc = crc_;
        crc.update(footer_prefix_);
        if (summary_crc_ != 0 && crc.value() != summary_crc_) {
          return std::unexpected(
              err(ErrorCode::corrupt_input, "the summary section CRC is " + hex32(summary_crc_) +
                                                ", computed " + hex32(crc.value()))
                  .with_file_offset(summary_start_));
        }
        phase_ = ScanPhase::finished;
        // A zero-limit reader replaces the old one, freeing its buffer, since a finished scan
        // reads no more records.
        reader_ = RecordReader(0);
        return ScanRequest{Kind::finished, 0, 0};
      }
      case ReadStatus::truncated:
        return std::unexpected(
            err(ErrorCode::corrupt_input, "the supplied bytes ended in the middle of a record")
                .with_file_offset(record_offset_));
      case ReadStatus::body_over_limit:
        return std::unexpected(
            err(ErrorCode::resource_limit, "file record parse failed: " + reader_.failure_text(ev))
                .with_file_offset(record_offset_));
    }
  }
}

Status SummaryScan::feed(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  switch (phase_) {
    case ScanPhase::leading_magic:
      // Each phase accepts only the exact answer to its own request; any other offset or length
      // breaks out to the invalid_input error below.
      if (offset != 0 || bytes.size() != kMagicBytes || file_size_ < kSmallestFile) break;
      if (!is_magic(bytes)) {
        return std::unexpected(
            err(ErrorCode::corrupt_input, "the file does not begin with the MCAP magic")
                .with_file_offset(0));
      }
      phase_ = ScanPhase::footer_and_trailing_magic;
      return {};
    case ScanPhase::footer_and_trailing_magic:
      if (offset != file_size_ - kFooterAndMagicBytes || bytes.size() != kFooterAndMagicBytes) {
        break;
      }
      return feed_footer(bytes);
    case ScanPhase::summary_records:
      // Bytes must continue exactly where the previous piece ended and must not reach the Footer;
      // an empty piece is accepted and changes nothing.
      if (offset != next_offset_ || bytes.size() > footer_offset_ - next_offset_) break;
      crc_.update(bytes);
      reader_.push(bytes);
      next_offset_ += bytes.size();
      return {};
    case ScanPhase::finished:
      return fail(ErrorCode::invalid_state, "the summary scan requested no more bytes");
  }
  return std::unexpected(err(ErrorCode::invalid_input, "the summary scan was fed " +
                                                           std::to_string(bytes.size()) +
                                                           " bytes at " + std::to_string(offset) +
                                                           ", which do not answer its request")
                             .with_file_offset(offset));
}

Status SummaryScan::feed_footer(std::span<const std::uint8_t> bytes) {
  // The Footer starts 37 bytes before the end, so this is also where the summary section must end;
  // for a 1000-byte file it is 963, with the trailing magic at 992.
  footer_offset_ = file_size_ - kFooterAndMagicBytes;
  if (!is_magic(bytes.subspan(29, 8))) {
    return std::unexpected(
        err(ErrorCode::corrupt_input, "the file does not end with the MCAP magic")
            .with_file_offset(file_size_ - kMagicBytes));
  }
  // The Footer's opcode, then its little 9-byte prefix's declared body length, which must be
  // exactly 20.
  if (bytes[0] != opcode::kFooter || load_u64(bytes.data() + 1) != 20) {
    return std::unexpected(
        err(ErrorCode::corrupt_input, "the bytes before the trailing magic are not a Footer record")
            .with_file_offset(footer_offset_));
  }
  auto footer = parse_footer(bytes.subspan(kRecordPrefixBytes, 20));
  if (!footer) {
    return std::unexpected(err(ErrorCode::corrupt_input, "record with opcode " +
                                                             opcode_text(opcode::kFooter) +
                                                             " failed to parse: " + footer.error())
                               .with_file_offset(footer_offset_));
  }
  // A summary start of 0 means the file has no summary; this is reported as an unsupported layout
  // rather than as corruption.
  if (footer->summary_start == 0) {
    return fail(ErrorCode::unsupported_mcap_layout,
                "the file has no summary section, so its chunks cannot be found without reading "
                "its whole data section");
  }
  // The summary must lie between the leading magic and the Footer; a summary_start equal to
  // footer_offset_ gives an empty summary section, whose reader ends right away.
  if (footer->summary_start < kMagicBytes || footer->summary_start > footer_offset_) {
    return std::unexpected(
        err(ErrorCode::corrupt_input, "the Footer places the summary section at " +
                                          std::to_string(footer->summary_start) +
                                          ", outside the file's records")
            .with_file_offset(footer_offset_));
  }
  // An offset section start of 0 means there is none; otherwise it has to fall inside the summary
  // section.
  if (footer->summary_offset_start != 0 && (footer->summary_offset_start < footer->summary_start ||
                                            footer->summary_offset_start > footer_offset_)) {
    return std::unexpected(
        err(ErrorCode::corrupt_input, "the Footer places the summary offset section at " +
                                          std::to_string(footer->summary_offset_start) +
                                          ", outside the summary section")
            .with_file_offset(footer_offset_));
  }
  summary_start_ = footer->summary_start;
  summary_offset_start_ = footer->summary_offset_start;
  summary_crc_ = footer->summary_crc;
  // Both the request cursor and the record cursor start at the summary section, and the CRC
  // restarts so it covers only summary bytes.
  next_offset_ = record_offset_ = summary_start_;
  crc_ = base::Crc32{};
  std::memcpy(footer_prefix_.data(), bytes.data(), footer_prefix_.size());
  reader_ = RecordReader(limits_.max_outer_record_bytes - kRecordPrefixBytes);
  phase_ = ScanPhase::summary_records;
  return {};
}

// Counts every summary record, kept or skipped. Callers add a record's kept bytes to
// retained_bytes_ before calling, so this one test covers the bytes as well.
Status SummaryScan::count_record() {
  ++records_counted_;
  if (records_counted_ > limits_.max_metadata_records) {
    return fail(ErrorCode::resource_limit,
                "summary records exceed the limit max_metadata_records " +
                    std::to_string(limits_.max_metadata_records));
  }
  if (retained_bytes_ > limits_.max_metadata_bytes) {
    return metadata_over(limits_);
  }
  return {};
}

Status SummaryScan::handle_record(std::uint8_t op, std::span<const std::uint8_t> body) {
  auto parse_failed = [op](const std::string& text) {
    return fail(ErrorCode::corrupt_input,
                "record with opcode " + opcode_text(op) + " failed to parse: " + text);
  };
  switch (op) {
    // Opcode 0 is refused outright, whereas other unknown opcodes above kDataEnd are counted and
    // skipped.
    case 0x00:
      return corrupt("record opcode 0 is reserved");
    case opcode::kSchema: {
      auto r = parse_schema(body);
      if (!r) return parse_failed(r.error());
      return keep_schema(*r);
    }
    case opcode::kChannel: {
      auto r = parse_channel(body);
      if (!r) return parse_failed(r.error());
      return keep_channel(*r);
    }
    case opcode::kChunkIndex: {
      auto r = parse_chunk_index(body);
      if (!r) return parse_failed(r.error());
      return keep_chunk_index(*r);
    }
    case opcode::kStatistics: {
      auto r = parse_statistics(body);
      if (!r) return parse_failed(r.error());
      return keep_statistics(*r);
    }
    // Index records are parsed even when no listing is kept, so a malformed one still fails the
    // scan.
    case opcode::kAttachmentIndex: {
      auto r = parse_attachment_index(body);
      if (!r) return parse_failed(r.error());
      if (!keep_listing_) return count_record();
      return keep_attachment(AttachmentEntry{r->offset, r->length, r->log_time, r->create_time,
                                             r->data_size, std::string(r->name),
                                             std::string(r->media_type)});
    }
    case opcode::kMetadataIndex: {
      auto r = parse_metadata_index(body);
      if (!r) return parse_failed(r.error());
      if (!keep_listing_) return count_record();
      return keep_metadata(MetadataEntry{r->offset, r->length, std::string(r->name)});
    }
    case opcode::kSummaryOffset:
      if (auto r = parse_summary_offset(body); !r) return parse_failed(r.error());
      return count_record();
    default:
      // Opcodes above kDataEnd are treated as records this code does not know and are skipped.
      // Known data-section opcodes are refused here because they do not belong in a summary.
      if (op > opcode::kDataEnd) return count_record();
      return corrupt("a record with opcode " + opcode_text(op) +
                     " is not valid in the summary section");
  }
}

// A Schema or Channel record still arriving is refused as soon as the lengths it declares show
// that keeping it would be refused, so a hostile length costs what the limits on kept bytes allow
// to buffer (texts within max_metadata_bytes, schema data within max_schema_bytes), not
// max_outer_record_bytes. The texts are keep_schema's and count_record's.
Status SummaryScan::check_arriving_record() const {
  const std::span<const std::uint8_t> unread = reader_.unread();
  // Until the 9-byte prefix is complete, the opcode is not known; only Schema and Channel records
  // are checked early.
  if (unread.size() < kRecordPrefixBytes) return {};
  if (unread[0] == opcode::kChannel) return check_arriving_channel(unread);
  if (unread[0] != opcode::kSchema) return {};
  const std::span<const std::uint8_t> body = unread.subspan(kRecordPrefixBytes);
  if (body.size() < 2) return {};
  const std::uint16_t id = load_u16(body.data());
  if (id == 0) return {};  // not kept, so bounded like any record the scan skips
  // id, then name, encoding and data, each behind a 32-bit length.
  std::uint64_t at = 2;
  std::uint64_t texts = 0;
  for (int field = 0; field < 3; ++field) {
    // Clamping `at` to the body size keeps the subtraction from wrapping when a length declared
    // earlier runs past the bytes received so far.
    if (body.size() - std::min<std::uint64_t>(at, body.size()) < 4) return {};
    const std::uint64_t length = load_u32(body.data() + at);
    // The third length is the schema data's, which is bounded by max_schema_bytes; name and
    // encoding are summed as text instead. For example, with name length 10 and encoding length 5,
    // 15 bytes are tested against max_metadata_bytes.
    if (field == 2) {
      if (length > limits_.max_schema_bytes) {
        return std::unexpected(
            err(ErrorCode::resource_limit, "schema of " + std::to_string(length) +
                                               " bytes exceeds the limit " +
                                               std::to_string(limits_.max_schema_bytes))
                .with_schema_id(id));
      }
      return {};
    }
    texts += length;
    if (texts > limits_.max_metadata_bytes) {
      return metadata_over(limits_);
    }
    at += 4 + length;
  }
  return {};
}

// A Channel record keeps its topic and encoding, and its metadata for a listing (keep_channel).
// One whose own kept bytes pass max_metadata_bytes is refused whatever came before it: a record
// repeating a kept channel would have to be as small as that one was.
Status SummaryScan::check_arriving_channel(std::span<const std::uint8_t> unread) const {
  const std::span<const std::uint8_t> body = unread.subspan(kRecordPrefixBytes);
  // id and schema id, then topic, encoding and metadata, each behind a 32-bit length.
  std::uint64_t at = 4;
  std::uint64_t kept = 0;
  for (int field = 0; field < 3; ++field) {
    if (body.size() - std::min<std::uint64_t>(at, body.size()) < 4) return {};
    const std::uint64_t length = load_u32(body.data() + at);
    // Topic and encoding are always counted; metadata counts only when it would be kept, matching
    // what keep_channel adds to retained_bytes_.
    if (field < 2 || keep_listing_) kept += length;
    if (kept > limits_.max_metadata_bytes) {
      return metadata_over(limits_);
    }
    at += 4 + length;
  }
  return {};
}

// Handles the Schema and Channel cases the same way handle_record does, so definitions found in
// the data section meet the same duplicate and limit checks; any other opcode is accepted and
// ignored.
Status SummaryScan::keep_definition(std::uint8_t op, std::span<const std::uint8_t> body) {
  auto parse_failed = [op](const std::string& text) {
    return fail(ErrorCode::corrupt_input,
                "record with opcode " + opcode_text(op) + " failed to parse: " + text);
  };
  if (op == opcode::kSchema) {
    auto r = parse_schema(body);
    if (!r) return parse_failed(r.error());
    return keep_schema(*r);
  }
  if (op == opcode::kChannel) {
    auto r = parse_channel(body);
    if (!r) return parse_failed(r.error());
    return keep_channel(*r);
  }
  return {};
}

void SummaryScan::finish_recovered(std::vector<ChunkEntry> chunks, std::uint64_t readable_bytes) {
  recovered_ = true;
  readable_bytes_ = readable_bytes;
  // For a recovered scan, summary_start_ marks where the readable part ends rather than where a
  // summary section begins.
  summary_start_ = readable_bytes;
  recovered_chunks_ = std::move(chunks);
  reader_ = RecordReader(0);
  phase_ = ScanPhase::finished;
}

Status SummaryScan::keep_schema(const SchemaRecord& r) {
  // Schema id 0 is counted as a record but never kept.
  if (r.id == 0) return count_record();
  if (r.data.size() > limits_.max_schema_bytes) {
    return std::unexpected(
        err(ErrorCode::resource_limit, "schema of " + std::to_string(r.data.size()) +
                                           " bytes exceeds the limit " +
                                           std::to_string(limits_.max_schema_bytes))
            .with_schema_id(r.id));
  }
  // An identical repeat is accepted without being counted or kept a second time; a repeat that
  // differs in name, encoding or data is corruption.
  if (auto it = schemas_.find(r.id); it != schemas_.end()) {
    const SchemaEntry& kept = it->second;
    if (kept.name == r.name && kept.encoding == r.encoding &&
        std::ranges::equal(kept.data, r.data)) {
      return {};
    }
    return std::unexpected(
        err(ErrorCode::corrupt_input,
            "schema " + std::to_string(r.id) + " is defined twice with different content")
            .with_schema_id(r.id));
  }
  // The number of schemas is capped by max_channels, the same limit that caps channels.
  if (schemas_.size() >= limits_.max_channels) {
    return fail(ErrorCode::resource_limit, "the file defines more than " +
                                               std::to_string(limits_.max_channels) +
                                               " Schema records, the limit max_channels");
  }
  // The encoding is kept too, so it is counted: left out, a summary of many Schema records
  // with long encodings would keep memory that no limit bounds.
  retained_bytes_ = saturating_add(
      retained_bytes_,
      saturating_add(saturating_add(r.name.size(), r.encoding.size()), r.data.size()));
  DRAVIK_TRY(count_record());
  // Kept only after count_record succeeds, so a refused record leaves the map as it was, even
  // though its bytes have already been added to retained_bytes_.
  schemas_.emplace(r.id, SchemaEntry{std::string(r.name), std::string(r.encoding),
                                     std::vector<std::uint8_t>(r.data.begin(), r.data.end())});
  return {};
}

Status SummaryScan::keep_channel(const ChannelRecord& r) {
  // A repeat is compared by schema id, topic and encoding only, so it is accepted whatever its
  // metadata.
  if (auto it = channels_.find(r.id); it != channels_.end()) {
    const ChannelEntry& kept = it->second;
    if (kept.schema_id == r.schema_id && kept.topic == r.topic &&
        kept.message_encoding == r.message_encoding) {
      return {};
    }
    return std::unexpected(
        err(ErrorCode::corrupt_input,
            "channel " + std::to_string(r.id) + " is defined twice with different content")
            .with_channel_id(r.id));
  }
  if (channels_.size() >= limits_.max_channels) {
    return fail(ErrorCode::resource_limit, "the file defines more than " +
                                               std::to_string(limits_.max_channels) +
                                               " Channel records, the limit max_channels");
  }
  const std::uint64_t metadata_bytes = keep_listing_ ? r.metadata.size() : 0;
  retained_bytes_ = saturating_add(
      retained_bytes_,
      saturating_add(saturating_add(r.topic.size(), r.message_encoding.size()), metadata_bytes));
  DRAVIK_TRY(count_record());
  ChannelEntry kept{std::string(r.topic), std::string(r.message_encoding), r.schema_id, {}};
  if (keep_listing_) {
    for (const auto& [key, value] : string_map_entries(r.metadata)) {
      kept.metadata.emplace_back(key, value);
    }
  }
  channels_.emplace(r.id, std::move(kept));
  return {};
}

// The texts are counted as they are kept; the fixed fields as the 8-byte words of an index.
Status SummaryScan::keep_attachment(AttachmentEntry entry) {
  // 40 bytes covers the five fixed 8-byte fields: offset, length, log time, create time and data
  // size.
  retained_bytes_ = saturating_add(
      retained_bytes_,
      saturating_add(40, saturating_add(entry.name.size(), entry.media_type.size())));
  DRAVIK_TRY(count_record());
  attachments_.push_back(std::move(entry));
  return {};
}

Status SummaryScan::keep_metadata(MetadataEntry entry) {
  // 16 bytes covers the offset and length words.
  retained_bytes_ = saturating_add(retained_bytes_, saturating_add(16, entry.name.size()));
  DRAVIK_TRY(count_record());
  metadata_entries_.push_back(std::move(entry));
  return {};
}

std::vector<std::string> SummaryScan::attachment_names() const {
  std::vector<std::string> names;
  names.reserve(attachments_.size());
  for (const AttachmentEntry& a : attachments_) names.push_back(a.name);
  return names;
}

std::vector<std::string> SummaryScan::metadata_names() const {
  std::vector<std::string> names;
  names.reserve(metadata_entries_.size());
  for (const MetadataEntry& m : metadata_entries_) names.push_back(m.name);
  return names;
}

Status SummaryScan::keep_chunk_index(const ChunkIndexRecord& r) {
  // The record count is checked before anything is charged, so a refused index adds nothing to the
  // totals.
  if (chunk_indexes_.size() >= limits_.max_chunk_indexes) {
    return fail(ErrorCode::resource_limit,
                "the summary has more ChunkIndex records than the limit max_chunk_indexes " +
                    std::to_string(limits_.max_chunk_indexes));
  }
  const std::uint64_t entries = r.message_index_offsets.size();
  // The entry total is cumulative across all chunk indexes and saturates, so the limit applies to
  // the whole summary and not just to one record.
  message_index_entries_ = saturating_add(message_index_entries_, entries);
  if (message_index_entries_ > limits_.max_message_index_entries) {
    return fail(ErrorCode::resource_limit,
                "the chunk indexes name more per-channel message indexes than the limit " +
                    std::to_string(limits_.max_message_index_entries));
  }
  // Each entry is charged 8 bytes, plus the bytes of the compression name; for example, 3 entries
  // and a 4-byte name add 28.
  retained_bytes_ = saturating_add(
      retained_bytes_, saturating_add(base::saturating_mul(8, entries), r.compression.size()));
  DRAVIK_TRY(count_record());
  KeptChunkIndex kept;
  kept.message_start_time = r.message_start_time;
  kept.message_end_time = r.message_end_time;
  kept.chunk_start_offset = r.chunk_start_offset;
  kept.chunk_length = r.chunk_length;
  kept.message_index_offsets.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i)
    kept.message_index_offsets.push_back(r.message_index_offsets[i]);
  kept.message_index_length = r.message_index_length;
  kept.compression = std::string(r.compression);
  kept.compressed_size = r.compressed_size;
  kept.uncompressed_size = r.uncompressed_size;
  chunk_indexes_.push_back(std::move(kept));
  return {};
}

Status SummaryScan::keep_statistics(const StatisticsRecord& r) {
  // A file may carry only one Statistics record; a second one is corruption even if it is
  // identical.
  if (statistics_) return corrupt("the summary carries a second Statistics record");
  const std::uint64_t entries = r.channel_message_counts.size();
  // Each per-channel count is charged 10 bytes: a 2-byte channel id and an 8-byte count.
  retained_bytes_ = saturating_add(retained_bytes_, base::saturating_mul(10, entries));
  DRAVIK_TRY(count_record());
  KeptStatistics kept;
  kept.message_count = r.message_count;
  kept.message_start_time = r.message_start_time;
  kept.message_end_time = r.message_end_time;
  kept.attachment_count = r.attachment_count;
  kept.metadata_count = r.metadata_count;
  kept.channel_message_counts.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    kept.channel_message_counts.push_back(r.channel_message_counts[i]);
  }
  statistics_ = std::move(kept);
  return {};
}

}  // namespace dravik::mcap
