/*
 * Turns error codes into names, keeps an Error's context in one heap Record, renders it, and
 * converts a DecodeFailure into an Error. Code names are generated from the same X-macro list as
 * the enum, so the two stay in step. Context setters write into the Record at any time, and render
 * reads all of it afterwards in a fixed order. Each DecodeFailure conversion picks a code and text
 * per kind, and the batch and single-message paths differ in what they keep.
 */
#include "dravik/base/error.hpp"

#include <array>

namespace dravik {

namespace {

// Stringizes each code in list order, so index i of the array names enumerator i.
#define DRAVIK_ERROR_CODE_NAME_(name) #name,
constexpr std::array<std::string_view, kErrorCodeCount> kCodeNames = {
    DRAVIK_ERROR_CODES(DRAVIK_ERROR_CODE_NAME_)};
#undef DRAVIK_ERROR_CODE_NAME_

}  // namespace

std::string_view error_code_name(ErrorCode code) noexcept {
  auto index = static_cast<std::size_t>(code);
  // A value outside the enumerators can only come from a cast; it renders as invalid_state instead
  // of reading past the array.
  return index < kCodeNames.size() ? kCodeNames[index] : std::string_view("invalid_state");
}

std::string_view abort_resource_label(AbortResource resource) noexcept {
  switch (resource) {
    case AbortResource::materialized_row_items:
      return "materialized_row_items";
    case AbortResource::materialized_row_bytes:
      return "materialized_row_bytes";
    case AbortResource::message_value_visits:
      return "message_value_visits";
  }
  // Reached only by a value outside the enumerators, which falls back to the first label.
  return "materialized_row_items";
}

// With message_value_visits, limit 100 and required 150, the result is "message_value_visits limit
// 100 exceeded: 150 required".
std::string render_decode_abort(const DecodeAbort& abort) {
  std::string out(abort_resource_label(abort.resource));
  out += " limit ";
  out += std::to_string(abort.limit);
  if (abort.required) {
    out += " exceeded: ";
    out += std::to_string(*abort.required);
    out += " required";
  } else {
    out += " exceeded: required total is not representable";
  }
  return out;
}

// Every context field is optional, so render can tell a field that was never attached from one set
// to zero.
struct Error::Record {
  ErrorCode code;
  std::string message;
  std::optional<std::uint64_t> row_number;
  std::optional<std::uint64_t> chunk_ordinal;
  std::optional<std::uint64_t> file_offset;
  std::optional<std::uint16_t> channel_id;
  std::optional<std::uint16_t> schema_id;
  std::optional<std::vector<std::string>> field_path;
  std::optional<DecodeAbort> decode_abort;
};

// Starts with no context: every optional is empty.
Error::Error(ErrorCode code, std::string message)
    : rec_(std::make_unique<Record>(Record{code, std::move(message), {}, {}, {}, {}, {}, {}, {}})) {
}

// Deep copy: each Error owns its own Record, so adding context to a copy leaves the original
// unchanged.
Error::Error(const Error& other) : rec_(std::make_unique<Record>(*other.rec_)) {}

Error& Error::operator=(const Error& other) {
  // The new record is built before the old one is replaced, so a throwing copy leaves this Error
  // as it was.
  if (this != &other) rec_ = std::make_unique<Record>(*other.rec_);
  return *this;
}

// Defined here, where Record is complete, because destroying the unique_ptr needs the full type.
Error::~Error() = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;

// The accessors dereference rec_, so they require an Error that has not been moved from.
ErrorCode Error::code() const noexcept { return rec_->code; }
const std::string& Error::message() const noexcept { return rec_->message; }
std::optional<std::uint64_t> Error::row_number() const noexcept { return rec_->row_number; }
std::optional<std::uint64_t> Error::chunk_ordinal() const noexcept { return rec_->chunk_ordinal; }
std::optional<std::uint64_t> Error::file_offset() const noexcept { return rec_->file_offset; }
std::optional<std::uint16_t> Error::channel_id() const noexcept { return rec_->channel_id; }
std::optional<std::uint16_t> Error::schema_id() const noexcept { return rec_->schema_id; }
const std::optional<std::vector<std::string>>& Error::field_path() const noexcept {
  return rec_->field_path;
}
const std::optional<DecodeAbort>& Error::decode_abort() const noexcept {
  return rec_->decode_abort;
}

Error& Error::with_row_number(std::uint64_t v) & {
  rec_->row_number = v;
  return *this;
}
Error& Error::with_chunk_ordinal(std::uint64_t v) & {
  rec_->chunk_ordinal = v;
  return *this;
}
Error& Error::with_file_offset(std::uint64_t v) & {
  rec_->file_offset = v;
  return *this;
}
Error& Error::with_channel_id(std::uint16_t v) & {
  rec_->channel_id = v;
  return *this;
}
Error& Error::with_schema_id(std::uint16_t v) & {
  rec_->schema_id = v;
  return *this;
}
Error& Error::with_field_path(std::span<const std::string> path) & {
  // Replaces any earlier path with copies of the given names.
  rec_->field_path.emplace(path.begin(), path.end());
  return *this;
}
Error& Error::with_field_path(std::span<const std::string_view> path) & {
  // emplace() first resets to an empty vector, so an earlier path is dropped, and each view is
  // copied into an owning string.
  auto& out = rec_->field_path.emplace();
  out.reserve(path.size());
  for (auto name : path) out.emplace_back(name);
  return *this;
}
Error& Error::with_decode_abort(const DecodeAbort& abort) & {
  rec_->decode_abort = abort;
  return *this;
}

std::string Error::render() const {
  // With code corrupt_input, row 3, channel 1, path {a, b} and message "bad", the result is
  // "corrupt_input row number 3 channel 1 field a.b: bad".
  std::string out(error_code_name(rec_->code));
  auto number = [&out](std::string_view label, std::uint64_t v) {
    out += label;
    out += std::to_string(v);
  };
  if (rec_->row_number) number(" row number ", *rec_->row_number);
  if (rec_->chunk_ordinal) number(" chunk ", *rec_->chunk_ordinal);
  if (rec_->file_offset) number(" offset ", *rec_->file_offset);
  if (rec_->channel_id) number(" channel ", *rec_->channel_id);
  if (rec_->schema_id) number(" schema ", *rec_->schema_id);
  if (rec_->field_path) {
    out += " field ";
    bool first = true;
    for (const auto& name : *rec_->field_path) {
      // Names are joined with dots; an empty path still leaves " field " before the colon.
      if (!first) out += '.';
      out += name;
      first = false;
    }
  }
  out += ": ";
  out += rec_->message;
  return out;
}

// This overload copies the view's characters; the rvalue overload below moves the caller's string
// in.
Error make_error(ErrorCode code, std::string_view message) {
  return Error(code, std::string(message));
}
Error make_error(ErrorCode code, std::string&& message) { return Error(code, std::move(message)); }

std::string DecodeFailure::render() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::UnsupportedSchemaEncoding:
      prefix = "Unsupported schema encoding: ";
      break;
    case Kind::Decode:
      prefix = "Decode error: ";
      break;
    case Kind::Aborted:
      // Aborted carries no text, so its rendering is built from the abort record instead.
      return "decode aborted: " + render_decode_abort(abort_);
    case Kind::UnsupportedField:
      prefix = "unsupported field, message not decodable: ";
      break;
    case Kind::Json:
      prefix = "JSON error: ";
      break;
    case Kind::Protobuf:
      prefix = "Protobuf decode error: ";
      break;
  }
  std::string out(prefix);
  out += text_;
  return out;
}

