// ROS 1 serialized payloads against a schema model.
//
// The wire form is little-endian and unpadded, with no header: the payload starts with the root
// struct's first field. Strings and sequences carry a 32-bit count; fixed arrays carry none.
//
// Truncation follows the sink's `strict_members` answer, asked once per payload. Strict: every
// missing byte fails the message. Lenient: a payload that stops early is a message whose trailing
// fields are absent; scalar, string, time, struct and fixed-array values past the end are left
// out, while a sequence count is still required.
//
// The decoder holds no state between payloads; one instance serves any number of them, also from
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/plan.hpp"
#include "dravik/wire/sink.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire {

// Struct and list levels a single payload may nest. A self-referencing model handed to the
// single-message path (no schema limit runs there) would otherwise recurse without end.
inline constexpr std::uint32_t kMaxRos1Nesting = walk::kMaxNesting;

// Fixed arrays of values that occupy no bytes are not limited by the payload's length, so a
// declared count above both the bytes left and this many elements is refused.
inline constexpr std::uint64_t kMaxRos1EmptyRun = 256;

class Ros1Decoder final : public ChannelDecoder {
 public:
  explicit Ros1Decoder(std::shared_ptr<const schema::MessageSchema> schema);

  // Failures: Decode for truncated or inconsistent payloads ("field '{name}' ends before its
  // value is complete: ...", "truncated array-length prefix for '{name}'", "array '{name}'
  // length {n} > remaining {r} bytes — decoder lost sync", "array '{name}' size overflow",
  // "array '{name}' extends past payload end: ...", and the nesting and empty-run bounds above),
  // UnsupportedField "wstring", Aborted when the sink refuses a charge. Bytes after the root
  // struct are ignored.
  [[nodiscard]] DecodeStatus decode(Bytes payload, DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<DecodeStatistics> statistics(Bytes payload) const override;
  [[nodiscard]] const plan::Plan* plan() const noexcept override { return plan_.get(); }

  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return schema_.get();
  }

 private:
  std::shared_ptr<const schema::MessageSchema> schema_;
  std::unique_ptr<const plan::Plan> plan_;  // null when the schema needs the full walk
  // Per struct: true when a value of it may occupy no payload bytes (`structs_may_be_empty`).
  std::vector<std::uint8_t> may_be_empty_;
};

}  // namespace dravik::wire
