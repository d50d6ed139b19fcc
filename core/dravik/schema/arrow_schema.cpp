/*
 * Maps a parsed message schema to Arrow types and fields. `fields_of_struct` walks a struct's
 * members and `type_of_field` maps each one: a primitive, a nested struct by recursion, or a time
 * or duration as a sec/nsec struct. It then wraps the result in list or fixed-size-list layers,
 * one per dimension. An optional `SelectionNode` tree, built from field paths, limits which
 * members are kept, and lenient mode drops unmappable fields where strict mode fails.
 * `within_arrow_nesting` then screens the top-level fields against Arrow's import depth.
 */
#include "dravik/schema/arrow_schema.hpp"

#include <algorithm>

#include "dravik/base/text.hpp"

namespace dravik::schema {

namespace {

// Above the largest max_schema_depth a request may set, so only a model that skipped
// validate_schema_limits (or a cyclic one) reaches it.
constexpr std::size_t kMaxMappingDepth = 256;

// Rendered once so that every fixed-dimension error message quotes the same limit.
const std::string kMaximum = std::to_string(kMaxFixedElements);

// Levels of nested types (structs and lists) below a field's own. Arrow's C data import, which
// PyArrow and the other consumers read batches through, refuses types nested past 64 levels
// counting the batch's own struct, so fields are kept within that.
constexpr std::size_t kMaxArrowNesting = 63;

// Counts the type itself as one level, so a leaf gives 1 and list<struct<int32>> gives 3 (int32 1,
// struct 2, list 3).
std::size_t nesting_of(const arrow::DataType& type) {
  std::size_t deepest = 0;
  for (const arrow::Field& child : type.children()) {
    deepest = std::max(deepest, nesting_of(child.type));
  }
  return deepest + 1;
}

// Leaves out (lenient) or refuses (strict) top-level fields nested deeper than Arrow imports.
FieldsMapping within_arrow_nesting(FieldsMapping fields, bool lenient) {
  // An error from the mapping passes through unchanged.
  if (!fields) return fields;
  std::vector<arrow::Field> kept;
  // Kept fields keep their order; a strict refusal returns at the first field that is too deep.
  for (arrow::Field& field : *fields) {
    const std::size_t levels = nesting_of(field.type);
    if (levels <= kMaxArrowNesting) {
      kept.push_back(std::move(field));
    } else if (!lenient) {
      return std::unexpected("field " + base::quote(field.name) + " nests " +
                             std::to_string(levels) + " levels of types, past the " +
                             std::to_string(kMaxArrowNesting) + " Arrow consumers import");
    }
  }
  return kept;
}

// WString yields nullopt, so the caller decides between dropping the field (lenient) and an error
// (strict).
std::optional<arrow::DataType> primitive_type(PrimitiveKind kind) {
  using arrow::DataType;
  switch (kind) {
    case PrimitiveKind::Bool:
      return DataType::boolean();
    case PrimitiveKind::Int8:
      return DataType::int8();
    case PrimitiveKind::Int16:
      return DataType::int16();
    case PrimitiveKind::Int32:
      return DataType::int32();
    case PrimitiveKind::Int64:
      return DataType::int64();
    case PrimitiveKind::UInt8:
      return DataType::uint8();
    case PrimitiveKind::UInt16:
      return DataType::uint16();
    case PrimitiveKind::UInt32:
      return DataType::uint32();
    case PrimitiveKind::UInt64:
      return DataType::uint64();
    case PrimitiveKind::Float32:
      return DataType::float32();
    case PrimitiveKind::Float64:
      return DataType::float64();
    case PrimitiveKind::String:
      return DataType::utf8();
    case PrimitiveKind::Bytes:
      return DataType::binary();
    case PrimitiveKind::WString:
      break;
  }
  return std::nullopt;
}

FieldsMapping fields_of_struct(const MessageSchema& model, std::size_t struct_index,
                               const SelectionNode* node, bool lenient, std::size_t depth);

TypeMapping type_of_field(const MessageSchema& model, const FieldDef& field,
                          const SelectionNode* node, bool lenient, std::size_t depth) {
  // No node, or a node marked `all`, means every member below is kept.
  const bool whole = node == nullptr || node->all;
  std::optional<arrow::DataType> element;
  switch (field.ty.tag) {
    case FieldType::Tag::Primitive:
      element = primitive_type(field.ty.primitive);
      if (!element) {
        if (lenient) return std::nullopt;
        return std::unexpected(std::string("wstring has no portable Arrow type"));
      }
      break;
    case FieldType::Tag::Struct: {
      // Each struct level adds one to depth, which `fields_of_struct` checks against
      // kMaxMappingDepth.
      auto members = fields_of_struct(model, field.ty.struct_index, node, lenient, depth + 1);
      if (!members) return std::unexpected(std::move(members).error());
      // Leniently, a struct whose members were all dropped is dropped too; a struct that was
      // defined empty still maps to an empty struct.
      if (lenient && members->empty() && !model.structs[field.ty.struct_index].fields.empty()) {
        return std::nullopt;
      }
      element = arrow::DataType::struct_(std::move(*members));
      break;
    }
    case FieldType::Tag::Time:
    case FieldType::Tag::Duration: {
      const bool is_time = field.ty.tag == FieldType::Tag::Time;
      std::vector<arrow::Field> members;
      for (const char* name : {"sec", "nsec"}) {
        // Under a selection only the named parts are kept, so the struct may end up with one part
        // or none.
        if (!whole && node->find(name) == nullptr) continue;
        members.push_back(
            arrow::field(name, is_time ? arrow::DataType::uint32() : arrow::DataType::int32()));
      }
      element = arrow::DataType::struct_(std::move(members));
      break;
    }
  }

  // Variable dimensions are skipped because their length is unknown. Each fixed dimension is
  // checked alone and then as a running product, so two dimensions that are each within the limit
  // still fail when their product passes it or overflows.
  std::uint64_t product = 1;
  for (const Dimension& d : field.dims) {
    if (d.variable) continue;
    if (d.count > kMaxFixedElements) {
      return std::unexpected("fixed dimension " + std::to_string(d.count) + " exceeds the " +
                             kMaximum + " element maximum");
    }
    if (__builtin_mul_overflow(product, d.count, &product) || product > kMaxFixedElements) {
      return std::unexpected("nested fixed dimensions expand past the " + kMaximum +
                             " element maximum");
    }
  }

  // The first dimension ends up outermost: dims [3, variable] give fixed_size_list(list(element),
  // 3).
  arrow::DataType type = std::move(*element);
  for (auto d = field.dims.rbegin(); d != field.dims.rend(); ++d) {
    arrow::Field item = arrow::field("item", std::move(type));
    type = d->variable ? arrow::DataType::list(std::move(item))
                       : arrow::DataType::fixed_size_list(std::move(item),
                                                          static_cast<std::int32_t>(d->count));
  }
  return type;
}

FieldsMapping fields_of_struct(const MessageSchema& model, std::size_t struct_index,
                               const SelectionNode* node, bool lenient, std::size_t depth) {
  // Guards the recursion against a cyclic model or one that was never limit-checked.
  if (depth > kMaxMappingDepth) {
    return std::unexpected("the schema nests deeper than " + std::to_string(kMaxMappingDepth) +
                           " levels");
  }
  if (struct_index >= model.structs.size()) {
    return std::unexpected(std::string("the schema references a struct it does not define"));
  }
  const bool whole = node == nullptr || node->all;
  std::vector<arrow::Field> out;
  for (const FieldDef& member : model.structs[struct_index].fields) {
    const SelectionNode* child = nullptr;
    if (!whole) {
      // The child node goes down with the member so that deeper selection applies inside it.
      child = node->find(member.name);
      if (child == nullptr) continue;
    }
    auto type = type_of_field(model, member, child, lenient, depth);
    if (!type) return std::unexpected(std::move(type).error());
    // An empty inner optional is a field dropped in lenient mode.
    if (!*type) continue;
    out.push_back(arrow::field(member.name, std::move(**type)));
  }
  return out;
}

}  // namespace

// Linear search; the first member with the name wins.
const SelectionNode* SelectionNode::find(std::string_view name) const {
  for (const auto& [key, node] : members) {
    if (key == name) return &node;
  }
  return nullptr;
}

// Builds a prefix tree of the paths. An empty path selects the whole root. A path's last node is
// marked `all` and its children are cleared, because the whole subtree is wanted. A later, longer
// path stops at any node already marked `all`. So {a.b} followed by {a}, and {a} followed by
// {a.b}, both leave `a` whole.
SelectionNode selection_tree_of(std::span<const FieldPath> paths) {
  SelectionNode root;
  root.all = false;
  for (const FieldPath& path : paths) {
    SelectionNode* node = &root;
    if (path.empty()) root.all = true;
    for (const std::string& name : path) {
      if (node->all) break;
      SelectionNode* next = nullptr;
      for (auto& [key, child] : node->members) {
        if (key == name) next = &child;
      }
      if (next == nullptr) {
        // A fresh node selects members until it is known to be the path's end.
        next = &node->members.emplace_back(name, SelectionNode()).second;
        next->all = false;
      }
      node = next;
    }
    if (!path.empty() && !node->all) {
      node->all = true;
      node->members.clear();
    }
  }
  return root;
}

TypeMapping arrow_type_of_field(const MessageSchema& model, const FieldDef& field,
                                const SelectionNode* node, bool lenient) {
  // Depth starts at 1 for the struct the field belongs to.
  return type_of_field(model, field, node, lenient, 1);
}

FieldsMapping arrow_fields_of_struct(const MessageSchema& model, std::size_t struct_index,
                                     const SelectionNode* node, bool lenient) {
  return fields_of_struct(model, struct_index, node, lenient, 1);
}

std::expected<arrow::Schema, std::string> channel_schema_of(const MessageSchema& model) {
  auto fields =
      within_arrow_nesting(fields_of_struct(model, model.root, nullptr, /*lenient=*/true, 1), true);
  if (!fields) return std::unexpected(std::move(fields).error());
  return arrow::Schema{std::move(*fields), {}};
}

FieldsMapping value_fields_of(const MessageSchema& model, const std::vector<FieldPath>* paths) {
  if (paths == nullptr) {
    // No projection: the whole root, mapped strictly.
    return within_arrow_nesting(fields_of_struct(model, model.root, nullptr, false, 1), false);
  }
  // Checked here because the path roots below are matched against the root's fields before the
  // tree is built.
  if (model.root >= model.structs.size()) {
    return std::unexpected(std::string("the schema references a struct it does not define"));
  }
  const StructDef& root = model.structs[model.root];
  // Only each path's first name is checked; a deeper name that matches nothing selects nothing and
  // is skipped when the fields are mapped. Empty paths select everything, so they need no check.
  for (const FieldPath& path : *paths) {
    if (path.empty()) continue;
    bool found = false;
    for (const FieldDef& f : root.fields) found = found || f.name == path.front();
    if (!found) {
      return std::unexpected("projected path root " + base::quote(path.front()) +
                             " is not a field of struct #" + std::to_string(model.root));
    }
  }
  const SelectionNode tree = selection_tree_of(*paths);
  return within_arrow_nesting(fields_of_struct(model, model.root, &tree, false, 1), false);
}

}  // namespace dravik::schema
