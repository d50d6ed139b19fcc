/*
 * Turns materialized message values into columns of Arrow record batches. `ColumnOps::make` builds
 * a ColumnBuilder tree that mirrors each value field and points into builders owned by
 * `ValueColumns::roots_`. Each row goes through `measure_row`, which estimates the row's Arrow
 * bytes and checks list offsets, before `append_row` writes it. `reserve_rows` presizes builders
 * from a byte budget and from the sizes seen in earlier batches, which `finish_batch` records in
 * each builder before finishing it. `finish_batch` puts the row-number and timestamp columns
 * first, finishes every builder so the next batch starts empty, and resets the row count.
 */
#include "dravik/columnar/arrow_batch.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/distinct.hpp"
#include "dravik/base/text.hpp"
#include "dravik/schema/model.hpp"

namespace dravik::columnar {

using wire::MaterializedValue;
using VKind = MaterializedValue::Kind;
using Kind = ColumnBuilder::Kind;

namespace {

// Saturates at UINT64_MAX instead of wrapping, so a summed cost that overflows still exceeds any
// row limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Renders a field path for error text, e.g. {"pose", "position", "x"} gives "pose.position.x".
std::string join(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k != 0) out += '.';
    out += path[k];
  }
  return out;
}

std::unexpected<Error> builder_error(const Error& cause) {
  return std::unexpected(
      make_error(ErrorCode::invalid_state, "arrow builder error: " + cause.message()));
}

// The number of elements a value offers a list column.
std::uint64_t item_count(const MaterializedValue* v) {
  // Example: a NumericArray of 12 bytes with 4-byte elements offers 3; Bytes offers one element
  // per byte; a null value or any other kind offers none.
  if (v == nullptr) return 0;
  switch (v->kind) {
    case VKind::List:
      return v->items.size();
    case VKind::NumericArray: {
      const std::size_t width = scalar_width(v->element);
      return width == 0 ? 0 : v->data.size() / width;
    }
    case VKind::Bytes:
      return v->data.size();
    default:
      return 0;
  }
}

// A scalar taken apart, as the numeric conversions see it.
struct Number {
  VKind kind;  // Bool, Int, UInt or Float
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// Reads one element of a packed array through memcpy, so `p` need not be aligned. Bool and UInt8
// are both read as one unsigned byte.
Number element_of(Scalar element, const char* p) {
  auto load = [p]<class T>(T) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  Number n{VKind::Int};
  switch (element) {
    case Scalar::Bool:
    case Scalar::UInt8:
      n = {VKind::UInt};
      n.u = load(std::uint8_t{});
      break;
    case Scalar::Int8:
      // An Arrow int8 value, sign-extended on purpose.
      n.i = load(std::int8_t{});  // NOLINT(bugprone-signed-char-misuse)
      break;
    case Scalar::Int16:
      n.i = load(std::int16_t{});
      break;
    case Scalar::Int32:
      n.i = load(std::int32_t{});
      break;
    case Scalar::Int64:
      n.i = load(std::int64_t{});
      break;
    case Scalar::UInt16:
      n = {VKind::UInt};
      n.u = load(std::uint16_t{});
      break;
    case Scalar::UInt32:
      n = {VKind::UInt};
      n.u = load(std::uint32_t{});
      break;
    case Scalar::UInt64:
      n = {VKind::UInt};
      n.u = load(std::uint64_t{});
      break;
    case Scalar::Float32:
      n = {VKind::Float};
      n.f = load(float{});
      break;
    case Scalar::Float64:
      n = {VKind::Float};
      n.f = load(double{});
      break;
  }
  return n;
}

// True when no two of `names` are equal. Linear: a schema may have 65,536 members in a struct.
template <class Range, class Name>
bool unique_names(const Range& items, Name name_of) {
  // Names are viewed, not copied, so `name_of` must return a reference that outlives this call.
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) names.emplace_back(name_of(item));
  return base::all_distinct(names);
}

