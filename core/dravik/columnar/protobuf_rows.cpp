/*
 * Binds a Protocol Buffers model to the batch's value columns once, then appends each payload's
 * members straight into those column builders while adding up what the row costs. `bind` runs
 * `Binder`, which walks the schema structs and the column builders side by side and records a
 * `Slot` tree holding each column's kind, builder and null cost, with members no column takes
 * marked `skip`. `append` runs `mark` on the columns, then runs `Take` over the payload with the
 * thread's scan scratch. It passes `settle` whether the scan took the row, together with its four
 * tallies: Arrow bytes, items, bytes and value visits. `Take` clears that scratch when it starts,
 * and every message frame it opens is closed again.
 */
#include "dravik/columnar/protobuf_rows.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "dravik/base/endian.hpp"
#include "dravik/base/utf8.hpp"
#include "dravik/wire/materialize.hpp"
#include "dravik/wire/protobuf_scan.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::columnar {

namespace {

using arrow::TypeId;
using schema::FieldDef;
using wire::ScalarValue;
using wire::proto::Entry;
using wire::proto::Frame;
using wire::proto::kLen;
using wire::proto::kNone;
using Slot = ProtobufRows::Slot;

// The per-node byte charge of a materialized value, so `bytes` follows what the row sink path
// would count.
constexpr std::uint64_t kNodeBytes = wire::kMaterializedNodeBytes;

// The Arrow kind the mapping gives one value of `w`.
TypeId kind_of(wire::ProtoWire w) {
  // Only the wires whose Arrow kind is not their scalar element's are named; every other wire maps
  // through its element kind.
  switch (w) {
    case wire::ProtoWire::Bool:
      return TypeId::Boolean;
    case wire::ProtoWire::String:
      return TypeId::Utf8;
    case wire::ProtoWire::Bytes:
      return TypeId::Binary;
    case wire::ProtoWire::Message:
      return TypeId::Struct;
    default:
      return static_cast<TypeId>(wire::proto::element_of(w));  // scalar and Arrow kinds share order
  }
}

// Walks the model and the column builders side by side.
class Binder {
 public:
  explicit Binder(const wire::ProtoModel& model) : model_(model) {}

  bool root(const ValueColumns& columns, Slot& root) {
    // Matching below goes by name, so duplicate column names or a root index outside the model
    // make binding fail.
    if (!columns.unique_columns() || model_.schema.root >= model_.structs.size()) return false;
    return members(model_.schema.root, columns.columns(), root, 0);
  }

 private:
  // The members of struct `index` against `columns`, which must be some of them in the same
  // order (a projection leaves members out, never reorders them).
  bool members(std::size_t index, std::span<const ColumnBuilder> columns, Slot& slot, int depth) {
    // Bounds the recursion through the schema; a deeper model is not bound, and its rows read
    // through the row sink.
    if (depth > 64) return false;
    const auto& fields = model_.schema.structs[index].fields;
    const wire::ProtoStruct& ps = model_.structs[index];
    // Sized to every member, not to the columns, so `Take` can index `children` by member
    // position.
    slot.children.resize(fields.size());
    std::size_t taken = 0;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const wire::ProtoMember& m = ps.members[k];
      // Columns are consumed in order by name. For example, with members a, b, c and columns a, c:
      // a matches, b falls to the branches below, c matches, and `taken` ends at 2.
      if (taken < columns.size() && fields[k].name == columns[taken].name()) {
        if (!value(fields[k], m, columns[taken], slot.children[k], depth)) return false;
        ++taken;
      } else if (m.wire == wire::ProtoWire::Message &&
                 depth + nesting(fields[k].ty.struct_index) > kShallow) {
        // Left out for nesting too deep for Arrow rather than by a projection: the sink path
        // still walks it, and what that costs depends on its contents.
        return false;
      } else {
        // Any other member no column takes, repeated or a shallow message included, is passed over
        // by `Take`.
        slot.children[k].skip = true;
      }
    }
    // A column left unmatched is reordered or names no member, so the columns do not line up with
    // the model.
    return taken == columns.size();
  }

