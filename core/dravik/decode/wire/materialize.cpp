/*
 * Builds an in-memory tree of decoded values from sink callbacks while enforcing item, byte and
 * visit budgets. A stack of open containers starts with a root struct. begin_struct and begin_list
 * push an entry, the end calls pop it and attach the finished value to the new top, and leaf
 * callbacks attach straight to the top. Each node is charged before it is built, and the first
 * refusal is stored in status_. After that, callbacks do nothing and take() returns the abort
 * instead of the tree. Precheck charges let the caller test list sizes and reserve bytes before
 * the data arrives.
 */
#include "dravik/decode/wire/materialize.hpp"

#include <algorithm>

#include "dravik/util/checked.hpp"

namespace dravik::decode::wire {

namespace {

// A flat per-node size estimate that is charged against max_bytes for every node, whatever its
// kind.
constexpr std::uint64_t kNodeBytes = 32;
// A time is three nodes (the struct and its two members) plus the member names "sec", "nsec".
constexpr std::uint64_t kTimeBytes = 3 * kNodeBytes + 3 + 4;
// An untrusted element count never drives a large up-front allocation.
constexpr std::uint64_t kMaxListReserve = 4096;

}  // namespace

// Linear scan in insertion order. With duplicate names the first member wins, and an absent name
// gives nullptr.
const MaterializedValue* MaterializedValue::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

MaterializingSink::MaterializingSink(std::uint64_t max_items, std::uint64_t max_bytes,
                                     std::uint64_t max_visits, const RowSelection* selection)
    : max_items_(max_items), max_bytes_(max_bytes), max_visits_(max_visits), selection_(selection) {
  // The root is an unnamed struct with pushed_name false, so closing it never pops names_.
  stack_.push_back(Open{MaterializedValue{}, std::string(), false});
  stack_.back().value.kind = MaterializedValue::Kind::Struct;
}

// With no selection everything is kept. Otherwise the path is the names of the open containers
// pushed while a selection was set, plus this leaf's name.
bool MaterializingSink::selects(std::string_view, std::string_view name) {
  if (selection_ == nullptr) return true;
  std::vector<std::string_view> names;
  names.reserve(names_.size() + 1);
  for (const auto& n : names_) names.emplace_back(n);
  names.push_back(name);
  return selection_->selects_path(names);
}

void MaterializingSink::refuse(AbortResource resource, std::uint64_t limit,
                               std::optional<std::uint64_t> required) {
  // Only the first refusal is kept, so the reported abort is the earliest limit that was hit.
  if (!status_) status_ = DecodeAbort{resource, limit, required};
}

bool MaterializingSink::charge_item(std::uint64_t items, std::uint64_t bytes) {
  // Items are committed before bytes are checked. A byte refusal leaves items_ raised, but status_
  // then stops all further work.
  auto new_items = util::checked_add(items_, items);
  if (!new_items) {
    refuse(AbortResource::materialized_row_items, max_items_, std::nullopt);
    return false;
  }
  if (*new_items > max_items_) {
    refuse(AbortResource::materialized_row_items, max_items_, *new_items);
    return false;
  }
  items_ = *new_items;
  // Reserved bytes count toward the limit but are not added to bytes_. For example, with bytes_
  // 900, reserved_ 50, a charge of 64 and max 1000, the total is 1014, so the charge is refused
  // with required 1014.
  auto total = util::checked_add(bytes, bytes_);
  if (total) total = util::checked_add(*total, reserved_);
  if (!total) {
    refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
    return false;
  }
  if (*total > max_bytes_) {
    refuse(AbortResource::materialized_row_bytes, max_bytes_, *total);
    return false;
  }
  bytes_ += bytes;
  return true;
}

std::optional<DecodeAbort> MaterializingSink::charge(const Charge& charge) {
  // Once aborted, every later charge reports the same abort without charging anything.
  if (status_) return status_;
  switch (charge.kind) {
    case Charge::Kind::Boundary:
      break;
    case Charge::Kind::Visits: {
      auto total = util::checked_add(visits_, charge.n);
      if (!total) {
        refuse(AbortResource::message_value_visits, max_visits_, std::nullopt);
      } else if (*total > max_visits_) {
        refuse(AbortResource::message_value_visits, max_visits_, *total);
      } else {
        visits_ = *total;
      }
      break;
    }
    case Charge::Kind::ListPrecheck: {
      // Adding one to UINT64_MAX would wrap to zero and let the check pass, so this count is
      // refused up front.
      if (charge.n == UINT64_MAX) {
        refuse(AbortResource::materialized_row_items, max_items_, std::nullopt);
        break;
      }
      // The list counts as n elements plus its own node. This only tests the budget and commits
      // nothing. For example, n 99 tests 100 items and 3200 bytes.
      auto items = util::checked_add(items_, charge.n + 1);
      if (!items) {
        refuse(AbortResource::materialized_row_items, max_items_, std::nullopt);
        break;
      }
      if (*items > max_items_) {
        refuse(AbortResource::materialized_row_items, max_items_, *items);
        break;
      }
      auto bytes = util::checked_mul(charge.n + 1, kNodeBytes);
      if (bytes) bytes = util::checked_add(*bytes, bytes_);
      if (bytes) bytes = util::checked_add(*bytes, reserved_);
      if (!bytes) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
      } else if (*bytes > max_bytes_) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, *bytes);
      }
      break;
    }
    // For example, 10 elements of width 8 with a 5-byte name cost 80+5+32=117 bytes as one
    // committed item. The next numeric array then skips its own charge.
    case Charge::Kind::NumericArray: {
      auto total = util::checked_mul(charge.n, charge.width);
      if (total) total = util::checked_add(*total, charge.name_length);
      if (total) total = util::checked_add(*total, kNodeBytes);
      if (!total) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
        break;
      }
      if (charge_item(1, *total)) precharged_ = true;
      break;
    }
    // The reservation counts against every later byte check until release_bytes removes it.
    case Charge::Kind::Bytes: {
      auto total = util::checked_add(charge.n, bytes_);
      if (total) total = util::checked_add(*total, reserved_);
      if (!total) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, std::nullopt);
      } else if (*total > max_bytes_) {
        refuse(AbortResource::materialized_row_bytes, max_bytes_, *total);
      } else {
        reserved_ += charge.n;
      }
      break;
    }
  }
  return status_;
}