// Finds the row members of columns (or struct members) visited in order. While the row's members
// match the columns one for one it takes them by position; after the first mismatch it looks them
// up by name. With unique column names a positional hit is the first member of that name, since
// every member before it carries an earlier column's name, so the first member of a name still
// wins either way.
class MemberFinder {
 public:
  // Positional matching is only switched on when the names are unique.
  MemberFinder(const MaterializedValue& value, bool unique) : value_(value), positional_(unique) {}

  // Once a position misses, every later lookup goes by name, and a name absent from the row gives
  // null. Example: columns a, b, c with members a, c: a hits by position, then b misses and is
  // looked up by name (null), and c is found by name.
  const MaterializedValue* find(std::size_t index, const std::string& name) {
    if (positional_ && index < value_.members.size() && value_.members[index].first == name) {
      return &value_.members[index].second;
    }
    positional_ = false;
    return value_.member(name);
  }

 private:
  const MaterializedValue& value_;
  bool positional_;
};

}  // namespace

// Static helpers that read and set ColumnBuilder's private fields, recursing over a column's
// children.
struct ColumnOps {
  // Builds the builder tree for one field recursively. `path` is the chain of names from the root
  // column, used in error messages.
  static ColumnBuilder make(const arrow::Field& field, arrow::ArrayBuilder* builder,
                            std::vector<std::string> path) {
    ColumnBuilder c;
    c.name_ = field.name;
    c.path_ = std::move(path);
    c.builder_ = builder;
    c.kind_ = field.type.id();
    switch (field.type.id()) {
      case arrow::TypeId::Struct: {
        auto& sb = static_cast<arrow::StructBuilder&>(*builder);
        c.children_.reserve(sb.num_members());
        for (std::size_t i = 0; i < sb.num_members(); ++i) {
          const arrow::Field& member = field.type.children()[i];
          std::vector<std::string> member_path = c.path_;
          member_path.push_back(member.name);
          c.children_.push_back(make(member, &sb.member(i), std::move(member_path)));
        }
        c.unique_children_ = unique_names(
            c.children_, [](const ColumnBuilder& m) -> const std::string& { return m.name_; });
        break;
      }
      case arrow::TypeId::List: {
        auto& lb = static_cast<arrow::ListBuilder&>(*builder);
        // A list's item column keeps its parent's path and has its name cleared, because items are
        // reached by position, never looked up by name.
        c.children_.push_back(make(field.type.item(), &lb.items(), c.path_));
        c.children_.back().name_.clear();
        break;
      }
      case arrow::TypeId::FixedSizeList: {
        auto& fb = static_cast<arrow::FixedSizeListBuilder&>(*builder);
        c.fixed_size_ = fb.list_size();
        c.children_.push_back(make(field.type.item(), &fb.items(), c.path_));
        c.children_.back().name_.clear();
        break;
      }
      default:
        break;
    }
    // Computed last, since a struct or fixed-size list sums its children's absent costs.
    c.absent_cost_ = measure_absent(c);
    return c;
  }

  // `measure` adds each list value's item count to its column's pending count. The counts must be
  // cleared after each row so the next row's offsets start again from what the builder holds.
  static void clear_pending(const std::vector<const ColumnBuilder*>& lists) {
    for (const ColumnBuilder* list : lists) list->pending_items_ = 0;
  }

  // The estimated bytes a null entry takes. Example: Int32 costs 4 + 1 = 5; a struct of an Int32
  // and a Boolean costs 1 + 5 + 2 = 8; a fixed-size list of 3 Int32 costs 1 + 3 × 5 = 16.
  static std::uint64_t measure_absent(const ColumnBuilder& c) {
    switch (c.kind_) {
      case Kind::Struct: {
        std::uint64_t cost = 1;
        for (const ColumnBuilder& m : c.children_) cost = sat_add(cost, m.absent_cost_);
        return cost;
      }
      case Kind::List:
        return 5;
      case Kind::FixedSizeList:
        return sat_add(1, sat_mul(static_cast<std::uint64_t>(c.fixed_size_),
                                  c.children_.front().absent_cost_));
      case Kind::Utf8:
      case Kind::Binary:
        return 5;
      case Kind::Boolean:
        return 2;
      default:
        return arrow::primitive_byte_width(c.kind_) + 1;
    }
  }