  // Nesting levels below which every member has an Arrow type, with room to spare.
  static constexpr int kShallow = 48;

  // Struct and list levels the struct `index` nests (itself included), capped above kShallow.
  int nesting(std::size_t index) {
    // An index outside the model counts as too deep.
    if (index >= model_.structs.size()) return kShallow + 1;
    if (nesting_.empty()) nesting_.assign(model_.structs.size(), 0);
    // Zero means not yet measured; a measured struct is at least 1.
    if (nesting_[index] != 0) return nesting_[index];
    nesting_[index] = kShallow + 1;  // while it is being measured; recursion is cut in the model
    int deepest = 0;
    const auto& fields = model_.schema.structs[index].fields;
    // Stops early once past kShallow, since the result is capped there anyway.
    for (std::size_t k = 0; k < fields.size() && deepest <= kShallow; ++k) {
      if (model_.structs[index].members[k].wire != wire::ProtoWire::Message) continue;
      const int below = nesting(fields[k].ty.struct_index);
      // A repeated message member adds a list level above its struct's own.
      deepest = std::max(deepest, below + (model_.structs[index].members[k].repeated ? 1 : 0));
    }
    // Example: B holds only scalars, so 0 + 1 = 1; A holds a repeated B, so max(0, 1 + 1) + 1 = 3.
    nesting_[index] = std::min(deepest + 1, kShallow + 1);
    return nesting_[index];
  }

  bool value(const FieldDef& f, const wire::ProtoMember& m, const ColumnBuilder& c, Slot& slot,
             int depth) {
    // The member's own slot always records its column, which for a repeated member is the List
    // column.
    slot.kind = c.kind();
    slot.builder = &c.builder();
    slot.absent = c.absent_cost();
    if (!m.repeated) return element(f, m, c, slot, depth);
    // A repeated member needs a List column with exactly one item child. Its item slot goes one
    // level deeper, as `nesting` counts list levels.
    if (c.kind() != TypeId::List || c.children().size() != 1) return false;
    slot.children.resize(1);
    const ColumnBuilder& item = c.children().front();
    Slot& s = slot.children[0];
    s.kind = item.kind();
    s.builder = &item.builder();
    s.absent = item.absent_cost();
    return element(f, m, item, s, depth + 1);
  }

  bool element(const FieldDef& f, const wire::ProtoMember& m, const ColumnBuilder& c, Slot& slot,
               int depth) {
    // The column must have the type the mapping gives this wire.
    if (c.kind() != kind_of(m.wire)) return false;
    if (m.wire != wire::ProtoWire::Message) return true;
    // A struct column needs unique child names, because its members are matched by name one level
    // deeper.
    if (!c.unique_children() || f.ty.struct_index >= model_.structs.size()) return false;
    return members(f.ty.struct_index, c.children(), slot, depth + 1);
  }

  const wire::ProtoModel& model_;
  // One entry per struct; zero until measured, and kShallow + 1 while the struct is being
  // measured.
  std::vector<int> nesting_;  // per struct, once measured
};

// Appends a row as the scan finds it, and adds up what it costs: its Arrow bytes as `measure_row`
// counts them, and at least the items, bytes and value visits the row sink would charge.
class Take {
 public:
  Take(const wire::ProtoModel& model, wire::Bytes payload, wire::proto::Scratch& scratch)
      : model_(model), data_(payload.data()), size_(payload.size()), scratch_(scratch) {
    // The scratch is per thread and reused, so entries from an earlier row are dropped first.
    scratch_.clear();
  }

  // Each append below adds its entry's Arrow bytes; for example, a Float64 adds 9 and a Float32
  // adds 5.
  std::uint64_t arrow = 0;
  std::uint64_t items = 1;  // the row itself
  std::uint64_t bytes = kNodeBytes;
  std::uint64_t visits = 1;

