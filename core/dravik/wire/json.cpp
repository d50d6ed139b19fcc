/*
 * Decodes a JSON payload by parsing it into a simdjson DOM and handing the root object to the
 * shared self-describing walk. JsonTree is the adapter that answers the walk's questions about
 * kinds, scalars, arrays and object members. The decoder reuses one parser across payloads under a
 * try-lock and falls back to a per-call parser when that one is busy. It drops the kept parser
 * after a payload that grew it past 16 MiB.
 */
#include "dravik/wire/json.hpp"

#include <string>

#include "dravik/base/json_reader.hpp"
#include "dravik/wire/self_describing.hpp"

namespace dravik::wire {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Adapter read by SelfDescribingWalk: each static function takes a DOM element and reports one
// fact about it, so the walk never calls simdjson itself.
struct JsonTree {
  using Value = element;
  using Member = base::JsonMember;

  static detail::ValueKind kind(const Value& v) {
    using detail::ValueKind;
    switch (v.type()) {
      case element_type::NULL_VALUE:
        return ValueKind::Null;
      case element_type::BOOL:
        return ValueKind::Bool;
      case element_type::INT64:
        return ValueKind::Int;
      case element_type::UINT64:
        return ValueKind::UInt;
      case element_type::DOUBLE:
        return ValueKind::Float;
      case element_type::STRING:
        return ValueKind::String;
      case element_type::ARRAY:
        return ValueKind::Array;
      case element_type::OBJECT:
        return ValueKind::Map;
    }
    // Any element type not listed above reads as Null.
    return ValueKind::Null;
  }
  // Only called for values of the matching kind.
  static bool boolean(const Value& v) { return v.get_bool().value_unsafe(); }
  static std::int64_t int64(const Value& v) { return v.get_int64().value_unsafe(); }
  static std::uint64_t uint64(const Value& v) { return v.get_uint64().value_unsafe(); }
  static double float64(const Value& v) { return v.get_double().value_unsafe(); }
  static std::string_view text(const Value& v) { return v.get_string().value_unsafe(); }

  static std::uint64_t array_size(const Value& v) {
    const auto array = v.get_array().value_unsafe();
    // The DOM saturates its stored size; count such arrays one by one.
    std::uint64_t n = array.size();
    // Counting walks every element once, so only arrays whose stored size reached this bound pay
    // for it.
    if (n < 0xffffff) return n;
    n = 0;
    for ([[maybe_unused]] element e : array) ++n;
    return n;
  }
  template <class Fn>
  static DecodeStatus for_each(const Value& v, Fn&& fn) {
    // A named copy: the array inside the temporary result would not outlive a range-for.
    const simdjson::dom::array array = v.get_array().value_unsafe();
    // DRAVIK_TRY returns the first failure from fn, so a refused charge stops the iteration at
    // that element.
    for (element e : array) DRAVIK_TRY(fn(e));
    return {};
  }
  static std::uint64_t members(const Value& v, std::vector<Member>& out) {
    // Fills `out` with the object's members in sorted key order and returns how many there are.
    base::sorted_json_members(v.get_object().value_unsafe(), out);
    return out.size();
  }
  static std::string_view key(const Member& m) { return m.key; }
  static const Value& value(const Member& m) { return m.value; }
};

}  // namespace

// The name index is built once per decoder, so each payload matches members without sorting field
// names again.
JsonDecoder::JsonDecoder(std::shared_ptr<const schema::MessageSchema> schema)
    : schema_(std::move(schema)), field_index_(detail::index_fields(*schema_)) {}

// Defined here, where simdjson::dom::parser is complete, so the unique_ptr member can destroy it.
JsonDecoder::~JsonDecoder() = default;

DecodeStatus JsonDecoder::decode(wire::Bytes payload, wire::DecodeSink& sink) const {
  // try_to_lock never waits: a thread that finds the kept parser busy parses with `own` instead of
  // blocking.
  std::unique_lock lock(parser_mutex_, std::try_to_lock);
  simdjson::dom::parser own;
  simdjson::dom::parser* parser = &own;
  if (lock.owns_lock()) {
    if (!parser_) parser_ = std::make_unique<simdjson::dom::parser>();
    parser = parser_.get();
  }
  // `root` and every element the walk reads point into the parser's buffers, so the parser must
  // stay untouched until the walk returns.
  auto root = base::parse_json_document(
      *parser, {reinterpret_cast<const char*>(payload.data()), payload.size()});
  if (!root) return std::unexpected(DecodeFailure::decode("invalid JSON message: " + root.error()));
  if (root->type() != element_type::OBJECT) {
    return std::unexpected(DecodeFailure::decode("JSON message root is not an object"));
  }
  detail::SelfDescribingWalk<JsonTree> walk(*schema_, field_index_, sink);
  // The walk must finish before the kept parser may be released below, because its elements borrow
  // that parser's memory.
  DecodeStatus status = walk.root(*root);
  // A huge payload leaves big buffers behind; do not keep them for the next one.
  if (lock.owns_lock() && parser_->capacity() > (std::size_t{16} << 20)) parser_.reset();
  return status;
}

DecodeResult<wire::DecodeStatistics> JsonDecoder::statistics(wire::Bytes payload) const {
  wire::StatisticsSink sink;
  // Runs the full decode into a sink that only counts; a decode failure is returned in place of
  // statistics.
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::wire