  // Items of a list entry other than a List value: n provided elements.
  static std::uint64_t provided_cost(const ColumnBuilder& item, std::uint64_t n) {
    if (arrow::is_primitive_number(item.kind_)) {
      const std::uint64_t width = arrow::primitive_byte_width(item.kind_);
      return sat_add(sat_mul(n, width), n / 8 + (n % 8 != 0 ? 1 : 0));
    }
    return sat_mul(n, item.absent_cost_);
  }

  // Estimates the bytes appending `v` to `c` would add, and checks limits that `append` does not.
  // A list must keep its offsets within `kMaxOffset`, and a fixed-size list may not hold more
  // elements than its size. A null value is priced as absent, except for structs, which handle it
  // below.
  static Result<std::uint64_t> measure(const ColumnBuilder& c, const MaterializedValue* v) {
    if (v == nullptr && c.kind_ != Kind::Struct) return c.absent_cost_;
    switch (c.kind_) {
      case Kind::Utf8:
        // A value of another kind becomes a null entry, so only a string's bytes are added to the
        // base cost.
        return 5 + (v->kind == VKind::String ? v->data.size() : 0);
      case Kind::Binary:
        return 5 + (v->kind == VKind::Bytes ? v->data.size() : 0);
      case Kind::Struct: {
        if (v == nullptr || v->kind != VKind::Struct) return c.absent_cost_;
        std::uint64_t cost = 1;
        MemberFinder members(*v, c.unique_children_);
        for (std::size_t i = 0; i < c.children_.size(); ++i) {
          const ColumnBuilder& m = c.children_[i];
          DRAVIK_TRY_ASSIGN(std::uint64_t part, measure(m, members.find(i, m.name_)));
          cost = sat_add(cost, part);
        }
        return cost;
      }
      case Kind::List: {
        const std::uint64_t n = item_count(v);
        const auto& lb = static_cast<const arrow::ListBuilder&>(*c.builder_);
        // The offset after this entry counts the items already in the builder and the items
        // measured earlier in the same row. A list nested inside another list's items is measured
        // once per element, and each adds to the same column.
        const std::int64_t before = lb.last_offset() + c.pending_items_;
        if (n > static_cast<std::uint64_t>(arrow::kMaxOffset) ||
            static_cast<std::int64_t>(n) > arrow::kMaxOffset - before) {
          return std::unexpected(make_error(ErrorCode::invalid_schema_dimension,
                                            "list offset for '" + join(c.path_) +
                                                "' overflows: " + std::to_string(n) + " elements")
                                     .with_field_path(std::span<const std::string>(c.path_)));
        }
        c.pending_items_ += static_cast<std::int64_t>(n);
        DRAVIK_TRY_ASSIGN(std::uint64_t items, measure_items(c.children_.front(), v, n));
        return sat_add(5, items);
      }
      case Kind::FixedSizeList: {
        const std::uint64_t n = item_count(v);
        const auto s = static_cast<std::uint64_t>(c.fixed_size_);
        if (n > s) {
          return std::unexpected(
              make_error(ErrorCode::corrupt_input,
                         "row for '" + join(c.path_) + "' has " + std::to_string(n) +
                             " elements, fixed dimension declares " + std::to_string(s))
                  .with_field_path(std::span<const std::string>(c.path_)));
        }
        const ColumnBuilder& item = c.children_.front();
        DRAVIK_TRY_ASSIGN(std::uint64_t items, measure_items(item, v, n));
        // Example: size 4 with 3 Int32 elements costs 1 + (12 + 1) + 1 × 5 = 19, the missing slot
        // priced as absent.
        return sat_add(sat_add(1, items), sat_mul(s - n, item.absent_cost_));
      }
      // Fixed-width scalars cost the same whether the value converts or becomes null.
      default:
        return c.absent_cost_;
    }
  }

