// The scoped-name tables of a parsed OMG IDL schema: every struct, enum and typedef keyed by its
// name within its modules, and what the struct annotations the conversion needs say.
//
// Theory of operation. One walk over the parsed definitions (idl_parser.hpp) keeps the modules
// entered as a scope stack and files each definition under "module::...::name"; a later
// definition of the same scoped name replaces an earlier one. The struct annotations are
// evaluated as the struct is filed (extensibility, @autoid(HASH)), so the conversion reads
// answers, not annotations. After the walk each table is indexed by every "::" suffix of its
// keys, so a name written relative to an enclosing module (or bare) finds its definition when
// exactly one key ends with it. The tables point into the parsed definitions, which must outlive
// them.
//
// A hostile text could declare short names in deep modules; every scoped name and the suffixes
// the index will hash are charged to `kMaxIdlScopedNameBytes`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/schema/idl_parser.hpp"
#include "dravik/schema/model.hpp"

namespace dravik::schema {

// The bytes the scoped names of one schema, with their indexed suffixes, may take.
inline constexpr std::uint64_t kMaxIdlScopedNameBytes = 64ull << 20;

// Definitions keyed by scoped name, found either by their whole key or, when exactly one key
// ends with "::" and the name, by that suffix.
template <class T>
class IdlScopedTable {
 public:
  using Entry = std::pair<const std::string, T>;

  IdlScopedTable() = default;
  // The index points into the table's own nodes.
  IdlScopedTable(const IdlScopedTable&) = delete;
  IdlScopedTable& operator=(const IdlScopedTable&) = delete;

  void put(std::string key, T value) { entries_.insert_or_assign(std::move(key), value); }

  // Call once after the last `put`.
  void index() {
    for (const Entry& e : entries_) {
      std::string_view key = e.first;
      constexpr std::size_t npos = std::string_view::npos;
      for (std::size_t at = key.find("::"); at != npos; at = key.find("::", at + 2)) {
        auto [it, inserted] = suffixes_.try_emplace(key.substr(at + 2), &e, 0);
        it->second.second += 1;
      }
    }
  }

  [[nodiscard]] const Entry* lookup(std::string_view name) const {
    if (auto it = entries_.find(std::string(name)); it != entries_.end()) return &*it;
    auto it = suffixes_.find(name);
    if (it == suffixes_.end() || it->second.second != 1) return nullptr;
    return it->second.first;
  }

 private:
  std::unordered_map<std::string, T> entries_;
  // Views into the keys of `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, std::pair<const Entry*, std::size_t>> suffixes_;
};

struct IdlTables {
  IdlScopedTable<const idl::Definition*> structs;
  // By a struct's scoped name: its @final/@appendable/@mutable (appendable when unannotated).
  std::unordered_map<std::string, Extensibility> extensibility;
  // By a struct's scoped name: whether it is annotated @autoid(HASH) (or a bare @autoid).
  std::unordered_map<std::string, bool> hash_autoid;
  IdlScopedTable<const std::vector<std::string>*> enums;  // the enumerators in order
  IdlScopedTable<const idl::Definition*> typedefs;
};

// The last segment of a scoped name (empty for an empty name).
[[nodiscard]] std::string_view idl_last_name(const idl::ScopedName& name);

// Files and indexes every definition of `definitions` (which must outlive `tables`) into the
// empty `tables`; filled in place because the indexes point into the tables' own nodes. Fails
// only with kind Decode "IDL schema too large: its scoped names exceed {N} bytes".
[[nodiscard]] DecodeStatus collect_idl_tables(const std::vector<idl::Definition>& definitions,
                                              IdlTables& tables);

}  // namespace dravik::schema
