// Builders that append values one entry at a time and finish into immutable arrays.
//
// Every builder grows its buffers geometrically and keeps no validity bitmap until the first
// null arrives; a column without nulls finishes with a null validity buffer. `finish` hands the
// buffers over and leaves the builder empty and reusable with the same type, so an array (and
// any batch holding it) outlives the builder and is untouched by later appends.
//
// Nested builders own their children. A Struct entry is made by appending one value to every
// member builder and then `append(valid)` on the struct; a List entry by appending its items to
// the item builder and then `append(valid)`, which closes the entry at the items appended so
// far; a FixedSizeList entry by appending exactly `list_size` items, then `append(valid)`.
// `append_null` does the whole of a null entry, children included.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dravik/arrow/array.hpp"
#include "dravik/arrow/buffer.hpp"
#include "dravik/arrow/types.hpp"
#include "dravik/base/endian.hpp"
#include "dravik/base/error.hpp"

namespace dravik::arrow {

// Largest value of a 32-bit offset: the most items a List, or bytes a Utf8/Binary array, holds.
inline constexpr std::int64_t kMaxOffset = INT32_MAX;

// A validity bitmap that exists only once a null has been appended.
class ValidityBuilder {
 public:
  void append_valid() {
    if (materialized_) set(length_);
    ++length_;
  }
  void append_null() {
    if (!materialized_) materialize();
    size_bits(length_ + 1);
    ++null_count_;
    ++length_;
  }
  void append(bool valid) { valid ? append_valid() : append_null(); }
  void append_valid_n(std::int64_t n) {
    if (materialized_) {
      for (std::int64_t k = 0; k < n; ++k) set(length_ + k);
    }
    length_ += n;
  }

  // Drops the entries from `length` on (nothing when there are fewer).
  void truncate(std::int64_t length);
  // Room for `n` more entries in the bitmap, once there is one.
  void reserve(std::int64_t n) {
    if (materialized_) bits_.reserve_total(static_cast<std::size_t>((length_ + n + 7) / 8));
  }

  [[nodiscard]] std::int64_t length() const noexcept { return length_; }
  [[nodiscard]] std::int64_t null_count() const noexcept { return null_count_; }
  // Whether a bitmap has been allocated (a null was appended since the last finish).
  [[nodiscard]] bool materialized() const noexcept { return materialized_; }

  // The bitmap, or null when no entry is null; the builder restarts empty.
  [[nodiscard]] BufferPtr finish();

 private:
  void materialize();
  void size_bits(std::int64_t bits) {
    const auto bytes = static_cast<std::size_t>((bits + 7) / 8);
    if (bits_.size() < bytes) bits_.resize(bytes);
  }
  void set(std::int64_t i) {
    size_bits(i + 1);
    bits_.mutable_data()[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  }

  BufferBuilder bits_;           // the bitmap once materialized; zero-filled past its size
  std::int64_t length_ = 0;      // entries appended since the last finish
  std::int64_t null_count_ = 0;  // of which null
  bool materialized_ = false;    // bits_ holds one bit per entry
};

class ArrayBuilder {
 public:
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  [[nodiscard]] const DataType& type() const noexcept { return type_; }
  [[nodiscard]] std::int64_t length() const noexcept { return validity_.length(); }
  [[nodiscard]] std::int64_t null_count() const noexcept { return validity_.null_count(); }
  [[nodiscard]] const ValidityBuilder& validity() const noexcept { return validity_; }

  // Appends one null entry (children included: a null struct gets a null in every member, a
  // null fixed-size list `list_size` null items, a null list no items).
  virtual void append_null() = 0;
  // Drops the entries from `length` on, children included (a struct's members to `length`, a
  // list's items to where entry `length` would start): a row appended only in part is taken
  // back by truncating each column to its length before the row. Nothing when there are fewer
  // entries.
  virtual void truncate(std::int64_t length) = 0;
  void append_nulls(std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) append_null();
  }
  // Makes room for `n` (>= 0) more entries in this builder's own buffers, and in a struct's
  // members and a fixed-size list's items, which take a known number per entry; a list's items
  // and the bytes of text are the caller's to predict. Like every growth, at least doubles the
  // memory it grows, so calling it ahead of every run of appends costs no more than the appends
  // would.
  virtual void reserve(std::int64_t n) = 0;

  // The finished array; the builder restarts empty. Fails with `invalid_state` only when the
  // entries appended break the layout (struct members or fixed-size list items out of step).
  [[nodiscard]] virtual Result<ArrayPtr> finish() = 0;

