// A Protocol Buffers message type as a schema model, plus what the model cannot say about the wire
// form (field numbers, varint or fixed encoding, zigzag, presence), which the protobuf wire
// decoder reads beside it.
//
// Mapping: int32/sint32/sfixed32 and enums to Int32, uint32/fixed32 to UInt32, the same for 64
// bits; float, double, bool; string to String; bytes to Bytes; messages to structs (Timestamp and
// Duration too: {seconds: Int64, nanos: Int32}, which a schema_field timestamp reads); repeated
// fields to sequences; maps to sequences of {key, value} structs (the map entry message). Members
// with presence (proto2 optional and required, proto3 optional, oneof members, message fields)
// are marked optional: absent, they are null. Members without it read as their default.
//
// Recursive types are cut: a message field whose type already encloses it
// `kMaxProtobufRecursion` times becomes Bytes, holding the nested message's raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/schema/model.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace dravik::wire {

// How many times a message type may enclose itself before the next occurrence is kept as raw
// bytes. Four levels hold the recursive shapes seen in practice (trees of a few levels, JSON-like
// values) while a type that recurses twice per level still expands to a few dozen structs.
inline constexpr int kMaxProtobufRecursion = 4;

// The largest model one descriptor may expand to; a type graph that branches at every level of
// recursion could otherwise expand exponentially before the cut.
inline constexpr std::size_t kMaxProtobufStructs = 4096;

// How a member's values are encoded on the wire.
enum class ProtoWire : std::uint8_t {
  Int32,  // varint, truncated to 32 bits (also enums)
  Int64,
  UInt32,
  UInt64,
  SInt32,  // zigzag varints
  SInt64,
  Bool,
  Fixed32,
  Fixed64,
  SFixed32,
  SFixed64,
  Float,
  Double,
  String,
  Bytes,    // bytes fields and messages cut at the recursion bound
  Message,  // a nested message: the model field's struct
};

struct ProtoMember {
  std::uint32_t number = 0;
  ProtoWire wire = ProtoWire::Int32;
  bool repeated = false;
  bool presence = false;  // absent reads as null rather than the default
  bool map = false;       // a map field: repeated entry messages, one per key once scanned
  // 1 + the index in ProtoStruct::oneofs of the oneof holding this member; 0 for none.
  std::uint32_t oneof = 0;
};

// Per struct of the model, its members in the model's field order, and a field-number lookup.
struct ProtoStruct {
  std::vector<ProtoMember> members;
  // index + 1 of the member with each number below its size; 0 for no member. Numbers at or
  // above it are looked up in `sparse`.
  std::vector<std::uint16_t> dense;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sparse;  // (number, index), ascending
  // The member indices of each oneof (proto3 `optional` members, a oneof of one, are left out:
  // nothing can displace them).
  std::vector<std::vector<std::uint32_t>> oneofs;

  // The index of the member numbered `number`, or -1.
  [[nodiscard]] std::int64_t find(std::uint32_t number) const noexcept;
};

struct ProtoModel {
  schema::MessageSchema schema;
  std::vector<ProtoStruct> structs;  // parallel to schema.structs
};

// Failures (kind Decode): "the protobuf type {name} expands to more than 4096 structs".
[[nodiscard]] DecodeResult<ProtoModel> protobuf_model(const google::protobuf::Descriptor& root);

}  // namespace dravik::wire
