// Rows decoded by a flattened plan (wire/plan.hpp) straight into the batch's value columns,
// without building a row value first.
//
// Only for channels whose value columns are the plan's members, in order, each of the type the
// Arrow mapping gives it; members a projection left out are decoded and dropped. A row is taken in
// two passes over its payload: `measure` finds what the row adds to the batch and whether it stays
// within the row limits, `append` then appends it. Whatever this path does not take (a payload
// the plan refuses, a row near a limit) the caller decodes through the row sink, which gives the
// exact outcome; so for every row this path takes, its bytes and values are exactly what the
// sink path would give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dravik/arrow/builder.hpp"
#include "dravik/batch/config.hpp"
#include "dravik/decode/arrow_batch.hpp"
#include "dravik/decode/wire/plan.hpp"

namespace dravik::decode {

class PlanRows {
 public:
  // One column builder as the plan reaches it, or a member no column takes.
  struct Slot {
    arrow::TypeId kind = arrow::TypeId::Struct;
    arrow::ArrayBuilder* builder = nullptr;
    std::vector<Slot> children;  // per member of the plan's struct in order, or the list item
    std::uint32_t list = 0;      // List: index into the per-row pending item counts
    bool skip = false;           // read and dropped, with everything beneath it
  };

  // Null when `columns` do not line up with `plan`. Both must outlive the result, and the
  // columns' builders must stay the same objects.
  [[nodiscard]] static std::unique_ptr<PlanRows> bind(const wire::plan::Plan& plan,
                                                      const ValueColumns& columns,
                                                      const batch::DecodeLimits& limits);

  // The row's bytes in the value columns, or absent when this path does not take the row.
  [[nodiscard]] std::optional<std::uint64_t> measure(wire::Bytes payload);

  // Appends a row `measure` took, with the columns unchanged since. Fails with `invalid_state`
  // only if that promise was broken.
  [[nodiscard]] Status append(ValueColumns& columns, wire::Bytes payload);

 private:
  PlanRows(const wire::plan::Plan& plan, const batch::DecodeLimits& limits)
      : plan_(plan), limits_(limits) {}

  const wire::plan::Plan& plan_;
  const batch::DecodeLimits limits_;
  Slot root_;                          // a Struct whose children are the value columns
  std::vector<std::int64_t> pending_;  // per List slot: items the row being measured adds
};

}  // namespace dravik::decode
