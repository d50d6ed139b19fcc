/*
 * Tests the columnar batch code: building a batch schema whose row-number and timestamp columns
 * lead the value columns, converting materialized values into Arrow builders, measuring a row's
 * byte cost, and finishing a batch. Small constructors build MaterializedValue trees, and `cell`
 * reads a finished Arrow array back as text so expectations compare strings. OneColumn wraps a
 * one-field schema named "v" and runs measure_row, append_row and finish_batch in that sequence.
 * In each finished batch, columns 0 and 1 are the row number and timestamp, so value columns start
 * at index 2.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dravik/columnar/arrow_batch.hpp"
#include "dravik/schema/arrow_schema.hpp"
#include "test_support.hpp"

namespace dravik::columnar {

using namespace dravik::wire;
namespace {

using arrow::DataType;
using arrow::field;
using wire::MaterializedValue;
using VKind = MaterializedValue::Kind;

// ---- values -----------------------------------------------------------------------------------

MaterializedValue null_v() { return MaterializedValue{}; }
MaterializedValue bool_v(bool b) {
  MaterializedValue v;
  v.kind = VKind::Bool;
  v.b = b;
  return v;
}
MaterializedValue int_v(std::int64_t i) {
  MaterializedValue v;
  v.kind = VKind::Int;
  v.i = i;
  return v;
}
MaterializedValue uint_v(std::uint64_t u) {
  MaterializedValue v;
  v.kind = VKind::UInt;
  v.u = u;
  return v;
}
MaterializedValue float_v(double f) {
  MaterializedValue v;
  v.kind = VKind::Float;
  v.f = f;
  return v;
}
MaterializedValue text_v(VKind kind, std::string s) {
  MaterializedValue v;
  v.kind = kind;
  v.data = std::move(s);
  return v;
}
MaterializedValue list_v(std::vector<MaterializedValue> items) {
  MaterializedValue v;
  v.kind = VKind::List;
  v.items = std::move(items);
  return v;
}
// Builds a NumericArray whose data is the raw host-order bytes of `values`, tagged with `element`
// as the scalar type; two int32 values give 8 bytes of data.
template <class T>
MaterializedValue array_v(Scalar element, std::vector<T> values) {
  MaterializedValue v;
  v.kind = VKind::NumericArray;
  v.element = element;
  v.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  return v;
}
MaterializedValue struct_v(std::vector<std::pair<std::string, MaterializedValue>> members) {
  MaterializedValue v;
  v.kind = VKind::Struct;
  v.members = std::move(members);
  return v;
}

// ---- reading arrays back ----------------------------------------------------------------------

std::string cell(const arrow::ArrayData& a, std::int64_t i) {
  // Renders row i of a finished array as text. Invalid rows give "null". Otherwise, numbers are
  // read from buffer 1, strings are quoted, structs print as {name:value,...} and lists as [a,b].
  // Structs and lists recurse into their child arrays.
  if (!arrow::is_valid(a, i)) return "null";
  // For offset-based types, buffer 1 holds offsets rather than values. Struct and fixed-size-list
  // rows never read this pointer, so it may be null for arrays with no second buffer.
  const auto* values = a.buffers.size() > 1 ? a.buffers[1]->data() : nullptr;
  // Reads element i with width sizeof(T) through memcpy, so the buffer pointer needs no alignment
  // for T.
  auto load = [&]<class T>(T) {
    T x;
    std::memcpy(&x, values + i * sizeof(T), sizeof(T));
    return x;
  };
  std::ostringstream out;
  switch (a.type.id()) {
    case arrow::TypeId::Boolean:
      // Booleans are bit-packed starting at the low bit, so row 10 is bit 2 of byte 1.
      return (values[i >> 3] >> (i & 7)) & 1 ? "true" : "false";
    case arrow::TypeId::Int8:
      // Widened to int so an int8 prints as a number and not as a character; uint8 is widened to
      // unsigned for the same reason.
      out << int{load(std::int8_t{})};
      break;
    case arrow::TypeId::Int16:
      out << load(std::int16_t{});
      break;
    case arrow::TypeId::Int32:
      out << load(std::int32_t{});
      break;
    case arrow::TypeId::Int64:
      out << load(std::int64_t{});
      break;
    case arrow::TypeId::UInt8:
      out << unsigned{load(std::uint8_t{})};
      break;
    case arrow::TypeId::UInt16:
      out << load(std::uint16_t{});
      break;
    case arrow::TypeId::UInt32:
      out << load(std::uint32_t{});
      break;
    case arrow::TypeId::UInt64:
      out << load(std::uint64_t{});
      break;
    case arrow::TypeId::Float32:
      out << load(float{});
      break;
    case arrow::TypeId::Float64:
      out << load(double{});
      break;
    case arrow::TypeId::Utf8:
    case arrow::TypeId::Binary: {
      // Row i spans offsets[i] to offsets[i+1] in data buffer 2; offsets 0 and 2 give a 2-byte
      // cell.
      const auto begin = load(std::int32_t{});
      std::int32_t end;
      std::memcpy(&end, values + (i + 1) * 4, 4);
      out << '"'
          << std::string(reinterpret_cast<const char*>(a.buffers[2]->data()) + begin,
                         static_cast<std::size_t>(end - begin))
          << '"';
      break;
    }
    case arrow::TypeId::Struct:
      out << '{';
      for (std::size_t k = 0; k < a.children.size(); ++k) {
        if (k != 0) out << ',';
        // Struct children line up row for row with the parent, so each child is read at the same
        // index i.
        out << a.type.children()[k].name << ':' << cell(*a.children[k], i);
      }
      out << '}';
      break;
    case arrow::TypeId::List:
    case arrow::TypeId::FixedSizeList: {
      std::int64_t begin, end;
      // A List reads its int32 offsets. A FixedSizeList row i covers items i*n to i*n+n, so n=4
      // and i=2 covers items 8 to 11.
      if (a.type.id() == arrow::TypeId::List) {
        begin = load(std::int32_t{});
        std::int32_t e;
        std::memcpy(&e, values + (i + 1) * 4, 4);
        end = e;
      } else {
        begin = i * a.type.list_size();
        end = begin + a.type.list_size();
      }
      out << '[';
      for (std::int64_t k = begin; k < end; ++k) {
        if (k != begin) out << ',';
        out << cell(*a.children[0], k);
      }
      out << ']';
      break;
    }
  }
  // Type ids not listed in the switch leave the stream empty and return "".
  return out.str();
}

// One column `v` of `type`, one row holding `value` under that name.
struct OneColumn {
  // make_batch_schema takes the timestamp base before the row-number base, and its Result is
  // dereferenced directly.
  explicit OneColumn(DataType type) : fields{field("v", std::move(type))} {
    columns = make_builders(fields);
    schema = *make_batch_schema(fields, "_index", "_row");
  }
  // Rows are structs whose members are matched to fields by name, so the value is wrapped as
  // member "v".
  Result<std::uint64_t> measure(const MaterializedValue& value) {
    return measure_row(columns, struct_v({{"v", value}}));
  }
  // The appended cell, or the failure of measure_row.
  std::string append(const MaterializedValue& value) {
    const MaterializedValue row = struct_v({{"v", value}});
    // Measuring first lets a refused row return its error before append_row touches the builders.
    auto measured = measure_row(columns, row);
    if (!measured) return "error: " + measured.error().render();
    auto appended = append_row(columns, row);
    if (!appended) return "append error: " + appended.error().render();
    // One row was appended, so exactly one row number and one timestamp are passed; a null
    // timestamp is allowed.
    const std::vector<std::uint64_t> rows = {0};
    const std::vector<std::optional<std::int64_t>> times = {std::nullopt};
    auto batch = finish_batch(columns, rows, times, schema);
    if (!batch) return "finish error: " + batch.error().render();
    return cell(*(*batch)->column(2), 0);
  }

  std::vector<arrow::Field> fields;
  // Builders that finish_batch drains; after a finish they report zero rows and can be reused.
  ValueColumns columns;
  std::shared_ptr<const arrow::Schema> schema;
};

// Each index column takes its base name plus as many underscores as it needs to avoid the value
// names. The timestamp column picks first, then the row column. With value "a", the timestamp gets
// "a_" and the row gets "a__", since "a_" is already taken.
TEST(ArrowBatchSchemaTest, ColumnNamesAvoidValueColumns) {
  struct Case {
    std::vector<std::string> values;
    const char* timestamp_base;
    const char* row_base;
    const char* row_name;
    const char* timestamp_name;
  };
  const std::vector<Case> cases = {
      {{"x"}, "_index", "_row", "_row", "_index"},
      {{"a"}, "a", "a", "a__", "a_"},
      {{"x"}, "t", "t", "t_", "t"},
      {{"_row", "_row_", "_index"}, "_index", "_row", "_row__", "_index_"},
  };
  for (const Case& c : cases) {
    std::vector<arrow::Field> fields;
    for (const auto& name : c.values) fields.push_back(field(name, DataType::int8()));
    auto schema = make_batch_schema(fields, c.timestamp_base, c.row_base);
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)->fields[0].name, c.row_name);
    EXPECT_EQ((*schema)->fields[1].name, c.timestamp_name);
  }
}

// The row number is a non-nullable uint64 column and the timestamp a nullable int64 column, each
// marked by its own reserved metadata key. The schema itself carries no metadata.
TEST(ArrowBatchSchemaTest, IndexColumnsLeadEveryBatch) {
  auto schema = make_batch_schema({}, "_index", "_row");
  ASSERT_TRUE(schema);
  const arrow::Schema& s = **schema;
  ASSERT_EQ(s.fields.size(), 2u);
  EXPECT_EQ(s.fields[0].type, DataType::uint64());
  EXPECT_FALSE(s.fields[0].nullable);
  EXPECT_EQ(s.fields[0].metadata, (arrow::Metadata{{"orvane.topic_data.row_number", "true"}}));
  EXPECT_EQ(s.fields[1].type, DataType::int64());
  EXPECT_TRUE(s.fields[1].nullable);
  EXPECT_EQ(s.fields[1].metadata, (arrow::Metadata{{"orvane.topic_data.timestamp", "true"}}));
  EXPECT_TRUE(s.metadata.empty());

  // A batch of no value column still carries the two columns.
  ValueColumns none = make_builders({});
  ASSERT_TRUE(append_row(none, struct_v({})));
  ASSERT_TRUE(append_row(none, struct_v({})));
  // Row numbers and timestamps run parallel to the two appended rows; the row numbers need not be
  // contiguous.
  const std::vector<std::uint64_t> rows = {4, 9};
  const std::vector<std::optional<std::int64_t>> times = {-5, std::nullopt};
  auto batch = finish_batch(none, rows, times, *schema);
  ASSERT_TRUE(batch) << batch.error().render();
  EXPECT_EQ((*batch)->num_rows(), 2);
  EXPECT_EQ(cell(*(*batch)->column(0), 1), "9");
  EXPECT_EQ((*batch)->column(0)->null_count, 0);
  EXPECT_EQ(cell(*(*batch)->column(1), 0), "-5");
  EXPECT_EQ(cell(*(*batch)->column(1), 1), "null");
}

// A value field carrying a reserved index metadata key is refused. The error quotes the field name
// with its inner quotes backslash-escaped and names the timestamp key, even though the row-number
// key is present too.
TEST(ArrowBatchSchemaTest, ReservedMetadataKeysAreRefused) {
  arrow::Field both = field("stamp \"x\"", DataType::int64());
  both.metadata = {{"orvane.topic_data.row_number", "true"}, {"orvane.topic_data.timestamp", ""}};
  auto schema = make_batch_schema(std::vector<arrow::Field>{field("ok", DataType::int8()), both},
                                  "_index", "_row");
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().render(),
            "reserved_column_metadata: selected field \"stamp \\\"x\\\"\" carries the reserved "
            "metadata key orvane.topic_data.timestamp");
}

TEST(ArrowBatchTest, ScalarConversions) {
  struct Case {
    DataType type;
    MaterializedValue value;
    std::string expected;
  };
  // Integers wrap into narrower types: 300 into uint8 gives 300-256=44, -1 into uint16 gives
  // 65535, and 200 into int8 gives -56. A bool goes into int8 as 1. A float into an integer, or a
  // string into an integer, gives null. Bool into float is null, and text kinds must match the
  // column type. Float 0.1 prints as 0.1 at the stream's default precision.
  const std::vector<Case> cases = {
      {DataType::uint8(), int_v(300), "44"},
      {DataType::uint16(), int_v(-1), "65535"},
      {DataType::int8(), uint_v(200), "-56"},
      {DataType::int8(), bool_v(true), "1"},
      {DataType::int32(), float_v(2.5), "null"},
      {DataType::int64(), text_v(VKind::String, "1"), "null"},
      {DataType::float64(), bool_v(true), "null"},
      {DataType::float64(), uint_v(3), "3"},
      {DataType::float32(), float_v(0.1), "0.1"},
      {DataType::float32(), bool_v(false), "null"},
      {DataType::boolean(), bool_v(true), "true"},
      {DataType::boolean(), int_v(1), "null"},
      {DataType::utf8(), text_v(VKind::String, "hi"), "\"hi\""},
      {DataType::utf8(), text_v(VKind::Bytes, "hi"), "null"},
      {DataType::binary(), text_v(VKind::Bytes, std::string("\0x", 2)), std::string("\"\0x\"", 4)},
      {DataType::binary(), text_v(VKind::String, "hi"), "null"},
      {DataType::uint32(), null_v(), "null"},
  };
  for (const Case& c : cases) {
    OneColumn col(c.type);
    EXPECT_EQ(col.append(c.value), c.expected) << c.type.to_string();
  }
}

TEST(ArrowBatchTest, ListsFromListsNumericArraysAndBytes) {
  const DataType int32_list = DataType::list(field("item", DataType::int32()));
  const DataType u8_list = DataType::list(field("item", DataType::uint8()));
  const DataType fixed4 = DataType::fixed_size_list(field("item", DataType::uint8()), 4);
  struct Case {
    DataType type;
    MaterializedValue value;
    const char* expected;
  };
  // Each list item converts on its own, and an item that cannot convert becomes null. Bytes fill a
  // uint8 list with their byte values ('a' is 97). A fixed-size list pads short input with nulls
  // and refuses longer input.
  const std::vector<Case> cases = {
      {int32_list, list_v({int_v(1), null_v(), float_v(1.5), uint_v(7)}), "[1,null,null,7]"},
      {int32_list, array_v<std::int32_t>(Scalar::Int32, {5, -6}), "[5,-6]"},
      // Another element type is converted element by element.
      {int32_list, array_v<std::int16_t>(Scalar::Int16, {-2, 3}), "[-2,3]"},
      {int32_list, array_v<double>(Scalar::Float64, {1.0}), "[null]"},
      {int32_list, text_v(VKind::Bytes, "ab"), "null"},
      {int32_list, int_v(3), "null"},
      {u8_list, text_v(VKind::Bytes, "ab"), "[97,98]"},
      {u8_list, list_v({}), "[]"},
      {fixed4, array_v<std::uint8_t>(Scalar::UInt8, {1, 2, 3}), "[1,2,3,null]"},
      {fixed4, list_v({uint_v(9)}), "[9,null,null,null]"},
      {fixed4, text_v(VKind::String, "x"), "null"},
      {fixed4, array_v<std::uint8_t>(Scalar::UInt8, {1, 2, 3, 4, 5}),
       "error: corrupt_input field v: row for 'v' has 5 elements, fixed dimension declares 4"},
  };
  for (const Case& c : cases) {
    OneColumn col(c.type);
    EXPECT_EQ(col.append(c.value), std::string(c.expected)) << c.type.to_string();
  }
}

TEST(ArrowBatchTest, StructMembersMatchByNameAndMissingOnesAreNull) {
  const DataType point =
      DataType::struct_({field("x", DataType::float64()),
                         field("t", DataType::struct_({field("sec", DataType::uint32())}))});
  struct Case {
    MaterializedValue value;
    const char* expected;
  };
  // Members are found by name, and unknown members such as nsec are ignored. With a duplicated
  // name the first wins, and missing members or a non-struct value give null.
  const std::vector<Case> cases = {
      {struct_v({{"t", struct_v({{"sec", uint_v(3)}, {"nsec", uint_v(4)}})}, {"x", float_v(1)}}),
       "{x:1,t:{sec:3}}"},
      {struct_v({{"x", float_v(1)}, {"x", float_v(2)}}), "{x:1,t:null}"},
      // Members found by position must still be the first of their name.
      {struct_v({{"t", struct_v({{"sec", uint_v(5)}})}, {"t", struct_v({{"sec", uint_v(6)}})}}),
       "{x:null,t:{sec:5}}"},
      {struct_v({{"x", float_v(1)},
                 {"t", struct_v({{"sec", uint_v(5)}})},
                 {"t", struct_v({{"sec", uint_v(6)}})}}),
       "{x:1,t:{sec:5}}"},
      {struct_v({}), "{x:null,t:null}"},
      {list_v({}), "null"},
  };
  for (const Case& c : cases) {
    OneColumn col(point);
    EXPECT_EQ(col.append(c.value), c.expected);
  }

  // A row that is not a struct gives a null in every column.
  OneColumn col(DataType::int8());
  // A whole row that is not a struct still measures and appends, leaving a null in each value
  // column.
  ASSERT_TRUE(measure_row(col.columns, int_v(1)));
  ASSERT_TRUE(append_row(col.columns, int_v(1)));
  const std::vector<std::uint64_t> rows = {0};
  const std::vector<std::optional<std::int64_t>> times = {1};
  auto batch = finish_batch(col.columns, rows, times, col.schema);
  ASSERT_TRUE(batch);
  EXPECT_EQ(cell(*(*batch)->column(2), 0), "null");
}

TEST(ArrowBatchTest, RowBytes) {
  const DataType xyz =
      DataType::struct_({field("x", DataType::float32()), field("s", DataType::utf8()),
                         field("l", DataType::list(field("item", DataType::int16())))});
  struct Case {
    DataType type;
    MaterializedValue value;
    std::uint64_t bytes;
  };
  // The expected totals read as one validity byte per cell plus fixed width, so uint32 costs
  // 1+4=5. Strings cost 1+4 for offset plus payload, so "abc" costs 8. A numeric array charges
  // packed validity bits: ten float64 cost 5+80+2=87. A list of items charges each item in full:
  // 5+9+9=23.
  const std::vector<Case> cases = {
      {DataType::uint32(), uint_v(1), 5},
      {DataType::boolean(), null_v(), 2},
      {DataType::utf8(), text_v(VKind::String, "abc"), 8},
      {DataType::utf8(), int_v(1), 5},
      {DataType::list(field("item", DataType::float64())),
       array_v<double>(Scalar::Float64, std::vector<double>(10, 1.0)), 87},
      {DataType::list(field("item", DataType::float64())), list_v({float_v(1), null_v()}), 23},
      {DataType::list(field("item", DataType::utf8())), text_v(VKind::Bytes, "abc"), 20},
      {DataType::fixed_size_list(field("item", DataType::uint8()), 4),
       array_v<std::uint8_t>(Scalar::UInt8, {1, 2, 3}), 1 + 3 + 1 + 2},
      {xyz, struct_v({{"s", text_v(VKind::String, "ab")}}), 1 + 5 + 7 + 5},
      {xyz, null_v(), 1 + 5 + 5 + 5},
  };
  for (const Case& c : cases) {
    OneColumn col(c.type);
    auto bytes = col.measure(c.value);
    ASSERT_TRUE(bytes) << bytes.error().render();
    EXPECT_EQ(*bytes, c.bytes) << c.type.to_string();
  }
}

TEST(ArrowBatchTest, RefusedRowLeavesTheBatchUntouched) {
  // struct<a: list<item: uint8>, b: fixed_size_list<item: uint8>[2]>: a refusal in b comes after
  // a was already checked, and must leave a's builder as it was.
  const DataType type = DataType::struct_(
      {field("a", DataType::list(field("item", DataType::uint8()))),
       field("b", DataType::fixed_size_list(field("item", DataType::uint8()), 2))});
  OneColumn col(type);
  const MaterializedValue good =
      struct_v({{"v", struct_v({{"a", text_v(VKind::Bytes, "xy")}, {"b", list_v({})}})}});
  const MaterializedValue bad =
      struct_v({{"v", struct_v({{"a", text_v(VKind::Bytes, "z")},
                                {"b", list_v({uint_v(1), uint_v(2), uint_v(3)})}})}});
  ASSERT_TRUE(measure_row(col.columns, good));
  ASSERT_TRUE(append_row(col.columns, good));
  // Member b holds 3 elements against a fixed size of 2, so measuring fails at path v,b. The
  // builders still hold only the one good row.
  auto refused = measure_row(col.columns, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::corrupt_input);
  EXPECT_EQ(*refused.error().field_path(), (std::vector<std::string>{"v", "b"}));
  EXPECT_EQ(col.columns.rows(), 1);
  ASSERT_TRUE(measure_row(col.columns, good));
  ASSERT_TRUE(append_row(col.columns, good));

  // The second good row lands at batch index 1; the row numbers 0 and 2 are labels only.
  const std::vector<std::uint64_t> rows = {0, 2};
  const std::vector<std::optional<std::int64_t>> times = {0, 0};
  auto batch = finish_batch(col.columns, rows, times, col.schema);
  ASSERT_TRUE(batch) << batch.error().render();
  // Bytes "xy" become items 120,121, and the empty list for b pads to two nulls.
  EXPECT_EQ(cell(*(*batch)->column(2), 1), "{a:[120,121],b:[null,null]}");
}

TEST(ArrowBatchTest, PaddingCannotExpandARowWithoutBound) {
  // Each absent fixed-size entry pads 2^20 null items; a few hundred empty structs in a list
  // would otherwise append hundreds of millions of items for one small row.
  const DataType type = DataType::list(field(
      "item",
      DataType::struct_({field(
          "samples", DataType::fixed_size_list(field("item", DataType::uint8()), 1 << 20))})));
  OneColumn col(type);
  const MaterializedValue row = list_v(std::vector<MaterializedValue>(200, struct_v({})));
  auto bytes = col.measure(row);
  ASSERT_FALSE(bytes);
  // 200 empty structs each pad 2^20 items at 2 bytes, giving 419430400. Adding 5 for the list plus
  // 2 per struct gives 419430805, above 2^28. With 100 structs the row stays under the limit.
  EXPECT_EQ(bytes.error().render(),
            "resource_limit: the row's Arrow columns would take 419430805 bytes, above the "
            "maximum of 268435456 for one row");
  EXPECT_TRUE(col.measure(list_v(std::vector<MaterializedValue>(100, struct_v({})))));
}

TEST(ArrowBatchTest, PublishedBatchOutlivesAndIgnoresItsBuilders) {
  OneColumn col(DataType::utf8());
  std::vector<std::uint64_t> rows;
  std::vector<std::optional<std::int64_t>> times;
  for (int i = 0; i < 3; ++i) {
    const MaterializedValue row = struct_v({{"v", text_v(VKind::String, std::to_string(i))}});
    ASSERT_TRUE(measure_row(col.columns, row));
    ASSERT_TRUE(append_row(col.columns, row));
    rows.push_back(static_cast<std::uint64_t>(i));
    times.push_back(i);
  }
  auto first = finish_batch(col.columns, rows, times, col.schema);
  ASSERT_TRUE(first);
  // Finishing a batch drains the builders back to zero rows.
  EXPECT_EQ(col.columns.rows(), 0);
  // Reuse the builders for a second batch, then drop them.
  const MaterializedValue other = struct_v({{"v", text_v(VKind::String, "other")}});
  ASSERT_TRUE(append_row(col.columns, other));
  auto second = finish_batch(col.columns, std::vector<std::uint64_t>{7},
                             std::vector<std::optional<std::int64_t>>{std::nullopt}, col.schema);
  ASSERT_TRUE(second);
  // Dropping the builders after both batches checks that each batch keeps its own buffers.
  col.columns = ValueColumns();
  EXPECT_EQ(cell(*(*first)->column(2), 2), "\"2\"");
  EXPECT_EQ((*first)->num_rows(), 3);
  EXPECT_EQ(cell(*(*second)->column(2), 0), "\"other\"");

  // Row numbers and timestamps out of step with the rows cannot be published.
  auto mismatch = finish_batch(col.columns, rows, times, col.schema);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code(), ErrorCode::invalid_state);
  EXPECT_TRUE(mismatch.error().message().starts_with("assembling the published batch failed: "));
}

TEST(ArrowBatchTest, RowSinkAppliesTheDecodeTreeAndLimits) {
  const schema::MessageSchema m = testing::ros_schema("int32 a\nint32 b\n");
  // The projection keeps only field a, so the sink selects a and not b.
  auto tree = build_projection_tree(m, std::vector<FieldPath>{{"a"}}, {});
  ASSERT_TRUE(tree);
  DecodeLimits limits = native_limits();
  limits.max_materialized_row_items = 1;
  wire::MaterializingSink sink = row_sink(&*tree, limits);
  EXPECT_TRUE(sink.wants_paths());
  EXPECT_TRUE(sink.selects("a", "a"));
  EXPECT_FALSE(sink.selects("b", "b"));
  // Two items against a limit of one; the overrun is reported by the following charge call as an
  // abort naming materialized_row_items.
  sink.scalar("a", "a", wire::ScalarValue::of_int(1));
  sink.scalar("a", "a", wire::ScalarValue::of_int(2));
  auto abort = sink.charge(wire::Charge{wire::Charge::Kind::Boundary});
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->resource, AbortResource::materialized_row_items);
  // Without a decode tree, the sink does not ask for paths.
  EXPECT_FALSE(row_sink(nullptr, limits).wants_paths());
}

TEST(ArrowBatchTest, ValueFieldsFromTheModelBuildAndAppend) {
  // The whole path from a ROS model: mapping, builders, a decoded-like row, the batch.
  const schema::MessageSchema m =
      testing::ros_schema("time stamp\nfloat64[3] xyz\nstring[] tags\n", schema::RosVersion::Ros1);
  // In this model, time maps to a struct of sec and nsec, float64[3] to a list of float64, and
  // string[] to a list of strings.
  auto fields = schema::value_fields_of(m, nullptr);
  ASSERT_TRUE(fields);
  auto schema = make_batch_schema(*fields, "_index", "_row");
  ASSERT_TRUE(schema);
  ValueColumns columns = make_builders(*fields);
  const MaterializedValue row = struct_v({
      {"stamp", struct_v({{"sec", uint_v(1)}, {"nsec", uint_v(2)}})},
      {"xyz", array_v<double>(Scalar::Float64, {0.5, 1.5, 2.5})},
      {"tags", list_v({text_v(VKind::String, "a"), text_v(VKind::String, "b")})},
  });
  auto bytes = measure_row(columns, row);
  ASSERT_TRUE(bytes);
  // stamp costs 1 for the struct plus 5 each for sec and nsec. xyz costs 1 + 24 data + 1 validity
  // byte for three items. tags costs 5 for the list plus 6 for each one-byte string.
  EXPECT_EQ(*bytes, (1 + 5 + 5) + (1 + 24 + 1) + (5 + 6 + 6));
  ASSERT_TRUE(append_row(columns, row));
  auto batch = finish_batch(columns, std::vector<std::uint64_t>{0},
                            std::vector<std::optional<std::int64_t>>{1000000002}, *schema);
  ASSERT_TRUE(batch) << batch.error().render();
  // Value columns follow the model's field order from index 2: stamp, xyz, then tags.
  EXPECT_EQ(cell(*(*batch)->column(2), 0), "{sec:1,nsec:2}");
  EXPECT_EQ(cell(*(*batch)->column(3), 0), "[0.5,1.5,2.5]");
  EXPECT_EQ(cell(*(*batch)->column(4), 0), "[\"a\",\"b\"]");
}

}  // namespace
}  // namespace dravik::columnar
