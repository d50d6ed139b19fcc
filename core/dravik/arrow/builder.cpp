/*
 * Builders for Boolean, Utf8/Binary, Struct, List and FixedSizeList arrays, and the validity
 * bitmap they share. Each builder pairs a `ValidityBuilder` with its own buffers. Appending adds
 * an entry to both, `truncate` cuts every buffer back to a given entry count, and `finish`
 * publishes the buffers as an `ArrayData` and leaves the builder empty and ready to reuse. Nested
 * builders own child builders made by `make_builder`, and `finish` checks that the children's
 * lengths match the entries. Such mismatches, and offset overflow, come back as `invalid_state`
 * errors rather than exceptions.
 */
#include "dravik/arrow/builder.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace dravik::arrow {

namespace {

// Wraps the message as an `invalid_state` error in the form that `Status` and `Result` returns
// accept.
std::unexpected<Error> builder_fault(std::string message) {
  return std::unexpected(make_error(ErrorCode::invalid_state, std::move(message)));
}

// Cuts int32 `offsets` to the first `length` entries (length + 1 offsets); returns where entry
// `length` would have started.
std::int32_t cut_offsets(BufferBuilder& offsets, std::int64_t length) {
  // Needs at least `length + 1` offsets. For example, offsets 0,3,5,9 cut to length 2 return 5 and
  // keep 0,3,5 (12 bytes). The memcpy reads the int32 without assuming its alignment.
  std::int32_t end = 0;
  std::memcpy(&end, offsets.data() + length * 4, 4);
  offsets.resize(static_cast<std::size_t>(length + 1) * 4);
  return end;
}

// Clears the bits of `bitmap` from bit `length` on and drops its bytes past them, so that later
// entries can be set into zero bits.
void cut_bits(BufferBuilder& bitmap, std::int64_t length) {
  // For example, length 10 keeps 2 bytes and masks the last with 0b11, so only bits 8 and 9 remain
  // in it. A bitmap already shorter than `bytes` is neither grown nor masked.
  const auto bytes = static_cast<std::size_t>((length + 7) / 8);
  if (bitmap.size() > bytes) bitmap.resize(bytes);
  if (length % 8 != 0 && bitmap.size() == bytes) {
    bitmap.mutable_data()[bytes - 1] &= static_cast<std::uint8_t>((1u << (length % 8)) - 1);
  }
}

}  // namespace

void ValidityBuilder::materialize() {
  // Every entry so far was valid: set their bits at once.
  materialized_ = true;
  // For example, length_ 13 fills one whole byte with 0xff and then sets bits 8 to 12 one by one.
  const auto full = static_cast<std::size_t>(length_ / 8);
  size_bits(length_);
  if (full != 0) std::memset(bits_.mutable_data(), 0xff, full);
  for (std::int64_t i = static_cast<std::int64_t>(full) * 8; i < length_; ++i) set(i);
}

void ValidityBuilder::truncate(std::int64_t length) {
  if (length >= length_) return;
  // Until the bitmap is materialized there are no bits to cut, and the null count is left as it
  // is.
  if (materialized_) {
    // The dropped entries' nulls leave the count.
    const std::uint8_t* bits = bits_.data();
    for (std::int64_t i = length; i < length_; ++i) {
      if ((bits[i >> 3] & (1u << (i & 7))) == 0) --null_count_;
    }
    cut_bits(bits_, length);
  }
  length_ = length;
}

BufferPtr ValidityBuilder::finish() {
  BufferPtr out;
  // With no null, no bitmap is published and the validity buffer stays null, which array.hpp reads
  // as every entry valid.
  if (null_count_ != 0) {
    size_bits(length_);
    out = bits_.finish();
  }
  // Resets the builder so that the next array starts with no bits and no nulls.
  bits_ = BufferBuilder();
  length_ = 0;
  null_count_ = 0;
  materialized_ = false;
  return out;
}

void BooleanBuilder::append_null() {
  // A null writes no value bit, so the values buffer is extended with zero bytes to cover this
  // entry. At length 8, for example, it grows to 2 bytes so that bit 8 exists.
  const auto bytes = static_cast<std::size_t>(validity_.length() / 8 + 1);
  if (values_.size() < bytes) values_.resize(bytes);
  validity_.append_null();
}

void BooleanBuilder::truncate(std::int64_t length) {
  if (length >= validity_.length()) return;
  // Value bits from `length` on are cleared so that later appends can set bits into zeros.
  cut_bits(values_, length);
  validity_.truncate(length);
}

void BooleanBuilder::reserve(std::int64_t n) {
  // Sizes the values for `(length + n + 7) / 8` bytes in all. For example, length 5 plus n 10
  // needs 2 bytes.
  values_.reserve_total(static_cast<std::size_t>((validity_.length() + n + 7) / 8));
  validity_.reserve(n);
}

