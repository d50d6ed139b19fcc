#include "dravik/columnar/plan_rows.hpp"

#include "dravik/base/utf8.hpp"

namespace dravik::columnar {

namespace {

using arrow::TypeId;
using wire::plan::kNoName;
using wire::plan::Op;
using wire::plan::OpKind;
using wire::plan::Plan;
using Slot = PlanRows::Slot;

constexpr std::uint64_t kNodeBytes = wire::kMaterializedNodeBytes;
constexpr std::uint64_t kTimeBytes = wire::kMaterializedTimeBytes;

// Walks the plan's operations and the column builders side by side.
class Binder {
 public:
  explicit Binder(const Plan& plan) : plan_(plan), ops_(plan.ops) {}

  bool root(const ValueColumns& columns, Slot& root) {
    root.kind = TypeId::Struct;
    if (!columns.unique_columns()) return false;
    const auto end = members(0, plan_.root_fields, columns.columns(), root);
    return end && *end == ops_.size();
  }

 private:
  // The `count` members starting at `pc` against `columns` (no two of one name), which must be
  // some of them in the same order (a projection leaves members out, never reorders them); the
  // others are skipped. The index after the last member.
  std::optional<std::size_t> members(std::size_t pc, std::size_t count,
                                     std::span<const ColumnBuilder> columns, Slot& slot) {
    slot.children.resize(count);
    std::size_t taken = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (pc >= ops_.size() || ops_[pc].name == kNoName) return std::nullopt;
      if (taken < columns.size() && plan_.names[ops_[pc].name] == columns[taken].name()) {
        auto next = value(pc, columns[taken], slot.children[k]);
        if (!next) return std::nullopt;
        pc = *next;
        ++taken;
      } else {
        slot.children[k].skip = true;
        pc = end_of(pc);
      }
    }
    if (taken != columns.size()) return std::nullopt;
    return pc;
  }

  // The index after the value at `pc`.
  [[nodiscard]] std::size_t end_of(std::size_t pc) const {
    const Op& op = ops_[pc];
    switch (op.kind) {
      case OpKind::BeginStruct: {
        std::size_t depth = 0;
        for (std::size_t at = pc; at < ops_.size(); ++at) {
          if (ops_[at].kind == OpKind::BeginStruct) ++depth;
          if (ops_[at].kind == OpKind::EndStruct && --depth == 0) return at + 1;
        }
        return ops_.size() + 1;
      }
      case OpKind::BeginArray:
      case OpKind::BeginSequence:
        return static_cast<std::size_t>(op.jump) + 1;
      default:
        return pc + 1;
    }
  }

  static bool list_shape(const ColumnBuilder& c, bool sequence, std::uint32_t count) {
    if (c.children().size() != 1) return false;
    if (sequence) return c.kind() == TypeId::List;
    return c.kind() == TypeId::FixedSizeList &&
           static_cast<const arrow::FixedSizeListBuilder&>(c.builder()).list_size() ==
               static_cast<std::int64_t>(count);
  }

  // The value at `pc` bound to `c`; the index after it.
  std::optional<std::size_t> value(std::size_t pc, const ColumnBuilder& c, Slot& slot) {
    if (pc >= ops_.size()) return std::nullopt;
    const Op& op = ops_[pc];
    slot.kind = c.kind();
    slot.builder = &c.builder();
    switch (op.kind) {
      case OpKind::Bool:
      case OpKind::Int8:
      case OpKind::Int16:
      case OpKind::Int32:
      case OpKind::Int64:
      case OpKind::UInt8:
      case OpKind::UInt16:
      case OpKind::UInt32:
      case OpKind::UInt64:
      case OpKind::Float32:
      case OpKind::Float64:
        // Scalar kinds and Arrow kinds share their order: the column takes the value unchanged.
        if (static_cast<int>(c.kind()) != static_cast<int>(op.kind)) return std::nullopt;
        return pc + 1;
      case OpKind::String:
        if (c.kind() != TypeId::Utf8) return std::nullopt;
        return pc + 1;
      case OpKind::Time: {
        if (c.kind() != TypeId::Struct || c.children().size() != 2) return std::nullopt;
        slot.children.resize(2);
        const char* names[] = {"sec", "nsec"};
        for (std::size_t k = 0; k < 2; ++k) {
          const ColumnBuilder& m = c.children()[k];
          if (m.name() != names[k] || (m.kind() != TypeId::UInt32 && m.kind() != TypeId::Int32)) {
            return std::nullopt;
          }
          slot.children[k].kind = m.kind();
          slot.children[k].builder = &m.builder();
        }
        return pc + 1;
      }
      case OpKind::BeginStruct: {
        if (c.kind() != TypeId::Struct || !c.unique_children()) return std::nullopt;
        auto at = members(pc + 1, op.count, c.children(), slot);
        if (!at || *at >= ops_.size() || ops_[*at].kind != OpKind::EndStruct) return std::nullopt;
        return *at + 1;
      }
      case OpKind::NumericArray:
      case OpKind::NumericSequence: {
        const bool sequence = op.kind == OpKind::NumericSequence;
        if (!list_shape(c, sequence, op.count)) return std::nullopt;
        const ColumnBuilder& item = c.children().front();
        const bool same =
            arrow::is_primitive_number(item.kind()) && arrow::scalar_of(item.kind()) == op.element;
        if (!same) return std::nullopt;
        slot.children.resize(1);
        slot.children[0].kind = item.kind();
        slot.children[0].builder = &item.builder();
        return pc + 1;
      }
      case OpKind::BeginArray:
      case OpKind::BeginSequence: {
        const bool sequence = op.kind == OpKind::BeginSequence;
        if (!list_shape(c, sequence, op.count)) return std::nullopt;
        slot.children.resize(1);
        auto end = value(pc + 1, c.children().front(), slot.children[0]);
        // One element value, then the list's end.
        if (!end || *end != op.jump) return std::nullopt;
        return static_cast<std::size_t>(op.jump) + 1;
      }
      case OpKind::EndStruct:
      case OpKind::EndList:
        break;
    }
    return std::nullopt;
  }