  static Result<std::uint64_t> measure_items(const ColumnBuilder& item, const MaterializedValue* v,
                                             std::uint64_t n) {
    // `v` is never null here: `measure` returns early for null lists. Anything other than a List
    // value is priced by its element count alone, 0 for kinds that offer none.
    if (v->kind != VKind::List) return provided_cost(item, n);
    std::uint64_t cost = 0;
    for (const MaterializedValue& element : v->items) {
      DRAVIK_TRY_ASSIGN(std::uint64_t part, measure(item, &element));
      cost = sat_add(cost, part);
    }
    return cost;
  }

  template <class B, class T>
  static void put(const ColumnBuilder& c, T value) {
    static_cast<B&>(*c.builder_).append(value);
  }

  // A number under a scalar column, by the conversion rules of the column's kind.
  static void append_number(const ColumnBuilder& c, const Number& n) {
    const bool integral = n.kind == VKind::Int || n.kind == VKind::UInt || n.kind == VKind::Bool;
    // Wrapping: the low bits of the 64-bit value are kept.
    const std::uint64_t bits = n.kind == VKind::Int    ? static_cast<std::uint64_t>(n.i)
                               : n.kind == VKind::Bool ? (n.b ? 1u : 0u)
                                                       : n.u;
    switch (c.kind_) {
      case Kind::Boolean:
        if (n.kind == VKind::Bool) return put<arrow::BooleanBuilder>(c, n.b);
        break;
      case Kind::Int8:
        if (integral) return put<arrow::Int8Builder>(c, static_cast<std::int8_t>(bits));
        break;
      case Kind::Int16:
        if (integral) return put<arrow::Int16Builder>(c, static_cast<std::int16_t>(bits));
        break;
      case Kind::Int32:
        if (integral) return put<arrow::Int32Builder>(c, static_cast<std::int32_t>(bits));
        break;
      case Kind::Int64:
        if (integral) return put<arrow::Int64Builder>(c, static_cast<std::int64_t>(bits));
        break;
      case Kind::UInt8:
        if (integral) return put<arrow::UInt8Builder>(c, static_cast<std::uint8_t>(bits));
        break;
      case Kind::UInt16:
        if (integral) return put<arrow::UInt16Builder>(c, static_cast<std::uint16_t>(bits));
        break;
      case Kind::UInt32:
        if (integral) return put<arrow::UInt32Builder>(c, static_cast<std::uint32_t>(bits));
        break;
      case Kind::UInt64:
        if (integral) return put<arrow::UInt64Builder>(c, bits);
        break;
      case Kind::Float32:
        if (n.kind == VKind::Int) return put<arrow::Float32Builder>(c, static_cast<float>(n.i));
        if (n.kind == VKind::UInt) return put<arrow::Float32Builder>(c, static_cast<float>(n.u));
        if (n.kind == VKind::Float) return put<arrow::Float32Builder>(c, static_cast<float>(n.f));
        break;
      case Kind::Float64:
        if (n.kind == VKind::Int) return put<arrow::Float64Builder>(c, static_cast<double>(n.i));
        if (n.kind == VKind::UInt) return put<arrow::Float64Builder>(c, static_cast<double>(n.u));
        if (n.kind == VKind::Float) return put<arrow::Float64Builder>(c, n.f);
        break;
      default:
        break;
    }
    // Reached for every pairing the switch does not accept, such as a Float value under an integer
    // column or an Int under a Boolean column.
    c.builder_->append_null();
  }

