// The contents of one Attachment or Metadata record, from the whole record's bytes (its 9-byte
// prefix included), as an AttachmentEntry or MetadataEntry (summary_scan.hpp) locates them.
//
// Both check that the bytes are one record of the expected opcode whose declared length is the
// length of the bytes, and read the fields this version knows; bytes after them (fields of a
// later format revision) are accepted. Every length is checked against the record before any view
// is made, so a hostile length fails as corrupt_input and never allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"

namespace dravik::mcap {

// An attachment's data larger than this is refused unless the caller passes a wider bound.
inline constexpr std::uint64_t kDefaultMaxAttachmentBytes = 4ULL << 30;

struct AttachmentContent {
  std::uint64_t log_time = 0;
  std::uint64_t create_time = 0;
  std::string_view name;
  std::string_view media_type;
  std::span<const std::uint8_t> data;
};

struct MetadataContent {
  std::string_view name;
  // In stored order; several may share a key (the format leaves that undefined, so none is lost).
  std::vector<std::pair<std::string_view, std::string_view>> entries;
};

// The views borrow `record`. `file_offset` is where the record starts, for the errors' context.
// Errors (each with that file offset): corrupt_input when the bytes are not one whole Attachment
// record, a field does not fit, or the stored CRC (when not 0) differs from the computed one;
// resource_limit when the data is longer than `max_data_bytes`.
[[nodiscard]] Result<AttachmentContent> read_attachment(std::span<const std::uint8_t> record,
                                                        std::uint64_t file_offset,
                                                        std::uint64_t max_data_bytes);

// The views borrow `record`. Errors (with `file_offset`): corrupt_input when the bytes are not one
// whole Metadata record or its map is malformed.
[[nodiscard]] Result<MetadataContent> read_metadata(std::span<const std::uint8_t> record,
                                                    std::uint64_t file_offset);

}  // namespace dravik::mcap
