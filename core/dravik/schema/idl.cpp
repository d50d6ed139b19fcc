/*
 * Converts OMG IDL text into the message model. `parse_idl_schema` validates UTF-8, normalizes the
 * text (which also gathers enum @value tables and union arms), parses it into definitions and
 * collects scoped lookup tables. It then runs `Converter` from the root name. `Converter` numbers
 * each struct when it is first referenced and converts structs from a queue rather than by
 * recursion. Each member's type is resolved by walking through sequences and typedefs in a loop.
 * Members whose type does not resolve are dropped with a warning log record and listed in the
 * struct's `dropped`. A running byte charge caps the total size of the converted members.
 */
#include "dravik/schema/idl.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dravik/base/checked.hpp"
#include "dravik/base/log.hpp"
#include "dravik/base/utf8.hpp"
#include "dravik/schema/idl_normalize.hpp"
#include "dravik/schema/idl_parser.hpp"
#include "dravik/schema/idl_scopes.hpp"

namespace dravik::schema {

namespace {

using idl_text::last_segment;
using idl_text::parse_unsigned;
using idl_text::trim;

// The published logger name users configure (dravik.decode.schema.idl); it outlived the folder.
constexpr std::string_view kLogTarget = "dravik::decode::schema::idl";
constexpr std::string_view kDiscriminator = kIdlDiscriminatorMember;
constexpr std::string_view kWString = kIdlWStringType;
constexpr std::size_t npos = std::string_view::npos;

// ---- conversion ------------------------------------------------------------------------

struct ConvertedType {
  // The result of resolving one type. `dims` lists dimensions outermost first, `shape` is derived
  // from `dims`, and `enum_names` is set only for enum types.
  FieldShape shape;
  std::vector<Dimension> dims;
  std::string type_name;
  std::optional<std::vector<std::string>> enum_names;
  FieldType ty;
};

// Several IDL spellings share one kind and canonical name. For example, "octet" and "char" are
// both uint8, and "long" is int32. Spellings not in the table ("long double", "any") resolve to
// nothing, which makes the member unresolved.
std::optional<std::pair<PrimitiveKind, std::string_view>> base_type(std::string_view spelling) {
  struct Base {
    std::string_view spelling;
    PrimitiveKind kind;
    std::string_view name;
  };
  static constexpr Base kBases[] = {
      {"boolean", PrimitiveKind::Bool, "bool"},
      {"int8", PrimitiveKind::Int8, "int8"},
      {"uint8", PrimitiveKind::UInt8, "uint8"},
      {"octet", PrimitiveKind::UInt8, "uint8"},
      {"char", PrimitiveKind::UInt8, "uint8"},
      {"int16", PrimitiveKind::Int16, "int16"},
      {"short", PrimitiveKind::Int16, "int16"},
      {"uint16", PrimitiveKind::UInt16, "uint16"},
      {"unsigned short", PrimitiveKind::UInt16, "uint16"},
      {"wchar", PrimitiveKind::UInt16, "uint16"},
      {"int32", PrimitiveKind::Int32, "int32"},
      {"long", PrimitiveKind::Int32, "int32"},
      {"uint32", PrimitiveKind::UInt32, "uint32"},
      {"unsigned long", PrimitiveKind::UInt32, "uint32"},
      {"int64", PrimitiveKind::Int64, "int64"},
      {"long long", PrimitiveKind::Int64, "int64"},
      {"uint64", PrimitiveKind::UInt64, "uint64"},
      {"unsigned long long", PrimitiveKind::UInt64, "uint64"},
      {"float", PrimitiveKind::Float32, "float32"},
      {"double", PrimitiveKind::Float64, "float64"},
  };
  for (const Base& b : kBases) {
    if (b.spelling == spelling) return std::pair{b.kind, b.name};
  }
  return std::nullopt;  // "long double", "any"
}

// The single-word base type keywords a one-segment name may spell.
bool is_base_keyword(std::string_view word) {
  // "any" is included so that a one-word `any` is handled as a base keyword, fails in `base_type`
  // and is not looked up as a user-defined name.
  static constexpr std::string_view kWords[] = {
      "boolean", "char",  "wchar", "octet",  "short", "long",   "float", "double", "any",
      "int8",    "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Array bounds as integer literals, or absent when any bound is something else.
std::optional<std::vector<std::uint64_t>> array_bounds(const idl::Declarator& d) {
  std::vector<std::uint64_t> out;
  for (const idl::ConstExpr& e : d.dims) {
    // A bound given as a named constant or expression, or without an evaluated value, makes the
    // whole declarator yield no bounds.
    if (e.kind != idl::ConstExpr::Kind::Integer || !e.value) return std::nullopt;
    out.push_back(*e.value);
  }
  return out;
}

// The shape stepping over a member unread goes by. All-fixed dimensions step as one run of
// their product (saturated: no payload holds 2^64 elements, so stepping then fails on the
// bytes); a leading sequence as a sequence. Dimensions mixing fixed and variable counts cannot
// be stepped over by one shape; they keep the count of their leading fixed dimensions.
FieldShape shape_of(const std::vector<Dimension>& dims) {
  // For example, [3][4] gives array(12), [][3] gives sequence, and [3][] gives array(3), counting
  // only the leading fixed run.
  if (dims.empty()) return FieldShape::scalar();
  if (dims.front().variable) return FieldShape::sequence();
  std::uint64_t product = 1;
  for (const Dimension& d : dims) {
    if (d.variable) break;
    product = base::saturating_mul(product, d.count);
  }
  return FieldShape::array(product);
}

// For example, element "int32" with dimensions [3] then [] gives "int32[3][]".
std::string type_name_with_dims(std::string_view element, const std::vector<Dimension>& dims) {
  std::string out(element);
  for (const Dimension& d : dims) {
    out += d.variable ? "[]" : "[" + std::to_string(d.count) + "]";
  }
  return out;
}

// A type as the schema spells it, for the message that names a member left out. The parser
// bounds the nesting of template parameters, so this recursion is bounded too.
std::string spelled_type(const idl::TypeSpec& type) {
  std::string bound;
  // An integer bound is kept as it was written and a named bound as its joined name; other bound
  // kinds are left out of the spelling.
  if (type.bound && type.bound->kind == idl::ConstExpr::Kind::Integer) bound = type.bound->text;
  if (type.bound && type.bound->kind == idl::ConstExpr::Kind::Name) {
    bound = type.bound->name.joined();
  }
  const auto param = [&](std::size_t i) {
    // A template with fewer parameters than its kind expects spells the missing ones as empty text
    // rather than failing.
    return i < type.params.size() ? spelled_type(type.params[i]) : std::string();
  };
  switch (type.kind) {
    case idl::TypeSpec::Kind::Base:
      return type.base;
    case idl::TypeSpec::Kind::Name:
      return (type.name.absolute ? "::" : "") + type.name.joined();
    case idl::TypeSpec::Kind::Sequence:
      return "sequence<" + param(0) + (bound.empty() ? "" : ", " + bound) + ">";
    case idl::TypeSpec::Kind::String:
      return bound.empty() ? "string" : "string<" + bound + ">";
    case idl::TypeSpec::Kind::WString:
      return bound.empty() ? "wstring" : "wstring<" + bound + ">";
    case idl::TypeSpec::Kind::Fixed:
      return "fixed";
    case idl::TypeSpec::Kind::Map:
      return "map<" + param(0) + ", " + param(1) + ">";
    case idl::TypeSpec::Kind::Inline:
      return "an inline type";
  }
  // Reached only for a kind value outside the enumerators handled above.
  return "an unknown type";
}

// Resolves a case label against the union's switch type; absent when it does not resolve.
std::optional<std::int64_t> resolve_label(std::string_view label, std::string_view switch_type,
                                          const NormalizedIdl& norm, const IdlTables& tables) {
  // Numeric labels are tried first. A leading '+' is never taken as a number, so it falls through
  // to the name lookups below.
  std::string_view digits = label;
  const bool negative = digits.starts_with("-");
  if (negative) digits.remove_prefix(1);
  if (!digits.starts_with("+")) {
    if (auto magnitude = parse_unsigned(digits)) {
      if (!negative && *magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(*magnitude);
      }
      if (negative && *magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // The magnitude is negated in unsigned arithmetic and converted back. For example,
        // "-9223372036854775808" has magnitude 2^63 and becomes INT64_MIN, while anything larger
        // does not parse.
        return static_cast<std::int64_t>(0 - *magnitude);
      }
    }
  }
  if (label == "TRUE" || label == "true") return 1;
  if (label == "FALSE" || label == "false") return 0;

  // Only the label's last segment is compared, so "Color::RED" and "RED" match the same
  // enumerator.
  const std::string_view enumerator = last_segment(label);
  if (enumerator.empty()) return std::nullopt;
  std::string scope(trim(switch_type));
  // '/' separators become '::'. The next search starts two characters on, past the inserted "::",
  // so "a/b/c" becomes "a::b::c".
  for (std::size_t at = scope.find('/'); at != npos; at = scope.find('/', at + 2)) {
    scope.replace(at, 1, "::");
  }
  // An @value table found under the switch type's simple name takes precedence. In it the position
  // is the value, and a miss there fails without falling back to declaration order.
  auto numbered = norm.enum_value_tables.find(last_segment(scope));
  if (numbered != norm.enum_value_tables.end() && numbered->second) {
    const auto& table = *numbered->second;
    for (std::size_t k = 0; k < table.size(); ++k) {
      if (table[k] == enumerator) return static_cast<std::int64_t>(k);
    }
    return std::nullopt;
  }
  // Without an @value table, an enumerator's value is its position in declaration order.
  if (const auto* entry = tables.enums.lookup(scope)) {
    const auto& names = *entry->second;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == enumerator) return static_cast<std::int64_t>(k);
    }
  }
  return std::nullopt;
}

// Builds one MessageSchema. `struct_index` assigns indices and queues work, `run` drains the
// queue, and `convert_struct` converts one definition and may queue more through `convert_type`.
class Converter {
 public:
  Converter(const IdlTables& tables, const NormalizedIdl& norm) : tables_(tables), norm_(norm) {}