  // Appends exactly one entry to `c`. A value whose kind does not fit the column becomes a null
  // entry rather than an error. Only builder failures and nested errors propagate.
  static Status append(const ColumnBuilder& c, const MaterializedValue* v) {
    if (v == nullptr) {
      c.builder_->append_null();
      return {};
    }
    switch (c.kind_) {
      case Kind::Utf8:
      case Kind::Binary: {
        const VKind wanted = c.kind_ == Kind::Utf8 ? VKind::String : VKind::Bytes;
        if (v->kind != wanted) {
          c.builder_->append_null();
          return {};
        }
        auto appended = static_cast<arrow::BinaryBuilder&>(*c.builder_).append(v->data);
        if (!appended) return builder_error(appended.error());
        return {};
      }
      case Kind::Struct: {
        if (v->kind != VKind::Struct) {
          c.builder_->append_null();
          return {};
        }
        // Children are appended before the struct's own validity bit, so each child gets exactly
        // one entry for this row, null where the member is missing.
        MemberFinder members(*v, c.unique_children_);
        for (std::size_t i = 0; i < c.children_.size(); ++i) {
          const ColumnBuilder& m = c.children_[i];
          DRAVIK_TRY(append(m, members.find(i, m.name_)));
        }
        static_cast<arrow::StructBuilder&>(*c.builder_).append(true);
        return {};
      }
      case Kind::List: {
        bool valid = false;
        DRAVIK_TRY_ASSIGN(std::uint64_t n, append_items(c.children_.front(), *v, valid));
        (void)n;
        auto& lb = static_cast<arrow::ListBuilder&>(*c.builder_);
        // A value that is not list-like becomes a null entry with no items appended.
        if (!valid) {
          lb.append_null();
          return {};
        }
        auto closed = lb.append(true);
        if (!closed) return builder_error(closed.error());
        return {};
      }
      case Kind::FixedSizeList: {
        bool valid = false;
        const ColumnBuilder& item = c.children_.front();
        DRAVIK_TRY_ASSIGN(std::uint64_t n, append_items(item, *v, valid));
        const auto s = static_cast<std::uint64_t>(c.fixed_size_);
        // Pads with null items up to the fixed size, even when the entry itself is null, because a
        // fixed-size list keeps that many child slots per entry. `measure` has already rejected
        // rows with more elements than the size.
        if (n < s) item.builder_->append_nulls(static_cast<std::int64_t>(s - n));
        auto closed = static_cast<arrow::FixedSizeListBuilder&>(*c.builder_).append(valid);
        if (!closed) return builder_error(closed.error());
        return {};
      }
      default: {
        // Any value kind other than the four scalar kinds becomes a null entry.
        Number n{v->kind};
        switch (v->kind) {
          case VKind::Bool:
            n.b = v->b;
            break;
          case VKind::Int:
            n.i = v->i;
            break;
          case VKind::UInt:
            n.u = v->u;
            break;
          case VKind::Float:
            n.f = v->f;
            break;
          default:
            c.builder_->append_null();
            return {};
        }
        append_number(c, n);
        return {};
      }
    }
  }

  // Appends the items a list entry takes from `v`; `valid` says whether the value was one a
  // list accepts. Returns the number of items appended.
  static Result<std::uint64_t> append_items(const ColumnBuilder& item, const MaterializedValue& v,
                                            bool& valid) {
    // NumericArray data is copied raw only when the item column stores exactly the array's element
    // type. Any other numeric item column converts each element as `append_number` does. Bytes
    // fill only UInt8 items.
    switch (v.kind) {
      case VKind::List:
        valid = true;
        for (const MaterializedValue& element : v.items) DRAVIK_TRY(append(item, &element));
        return v.items.size();
      case VKind::NumericArray: {
        valid = true;
        const std::size_t width = scalar_width(v.element);
        const std::size_t count = v.data.size() / width;
        if (arrow::is_primitive_number(item.kind_) && arrow::scalar_of(item.kind_) == v.element) {
          append_raw(item, v.data.data(), static_cast<std::int64_t>(count));
        } else {
          for (std::size_t k = 0; k < count; ++k) {
            append_number(item, element_of(v.element, v.data.data() + k * width));
          }
        }
        return count;
      }
      case VKind::Bytes:
        if (item.kind_ != Kind::UInt8) return 0;
        valid = true;
        append_raw(item, v.data.data(), static_cast<std::int64_t>(v.data.size()));
        return v.data.size();
      default:
        return 0;
    }
  }

