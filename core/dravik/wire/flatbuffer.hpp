// FlatBuffers payloads ("flatbuffer" message encoding) against the model of their reflection
// schema (flatbuffer_schema.hpp), delivered to a sink like every other wire format: members in
// declaration order, so rows, projection and Arrow columns work as for the other encodings.
//
// Every payload is verified while it is walked, with the checks of the FlatBuffers verifier:
// each offset, vtable, table, string and vector inside the buffer, offsets and scalars aligned
// relative to the buffer's start, strings terminated, tables nested at most 64 deep and at most
// a million tables per message. The walk reads nothing before checking it and allocates nothing
// per value: scalar vectors go to the sink as borrowed numeric arrays.
//
// Absent members: scalars read as the schema's default (null for optional scalars); strings,
// tables, structs and vectors are left out of the row (null in a column). A union is always a
// struct: its tag (0 when absent) and the one variant present.
#pragma once

#include <memory>

#include "dravik/schema/flatbuffer_schema.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire {

class FlatbufferDecoder final : public wire::ChannelDecoder {
 public:
  explicit FlatbufferDecoder(std::shared_ptr<const schema::FlatbufferModel> model);

  // Failures (kind Decode): "invalid FlatBuffers message: {description}", where the description
  // names the member whose offset, table, string or vector is out of the buffer or misaligned,
  // or the nesting or table-count bound passed; the nesting bound of walk.hpp; Aborted when the
  // sink refuses a charge.
  [[nodiscard]] DecodeStatus decode(wire::Bytes payload, wire::DecodeSink& sink) const override;
  [[nodiscard]] DecodeResult<wire::DecodeStatistics> statistics(wire::Bytes payload) const override;
  [[nodiscard]] const schema::MessageSchema* model() const noexcept override {
    return &model_->schema;
  }

 private:
  std::shared_ptr<const schema::FlatbufferModel> model_;
};

// Parses the schema (parse_flatbuffer_schema, whose failures it returns) and builds the decoder;
// `message_encodings` is left for the dispatch to fill.
[[nodiscard]] DecodeResult<BuiltDecoder> build_flatbuffer_decoder(
    std::span<const std::uint8_t> schema_data, std::string_view schema_name);

}  // namespace dravik::wire
