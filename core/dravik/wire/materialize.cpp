/*
 * Builds one row as a tree of MaterializedValue nodes from the decoder's sink calls, while
 * metering items, bytes and visits against the limits given at construction. A stack of open
 * containers, root first, directs each value into the next child slot of the innermost one. Slots
 * from the previous row are overwritten in place and trimmed when their container closes, so reset
 * and view let one sink serve many messages with little allocation. The first limit passed is kept
 * in status_, after which value calls do nothing and every charge returns it. With a RowSelection,
 * the names of open named containers form the path being asked about.
 */
#include "dravik/wire/materialize.hpp"

#include <algorithm>
#include <new>

#include "dravik/base/checked.hpp"

namespace dravik::wire {

namespace {

constexpr std::uint64_t kNodeBytes = kMaterializedNodeBytes;
constexpr std::uint64_t kTimeBytes = kMaterializedTimeBytes;
// An untrusted element count never drives a large up-front allocation.
constexpr std::uint64_t kMaxListReserve = 4096;

}  // namespace

const MaterializedValue* MaterializedValue::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    // Most members differ in length or first letter; only the rest need a full comparison.
    if (key.size() == name.size() && (name.empty() || key[0] == name[0]) && key == name) {
      return &value;
    }
  }
  return nullptr;
}

MaterializingSink::MaterializingSink(std::uint64_t max_items, std::uint64_t max_bytes,
                                     std::uint64_t max_visits, const RowSelection* selection)
    : max_items_(max_items), max_bytes_(max_bytes), max_visits_(max_visits), selection_(selection) {
  // The root is an unnamed struct, open from the start, so top-level values land in its members.
  root_.kind = MaterializedValue::Kind::Struct;
  stack_.push_back(Open{&root_, 0, false});
}

// The root frame points at `root_`, whose address changes with the sink; every deeper frame
// points into heap storage that moves along.
MaterializingSink::MaterializingSink(MaterializingSink&& other) noexcept
    : max_items_(other.max_items_),
      max_bytes_(other.max_bytes_),
      max_visits_(other.max_visits_),
      selection_(other.selection_),
      status_(other.status_),
      root_(std::move(other.root_)),
      stack_(std::move(other.stack_)),
      names_(std::move(other.names_)),
      query_(std::move(other.query_)),
      items_(other.items_),
      bytes_(other.bytes_),
      reserved_(other.reserved_),
      visits_(other.visits_),
      precharged_(other.precharged_) {
  if (!stack_.empty()) stack_.front().node = &root_;
}

MaterializingSink& MaterializingSink::operator=(MaterializingSink&& other) noexcept {
  if (this != &other) {
    // Destroys this sink and rebuilds it through the move constructor, which is what repoints the
    // root frame at this object's root_.
    this->~MaterializingSink();
    new (this) MaterializingSink(std::move(other));
  }
  return *this;
}

void MaterializingSink::reset() {
  status_.reset();
  // root_ keeps its children: the next row overwrites them slot by slot, and close_all trims
  // whatever is left over.
  stack_.clear();
  names_.clear();
  root_.kind = MaterializedValue::Kind::Struct;
  stack_.push_back(Open{&root_, 0, false});
  items_ = bytes_ = reserved_ = visits_ = 0;
  precharged_ = false;
}

bool MaterializingSink::selects(std::string_view, std::string_view name) {
  if (selection_ == nullptr) return true;
  // The path is the names of the open named containers, outermost first, then `name`; for example,
  // asking about x inside struct pose queries {pose, x}. query_ is rebuilt on every call.
  query_.clear();
  for (const auto& n : names_) query_.emplace_back(n);
  query_.push_back(name);
  return selection_->selects_path(query_);
}

void MaterializingSink::refuse(AbortResource resource, std::uint64_t limit,
                               std::optional<std::uint64_t> required) {
  // Only the first refusal is kept; later ones leave it unchanged.
  if (!status_) status_ = DecodeAbort{resource, limit, required};
}

