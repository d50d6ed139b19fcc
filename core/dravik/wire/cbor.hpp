// CBOR message payloads ("cbor" message encoding, whatever the schema encoding) against the model
// of their JSON Schema.
//
// The payload describes itself, as with JSON and MessagePack (see json.hpp and msgpack.hpp):
// members are matched to schema fields by name, and the schema contributes nested struct
// definitions and numeric element kinds. Map entries are delivered in encoded order, repeated
// keys included; a key that is UTF-8 text gives its text, an integer key its decimal text, and an
// entry with any other key is left out. Indefinite-length strings, arrays and maps read as their
// definite-length forms. A byte string, and a text string that is not valid UTF-8, are delivered
// as bytes. Half, single and double floats are floats; false, true, null and undefined are
// booleans and null, and every other simple value is null. Tags are read as the item they wrap,
// with these exceptions: bignums (tags 2 and 3) are integers when they fit 64 bits and floats
// otherwise, as JSON reads integers beyond 64 bits; decimal fractions and bigfloats (tags 4 and 5)
// over two integers are the float they denote.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire {

// Arrays, maps and tags one payload may nest, the root map included.
inline constexpr std::size_t kMaxCborDepth = 1024;

class CborDecoder final : public wire::ChannelDecoder {
 public:
  explicit CborDecoder(std::shared_ptr<const schema::MessageSchema> schema);
  ~CborDecoder() override;

  // Failures (kind Decode): "invalid CBOR message: {description}" when the payload does not start
  // with one well-formed item (empty, cut short, reserved additional information, a break outside
  // an indefinite-length item, a chunk of an indefinite-length string that is not a definite
  // string of the same type, nesting deeper than kMaxCborDepth), "CBOR message root is not a
  // map". Bytes after the root item are ignored. Aborted when the sink refuses a charge.
  // Safe to call from several threads at once.
  [[nodiscard]] DecodeStatus decode(wire::Bytes payload, wire::DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<wire::DecodeStatistics> statistics(wire::Bytes payload) const override;
  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return schema_.get();
  }

  struct Scratch;

 private:
  std::shared_ptr<const schema::MessageSchema> schema_;
  // Per struct, its field names sorted, for matching members by name.
  std::vector<std::vector<std::pair<std::string_view, std::size_t>>> field_index_;
  // The parsed tree's storage, kept between payloads so it is reused; a call that finds it busy
  // (another thread decoding with the same decoder) uses storage of its own.
  mutable std::mutex scratch_mutex_;
  mutable std::unique_ptr<Scratch> scratch_;
};

}  // namespace dravik::wire
