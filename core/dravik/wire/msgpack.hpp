// MessagePack message payloads ("msgpack" message encoding, whatever the schema encoding) against
// the model of their JSON Schema.
//
// The payload describes itself, as with JSON (see json.hpp): members are matched to schema fields
// by name, and the schema contributes nested struct definitions and numeric element kinds. Map
// entries are delivered in encoded order, repeated keys included; a key that is UTF-8 text gives
// its text, an integer key its decimal text, and an entry with any other key is left out. A
// string that is not valid UTF-8 and an extension value (its type code dropped) are delivered as
// bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire {

// Arrays and maps one payload may nest, the root map included.
inline constexpr std::size_t kMaxMsgpackDepth = 1024;

class MsgpackDecoder final : public wire::ChannelDecoder {
 public:
  explicit MsgpackDecoder(std::shared_ptr<const schema::MessageSchema> schema);

  // Failures (kind Decode): "invalid MessagePack message: {description}" when the payload does not
  // start with one complete value (empty, cut short, a reserved byte, nesting deeper than
  // kMaxMsgpackDepth), "MessagePack message root is not a map". Bytes after the root value are
  // ignored. Aborted when the sink refuses a charge.
  [[nodiscard]] DecodeStatus decode(wire::Bytes payload, wire::DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<wire::DecodeStatistics> statistics(wire::Bytes payload) const override;
  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return schema_.get();
  }

 private:
  std::shared_ptr<const schema::MessageSchema> schema_;
  // Per struct, its field names sorted, for matching members by name.
  std::vector<std::vector<std::pair<std::string_view, std::size_t>>> field_index_;
};

}  // namespace dravik::wire