Error error_from_decode_abort(const DecodeAbort& abort) {
  // Attaching the abort lets callers read the limit and required total as numbers, not only as
  // text.
  Error err(ErrorCode::resource_limit, render_decode_abort(abort));
  err.with_decode_abort(abort);
  return err;
}

// Json, Protobuf and UnsupportedSchemaEncoding fall to the default branch and keep their prefix
// through render. For example, a Json failure with text "x" becomes corrupt_input "JSON error: x".
Error error_from_batch_decode_failure(const DecodeFailure& failure) {
  using Kind = DecodeFailure::Kind;
  switch (failure.kind()) {
    case Kind::Aborted:
      return error_from_decode_abort(failure.abort());
    case Kind::Decode:
      return make_error(ErrorCode::corrupt_input, failure.text());
    case Kind::UnsupportedField:
      return make_error(ErrorCode::unsupported_materialization, failure.text());
    default:
      return make_error(ErrorCode::corrupt_input, failure.render());
  }
}

// Unlike the batch path, Decode falls to the default branch here: Decode text "bad" becomes
// corrupt_input "decode failed: Decode error: bad".
Error error_from_message_decode_failure(const DecodeFailure& failure) {
  using Kind = DecodeFailure::Kind;
  switch (failure.kind()) {
    case Kind::Aborted:
      return error_from_decode_abort(failure.abort());
    case Kind::UnsupportedField:
      return make_error(ErrorCode::unsupported_materialization, failure.text());
    case Kind::UnsupportedSchemaEncoding:
      return make_error(ErrorCode::unsupported_encoding, failure.text());
    default:
      return make_error(ErrorCode::corrupt_input, "decode failed: " + failure.render());
  }
}

// Every kind becomes unsupported_encoding, Aborted included, whose text render builds from its
// abort record.
Error error_from_schema_failure(const DecodeFailure& failure) {
  return make_error(ErrorCode::unsupported_encoding, "schema parse failed: " + failure.render());
}

}  // namespace dravik
