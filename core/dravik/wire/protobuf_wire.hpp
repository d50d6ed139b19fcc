// Protocol Buffers payloads against a protobuf model (protobuf_model.hpp), delivered to a sink
// like every other wire format: members in declaration order, so rows, projection and Arrow
// columns work as for CDR or ROS 1.
//
// The wire form puts fields in any order and lets repeated fields interleave, so each message is
// read in two steps: a scan that records where every field's occurrences are (borrowed
// positions, no copies), then a walk of the model that delivers each member from its
// occurrences. The last occurrence of a singular field wins, as the format says, and a singular
// message field met more than once is their merge. Within a oneof the member met last is the
// one set: the others read as absent, and a message member merges only its occurrences after
// the last one of another member. Repeated numbers are accepted packed and unpacked, also mixed,
// and delivered as one numeric array. Unknown fields are skipped.
//
// Absent members: those with presence are left out of the row (null in a column); the others
// read as their type's default (0, false, "", empty bytes, an empty list, a message of defaults).
#pragma once

#include <memory>

#include "dravik/wire/protobuf_model.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire {

class ProtobufWireDecoder final : public wire::ChannelDecoder {
 public:
  explicit ProtobufWireDecoder(ProtoModel model);

  // Failures (kind Decode, corrupt_input in a batch), each naming the member path: "protobuf
  // field '{path}': {what}" where what is a varint longer than ten bytes or cut off, a length or
  // fixed-width value past the end of its message, a wire type the member's type does not take,
  // a group, an invalid wire type or field number 0, a packed run whose length is not a multiple
  // of its element width; the nesting bound of walk.hpp; Aborted when the sink refuses a charge.
  [[nodiscard]] DecodeStatus decode(wire::Bytes payload, wire::DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<wire::DecodeStatistics> statistics(wire::Bytes payload) const override;
  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return &model_.schema;
  }
  [[nodiscard]] const ProtoModel& proto_model() const noexcept { return model_; }

 private:
  ProtoModel model_;
};

}  // namespace dravik::wire