// Items are checked first, then bytes against bytes_ plus what is reserved. For example, with
// max_bytes 1000, bytes_ 900 and reserved_ 60, a 50-byte value totals 1010 and is refused.
// Reserved bytes count toward the limit but are not added to bytes_.
bool MaterializingSink::charge_item(std::uint64_t items, std::uint64_t bytes) {
  auto new_items = base::checked_add(items_, items);
  if (!new_items) {
    // A sum that overflows is reported without a required amount, because no exact amount can be
    // given.
    refuse(AbortResource::materialized_row_items, max_items_, std::nullopt);
    return false;
  }
  if (*new_items > max_items_) {
    refuse(AbortResource::materialized_row_items, max_items_, new_items);
    return false;
  }
  items_ = *new_items;
  auto total = base::checked_add(bytes, bytes_);
  if (total) total = base::checked_add(*total, reserved_);
  if (!total) {
    refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
    return false;
  }
  if (*total > max_bytes_) {
    refuse(AbortResource::materialized_row_bytes, max_bytes_, total);
    return false;
  }
  bytes_ += bytes;
  return true;
}

std::optional<DecodeAbort> MaterializingSink::charge(const Charge& charge) {
  // After a refusal no new charge is weighed; each one returns the recorded refusal.
  if (status_) return status_;
  switch (charge.kind) {
    // Boundary charges cost nothing here.
    case Charge::Kind::Boundary:
      break;
    case Charge::Kind::Visits: {
      auto total = base::checked_add(visits_, charge.n);
      if (!total) {
        refuse(AbortResource::message_value_visits, max_visits_, std::nullopt);
      } else if (*total > max_visits_) {
        refuse(AbortResource::message_value_visits, max_visits_, total);
      } else {
        visits_ = *total;
      }
      break;
    }
    case Charge::Kind::ListPrecheck: {
      // Checks only and records nothing: the list node plus its n elements must fit. For example,
      // with items_ 10, n 5 and max_items 15, the sum 10 + 6 = 16 is refused. UINT64_MAX is
      // refused first, because n + 1 would wrap to 0.
      if (charge.n == UINT64_MAX) {
        refuse(AbortResource::materialized_row_items, max_items_, std::nullopt);
        break;
      }
      auto items = base::checked_add(items_, charge.n + 1);
      if (!items) {
        refuse(AbortResource::materialized_row_items, max_items_, std::nullopt);
        break;
      }
      if (*items > max_items_) {
        refuse(AbortResource::materialized_row_items, max_items_, items);
        break;
      }
      // Each of those n + 1 nodes costs kNodeBytes (32), on top of the bytes already charged or
      // reserved.
      auto bytes = base::checked_mul(charge.n + 1, kNodeBytes);
      if (bytes) bytes = base::checked_add(*bytes, bytes_);
      if (bytes) bytes = base::checked_add(*bytes, reserved_);
      if (!bytes) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
      } else if (*bytes > max_bytes_) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, bytes);
      }
      break;
    }
    case Charge::Kind::NumericArray: {
      // Pays now for the whole array as one item: n elements of `width` bytes, plus the name and
      // one node. For example, 1000 four-byte elements named "ranges" cost 4000 + 6 + 32 = 4038
      // bytes. precharged_ then lets numeric_slot skip its own charge for the next array.
      auto total = base::checked_mul(charge.n, charge.width);
      if (total) total = base::checked_add(*total, charge.name_length);
      if (total) total = base::checked_add(*total, kNodeBytes);
      if (!total) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
        break;
      }
      if (charge_item(1, *total)) precharged_ = true;
      break;
    }
    case Charge::Kind::Bytes: {
      // Reserves n bytes rather than charging them: they count toward later checks until
      // release_bytes gives them back.
      auto total = base::checked_add(charge.n, bytes_);
      if (total) total = base::checked_add(*total, reserved_);
      if (!total) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
      } else if (*total > max_bytes_) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, total);
      } else {
        reserved_ += charge.n;
      }
      break;
    }
  }
  return status_;
}

// Clamped, so releasing more than is reserved leaves zero rather than wrapping.
void MaterializingSink::release_bytes(std::uint64_t n) { reserved_ -= std::min(n, reserved_); }

