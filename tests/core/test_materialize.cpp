/*
 * Checks MaterializingSink, which builds a row tree from sink calls while charging items, bytes
 * and value visits against limits given to its constructor in that order. Delivery calls return
 * nothing; a refusal shows on the next charge call and in take, and the first refusal sticks for
 * the sink's life. Charges of kind list_precheck, numeric_array and bytes test or reserve room
 * ahead of the values they cover. Further tests cover path selection through a RowSelection and
 * the counting, skipping and probing sinks.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "dravik/wire/materialize.hpp"
#include "test_support.hpp"

namespace dravik::wire {
namespace {

using dravik::testing::render_value;

constexpr std::uint64_t kBig = 1ull << 40;

// take yields either the row or the abort, so both render to one comparable string.
std::string taken(MaterializingSink& sink) {
  auto result = sink.take();
  if (auto* abort = std::get_if<DecodeAbort>(&result))
    return "abort: " + render_decode_abort(*abort);
  return render_value(std::get<MaterializedValue>(result));
}

// charge returns an optional abort, so expected results are wrapped the same way for EXPECT_EQ.
std::optional<DecodeAbort> abort_of(AbortResource r, std::uint64_t limit,
                                    std::optional<std::uint64_t> required) {
  return DecodeAbort{r, limit, required};
}

TEST(MaterializingSinkTest, CostsPerOperation) {
  const std::uint8_t four[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    void (*deliver)(MaterializingSink&, const std::uint8_t*);
    std::uint64_t items;
    std::uint64_t bytes;
  };
  // Every node costs 32 bytes plus the bytes of one of its two name arguments plus its payload:
  // null 32+2 = 34, string 32+2+5 = 39, bytes and the four-byte array 38, the three-byte owned
  // array 37, struct and list named abc 35, while scalar charges 32 regardless of name. A time is
  // three nodes, 96 bytes plus ab, sec and nsec (2+3+4) = 105.
  const std::vector<Case> cases = {
      {"scalar ignores the name",
       [](MaterializingSink& s, const std::uint8_t*) {
         s.scalar("ab", "ab", ScalarValue::of_int(1));
       },
       1, 32},
      {"string", [](MaterializingSink& s, const std::uint8_t*) { s.string("ab", "ab", "hello"); },
       1, 39},
      {"null", [](MaterializingSink& s, const std::uint8_t*) { s.null("ab", "ab"); }, 1, 34},
      {"bytes",
       [](MaterializingSink& s, const std::uint8_t* d) { s.bytes("ab", "ab", Bytes(d, 4)); }, 1,
       38},
      {"numeric array",
       [](MaterializingSink& s, const std::uint8_t* d) {
         s.numeric_array("ab", "ab", Scalar::UInt8, Bytes(d, 4));
       },
       1, 38},
      {"owned numeric array",
       [](MaterializingSink& s, const std::uint8_t*) {
         s.numeric_array_owned("ab", "ab", Scalar::UInt8, std::string("xyz"));
       },
       1, 37},
      {"time", [](MaterializingSink& s, const std::uint8_t*) { s.time("ab", "ab", 1, 2); }, 3, 105},
      {"struct", [](MaterializingSink& s, const std::uint8_t*) { s.begin_struct("abc"); }, 1, 35},
      {"list", [](MaterializingSink& s, const std::uint8_t*) { s.begin_list("abc", 9); }, 1, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MaterializingSink sink(kBig, kBig, kBig);
    c.deliver(sink, four);
    EXPECT_EQ(sink.items(), c.items);
    EXPECT_EQ(sink.bytes_charged(), c.bytes);
    // A boundary charge adds nothing and reports the sticky state, so it returns empty while under
    // every limit.
    EXPECT_EQ(sink.charge(Charge::boundary()), std::nullopt);

    // Exactly at the byte limit passes; one byte less refuses with the total required.
    MaterializingSink exact(kBig, c.bytes, kBig);
    c.deliver(exact, four);
    EXPECT_EQ(exact.charge(Charge::boundary()), std::nullopt);
    MaterializingSink tight(kBig, c.bytes - 1, kBig);
    c.deliver(tight, four);
    // The reported required total is the full cost of the value, one byte over the limit.
    EXPECT_EQ(tight.charge(Charge::boundary()),
              abort_of(AbortResource::materialized_row_bytes, c.bytes - 1, c.bytes));
  }
}

TEST(MaterializingSinkTest, BuildsTheRowTree) {
  MaterializingSink sink(kBig, kBig, kBig);
  sink.scalar("", "i", ScalarValue::of_int(-3));
  sink.scalar("", "u", ScalarValue::of_uint(3));
  sink.scalar("", "f", ScalarValue::of_float(0.5));
  sink.scalar("", "b", ScalarValue::of_bool(true));
  sink.begin_struct("header");
  sink.time("", "stamp", 7, 8);
  sink.string("", "frame", "map");
  sink.end_struct();
  sink.begin_list("points", 2);
  sink.begin_struct("");
  sink.null("", "n");
  sink.end_struct();
  const std::uint8_t raw[] = {0xde, 0xad};
  // An element in a list is delivered with an empty name and renders without a key.
  sink.bytes("", "", Bytes(raw, 2));
  sink.end_list();
  const std::int32_t ints[] = {1, -2};
  sink.numeric_array("", "arr", Scalar::Int32,
                     Bytes(reinterpret_cast<const std::uint8_t*>(ints), 8));
  // Containers left open are closed by take.
  sink.begin_struct("open");
  sink.scalar("", "z", ScalarValue::of_int(0));
  EXPECT_EQ(taken(sink),
            "{i:-3,u:3u,f:0.5,b:true,header:{stamp:{sec:7u,nsec:8u},frame:\"map\"},"
            "points:[{n:null},b'dead'],arr:i32[1,-2],open:{z:0}}");
  // A value after take has nowhere to go and is dropped.
  sink.scalar("", "late", ScalarValue::of_int(1));
  // The first take emptied the sink, so the second one yields an empty row.
  EXPECT_EQ(taken(sink), "{}");
}

TEST(MaterializingSinkTest, ItemLimit) {
  MaterializingSink sink(2, kBig, kBig);
  sink.scalar("", "a", ScalarValue::of_int(1));
  sink.scalar("", "b", ScalarValue::of_int(2));
  EXPECT_EQ(sink.charge(Charge::boundary()), std::nullopt);
  sink.scalar("", "c", ScalarValue::of_int(3));
  const auto expected = abort_of(AbortResource::materialized_row_items, 2, 3);
  EXPECT_EQ(sink.charge(Charge::boundary()), expected);
  // The refused third scalar is not counted; items stays at the limit.
  EXPECT_EQ(sink.items(), 2u);

  // A time costs its three items at once.
  MaterializingSink timed(2, kBig, kBig);
  timed.time("", "t", 1, 2);
  EXPECT_EQ(timed.charge(Charge::boundary()), expected);
  EXPECT_EQ(taken(timed), "abort: materialized_row_items limit 2 exceeded: 3 required");
}

TEST(MaterializingSinkTest, AbortIsStickyAndLaterValuesAreIgnored) {
  MaterializingSink sink(kBig, kBig, 10);
  EXPECT_EQ(sink.charge(Charge::visits(1)), std::nullopt);
  const auto expected = abort_of(AbortResource::message_value_visits, 10, 11);
  // 1 already charged + 10 = 11 exceeds 10; the refused visits are not added, so visits stays 1.
  EXPECT_EQ(sink.charge(Charge::visits(10)), expected);
  EXPECT_EQ(sink.visits(), 1u);
  sink.scalar("", "a", ScalarValue::of_int(1));
  sink.begin_struct("s");
  // After the abort, delivered values and containers are not counted or kept.
  EXPECT_EQ(sink.items(), 0u);
  for (const Charge& c : {Charge::boundary(), Charge::visits(0), Charge::list_precheck(0),
                          Charge::numeric_array(0, 1, 0), Charge::bytes(0)}) {
    EXPECT_EQ(sink.charge(c), expected);
  }
  EXPECT_EQ(taken(sink), "abort: message_value_visits limit 10 exceeded: 11 required");

  // The first refusal wins even when a value refuses first and a charge would refuse too.
  MaterializingSink first(1, kBig, 0);
  first.scalar("", "a", ScalarValue::of_int(1));
  first.scalar("", "b", ScalarValue::of_int(2));
  EXPECT_EQ(first.charge(Charge::visits(5)), abort_of(AbortResource::materialized_row_items, 1, 2));
}

TEST(MaterializingSinkTest, VisitOverflowHasNoRequiredTotal) {
  MaterializingSink sink(kBig, kBig, UINT64_MAX);
  // UINT64_MAX visits exactly reach the limit; one more would wrap, so the abort carries no
  // required total.
  EXPECT_EQ(sink.charge(Charge::visits(UINT64_MAX)), std::nullopt);
  EXPECT_EQ(sink.charge(Charge::visits(1)),
            abort_of(AbortResource::message_value_visits, UINT64_MAX, std::nullopt));
}

TEST(MaterializingSinkTest, ListPrecheckCommitsNothing) {
  {
    MaterializingSink sink(10, kBig, kBig);
    sink.scalar("", "a", ScalarValue::of_int(1));
    // The list node and its 8 elements fit beside the one item delivered.
    EXPECT_EQ(sink.charge(Charge::list_precheck(8)), std::nullopt);
    EXPECT_EQ(sink.items(), 1u);
    EXPECT_EQ(sink.bytes_charged(), 32u);
    EXPECT_EQ(sink.charge(Charge::list_precheck(9)),
              abort_of(AbortResource::materialized_row_items, 10, 11));
  }
  {
    MaterializingSink sink(kBig, kBig, kBig);
    // 1 + UINT64_MAX wraps, so no total is given and the rendering says it is not representable.
    EXPECT_EQ(sink.charge(Charge::list_precheck(UINT64_MAX)),
              abort_of(AbortResource::materialized_row_items, kBig, std::nullopt));
    EXPECT_EQ(taken(sink),
              "abort: materialized_row_items limit 1099511627776 exceeded: required total is not "
              "representable");
  }
  {
    MaterializingSink sink(UINT64_MAX, kBig, kBig);
    // The items add up to exactly UINT64_MAX and pass, but (n + 1) × 32 bytes overflows, so the
    // byte limit refuses.
    EXPECT_EQ(sink.charge(Charge::list_precheck(UINT64_MAX - 1)),
              abort_of(AbortResource::materialized_row_bytes, kBig, std::nullopt));
  }
  {
    // Bytes: (n + 1) × 32 plus what is charged and reserved.
    MaterializingSink sink(kBig, 32 * 4 + 32 + 10, kBig);
    sink.scalar("", "a", ScalarValue::of_int(1));
    ASSERT_EQ(sink.charge(Charge::bytes(10)), std::nullopt);
    // 32 charged + 10 reserved + 4 × 32 = 170, exactly the limit; four elements need 42 + 160 =
    // 202.
    EXPECT_EQ(sink.charge(Charge::list_precheck(3)), std::nullopt);
    EXPECT_EQ(sink.charge(Charge::list_precheck(4)),
              abort_of(AbortResource::materialized_row_bytes, 170, 202));
  }
}

TEST(MaterializingSinkTest, NumericArrayPrechargePaysForTheNextArrayOnly) {
  const std::uint8_t data[8] = {};
  MaterializingSink sink(kBig, kBig, kBig);
  ASSERT_EQ(sink.charge(Charge::numeric_array(2, 4, 3)), std::nullopt);
  EXPECT_EQ(sink.items(), 1u);
  // 2 elements × 4 bytes + 3 name bytes + 32 = 43, with one item taken in advance.
  EXPECT_EQ(sink.bytes_charged(), 2u * 4 + 3 + 32);
  // This array matches what was prepaid, so neither items nor bytes grow.
  sink.numeric_array("", "abc", Scalar::Int32, Bytes(data, 8));
  EXPECT_EQ(sink.items(), 1u);
  EXPECT_EQ(sink.bytes_charged(), 43u);
  // The flag was cleared: the next array pays for itself.
  sink.numeric_array_owned("", "abc", Scalar::Int32, std::string(8, '\0'));
  EXPECT_EQ(sink.items(), 2u);
  EXPECT_EQ(sink.bytes_charged(), 86u);

  // The prepaid 43 bytes exceed a 42-byte limit at the charge itself.
  MaterializingSink limited(kBig, 42, kBig);
  EXPECT_EQ(limited.charge(Charge::numeric_array(2, 4, 3)),
            abort_of(AbortResource::materialized_row_bytes, 42, 43));

  // Each overflows a different part of the sum: the element bytes, the added 32, or the extra
  // bytes.
  for (const Charge& c :
       {Charge::numeric_array(UINT64_MAX, 2, 0), Charge::numeric_array(UINT64_MAX - 10, 1, 0),
        Charge::numeric_array(1, 1, UINT64_MAX)}) {
    MaterializingSink overflow(kBig, kBig, kBig);
    EXPECT_EQ(overflow.charge(c),
              abort_of(AbortResource::materialized_row_bytes, kBig, std::nullopt));
  }
}

TEST(MaterializingSinkTest, ReservedBytesCountAgainstLaterValues) {
  MaterializingSink sink(kBig, 100, kBig);
  ASSERT_EQ(sink.charge(Charge::bytes(60)), std::nullopt);
  EXPECT_EQ(sink.reserved(), 60u);
  EXPECT_EQ(sink.bytes_charged(), 0u);
  // 32 + 9 bytes of text = 41, plus the 60 reserved = 101.
  sink.string("", "", std::string(9, 'x'));  // 41 + 60 > 100
  EXPECT_EQ(sink.charge(Charge::boundary()),
            abort_of(AbortResource::materialized_row_bytes, 100, 101));

  MaterializingSink released(kBig, 100, kBig);
  ASSERT_EQ(released.charge(Charge::bytes(60)), std::nullopt);
  released.release_bytes(20);
  EXPECT_EQ(released.reserved(), 40u);
  // Releasing more than is reserved leaves zero rather than wrapping.
  released.release_bytes(1000);
  EXPECT_EQ(released.reserved(), 0u);
  EXPECT_EQ(released.charge(Charge::bytes(101)),
            abort_of(AbortResource::materialized_row_bytes, 100, 101));

  MaterializingSink overflow(kBig, kBig, kBig);
  ASSERT_EQ(overflow.charge(Charge::bytes(10)), std::nullopt);
  // 10 reserved + UINT64_MAX - 5 wraps, so no total is given.
  EXPECT_EQ(overflow.charge(Charge::bytes(UINT64_MAX - 5)),
            abort_of(AbortResource::materialized_row_bytes, kBig, std::nullopt));
}

// Joins path names with dots, records every query in asked, and selects only exact matches; asked
// is mutable because selects_path is const.
class PrefixSelection : public RowSelection {
 public:
  explicit PrefixSelection(std::vector<std::string> keep) : keep_(std::move(keep)) {}
  bool selects_path(std::span<const std::string_view> names) const override {
    std::string joined;
    for (auto n : names) {
      if (!joined.empty()) joined += '.';
      joined += n;
    }
    asked.push_back(joined);
    for (const auto& k : keep_) {
      if (k == joined) return true;
    }
    return false;
  }
  mutable std::vector<std::string> asked;

 private:
  std::vector<std::string> keep_;
};

TEST(MaterializingSinkTest, SelectionSeesTheNamesOfOpenNamedContainers) {
  PrefixSelection selection({"pose.position.x"});
  MaterializingSink sink(kBig, kBig, kBig, &selection);
  EXPECT_TRUE(sink.wants_paths());
  EXPECT_TRUE(sink.strict_members());
  // selects_member answers true without consulting the selection, since asked never records this
  // call.
  EXPECT_TRUE(sink.selects_member("anything", "x"));
  // The first argument does not enter the path: the query is just pose.
  EXPECT_FALSE(sink.selects("ignored", "pose"));
  sink.begin_struct("pose");
  sink.begin_list("", 1);  // an unnamed container adds no segment
  sink.begin_struct("position");
  EXPECT_TRUE(sink.selects("ignored", "x"));
  EXPECT_FALSE(sink.selects("ignored", "y"));
  sink.end_struct();
  sink.end_list();
  EXPECT_FALSE(sink.selects("ignored", "x"));
  sink.end_struct();
  // The list contributed no segment, and after position closed the same member name is asked as
  // pose.x.
  EXPECT_EQ(selection.asked,
            (std::vector<std::string>{"pose", "pose.position.x", "pose.position.y", "pose.x"}));

  MaterializingSink plain(kBig, kBig, kBig);
  EXPECT_FALSE(plain.wants_paths());
  // Without a selection every member is selected and no paths are tracked.
  EXPECT_TRUE(plain.selects("a", "a"));
}

TEST(SkipSinkTest, CountingSkipSinkForwardsOnlyBoundaryAndVisits) {
  MaterializingSink inner(kBig, 10, 3);
  CountingSkipSink counting(inner);
  EXPECT_FALSE(counting.wants_values());
  EXPECT_FALSE(counting.wants_containers());
  EXPECT_FALSE(counting.wants_paths());
  EXPECT_FALSE(counting.strict_members());
  EXPECT_TRUE(counting.selects("a", "a"));
  // List, byte and numeric array charges are answered without reaching the inner sink, which holds
  // no items or reservations even though its byte limit is only 10.
  EXPECT_EQ(counting.charge(Charge::list_precheck(1000)), std::nullopt);
  EXPECT_EQ(counting.charge(Charge::bytes(1000)), std::nullopt);
  EXPECT_EQ(counting.charge(Charge::numeric_array(1000, 8, 0)), std::nullopt);
  EXPECT_EQ(inner.items(), 0u);
  EXPECT_EQ(inner.reserved(), 0u);
  // Visits are forwarded: 3 reach the inner limit and one more needs 4, which later boundary
  // charges also report.
  EXPECT_EQ(counting.charge(Charge::visits(3)), std::nullopt);
  const auto expected = abort_of(AbortResource::message_value_visits, 3, 4);
  EXPECT_EQ(counting.charge(Charge::visits(1)), expected);
  EXPECT_EQ(counting.charge(Charge::boundary()), expected);

  SkipSink skip;
  // The plain skip sink accepts any visit count.
  EXPECT_EQ(skip.charge(Charge::visits(UINT64_MAX)), std::nullopt);
  ProbeSink probe;
  EXPECT_TRUE(probe.wants_values());
  EXPECT_TRUE(probe.wants_containers());
  EXPECT_FALSE(probe.wants_paths());
  EXPECT_FALSE(probe.strict_members());
}

}  // namespace
}  // namespace dravik::wire