Result<ArrayPtr> BooleanBuilder::finish() {
  auto out = std::make_shared<ArrayData>();
  out->type = type_;
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  // Brings the values to exactly one bit per entry, rounded up to whole bytes, so the published
  // buffer has no bytes past the last entry.
  values_.resize(static_cast<std::size_t>((out->length + 7) / 8));
  out->buffers = {validity_.finish(), values_.finish()};
  return out;
}

BinaryBuilder::BinaryBuilder(DataType type) : ArrayBuilder(std::move(type)) {
  // The leading 0 gives the offsets `length + 1` entries, and entry i spans offsets i to i + 1.
  offsets_.append_value<std::int32_t>(0);
}

Status BinaryBuilder::append(std::string_view value) {
  // The value is refused before anything is appended, so a failed append leaves the builder
  // unchanged.
  if (static_cast<std::int64_t>(value.size()) > remaining_capacity()) {
    return builder_fault(type_.to_string() + " array would hold more than " +
                         std::to_string(kMaxOffset) + " bytes");
  }
  data_.append(value.data(), value.size());
  offsets_.append_value(static_cast<std::int32_t>(data_.size()));
  validity_.append_valid();
  return {};
}

void BinaryBuilder::append_null() {
  // A null entry repeats the last offset, so it spans zero bytes.
  offsets_.append_value(static_cast<std::int32_t>(data_.size()));
  validity_.append_null();
}

void BinaryBuilder::truncate(std::int64_t length) {
  if (length >= validity_.length()) return;
  // The data bytes are cut to where entry `length` began.
  data_.resize(static_cast<std::size_t>(cut_offsets(offsets_, length)));
  validity_.truncate(length);
}

void BinaryBuilder::reserve(std::int64_t n) {
  offsets_.reserve(static_cast<std::size_t>(n) * 4);
  validity_.reserve(n);
}

Result<ArrayPtr> BinaryBuilder::finish() {
  auto out = std::make_shared<ArrayData>();
  out->type = type_;
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  out->buffers = {validity_.finish(), offsets_.finish(), data_.finish()};
  // `finish` leaves the offsets empty, so the leading 0 is put back for the next array.
  offsets_.append_value<std::int32_t>(0);
  return out;
}

StructBuilder::StructBuilder(DataType type) : ArrayBuilder(std::move(type)) {
  members_.reserve(type_.children().size());
  // One member builder per field, in field order, so member i matches field i.
  for (const Field& f : type_.children()) members_.push_back(make_builder(f.type));
}

void StructBuilder::append_null() {
  // Each member gets a null too, which keeps every member as long as the struct.
  for (auto& m : members_) m->append_null();
  validity_.append_null();
}

void StructBuilder::truncate(std::int64_t length) {
  for (auto& m : members_) m->truncate(length);
  validity_.truncate(length);
}

void StructBuilder::reserve(std::int64_t n) {
  for (auto& m : members_) m->reserve(n);
  validity_.reserve(n);
}

Result<ArrayPtr> StructBuilder::finish() {
  auto out = std::make_shared<ArrayData>();
  out->type = type_;
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  out->buffers = {validity_.finish()};
  out->children.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // The member's length is read before `finish`, because finishing the builders here resets
    // their length to zero.
    const std::int64_t member_length = members_[i]->length();
    DRAVIK_TRY_ASSIGN(ArrayPtr child, members_[i]->finish());
    if (member_length != out->length) {
      return builder_fault("struct member " + type_.children()[i].name + " holds " +
                           std::to_string(member_length) + " entries for " +
                           std::to_string(out->length) + " struct entries");
    }
    out->children.push_back(std::move(child));
  }
  return out;
}

ListBuilder::ListBuilder(DataType type)
    : ArrayBuilder(std::move(type)), items_(make_builder(type_.item().type)) {
  offsets_.append_value<std::int32_t>(0);
}

Status ListBuilder::append(bool valid) {
  // Closes the entry as spanning the items appended since the previous entry. For example, 3 items
  // followed by `append` adds offset 3.
  const std::int64_t end = items_->length();
  if (end > kMaxOffset) {
    return builder_fault("list items overflow 32-bit offsets: " + std::to_string(end) + " items");
  }
  offsets_.append_value(static_cast<std::int32_t>(end));
  last_offset_ = end;
  validity_.append(valid);
  return {};
}

void ListBuilder::append_null() {
  offsets_.append_value(static_cast<std::int32_t>(last_offset_));
  validity_.append_null();
}

void ListBuilder::truncate(std::int64_t length) {
  if (length < validity_.length()) {
    // `last_offset_` moves back to where entry `length` began. Cutting the items to it drops both
    // the cut entries' items and any items of an entry that was never closed.
    last_offset_ = cut_offsets(offsets_, length);
    validity_.truncate(length);
  }
  // Items of an entry that was never closed go too.
  items_->truncate(last_offset_);
}