  // Entries and items (bytes, for text) `c` holds now, when it is a List, Utf8 or Binary.
  static std::pair<std::uint64_t, std::uint64_t> held(const ColumnBuilder& c) {
    const auto entries = static_cast<std::uint64_t>(c.builder_->length());
    if (c.kind_ == Kind::List) {
      const auto& lb = static_cast<const arrow::ListBuilder&>(*c.builder_);
      return {entries, static_cast<std::uint64_t>(lb.last_offset())};
    }
    if (c.kind_ == Kind::Utf8 || c.kind_ == Kind::Binary) {
      const auto& bb = static_cast<const arrow::BinaryBuilder&>(*c.builder_);
      return {entries, static_cast<std::uint64_t>(bb.value_bytes())};
    }
    return {0, 0};
  }

  // Adds what the variable-size builders under `c` hold to their history; before a finish.
  static void remember(ColumnBuilder& c) {
    const auto [entries, items] = held(c);
    c.finished_entries_ = sat_add(c.finished_entries_, entries);
    c.finished_items_ = sat_add(c.finished_items_, items);
    for (ColumnBuilder& child : c.children_) remember(child);
  }

  // Reserves room for `n` more entries of `c`, taking what it reserves from `budget`; stops at
  // the first builder the budget does not cover.
  static void reserve(const ColumnBuilder& c, std::uint64_t n, std::uint64_t& budget) {
    auto take = [&budget](std::uint64_t bytes) {
      if (bytes > budget) return false;
      budget -= bytes;
      return true;
    };
    // Per entry, as the column's kinds store them: 4-byte offsets, fixed widths, bits.
    switch (c.kind_) {
      case Kind::Struct:
        for (const ColumnBuilder& m : c.children_) reserve(m, n, budget);
        if (!take(sat_add(n / 8, 1))) return;
        c.builder_->reserve(static_cast<std::int64_t>(n));
        return;
      case Kind::FixedSizeList:
        reserve(c.children_.front(), sat_mul(n, static_cast<std::uint64_t>(c.fixed_size_)), budget);
        if (!take(sat_add(n / 8, 1))) return;
        c.builder_->reserve(static_cast<std::int64_t>(n));
        return;
      case Kind::List:
      case Kind::Utf8:
      case Kind::Binary: {
        // Offsets are reserved at 4 bytes per entry. Item or byte space comes from the average per
        // entry over all finished batches plus the builder's current contents. With no history at
        // all, only offsets are reserved.
        if (!take(sat_mul(n, 4))) return;
        c.builder_->reserve(static_cast<std::int64_t>(n));
        const auto [entries, items] = held(c);
        const std::uint64_t seen = sat_add(c.finished_entries_, entries);
        if (seen == 0) return;
        // Rounded up, so that rows all of one size (a camera's images) fit in one reservation.
        const std::uint64_t per_entry = (sat_add(c.finished_items_, items) + seen - 1) / seen;
        const std::uint64_t coming = sat_mul(n, per_entry);
        if (c.kind_ == Kind::List) {
          reserve(c.children_.front(), coming, budget);
        } else if (take(coming)) {
          static_cast<arrow::BinaryBuilder&>(*c.builder_)
              .reserve_bytes(static_cast<std::int64_t>(coming));
        }
        return;
      }
      default: {
        // Booleans are budgeted at one byte per entry, more than their bit-packed storage needs.
        const std::size_t width =
            c.kind_ == Kind::Boolean ? 1 : arrow::primitive_byte_width(c.kind_);
        if (!take(sat_mul(n, width))) return;
        c.builder_->reserve(static_cast<std::int64_t>(n));
        return;
      }
    }
  }

  static void append_raw(const ColumnBuilder& c, const void* data, std::int64_t count) {
    arrow::visit_primitive(*c.builder_, c.kind_, [&](auto& b) { b.append_raw(data, count); });
  }
};

// The message prefixes `text` with a fixed explanation and uses the unsupported-materialization
// code.
Error error_from_unsupported_materialization(std::string_view text) {
  return make_error(ErrorCode::unsupported_materialization,
                    "batch materialization is unsupported: " + std::string(text));
}

