/*
 * Tests the in-house Arrow layer: type format strings and renderings, the builders, record batch
 * checks against a schema, and export through the Arrow C data interface. The builder tests cover
 * validity bitmaps, buffer growth, zeroed padding, large remapped buffers, byte-swapped appends,
 * truncation, nested layouts and refused layouts. Small helpers read values and validity back out
 * of a finished ArrayData, so results compare against plain vectors and bit strings. The export
 * tests follow ownership: exported structures share buffers with the batch, keep them alive after
 * every producer is gone, and free them on release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dravik/arrow/array.hpp"
#include "dravik/arrow/batch.hpp"
#include "dravik/arrow/builder.hpp"
#include "dravik/arrow/export.hpp"
#include "dravik/arrow/types.hpp"
#include "test_support.hpp"

namespace dravik::arrow {
namespace {

// Copies buffers[1] as length values of T. That fits fixed-width arrays; for strings and lists it
// reads the first length offsets. The length check keeps an empty array from touching the buffer.
template <class T>
std::vector<T> values_of(const ArrayData& a) {
  std::vector<T> out(static_cast<std::size_t>(a.length));
  if (a.length != 0) std::memcpy(out.data(), a.buffers[1]->data(), out.size() * sizeof(T));
  return out;
}

// One character per entry, '1' for valid: valid, null, valid gives "101".
std::string validity_of(const ArrayData& a) {
  std::string out;
  for (std::int64_t i = 0; i < a.length; ++i) out += is_valid(a, i) ? '1' : '0';
  return out;
}

// Both the data address and the capacity must be multiples of kBufferAlignment; a null buffer
// fails.
bool aligned(const BufferPtr& b) {
  return b && reinterpret_cast<std::uintptr_t>(b->data()) % kBufferAlignment == 0 &&
         b->capacity() % kBufferAlignment == 0;
}

// Each type is checked against its C data interface format string and its rendering; nested types
// render their children, and a non-nullable member adds "not null".
TEST(ArrowTypesTest, FormatsAndRenderings) {
  struct Case {
    DataType type;
    const char* format;
    const char* text;
  };
  const std::vector<Case> cases = {
      {DataType::boolean(), "b", "bool"},
      {DataType::int8(), "c", "int8"},
      {DataType::uint8(), "C", "uint8"},
      {DataType::int16(), "s", "int16"},
      {DataType::uint16(), "S", "uint16"},
      {DataType::int32(), "i", "int32"},
      {DataType::uint32(), "I", "uint32"},
      {DataType::int64(), "l", "int64"},
      {DataType::uint64(), "L", "uint64"},
      {DataType::float32(), "f", "float"},
      {DataType::float64(), "g", "double"},
      {DataType::utf8(), "u", "string"},
      {DataType::binary(), "z", "binary"},
      {DataType::list(field("item", DataType::uint8())), "+l", "list<item: uint8>"},
      {DataType::fixed_size_list(field("item", DataType::float32()), 3), "+w:3",
       "fixed_size_list<item: float>[3]"},
      {DataType::struct_({field("x", DataType::float64()), field("n", DataType::uint32(), false)}),
       "+s", "struct<x: double, n: uint32 not null>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type.format(), c.format) << c.text;
    EXPECT_EQ(c.type.to_string(), c.text);
  }
  // Lists differing only in item type must compare unequal, so equality has to look into the
  // children.
  EXPECT_FALSE(DataType::list(field("item", DataType::uint8())) ==
               DataType::list(field("item", DataType::int8())));
}

TEST(ArrowBuilderTest, ValidityBitmapAppearsOnlyAtTheFirstNull) {
  Int32Builder b;
  for (int i = 0; i < 20; ++i) b.append(i);
  // Twenty values with no null keep no bitmap, and finish then publishes a null validity buffer
  // with a null count of 0.
  EXPECT_FALSE(b.validity().materialized());
  auto no_nulls = b.finish();
  ASSERT_TRUE(no_nulls);
  EXPECT_EQ((*no_nulls)->null_count, 0);
  EXPECT_EQ((*no_nulls)->buffers[0], nullptr);

  // Nulls after 10 valid entries: the earlier entries must read as valid.
  for (int i = 0; i < 10; ++i) b.append(i);
  b.append_null();
  EXPECT_TRUE(b.validity().materialized());
  b.append(7);
  b.append_null();
  auto with_nulls = b.finish();
  ASSERT_TRUE(with_nulls);
  const ArrayData& a = **with_nulls;
  EXPECT_EQ(a.length, 13);
  EXPECT_EQ(a.null_count, 2);
  // finish restarted the builder, so these 13 entries are the ten valid ones, a null, 7 and a
  // null.
  EXPECT_EQ(validity_of(a), "1111111111010");
  EXPECT_TRUE(aligned(a.buffers[0]));
  EXPECT_TRUE(aligned(a.buffers[1]));
  // Index 11 is the 7 appended between the two nulls.
  EXPECT_EQ(values_of<std::int32_t>(a)[11], 7);
  // The builder restarted: no bitmap until the next null.
  b.append(1);
  EXPECT_FALSE(b.validity().materialized());
}

TEST(ArrowBuilderTest, BuffersGrowGeometrically) {
  BufferBuilder b;
  int reallocations = 0;
  std::size_t capacity = 0;
  // About 800 KB of eight-byte values. At most 20 capacity changes can only hold if capacity grows
  // by a factor; growth in fixed steps would change it far more often.
  for (int i = 0; i < 100000; ++i) {
    b.append_value<std::uint64_t>(i);
    if (b.capacity() != capacity) {
      ++reallocations;
      capacity = b.capacity();
    }
  }
  EXPECT_LE(reallocations, 20);
  EXPECT_EQ(b.capacity() % kBufferAlignment, 0u);
}

// Published buffers never carry earlier memory in their padding, and bytes a resize adds are
// zero (bitmaps rely on it), however the memory grew.
TEST(ArrowBuilderTest, PaddingAndResizedBytesAreZero) {
  // The sizes sit around 64 bytes and past kMapThreshold, so both the heap path and the mapped
  // path are checked.
  for (std::size_t n : {std::size_t{2}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                        std::size_t{1000}, std::size_t{4097}, kMapThreshold + 4097}) {
    SCOPED_TRACE(n);
    auto filled = [n] {
      BufferBuilder b;
      for (std::size_t k = 0; k < n; ++k) b.append_value<std::uint8_t>(0xab);
      b.resize(n / 2);  // the dropped bytes stay behind in memory
      return b;
    };
    // Growing after a shrink must show zeros, not the 0xab bytes that resize dropped.
    BufferBuilder grown = filled();
    grown.resize(n + 3);
    for (std::size_t k = n / 2; k < n + 3; ++k) ASSERT_EQ(grown.data()[k], 0) << k;
    // A fresh copy, so finish publishes n/2 bytes whose padding up to the capacity must be zero.
    BufferPtr out = filled().finish();
    ASSERT_EQ(out->size(), n / 2);
    for (std::size_t k = out->size(); k < out->capacity(); ++k) ASSERT_EQ(out->data()[k], 0) << k;
  }
}

// Memory past kMapThreshold grows by remapping rather than copying: whatever the path (heap to
// mapping, mapping to a larger one, exact reservations, shrinking and growing again), the bytes
// appended are the bytes published, and a reservation holds what it promised without moving.
TEST(ArrowBuilderTest, LargeBuffersKeepEveryByteAcrossGrowth) {
  // The fixed seed makes the random sequence of operations repeat on every run.
  std::mt19937 random(3);
  BufferBuilder b;
  std::vector<std::uint8_t> mirror;
  std::vector<std::uint8_t> piece;
  // Pieces stay under a quarter of kMapThreshold while the total runs to 12 times that, so growth
  // crosses the threshold and remaps many times.
  while (mirror.size() < 12 * kMapThreshold) {
    piece.resize(random() % (kMapThreshold / 4));
    for (auto& byte : piece) byte = static_cast<std::uint8_t>(random());
    // One of four operations at random: exact reservation then append, uninitialized append filled
    // by memcpy, shrink, or plain append.
    switch (random() % 4) {
      case 0: {
        b.reserve_exact(piece.size());
        const std::uint8_t* before = b.data();
        const std::size_t capacity = b.capacity();
        b.append(piece.data(), piece.size());
        ASSERT_EQ(b.capacity(), capacity);
        // The data pointer is only compared for a non-empty piece.
        if (!piece.empty()) ASSERT_EQ(b.data(), before);
        break;
      }
      case 1: {
        std::uint8_t* out = b.append_uninitialized(piece.size());
        if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
        break;
      }
      case 2: {
        // Keeps all but the last 4099 bytes, or nothing when fewer exist. piece is cleared so that
        // the mirror insert below adds nothing.
        const std::size_t keep = mirror.size() - std::min<std::size_t>(mirror.size(), 4099);
        b.resize(keep);
        mirror.resize(keep);
        piece.clear();
        break;
      }
      default:
        b.append(piece.data(), piece.size());
    }
    mirror.insert(mirror.end(), piece.begin(), piece.end());
    ASSERT_EQ(b.size(), mirror.size());
    // Alignment must hold after every single operation, not only at the end.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % kBufferAlignment, 0u);
  }
  ASSERT_EQ(std::memcmp(b.data(), mirror.data(), mirror.size()), 0);
  BufferPtr out = b.finish();
  EXPECT_TRUE(aligned(out));
  ASSERT_EQ(out->size(), mirror.size());
  // The published capacity is the size rounded up to whole 64-byte units, so 1000 bytes would give
  // 1024.
  EXPECT_EQ(out->capacity(), (mirror.size() + kBufferAlignment - 1) / kBufferAlignment * 64);
  EXPECT_EQ(std::memcmp(out->data(), mirror.data(), mirror.size()), 0);
  // The builder starts over with no memory.
  EXPECT_EQ(b.capacity(), 0u);
  b.append_value<std::uint32_t>(7);
  EXPECT_EQ(b.size(), 4u);
}

// Values from the other byte order: every element reversed, at any alignment of the source.
TEST(ArrowBuilderTest, SwappedAppendsReverseEveryElement) {
  // One spare leading byte puts `from` at an odd address, so every element read by append_swapped
  // is unaligned.
  std::vector<std::uint8_t> source(1 + 8 * 37);
  for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<std::uint8_t>(k * 7 + 1);
  auto check = [&]<class B>(B builder) {
    using T = typename B::value_type;
    const std::uint8_t* from = source.data() + 1;  // odd address
    // A default value first places the swapped values at indexes 1 to 37; the two raw values land
    // at 38 and 39, 40 in all.
    builder.append(T{});
    builder.append_swapped(from, 37);
    builder.append_raw(from, 2);
    auto array = builder.finish();
    ASSERT_TRUE(array);
    const auto values = values_of<T>(**array);
    ASSERT_EQ(values.size(), 40u);
    for (std::size_t k = 0; k < 37; ++k) {
      // The expected value is the source element's bytes in reverse order.
      std::uint8_t reversed[sizeof(T)];
      for (std::size_t i = 0; i < sizeof(T); ++i)
        reversed[i] = from[k * sizeof(T) + sizeof(T) - 1 - i];
      ASSERT_EQ(std::memcmp(&values[k + 1], reversed, sizeof(T)), 0) << k;
    }
    // append_raw copies bytes as they are, without swapping.
    EXPECT_EQ(std::memcmp(&values[38], from, 2 * sizeof(T)), 0);
  };
  check(Int16Builder());
  check(UInt32Builder());
  check(Float32Builder());
  check(Int64Builder());
  check(Float64Builder());
}

// A row appended in part (some members, an unclosed list entry) and taken back by truncating
// leaves the builder as if the row had never been there, nulls and bitmaps included.
TEST(ArrowBuilderTest, TruncateTakesBackEverythingPastTheLength) {
  const DataType type = DataType::struct_({
      field("name", DataType::utf8()),
      field("samples", DataType::list(field("item", DataType::uint16()))),
      field("xyz", DataType::fixed_size_list(field("item", DataType::float32()), 2)),
      field("ok", DataType::boolean()),
  });
  // Row k: every fourth row null, the rest with k samples.
  auto row = [](StructBuilder& s, int k) {
    // Rows with k % 4 == 3 are null. Every other row gets a k-character name, k samples, a
    // two-float xyz and a bool.
    if (k % 4 == 3) {
      s.append_null();
      return;
    }
    ASSERT_TRUE(static_cast<BinaryBuilder&>(s.member(0)).append(std::string(k, 'x')));
    auto& samples = static_cast<ListBuilder&>(s.member(1));
    for (int i = 0; i < k; ++i) static_cast<UInt16Builder&>(samples.items()).append(i);
    ASSERT_TRUE(samples.append());
    auto& xyz = static_cast<FixedSizeListBuilder&>(s.member(2));
    for (float f : {1.f * k, -1.f * k}) static_cast<Float32Builder&>(xyz.items()).append(f);
    ASSERT_TRUE(xyz.append());
    static_cast<BooleanBuilder&>(s.member(3)).append(k % 2 == 0);
    s.append();
  };
  // kept = 0 checks that truncation can also empty the builder completely.
  for (int kept : {0, 1, 5, 9, 17}) {
    SCOPED_TRACE(kept);
    auto taken_back = make_builder(type);
    auto reference = make_builder(type);
    auto& t = static_cast<StructBuilder&>(*taken_back);
    auto& r = static_cast<StructBuilder&>(*reference);
    for (int k = 0; k < kept; ++k) {
      row(t, k);
      row(r, k);
    }
    // Three rows, the last one only in part: a name and two samples of an unclosed entry.
    for (int k : {100, 103}) row(t, k);  // the second one null
    // The partial row appends a name and two sample items but closes no list entry and appends no
    // struct entry, leaving the members out of step until truncate.
    ASSERT_TRUE(static_cast<BinaryBuilder&>(t.member(0)).append("partial"));
    auto& samples = static_cast<ListBuilder&>(t.member(1));
    static_cast<UInt16Builder&>(samples.items()).append(7);
    static_cast<UInt16Builder&>(samples.items()).append(8);
    // Truncating to kept rows must drop the two whole rows, the dangling name and the loose items.
    taken_back->truncate(kept);
    // Six more rows go into both builders after the truncation, so finish also proves the builder
    // still appends correctly afterwards.
    for (int k = 0; k < 6; ++k) {
      row(t, 50 + k);
      row(r, 50 + k);
    }
    auto a = taken_back->finish();
    auto b = reference->finish();
    ASSERT_TRUE(a && b);
    dravik::testing::expect_same_array(**a, **b, "struct");
  }
}

TEST(ArrowBuilderTest, NestedBuildersProduceTheColumnarLayout) {
  // struct<name: string, samples: list<item: uint16>, xyz: fixed_size_list<item: float>[3]>
  const DataType type = DataType::struct_({
      field("name", DataType::utf8()),
      field("samples", DataType::list(field("item", DataType::uint16()))),
      field("xyz", DataType::fixed_size_list(field("item", DataType::float32()), 3)),
  });
  auto builder = make_builder(type);
  auto& s = static_cast<StructBuilder&>(*builder);
  auto& name = static_cast<BinaryBuilder&>(s.member(0));
  auto& samples = static_cast<ListBuilder&>(s.member(1));
  auto& xyz = static_cast<FixedSizeListBuilder&>(s.member(2));

  ASSERT_TRUE(name.append("ab"));
  const std::uint16_t raw[3] = {1, 2, 3};
  // append_raw copies all three items at once; samples.append then closes one list entry over
  // them.
  static_cast<UInt16Builder&>(samples.items()).append_raw(raw, 3);
  ASSERT_TRUE(samples.append());
  for (float f : {1.f, 2.f, 3.f}) static_cast<Float32Builder&>(xyz.items()).append(f);
  ASSERT_TRUE(xyz.append());
  s.append();
  s.append_null();  // a null entry reaches every member
  // The third row: a null name, an empty but valid samples list and a null xyz.
  name.append_null();
  ASSERT_TRUE(samples.append());  // an empty, valid list
  xyz.append_null();
  s.append();

  auto finished = builder->finish();
  ASSERT_TRUE(finished) << finished.error().render();
  const ArrayData& a = **finished;
  EXPECT_EQ(a.length, 3);
  EXPECT_EQ(validity_of(a), "101");
  ASSERT_EQ(a.children.size(), 3u);
  const ArrayData& names = *a.children[0];
  EXPECT_EQ(validity_of(names), "100");
  // Three offsets, 0, 2, 2: the null entries take no bytes.
  EXPECT_EQ(values_of<std::int32_t>(names), (std::vector<std::int32_t>{0, 2, 2}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.buffers[2]->data()), 2), "ab");
  const ArrayData& lists = *a.children[1];
  EXPECT_EQ(validity_of(lists), "101");
  EXPECT_EQ(values_of<std::int32_t>(lists), (std::vector<std::int32_t>{0, 3, 3}));
  EXPECT_EQ(lists.children[0]->length, 3);
  const ArrayData& fixed = *a.children[2];
  EXPECT_EQ(validity_of(fixed), "100");
  // A fixed-size entry holds 3 items even when null, so three entries give 9 items, and the 6
  // under the two null entries are null themselves.
  EXPECT_EQ(fixed.children[0]->length, 9);
  EXPECT_EQ(fixed.children[0]->null_count, 6);
}

TEST(ArrowBuilderTest, LayoutMistakesAreRefusedNotPublished) {
  FixedSizeListBuilder fixed(DataType::fixed_size_list(field("item", DataType::int8()), 2));
  static_cast<Int8Builder&>(fixed.items()).append(1);
  // An entry of width 2 with only one item is refused, and the length stays at 0.
  auto short_entry = fixed.append();
  ASSERT_FALSE(short_entry);
  EXPECT_EQ(short_entry.error().code(), ErrorCode::invalid_state);
  EXPECT_EQ(short_entry.error().message(), "fixed-size list entry 0 ends at item 1 instead of 2");
  EXPECT_EQ(fixed.length(), 0);

  StructBuilder s(DataType::struct_({field("a", DataType::int8())}));
  // A struct entry with no member entry is caught only at finish.
  s.append();  // without a member entry
  auto out_of_step = s.finish();
  ASSERT_FALSE(out_of_step);
  EXPECT_EQ(out_of_step.error().message(), "struct member a holds 0 entries for 1 struct entries");
}

TEST(ArrowRecordBatchTest, MakeRecordBatchChecksColumnsAgainstTheSchema) {
  auto schema = std::make_shared<Schema>(
      Schema{{field("n", DataType::uint64(), false), field("x", DataType::float64())}, {}});
  // column(true) makes the second entry null instead of 2.
  auto column = [](bool with_null) {
    UInt64Builder b;
    b.append(1);
    if (with_null)
      b.append_null();
    else
      b.append(2);
    return *b.finish();
  };
  Float64Builder xb;
  xb.append(0.5);
  xb.append(1.5);
  const ArrayPtr x = *xb.finish();

  struct Case {
    const char* what;
    std::vector<ArrayPtr> columns;
    std::int64_t rows;
    const char* message;  // null: accepted
  };
  // Past the valid case, each case breaks one rule: column count, column type, column length, or a
  // null in a non-nullable field.
  const std::vector<Case> cases = {
      {"valid", {column(false), x}, 2, nullptr},
      {"count", {column(false)}, 2, "a record batch of 2 fields was given 1 columns"},
      {"type", {x, x}, 2, "column n is double but its field is uint64"},
      {"length", {column(false), x}, 3, "column n holds 2 entries for 3 rows"},
      {"null in a non-nullable column",
       {column(true), x},
       2,
       "non-nullable column n holds 1 nulls"},
  };
  for (const Case& c : cases) {
    auto batch = make_record_batch(schema, c.rows, c.columns);
    if (c.message == nullptr) {
      EXPECT_TRUE(batch) << c.what;
    } else {
      ASSERT_FALSE(batch) << c.what;
      EXPECT_EQ(batch.error().code(), ErrorCode::invalid_state) << c.what;
      EXPECT_EQ(batch.error().message(), c.message) << c.what;
    }
  }
}

// The metadata encoding of the C data interface: int32 count, then length-prefixed keys and
// values.
std::vector<std::pair<std::string, std::string>> decode_metadata(const char* p) {
  std::vector<std::pair<std::string, std::string>> out;
  // A null pointer means no metadata and gives an empty list.
  if (p == nullptr) return out;
  auto next_int = [&p] {
    std::int32_t v;
    // memcpy reads the int32 in native byte order without an unaligned load.
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  const std::int32_t n = next_int();
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int32_t kl = next_int();
    std::string key(p, static_cast<std::size_t>(kl));
    p += kl;
    const std::int32_t vl = next_int();
    std::string value(p, static_cast<std::size_t>(vl));
    p += vl;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

TEST(ArrowExportTest, SchemaCarriesFormatsNamesFlagsAndMetadata) {
  Schema schema{{Field{"_row", DataType::uint64(), false, {{"k", "true"}, {"k2", ""}}},
                 field("v", DataType::list(field("item", DataType::int16())))},
                {}};
  ArrowSchema c;
  export_schema(schema, &c);
  EXPECT_STREQ(c.format, "+s");
  // The top-level struct is exported with an empty name and no metadata, since the schema-level
  // metadata here is empty.
  EXPECT_STREQ(c.name, "");
  EXPECT_EQ(c.metadata, nullptr);
  // Flags follow nullability: the non-nullable "_row" gets 0, the nullable "v" gets
  // ARROW_FLAG_NULLABLE.
  EXPECT_EQ(c.flags, 0);
  ASSERT_EQ(c.n_children, 2);
  EXPECT_STREQ(c.children[0]->format, "L");
  EXPECT_STREQ(c.children[0]->name, "_row");
  EXPECT_EQ(c.children[0]->flags, 0);
  // The pair with an empty value is kept rather than dropped.
  EXPECT_EQ(decode_metadata(c.children[0]->metadata),
            (std::vector<std::pair<std::string, std::string>>{{"k", "true"}, {"k2", ""}}));
  EXPECT_STREQ(c.children[1]->format, "+l");
  EXPECT_EQ(c.children[1]->flags, ARROW_FLAG_NULLABLE);
  ASSERT_EQ(c.children[1]->n_children, 1);
  EXPECT_STREQ(c.children[1]->children[0]->format, "s");
  EXPECT_STREQ(c.children[1]->children[0]->name, "item");
  EXPECT_EQ(c.children[1]->children[0]->dictionary, nullptr);

  // A consumer may move a child out; the parent's release must then leave it alone.
  ArrowSchema moved = *c.children[1];
  c.children[1]->release = nullptr;
  c.release(&c);
  EXPECT_EQ(c.release, nullptr);
  ASSERT_NE(moved.release, nullptr);
  EXPECT_STREQ(moved.children[0]->format, "s");
  moved.release(&moved);
  EXPECT_EQ(moved.release, nullptr);
}

TEST(ArrowExportTest, ExportedBatchSharesBuffersAndOutlivesEveryProducer) {
  std::weak_ptr<const Buffer> values_buffer;
  ArrowArray c;
  ArrowSchema cs;
  {
    auto schema = std::make_shared<Schema>(
        Schema{{field("x", DataType::int32()), field("s", DataType::utf8())}, {}});
    Int32Builder xb;
    BinaryBuilder sb(DataType::utf8());
    xb.append(5);
    xb.append_null();
    ASSERT_TRUE(sb.append("hello"));
    ASSERT_TRUE(sb.append(""));
    auto batch = make_record_batch(schema, 2, {*xb.finish(), *sb.finish()});
    ASSERT_TRUE(batch);
    // A weak reference to x's values buffer shows whether the export alone keeps it alive.
    values_buffer = (*batch)->column(0)->buffers[1];
    export_record_batch(*batch, &c);
    export_schema(*(*batch)->schema(), &cs);
    // The builders are reused after the export: the exported values must not change.
    xb.append(99);
    xb.append(98);
  }
  // Batch, schema and builders are gone; only the export holds the buffers.
  ASSERT_FALSE(values_buffer.expired());
  EXPECT_EQ(c.length, 2);
  EXPECT_EQ(c.null_count, 0);
  // The top-level struct array has one buffer, its validity, which is null because no row is null.
  EXPECT_EQ(c.n_buffers, 1);
  EXPECT_EQ(c.buffers[0], nullptr);
  ASSERT_EQ(c.n_children, 2);
  const ArrowArray& x = *c.children[0];
  EXPECT_EQ(x.length, 2);
  EXPECT_EQ(x.null_count, 1);
  ASSERT_EQ(x.n_buffers, 2);
  ASSERT_NE(x.buffers[0], nullptr);
  // Bit 0 is set for the valid 5 and bit 1 is clear for the null, so the low two bits equal 1.
  EXPECT_EQ(static_cast<const std::uint8_t*>(x.buffers[0])[0] & 3, 1);
  EXPECT_EQ(static_cast<const std::int32_t*>(x.buffers[1])[0], 5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x.buffers[1]) % 64, 0u);
  const ArrowArray& s = *c.children[1];
  ASSERT_EQ(s.n_buffers, 3);
  EXPECT_EQ(s.buffers[0], nullptr);
  // The second offset is 5, the length of "hello"; the empty string adds nothing.
  EXPECT_EQ(static_cast<const std::int32_t*>(s.buffers[1])[1], 5);
  EXPECT_EQ(std::string(static_cast<const char*>(s.buffers[2]), 5), "hello");
  EXPECT_STREQ(cs.children[1]->format, "u");

  // Releasing the exported array drops the buffer's last owner, so the weak reference expires.
  c.release(&c);
  EXPECT_EQ(c.release, nullptr);
  EXPECT_TRUE(values_buffer.expired());
  cs.release(&cs);
}

// A zero-length list still exports a non-null offsets buffer holding a single 0, and its child's
// offsets and data pointers are non-null too.
TEST(ArrowExportTest, EmptyArraysExportNonNullDataBuffers) {
  ListBuilder b(DataType::list(field("item", DataType::utf8())));
  auto array = b.finish();
  ASSERT_TRUE(array);
  ArrowArray c;
  export_array(*array, &c);
  EXPECT_EQ(c.length, 0);
  EXPECT_EQ(c.buffers[0], nullptr);
  ASSERT_NE(c.buffers[1], nullptr);
  EXPECT_EQ(static_cast<const std::int32_t*>(c.buffers[1])[0], 0);
  const ArrowArray& items = *c.children[0];
  EXPECT_NE(items.buffers[1], nullptr);
  EXPECT_NE(items.buffers[2], nullptr);
  c.release(&c);
}

TEST(ArrowExportTest, OneBatchStreamYieldsTheBatchThenEnds) {
  auto schema = std::make_shared<Schema>(Schema{{field("b", DataType::boolean())}, {}});
  BooleanBuilder bb;
  bb.append(true);
  bb.append(false);
  bb.append(true);
  auto batch = make_record_batch(schema, 3, {*bb.finish()});
  ASSERT_TRUE(batch);
  // The weak reference follows the batch through the stream's lifetime.
  std::weak_ptr<const RecordBatch> weak = *batch;

  ArrowArrayStream stream;
  export_record_batch_stream(std::move(*batch), &stream);
  // Replacing the result drops the test's reference, leaving the stream as the only holder.
  batch = std::unexpected(make_error(ErrorCode::invalid_state, "dropped"));
  EXPECT_FALSE(weak.expired());

  ArrowSchema s;
  ASSERT_EQ(stream.get_schema(&stream, &s), 0);
  EXPECT_STREQ(s.children[0]->format, "b");
  s.release(&s);

  ArrowArray first;
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  ASSERT_NE(first.release, nullptr);
  EXPECT_EQ(first.length, 3);
  // true, false, true sets bits 0 and 2, so the low three bits equal 5.
  EXPECT_EQ(static_cast<const std::uint8_t*>(first.children[0]->buffers[1])[0] & 7, 5);

  ArrowArray end;
  // The end of the stream is a zero return with an array whose release is null.
  ASSERT_EQ(stream.get_next(&stream, &end), 0);
  EXPECT_EQ(end.release, nullptr);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);

  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_FALSE(weak.expired());  // the array handed out still holds it
  first.release(&first);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace dravik::arrow
