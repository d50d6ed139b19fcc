/*
 * Tests how `row_timestamp` gives a row its signed 64-bit nanosecond timestamp. It either reads a
 * value at a schema path or uses the message's log or publish time, scaling by an optional unit
 * and adding an offset. The value at the path may be an integer, an unsigned integer, a float, or
 * a time struct with `sec` plus `nsec` or `nanosec`. Each overflow or unusable kind is reported as
 * `invalid_timestamp` carrying the field path. Further tests check `check_timestamp_path` against
 * a parsed ROS 1 model and the `in_row_range` and `in_time_window` filters. Small builders make
 * `MaterializedValue` rows by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dravik/columnar/timestamp.hpp"
#include "dravik/schema/ros_msg.hpp"

namespace dravik::columnar {

using namespace dravik::wire;
namespace {

using wire::MaterializedValue;
using Kind = MaterializedValue::Kind;

// A default-constructed value; the cases below use it as the Null kind.
MaterializedValue null_value() { return MaterializedValue{}; }
// Each builder sets the kind and only the one field that kind reads.
MaterializedValue int_value(std::int64_t v) {
  MaterializedValue m;
  m.kind = Kind::Int;
  m.i = v;
  return m;
}
MaterializedValue uint_value(std::uint64_t v) {
  MaterializedValue m;
  m.kind = Kind::UInt;
  m.u = v;
  return m;
}
MaterializedValue float_value(double v) {
  MaterializedValue m;
  m.kind = Kind::Float;
  m.f = v;
  return m;
}
MaterializedValue string_value(std::string s) {
  MaterializedValue m;
  m.kind = Kind::String;
  m.data = std::move(s);
  return m;
}
MaterializedValue struct_value(std::vector<std::pair<std::string, MaterializedValue>> members) {
  MaterializedValue m;
  m.kind = Kind::Struct;
  m.members = std::move(members);
  return m;
}

// A row {a: {t: <value>}} read at path a.t.
MaterializedValue row_with(MaterializedValue value) {
  // Builds the nesting that `field_source`'s path a.t walks.
  return struct_value({{"a", struct_value({{"t", std::move(value)}})}});
}

TimestampSource field_source(std::optional<TimestampUnit> unit = std::nullopt) {
  // With no unit the value is taken as nanoseconds, as the "int ns" case shows: -7 gives -7.
  return TimestampSource{TimestampKind::schema_field, {"a", "t"}, unit};
}

// Used to show that a null value never has the offset applied, and to drive the offset underflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(TimestampTest, SchemaFieldValues) {
  struct Case {
    const char* what;
    MaterializedValue row;
    std::optional<TimestampUnit> unit;
    std::int64_t offset;
    std::optional<std::int64_t> expected;
  };
  // Worked cases. 10 µs plus offset 5 gives 10·1000+5 = 10005. A float of 1.5 s gives 1.5e9 ns,
  // and -0.5 ns truncates to 0. A time struct gives sec·1e9 + nsec regardless of the unit: 1 and 5
  // give 1000000005. When both are present, nsec wins: 2·1e9 − 1 = 1999999999, ignoring nanosec 9.
  // A missing sec, a null sec, a missing member or a null on the path give no timestamp rather
  // than an error.
  const Case cases[] = {
      {"int ns", row_with(int_value(-7)), std::nullopt, 0, -7},
      {"uint with offset", row_with(uint_value(10)), TimestampUnit::us, 5, 10'005},
      {"float seconds", row_with(float_value(1.5)), TimestampUnit::s, 0, 1'500'000'000},
      {"float ms", row_with(float_value(1.5)), TimestampUnit::ms, 0, 1'500'000},
      {"sub-nanosecond truncates toward zero", row_with(float_value(-0.5)), std::nullopt, 0, 0},
      {"time struct with nanosec",
       row_with(struct_value({{"sec", int_value(1)}, {"nanosec", uint_value(5)}})),
       TimestampUnit::s, 0, 1'000'000'005},
      {"nsec preferred over nanosec",
       row_with(struct_value(
           {{"sec", int_value(2)}, {"nanosec", int_value(9)}, {"nsec", int_value(-1)}})),
       std::nullopt, 0, 1'999'999'999},
      {"only nsec: null", row_with(struct_value({{"nsec", int_value(5)}})), std::nullopt, 0,
       std::nullopt},
      {"null sec: null", row_with(struct_value({{"sec", null_value()}, {"nsec", int_value(5)}})),
       std::nullopt, 0, std::nullopt},
      {"missing member: null", struct_value({{"a", struct_value({})}}), std::nullopt, 0,
       std::nullopt},
      {"null on the way: null", struct_value({{"a", null_value()}}), std::nullopt, 0, std::nullopt},
      {"null value: offset not applied", row_with(null_value()), std::nullopt, kMin, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Log and publish times are 0 here and unused by a schema-field source. The expected value is
    // optional: nullopt means the row has no timestamp, which is still a success.
    auto t = row_timestamp(field_source(c.unit), 0, 0, c.row, c.offset);
    ASSERT_TRUE(t) << t.error().render();
    EXPECT_EQ(*t, c.expected);
  }
}

TEST(TimestampTest, SchemaFieldFailures) {
  struct Case {
    const char* what;
    MaterializedValue row;
    std::optional<TimestampUnit> unit;
    std::int64_t offset;
    std::string message;
  };
  // 9223372037 s times 1e9 passes INT64_MAX (9223372036854775807). 2^63 unsigned already exceeds
  // it before any scaling. 1e300 s scales to infinity, and 9.3e18 ns is past about 9.22e18. `kMin`
  // plus −1 underflows. Messages are compared as exact text.
  const Case cases[] = {
      {"int overflows with unit", row_with(int_value(9'223'372'037)), TimestampUnit::s, 0,
       "the timestamp at \"a.t\" leaves the signed 64-bit nanosecond range"},
      {"uint above i64", row_with(uint_value(1ull << 63)), std::nullopt, 0,
       "timestamp field value 9223372036854775808 does not fit a signed 64-bit integer"},
      {"float not finite", row_with(float_value(1e300)), TimestampUnit::s, 0,
       "timestamp field value 1e+300 is not finite after scaling"},
      {"float NaN", row_with(float_value(std::nan(""))), std::nullopt, 0,
       "timestamp field value NaN is not finite after scaling"},
      {"float out of range", row_with(float_value(9.3e18)), std::nullopt, 0,
       "the timestamp at \"a.t\" leaves the signed 64-bit nanosecond range"},
      {"string", row_with(string_value("x")), std::nullopt, 0,
       "timestamp field value is a string, which is not a numeric value"},
      {"descends into a string", struct_value({{"a", string_value("x")}}), std::nullopt, 0,
       "the timestamp path \"a.t\" descends into a value with no members"},
      {"time struct member too big",
       row_with(struct_value({{"sec", uint_value(1ull << 63)}, {"nsec", int_value(0)}})),
       std::nullopt, 0,
       "time struct member \"sec\" is 9223372036854775808, which does not fit a signed 64-bit "
       "integer"},
      {"time struct member not integer",
       row_with(struct_value({{"sec", int_value(1)}, {"nanosec", float_value(1)}})), std::nullopt,
       0, "time struct member \"nanosec\" is a float, which is not an integer"},
      {"time struct overflow",
       row_with(struct_value({{"sec", int_value(9'223'372'037)}, {"nsec", int_value(0)}})),
       std::nullopt, 0, "the timestamp at \"a.t\" leaves the signed 64-bit nanosecond range"},
      {"offset overflow", row_with(int_value(kMin)), std::nullopt, -1,
       "the timestamp -9223372036854775808 shifted by the offset -1 does not fit a signed 64-bit "
       "integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = row_timestamp(field_source(c.unit), 0, 0, c.row, c.offset);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code(), ErrorCode::invalid_timestamp);
    EXPECT_EQ(t.error().message(), c.message);
    // Every failure names the timestamp path, even the one caused by the offset.
    EXPECT_EQ(t.error().field_path(), (std::vector<std::string>{"a", "t"}));
  }
}

// A path the schema proves never names a value fails before any row; paths to members that a
// row may lack, or inside time values, are left to the rows.
TEST(TimestampTest, SchemaFieldPathsCheckedAgainstTheModel) {
  // A ROS 1 definition with two embedded types. `time t` is a builtin time, and `xs` is an int32
  // array.
  const std::string text =
      "builtin_interfaces/Time stamp\nint32[] xs\np/Inner inner\ntime t\n"
      "====\nMSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n"
      "====\nMSG: p/Inner\nint32 a\n";
  auto model = schema::parse_ros_definition(
      schema::RosVersion::Ros1,
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(model);
  struct Case {
    std::vector<std::string> path;
    std::string failure;  // empty: passes
  };
  // stamp.sec passes, and t.sec passes because paths inside time values are left to the rows.
  // stamp.secs and nope name nothing in the schema. xs.a and inner.a.b fail because an int32 array
  // and an int32 have no members.
  const std::vector<Case> cases = {
      {{"stamp"}, ""},
      {{"stamp", "sec"}, ""},
      {{"t", "sec"}, ""},
      {{"inner", "a"}, ""},
      {{"stamp", "secs"},
       "the timestamp path \"stamp.secs\" names \"secs\", which is not a member of the message "
       "schema"},
      {{"nope"},
       "the timestamp path \"nope\" names \"nope\", which is not a member of the "
       "message schema"},
      {{"xs", "a"}, "the timestamp path \"xs.a\" descends into a value with no members"},
      {{"inner", "a", "b"},
       "the timestamp path \"inner.a.b\" descends into a value with no members"},
  };
  for (const Case& c : cases) {
    // Labels each case only by its first path element.
    SCOPED_TRACE(c.path.front());
    TimestampSource source{TimestampKind::schema_field, c.path, std::nullopt};
    auto checked = check_timestamp_path(source, *model);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked) << checked.error().render();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::invalid_timestamp);
    EXPECT_EQ(checked.error().message(), c.failure);
    ASSERT_TRUE(checked.error().field_path());
    EXPECT_EQ(*checked.error().field_path(), c.path);
  }
  // A message-time source with an empty path has nothing to check and passes.
  EXPECT_TRUE(
      check_timestamp_path(TimestampSource{TimestampKind::message_log_time, {}, {}}, *model));
}

TEST(TimestampTest, MessageTimes) {
  const MaterializedValue row = struct_value({});
  const TimestampSource log{TimestampKind::message_log_time, {}, std::nullopt};
  const TimestampSource publish{TimestampKind::message_publish_time, {}, std::nullopt};
  // Log time 10 plus offset 1 gives 11; publish time 20 with offset −1 gives 19.
  EXPECT_EQ(*row_timestamp(log, 10, 20, row, 1), 11);
  EXPECT_EQ(*row_timestamp(publish, 10, 20, row, -1), 19);
  // 2^63 as a log time cannot become a signed value. The rendered form is "<code> field <path>:
  // <message>".
  auto big = row_timestamp(log, 1ull << 63, 0, row, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().render(),
            "invalid_timestamp field message_log_time: message_log_time is 9223372036854775808, "
            "which does not fit a signed 64-bit integer");
  // (2^63 − 1) + 1 overflows only through the offset, and the error names the publish-time source.
  auto shifted = row_timestamp(publish, 0, (1ull << 63) - 1, row, 1);
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().field_path(), (std::vector<std::string>{"message_publish_time"}));
}

TEST(TimestampTest, RowFilters) {
  // A missing range accepts every row. {2, 3} holds 2 but not 3, and {0, 0} holds nothing.
  EXPECT_TRUE(in_row_range(5, std::nullopt));
  EXPECT_TRUE(in_row_range(2, RowNumberRange{2, 3}));
  EXPECT_FALSE(in_row_range(3, RowNumberRange{2, 3}));
  EXPECT_FALSE(in_row_range(0, RowNumberRange{0, 0}));

  // Windows include both ends, so {5, 5} accepts only 5. A missing start is unbounded below, so
  // `kMin` passes. A row without a timestamp is outside any window but inside when there is no
  // window at all.
  const TimeWindow exact{5, 5};
  EXPECT_TRUE(in_time_window(5, exact));
  EXPECT_FALSE(in_time_window(4, exact));
  EXPECT_FALSE(in_time_window(6, exact));
  const TimeWindow until{std::nullopt, 10};
  EXPECT_TRUE(in_time_window(kMin, until));
  EXPECT_FALSE(in_time_window(std::nullopt, until));
  EXPECT_TRUE(in_time_window(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace dravik::columnar
