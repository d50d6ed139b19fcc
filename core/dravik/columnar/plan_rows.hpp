// Rows decoded by a flattened plan (wire/plan.hpp) straight into the batch's value columns,
// without building a row value first.
//
// Only for channels whose value columns are the plan's members, in order, each of the type the
// Arrow mapping gives it; members a projection left out are decoded and dropped. A row is taken in
// one pass over its payload that appends it and adds up what it costs; a row this path does not
// take (a payload the plan refuses, a row near a limit) is taken back out of the builders, and
// the caller decodes it through the row sink, which gives the exact outcome. So for every row
// this path takes, its bytes and values are exactly what the sink path would give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dravik/arrow/builder.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/wire/plan.hpp"

namespace dravik::columnar {

// A decoder's path from payload straight into the value columns. It takes a row only when the
// row sink path would give exactly the same entries and bytes, and otherwise leaves the columns
// as they were, so the caller can always fall back to that path.
class DirectRows {
 public:
  virtual ~DirectRows() = default;

  // Appends the row and returns its bytes in the value columns; or, when this path does not take
  // the row, takes back whatever of it was appended and returns absent.
  [[nodiscard]] virtual std::optional<std::uint64_t> append(ValueColumns& columns,
                                                            wire::Bytes payload) = 0;

  // Takes back the row `append` appended last (it did not fit the batch, or was not wanted).
  void take_back(ValueColumns& columns);

 protected:
  // Notes every value column's length before a row.
  void mark(const ValueColumns& columns);
  // Truncates every value column to its length before the last row.
  void restore(ValueColumns& columns) const;
  // What a row the direct path appended costs: its bytes in the value columns, and at least what
  // the row sink would charge it.
  struct RowCost {
    std::uint64_t arrow = 0;
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    std::uint64_t visits = 0;
  };
  // Keeps the row just appended when the path `took` it within every row limit, so the sink path
  // would not have refused it either: its charges only grow, and each list's precheck asks for no
  // more than the list's items then take. Otherwise takes the row back out.
  std::optional<std::uint64_t> settle(ValueColumns& columns, bool took, const RowCost& cost,
                                      const DecodeLimits& limits);

 private:
  std::vector<std::int64_t> lengths_;  // per value column: its length before the last row
};

class PlanRows final : public DirectRows {
 public:
  // One column builder as the plan reaches it, or a member no column takes.
  struct Slot {
    arrow::TypeId kind = arrow::TypeId::Struct;
    arrow::ArrayBuilder* builder = nullptr;
    std::vector<Slot> children;  // per member of the plan's struct in order, or the list item
    bool skip = false;           // read and dropped, with everything beneath it
  };

  // Null when `columns` do not line up with `plan`. Both must outlive the result, and the
  // columns' builders must stay the same objects.
  [[nodiscard]] static std::unique_ptr<PlanRows> bind(const wire::plan::Plan& plan,
                                                      const ValueColumns& columns,
                                                      const DecodeLimits& limits);

  [[nodiscard]] std::optional<std::uint64_t> append(ValueColumns& columns,
                                                    wire::Bytes payload) override;

 private:
  PlanRows(const wire::plan::Plan& plan, const DecodeLimits& limits)
      : plan_(plan), limits_(limits) {}

  const wire::plan::Plan& plan_;
  const DecodeLimits limits_;
  Slot root_;  // a Struct whose children are the value columns
};

}  // namespace dravik::columnar
