// Limits on every quantity that a file's bytes control, and the batch read request.
#pragma once

#include <cstdint>

namespace dravik::batch {

// Declaration order is part of the interface (the Python class mirrors it).
struct DecodeLimits {
  std::uint64_t max_byte_response_bytes;
  std::uint64_t max_outer_record_bytes;
  std::uint64_t max_inner_record_body_bytes;
  std::uint64_t max_schema_bytes;
  std::uint64_t max_metadata_bytes;
  std::uint64_t max_metadata_records;
  std::uint64_t max_chunk_indexes;
  std::uint64_t max_message_index_entries;
  std::uint64_t max_decompressed_chunk_bytes;
  std::uint64_t max_materialized_row_bytes;
  std::uint64_t max_materialized_row_items;
  std::uint64_t max_batch_bytes;
  std::uint64_t max_batch_rows;
  std::uint64_t max_schema_depth;
  std::uint64_t max_schema_fields;
  std::uint64_t max_fixed_items;
  std::uint64_t max_message_value_visits;
  std::uint32_t zstd_window_log;
  std::uint64_t max_channels;

  friend bool operator==(const DecodeLimits&, const DecodeLimits&) = default;
};

// Every limit at its upper bound except max_batch_rows (65,536 of at most 1,048,576).
[[nodiscard]] DecodeLimits native_limits() noexcept;

}  // namespace dravik::batch
