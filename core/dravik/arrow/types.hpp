// Arrow data types, fields and schemas: the subset of the Arrow columnar format that lorvex
// produces (Boolean, the eight integer widths, Float32, Float64, Utf8, Binary, Struct, List and
// FixedSizeList).
//
// All three are plain values. A type's children are fields, so nesting is expressed the way the
// Arrow format does it: a Struct holds its member fields, a List and a FixedSizeList one item
// field. Share a finished `Schema` as `std::shared_ptr<const Schema>`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/scalar.hpp"

namespace dravik::arrow {

// The primitive types are the scalars (scalar.hpp), value for value.
enum class TypeId : std::uint8_t {
  Boolean = scalar_value(Scalar::Bool),
  Int8 = scalar_value(Scalar::Int8),
  Int16 = scalar_value(Scalar::Int16),
  Int32 = scalar_value(Scalar::Int32),
  Int64 = scalar_value(Scalar::Int64),
  UInt8 = scalar_value(Scalar::UInt8),
  UInt16 = scalar_value(Scalar::UInt16),
  UInt32 = scalar_value(Scalar::UInt32),
  UInt64 = scalar_value(Scalar::UInt64),
  Float32 = scalar_value(Scalar::Float32),
  Float64 = scalar_value(Scalar::Float64),
  Utf8,
  Binary,
  Struct,
  List,
  FixedSizeList,
};

// Int8..Float64: the fixed-width numbers.
[[nodiscard]] constexpr bool is_primitive_number(TypeId id) noexcept {
  return id >= TypeId::Int8 && id <= TypeId::Float64;
}

[[nodiscard]] constexpr bool is_scalar(TypeId id) noexcept {
  return static_cast<std::size_t>(id) < kScalarCount;
}

// Only meaningful when is_scalar(id).
[[nodiscard]] constexpr Scalar scalar_of(TypeId id) noexcept { return static_cast<Scalar>(id); }

// Byte width of a fixed-width primitive value (Int8..Float64); 0 for every other type, Boolean
// included (it is bit-packed).
[[nodiscard]] constexpr std::size_t primitive_byte_width(TypeId id) noexcept {
  return is_primitive_number(id) ? scalar_width(scalar_of(id)) : 0;
}

// Ordered key/value pairs; the Arrow format keeps duplicates and order as given.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Field;

class DataType {
 public:
  DataType() = default;  // Boolean
  // The constructor and factories below are defined after Field: their bodies need the
  // destructor of std::vector<Field>, which clang instantiates where they are defined.

  static DataType boolean();
  static DataType int8();
  static DataType int16();
  static DataType int32();
  static DataType int64();
  static DataType uint8();
  static DataType uint16();
  static DataType uint32();
  static DataType uint64();
  static DataType float32();
  static DataType float64();
  static DataType utf8();
  static DataType binary();
  // Any of the types above by id; `id` must be Boolean..Binary (not a nested type).
  static DataType of_flat(TypeId id);
  static DataType struct_(std::vector<Field> fields);
  static DataType list(Field item);
  // `size` must be positive and fit a signed 32-bit integer (the C data interface format carries
  // it as decimal text and consumers read it as int32); callers check it first.
  static DataType fixed_size_list(Field item, std::int32_t size);

  [[nodiscard]] TypeId id() const noexcept { return id_; }
  // Struct members, or the one item field of a list type; empty otherwise.
  [[nodiscard]] const std::vector<Field>& children() const noexcept { return children_; }
  // The item field of a List or FixedSizeList; undefined for other types.
  [[nodiscard]] const Field& item() const noexcept { return children_.front(); }
  // The entry size of a FixedSizeList; 0 for other types.
  [[nodiscard]] std::int32_t list_size() const noexcept { return list_size_; }

  // The C data interface format string: "b", "c", "S", "u", "+s", "+l", "+w:4", ...
  [[nodiscard]] std::string format() const;
  // A human-readable rendering in Arrow's own spelling: "uint8", "string",
  // "list<item: uint8>", "fixed_size_list<item: float>[3]", "struct<x: double, y: double>".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DataType& a, const DataType& b);

 private:
  explicit DataType(TypeId id);

  TypeId id_ = TypeId::Boolean;
  std::vector<Field> children_;  // members of a Struct; the item of a list type
  std::int32_t list_size_ = 0;   // FixedSizeList only
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  Metadata metadata;

  friend bool operator==(const Field& a, const Field& b);
};

inline DataType::DataType(TypeId id) : id_(id) {}
inline DataType DataType::boolean() { return DataType(TypeId::Boolean); }
inline DataType DataType::int8() { return DataType(TypeId::Int8); }
inline DataType DataType::int16() { return DataType(TypeId::Int16); }
inline DataType DataType::int32() { return DataType(TypeId::Int32); }
inline DataType DataType::int64() { return DataType(TypeId::Int64); }
inline DataType DataType::uint8() { return DataType(TypeId::UInt8); }
inline DataType DataType::uint16() { return DataType(TypeId::UInt16); }
inline DataType DataType::uint32() { return DataType(TypeId::UInt32); }
inline DataType DataType::uint64() { return DataType(TypeId::UInt64); }
inline DataType DataType::float32() { return DataType(TypeId::Float32); }
inline DataType DataType::float64() { return DataType(TypeId::Float64); }
inline DataType DataType::utf8() { return DataType(TypeId::Utf8); }
inline DataType DataType::binary() { return DataType(TypeId::Binary); }
inline DataType DataType::of_flat(TypeId id) { return DataType(id); }

// A nullable field without metadata, the shape almost every field here takes.
[[nodiscard]] inline Field field(std::string name, DataType type, bool nullable = true) {
  return Field{std::move(name), std::move(type), nullable, {}};
}

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;

  // "name: type" per field, one per line; a debugging aid.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace dravik::arrow