 protected:
  explicit ArrayBuilder(DataType type) : type_(std::move(type)) {}

  DataType type_;
  ValidityBuilder validity_;
};

// Int8..UInt64, Float32 and Float64 with the matching C type.
template <class T, TypeId kId>
class PrimitiveBuilder final : public ArrayBuilder {
 public:
  using value_type = T;

  PrimitiveBuilder() : ArrayBuilder(DataType::of_flat(kId)) {}

  void append(T value) {
    values_.append_value(value);
    validity_.append_valid();
  }
  // `count` valid values copied from `bytes` (native byte order, possibly unaligned).
  void append_raw(const void* bytes, std::int64_t count) {
    values_.append(bytes, static_cast<std::size_t>(count) * sizeof(T));
    validity_.append_valid_n(count);
  }
  // `count` valid values from `bytes` in the opposite byte order (possibly unaligned).
  void append_swapped(const void* bytes, std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    std::uint8_t* out = values_.append_uninitialized(n * sizeof(T));
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t k = 0; k < n; ++k) {
      T v;
      std::memcpy(&v, in + k * sizeof(T), sizeof(T));
      v = base::swap_bytes(v);
      std::memcpy(out + k * sizeof(T), &v, sizeof(T));
    }
    validity_.append_valid_n(count);
  }
  void reserve(std::int64_t n) override {
    values_.reserve(static_cast<std::size_t>(n) * sizeof(T));
    validity_.reserve(n);
  }
  void append_null() override {
    values_.append_value(T{});
    validity_.append_null();
  }
  void truncate(std::int64_t length) override {
    if (length >= validity_.length()) return;
    values_.resize(static_cast<std::size_t>(length) * sizeof(T));
    validity_.truncate(length);
  }
  [[nodiscard]] Result<ArrayPtr> finish() override {
    auto out = std::make_shared<ArrayData>();
    out->type = type_;
    out->length = validity_.length();
    out->null_count = validity_.null_count();
    out->buffers = {validity_.finish(), values_.finish()};
    return out;
  }

 private:
  BufferBuilder values_;  // one T per entry, nulls included (as zero)
};

using Int8Builder = PrimitiveBuilder<std::int8_t, TypeId::Int8>;
using Int16Builder = PrimitiveBuilder<std::int16_t, TypeId::Int16>;
using Int32Builder = PrimitiveBuilder<std::int32_t, TypeId::Int32>;
using Int64Builder = PrimitiveBuilder<std::int64_t, TypeId::Int64>;
using UInt8Builder = PrimitiveBuilder<std::uint8_t, TypeId::UInt8>;
using UInt16Builder = PrimitiveBuilder<std::uint16_t, TypeId::UInt16>;
using UInt32Builder = PrimitiveBuilder<std::uint32_t, TypeId::UInt32>;
using UInt64Builder = PrimitiveBuilder<std::uint64_t, TypeId::UInt64>;
using Float32Builder = PrimitiveBuilder<float, TypeId::Float32>;
using Float64Builder = PrimitiveBuilder<double, TypeId::Float64>;

// Calls `fn` with `builder`, a builder of `kind`, as its concrete primitive builder (Int8 to
// Float64). False, without calling, for every other kind.
template <class Fn>
bool visit_primitive(ArrayBuilder& builder, TypeId kind, Fn&& fn) {
  switch (kind) {
    case TypeId::Int8:
      fn(static_cast<Int8Builder&>(builder));
      return true;
    case TypeId::Int16:
      fn(static_cast<Int16Builder&>(builder));
      return true;
    case TypeId::Int32:
      fn(static_cast<Int32Builder&>(builder));
      return true;
    case TypeId::Int64:
      fn(static_cast<Int64Builder&>(builder));
      return true;
    case TypeId::UInt8:
      fn(static_cast<UInt8Builder&>(builder));
      return true;
    case TypeId::UInt16:
      fn(static_cast<UInt16Builder&>(builder));
      return true;
    case TypeId::UInt32:
      fn(static_cast<UInt32Builder&>(builder));
      return true;
    case TypeId::UInt64:
      fn(static_cast<UInt64Builder&>(builder));
      return true;
    case TypeId::Float32:
      fn(static_cast<Float32Builder&>(builder));
      return true;
    case TypeId::Float64:
      fn(static_cast<Float64Builder&>(builder));
      return true;
    default:
      return false;
  }
}

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(DataType::boolean()) {}

  void append(bool value) {
    const std::int64_t i = validity_.length();
    const auto bytes = static_cast<std::size_t>(i / 8 + 1);
    if (values_.size() < bytes) values_.resize(bytes);
    if (value) values_.mutable_data()[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
    validity_.append_valid();
  }
  void append_null() override;
  void truncate(std::int64_t length) override;
  void reserve(std::int64_t n) override;
  [[nodiscard]] Result<ArrayPtr> finish() override;

 private:
  BufferBuilder values_;  // bit-packed values, zero for nulls
};