  // The root spans the whole payload and has no later entry to merge with it.
  bool root(const Slot& slot) { return message(model_.schema.root, slot, 0, size_, kNone); }

 private:
  // Deeper than any row the sink path nests without refusing it.
  static constexpr int kMaxDepth = static_cast<int>(wire::walk::kMaxNesting) - 2;

  bool message(std::size_t index, const Slot& slot, std::size_t begin, std::size_t end,
               std::uint32_t more) {
    Frame frame;
    // `open_message` reports failure as true. `members` runs only on an opened frame, and
    // `close_message` runs either way so the frame is released.
    const bool ok =
        !wire::proto::open_message(model_, index, data_, begin, end, more, scratch_, frame) &&
        members(index, slot, frame);
    wire::proto::close_message(scratch_, frame);
    return ok;
  }

  bool members(std::size_t index, const Slot& slot, const Frame& frame) {
    const auto& fields = model_.schema.structs[index].fields;
    const wire::ProtoStruct& ps = model_.structs[index];
    // Every member of an opened struct counts one visit, skipped ones included.
    visits += fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Slot& child = slot.children[i];
      if (child.skip) continue;
      const FieldDef& f = fields[i];
      const wire::ProtoMember& m = ps.members[i];
      // Locates the entries the scan found for member i: their count, the first and the last.
      const wire::proto::Slot at = wire::proto::member_slot(scratch_, frame, m, i);
      bool ok = true;
      if (m.repeated) {
        ok = repeated(child, f, m, at);
      } else if (at.count != 0 && m.wire == wire::ProtoWire::Message) {
        const Entry first = scratch_.entries[at.first];
        ok = structure(child, f, first.begin, first.end, first.next);
      } else if (at.count != 0) {
        // A singular scalar seen more than once takes its last occurrence.
        ok = single(child, f, m, scratch_.entries[at.last]);
      } else if (!m.presence) {
        // Absent without presence tracking means the type's default value, not null.
        ok = default_value(child, f, m);
      } else {
        child.builder->append_null();
        arrow += child.absent;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool structure(const Slot& slot, const FieldDef& f, std::size_t begin, std::size_t end,
                 std::uint32_t more) {
    // Struct and list levels both count toward kMaxDepth.
    if (++depth_ > kMaxDepth) return false;
    node(f);
    arrow += 1;
    if (!message(f.ty.struct_index, slot, begin, end, more)) return false;
    // The struct's own entry goes in after its members' entries.
    static_cast<arrow::StructBuilder*>(slot.builder)->append(true);
    --depth_;
    return true;
  }

  // A scalar under a column of its own kind, converted as the row sink path converts it.
  void put(const Slot& s, const ScalarValue& v) {
    items += 1;
    bytes += kNodeBytes;
    // Signed values are carried as their two's-complement bits, so the cast in `append` keeps the
    // low bits of the column's width.
    const std::uint64_t bits =
        v.kind == ScalarValue::Kind::Int ? static_cast<std::uint64_t>(v.i) : v.u;
    switch (s.kind) {
      case TypeId::Boolean:
        arrow += 2;
        static_cast<arrow::BooleanBuilder*>(s.builder)->append(v.b);
        return;
      case TypeId::Float32:
        arrow += 5;
        static_cast<arrow::Float32Builder*>(s.builder)->append(static_cast<float>(v.f));
        return;
      case TypeId::Float64:
        arrow += 9;
        static_cast<arrow::Float64Builder*>(s.builder)->append(v.f);
        return;
      default:
        // Integer columns: the value width plus 1 per entry, the same extra byte that Boolean and
        // the float kinds add.
        arrow += arrow::primitive_byte_width(s.kind) + 1;
        arrow::visit_primitive(*s.builder, s.kind, [&](auto& b) {
          b.append(static_cast<typename std::decay_t<decltype(b)>::value_type>(bits));
        });
        return;
    }
  }

  bool text(const Slot& s, const FieldDef& f, std::string_view value, bool utf8) {
    // Text the sink path would repair goes that way.
    if (utf8 && !base::is_valid_utf8(value)) return false;
    items += 1;
    // The sink charge for a text value counts its member name as well as its bytes.
    bytes += kNodeBytes + f.name.size() + value.size();
    arrow += 5 + value.size();
    // The Binary append can fail; the row is then not taken.
    return static_cast<arrow::BinaryBuilder*>(s.builder)->append(value).has_value();
  }

  bool single(const Slot& s, const FieldDef& f, const wire::ProtoMember& m, const Entry& e) {
    const std::uint8_t* at = data_ + e.begin;
    switch (m.wire) {
      case wire::ProtoWire::Fixed32:
        put(s, ScalarValue::of_uint(base::load_le<std::uint32_t>(at)));
        return true;
      case wire::ProtoWire::SFixed32:
        put(s, ScalarValue::of_int(base::load_le<std::int32_t>(at)));
        return true;
      case wire::ProtoWire::Float:
        put(s, ScalarValue::of_float(base::load_le<float>(at)));
        return true;
      case wire::ProtoWire::Fixed64:
        put(s, ScalarValue::of_uint(base::load_le<std::uint64_t>(at)));
        return true;
      case wire::ProtoWire::SFixed64:
        put(s, ScalarValue::of_int(base::load_le<std::int64_t>(at)));
        return true;
      case wire::ProtoWire::Double:
        put(s, ScalarValue::of_float(base::load_le<double>(at)));
        return true;
      case wire::ProtoWire::String:
      case wire::ProtoWire::Bytes:
        return text(s, f, std::string_view(reinterpret_cast<const char*>(at), e.end - e.begin),
                    m.wire == wire::ProtoWire::String);
      case wire::ProtoWire::Message:
        // An element of a repeated message is a message of its own, with no chain to merge.
        return structure(s, f, e.begin, e.end, kNone);
      default: {
        std::size_t pos = e.begin;
        std::uint64_t v = 0;
        (void)wire::proto::read_varint(data_, pos, e.end, v);  // checked by the scan
        put(s, wire::proto::varint_value(m.wire, v));
        return true;
      }
    }
  }

  bool default_value(const Slot& s, const FieldDef& f, const wire::ProtoMember& m) {
    switch (m.wire) {
      case wire::ProtoWire::String:
      case wire::ProtoWire::Bytes:
        // An absent text member is the empty value, which needs no UTF-8 check.
        return text(s, f, {}, false);
      case wire::ProtoWire::Message:
        // The empty range opens a message with no entries, so each of its members gets its own
        // default.
        return structure(s, f, 0, 0, kNone);
      default:
        put(s, wire::proto::zero_value(m.wire));
        return true;
    }
  }

  bool repeated(const Slot& s, const FieldDef& f, const wire::ProtoMember& m,
                const wire::proto::Slot& at) {
    if (++depth_ > kMaxDepth) return false;
    node(f);
    // The list entry's own Arrow bytes.
    arrow += 5;
    // Numeric wires that are not length-delimited, Bool aside, go as one run. Bool and
    // length-delimited wires go element by element through `list`.
    const bool ok = wire::proto::wire_type_of(m.wire) != kLen && m.wire != wire::ProtoWire::Bool
                        ? numbers(s.children[0], f, m, at)
                        : list(s.children[0], f, m, at);
    if (!ok || !static_cast<arrow::ListBuilder*>(s.builder)->append(true).has_value()) {
      return false;
    }
    --depth_;
    return true;
  }

  // Strings, bytes, messages and bools: one list element per value.
  bool list(const Slot& item, const FieldDef& f, const wire::ProtoMember& m,
            const wire::proto::Slot& at) {
    for (std::uint32_t k = at.first; k != kNone; k = scratch_.entries[k].next) {
      const Entry e = scratch_.entries[k];  // copied: nested messages grow the scratch
      // A length-delimited entry for a bool member is a packed run; each varint in it becomes one
      // element.
      if (m.wire == wire::ProtoWire::Bool && e.wire == kLen) {
        std::size_t pos = e.begin;
        while (pos < e.end) {
          std::uint64_t v = 0;
          if (!wire::proto::read_varint(data_, pos, e.end, v)) return false;
          visits += 1;
          put(item, ScalarValue::of_bool(v != 0));
        }
      } else {
        visits += 1;
        if (!single(item, f, m, e)) return false;
      }
    }
    return true;
  }

  // Repeated numbers, packed or not: one run of the item column.
  bool numbers(const Slot& item, const FieldDef& f, const wire::ProtoMember& m,
               const wire::proto::Slot& at) {
    const bool var = wire::proto::is_varint(m.wire);
    const std::size_t width = arrow::primitive_byte_width(item.kind);
    Entry bad{};
    const std::optional<std::uint64_t> counted =
        wire::proto::repeated_count(data_, scratch_, at, m.wire, bad);
    // A count that the scan cannot establish rejects the row before any item is appended.
    if (!counted) return false;
    const std::uint64_t count = *counted;
    visits += 1;
    items += 1;
    // Example for 10 Int32 items: the item data counts 40 bytes, and `arrow` adds 40 + (10 + 7) /
    // 8 = 41.
    bytes += kNodeBytes + f.name.size() + count * width;
    arrow += count * width + (count + 7) / 8;
    bool ok = true;
    arrow::visit_primitive(*item.builder, item.kind, [&](auto& b) {
      using T = typename std::decay_t<decltype(b)>::value_type;
      // Visits each occurrence of the member, packed runs and single values alike.
      for (std::uint32_t k = at.first; k != kNone && ok; k = scratch_.entries[k].next) {
        const Entry& e = scratch_.entries[k];
        if (!var) {
          // Fixed-width values are little-endian on the wire, as in the column.
          b.append_raw(data_ + e.begin, static_cast<std::int64_t>((e.end - e.begin) / width));
          continue;
        }
        std::size_t pos = e.begin;
        while (pos < e.end) {
          std::uint64_t v = 0;
          if (!wire::proto::read_varint(data_, pos, e.end, v)) {
            ok = false;
            break;
          }
          // Decoded the same way as a single varint in `single`, then cut to the column's type.
          const ScalarValue s = wire::proto::varint_value(m.wire, v);
          b.append(static_cast<T>(s.kind == ScalarValue::Kind::Int ? static_cast<std::uint64_t>(s.i)
                                                                   : s.u));
        }
      }
    });
    return ok;
  }

  // Counts a struct or list node: one item, plus the node bytes and its member name.
  void node(const FieldDef& f) {
    items += 1;
    bytes += kNodeBytes + f.name.size();
  }

  const wire::ProtoModel& model_;
  const std::uint8_t* data_;
  std::size_t size_;
  wire::proto::Scratch& scratch_;
  int depth_ = 0;
};

}  // namespace

std::unique_ptr<ProtobufRows> ProtobufRows::bind(const wire::ProtoModel& model,
                                                 const ValueColumns& columns,
                                                 const DecodeLimits& limits) {
  // Built with `new` because the constructor is private.
  std::unique_ptr<ProtobufRows> rows(new ProtobufRows(model, limits));
  // Null on a mismatch; the caller keeps the row sink path.
  if (!Binder(model).root(columns, rows->root_)) return nullptr;
  return rows;
}

std::optional<std::uint64_t> ProtobufRows::append(ValueColumns& columns, wire::Bytes payload) {
  // Runs before any of this row's appends.
  mark(columns);
  Take take(model_, payload, wire::proto::thread_scratch());
  const bool took = take.root(root_);
  return settle(columns, took, {take.arrow, take.items, take.bytes, take.visits}, limits_);
}

}  // namespace dravik::columnar
