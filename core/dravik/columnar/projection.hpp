// Projection: which fields of a channel's message become value columns, and which values the
// row sink keeps while a message is decoded.
//
// A `Projection` (an optional include list and an exclude list of member paths) is checked
// against the message schema and turned into a `ProjectionTree` of selected member names. The
// longest path naming a field or one of its ancestors decides whether the field is returned, and
// an exclude path wins over an equal include path. Names compare byte for byte, so a name that
// contains "." is one name. A path passes through arrays and sequences straight into the members
// of their elements.
//
// Call `build_projection_tree` only on a model that passed `validate_schema_limits`: the walks
// here recurse once per name of a path that resolves against the model, which that check bounds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/error.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/base/read_terms.hpp"
#include "dravik/schema/model.hpp"
#include "dravik/wire/materialize.hpp"

namespace dravik::columnar {

// The most elements the fixed dimensions of a member on an include path may hold; the same
// constant as the Arrow type mapping's.
inline constexpr std::uint64_t kMaxProjectedFixedElements = 1048576;

struct ProjectionNode {
  // Defaulted after the struct, where std::pair<std::string, ProjectionNode> is complete (clang
  // instantiates the members' special functions where these are defined).
  ProjectionNode() noexcept;
  ProjectionNode(const ProjectionNode&);
  ProjectionNode(ProjectionNode&&) noexcept;
  ProjectionNode& operator=(const ProjectionNode&);
  ProjectionNode& operator=(ProjectionNode&&) noexcept;
  ~ProjectionNode();

  // The member this node stands for is selected with its whole subtree.
  bool whole = false;
  // Members selected one by one, or on the way to a selected member, in the order their names
  // were first added.
  std::vector<std::pair<std::string, ProjectionNode>> children;

  // The child of that name, or null.
  [[nodiscard]] const ProjectionNode* child(std::string_view name) const;
  [[nodiscard]] ProjectionNode* child(std::string_view name);
};

inline ProjectionNode::ProjectionNode() noexcept = default;
inline ProjectionNode::ProjectionNode(const ProjectionNode&) = default;
inline ProjectionNode::ProjectionNode(ProjectionNode&&) noexcept = default;
inline ProjectionNode& ProjectionNode::operator=(const ProjectionNode&) = default;
inline ProjectionNode& ProjectionNode::operator=(ProjectionNode&&) noexcept = default;
inline ProjectionNode::~ProjectionNode() = default;

class ProjectionTree final : public wire::RowSelection {
 public:
  // The message root; never `whole`.
  [[nodiscard]] const ProjectionNode& root() const noexcept { return root_; }
  // The paths of the `whole` nodes, depth first in child order. Value columns take the
  // declaration order of the schema whatever the order here.
  [[nodiscard]] const std::vector<FieldPath>& selected_paths() const noexcept {
    return selected_paths_;
  }

  // True for no names, for a path passing through a `whole` node, and for a path that leads to
  // a node of the tree (an ancestor of a selected member, which the decoder must enter).
  [[nodiscard]] bool selects_path(std::span<const std::string_view> names) const override;
  [[nodiscard]] bool selects_path(std::span<const std::string> names) const;

 private:
  friend struct ProjectionBuilder;

  ProjectionNode root_;
  std::vector<FieldPath> selected_paths_;
};

struct ProjectionError {
  enum class Kind : std::uint8_t { EmptyPath, NotAField, NoMembers, FixedDimension };

  Kind kind = Kind::EmptyPath;
  FieldPath path;           // the checked path cut just after the failing name
  std::uint64_t count = 0;  // FixedDimension: the running product (2^64-1 on overflow)

  // "projected path is empty", "projected path {path} is not a field of the message schema",
  // "projected path {path} descends into a value that has no members", "fixed dimension on
  // projected path {path} is not representable: {count} elements"; {path} is the names joined
  // with "." as a quoted literal.
  [[nodiscard]] std::string message() const;
  // invalid_projection, or invalid_schema_dimension for FixedDimension.
  [[nodiscard]] ErrorCode code() const;
};

// Checks every include path (list order), then `forced`, then that no exclude path is empty;
// the first failure is returned. Then builds the tree: every root member when `include` is
// absent, otherwise the include paths; the exclude paths applied shortest first (unresolvable
// ones ignored); `forced` inserted again so it is read even when excluded (the cursor passes a
// schema_field timestamp path here); a union's "$discriminator" kept while any of its arms is.
[[nodiscard]] std::expected<ProjectionTree, ProjectionError> build_projection_tree(
    const schema::MessageSchema& model, const std::optional<std::vector<FieldPath>>& include,
    const std::vector<FieldPath>& exclude, const FieldPath* forced = nullptr);

// The error for a failed build: the code and message of `failure`, with the field path context
// set to its path (none for EmptyPath).
[[nodiscard]] Error error_from_projection(const ProjectionError& failure);

// Whether a request's projection needs a tree at all: false when it is absent, or has no include
// list and an empty exclude list (then every field is read and no path is checked).
[[nodiscard]] bool projection_needs_tree(const std::optional<Projection>& projection);

}  // namespace dravik::columnar
