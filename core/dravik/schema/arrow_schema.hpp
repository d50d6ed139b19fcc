// Arrow types for the fields of a message schema.
//
// Two uses: the channel schema (every top-level field with its whole subtree, built leniently:
// what has no Arrow type is left out) and the value columns of a batch (only the fields a
// projection selects, built strictly: what has no Arrow type is a failure). Every field made
// here is nullable and carries no metadata; list items are fields named "item".
//
// Failures are texts; the cursor reports them as `unsupported_materialization` "batch
// materialization is unsupported: {text}". Call these only on a model that passed
// `validate_schema_limits`, which bounds its depth and breadth; a deeper model fails here with
// a text instead of recursing without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/arrow/types.hpp"
#include "dravik/base/limits.hpp"
#include "dravik/base/read_terms.hpp"
#include "dravik/schema/model.hpp"

namespace dravik::schema {

// The most elements one fixed dimension, or all fixed dimensions of one field together, may
// hold. A fixed constant, not a DecodeLimits field.
inline constexpr std::uint64_t kMaxFixedElements = 1048576;

// The selection below one field: `all` (the field and its whole subtree), or the members named
// in `members`, each with its own selection; members not named are not selected.
struct SelectionNode {
  // Defaulted after the struct, where std::pair<std::string, SelectionNode> is complete (clang
  // instantiates the members' special functions where these are defined).
  SelectionNode() noexcept;
  SelectionNode(const SelectionNode&);
  SelectionNode(SelectionNode&&) noexcept;
  SelectionNode& operator=(const SelectionNode&);
  SelectionNode& operator=(SelectionNode&&) noexcept;
  ~SelectionNode();

  bool all = true;
  std::vector<std::pair<std::string, SelectionNode>> members;  // meaningful when !all

  // The member's node, or null when the member is not selected. Only for `!all` nodes.
  [[nodiscard]] const SelectionNode* find(std::string_view name) const;
};

inline SelectionNode::SelectionNode() noexcept = default;
inline SelectionNode::SelectionNode(const SelectionNode&) = default;
inline SelectionNode::SelectionNode(SelectionNode&&) noexcept = default;
inline SelectionNode& SelectionNode::operator=(const SelectionNode&) = default;
inline SelectionNode& SelectionNode::operator=(SelectionNode&&) noexcept = default;
inline SelectionNode::~SelectionNode() = default;

// The tree of selected paths (each root first): nodes along a path select members one by one,
// the node at its end selects everything. A path beneath a node that already selects
// everything changes nothing. The returned root selects members (no path: nothing).
[[nodiscard]] SelectionNode selection_tree_of(std::span<const FieldPath> paths);

// Absent value: the field has no Arrow type under lenient mapping and is left out.
using TypeMapping = std::expected<std::optional<arrow::DataType>, std::string>;
using FieldsMapping = std::expected<std::vector<arrow::Field>, std::string>;

// The type of `field` under `node` (null: the whole field). Failures: "wstring has no portable
// Arrow type" (strict only), "fixed dimension {count} exceeds the 1048576 element maximum",
// "nested fixed dimensions expand past the 1048576 element maximum".
[[nodiscard]] TypeMapping arrow_type_of_field(const MessageSchema& model, const FieldDef& field,
                                              const SelectionNode* node, bool lenient);

// The fields of struct `struct_index` under `node` (null: every member), in declaration order.
[[nodiscard]] FieldsMapping arrow_fields_of_struct(const MessageSchema& model,
                                                   std::size_t struct_index,
                                                   const SelectionNode* node, bool lenient);

// The lenient fields of the root struct, as a schema without metadata. A field whose types nest
// more than 63 levels (past what Arrow's C data import accepts) is left out.
[[nodiscard]] std::expected<arrow::Schema, std::string> channel_schema_of(
    const MessageSchema& model);

// The strict fields of the root struct: all of them when `paths` is null, otherwise those the
// paths select. A path whose first name is not a root member fails with "projected path root
// {quoted name} is not a field of struct #{root index}"; a field nested more than 63 levels with
// "field {quoted name} nests {n} levels of types, past the 63 Arrow consumers import".
[[nodiscard]] FieldsMapping value_fields_of(const MessageSchema& model,
                                            const std::vector<FieldPath>* paths);

}  // namespace dravik::schema