MaterializedValue* MaterializingSink::next_slot(std::string_view name) {
  // The stack is empty only after take; values then have nowhere to go and are dropped.
  if (stack_.empty()) return nullptr;
  Open& top = stack_.back();
  MaterializedValue& parent = *top.node;
  // `used` counts the children written in this row; index i reuses the previous row's i-th child
  // when one exists.
  const std::size_t index = top.used++;
  if (parent.kind == MaterializedValue::Kind::List) {
    if (index < parent.items.size()) return &parent.items[index];
    return &parent.items.emplace_back();
  }
  if (index < parent.members.size()) {
    auto& slot = parent.members[index];
    // The name is rewritten only when it differs, so a row shaped like the last one keeps its
    // strings' storage.
    if (slot.first != name) slot.first.assign(name);
    return &slot.second;
  }
  return &parent.members.emplace_back(std::string(name), MaterializedValue{}).second;
}

void MaterializingSink::scalar(std::string_view, std::string_view name, ScalarValue value) {
  // Charged before the slot is taken, so a refused value leaves the tree untouched.
  if (status_ || !charge_item(1, kNodeBytes)) return;
  MaterializedValue* v = next_slot(name);
  if (v == nullptr) return;
  switch (value.kind) {
    case ScalarValue::Kind::Float:
      v->kind = MaterializedValue::Kind::Float;
      v->f = value.f;
      break;
    case ScalarValue::Kind::Int:
      v->kind = MaterializedValue::Kind::Int;
      v->i = value.i;
      break;
    case ScalarValue::Kind::UInt:
      v->kind = MaterializedValue::Kind::UInt;
      v->u = value.u;
      break;
    case ScalarValue::Kind::Bool:
      v->kind = MaterializedValue::Kind::Bool;
      v->b = value.b;
      break;
  }
}

void MaterializingSink::time(std::string_view, std::string_view name, std::uint32_t sec,
                             std::uint32_t nsec) {
  // A time is a struct of two UInt members, three items in all; for example, a 5-byte name costs
  // 103 + 5 = 108 bytes.
  if (status_ || !charge_item(3, kTimeBytes + name.size())) return;
  MaterializedValue* v = next_slot(name);
  if (v == nullptr) return;
  v->kind = MaterializedValue::Kind::Struct;
  // Resizing to exactly two reuses a previous row's members and drops any extras; names are
  // reassigned only when they differ.
  v->members.resize(2);
  for (auto& [key, member] : v->members) member.kind = MaterializedValue::Kind::UInt;
  if (v->members[0].first != "sec") v->members[0].first.assign("sec");
  if (v->members[1].first != "nsec") v->members[1].first.assign("nsec");
  v->members[0].second.u = sec;
  v->members[1].second.u = nsec;
}

void MaterializingSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (status_ || !charge_item(1, kNodeBytes + name.size() + text.size())) return;
  MaterializedValue* v = next_slot(name);
  if (v == nullptr) return;
  v->kind = MaterializedValue::Kind::String;
  v->data.assign(text);
}

void MaterializingSink::null(std::string_view, std::string_view name) {
  if (status_ || !charge_item(1, kNodeBytes + name.size())) return;
  MaterializedValue* v = next_slot(name);
  if (v != nullptr) v->kind = MaterializedValue::Kind::Null;
}

void MaterializingSink::bytes(std::string_view, std::string_view name, Bytes data) {
  if (status_ || !charge_item(1, kNodeBytes + name.size() + data.size())) return;
  MaterializedValue* v = next_slot(name);
  if (v == nullptr) return;
  v->kind = MaterializedValue::Kind::Bytes;
  v->data.assign(reinterpret_cast<const char*>(data.data()), data.size());
}

// The slot of a numeric array of `bytes` bytes, charged unless the decoder paid ahead; null when
// the sink has stopped.
MaterializedValue* MaterializingSink::numeric_slot(std::string_view name, Scalar element,
                                                   std::size_t bytes) {
  if (status_) return nullptr;
  // The prepayment is consumed whether or not it is needed, so it covers this array only.
  const bool paid = std::exchange(precharged_, false);
  if (!paid && !charge_item(1, kNodeBytes + name.size() + bytes)) return nullptr;
  MaterializedValue* v = next_slot(name);
  if (v == nullptr) return nullptr;
  v->kind = MaterializedValue::Kind::NumericArray;
  v->element = element;
  return v;
}