// Utf8 or Binary. The builder does not check UTF-8; callers append only valid text to Utf8.
class BinaryBuilder final : public ArrayBuilder {
 public:
  // `type` must be Utf8 or Binary.
  explicit BinaryBuilder(DataType type);

  // Fails with `invalid_state` when the array would hold more than kMaxOffset bytes; nothing is
  // appended then.
  [[nodiscard]] Status append(std::string_view value);
  // Bytes that can still be appended before the 32-bit offsets overflow.
  [[nodiscard]] std::int64_t remaining_capacity() const noexcept {
    return kMaxOffset - static_cast<std::int64_t>(data_.size());
  }
  void append_null() override;
  void truncate(std::int64_t length) override;
  // Offsets only; `reserve_bytes` for the text.
  void reserve(std::int64_t n) override;
  void reserve_bytes(std::int64_t n) { data_.reserve(static_cast<std::size_t>(n)); }
  // Bytes held by the entries appended since the last finish.
  [[nodiscard]] std::int64_t value_bytes() const noexcept {
    return static_cast<std::int64_t>(data_.size());
  }
  [[nodiscard]] Result<ArrayPtr> finish() override;

 private:
  BufferBuilder offsets_;  // int32, one more than the entries; starts with 0
  BufferBuilder data_;     // the bytes of every entry, back to back
};

class StructBuilder final : public ArrayBuilder {
 public:
  // One member builder per field of `type` (which must be a Struct), made by `make_builder`.
  explicit StructBuilder(DataType type);

  [[nodiscard]] std::size_t num_members() const noexcept { return members_.size(); }
  [[nodiscard]] ArrayBuilder& member(std::size_t i) noexcept { return *members_[i]; }

  // The struct's own entry; the caller has appended one entry to every member.
  void append(bool valid = true) { validity_.append(valid); }
  void append_null() override;
  void truncate(std::int64_t length) override;
  void reserve(std::int64_t n) override;
  [[nodiscard]] Result<ArrayPtr> finish() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> members_;  // in field order
};

class ListBuilder final : public ArrayBuilder {
 public:
  // `type` must be a List; the item builder is made by `make_builder`.
  explicit ListBuilder(DataType type);

  [[nodiscard]] ArrayBuilder& items() noexcept { return *items_; }
  // The last offset written: the item count of every closed entry.
  [[nodiscard]] std::int64_t last_offset() const noexcept { return last_offset_; }

  // Closes an entry holding the items appended since the previous entry. Fails with
  // `invalid_state` when the item count passes kMaxOffset; nothing is appended then.
  [[nodiscard]] Status append(bool valid = true);
  void append_null() override;
  void truncate(std::int64_t length) override;
  // Offsets only: how many items are coming is the caller's to say, to `items().reserve`.
  void reserve(std::int64_t n) override;
  [[nodiscard]] Result<ArrayPtr> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> items_;
  BufferBuilder offsets_;         // int32, one more than the entries; starts with 0
  std::int64_t last_offset_ = 0;  // the last value in offsets_
};

class FixedSizeListBuilder final : public ArrayBuilder {
 public:
  // `type` must be a FixedSizeList; the item builder is made by `make_builder`.
  explicit FixedSizeListBuilder(DataType type);

  [[nodiscard]] ArrayBuilder& items() noexcept { return *items_; }
  [[nodiscard]] std::int32_t list_size() const noexcept { return type_.list_size(); }

  // Closes an entry; fails with `invalid_state` unless exactly `list_size` items were appended
  // since the previous entry (nothing is appended then).
  [[nodiscard]] Status append(bool valid = true);
  void append_null() override;
  void truncate(std::int64_t length) override;
  void reserve(std::int64_t n) override;
  [[nodiscard]] Result<ArrayPtr> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> items_;
};

// A builder for any type of types.hpp, nested builders included.
[[nodiscard]] std::unique_ptr<ArrayBuilder> make_builder(const DataType& type);

}  // namespace dravik::arrow
