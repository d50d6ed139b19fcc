/*
 * Turns the bytes of one whole Attachment or Metadata record into views over its fields. Both
 * readers pass the record through record_body first. It checks the opcode byte and that the
 * declared body length equals the bytes after the prefix. The body then goes to parse_attachment
 * or parse_metadata, and any parse failure becomes corrupt_input at the record's file offset.
 * read_attachment also refuses oversized data before parsing, and checks the stored CRC when it is
 * not 0.
 */
#include "dravik/mcap/attachment_content.hpp"

#include <string>

#include "dravik/base/crc32.hpp"
#include "dravik/base/text.hpp"
#include "dravik/mcap/records.hpp"

namespace dravik::mcap {

namespace {

// Every corrupt_input error built here carries the record's start offset, so the failing record
// can be found in the file.
std::unexpected<Error> corrupt_at(std::uint64_t offset, std::string message) {
  return std::unexpected(
      make_error(ErrorCode::corrupt_input, std::move(message)).with_file_offset(offset));
}

// Formats the stored and computed CRCs for the mismatch message, with base::hex given a width of
// 8.
std::string hex32(std::uint32_t v) { return "0x" + base::hex(v, 8, false); }

// The body of the one record of opcode `op` that `record` holds.
Result<std::span<const std::uint8_t>> record_body(std::span<const std::uint8_t> record,
                                                  std::uint8_t op, const char* what,
                                                  std::uint64_t offset) {
  // The prefix is the opcode byte followed by an 8-byte length read at offset 1, so a shorter span
  // would make that read run past the bytes.
  if (record.size() < kRecordPrefixBytes) {
    return corrupt_at(offset, "the " + std::string(what) + " record needs at least " +
                                  std::to_string(kRecordPrefixBytes) + " bytes, got " +
                                  std::to_string(record.size()));
  }
  if (record[0] != op) {
    return corrupt_at(offset, "the record at " + std::to_string(offset) + " has opcode " +
                                  opcode_text(record[0]) + ", not " + opcode_text(op) + " (" +
                                  what + ")");
  }
  const std::uint64_t declared = load_u64(record.data() + 1);
  // The declared length must equal exactly the bytes after the prefix, so trailing or missing
  // bytes are refused: with a 9-byte prefix, a 20-byte span declaring 11 passes and one declaring
  // 12 fails.
  if (declared != record.size() - kRecordPrefixBytes) {
    return corrupt_at(offset, "the " + std::string(what) + " record declares a body of " +
                                  std::to_string(declared) + " bytes, but " +
                                  std::to_string(record.size() - kRecordPrefixBytes) +
                                  " follow its prefix");
  }
  return record.subspan(kRecordPrefixBytes);
}

}  // namespace

Result<AttachmentContent> read_attachment(std::span<const std::uint8_t> record,
                                          std::uint64_t file_offset, std::uint64_t max_data_bytes) {
  DRAVIK_TRY_ASSIGN(const auto body,
                    record_body(record, opcode::kAttachment, "Attachment", file_offset));
  // The limit is checked on the declared length first, so the text says what the file declared
  // even when the record is too short to hold it.
  if (body.size() >= 28) {
    std::uint64_t at = 16;
    at += 4 + load_u32(body.data() + at);
    // A string length that runs past the body pushes `at` beyond these bounds, so no further
    // length is read and the parse below reports the short record. For example, names of 3 bytes
    // each give at = 16+4+3 = 23, then 30, with the data length read at 30.
    if (at <= body.size() - 4) at += 4 + load_u32(body.data() + at);
    if (at <= body.size() - 8) {
      const std::uint64_t data_size = load_u64(body.data() + at);
      // This is refused as resource_limit rather than corrupt_input, before any data view is made.
      if (data_size > max_data_bytes) {
        return std::unexpected(make_error(ErrorCode::resource_limit,
                                          "attachment data of " + std::to_string(data_size) +
                                              " bytes exceeds the limit " +
                                              std::to_string(max_data_bytes))
                                   .with_file_offset(file_offset));
      }
    }
  }
  // parse_attachment reads every field again with its own bounds checks, and its error text is
  // appended to the message.
  auto parsed = parse_attachment(body);
  if (!parsed) {
    return corrupt_at(file_offset, "record with opcode " + opcode_text(opcode::kAttachment) +
                                       " failed to parse: " + parsed.error());
  }
  // A stored 0 skips the check. Otherwise CRC-32 is computed from seed 0 over the first
  // crc_covered bytes of the body, the span the parser reports.
  if (parsed->crc != 0) {
    const std::uint32_t computed = base::crc32_update(0, body.first(parsed->crc_covered));
    if (computed != parsed->crc) {
      return corrupt_at(file_offset, "the attachment " + base::quote(parsed->name) + " has CRC " +
                                         hex32(parsed->crc) + ", computed " + hex32(computed));
    }
  }
  return AttachmentContent{parsed->log_time, parsed->create_time, parsed->name, parsed->media_type,
                           parsed->data};
}

Result<MetadataContent> read_metadata(std::span<const std::uint8_t> record,
                                      std::uint64_t file_offset) {
  DRAVIK_TRY_ASSIGN(const auto body,
                    record_body(record, opcode::kMetadata, "Metadata", file_offset));
  auto parsed = parse_metadata(body);
  if (!parsed) {
    return corrupt_at(file_offset, "record with opcode " + opcode_text(opcode::kMetadata) +
                                       " failed to parse: " + parsed.error());
  }
  // The name and entries are views the parser made over `body`, which is itself a subspan of
  // `record`.
  return MetadataContent{parsed->name, string_map_entries(parsed->metadata)};
}

}  // namespace dravik::mcap
