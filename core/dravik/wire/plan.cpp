/*
 * Compiles a schema into a flat Plan. Compiler recurses from the root struct's fields and emits
 * operations in wire order: nested structs are inlined between BeginStruct and EndStruct, and list
 * dimensions are unrolled into Begin/EndList pairs with jump targets. Shared state prevents
 * duplication: `open_` detects recursion, `shapes_` gives each struct one member-name entry, and
 * `ids_` gives each name one index. Any unsupported construct makes the whole compile return null,
 * and the caller keeps the schema walker.
 */
#include "dravik/wire/plan.hpp"

#include <limits>
#include <unordered_map>

namespace dravik::wire::plan {

namespace {

using schema::Extensibility;
using schema::FieldDef;
using schema::FieldShape;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;
using schema::StructDef;

// Structs are inlined at every use, so a schema that reuses a big struct many times over could
// grow the plan far beyond the schema; such schemas keep the walker.
constexpr std::size_t kMaxOps = 16384;

class Compiler {
 public:
  Compiler(const MessageSchema& schema, Wire wire)
      : schema_(schema), open_(schema.structs.size(), 0), shapes_(schema.structs.size(), kNoShape) {
    plan_.wire = wire;
  }

  std::unique_ptr<const Plan> run() {
    // An out-of-range root index yields no plan rather than an out-of-bounds access.
    if (schema_.root >= schema_.structs.size()) return nullptr;
    // The root's fields go straight into the builder's root value, as the walker delivers them.
    if (!fields(schema_.root, 0)) return nullptr;
    plan_.root_fields = static_cast<std::uint32_t>(schema_.structs[schema_.root].fields.size());
    return std::make_unique<const Plan>(std::move(plan_));
  }

 private:
  // Nesting is counted as the walker counts it: the root is level 0, every nested struct and
  // every list dimension one more.
  bool fields(std::size_t index, std::uint32_t depth) {
    const StructDef& s = schema_.structs[index];
    if (s.is_union || s.union_info || s.hash_autoid || s.fields.empty() ||
        s.extensibility == Extensibility::Mutable || open_[index]) {
      return false;
    }
    // Stays set while this struct's fields compile, so reaching the same struct again means
    // recursion. A failure leaves it set, but the compile is abandoned anyway.
    open_[index] = 1;
    if (shapes_[index] == kNoShape) {
      // The shape is registered before the fields compile, so the root's shape is index 0 and
      // nested structs follow in first-use order.
      shapes_[index] = static_cast<std::uint32_t>(plan_.structs.size());
      std::vector<std::uint32_t> members;
      members.reserve(s.fields.size());
      for (const FieldDef& f : s.fields) members.push_back(name_id(f.name));
      plan_.structs.push_back(std::move(members));
    }
    for (const FieldDef& f : s.fields) {
      if (!field(f, depth)) return false;
    }
    open_[index] = 0;
    return true;
  }

  bool field(const FieldDef& f, std::uint32_t depth) {
    // Optional members are rejected, so every field is always present on the wire.
    if (f.optional) return false;
    if (f.shape.kind == FieldShape::Kind::Scalar) return element(f.ty, name_id(f.name), depth);
    if (f.dims.empty()) return false;
    return dimension(f, 0, name_id(f.name), depth);
  }

  bool dimension(const FieldDef& f, std::size_t d, std::uint32_t name, std::uint32_t depth) {
    // Each list dimension is one nesting level, matching how the walker counts depth.
    if (depth + 1 > walk::kMaxNesting) return false;
    const schema::Dimension& dim = f.dims[d];
    if (!dim.variable && dim.count > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto count = static_cast<std::uint32_t>(dim.count);
    const bool last = d + 1 == f.dims.size();
    // The innermost numeric dimension becomes a single op, so its bytes reach the builder in one
    // piece.
    if (last && f.ty.tag == FieldType::Tag::Primitive && schema::is_numeric(f.ty.primitive)) {
      Op op{dim.variable ? OpKind::NumericSequence : OpKind::NumericArray};
      op.element = schema::scalar_of(f.ty.primitive);
      op.name = name;
      op.count = count;
      return emit(op);
    }
    const std::size_t begin = plan_.ops.size();
    Op open{dim.variable ? OpKind::BeginSequence : OpKind::BeginArray};
    open.name = name;
    open.count = count;
    if (!emit(open)) return false;
    // Only the outermost dimension carries the field name; inner elements get kNoName.
    const bool ok =
        last ? element(f.ty, kNoName, depth + 1) : dimension(f, d + 1, kNoName, depth + 1);
    if (!ok) return false;
    Op close{OpKind::EndList};
    // For `string s[3]` starting at op 5: BeginArray at 5, String at 6, EndList at 7. EndList
    // jumps back to 6, and BeginArray's jump is 7, so an empty list is skipped past the EndList.
    close.jump = static_cast<std::uint32_t>(begin + 1);
    plan_.ops[begin].jump = static_cast<std::uint32_t>(plan_.ops.size());
    return emit(close);
  }

  bool element(const FieldType& ty, std::uint32_t name, std::uint32_t depth) {
    switch (ty.tag) {
      case FieldType::Tag::Primitive: {
        if (ty.primitive == PrimitiveKind::WString) return false;
        // The first OpKind values mirror Scalar, so a fixed-width scalar converts directly.
        Op op{ty.primitive == PrimitiveKind::String
                  ? OpKind::String
                  : static_cast<OpKind>(scalar_value(schema::scalar_of(ty.primitive)))};
        op.name = name;
        return emit(op);
      }
      case FieldType::Tag::Time:
      case FieldType::Tag::Duration: {
        Op op{OpKind::Time};
        op.name = name;
        return emit(op);
      }
      case FieldType::Tag::Struct: {
        if (ty.struct_index >= schema_.structs.size() || depth + 1 > walk::kMaxNesting) {
          return false;
        }
        const auto& s = schema_.structs[ty.struct_index];
        Op open{OpKind::BeginStruct};
        open.name = name;
        open.count = static_cast<std::uint32_t>(s.fields.size());
        const std::size_t at = plan_.ops.size();
        if (!emit(open) || !fields(ty.struct_index, depth + 1)) return false;
        // Set after `fields`, because that call is what assigns the struct its shape index.
        plan_.ops[at].jump = shapes_[ty.struct_index];
        return emit(Op{OpKind::EndStruct});
      }
    }
    return false;
  }

  bool emit(const Op& op) {
    // Reaching the cap fails the whole compile and does not truncate the plan.
    if (plan_.ops.size() >= kMaxOps) return false;
    plan_.ops.push_back(op);
    return true;
  }

  std::uint32_t name_id(std::string_view name) {
    // Names get sequential indices on first use; keys and entries are views into schema strings.
    auto [it, added] = ids_.try_emplace(name, static_cast<std::uint32_t>(plan_.names.size()));
    if (added) plan_.names.push_back(name);
    return it->second;
  }

  const MessageSchema& schema_;
  std::vector<std::uint8_t> open_;  // per struct: being compiled (a use inside it is recursion)
  static constexpr std::uint32_t kNoShape = 0xffffffffU;
  std::vector<std::uint32_t> shapes_;  // per struct: its entry in `Plan::structs`
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  Plan plan_;
};

}  // namespace

std::unique_ptr<const Plan> compile(const MessageSchema& schema, Wire wire) {
  return Compiler(schema, wire).run();
}

}  // namespace dravik::wire::plan