  const Plan& plan_;
  const std::vector<Op>& ops_;
};

// Follows the bound slots as the plan delivers values.
class Navigator {
 public:
  explicit Navigator(const Slot& root) {
    stack_[0] = Open{&root, 0};
    depth_ = 1;
  }

 protected:
  // The slot of the next value in the innermost container.
  const Slot* next() {
    Open& top = stack_[depth_ - 1];
    if (top.slot->skip) return top.slot;  // everything beneath a skipped member is skipped
    const auto& children = top.slot->children;
    if (top.slot->kind != TypeId::Struct) return children.empty() ? nullptr : &children[0];
    return top.next < children.size() ? &children[top.next++] : nullptr;
  }
  bool push(const Slot* slot) {
    if (slot == nullptr || depth_ == kMaxDepth) return false;
    stack_[depth_++] = Open{slot, 0};
    return true;
  }
  // The container closed, or null.
  const Slot* pop() { return depth_ > 1 ? stack_[--depth_].slot : nullptr; }

 private:
  struct Open {
    const Slot* slot;
    std::size_t next;  // structs: the next member
  };
  static constexpr std::size_t kMaxDepth = wire::walk::kMaxNesting + 2;
  Open stack_[kMaxDepth];  // only the first `depth_` entries are ever read
  std::size_t depth_ = 0;
};

template <class B, class T>
void put(const Slot& s, T v) {
  static_cast<B*>(s.builder)->append(v);
}

// Appends a row as the plan delivers it, and adds up what it costs: its Arrow bytes as
// `measure_row` counts them, and its items, bytes and value visits as the row sink charges them.
// Items and bytes are counted for skipped members too, which the sink path does not charge: an
// overestimate only leaves more rows near a limit to the sink path.
class Take final : public Navigator {
 public:
  Take(const Plan& plan, const Slot& root) : Navigator(root), plan_(plan) {
    // The sink path counts the root itself, then its fields.
    visits = 1 + std::uint64_t{plan.root_fields};
  }

  std::uint64_t arrow = 0;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t visits = 0;