void MaterializingSink::numeric_array(std::string_view, std::string_view name, Scalar element,
                                      Bytes data) {
  // Assigned into the slot's string, whose storage earlier rows already grew.
  if (MaterializedValue* v = numeric_slot(name, element, data.size())) {
    v->data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  }
}

void MaterializingSink::numeric_array_owned(std::string_view, std::string_view name, Scalar element,
                                            std::string&& data) {
  // Taken over rather than copied: the decoder built these bytes (swapped, or unpacked) for
  // this value alone.
  if (MaterializedValue* v = numeric_slot(name, element, data.size())) v->data = std::move(data);
}

void MaterializingSink::open(std::string_view name, MaterializedValue::Kind kind,
                             std::uint64_t reserve) {
  // The container node is charged like a value: one item, one node and its name.
  if (status_ || !charge_item(1, kNodeBytes + name.size())) return;
  MaterializedValue* v = next_slot(name);
  if (v == nullptr) return;
  v->kind = kind;
  // The reservation is skipped when earlier rows already gave the vector that much room.
  if (kind == MaterializedValue::Kind::List && v->items.capacity() < reserve) {
    v->items.reserve(reserve);
  }
  bool pushed = false;
  // Unnamed containers, such as list elements, add no path segment, and without a selection no
  // names are tracked at all.
  if (selection_ != nullptr && !name.empty()) {
    names_.emplace_back(name);
    pushed = true;
  }
  // The node's address holds while it is open, because values go into it rather than into its
  // parent, so the parent's vector does not grow.
  stack_.push_back(Open{v, 0, pushed});
}

// Drops the children the previous row had beyond this row's.
void MaterializingSink::close_innermost() {
  if (stack_.size() <= 1) return;  // the root stays open until the row is taken
  Open done = stack_.back();
  stack_.pop_back();
  if (done.pushed_name) names_.pop_back();
  MaterializedValue& node = *done.node;
  if (node.kind == MaterializedValue::Kind::List) {
    // Trims to this row's children; for example, a list that had 5 elements in the last row and 3
    // now keeps 3.
    node.items.resize(done.used);
  } else {
    node.members.resize(done.used);
  }
}

void MaterializingSink::begin_struct(std::string_view name) {
  open(name, MaterializedValue::Kind::Struct, 0);
}

void MaterializingSink::end_struct() {
  // Skipped after a refusal: an open that was refused pushed no frame, so popping here would close
  // its parent instead.
  if (!status_) close_innermost();
}

void MaterializingSink::begin_list(std::string_view name, std::uint64_t count) {
  // Capped so an untrusted count cannot force a large reservation; for example, a count of one
  // million reserves 4096.
  open(name, MaterializedValue::Kind::List, std::min(count, kMaxListReserve));
}

void MaterializingSink::end_list() {
  if (!status_) close_innermost();
}

void MaterializingSink::close_all() {
  while (stack_.size() > 1) close_innermost();
  if (!stack_.empty()) root_.members.resize(stack_.front().used);
}

std::variant<const MaterializedValue*, DecodeAbort> MaterializingSink::view() {
  // The root stays open, so the returned pointer remains valid until reset starts the next row.
  if (status_) return *status_;
  close_all();
  return &root_;
}

std::variant<MaterializedValue, DecodeAbort> MaterializingSink::take() {
  if (status_) return *status_;
  MaterializedValue row;
  row.kind = MaterializedValue::Kind::Struct;
  if (stack_.empty()) return row;  // taken already: later values had nowhere to go
  close_all();
  // The root is moved out and replaced by an empty struct; with stack_ cleared, later values are
  // dropped until reset pushes the root frame again.
  row = std::move(root_);
  root_ = MaterializedValue{};
  root_.kind = MaterializedValue::Kind::Struct;
  stack_.clear();
  return row;
}

}  // namespace dravik::wire
