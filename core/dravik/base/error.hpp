// The one failure record of the core, the narrower failure that decoders and sinks report,
// and the record of a refused limit.
//
// Every fallible core operation returns `Result<T>` (`std::expected<T, Error>`). `Error` owns a
// single heap record through one pointer so the failure side of every result stays one pointer
// wide. Decoders, parsers and sinks return `DecodeResult<T>` with a `DecodeFailure`: a small
// tagged value whose kind decides how each entry point reports it, since the batch path and the
// single-message path publish different texts for the same kind. A `DecodeFailure` becomes an
// `Error` exactly once, through one of the conversions at the end of this header, and an
// `Error` is rendered for users only by `Error::render` (the binding calls nothing else), so no
// text is ever prefixed twice on its way out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik {

// Every error code, one line each; the name is also the text users see. Order is the ordinal
// seen by users; never reorder, only append.
#define DRAVIK_ERROR_CODES(X)    \
  X(invalid_configuration)       \
  X(invalid_projection)          \
  X(invalid_schema_dimension)    \
  X(unsupported_encoding)        \
  X(unsupported_mcap_layout)     \
  X(unsupported_materialization) \
  X(invalid_timestamp)           \
  X(corrupt_input)               \
  X(invalid_input)               \
  X(input_answer_mismatch)       \
  X(resource_limit)              \
  X(invalid_state)               \
  X(cancelled)                   \
  X(reserved_column_metadata)    \
  X(unknown_channel)             \
  X(ambiguous_channel)

#define DRAVIK_ERROR_CODE_ENUMERATOR_(name) name,
enum class ErrorCode : std::uint8_t { DRAVIK_ERROR_CODES(DRAVIK_ERROR_CODE_ENUMERATOR_) };
#undef DRAVIK_ERROR_CODE_ENUMERATOR_
// A term of the sum below, not an expression of its own.
#define DRAVIK_ERROR_CODE_ONE_(name) +1  // NOLINT(bugprone-macro-parentheses)
inline constexpr std::size_t kErrorCodeCount = 0 DRAVIK_ERROR_CODES(DRAVIK_ERROR_CODE_ONE_);
#undef DRAVIK_ERROR_CODE_ONE_

// The snake-case name of a code ("corrupt_input"); the text users see first in every rendering.
[[nodiscard]] std::string_view error_code_name(ErrorCode code) noexcept;

enum class AbortResource : std::uint8_t {
  materialized_row_items,
  materialized_row_bytes,
  message_value_visits,
};
[[nodiscard]] std::string_view abort_resource_label(AbortResource resource) noexcept;

// The limit a value sink refused. `required` is absent when the total that would have been
// reached does not fit 64 bits.
struct DecodeAbort {
  AbortResource resource = AbortResource::materialized_row_items;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> required;

  friend bool operator==(const DecodeAbort&, const DecodeAbort&) = default;
};
// "{resource} limit {limit} exceeded: {required} required", or "... exceeded: required total is
// not representable" without a required total.
[[nodiscard]] std::string render_decode_abort(const DecodeAbort& abort);

class Error {
 public:
  Error(ErrorCode code, std::string message);

  Error(Error&&) noexcept;
  Error& operator=(Error&&) noexcept;
  Error(const Error& other);
  Error& operator=(const Error& other);
  ~Error();

  [[nodiscard]] ErrorCode code() const noexcept;
  [[nodiscard]] const std::string& message() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> row_number() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> chunk_ordinal() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> file_offset() const noexcept;
  [[nodiscard]] std::optional<std::uint16_t> channel_id() const noexcept;
  [[nodiscard]] std::optional<std::uint16_t> schema_id() const noexcept;
  [[nodiscard]] const std::optional<std::vector<std::string>>& field_path() const noexcept;
  [[nodiscard]] const std::optional<DecodeAbort>& decode_abort() const noexcept;

  // Context attachment. Each sets one field, replacing any earlier value; usable on lvalues and
  // in chains on temporaries (`make_error(...).with_row_number(3).with_channel_id(1)`).
  Error& with_row_number(std::uint64_t v) &;
  Error& with_chunk_ordinal(std::uint64_t v) &;
  Error& with_file_offset(std::uint64_t v) &;
  Error& with_channel_id(std::uint16_t v) &;
  Error& with_schema_id(std::uint16_t v) &;
  Error& with_field_path(std::span<const std::string> path) &;
  Error& with_field_path(std::span<const std::string_view> path) &;
  Error& with_decode_abort(const DecodeAbort& abort) &;
  Error&& with_row_number(std::uint64_t v) && { return std::move(with_row_number(v)); }
  Error&& with_chunk_ordinal(std::uint64_t v) && { return std::move(with_chunk_ordinal(v)); }
  Error&& with_file_offset(std::uint64_t v) && { return std::move(with_file_offset(v)); }
  Error&& with_channel_id(std::uint16_t v) && { return std::move(with_channel_id(v)); }
  Error&& with_schema_id(std::uint16_t v) && { return std::move(with_schema_id(v)); }
  Error&& with_field_path(std::span<const std::string> p) && {
    return std::move(with_field_path(p));
  }
  Error&& with_field_path(std::span<const std::string_view> p) && {
    return std::move(with_field_path(p));
  }

