// JSON message payloads ("jsonschema" and "json" schema encodings) against the model of their
// JSON Schema.
//
// The payload describes itself: members are matched to schema fields by name, a member the schema
// does not know is delivered by its own JSON type, a field the payload lacks delivers nothing, and
// scalars are never converted to the field's type. The schema contributes the struct definitions
// of nested objects and the element kind of numeric arrays: an array whose field has a numeric
// element kind is delivered as one numeric array when every element converts to that kind, and
// as a list otherwise. Objects are delivered in ascending byte order of their keys; of a key given
// twice only the last value is delivered.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/sink.hpp"

namespace simdjson::dom {
class parser;
}

namespace dravik::wire {

class JsonDecoder final : public wire::ChannelDecoder {
 public:
  explicit JsonDecoder(std::shared_ptr<const schema::MessageSchema> schema);
  ~JsonDecoder() override;

  // Failures (kind Decode): "invalid JSON message: {description}" for a payload that is not one
  // JSON document (syntax, trailing text, invalid UTF-8, nesting deeper than 1024, empty),
  // "JSON message root is not an object". Aborted when the sink refuses a charge.
  [[nodiscard]] DecodeStatus decode(wire::Bytes payload, wire::DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<wire::DecodeStatistics> statistics(wire::Bytes payload) const override;
  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return schema_.get();
  }

 private:
  std::shared_ptr<const schema::MessageSchema> schema_;
  // Per struct, its field names sorted, for matching members by name.
  std::vector<std::vector<std::pair<std::string_view, std::size_t>>> field_index_;
  // One parser kept between payloads so its buffers are reused; a call that finds it busy (another
  // thread decoding with the same decoder) parses with a parser of its own.
  mutable std::mutex parser_mutex_;
  mutable std::unique_ptr<simdjson::dom::parser> parser_;
};

}  // namespace dravik::wire