// Clamped so that releasing more than is reserved leaves zero instead of wrapping.
void MaterializingSink::release_bytes(std::uint64_t n) { reserved_ -= std::min(n, reserved_); }

void MaterializingSink::attach(std::string_view name, MaterializedValue&& value) {
  // The stack is empty only after take(), so values arriving then are dropped.
  if (stack_.empty()) return;
  MaterializedValue& parent = stack_.back().value;
  // List elements drop their name, and struct members keep it.
  if (parent.kind == MaterializedValue::Kind::List) {
    parent.items.push_back(std::move(value));
  } else {
    parent.members.emplace_back(std::string(name), std::move(value));
  }
}

void MaterializingSink::scalar(std::string_view, std::string_view name, ScalarValue value) {
  // Scalars are charged a bare node; their name bytes are not counted, unlike the other leaf
  // kinds.
  if (status_ || !charge_item(1, kNodeBytes)) return;
  MaterializedValue v;
  switch (value.kind) {
    case ScalarValue::Kind::Float:
      v.kind = MaterializedValue::Kind::Float;
      v.f = value.f;
      break;
    case ScalarValue::Kind::Int:
      v.kind = MaterializedValue::Kind::Int;
      v.i = value.i;
      break;
    case ScalarValue::Kind::UInt:
      v.kind = MaterializedValue::Kind::UInt;
      v.u = value.u;
      break;
    case ScalarValue::Kind::Bool:
      v.kind = MaterializedValue::Kind::Bool;
      v.b = value.b;
      break;
  }
  attach(name, std::move(v));
}

void MaterializingSink::time(std::string_view, std::string_view name, std::uint32_t sec,
                             std::uint32_t nsec) {
  // For example, a time named "stamp" costs 3 items and 103+5=108 bytes.
  if (status_ || !charge_item(3, kTimeBytes + name.size())) return;
  MaterializedValue v;
  v.kind = MaterializedValue::Kind::Struct;
  MaterializedValue s, ns;
  s.kind = ns.kind = MaterializedValue::Kind::UInt;
  s.u = sec;
  ns.u = nsec;
  v.members.reserve(2);
  v.members.emplace_back("sec", std::move(s));
  v.members.emplace_back("nsec", std::move(ns));
  attach(name, std::move(v));
}

