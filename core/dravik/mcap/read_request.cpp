/*
 * Checks a read request in a fixed order and returns the record-body limits derived from its
 * decode limits. The first failing check decides the error, so a request with several faults
 * reports only the earliest.
 */
#include "dravik/mcap/read_request.hpp"

namespace dravik::mcap {

Result<RecordBodyLimits> validate_request(const ReadRequest& request) {
  DRAVIK_TRY_ASSIGN(const RecordBodyLimits bodies, validate_limits(request.limits));
  if (request.timestamp_column_base.empty()) {
    return fail(ErrorCode::invalid_configuration, "the timestamp column base name is empty");
  }
  if (request.row_number_column_base.empty()) {
    return fail(ErrorCode::invalid_configuration, "the row number column base name is empty");
  }
  if (request.projection) DRAVIK_TRY(validate_projection(*request.projection));
  DRAVIK_TRY(validate_timestamp_source(request.timestamp));
  // This runs after validate_timestamp_source, so a malformed timestamp source is reported by that
  // check before the raw-mode conflict is.
  if (request.raw && request.timestamp.kind == TimestampKind::schema_field) {
    return fail(ErrorCode::invalid_configuration,
                "a raw read has no fields to take its timestamp from; use message_log_time or "
                "message_publish_time");
  }
  if (request.time_window) DRAVIK_TRY(validate_time_window(*request.time_window));
  if (request.row_number_range) DRAVIK_TRY(validate_row_number_range(*request.row_number_range));
  // The file size is checked last, after every field of the request.
  if (request.file_size == 0) {
    return fail(ErrorCode::invalid_configuration, "a file of zero bytes carries no MCAP magic");
  }
  return bodies;
}

}  // namespace dravik::mcap
