// The walk shared by the JSON and MessagePack decoders: a parsed value tree delivered to a sink,
// with the schema model supplying only nested struct definitions and numeric element kinds.
//
// Internal to those two decoders. `Tree` adapts one reader's value tree:
//   using Value; using Member;                     // a map entry with an accepted key
//   static ValueKind kind(const Value&);
//   static bool boolean(const Value&); static std::int64_t int64(const Value&);
//   static std::uint64_t uint64(const Value&); static double float64(const Value&);
//   static std::string_view text(const Value&);    // String and Bytes
//   static std::uint64_t array_size(const Value&);
//   template <class Fn> static DecodeStatus for_each(const Value&, Fn&&);  // array elements
//   static std::uint64_t members(const Value&, std::vector<Member>&);  // returns the entry count
//   static std::string_view key(const Member&); static const Value& value(const Member&);
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/checked.hpp"
#include "dravik/base/endian.hpp"
#include "dravik/schema/model.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire::detail {

// Objects nested this deep below the root are neither delivered nor charged to a sink that wants
// no containers.
inline constexpr std::size_t kSkipDepth = 8;

enum class ValueKind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Bytes, Array, Map };

// Per struct of a model: (field name, index of its first field of that name), sorted by name.
using FieldIndex = std::vector<std::vector<std::pair<std::string_view, std::size_t>>>;

inline FieldIndex index_fields(const schema::MessageSchema& schema) {
  FieldIndex index(schema.structs.size());
  for (std::size_t s = 0; s < schema.structs.size(); ++s) {
    auto& names = index[s];
    const auto& fields = schema.structs[s].fields;
    for (std::size_t f = 0; f < fields.size(); ++f) names.emplace_back(fields[f].name, f);
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                names.end());
  }
  return index;
}

template <class Tree>
class SelfDescribingWalk {
 public:
  using Value = typename Tree::Value;
  using Member = typename Tree::Member;

  SelfDescribingWalk(const schema::MessageSchema& schema, const FieldIndex& index,
                     wire::DecodeSink& sink)
      : schema_(schema),
        index_(index),
        sink_(sink),
        containers_(sink.wants_containers()),
        paths_(sink.wants_paths()) {}

  DecodeStatus root(const Value& map) {
    DRAVIK_TRY(charge(wire::Charge::visits(1)));
    DRAVIK_TRY(walk_map(map, schema_.root, 0));
    DRAVIK_TRY(charge(wire::Charge::boundary()));
    sink_.finish();
    return {};
  }

 private:
  static constexpr std::size_t kNoStruct = std::numeric_limits<std::size_t>::max();

  DecodeStatus charge(const wire::Charge& c) {
    if (auto refused = sink_.charge(c)) [[unlikely]] {
      return std::unexpected(DecodeFailure(*refused));
    }
    return {};
  }

  const schema::FieldDef* find_field(std::size_t def, std::string_view key) const {
    if (def >= index_.size()) return nullptr;
    const auto& names = index_[def];
    auto it =
        std::lower_bound(names.begin(), names.end(), key,
                         [](const auto& entry, std::string_view k) { return entry.first < k; });
    if (it == names.end() || it->first != key) return nullptr;
    return &schema_.structs[def].fields[it->second];
  }

  // The walk of one object or map; `path_` holds its path. Recursion follows the tree's nesting,
  // which the readers bound.
  DecodeStatus walk_map(const Value& map, std::size_t def, std::size_t depth) {
    if (depth >= kSkipDepth && !containers_) return {};
    // A deque, so the lists of outer levels stay put while inner levels are added.
    if (members_.size() <= depth) members_.resize(depth + 1);
    std::vector<Member>& members = members_[depth];
    const std::uint64_t entries = Tree::members(map, members);
    DRAVIK_TRY(charge(wire::Charge::visits(entries)));
    const std::size_t parent = path_.size();
    for (const Member& m : members) {
      const std::string_view key = Tree::key(m);
      std::string_view path;
      if (paths_) {
        path_.resize(parent);
        if (parent != 0) path_ += '.';
        path_ += key;
        path = path_;
        if (!sink_.selects(path, key)) continue;
      }
      DRAVIK_TRY(value(Tree::value(m), path, key, find_field(def, key), depth));
      DRAVIK_TRY(charge(wire::Charge::boundary()));
    }
    path_.resize(parent);
    return {};
  }

