// Columns for channels without a schema whose payloads describe themselves ("json", "msgpack",
// "cbor"): the schema model inferred from sample payloads, for the self-describing decoders to
// read every message against, as if a JSON Schema had given it.
//
// Each payload is decoded with its encoding's decoder over the empty model and its value tree is
// merged into a tree of the kinds seen at each member path. The model then types each field:
//   - integers only: Int64 (UInt64 when an integer beyond the int64 range and no negative one
//     was seen); integers and floats: Float64; booleans only: Bool; text only: String; byte
//     strings only: Bytes;
//   - maps: a struct with the union of their members, in the order first seen (a JSON payload's
//     members arrive in byte order of their keys, so for JSON that order is byte order);
//   - arrays: a sequence of the union of their elements' kinds, nested arrays as nested
//     sequences;
//   - any other mix of scalar kinds (an integer and a string, say): String, so the text
//     survives and the other values read as null; a map among other kinds makes a struct, an
//     array among scalars a sequence, and the values of other kinds read as null;
//   - a member only ever null, or only ever an empty array, has no field: its values are left
//     out, as are those of members the sample never saw.
// Every field is optional; every struct is Final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire {

class SchemaInference {
 public:
  // For "json", "msgpack" or "cbor" payloads. Fails with UnsupportedSchemaEncoding for any other
  // message encoding.
  [[nodiscard]] static DecodeResult<SchemaInference> create(std::string_view message_encoding);

  // Merges one payload's value into the inferred tree. Failures are the decoder's (a payload that
  // is not one message of the encoding, a root that is not a map); the tree is unchanged by a
  // payload that fails.
  [[nodiscard]] DecodeStatus add(Bytes payload);

  // Payloads merged so far.
  [[nodiscard]] std::uint64_t count() const noexcept { return count_; }

  // The model of everything merged so far (an empty root struct before any payload).
  [[nodiscard]] schema::MessageSchema model() const;

  // The encoding's decoder over model(), without a direct binding.
  [[nodiscard]] BuiltDecoder decoder() const;

  // One node of the inferred tree: the kinds a member path held, and its members and elements.
  struct Node {
    std::uint16_t seen = 0;  // bits of Seen
    // Members in the order first seen; `member_index` finds them by name.
    std::vector<std::pair<std::string, std::size_t>> members;
    std::map<std::string, std::size_t, std::less<>> member_index;
    std::size_t element = 0;  // 0: none yet (node 0 is the root, never an element)
  };
  enum Seen : std::uint16_t {
    kNull = 1,
    kBool = 2,
    kInt = 4,           // within the int64 range
    kNegative = 8,      // an integer below zero
    kBigUnsigned = 16,  // above the int64 range
    kFloat = 32,
    kString = 64,
    kBytes = 128,
    kMap = 256,
    kArray = 512,
  };

 private:
  explicit SchemaInference(std::shared_ptr<const ChannelDecoder> decoder)
      : decoder_(std::move(decoder)), nodes_(1) {}

  std::shared_ptr<const ChannelDecoder> decoder_;  // over the empty model
  std::vector<Node> nodes_;                        // nodes_[0] is the root map
  std::uint64_t count_ = 0;
};

}  // namespace dravik::wire