  bool begin_struct(std::uint32_t name, std::uint32_t fields, std::uint32_t /*shape*/) {
    const Slot* s = next();
    if (s == nullptr) return false;
    node(name);
    visits += fields;
    if (!s->skip) arrow += 1;
    return push(s);
  }
  bool end_struct() {
    const Slot* s = pop();
    if (s == nullptr) return false;
    if (!s->skip) static_cast<arrow::StructBuilder*>(s->builder)->append(true);
    return true;
  }
  bool begin_list(std::uint32_t name, std::uint64_t count) {
    const Slot* s = next();
    if (s == nullptr) return false;
    node(name);
    visits += count;
    if (!s->skip) arrow += s->kind == TypeId::List ? 5 : 1;
    return push(s);
  }
  bool end_list() {
    const Slot* s = pop();
    return s != nullptr && (s->skip || close_list(*s));
  }
  bool boolean(std::uint32_t, bool v) {
    const Slot* s = scalar();
    if (s == nullptr) return false;
    if (s->skip) return true;
    arrow += 2;
    put<arrow::BooleanBuilder>(*s, v);
    return true;
  }
  // The column is of the value's own kind, so the cast gives back the decoded value.
  bool int_value(std::uint32_t, std::int64_t v) { return number(v); }
  bool uint_value(std::uint32_t, std::uint64_t v) { return number(v); }
  bool float_value(std::uint32_t, double v) { return number(v); }
  bool string(std::uint32_t name, std::string_view text) {
    const Slot* s = next();
    if (s == nullptr) return false;
    items += 1;
    bytes += kNodeBytes + name_size(name) + text.size();
    // The sink path neither checks nor keeps the text of a member it skips; text it would repair
    // goes that way.
    if (s->skip) return true;
    if (!base::is_valid_utf8(text)) return false;
    arrow += 5 + text.size();
    return static_cast<arrow::BinaryBuilder*>(s->builder)->append(text).has_value();
  }
  bool time(std::uint32_t name, std::uint32_t sec, std::uint32_t nsec) {
    const Slot* s = next();
    if (s == nullptr) return false;
    items += 3;
    bytes += kTimeBytes + name_size(name);
    if (s->skip) return true;
    arrow += 1 + 5 + 5;
    // A duration's words go to Int32 members, wrapping as the sink path's conversion does.
    for (std::size_t k = 0; k < 2; ++k) {
      const std::uint32_t word = k == 0 ? sec : nsec;
      const Slot& m = s->children[k];
      if (m.kind == TypeId::UInt32) {
        put<arrow::UInt32Builder>(m, word);
      } else {
        put<arrow::Int32Builder>(m, static_cast<std::int32_t>(word));
      }
    }
    static_cast<arrow::StructBuilder*>(s->builder)->append(true);
    return true;
  }
  // The whole run goes into the item column in one copy (one swap pass for big-endian bytes);
  // the executor has checked its alignment and length.
  bool numeric_array(std::uint32_t name, Scalar, const std::uint8_t* data, std::size_t size,
                     bool swap) {
    const Slot* s = next();
    if (s == nullptr) return false;
    items += 1;
    bytes += kNodeBytes + name_size(name) + size;
    visits += 1;
    if (s->skip) return true;
    const Slot& item = s->children[0];
    const std::size_t width = arrow::primitive_byte_width(item.kind);
    const std::uint64_t n = size / width;
    arrow += (s->kind == TypeId::List ? 5 : 1) + size + (n + 7) / 8;
    const auto count = static_cast<std::int64_t>(n);
    return arrow::visit_primitive(*item.builder, item.kind,
                                  [&](auto& b) {
                                    if (swap) {
                                      b.append_swapped(data, count);
                                    } else {
                                      b.append_raw(data, count);
                                    }
                                  }) &&
           close_list(*s);
  }

 private:
  const Slot* scalar() {
    const Slot* s = next();
    if (s == nullptr) return nullptr;
    items += 1;
    bytes += kNodeBytes;
    return s;
  }
  template <class T>
  bool number(T v) {
    const Slot* s = scalar();
    if (s == nullptr) return false;
    if (s->skip) return true;
    arrow += arrow::primitive_byte_width(s->kind) + 1;
    return arrow::visit_primitive(*s->builder, s->kind, [&](auto& b) {
      b.append(static_cast<typename std::decay_t<decltype(b)>::value_type>(v));
    });
  }
  void node(std::uint32_t name) {
    items += 1;
    bytes += kNodeBytes + name_size(name);
  }
  [[nodiscard]] std::size_t name_size(std::uint32_t name) const {
    return name == kNoName ? 0 : plan_.names[name].size();
  }
  // Fails, appending nothing, when a list's offsets would pass 32 bits: the sink path reports it.
  static bool close_list(const Slot& s) {
    if (s.kind == TypeId::List) {
      return static_cast<arrow::ListBuilder*>(s.builder)->append(true).has_value();
    }
    return static_cast<arrow::FixedSizeListBuilder*>(s.builder)->append(true).has_value();
  }

  const Plan& plan_;
};

}  // namespace

void DirectRows::take_back(ValueColumns& columns) {
  restore(columns);
  --columns.rows_;
}

void DirectRows::mark(const ValueColumns& columns) {
  lengths_.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i)
    lengths_[i] = columns.column(i).builder().length();
}

std::optional<std::uint64_t> DirectRows::settle(ValueColumns& columns, bool took,
                                                const RowCost& cost, const DecodeLimits& limits) {
  if (took && cost.arrow <= kMaxRowArrowBytes && cost.items <= limits.max_materialized_row_items &&
      cost.bytes <= limits.max_materialized_row_bytes &&
      cost.visits <= limits.max_message_value_visits) {
    ++columns.rows_;
    return cost.arrow;
  }
  restore(columns);
  return std::nullopt;
}

void DirectRows::restore(ValueColumns& columns) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    columns.column(i).builder().truncate(lengths_[i]);
}

std::unique_ptr<PlanRows> PlanRows::bind(const Plan& plan, const ValueColumns& columns,
                                         const DecodeLimits& limits) {
  std::unique_ptr<PlanRows> rows(new PlanRows(plan, limits));
  Binder binder(plan);
  if (!binder.root(columns, rows->root_)) return nullptr;
  return rows;
}

std::optional<std::uint64_t> PlanRows::append(ValueColumns& columns, wire::Bytes payload) {
  mark(columns);
  Take take(plan_, root_);
  const bool took = wire::plan::run(plan_, payload, take);
  return settle(columns, took, {take.arrow, take.items, take.bytes, take.visits}, limits_);
}

}  // namespace dravik::columnar