  DecodeStatus value(const Value& v, std::string_view path, std::string_view name,
                     const schema::FieldDef* field, std::size_t depth) {
    switch (Tree::kind(v)) {
      case ValueKind::Null:
        sink_.null(path, name);
        return {};
      case ValueKind::Bool:
        sink_.scalar(path, name, wire::ScalarValue::of_bool(Tree::boolean(v)));
        return {};
      case ValueKind::Int:
        sink_.scalar(path, name, wire::ScalarValue::of_int(Tree::int64(v)));
        return {};
      case ValueKind::UInt: {
        const std::uint64_t u = Tree::uint64(v);
        sink_.scalar(path, name,
                     u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? wire::ScalarValue::of_int(static_cast<std::int64_t>(u))
                         : wire::ScalarValue::of_uint(u));
        return {};
      }
      case ValueKind::Float: {
        // Writers emit whole numbers as `3.0` or `1e3`; JSON Schema counts them as integers, so
        // a field typed as one takes them when they fit its kind exactly.
        const double d = Tree::float64(v);
        if (field && field->ty.tag == schema::FieldType::Tag::Primitive) {
          std::int64_t i = 0;
          std::uint64_t u = 0;
          switch (integral_float(field->ty.primitive, d, i, u)) {
            case Integral::Signed:
              sink_.scalar(path, name, wire::ScalarValue::of_int(i));
              return {};
            case Integral::Unsigned:
              sink_.scalar(path, name, wire::ScalarValue::of_uint(u));
              return {};
            case Integral::No:
              break;
          }
        }
        sink_.scalar(path, name, wire::ScalarValue::of_float(d));
        return {};
      }
      case ValueKind::String:
        if (containers_) sink_.string(path, name, Tree::text(v));
        return {};
      case ValueKind::Bytes:
        if (containers_) {
          const std::string_view data = Tree::text(v);
          sink_.bytes(path, name,
                      {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        }
        return {};
      case ValueKind::Map: {
        std::size_t nested = kNoStruct;
        if (field && field->ty.tag == schema::FieldType::Tag::Struct &&
            field->ty.struct_index < schema_.structs.size()) {
          nested = field->ty.struct_index;
        }
        sink_.begin_struct(name);
        DRAVIK_TRY(walk_map(v, nested, depth + 1));
        sink_.end_struct();
        return {};
      }
      case ValueKind::Array:
        if (containers_) return array(v, path, name, field, depth);
        return {};
    }
    return {};
  }

  DecodeStatus array(const Value& v, std::string_view path, std::string_view name,
                     const schema::FieldDef* field, std::size_t depth) {
    const std::uint64_t n = Tree::array_size(v);
    DRAVIK_TRY(charge(wire::Charge::visits(n)));
    if (field && field->ty.tag == schema::FieldType::Tag::Primitive &&
        schema::is_numeric(field->ty.primitive)) {
      const schema::PrimitiveKind kind = field->ty.primitive;
      const std::size_t width = schema::primitive_width(kind);
      const std::uint64_t size = base::saturating_mul(n, width);
      DRAVIK_TRY(charge(wire::Charge::bytes(size)));
      // Each element took at least one byte of the payload, so `size` is at most eight times
      // the payload's length.
      std::string packed(static_cast<std::size_t>(size), '\0');
      std::size_t at = 0;
      bool all = true;
      (void)Tree::for_each(v, [&](const Value& e) -> DecodeStatus {
        all = all && convert(kind, e, packed.data() + at);
        at += width;
        return {};
      });
      sink_.release_bytes(size);
      if (all) {
        DRAVIK_TRY(charge(wire::Charge::numeric_array(n, width, name.size())));
        sink_.numeric_array_owned(path, name, schema::scalar_of(kind), std::move(packed));
        return {};
      }
      DRAVIK_TRY(charge(wire::Charge::visits(n)));
    }
    DRAVIK_TRY(charge(wire::Charge::list_precheck(n)));
    sink_.begin_list(name, n);
    // Elements are delivered without a path or name; members of object elements take the array's
    // path as their prefix (`path_` still holds it), as they do in every other decoder.
    DRAVIK_TRY(Tree::for_each(v, [&](const Value& e) -> DecodeStatus {
      DRAVIK_TRY(value(e, {}, {}, field, depth));
      return charge(wire::Charge::boundary());
    }));
    sink_.end_list();
    return {};
  }

  // Converts one element into `kind` at `out`; false when it does not fit the kind.
  static bool convert(schema::PrimitiveKind kind, const Value& e, char* out) {
    using schema::PrimitiveKind;
    const ValueKind k = Tree::kind(e);
    if (k != ValueKind::Int && k != ValueKind::UInt && k != ValueKind::Float) return false;
    if (kind == PrimitiveKind::Float32 || kind == PrimitiveKind::Float64) {
      double d = 0;
      if (k == ValueKind::Int) {
        d = static_cast<double>(Tree::int64(e));
      } else if (k == ValueKind::UInt) {
        d = static_cast<double>(Tree::uint64(e));
      } else {
        d = Tree::float64(e);
      }
      if (kind == PrimitiveKind::Float64) {
        base::store_le(out, d);
      } else if (k == ValueKind::Int) {
        // Straight from the integer: rounding through a double first could round twice.
        base::store_le(out, static_cast<float>(Tree::int64(e)));
      } else if (k == ValueKind::UInt) {
        base::store_le(out, static_cast<float>(Tree::uint64(e)));
      } else {
        base::store_le(out, static_cast<float>(d));
      }
      return true;
    }
    // The integer as a sign and magnitude, then checked against the kind's range.
    bool negative = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    if (k == ValueKind::Float) {
      switch (integral_float(kind, Tree::float64(e), i, u)) {
        case Integral::Signed:
          negative = i < 0;
          u = static_cast<std::uint64_t>(i);
          break;
        case Integral::Unsigned:
          break;
        case Integral::No:
          return false;
      }
    } else {
      negative = k == ValueKind::Int && Tree::int64(e) < 0;
      i = k == ValueKind::Int ? Tree::int64(e) : 0;
      u = k == ValueKind::UInt ? Tree::uint64(e) : static_cast<std::uint64_t>(i);
    }
    switch (kind) {
      case PrimitiveKind::Int8:
        return fits_signed<std::int8_t>(negative, i, u, out);
      case PrimitiveKind::Int16:
        return fits_signed<std::int16_t>(negative, i, u, out);
      case PrimitiveKind::Int32:
        return fits_signed<std::int32_t>(negative, i, u, out);
      case PrimitiveKind::Int64:
        return fits_signed<std::int64_t>(negative, i, u, out);
      case PrimitiveKind::UInt8:
        return fits_unsigned<std::uint8_t>(negative, u, out);
      case PrimitiveKind::UInt16:
        return fits_unsigned<std::uint16_t>(negative, u, out);
      case PrimitiveKind::UInt32:
        return fits_unsigned<std::uint32_t>(negative, u, out);
      case PrimitiveKind::UInt64:
        return fits_unsigned<std::uint64_t>(negative, u, out);
      default:
        return false;
    }
  }

  enum class Integral : std::uint8_t { No, Signed, Unsigned };

  // A float with no fractional part inside the range of the integer `kind`, as the integer it
  // equals: in `i` (Signed) or, above the int64 range, in `u` (Unsigned). No for float kinds,
  // fractions, NaN, infinities and values outside the kind's range.
  static Integral integral_float(schema::PrimitiveKind kind, double d, std::int64_t& i,
                                 std::uint64_t& u) {
    using schema::PrimitiveKind;
    double lo = 0;
    double hi = 0;  // exclusive; every bound below is a power of two, exact as a double
    switch (kind) {
      case PrimitiveKind::Int8:
        lo = -0x1p7, hi = 0x1p7;
        break;
      case PrimitiveKind::Int16:
        lo = -0x1p15, hi = 0x1p15;
        break;
      case PrimitiveKind::Int32:
        lo = -0x1p31, hi = 0x1p31;
        break;
      case PrimitiveKind::Int64:
        lo = -0x1p63, hi = 0x1p63;
        break;
      case PrimitiveKind::UInt8:
        hi = 0x1p8;
        break;
      case PrimitiveKind::UInt16:
        hi = 0x1p16;
        break;
      case PrimitiveKind::UInt32:
        hi = 0x1p32;
        break;
      case PrimitiveKind::UInt64:
        hi = 0x1p64;
        break;
      default:
        return Integral::No;
    }
    // Written so that NaN fails every comparison.
    if (!(d >= lo && d < hi) || std::trunc(d) != d) return Integral::No;
    if (d < 0x1p63) {
      i = static_cast<std::int64_t>(d);
      return Integral::Signed;
    }
    u = static_cast<std::uint64_t>(d);
    return Integral::Unsigned;
  }

  template <class T>
  static bool fits_signed(bool negative, std::int64_t i, std::uint64_t u, char* out) {
    if (negative) {
      if (i < std::numeric_limits<T>::min()) return false;
      base::store_le(out, static_cast<T>(i));
      return true;
    }
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    base::store_le(out, static_cast<T>(u));
    return true;
  }

  template <class T>
  static bool fits_unsigned(bool negative, std::uint64_t u, char* out) {
    if (negative || u > std::numeric_limits<T>::max()) return false;
    base::store_le(out, static_cast<T>(u));
    return true;
  }

  const schema::MessageSchema& schema_;
  const FieldIndex& index_;
  wire::DecodeSink& sink_;
  const bool containers_;
  const bool paths_;
  std::string path_;                         // path of the member being walked (with paths)
  std::deque<std::vector<Member>> members_;  // per depth, reused across siblings
};

}  // namespace dravik::wire::detail
