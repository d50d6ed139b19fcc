// Protocol Buffers rows decoded straight into the batch's value columns, the way plan_rows.hpp
// does it for fixed-layout formats: the same scan as the value decoder (protobuf_scan.hpp), then
// each member appended to its column, with no row value built in between.
//
// Only for channels whose value columns are the model's members in order, each of the type the
// mapping gives it. Members a projection leaves out are passed over when they are single
// scalars; a channel that leaves out a message or repeated member reads through the row sink,
// since what that member would cost the sink path depends on its contents. A row this path does
// not take (a payload that does not decode, text that needs repair, a row near a limit, nesting
// near the bound) is taken back out of the builders, and the caller decodes it through the row
// sink, which gives the exact outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dravik/arrow/builder.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/columnar/plan_rows.hpp"
#include "dravik/wire/protobuf_model.hpp"

namespace dravik::columnar {

class ProtobufRows final : public DirectRows {
 public:
  // One column builder as the model reaches it, or a member no column takes.
  struct Slot {
    arrow::TypeId kind = arrow::TypeId::Struct;
    arrow::ArrayBuilder* builder = nullptr;
    std::uint64_t absent = 0;    // what a null entry of the column measures
    std::vector<Slot> children;  // per member of the struct in order, or the list item
    bool skip = false;           // a single scalar no column takes
  };

  // Null when `columns` do not line up with `model`. Both must outlive the result, and the
  // columns' builders must stay the same objects.
  [[nodiscard]] static std::unique_ptr<ProtobufRows> bind(const wire::ProtoModel& model,
                                                          const ValueColumns& columns,
                                                          const DecodeLimits& limits);

  [[nodiscard]] std::optional<std::uint64_t> append(ValueColumns& columns,
                                                    wire::Bytes payload) override;

 private:
  ProtobufRows(const wire::ProtoModel& model, const DecodeLimits& limits)
      : model_(model), limits_(limits) {}

  const wire::ProtoModel& model_;
  const DecodeLimits limits_;
  Slot root_;  // the root message: its children are the value columns
};

}  // namespace dravik::columnar