  // Converts the root and every struct it reaches. Structs are converted from a work list, not
  // by recursion, so a long chain of struct references cannot exhaust the stack.
  DecodeResult<MessageSchema> run(const std::string& root_name) {
    // Being the first name seen, the root gets index 0.
    auto root = struct_index(root_name);
    if (!root) {
      return std::unexpected(DecodeFailure::decode("IDL root type '" + root_name + "' not found"));
    }
    // `convert_struct` can append to `pending_` while this loop runs, through references to
    // structs not yet seen. Each key is queued at most once.
    while (!pending_.empty()) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      DRAVIK_TRY(convert_struct(p));
    }
    schema_.root = *root;
    return std::move(schema_);
  }

 private:
  struct Pending {
    std::size_t index;
    const idl::Definition* definition;
    std::string key;
    std::string looked_up;  // the name as written where it was found, for the log record
  };

  // The index of the struct `name` finds, allocating it (and queueing its conversion) the first
  // time its key is seen.
  std::optional<std::size_t> struct_index(const std::string& name) {
    const auto* entry = tables_.structs.lookup(name);
    if (entry == nullptr) return std::nullopt;
    // The index is claimed before conversion, so a struct that refers to itself or to a struct
    // already queued gets a stable index without being queued again. The map keys are views into
    // the tables' keys, which must outlive this converter.
    auto [it, inserted] = converted_.try_emplace(entry->first, schema_.structs.size());
    if (inserted) {
      // An empty placeholder, filled in once this struct is converted.
      schema_.structs.emplace_back();
      pending_.push_back({it->second, entry->second, entry->first, name});
    }
    return it->second;
  }