  // "{code}[ row number N][ chunk N][ offset N][ channel N][ schema N][ field a.b]: {message}",
  // always in this order whatever order the context was attached in.
  [[nodiscard]] std::string render() const;

 private:
  struct Record;
  std::unique_ptr<Record> rec_;  // never null except in a moved-from Error
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] Error make_error(ErrorCode code, std::string_view message);
[[nodiscard]] Error make_error(ErrorCode code, std::string&& message);
// A literal converts equally well to both overloads above.
[[nodiscard]] inline Error make_error(ErrorCode code, const char* message) {
  return make_error(code, std::string_view(message));
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(make_error(code, std::move(message)));
}

// What decoders, schema parsers, decoder builders and sinks report. The text never carries the
// kind's prefix: `render` adds it, once.
class DecodeFailure {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedSchemaEncoding,  // no decoder here reads the schema encoding
    Decode,                     // the payload or schema is malformed
    Aborted,                    // a sink refused a charge (see `abort`)
    UnsupportedField,           // the message has a member the decoder cannot read or step over
    Json,                       // schema bytes that are not JSON
    Protobuf,                   // a payload the protobuf descriptor library refuses
  };

  DecodeFailure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  explicit DecodeFailure(const DecodeAbort& abort) : kind_(Kind::Aborted), abort_(abort) {}

  static DecodeFailure decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  // A Decode failure whose text already names the member it happened in; decoders that prefix
  // member paths pass it on unchanged, so the innermost member is the one named.
  static DecodeFailure decode_in_member(std::string text) {
    DecodeFailure failure{Kind::Decode, std::move(text)};
    failure.names_member_ = true;
    return failure;
  }
  static DecodeFailure unsupported_field(std::string text) {
    return {Kind::UnsupportedField, std::move(text)};
  }
  static DecodeFailure unsupported_schema_encoding(std::string text) {
    return {Kind::UnsupportedSchemaEncoding, std::move(text)};
  }
  static DecodeFailure protobuf(std::string text) { return {Kind::Protobuf, std::move(text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload text; empty for `Aborted`.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // Meaningful only for `Aborted`.
  [[nodiscard]] const DecodeAbort& abort() const noexcept { return abort_; }
  // True for a failure made by `decode_in_member`.
  [[nodiscard]] bool names_member() const noexcept { return names_member_; }

  // The kind's prefix and the text: "Unsupported schema encoding: {text}", "Decode error:
  // {text}", "decode aborted: {abort}", "unsupported field, message not decodable: {text}",
  // "JSON error: {text}", "Protobuf decode error: {text}".
  [[nodiscard]] std::string render() const;

 private:
  Kind kind_;
  std::string text_;
  DecodeAbort abort_;
  bool names_member_ = false;
};

template <class T>
using DecodeResult = std::expected<T, DecodeFailure>;
using DecodeStatus = DecodeResult<void>;

// resource_limit with the abort attached; the message is the abort's rendering.
[[nodiscard]] Error error_from_decode_abort(const DecodeAbort& abort);
// A payload failure on the batch path (the cursor), where context is attached afterwards:
// Aborted as above; Decode as corrupt_input with the bare text; UnsupportedField as
// unsupported_materialization with the bare text; any other kind as corrupt_input with the
// rendered failure.
[[nodiscard]] Error error_from_batch_decode_failure(const DecodeFailure& failure);
// A payload failure on the single-message path (`RosCdrCodec`): Aborted as above;
// UnsupportedField as unsupported_materialization and UnsupportedSchemaEncoding as
// unsupported_encoding, both with the bare text; any other kind as corrupt_input with
// "decode failed: {rendered failure}".
[[nodiscard]] Error error_from_message_decode_failure(const DecodeFailure& failure);
// A decoder that could not be built for a schema, on every path: unsupported_encoding with
// "schema parse failed: {rendered failure}".
[[nodiscard]] Error error_from_schema_failure(const DecodeFailure& failure);

}  // namespace dravik

// Propagates the failure of a `std::expected`-returning expression; the value, if any, is
// discarded. Use DRAVIK_TRY_ASSIGN to keep it.
#define DRAVIK_TRY(expr)                                             \
  do {                                                               \
    auto&& dravik_try_result_ = (expr);                              \
    if (!dravik_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(dravik_try_result_).error()); \
  } while (0)

#define DRAVIK_CONCAT_INNER_(a, b) a##b
#define DRAVIK_CONCAT_(a, b) DRAVIK_CONCAT_INNER_(a, b)
#define DRAVIK_TRY_ASSIGN(lhs, expr) \
  DRAVIK_TRY_ASSIGN_IMPL_(DRAVIK_CONCAT_(dravik_try_tmp_, __LINE__), lhs, expr)
// `tmp` is a name being declared and `lhs` may be a declaration (`auto x`): neither can take
// parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DRAVIK_TRY_ASSIGN_IMPL_(tmp, lhs, expr)     \
  auto tmp = (expr);                                \
  if (!tmp) [[unlikely]]                            \
    return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
