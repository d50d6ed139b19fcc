// The input the whole-file fuzz targets share: three control bytes, then an in-memory file.
//
// Byte 0 picks max_batch_rows (1..128, or the native value when bit 7 is set); byte 1
// max_batch_bytes (a power of two from 256 bytes) and the records per step; byte 2 flags (bit 0:
// start the cursors from the summary read; bit 1: publish time; bit 2: a time window; bit 3: a
// row range; bit 4: one byte per step; bit 5: every limit the file's bytes control small; bit 6:
// Protobuf channels decoded into rows).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dravik/mcap/cursor.hpp"
#include "dravik/mcap/summary_read.hpp"

namespace dravik::fuzz {

using mcap::ChannelIdSelector;
using mcap::ChannelListing;
using mcap::ChannelSelector;
using mcap::FileSummary;
using mcap::ScanRequest;
using mcap::StepBudget;
using mcap::SummaryRead;

// Answers a summary read's requests from the file; null when the read fails.
inline std::shared_ptr<const FileSummary> read_summary(std::span<const std::uint8_t> file,
                                                       const DecodeLimits& limits,
                                                       StepBudget per_step) {
  SummaryRead read(file.size(), limits);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    StepBudget budget = per_step;
    auto r = read.next_request(budget);
    if (!r) return nullptr;
    if (r->kind == ScanRequest::Kind::finished) {
      auto summary = read.finish();
      return summary ? *summary : nullptr;
    }
    if (r->kind == ScanRequest::Kind::yield) continue;
    if (r->offset > file.size()) return nullptr;
    const std::uint64_t length =
        r->kind == ScanRequest::Kind::range
            ? std::min({r->length, file.size() - r->offset, limits.max_byte_response_bytes})
            : r->length;
    if (length > file.size() - r->offset) return nullptr;
    if (!read.feed(r->offset, file.subspan(r->offset, length))) return nullptr;
  }
  return nullptr;
}

struct CursorInput {
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> file;
  DecodeLimits limits;
  StepBudget per_step;
  std::shared_ptr<const FileSummary> summary;  // null when the summary read fails
  std::vector<ChannelSelector> selectors;      // up to eight channels, or "the only one"
};

// Absent for an input too short to hold a file.
inline std::optional<CursorInput> cursor_input(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return std::nullopt;
  CursorInput in;
  in.flags = data[2];
  in.file = std::span<const std::uint8_t>(data + 3, size - 3);
  if (in.file.empty()) return std::nullopt;

  DecodeLimits& limits = in.limits;
  limits = native_limits();
  // Small enough that a hostile index cannot make one run slow or large.
  limits.max_decompressed_chunk_bytes = 8u << 20;
  limits.max_inner_record_body_bytes = 1u << 20;
  limits.max_materialized_row_bytes = 1u << 20;
  limits.max_message_value_visits = 1u << 16;
  limits.zstd_window_log = 20;
  limits.max_batch_rows = (data[0] & 0x80) != 0 ? limits.max_batch_rows : data[0] % 128 + 1;
  limits.max_batch_bytes = std::uint64_t{256} << (data[1] % 16);
  if ((in.flags & 32) != 0) {
    limits.max_schema_bytes = 64;
    limits.max_schema_depth = 2;
    limits.max_schema_fields = 4;
    limits.max_fixed_items = 4;
    limits.max_channels = 2;
    limits.max_chunk_indexes = 2;
    limits.max_message_index_entries = 3;
    limits.max_metadata_records = 1;
  }
  in.per_step = StepBudget{static_cast<std::uint32_t>(data[1] / 16 + 1),
                           (in.flags & 16) != 0 ? 1u : (8u << 20)};

  in.summary = read_summary(in.file, limits, in.per_step);
  if (in.summary) {
    for (const ChannelListing& channel : in.summary->channels()) {
      in.selectors.push_back(ChannelIdSelector{channel.id});
      if (in.selectors.size() == 8) break;
    }
  }
  if (in.selectors.empty()) in.selectors.push_back(std::monostate{});
  return in;
}

}  // namespace dravik::fuzz
