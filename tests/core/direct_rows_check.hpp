// The check every direct row path (plan_rows.hpp, protobuf_rows.hpp) must pass against the row
// sink path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/columnar/plan_rows.hpp"
#include "dravik/columnar/projection.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "dravik/wire/materialize.hpp"
#include "test_support.hpp"

namespace dravik::testing {

// Every payload through a direct path (`bind` makes it over the columns) and through the row
// sink: whatever the direct path takes, the sink path takes too, with the same row bytes, and the
// batches built from the taken rows are identical to the byte. Returns how many rows the direct
// path took.
template <class Bind>
std::size_t expect_same_batches(const wire::ChannelDecoder& decoder,
                                const schema::MessageSchema& model,
                                const std::vector<std::vector<std::uint8_t>>& payloads,
                                const DecodeLimits& limits, const columnar::ProjectionTree* tree,
                                Bind bind) {
  using namespace dravik::wire;
  using namespace dravik::columnar;
  auto selected = schema::value_fields_of(model, tree ? &tree->selected_paths() : nullptr);
  EXPECT_TRUE(selected);
  if (!selected) return 0;
  const std::vector<arrow::Field> fields = std::move(*selected);
  ValueColumns fast = make_builders(fields);
  ValueColumns slow = make_builders(fields);
  std::unique_ptr<DirectRows> rows = bind(fast);
  EXPECT_NE(rows, nullptr);
  if (!rows) return 0;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    SCOPED_TRACE("payload " + std::to_string(k));
    const auto& payload = payloads[k];
    // A row the plan does not take must leave the columns as they were; the batches compared at
    // the end show it.
    const auto measured = rows->append(fast, payload);
    wire::MaterializingSink sink = row_sink(tree, limits);
    const bool decoded = decoder.decode(payload, sink).has_value();
    auto viewed = sink.view();
    if (!decoded || std::holds_alternative<DecodeAbort>(viewed)) {
      EXPECT_FALSE(measured) << "the plan took a row the sink path refuses";
      if (measured) rows->take_back(fast);
      continue;
    }
    const wire::MaterializedValue& value = *std::get<const wire::MaterializedValue*>(viewed);
    const auto slow_measured = measure_row(slow, value);
    if (!slow_measured) {
      EXPECT_FALSE(measured) << "the plan took a row batch assembly refuses";
      if (measured) rows->take_back(fast);
      continue;
    }
    if (!measured) continue;  // left to the sink path, as is its right
    EXPECT_EQ(*measured, *slow_measured);
    if (k % 5 == 4) {
      // As for a row that does not fit the batch: taken back, and kept out of both batches.
      rows->take_back(fast);
      continue;
    }
    EXPECT_TRUE(append_row(slow, value));
    ++taken;
  }
  EXPECT_EQ(fast.rows(), static_cast<std::int64_t>(taken));
  std::vector<std::uint64_t> numbers(taken);
  std::vector<std::optional<std::int64_t>> stamps(taken);
  auto schema = make_batch_schema(fields, "t", "r");
  auto a = finish_batch(fast, numbers, stamps, *schema);
  auto b = finish_batch(slow, numbers, stamps, *schema);
  EXPECT_TRUE(a && b);
  if (a && b) {
    for (std::size_t k = 0; k < (*a)->columns().size(); ++k) {
      expect_same_array(*(*a)->columns()[k], *(*b)->columns()[k], "column " + std::to_string(k));
    }
  }
  return taken;
}

// The valid payload many times over, its prefixes and damaged copies.
inline std::vector<std::vector<std::uint8_t>> with_damage(
    const std::vector<std::uint8_t>& payload) {
  std::vector<std::vector<std::uint8_t>> out(3, payload);
  for (std::size_t n = 0; n < payload.size(); n += 3)
    out.emplace_back(payload.begin(), payload.begin() + n);
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    auto damaged = payload;
    damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    out.push_back(std::move(damaged));
  }
  out.push_back(payload);
  return out;
}

}  // namespace dravik::testing