void MaterializingSink::string(std::string_view, std::string_view name, std::string_view text) {
  if (status_ || !charge_item(1, kNodeBytes + name.size() + text.size())) return;
  MaterializedValue v;
  v.kind = MaterializedValue::Kind::String;
  v.data.assign(text);
  attach(name, std::move(v));
}

void MaterializingSink::null(std::string_view, std::string_view name) {
  if (status_ || !charge_item(1, kNodeBytes + name.size())) return;
  attach(name, MaterializedValue{});
}

void MaterializingSink::bytes(std::string_view, std::string_view name, Bytes data) {
  if (status_ || !charge_item(1, kNodeBytes + name.size() + data.size())) return;
  MaterializedValue v;
  v.kind = MaterializedValue::Kind::Bytes;
  v.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  attach(name, std::move(v));
}

void MaterializingSink::numeric_array(std::string_view path, std::string_view name,
                                      std::uint8_t element_code, Bytes data) {
  numeric_array_owned(path, name, element_code,
                      std::string(reinterpret_cast<const char*>(data.data()), data.size()));
}

void MaterializingSink::numeric_array_owned(std::string_view, std::string_view name,
                                            std::uint8_t element_code, std::string&& data) {
  if (status_) return;
  // The flag is cleared either way, so one prepayment covers exactly one array.
  const bool paid = std::exchange(precharged_, false);
  if (!paid && !charge_item(1, kNodeBytes + name.size() + data.size())) return;
  MaterializedValue v;
  v.kind = MaterializedValue::Kind::NumericArray;
  v.element_code = element_code;
  v.data = std::move(data);
  attach(name, std::move(v));
}

void MaterializingSink::open(std::string_view name, MaterializedValue::Kind kind,
                             std::uint64_t reserve) {
  // On refusal nothing is pushed. The matching end call also does nothing because status_ is set,
  // so the stack stays balanced.
  if (status_ || !charge_item(1, kNodeBytes + name.size())) return;
  Open entry{MaterializedValue{}, std::string(name), false};
  entry.value.kind = kind;
  if (kind == MaterializedValue::Kind::List) entry.value.items.reserve(reserve);
  // pushed_name records whether names_ grew, so close_innermost pops exactly what open pushed.
  if (selection_ != nullptr && !name.empty()) {
    names_.emplace_back(name);
    entry.pushed_name = true;
  }
  stack_.push_back(std::move(entry));
}

void MaterializingSink::close_innermost() {
  if (stack_.size() <= 1) return;  // the root stays open until take()
  // The entry is moved out before popping so attach sees the parent as the new top.
  Open done = std::move(stack_.back());
  stack_.pop_back();
  if (done.pushed_name) names_.pop_back();
  attach(done.name, std::move(done.value));
}

void MaterializingSink::begin_struct(std::string_view name) {
  open(name, MaterializedValue::Kind::Struct, 0);
}

void MaterializingSink::end_struct() {
  if (!status_) close_innermost();
}

void MaterializingSink::begin_list(std::string_view name, std::uint64_t count) {
  // For example, a count of 1000000 reserves only 4096 slots, and the vector grows past that only
  // as items arrive.
  open(name, MaterializedValue::Kind::List, std::min(count, kMaxListReserve));
}

void MaterializingSink::end_list() {
  if (!status_) close_innermost();
}

std::variant<MaterializedValue, DecodeAbort> MaterializingSink::take() {
  if (status_) return *status_;
  while (stack_.size() > 1) close_innermost();
  // The stack is cleared below, so a second take() without an abort returns an empty struct.
  if (stack_.empty()) {
    MaterializedValue empty;
    empty.kind = MaterializedValue::Kind::Struct;
    return empty;
  }
  MaterializedValue root = std::move(stack_.back().value);
  stack_.clear();
  return root;
}

}  // namespace dravik::decode::wire
