/*
 * Turns include, exclude and forced field paths into a tree of selected members of a message
 * schema. Building first checks the include and forced paths against the schema and rejects empty
 * excludes. It then starts either from every root member or from the include paths, and applies
 * the excludes shortest first. A whole node is broken into its members before one of them is
 * removed, and include paths reaching below an exclude are put back. The forced path is added
 * last, union discriminators are added, and the leaves become the selected paths that
 * `selects_path` and callers read.
 */
#include "dravik/columnar/projection.hpp"

#include <algorithm>

#include "dravik/base/text.hpp"

namespace dravik::columnar {

using schema::FieldDef;
using schema::FieldType;
using schema::MessageSchema;

namespace {

// `expand` leaves this union member out, and `complete_unions` adds it back whenever the union
// keeps any member.
constexpr std::string_view kDiscriminator = "$discriminator";

// Where a walk through the model stands: the members of a struct, of a time ("sec", "nsec"),
// or nothing (a primitive leaf).
struct Position {
  enum class Kind : std::uint8_t { Struct, Time, Leaf };
  Kind kind = Kind::Struct;
  // Read only when `kind` is Struct; 0 otherwise.
  std::size_t struct_index = 0;
};

// Linear search by name; null for an out-of-range struct index or an absent name, and the first
// match if names repeat.
const FieldDef* find_member(const MessageSchema& model, std::size_t struct_index,
                            std::string_view name) {
  if (struct_index >= model.structs.size()) return nullptr;
  for (const FieldDef& f : model.structs[struct_index].fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Dimensions play no part: a name after an array member steps into its element type.
Position position_after(const FieldDef& member) {
  switch (member.ty.tag) {
    case FieldType::Tag::Struct:
      return {Position::Kind::Struct, member.ty.struct_index};
    case FieldType::Tag::Time:
    case FieldType::Tag::Duration:
      return {Position::Kind::Time, 0};
    case FieldType::Tag::Primitive:
      break;
  }
  return {Position::Kind::Leaf, 0};
}

// The position reached by `name` from `at`, or nullopt when `name` is not a member there.
std::optional<Position> resolve(const MessageSchema& model, Position at, std::string_view name) {
  switch (at.kind) {
    case Position::Kind::Struct:
      if (const FieldDef* member = find_member(model, at.struct_index, name)) {
        return position_after(*member);
      }
      return std::nullopt;
    case Position::Kind::Time:
      if (name == "sec" || name == "nsec") return Position{Position::Kind::Leaf, 0};
      return std::nullopt;
    case Position::Kind::Leaf:
      break;
  }
  return std::nullopt;
}

// Keeps only the first `names` names, so the error names the failing prefix: for a.b.c failing at
// b (k = 1) it reports a.b.
std::unexpected<ProjectionError> failure(ProjectionError::Kind kind, const FieldPath& path,
                                         std::size_t names, std::uint64_t count = 0) {
  return std::unexpected(
      ProjectionError{kind, FieldPath(path.begin(), path.begin() + names), count});
}

std::expected<void, ProjectionError> check_path(const MessageSchema& model, const FieldPath& path) {
  using Kind = ProjectionError::Kind;
  if (path.empty()) return std::unexpected(ProjectionError{Kind::EmptyPath, {}, 0});
  Position at{Position::Kind::Struct, model.root};
  for (std::size_t k = 0; k < path.size(); ++k) {
    const std::string& name = path[k];
    switch (at.kind) {
      case Position::Kind::Struct: {
        const FieldDef* member = find_member(model, at.struct_index, name);
        if (member == nullptr) return failure(Kind::NotAField, path, k + 1);
        // Product of this member's fixed dimensions alone, with variable ones skipped: dims [4,
        // variable, 8] give 32. Overflow reports UINT64_MAX; a single count or running product
        // above kMaxProjectedFixedElements reports the product.
        std::uint64_t product = 1;
        for (const schema::Dimension& d : member->dims) {
          if (d.variable) continue;
          if (__builtin_mul_overflow(product, d.count, &product)) {
            return failure(Kind::FixedDimension, path, k + 1, UINT64_MAX);
          }
          if (d.count > kMaxProjectedFixedElements || product > kMaxProjectedFixedElements) {
            return failure(Kind::FixedDimension, path, k + 1, product);
          }
        }
        at = position_after(*member);
        break;
      }
      case Position::Kind::Time:
        if (name != "sec" && name != "nsec") return failure(Kind::NotAField, path, k + 1);
        at = {Position::Kind::Leaf, 0};
        break;
      // A primitive leaf was reached but names remain.
      case Position::Kind::Leaf:
        return failure(Kind::NoMembers, path, k + 1);
    }
  }
  return {};
}

// Children keep insertion order in a vector, so lookup is linear and a new child goes to the end.
ProjectionNode& child_or_new(ProjectionNode& node, std::string_view name) {
  if (ProjectionNode* existing = node.child(name)) return *existing;
  return node.children.emplace_back(std::string(name), ProjectionNode{}).second;
}

void remove_child(ProjectionNode& node, std::string_view name) {
  auto it = std::find_if(node.children.begin(), node.children.end(),
                         [&](const auto& entry) { return entry.first == name; });
  if (it != node.children.end()) node.children.erase(it);
}

// Names below a node that is already whole still get added, but `selects` and `collect_paths` stop
// at the whole node and never see them.
void insert(ProjectionNode& node, std::span<const std::string> names) {
  ProjectionNode* at = &node;
  for (const std::string& name : names) at = &child_or_new(*at, name);
  at->whole = true;
}

// Breaks a whole node into explicit whole members so one of them can be removed: a time gets sec
// and nsec, a struct its fields.
void expand(const MessageSchema& model, ProjectionNode& node, Position at) {
  node.whole = false;
  if (at.kind == Position::Kind::Time) {
    child_or_new(node, "sec").whole = true;
    child_or_new(node, "nsec").whole = true;
    return;
  }
  if (at.kind != Position::Kind::Struct || at.struct_index >= model.structs.size()) return;
  const schema::StructDef& s = model.structs[at.struct_index];
  for (const FieldDef& f : s.fields) {
    if (s.is_union && f.name == kDiscriminator) continue;
    child_or_new(node, f.name).whole = true;
  }
}

// Removes `names` below `node`; true when `node` is left with no children.
bool exclude_at(const MessageSchema& model, ProjectionNode& node, Position at,
                std::span<const std::string> names, const std::vector<FieldPath>& remainders) {
  // `names` is never empty: build rejects empty excludes and recursion passes a subspan only when
  // more than one name is left.
  const std::string& first = names.front();
  const std::optional<Position> child_at = resolve(model, at, first);
  if (!child_at) return false;
  // The node must be expanded first, or the child to remove would not exist.
  if (node.whole) expand(model, node, at);
  ProjectionNode* child = node.child(first);
  // A member that is not selected has nothing to remove.
  if (child == nullptr) return false;
  // The child is dropped once nothing is left under it; emptiness is reported up so each ancestor
  // can drop itself too.
  if (names.size() > 1) {
    if (exclude_at(model, *child, *child_at, names.subspan(1), remainders)) {
      remove_child(node, first);
    }
    return node.children.empty();
  }
  // Include paths reaching past this exclude survive it: with include a.b.c and exclude a.b, b is
  // emptied and c is reinserted, leaving a.b.c.
  if (!remainders.empty()) {
    *child = ProjectionNode{};
    for (const FieldPath& rest : remainders) insert(*child, rest);
    return false;
  }
  remove_child(node, first);
  return node.children.empty();
}

// Only nodes that are not whole are walked, since a whole node already takes the discriminator
// with the rest.
void complete_unions(const MessageSchema& model, ProjectionNode& node, std::size_t struct_index) {
  if (node.whole || struct_index >= model.structs.size()) return;
  const schema::StructDef& s = model.structs[struct_index];
  if (s.is_union && !node.children.empty()) child_or_new(node, kDiscriminator).whole = true;
  for (auto& [name, child] : node.children) {
    const FieldDef* member = find_member(model, struct_index, name);
    if (member != nullptr && member->ty.tag == FieldType::Tag::Struct) {
      complete_unions(model, child, member->ty.struct_index);
    }
  }
}

// Depth-first in child order: a whole node yields its path and is not entered, and a node with no
// children yields nothing.
void collect_paths(const ProjectionNode& node, FieldPath& prefix, std::vector<FieldPath>& out) {
  for (const auto& [name, child] : node.children) {
    prefix.push_back(name);
    if (child.whole) {
      out.push_back(prefix);
    } else {
      collect_paths(child, prefix, out);
    }
    prefix.pop_back();
  }
}

// True once a whole node is met on the way, or when every name was found. With a.b.c selected, [a,
// b] is true and [a, c] is false.
template <class Name>
bool selects(const ProjectionNode& root, std::span<const Name> names) {
  const ProjectionNode* node = &root;
  for (const Name& name : names) {
    if (node->whole) return true;
    node = node->child(name);
    if (node == nullptr) return false;
  }
  return true;
}

}  // namespace

const ProjectionNode* ProjectionNode::child(std::string_view name) const {
  for (const auto& [key, node] : children) {
    if (key == name) return &node;
  }
  return nullptr;
}

ProjectionNode* ProjectionNode::child(std::string_view name) {
  for (auto& [key, node] : children) {
    if (key == name) return &node;
  }
  return nullptr;
}

bool ProjectionTree::selects_path(std::span<const std::string_view> names) const {
  return selects(root_, names);
}

bool ProjectionTree::selects_path(std::span<const std::string> names) const {
  return selects(root_, names);
}

struct ProjectionBuilder {
  static std::expected<ProjectionTree, ProjectionError> build(
      const MessageSchema& model, const std::optional<std::vector<FieldPath>>& include,
      const std::vector<FieldPath>& exclude, const FieldPath* forced) {
    // Every check runs before any tree is built. Exclude paths are not checked against the schema;
    // those that do not resolve are skipped below.
    if (include) {
      for (const FieldPath& path : *include) {
        auto checked = check_path(model, path);
        if (!checked) return std::unexpected(std::move(checked).error());
      }
    }
    if (forced != nullptr) {
      auto checked = check_path(model, *forced);
      if (!checked) return std::unexpected(std::move(checked).error());
    }
    for (const FieldPath& path : exclude) {
      if (path.empty()) {
        return std::unexpected(ProjectionError{ProjectionError::Kind::EmptyPath, {}, 0});
      }
    }

    ProjectionTree tree;
    const Position root_at{Position::Kind::Struct, model.root};
    // With no include, every root member starts whole, so excludes can remove single members.
    if (!include) {
      expand(model, tree.root_, root_at);
    } else {
      for (const FieldPath& path : *include) insert(tree.root_, path);
    }

    std::vector<const FieldPath*> by_length;
    by_length.reserve(exclude.size());
    for (const FieldPath& path : exclude) by_length.push_back(&path);
    // Shortest first lets a longer exclude apply after a shorter one reinserts include paths. With
    // include [a.b.c, a.b.d] and excludes [a.b.c, a], excluding a reinserts both, then a.b.c is
    // removed, leaving a.b.d. Longest first would bring a.b.c back. The sort is stable, so ties
    // keep their given order.
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const FieldPath* a, const FieldPath* b) { return a->size() < b->size(); });
    for (const FieldPath* path : by_length) {
      Position at = root_at;
      bool resolves = true;
      for (const std::string& name : *path) {
        auto next = resolve(model, at, name);
        if (!next) {
          resolves = false;
          break;
        }
        at = *next;
      }
      if (!resolves) continue;
      std::vector<FieldPath> remainders;
      if (include) {
        for (const FieldPath& inc : *include) {
          // Only strictly longer include paths count, so an include equal to the exclude is
          // dropped with it.
          if (inc.size() > path->size() && std::equal(path->begin(), path->end(), inc.begin())) {
            remainders.emplace_back(inc.begin() + static_cast<std::ptrdiff_t>(path->size()),
                                    inc.end());
          }
        }
      }
      (void)exclude_at(model, tree.root_, root_at, *path, remainders);
    }

    // The forced path goes in after the excludes, so it is selected even when excluded.
    if (forced != nullptr) insert(tree.root_, *forced);
    // Runs after the forced path so a union reached only through it also gets its discriminator.
    complete_unions(model, tree.root_, model.root);
    FieldPath prefix;
    collect_paths(tree.root_, prefix, tree.selected_paths_);
    return tree;
  }
};

std::expected<ProjectionTree, ProjectionError> build_projection_tree(
    const MessageSchema& model, const std::optional<std::vector<FieldPath>>& include,
    const std::vector<FieldPath>& exclude, const FieldPath* forced) {
  return ProjectionBuilder::build(model, include, exclude, forced);
}

std::string ProjectionError::message() const {
  std::string joined;
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k != 0) joined += '.';
    joined += path[k];
  }
  // Names are joined with dots, then quoted.
  const std::string quoted = base::quote(joined);
  switch (kind) {
    case Kind::EmptyPath:
      return "projected path is empty";
    case Kind::NotAField:
      return "projected path " + quoted + " is not a field of the message schema";
    case Kind::NoMembers:
      return "projected path " + quoted + " descends into a value that has no members";
    case Kind::FixedDimension:
      return "fixed dimension on projected path " + quoted +
             " is not representable: " + std::to_string(count) + " elements";
  }
  return {};
}

ErrorCode ProjectionError::code() const {
  return kind == Kind::FixedDimension ? ErrorCode::invalid_schema_dimension
                                      : ErrorCode::invalid_projection;
}

Error error_from_projection(const ProjectionError& failure) {
  Error error = make_error(failure.code(), failure.message());
  // An empty path has no field path to attach.
  if (failure.kind != ProjectionError::Kind::EmptyPath) error.with_field_path(failure.path);
  return error;
}

// A projection with neither include nor exclude selects everything and needs no tree.
bool projection_needs_tree(const std::optional<Projection>& projection) {
  return projection && (projection->include || !projection->exclude.empty());
}

}  // namespace dravik::columnar