void ListBuilder::reserve(std::int64_t n) {
  offsets_.reserve(static_cast<std::size_t>(n) * 4);
  validity_.reserve(n);
}

Result<ArrayPtr> ListBuilder::finish() {
  auto out = std::make_shared<ArrayData>();
  out->type = type_;
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  // Items appended after the last closed entry make this differ from `last_offset_`, and that
  // fails below.
  const std::int64_t item_length = items_->length();
  DRAVIK_TRY_ASSIGN(ArrayPtr child, items_->finish());
  out->buffers = {validity_.finish(), offsets_.finish()};
  out->children = {std::move(child)};
  // The offsets and `last_offset_` are reset before the check, so the builder can be reused even
  // after the error.
  offsets_.append_value<std::int32_t>(0);
  const std::int64_t closed = last_offset_;
  last_offset_ = 0;
  if (item_length != closed) {
    return builder_fault("list holds " + std::to_string(item_length) +
                         " items but its entries end at " + std::to_string(closed));
  }
  return out;
}

FixedSizeListBuilder::FixedSizeListBuilder(DataType type)
    : ArrayBuilder(std::move(type)), items_(make_builder(type_.item().type)) {}

Status FixedSizeListBuilder::append(bool valid) {
  // The items for this entry must already be appended. For example, with list_size 3 and 2
  // entries, 9 items are needed before the third entry closes.
  const std::int64_t expected = (validity_.length() + 1) * type_.list_size();
  if (items_->length() != expected) {
    return builder_fault("fixed-size list entry " + std::to_string(validity_.length()) +
                         " ends at item " + std::to_string(items_->length()) + " instead of " +
                         std::to_string(expected));
  }
  validity_.append(valid);
  return {};
}

void FixedSizeListBuilder::append_null() {
  // A null entry still takes `list_size` item slots, filled with nulls, so entry i keeps its items
  // at `i * list_size`.
  items_->append_nulls(type_.list_size());
  validity_.append_null();
}

void FixedSizeListBuilder::truncate(std::int64_t length) {
  // The items are cut to the entry count after truncation, so a `length` past the current count
  // changes nothing.
  validity_.truncate(length);
  items_->truncate(validity_.length() * type_.list_size());
}

void FixedSizeListBuilder::reserve(std::int64_t n) {
  items_->reserve(n * type_.list_size());
  validity_.reserve(n);
}

Result<ArrayPtr> FixedSizeListBuilder::finish() {
  auto out = std::make_shared<ArrayData>();
  out->type = type_;
  out->length = validity_.length();
  out->null_count = validity_.null_count();
  const std::int64_t item_length = items_->length();
  DRAVIK_TRY_ASSIGN(ArrayPtr child, items_->finish());
  out->buffers = {validity_.finish()};
  out->children = {std::move(child)};
  if (item_length != out->length * type_.list_size()) {
    return builder_fault("fixed-size list holds " + std::to_string(item_length) + " items for " +
                         std::to_string(out->length) + " entries of " +
                         std::to_string(type_.list_size()));
  }
  return out;
}

std::unique_ptr<ArrayBuilder> make_builder(const DataType& type) {
  // Utf8 and Binary share one builder and differ only by the type it keeps. The primitive builders
  // are made without the type, while the nested ones need it to make their children.
  switch (type.id()) {
    case TypeId::Boolean:
      return std::make_unique<BooleanBuilder>();
    case TypeId::Int8:
      return std::make_unique<Int8Builder>();
    case TypeId::Int16:
      return std::make_unique<Int16Builder>();
    case TypeId::Int32:
      return std::make_unique<Int32Builder>();
    case TypeId::Int64:
      return std::make_unique<Int64Builder>();
    case TypeId::UInt8:
      return std::make_unique<UInt8Builder>();
    case TypeId::UInt16:
      return std::make_unique<UInt16Builder>();
    case TypeId::UInt32:
      return std::make_unique<UInt32Builder>();
    case TypeId::UInt64:
      return std::make_unique<UInt64Builder>();
    case TypeId::Float32:
      return std::make_unique<Float32Builder>();
    case TypeId::Float64:
      return std::make_unique<Float64Builder>();
    case TypeId::Utf8:
    case TypeId::Binary:
      return std::make_unique<BinaryBuilder>(type);
    case TypeId::Struct:
      return std::make_unique<StructBuilder>(type);
    case TypeId::List:
      return std::make_unique<ListBuilder>(type);
    case TypeId::FixedSizeList:
      return std::make_unique<FixedSizeListBuilder>(type);
  }
  // Reached only for an id that no case above names, and then the result is null.
  return nullptr;
}

}  // namespace dravik::arrow
