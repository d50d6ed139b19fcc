// Rows decoded by a plan straight into batch columns must give the very batches rows decoded
// through the row sink give, for every row the plan takes; rows near a limit, and columns that do
// not line up, stay with the sink path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dravik/decode/arrow_batch.hpp"
#include "dravik/decode/plan_rows.hpp"
#include "dravik/decode/projection.hpp"
#include "dravik/decode/schema/arrow_schema.hpp"
#include "dravik/decode/dispatch.hpp"
#include "plan_samples.hpp"
#include "test_support.hpp"

namespace dravik::decode {
namespace {

using dravik::testing::as_bytes;
using dravik::testing::build;
using dravik::testing::expect_same_array;
using dravik::testing::idl_payload;
using dravik::testing::kIdlDefinition;
using dravik::testing::kRos1Definition;
using dravik::testing::kRos2Definition;
using dravik::testing::ros1_payload;
using dravik::testing::ros2_body;
using wire::ChannelDecoder;
using wire::MaterializedValue;
using wire::MaterializingSink;

struct Channel {
  std::shared_ptr<const ChannelDecoder> decoder;
  schema::MessageSchema model;
  std::vector<arrow::Field> fields;
};

Channel channel(std::string_view schema_encoding, std::string_view message_encoding,
                std::string_view text, std::string_view name = "M") {
  Channel c{build(schema_encoding, message_encoding, text, name), {}, {}};
  EXPECT_NE(c.decoder->model(), nullptr);
  c.model = *c.decoder->model();
  auto fields = schema::value_fields_of(c.model, nullptr);
  EXPECT_TRUE(fields);
  c.fields = std::move(*fields);
  return c;
}

// Every payload through both paths: whatever the plan takes, the sink path takes too, with the
// same row bytes, and the batches built from the taken rows are identical to the byte. Returns
// how many rows the plan took.
std::size_t expect_same_batches(const Channel& c,
                                const std::vector<std::vector<std::uint8_t>>& payloads,
                                const DecodeLimits& limits,
                                const ProjectionTree* tree = nullptr) {
  std::vector<arrow::Field> fields = c.fields;
  if (tree != nullptr) {
    auto projected = schema::value_fields_of(c.model, &tree->selected_paths());
    EXPECT_TRUE(projected);
    if (!projected) return 0;
    fields = std::move(*projected);
  }
  ValueColumns fast = make_builders(fields);
  ValueColumns slow = make_builders(fields);
  auto rows = PlanRows::bind(*c.decoder->plan(), fast, limits);
  EXPECT_NE(rows, nullptr);
  if (!rows) return 0;
  std::size_t taken = 0;
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    SCOPED_TRACE("payload " + std::to_string(k));
    const auto& payload = payloads[k];
    // A row the plan does not take must leave the columns as they were; the batches compared at
    // the end show it.
    const auto measured = rows->append(fast, payload);
    MaterializingSink sink = row_sink(tree, limits);
    const bool decoded = c.decoder->decode(payload, sink).has_value();
    auto viewed = sink.view();
    if (!decoded || std::holds_alternative<DecodeAbort>(viewed)) {
      EXPECT_FALSE(measured) << "the plan took a row the sink path refuses";
      if (measured) rows->take_back(fast);
      continue;
    }
    const MaterializedValue& value = *std::get<const MaterializedValue*>(viewed);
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
std::vector<std::vector<std::uint8_t>> with_damage(const std::vector<std::uint8_t>& payload) {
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

TEST(PlanRowsTest, RowsFromThePlanBuildTheSameBatchesAsRowsFromTheSink) {
  const auto limits = native_limits();
  struct Case {
    std::string_view schema_encoding, message_encoding, text;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Case> cases = {
      {"ros2msg", "cdr", kRos2Definition, ros2_body(false).payload(0x0001)},
      {"ros1msg", "ros1", kRos1Definition, ros1_payload()},
      {"omgidl", "cdr", kIdlDefinition, idl_payload()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema_encoding));
    const Channel ch = channel(c.schema_encoding, c.message_encoding, c.text);
    EXPECT_GE(expect_same_batches(ch, with_damage(c.payload), limits), 4u);
  }
  // Big-endian rows, and text that the sink path repairs, are left to the sink path.
  const Channel ros2 = channel("ros2msg", "cdr", kRos2Definition);
  ValueColumns columns = make_builders(ros2.fields);
  auto rows = PlanRows::bind(*ros2.decoder->plan(), columns, limits);
  ASSERT_NE(rows, nullptr);
  EXPECT_FALSE(rows->append(columns, ros2_body(true).payload(0x0000)));
  auto bad_text = ros2_body(false).payload(0x0001);
  bad_text[4 + 20] = 0xff;  // the "h" of "hi"
  EXPECT_FALSE(rows->append(columns, bad_text));
  EXPECT_EQ(columns.rows(), 0);
  EXPECT_EQ(columns.column(0).builder().length(), 0);
  EXPECT_TRUE(rows->append(columns, ros2_body(false).payload(0x0001)));
  EXPECT_EQ(columns.rows(), 1);
}

TEST(PlanRowsTest, RowsNearTheRowLimitsAreLeftToTheSinkPath) {
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  const auto payload = ros2_body(false).payload(0x0001);
  // Limits around what the row takes: the plan never takes a row the sink would refuse.
  for (std::uint64_t items = 20; items < 40; ++items) {
    auto limits = native_limits();
    limits.max_materialized_row_items = items;
    expect_same_batches(ch, {payload}, limits);
  }
  for (std::uint64_t bytes = 600; bytes < 1200; bytes += 16) {
    auto limits = native_limits();
    limits.max_materialized_row_bytes = bytes;
    expect_same_batches(ch, {payload}, limits);
  }
  for (std::uint64_t visits = 15; visits < 35; ++visits) {
    auto limits = native_limits();
    limits.max_message_value_visits = visits;
    expect_same_batches(ch, {payload}, limits);
  }
}

TEST(PlanRowsTest, ProjectedMembersAreDecodedAndDropped) {
  const auto limits = native_limits();
  using Paths = std::vector<FieldPath>;
  struct Case {
    std::optional<Paths> include;
    Paths exclude;
  };
  const std::vector<Case> cases = {
      {Paths{{"inner"}}, {}},
      {Paths{{"s"}, {"inners", "label"}}, {}},
      {Paths{{"last"}}, {}},
      {std::nullopt, Paths{{"names"}, {"inner", "x"}, {"seq"}}},
      {std::nullopt, Paths{{"inners", "x"}, {"b"}}},
      {Paths{{"inner", "label"}, {"bits"}, {"raw"}}, Paths{}},
  };
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  for (const Case& c : cases) {
    auto tree = build_projection_tree(ch.model, c.include, c.exclude);
    ASSERT_TRUE(tree);
    EXPECT_GE(
        expect_same_batches(ch, with_damage(ros2_body(false).payload(0x0001)), limits, &*tree), 4u);
  }
  // The skipped text is neither checked nor kept, as on the sink path.
  auto tree = build_projection_tree(ch.model, Paths{{"i32"}}, {});
  auto bad_text = ros2_body(false).payload(0x0001);
  bad_text[4 + 20] = 0xff;
  EXPECT_EQ(expect_same_batches(ch, {bad_text}, limits, &*tree), 1u);
  const Channel ros1 = channel("ros1msg", "ros1", kRos1Definition);
  for (const Paths& include : {Paths{{"header", "stamp"}}, Paths{{"points", "y"}, {"d"}}}) {
    auto projected = build_projection_tree(ros1.model, include, {});
    ASSERT_TRUE(projected);
    EXPECT_GE(expect_same_batches(ros1, with_damage(ros1_payload()), limits, &*projected), 4u);
  }
}

TEST(PlanRowsTest, ColumnsThatDoNotLineUpKeepTheSinkPath) {
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  const auto limits = native_limits();
  auto changed = [&](auto&& change) {
    std::vector<arrow::Field> fields = ch.fields;
    change(fields);
    ValueColumns columns = make_builders(fields);
    return PlanRows::bind(*ch.decoder->plan(), columns, limits) == nullptr;
  };
  EXPECT_FALSE(changed([](auto&) {}));
  // A member may be left out (a projection does that), but not added, renamed or reordered.
  EXPECT_FALSE(changed([](auto& f) { f.pop_back(); }));
  EXPECT_FALSE(changed([](auto& f) { f.erase(f.begin()); }));
  EXPECT_TRUE(changed([](auto& f) { f.push_back(f.front()); }));
  EXPECT_TRUE(changed([](auto& f) { f[1].name = "other"; }));
  EXPECT_TRUE(changed([](auto& f) { f[2].type = arrow::DataType::int64(); }));
  EXPECT_TRUE(changed([](auto& f) { std::swap(f[0], f[1]); }));
}

}  // namespace
}  // namespace dravik::decode
