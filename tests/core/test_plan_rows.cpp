// Rows decoded by a plan straight into batch columns must give the very batches rows decoded
// through the row sink give, for every row the plan takes; rows near a limit, and columns that do
// not line up, stay with the sink path.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "direct_rows_check.hpp"
#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/columnar/plan_rows.hpp"
#include "dravik/columnar/projection.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "dravik/wire/dispatch.hpp"
#include "plan_samples.hpp"
#include "test_support.hpp"

namespace dravik::columnar {

using namespace dravik::wire;
namespace {

using dravik::testing::as_bytes;
using dravik::testing::build;
using dravik::testing::ByteWriter;
using dravik::testing::expect_same_array;
using dravik::testing::idl_payload;
using dravik::testing::kIdlDefinition;
using dravik::testing::kRos1Definition;
using dravik::testing::kRos2Definition;
using dravik::testing::ros1_payload;
using dravik::testing::Ros1Writer;
using dravik::testing::ros2_body;
using dravik::testing::with_damage;
using wire::ChannelDecoder;
using wire::MaterializedValue;
using wire::MaterializingSink;

// One channel under test: its decoder, a copy of the decoder's schema model, and the Arrow value
// fields that model yields, from which each test makes column builders.
struct Channel {
  std::shared_ptr<const ChannelDecoder> decoder;
  schema::MessageSchema model;
  std::vector<arrow::Field> fields;
};

Channel channel(std::string_view schema_encoding, std::string_view message_encoding,
                std::string_view text, std::string_view name = "M") {
  // The EXPECTs below record failures without returning, so a missing model or field list shows up
  // as a test failure here.
  Channel c{build(schema_encoding, message_encoding, text, name), {}, {}};
  EXPECT_NE(c.decoder->model(), nullptr);
  c.model = *c.decoder->model();
  auto fields = schema::value_fields_of(c.model, nullptr);
  EXPECT_TRUE(fields);
  c.fields = std::move(*fields);
  return c;
}

// Every payload through both paths (see direct_rows_check.hpp). Returns how many rows the plan
// took.
std::size_t expect_same_batches(const Channel& c,
                                const std::vector<std::vector<std::uint8_t>>& payloads,
                                const DecodeLimits& limits, const ProjectionTree* tree = nullptr) {
  // Delegates to the shared checker. The factory given to it binds the decoder's plan straight to
  // the checker's columns, under the same limits the sink path uses.
  return dravik::testing::expect_same_batches(
      *c.decoder, c.model, payloads, limits, tree,
      [&](const ValueColumns& columns) -> std::unique_ptr<DirectRows> {
        return PlanRows::bind(*c.decoder->plan(), columns, limits);
      });
}

TEST(PlanRowsTest, RowsFromThePlanBuildTheSameBatchesAsRowsFromTheSink) {
  const auto limits = native_limits();
  struct Case {
    std::string_view schema_encoding, message_encoding, text;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Case> cases = {
      {"ros2msg", "cdr", kRos2Definition, ros2_body(false).payload(0x0001)},
      {"ros2msg", "cdr", kRos2Definition, ros2_body(true).payload(0x0000)},
      {"ros1msg", "ros1", kRos1Definition, ros1_payload()},
      {"omgidl", "cdr", kIdlDefinition, idl_payload()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema_encoding));
    const Channel ch = channel(c.schema_encoding, c.message_encoding, c.text);
    // with_damage turns the one payload into a set, and at least four of those rows must have gone
    // through the plan.
    EXPECT_GE(expect_same_batches(ch, with_damage(c.payload), limits), 4u);
  }
  // Text that the sink path repairs is left to the sink path.
  const Channel ros2 = channel("ros2msg", "cdr", kRos2Definition);
  ValueColumns columns = make_builders(ros2.fields);
  auto rows = PlanRows::bind(*ros2.decoder->plan(), columns, limits);
  ASSERT_NE(rows, nullptr);
  auto bad_text = ros2_body(false).payload(0x0001);
  // Offset 4 skips the encapsulation header, so 20 is a body offset.
  bad_text[4 + 20] = 0xff;  // the "h" of "hi"
  EXPECT_FALSE(rows->append(columns, bad_text));
  // A refused row leaves nothing behind: no row is counted and the first column's builder is still
  // empty. The next append therefore starts clean, as the following good row shows.
  EXPECT_EQ(columns.rows(), 0);
  EXPECT_EQ(columns.column(0).builder().length(), 0);
  EXPECT_TRUE(rows->append(columns, ros2_body(false).payload(0x0001)));
  EXPECT_EQ(columns.rows(), 1);
}

// Numeric runs of every width, each at an odd offset before its alignment, empty, fixed and
// nested in a sequence of structs.
constexpr std::string_view kBulkDefinition =
    "uint8 tag\n"
    "uint8[] data\n"
    "float64[] values\n"
    "int16[3] triple\n"
    "uint32[] none\n"
    "Sample[] samples\n"
    "uint8 odd\n"
    "int64[] wide\n"
    "float32[2] pair\n"
    "================================================================================\n"
    "MSG: pkg/Sample\n"
    "uint8 k\n"
    "float32[] xs\n"
    "uint16[2] us\n";

// The values of one bulk row, as a test chooses them.
struct BulkRow {
  // Field order follows kBulkDefinition, minus the fixed tag, odd and sample-k bytes and the
  // always-empty `none`. write_bulk_row writes those itself.
  std::vector<std::uint8_t> data;
  std::vector<double> values;
  std::int16_t triple[3];
  std::vector<std::vector<float>> xs;  // per sample
  std::vector<std::uint16_t> us;       // two per sample
  std::vector<std::int64_t> wide;
  float pair[2];
};

BulkRow random_bulk_row(std::mt19937& random) {
  BulkRow row;
  // Returns zero on about one draw in four, otherwise a length from 0 to `most` inclusive, so
  // empty runs are common.
  auto length = [&](std::size_t most) { return random() % 4 == 0 ? 0 : random() % (most + 1); };
  auto bits = [&]<class T>(T) {
    // Any bit pattern, NaNs included: a copy and an element-wise decode keep every bit.
    const std::uint64_t word = (std::uint64_t{random()} << 32) | random();
    T v;
    std::memcpy(&v, &word, sizeof v);
    return v;
  };
  // Up to 300 bytes, 40 doubles, 4 samples of up to 9 floats each, and 7 int64s per row.
  row.data.resize(length(300));
  for (auto& b : row.data) b = static_cast<std::uint8_t>(random());
  row.values.resize(length(40));
  for (auto& v : row.values) v = bits(double{});
  for (auto& v : row.triple) v = bits(std::int16_t{});
  // Each sample also gets two uint16 values in `us`, so us.size() is always twice xs.size().
  row.xs.resize(length(4));
  for (auto& xs : row.xs) {
    xs.resize(length(9));
    for (auto& v : xs) v = bits(float{});
    row.us.push_back(bits(std::uint16_t{}));
    row.us.push_back(bits(std::uint16_t{}));
  }
  row.wide.resize(length(7));
  for (auto& v : row.wide) v = bits(std::int64_t{});
  for (auto& v : row.pair) v = bits(float{});
  return row;
}

// Writes `row` with either writer: the CDR one aligns each value, the ROS 1 one does not.
template <class W>
void write_bulk_row(W& w, const BulkRow& row) {
  // Sequence lengths are written as a uint32 count ahead of the elements.
  auto u32 = [&](std::size_t n) { w.template put<std::uint32_t>(static_cast<std::uint32_t>(n)); };
  // The uint8 tag ahead of `data` and the odd byte ahead of `wide` leave the following runs off
  // their alignment. In ROS 1 they start misaligned; in CDR the writer must pad.
  w.template put<std::uint8_t>(0x5a);
  u32(row.data.size());
  for (auto v : row.data) w.template put<std::uint8_t>(v);
  u32(row.values.size());
  for (auto v : row.values) w.template put<double>(v);
  for (auto v : row.triple) w.template put<std::int16_t>(v);
  // The count of `none`, which is always empty.
  u32(0);
  u32(row.xs.size());
  for (std::size_t k = 0; k < row.xs.size(); ++k) {
    // Each sample's k is its index in the row.
    w.template put<std::uint8_t>(static_cast<std::uint8_t>(k));
    u32(row.xs[k].size());
    for (auto v : row.xs[k]) w.template put<float>(v);
    w.template put<std::uint16_t>(row.us[2 * k]);
    w.template put<std::uint16_t>(row.us[2 * k + 1]);
  }
  w.template put<std::uint8_t>(1);
  u32(row.wide.size());
  for (auto v : row.wide) w.template put<std::int64_t>(v);
  for (auto v : row.pair) w.template put<float>(v);
}

// The ByteWriter's `put` under the name the ROS 1 writer gives it.
struct CdrWriter : ByteWriter {
  using ByteWriter::ByteWriter;
  template <class T>
  CdrWriter& put(T v) {
    // The branch is picked by type: 1-byte types, then float and double, then by size. Signed
    // values are cast to the unsigned writer of their width, so their bit pattern is kept.
    if constexpr (sizeof(T) == 1) {
      u8(static_cast<std::uint8_t>(v));
    } else if constexpr (std::is_same_v<T, float>) {
      f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
      f64(v);
    } else if constexpr (sizeof(T) == 2) {
      u16(static_cast<std::uint16_t>(v));
    } else if constexpr (sizeof(T) == 4) {
      u32(static_cast<std::uint32_t>(v));
    } else {
      u64(static_cast<std::uint64_t>(v));
    }
    return *this;
  }
};

// The values buffer of the array's `path` of child indices, as bytes.
template <class T>
std::vector<T> values_at(const arrow::ArrayData& array, std::initializer_list<std::size_t> path) {
  const arrow::ArrayData* a = &array;
  // Follows child indices down the nested arrays. For a list column, {0} is its values array.
  for (std::size_t k : path) a = a->children[k].get();
  std::vector<T> out(static_cast<std::size_t>(a->length));
  // buffers[1] is the values buffer of a primitive Arrow array. `length` elements of T are copied
  // from its start.
  if (!out.empty()) std::memcpy(out.data(), a->buffers[1]->data(), out.size() * sizeof(T));
  return out;
}

// Bit patterns, so that NaNs compare.
template <class T>
std::vector<std::uint64_t> bits_of(const std::vector<T>& values) {
  std::vector<std::uint64_t> out;
  for (T v : values) {
    // The word is zeroed first, so a narrower T fills only its own bytes and the rest stay zero.
    // Comparing words lets NaNs compare equal, which comparing values would not.
    std::uint64_t word = 0;
    std::memcpy(&word, &v, sizeof v);
    out.push_back(word);
  }
  return out;
}

TEST(PlanRowsTest, NumericRunsCopiedWholeEqualTheirElements) {
  const auto limits = native_limits();
  struct Case {
    std::string_view name, schema_encoding, message_encoding;
    bool big_endian;
  };
  for (const Case& c :
       {Case{"cdr le", "ros2msg", "cdr", false}, Case{"cdr be", "ros2msg", "cdr", true},
        Case{"ros1", "ros1msg", "ros1", false}}) {
    SCOPED_TRACE(std::string(c.name));
    const Channel ch = channel(c.schema_encoding, c.message_encoding, kBulkDefinition);
    std::mt19937 random(5);
    std::vector<BulkRow> rows;
    std::vector<std::vector<std::uint8_t>> payloads;
    for (int k = 0; k < 60; ++k) {
      rows.push_back(random_bulk_row(random));
      if (c.message_encoding == "ros1") {
        Ros1Writer w;
        write_bulk_row(w, rows.back());
        payloads.push_back(w.bytes);
      } else {
        CdrWriter w(c.big_endian);
        write_bulk_row(w, rows.back());
        payloads.push_back(w.payload(c.big_endian ? 0x0000 : 0x0001));
      }
    }
    // The plan path and the sink path agree, every fifth row taken back included.
    EXPECT_EQ(expect_same_batches(ch, payloads, limits), 48u);

    // And the plan path's columns hold every element as written, one row after another.
    ValueColumns columns = make_builders(ch.fields);
    auto plan = PlanRows::bind(*ch.decoder->plan(), columns, limits);
    ASSERT_NE(plan, nullptr);
    for (const auto& payload : payloads) ASSERT_TRUE(plan->append(columns, payload));
    std::vector<std::uint64_t> numbers(rows.size());
    std::vector<std::optional<std::int64_t>> stamps(rows.size());
    // Row numbers and empty time stamps are only placeholders; these checks read value columns
    // alone.
    auto batch = finish_batch(columns, numbers, stamps, *make_batch_schema(ch.fields, "t", "r"));
    ASSERT_TRUE(batch);
    auto column = [&](std::string_view name) -> const arrow::ArrayData& {
      for (std::size_t k = 0; k < ch.fields.size(); ++k) {
        // Value field k is batch column k + 2, after the two leading columns named "t" and "r" in
        // make_batch_schema.
        if (ch.fields[k].name == name) return *(*batch)->columns()[k + 2];
      }
      throw std::logic_error("no column");
    };
    BulkRow all{};
    std::vector<float> xs, pairs;
    std::vector<std::int16_t> triples;
    for (const BulkRow& r : rows) {
      all.data.insert(all.data.end(), r.data.begin(), r.data.end());
      all.values.insert(all.values.end(), r.values.begin(), r.values.end());
      all.wide.insert(all.wide.end(), r.wide.begin(), r.wide.end());
      all.us.insert(all.us.end(), r.us.begin(), r.us.end());
      for (const auto& x : r.xs) xs.insert(xs.end(), x.begin(), x.end());
      triples.insert(triples.end(), std::begin(r.triple), std::end(r.triple));
      pairs.insert(pairs.end(), std::begin(r.pair), std::end(r.pair));
    }
    EXPECT_EQ(values_at<std::uint8_t>(column("data"), {0}), all.data);
    EXPECT_EQ(bits_of(values_at<double>(column("values"), {0})), bits_of(all.values));
    EXPECT_EQ(values_at<std::int16_t>(column("triple"), {0}), triples);
    // `none` holds no elements at all, yet still one empty list per row, 60 in all.
    EXPECT_EQ(values_at<std::uint32_t>(column("none"), {0}), std::vector<std::uint32_t>{});
    EXPECT_EQ(column("none").length, 60);
    // samples: list<struct<k, xs: list<float>, us: fixed_size_list<uint16>[2]>>
    EXPECT_EQ(bits_of(values_at<float>(column("samples"), {0, 1, 0})), bits_of(xs));
    EXPECT_EQ(values_at<std::uint16_t>(column("samples"), {0, 2, 0}), all.us);
    EXPECT_EQ(values_at<std::int64_t>(column("wide"), {0}), all.wide);
    EXPECT_EQ(bits_of(values_at<float>(column("pair"), {0})), bits_of(pairs));
  }
}

// Reserving rows ahead is about memory alone: with any budget, before the first rows (nothing to
// predict lists from) and after a batch (history to predict from), the batches are the same.
TEST(PlanRowsTest, ReservedRowsChangeNoEntry) {
  const auto limits = native_limits();
  const Channel ch = channel("ros2msg", "cdr", kBulkDefinition);
  std::mt19937 random(9);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int k = 0; k < 40; ++k) {
    CdrWriter w;
    write_bulk_row(w, random_bulk_row(random));
    payloads.push_back(w.payload(0x0001));
  }
  auto schema = make_batch_schema(ch.fields, "t", "r");
  ASSERT_TRUE(schema);
  // Builds three batches from one set of columns: rows 0-10, 10-25 and 25-40. With a budget, each
  // batch reserves its row count first. Reusing the columns lets later reservations predict from
  // earlier batches.
  auto batches = [&](std::optional<std::uint64_t> budget) {
    ValueColumns columns = make_builders(ch.fields);
    auto plan = PlanRows::bind(*ch.decoder->plan(), columns, limits);
    EXPECT_NE(plan, nullptr);
    std::vector<std::shared_ptr<const arrow::RecordBatch>> out;
    for (std::size_t first : {0u, 10u, 25u}) {
      const std::size_t end = first == 25 ? payloads.size() : first == 0 ? 10 : 25;
      if (budget) {
        // A count no batch could hold reserves nothing it cannot account for.
        if (*budget == UINT64_MAX) reserve_rows(columns, INT64_MAX, *budget);
        reserve_rows(columns, static_cast<std::int64_t>(end - first), *budget);
      }
      for (std::size_t k = first; k < end; ++k) EXPECT_TRUE(plan->append(columns, payloads[k]));
      std::vector<std::uint64_t> numbers(end - first);
      std::vector<std::optional<std::int64_t>> stamps(end - first);
      auto batch = finish_batch(columns, numbers, stamps, *schema);
      EXPECT_TRUE(batch);
      if (batch) out.push_back(*batch);
    }
    return out;
  };
  const auto plain = batches(std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  // A zero budget, a small one and an unbounded one must each give the same columns as never
  // reserving.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{4096}, UINT64_MAX}) {
    SCOPED_TRACE(budget);
    const auto reserved = batches(budget);
    ASSERT_EQ(reserved.size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t k = 0; k < plain[b]->columns().size(); ++k) {
        expect_same_array(*reserved[b]->columns()[k], *plain[b]->columns()[k],
                          "batch " + std::to_string(b) + " column " + std::to_string(k));
      }
    }
  }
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
    // Projections built from include and exclude lists must give the same batches on both paths.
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
  // ROS 1 projections: a nested member, and a member of a struct list together with a time.
  for (const Paths& include : {Paths{{"header", "stamp"}}, Paths{{"points", "y"}, {"d"}}}) {
    auto projected = build_projection_tree(ros1.model, include, {});
    ASSERT_TRUE(projected);
    EXPECT_GE(expect_same_batches(ros1, with_damage(ros1_payload()), limits, &*projected), 4u);
  }
}

TEST(PlanRowsTest, ColumnsThatDoNotLineUpKeepTheSinkPath) {
  const Channel ch = channel("ros2msg", "cdr", kRos2Definition);
  const auto limits = native_limits();
  // Returns true when PlanRows refuses to bind to builders made from the altered fields.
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
  // A copy of the first field appended as an extra member.
  EXPECT_TRUE(changed([](auto& f) { f.push_back(f.front()); }));
  EXPECT_TRUE(changed([](auto& f) { f[1].name = "other"; }));
  // Field 2 changed to int64.
  EXPECT_TRUE(changed([](auto& f) { f[2].type = arrow::DataType::int64(); }));
  EXPECT_TRUE(changed([](auto& f) { std::swap(f[0], f[1]); }));
}

}  // namespace
}  // namespace dravik::columnar
