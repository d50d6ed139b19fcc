// CDR payloads (XCDR1 and XCDR2, every encapsulation of DDS-XTypes) against a schema model.
//
// The payload is the whole MCAP message: a 4-byte encapsulation header (big-endian identifier,
// then two option bytes that are ignored) followed by the body. Alignment is relative to the
// start of the body, and restarts at 0 inside every delimited struct body, mutable member and
// XCDR1 optional member. 64-bit values align to 8 in XCDR2 bodies as well.
//
// The decoder holds no state between payloads; one instance serves any number of them, also
// from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dravik/schema/model.hpp"
#include "dravik/wire/plan.hpp"
#include "dravik/wire/sink.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire {

// Struct, union and list levels a single payload may nest.
inline constexpr std::uint32_t kMaxCdrNesting = walk::kMaxNesting;

struct CdrOptions {
  // ROS 2 serializes a message type without fields as one placeholder byte (its IDL form gets a
  // uint8 member so that the struct is not empty). Set for models parsed from ROS 2 message
  // definitions: the byte is read and not delivered. IDL-defined empty structs take no bytes.
  bool empty_struct_placeholder = false;
};

class CdrDecoder final : public ChannelDecoder {
 public:
  explicit CdrDecoder(std::shared_ptr<const schema::MessageSchema> schema, CdrOptions options = {});

  // Failures: Decode for malformed payloads (texts name the byte offset within the window that
  // failed), UnsupportedField for "wstring", "@autoid(HASH)" and unions that cannot be stepped
  // over, Aborted when the sink refuses a charge.
  [[nodiscard]] DecodeStatus decode(Bytes payload, DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<DecodeStatistics> statistics(Bytes payload) const override;
  [[nodiscard]] const plan::Plan* plan() const noexcept override { return plan_.get(); }

  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return schema_.get();
  }

 private:
  std::shared_ptr<const schema::MessageSchema> schema_;
  std::unique_ptr<const plan::Plan> plan_;  // null when the schema needs the full walk
  CdrOptions options_;
  // Per struct: true when a value of it may occupy no payload bytes (`structs_may_be_empty`).
  std::vector<std::uint8_t> may_be_empty_;
};

}  // namespace dravik::wire
