/*
 * Builds the native DecodeLimits profile by value-initialising every field and then assigning each
 * one explicitly, so callers get a plain value they can copy, compare with operator== or change
 * field by field.
 */
#include "dravik/batch/config.hpp"

namespace dravik::batch {

DecodeLimits native_limits() noexcept {
  DecodeLimits l{};
  l.max_byte_response_bytes = 268'435'456;
  l.max_outer_record_bytes = 268'435'456;
  l.max_inner_record_body_bytes = 67'108'864;
  l.max_schema_bytes = 1'048'576;
  l.max_metadata_bytes = 8'388'608;
  l.max_metadata_records = 65'536;
  l.max_chunk_indexes = 65'536;
  l.max_message_index_entries = 1'048'576;
  l.max_decompressed_chunk_bytes = 1'073'741'824;
  l.max_materialized_row_bytes = 134'217'728;
  l.max_materialized_row_items = 1'048'576;
  l.max_batch_bytes = 268'435'456;
  l.max_batch_rows = 65'536;
  l.max_schema_depth = 128;
  l.max_schema_fields = 65'536;
  l.max_fixed_items = 1'048'576;
  l.max_message_value_visits = 16'777'216;
  // A zstd window log of 27 lets a frame refer back up to 2^27 bytes.
  l.zstd_window_log = 27;
  l.max_channels = 65'535;
  return l;
}

}  // namespace dravik::batch