  DecodeStatus charge(std::uint64_t bytes) {
    // An overflowing sum saturates to UINT64_MAX, which always exceeds the limit and fails.
    spent_ = base::checked_add<std::uint64_t>(spent_, bytes).value_or(UINT64_MAX);
    if (spent_ > kMaxIdlFieldBytes) {
      return std::unexpected(
          DecodeFailure::decode("IDL schema too large: its members expand past " +
                                std::to_string(kMaxIdlFieldBytes) + " bytes"));
    }
    return {};
  }

  static std::optional<std::uint32_t> member_id(const std::vector<idl::Annotation>& annotations) {
    // The first @id annotation with a positional parameter decides. If its value is not an integer
    // literal, or is above 32 bits, the member has no id and later @id annotations are not
    // consulted.
    for (const idl::Annotation& a : annotations) {
      if (idl_last_name(a.name) != "id" || a.params != idl::Annotation::Params::Positional) {
        continue;
      }
      const idl::ConstExpr& e = a.positional;
      // Ids above 32 bits are not kept rather than cut to their low bits: no wire format can
      // carry them, and a cut id would silently match a different member.
      if (e.kind == idl::ConstExpr::Kind::Integer && e.value && *e.value <= UINT32_MAX) {
        return static_cast<std::uint32_t>(*e.value);
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  DecodeStatus convert_struct(const Pending& p) {
    const idl::Definition& def = *p.definition;
    StructDef out;
    auto ext = tables_.extensibility.find(p.key);
    // A struct with no recorded extensibility is treated as Appendable.
    out.extensibility =
        ext == tables_.extensibility.end() ? Extensibility::Appendable : ext->second;
    for (const idl::Member& m : def.members) {
      // A struct is a union when any declarator carries the discriminator member's name.
      for (const idl::Declarator& d : m.declarators) {
        if (d.name == kDiscriminator) out.is_union = true;
      }
    }
    for (const idl::Member& m : def.members) {
      // The id, the optional flag and the converted type are taken once per member and shared by
      // all of its declarators.
      const std::optional<std::uint32_t> id = member_id(m.annotations);
      bool optional = false;
      for (const idl::Annotation& a : m.annotations) {
        if (idl_last_name(a.name) == "optional") optional = true;
      }
      std::optional<ConvertedType> t = convert_type(m.type);
      for (const idl::Declarator& d : m.declarators) {
        const auto drop = [&] {
          DRAVIK_LOG(kLogTarget, log::Level::warn,
                     "IDL: skipping unresolved member '" + d.name + "' in '" + p.looked_up + "'");
          // The dropped entry keeps the member name, with the discriminator renamed as in kept
          // fields, together with the type as the schema spells it.
          out.dropped.push_back(
              {d.name == kDiscriminator ? "$discriminator" : d.name, spelled_type(m.type)});
        };
        if (!t) {
          drop();
          continue;
        }
        FieldDef f;
        f.dims = t->dims;
        f.shape = t->shape;
        // Declarator bounds go outside the type's own dimensions. For example, `S x[2]` with S a
        // sequence of int32 gives [2][].
        if (!d.dims.empty()) {
          if (auto bounds = array_bounds(d)) {
            // Too many dimensions drops the member instead of failing the schema.
            if (bounds->size() + t->dims.size() > kMaxIdlMemberDims) {
              drop();
              continue;
            }
            std::vector<Dimension> dims;
            for (std::uint64_t b : *bounds) dims.push_back(Dimension::fixed(b));
            dims.insert(dims.end(), t->dims.begin(), t->dims.end());
            f.dims = std::move(dims);
            f.shape = shape_of(f.dims);
          }
        }
        // `union_info` relies on the discriminator carrying this name, and on it coming first.
        f.name = d.name == kDiscriminator ? "$discriminator" : d.name;
        f.type_name = type_name_with_dims(t->type_name, f.dims);
        f.annotations = t->enum_names;
        f.member_id = id;
        f.ty = t->ty;
        f.optional = optional;
        // Rough size per field, e.g. name "x" (1) plus "int32[3]" (8) plus one dimension (16) plus
        // 64 comes to 89. Each enum name adds its length plus 32.
        std::uint64_t cost = f.name.size() + f.type_name.size() + 16 * f.dims.size() + 64;
        if (f.annotations) {
          for (const std::string& n : *f.annotations) cost += n.size() + 32;
        }
        DRAVIK_TRY(charge(cost));
        out.fields.push_back(std::move(f));
      }
    }
    // The struct is named by its scoped table key, not by the name as written at the reference.
    out.name = p.key;
    if (out.is_union) out.union_info = union_info(p.key, out.fields);
    auto hash = tables_.hash_autoid.find(p.key);
    // The hash auto-id flag is set only when the table enables it and at least one field lacks an
    // explicit id.
    if (hash != tables_.hash_autoid.end() && hash->second) {
      for (const FieldDef& f : out.fields) {
        if (!f.member_id) out.hash_autoid = true;
      }
    }
    schema_.structs[p.index] = std::move(out);
    return {};
  }

  std::optional<UnionInfo> union_info(const std::string& key,
                                      const std::vector<FieldDef>& fields) const {
    // Without its discriminator (an unresolved switch type) the union cannot be read.
    if (fields.empty() || fields[0].name != "$discriminator") return std::nullopt;
    // Union arms are stored by the union's unqualified name.
    auto entry = norm_.union_arms.find(last_segment(key));
    if (entry == norm_.union_arms.end()) return std::nullopt;
    UnionInfo info;
    for (const IdlUnionArm& arm : entry->second.arms) {
      std::optional<std::size_t> index;
      // Arms are matched to fields by name. An arm whose member was dropped finds no field and is
      // skipped.
      for (std::size_t k = 0; k < fields.size() && !index; ++k) {
        if (fields[k].name == arm.name) index = k;
      }
      if (!index) continue;
      if (arm.is_default) info.default_arm = index;
      for (const std::string& label : arm.labels) {
        // A label that does not resolve adds no case and raises no error.
        if (auto value = resolve_label(label, entry->second.switch_type, norm_, tables_)) {
          info.cases.emplace_back(*value, *index);
        }
      }
    }
    // A union with neither a case nor a default arm cannot select any member, so no info is
    // attached.
    if (info.cases.empty() && !info.default_arm) return std::nullopt;
    return info;
  }

  // One step from a type towards its element: a sequence or a typedef, with the fixed
  // dimensions the typedef's declarator adds.
  struct Layer {
    // True for one sequence level. Otherwise `bounds` holds a typedef declarator's fixed
    // dimensions, which may be empty.
    bool sequence = false;
    std::vector<std::uint64_t> bounds;
  };

  // Follows sequences and typedefs down to an element type without recursion, then builds the
  // dimensions back up. A typedef met twice on the way (a chain that refers back to itself) or
  // a chain deeper than a payload could nest makes the type unresolved.
  std::optional<ConvertedType> convert_type(const idl::TypeSpec& type) {
    std::vector<Layer> layers;
    // Holds typedef keys already entered on this walk, so a typedef that refers back to itself
    // ends the walk as unresolved.
    std::unordered_set<std::string_view> entered;
    std::size_t dims = 0;
    const idl::TypeSpec* t = &type;
    ConvertedType out;
    while (true) {
      // Checked before every step, so a long chain of typedefs or sequences is refused once it
      // passes the member dimension limit.
      if (dims > kMaxIdlMemberDims || layers.size() > kMaxIdlMemberDims) return std::nullopt;
      switch (t->kind) {
        case idl::TypeSpec::Kind::Base: {
          auto base = base_type(t->base);
          if (!base) return std::nullopt;
          out.ty = FieldType::of(base->first);
          out.type_name = base->second;
          return build(std::move(out), layers);
        }
        case idl::TypeSpec::Kind::String:
          out.ty = FieldType::of(PrimitiveKind::String);
          out.type_name = "string";
          return build(std::move(out), layers);
        case idl::TypeSpec::Kind::WString:
          out.ty = FieldType::of(PrimitiveKind::WString);
          out.type_name = "wstring";
          return build(std::move(out), layers);
        case idl::TypeSpec::Kind::Sequence:
          layers.push_back({true, {}});
          ++dims;
          t = &t->params.at(0);
          continue;
        case idl::TypeSpec::Kind::Fixed:
        case idl::TypeSpec::Kind::Map:
        case idl::TypeSpec::Kind::Inline:
          return std::nullopt;
        case idl::TypeSpec::Kind::Name:
          break;
      }
      const idl::ScopedName& name = t->name;
      // A single unscoped keyword such as "long" or "octet" is a base type, not a user name.
      if (name.segments.size() == 1 && !name.absolute && is_base_keyword(name.segments[0])) {
        auto base = base_type(name.segments[0]);
        if (!base) return std::nullopt;
        out.ty = FieldType::of(base->first);
        out.type_name = base->second;
        return build(std::move(out), layers);
      }
      const std::string full = name.joined();
      // The wstring and string names are checked before any table lookup.
      if (full == kWString) {
        out.ty = FieldType::of(PrimitiveKind::WString);
        out.type_name = "wstring";
        return build(std::move(out), layers);
      }
      if (full == "string") {
        out.ty = FieldType::of(PrimitiveKind::String);
        out.type_name = "string";
        return build(std::move(out), layers);
      }
      // Enums read as uint32. Their names come from the @value table when one exists under the
      // simple name, otherwise from declaration order.
      if (const auto* e = tables_.enums.lookup(full)) {
        out.ty = FieldType::of(PrimitiveKind::UInt32);
        out.type_name = "uint32";
        auto numbered = norm_.enum_value_tables.find(last_segment(full));
        if (numbered != norm_.enum_value_tables.end()) {
          out.enum_names = numbered->second;
        } else {
          out.enum_names = *e->second;
        }
        return build(std::move(out), layers);
      }
      if (tables_.structs.lookup(full) != nullptr) {
        // Referencing a struct numbers and queues it. The type name turns "::" into "/", e.g.
        // "pkg::msg::Pose" becomes "pkg/msg/Pose"; the search resumes one character on, just past
        // the '/'.
        out.ty = FieldType::of_struct(*struct_index(full));
        out.type_name = full;
        for (std::size_t at = out.type_name.find("::"); at != npos;
             at = out.type_name.find("::", at + 1)) {
          out.type_name.replace(at, 2, "/");
        }
        return build(std::move(out), layers);
      }
      const auto* td = tables_.typedefs.lookup(full);
      if (td == nullptr || !entered.insert(td->first).second) return std::nullopt;
      const idl::Definition& def = *td->second;
      if (def.aliased.kind == idl::TypeSpec::Kind::Inline) return std::nullopt;
      Layer layer;
      const std::string_view own = last_segment(full);
      // Bounds come from the typedef's declarator whose name matches the referenced name's last
      // segment. For example, `typedef long M[2][3]` gives {2, 3}.
      for (const idl::Declarator& d : def.declarators) {
        if (d.name != own) continue;
        if (auto bounds = array_bounds(d)) layer.bounds = std::move(*bounds);
        break;
      }
      dims += layer.bounds.size();
      layers.push_back(std::move(layer));
      t = &def.aliased;
    }
  }

  // `layers` run from the member outward to the element, so they are applied in reverse, each
  // prepending its dimensions. For example, typedef S = sequence<int32> and typedef A = S[2] give
  // layers [{2}], [], [seq], which build up to [2][] with shape array(2).
  static std::optional<ConvertedType> build(ConvertedType element,
                                            const std::vector<Layer>& layers) {
    ConvertedType out = std::move(element);
    std::size_t dims = 0;
    for (const Layer& layer : layers) dims += layer.sequence ? 1 : layer.bounds.size();
    // The dimension count is checked again here, since every path into `build` reaches it.
    if (dims > kMaxIdlMemberDims) return std::nullopt;
    out.shape = FieldShape::scalar();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      std::vector<Dimension> dims;
      if (it->sequence) {
        dims.push_back(Dimension::sequence());
      } else {
        // A plain typedef without bounds adds no dimension and leaves the shape unchanged.
        if (it->bounds.empty()) continue;
        for (std::uint64_t b : it->bounds) dims.push_back(Dimension::fixed(b));
      }
      dims.insert(dims.end(), out.dims.begin(), out.dims.end());
      out.dims = std::move(dims);
      out.shape = shape_of(out.dims);
    }
    return out;
  }

  const IdlTables& tables_;
  const NormalizedIdl& norm_;
  MessageSchema schema_;
  std::unordered_map<std::string_view, std::size_t> converted_;  // views into table keys
  std::deque<Pending> pending_;
  // The running total of `charge`, across all converted structs.
  std::uint64_t spent_ = 0;
};

}  // namespace

DecodeResult<MessageSchema> parse_idl_schema(std::span<const std::uint8_t> schema_data,
                                             std::string_view schema_name) {
  // The bytes are read as text without copying and must be valid UTF-8 before any parsing.
  const std::string_view text(reinterpret_cast<const char*>(schema_data.data()),
                              schema_data.size());
  if (auto bad = base::validate_utf8(text)) {
    return std::unexpected(
        DecodeFailure::decode("IDL schema not UTF-8: " + base::render_utf8_error(*bad)));
  }
  const NormalizedIdl norm = normalize_idl_text(text);
  // Normalizing marks oversized enum @value tables; they are refused before the parse.
  if (norm.too_large) {
    return std::unexpected(
        DecodeFailure::decode("IDL schema too large: its enum @value tables exceed " +
                              std::to_string(kMaxIdlEnumTableEntries) + " entries"));
  }
  auto definitions = idl::parse_idl(norm.text);
  if (!definitions) {
    return std::unexpected(DecodeFailure::decode("IDL parse error: " + definitions.error()));
  }
  IdlTables tables;
  DRAVIK_TRY(collect_idl_tables(*definitions, tables));

  // The schema name is trimmed and its '/' separators become '::', e.g. "pkg/msg/Pose" becomes
  // "pkg::msg::Pose", to match the tables' scoped keys.
  std::string root(trim(schema_name));
  for (std::size_t at = root.find('/'); at != npos; at = root.find('/', at + 2)) {
    root.replace(at, 1, "::");
  }
  return Converter(tables, norm).run(root);
}

}  // namespace dravik::schema
