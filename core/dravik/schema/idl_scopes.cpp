/*
 * Fills the IDL tables by walking the parsed definitions once with a Collector. The Collector
 * keeps the names of the modules it has entered as a stack, and files each struct, enum and
 * typedef under its "::"-joined scoped name. As each struct is filed, its annotations are reduced
 * to an extensibility and an @autoid(HASH) flag. Each scoped name, together with its suffixes, is
 * charged to one running byte budget for the whole walk, and crossing that budget ends the walk.
 * The three tables are indexed only after a walk that succeeds, because indexing must follow the
 * last put.
 */
#include "dravik/schema/idl_scopes.hpp"

namespace dravik::schema {

std::string_view idl_last_name(const idl::ScopedName& name) {
  return name.segments.empty() ? std::string_view() : std::string_view(name.segments.back());
}

namespace {

// True only for a name expression whose last segment is HASH, so both HASH and a qualified form
// ending in ::HASH match.
bool names_hash(const idl::ConstExpr& e) {
  return e.kind == idl::ConstExpr::Kind::Name && idl_last_name(e.name) == "HASH";
}

class Collector {
 public:
  explicit Collector(IdlTables& tables) : tables_(tables) {}

  DecodeStatus walk(const std::vector<idl::Definition>& definitions) {
    for (const idl::Definition& d : definitions) {
      switch (d.kind) {
        case idl::Definition::Kind::Module: {
          // The parser bounds module nesting, so this recursion is bounded too.
          scope_.push_back(d.name);
          DRAVIK_TRY(walk(d.definitions));
          scope_.pop_back();
          break;
        }
        case idl::Definition::Kind::Struct: {
          DRAVIK_TRY_ASSIGN(std::string key, scoped(d.name));
          // Both annotation maps use the same scoped key, so a later struct of the same name
          // overwrites these entries just as put replaces the table entry.
          tables_.extensibility[key] = extensibility(d.annotations);
          tables_.hash_autoid[key] = hash_autoid(d.annotations);
          tables_.structs.put(std::move(key), &d);
          break;
        }
        case idl::Definition::Kind::Enum: {
          DRAVIK_TRY_ASSIGN(std::string key, scoped(d.name));
          tables_.enums.put(std::move(key), &d.enumerators);
          break;
        }
        case idl::Definition::Kind::Typedef:
          // Each declarator is filed under its own scoped name, and all of them point at the same
          // typedef definition.
          for (const idl::Declarator& decl : d.declarators) {
            DRAVIK_TRY_ASSIGN(std::string key, scoped(decl.name));
            tables_.typedefs.put(std::move(key), &d);
          }
          break;
        default:
          break;
      }
    }
    return {};
  }

 private:
  // The first of final, appendable or mutable in annotation order decides, compared by last
  // segment; a struct with none of them is Appendable.
  static Extensibility extensibility(const std::vector<idl::Annotation>& annotations) {
    for (const idl::Annotation& a : annotations) {
      const std::string_view n = idl_last_name(a.name);
      if (n == "final") return Extensibility::Final;
      if (n == "appendable") return Extensibility::Appendable;
      if (n == "mutable") return Extensibility::Mutable;
    }
    return Extensibility::Appendable;
  }

  // A bare @autoid, @autoid(HASH) or @autoid(value = HASH) counts; an @autoid with any other
  // argument does not stop the search, which goes on to later annotations.
  static bool hash_autoid(const std::vector<idl::Annotation>& annotations) {
    for (const idl::Annotation& a : annotations) {
      if (idl_last_name(a.name) != "autoid") continue;
      switch (a.params) {
        case idl::Annotation::Params::None:
          return true;
        case idl::Annotation::Params::Positional:
          if (names_hash(a.positional)) return true;
          break;
        case idl::Annotation::Params::Named:
          for (const auto& [name, value] : a.named) {
            if (name == "value" && names_hash(value)) return true;
          }
          break;
      }
    }
    return false;
  }

  // The scoped name of a definition in the current module, charged against the budget with
  // every suffix the lookup index will hash.
  DecodeResult<std::string> scoped(const std::string& name) {
    // Example: scope {"a", "bb"} and name "T" give a length of 1, 5 ("bb::T") and then 8
    // ("a::bb::T"), and a cost of 1+5+8 = 14.
    std::uint64_t length = name.size();
    std::uint64_t cost = name.size();
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      length += it->size() + 2;
      cost += length;
    }
    // spent_ is never reset during a walk, so the limit bounds the whole schema rather than each
    // name.
    spent_ += cost;
    if (spent_ > kMaxIdlScopedNameBytes) {
      return std::unexpected(
          DecodeFailure::decode("IDL schema too large: its scoped names exceed " +
                                std::to_string(kMaxIdlScopedNameBytes) + " bytes"));
    }
    std::string key;
    // length already equals the final key size, so the appends below do not reallocate.
    key.reserve(length);
    for (const std::string& s : scope_) {
      key += s;
      key += "::";
    }
    key += name;
    return key;
  }

  IdlTables& tables_;
  std::vector<std::string> scope_;
  std::uint64_t spent_ = 0;
};

}  // namespace

DecodeStatus collect_idl_tables(const std::vector<idl::Definition>& definitions,
                                IdlTables& tables) {
  // If the budget fails, the tables keep whatever was filed so far and are left unindexed.
  DRAVIK_TRY(Collector(tables).walk(definitions));
  tables.structs.index();
  tables.enums.index();
  tables.typedefs.index();
  return {};
}

}  // namespace dravik::schema