// Value fields may not already carry the reserved row-number or timestamp metadata keys. The two
// added columns take their base names, extended with underscores until the name is free. The
// row-number name must also differ from the timestamp name. Example: base "timestamp" with a field
// named "timestamp" becomes "timestamp_".
Result<std::shared_ptr<const arrow::Schema>> make_batch_schema(
    std::span<const arrow::Field> value_fields, std::string_view timestamp_column_base,
    std::string_view row_number_column_base) {
  for (const arrow::Field& f : value_fields) {
    for (std::string_view key : {kTimestampMetadataKey, kRowNumberMetadataKey}) {
      for (const auto& entry : f.metadata) {
        if (entry.first == key) {
          return fail(ErrorCode::reserved_column_metadata,
                      "selected field " + base::quote(f.name) +
                          " carries the reserved metadata key " + std::string(key));
        }
      }
    }
  }
  auto taken = [&](const std::string& name, const std::string* also) {
    if (also != nullptr && name == *also) return true;
    for (const arrow::Field& f : value_fields) {
      if (f.name == name) return true;
    }
    return false;
  };
  std::string timestamp_name(timestamp_column_base);
  while (taken(timestamp_name, nullptr)) timestamp_name += '_';
  std::string row_name(row_number_column_base);
  while (taken(row_name, &timestamp_name)) row_name += '_';

  auto schema = std::make_shared<arrow::Schema>();
  schema->fields.reserve(value_fields.size() + 2);
  // The row-number column comes first and is non-nullable uint64. The nullable int64 timestamp
  // follows, then the value fields in their given order.
  schema->fields.push_back(arrow::Field{std::move(row_name),
                                        arrow::DataType::uint64(),
                                        false,
                                        {{std::string(kRowNumberMetadataKey), "true"}}});
  schema->fields.push_back(arrow::Field{std::move(timestamp_name),
                                        arrow::DataType::int64(),
                                        true,
                                        {{std::string(kTimestampMetadataKey), "true"}}});
  schema->fields.insert(schema->fields.end(), value_fields.begin(), value_fields.end());
  return schema;
}

// Each root builder is owned by `roots_`. Its ColumnBuilder tree holds plain pointers into it, so
// the roots must live as long as the columns.
ValueColumns make_builders(std::span<const arrow::Field> value_fields) {
  ValueColumns out;
  out.roots_.reserve(value_fields.size());
  out.columns_.reserve(value_fields.size());
  for (const arrow::Field& f : value_fields) {
    out.roots_.push_back(arrow::make_builder(f.type));
    out.columns_.push_back(ColumnOps::make(f, out.roots_.back().get(), {f.name}));
  }
  // Collected once the trees stand still, so the pointers stay valid.
  auto collect = [&](auto& self, const ColumnBuilder& c) -> void {
    if (c.kind() == Kind::List) out.lists_.push_back(&c);
    for (const ColumnBuilder& child : c.children()) self(self, child);
  };
  for (const ColumnBuilder& c : out.columns_) collect(collect, c);
  // Row members are matched to columns by position only when the column names are unique.
  out.unique_columns_ = unique_names(
      out.columns_, [](const ColumnBuilder& c) -> const std::string& { return c.name(); });
  return out;
}

// The sink is given the row item, row byte and value-visit limits, together with the projection
// tree.
wire::MaterializingSink row_sink(const ProjectionTree* decode_tree, const DecodeLimits& limits) {
  return wire::MaterializingSink(limits.max_materialized_row_items,
                                 limits.max_materialized_row_bytes, limits.max_message_value_visits,
                                 decode_tree);
}

// A row that is not a struct measures every column as absent. The pending list counts are cleared
// even when a column fails, so the next row starts clean. Rows above `kMaxRowArrowBytes` are
// refused here, before anything is appended.
Result<std::uint64_t> measure_row(const ValueColumns& columns, const MaterializedValue& row) {
  const bool is_struct = row.kind == VKind::Struct;
  std::uint64_t total = 0;
  Status status;
  MemberFinder members(row, columns.unique_columns_);
  for (std::size_t i = 0; i < columns.columns_.size(); ++i) {
    const ColumnBuilder& c = columns.columns_[i];
    auto cost = ColumnOps::measure(c, is_struct ? members.find(i, c.name()) : nullptr);
    if (!cost) {
      status = std::unexpected(std::move(cost).error());
      break;
    }
    total = sat_add(total, *cost);
  }
  ColumnOps::clear_pending(columns.lists_);
  if (!status) return std::unexpected(std::move(status).error());
  if (total > kMaxRowArrowBytes) {
    return fail(ErrorCode::resource_limit, "the row's Arrow columns would take " +
                                               std::to_string(total) +
                                               " bytes, above the maximum of " +
                                               std::to_string(kMaxRowArrowBytes) + " for one row");
  }
  return total;
}

// Relies on `measure_row` having accepted the row: the list-offset and fixed-size checks live only
// there. An error partway through leaves earlier columns with an entry for this row.
Status append_row(ValueColumns& columns, const MaterializedValue& row) {
  const bool is_struct = row.kind == VKind::Struct;
  MemberFinder members(row, columns.unique_columns_);
  for (std::size_t i = 0; i < columns.columns_.size(); ++i) {
    const ColumnBuilder& c = columns.columns_[i];
    DRAVIK_TRY(ColumnOps::append(c, is_struct ? members.find(i, c.name()) : nullptr));
  }
  ++columns.rows_;
  return {};
}

void reserve_rows(ValueColumns& columns, std::int64_t rows, std::uint64_t max_bytes) {
  if (rows <= 0) return;
  // Past this no column could be filled anyway (32-bit offsets), and every count derived from
  // the budget stays far inside the builders' signed sizes.
  constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 32;
  // The budget is the smaller of `max_bytes` and 4 GiB, shared by all columns in order, so earlier
  // columns are reserved first.
  std::uint64_t budget = std::min(max_bytes, kMostReserved);
  for (const ColumnBuilder& c : columns.columns_) {
    ColumnOps::reserve(c, static_cast<std::uint64_t>(rows), budget);
  }
}

// `row_numbers` sets the batch's row count. The first builder failure is the one reported, but
// every builder is still finished and the row count reset, so the next batch starts empty either
// way.
Result<std::shared_ptr<const arrow::RecordBatch>> finish_batch(
    ValueColumns& columns, std::span<const std::uint64_t> row_numbers,
    std::span<const std::optional<std::int64_t>> timestamps,
    const std::shared_ptr<const arrow::Schema>& schema) {
  auto assembling = [](const std::string& text) {
    return std::unexpected(
        make_error(ErrorCode::invalid_state, "assembling the published batch failed: " + text));
  };
  const auto rows = static_cast<std::int64_t>(row_numbers.size());
  std::vector<arrow::ArrayPtr> arrays;
  arrays.reserve(columns.columns_.size() + 2);

  arrow::UInt64Builder row_builder;
  row_builder.append_raw(row_numbers.data(), rows);
  arrow::Int64Builder timestamp_builder;
  for (const std::optional<std::int64_t>& t : timestamps) {
    if (t) {
      timestamp_builder.append(*t);
    } else {
      timestamp_builder.append_null();
    }
  }
  std::optional<Error> failure;
  for (auto* b : std::initializer_list<arrow::ArrayBuilder*>{&row_builder, &timestamp_builder}) {
    auto array = b->finish();
    if (!array) {
      failure = std::move(array).error();
      break;
    }
    arrays.push_back(std::move(*array));
  }
  // The sizes are recorded before finishing empties the builders, so `reserve_rows` keeps its
  // history across batches.
  for (ColumnBuilder& c : columns.columns_) ColumnOps::remember(c);
  // Every value builder is finished, even after a failure, so all of them restart empty.
  for (auto& root : columns.roots_) {
    auto array = root->finish();
    if (!array) {
      if (!failure) failure = std::move(array).error();
      continue;
    }
    arrays.push_back(std::move(*array));
  }
  columns.rows_ = 0;
  if (failure) return assembling(failure->message());
  auto batch = arrow::make_record_batch(schema, rows, std::move(arrays));
  if (!batch) return assembling(batch.error().message());
  return batch;
}

}  // namespace dravik::columnar
