/*
 * Checks and analyses a built MessageSchema. LimitWalk recurses from the root and enforces the
 * depth, field-count and fixed-item limits. CompletenessCheck first runs an iterative depth-first
 * walk from the root and fails on the first reached struct with dropped members. It then runs a
 * second depth-first walk over members that are always present, looking for a struct that contains
 * itself. structs_may_be_empty marks, by iterating to a fixpoint, which structs may encode to no
 * bytes. comparable_type_name normalises spellings of a type name so that a dropped member of the
 * root can be compared with the root's own name.
 */
#include "dravik/schema/model.hpp"

#include <string>
#include <vector>

#include "dravik/base/checked.hpp"

namespace dravik::schema {

namespace {

struct LimitWalk {
  const MessageSchema& schema;
  const DecodeLimits& limits;
  // Counts field visits across the whole walk, without memoising, so a struct reached through
  // several fields is counted once per path.
  std::uint64_t visited = 0;

  // The depth check comes first, so recursion through a self-referencing model stops at
  // max_schema_depth (at most 128) frames.
  Status walk(std::size_t index, std::uint64_t depth) {
    if (depth > limits.max_schema_depth) {
      return fail(ErrorCode::invalid_schema_dimension, "the schema nests deeper than the limit " +
                                                           std::to_string(limits.max_schema_depth));
    }
    if (index >= schema.structs.size()) {
      return fail(ErrorCode::corrupt_input, "the schema references a struct it does not define");
    }
    for (const FieldDef& field : schema.structs[index].fields) {
      visited += 1;
      if (visited > limits.max_schema_fields) {
        return fail(ErrorCode::invalid_schema_dimension,
                    "the schema visits more than the limit " +
                        std::to_string(limits.max_schema_fields) + " fields");
      }
      std::uint64_t product = 1;
      for (const Dimension& dim : field.dims) {
        if (dim.variable) continue;
        // Only fixed dimensions multiply: dims [3, sequence, 4] give 12.
        product = base::saturating_mul(product, dim.count);
        if (product > limits.max_fixed_items) {
          // A local copy serves as the one-element field path.
          std::string name = field.name;
          Error err = make_error(ErrorCode::invalid_schema_dimension,
                                 "fixed dimensions of " + field.name + " expand to " +
                                     std::to_string(product) + " items, above the limit " +
                                     std::to_string(limits.max_fixed_items));
          err.with_field_path(std::span<const std::string>(&name, 1));
          return std::unexpected(std::move(err));
        }
      }
      if (field.ty.tag == FieldType::Tag::Struct) {
        // The root starts at depth 1, so the limit counts the root as one level.
        DRAVIK_TRY(walk(field.ty.struct_index, depth + 1));
      }
    }
    return {};
  }
};

// "p/msg/T", "p::msg::T" and "p/T" name one type; an array suffix does not change it.
std::string comparable_type_name(std::string_view name) {
  // Example: "pkg::msg::Point[3]" becomes "pkg::msg::Point", then "pkg/msg/Point", and then, with
  // "msg" between the first two slashes erased, "pkg/Point".
  name = name.substr(0, name.find('['));
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "::") {
      out += '/';
      ++i;
    } else {
      out += name[i];
    }
  }
  const std::size_t first = out.find('/');
  if (first != std::string::npos) {
    const std::size_t second = out.find('/', first + 1);
    if (second != std::string::npos && out.compare(first + 1, second - first - 1, "msg") == 0) {
      out.erase(first, second - first);
    }
  }
  return out;
}

// A member whose struct is in every payload of its owner: one inline copy or more.
bool always_present(const StructDef& owner, std::size_t member) {
  const FieldDef& field = owner.fields[member];
  if (field.ty.tag != FieldType::Tag::Struct || field.optional) return false;
  // In a union, only fields[0], the discriminator, is in every payload.
  if (owner.is_union && member != 0) return false;
  for (const Dimension& dim : field.dims) {
    // A sequence or an empty fixed array may hold no copy, which breaks any chain through this
    // member.
    if (dim.variable || dim.count == 0) return false;
  }
  return true;
}

class CompletenessCheck {
 public:
  CompletenessCheck(const MessageSchema& schema, std::string_view root_name)
      : schema_(schema), root_name_(root_name) {}

  DecodeStatus run() {
    const std::size_t n = schema_.structs.size();
    if (schema_.root >= n) return {};  // validate_schema_limits names that fault
    // Reachable structs, and their dropped members, in the order a depth-first walk meets them.
    std::vector<bool> reached(n, false);
    std::vector<std::size_t> order;
    std::vector<std::size_t> stack{schema_.root};
    reached[schema_.root] = true;
    while (!stack.empty()) {
      const std::size_t index = stack.back();
      stack.pop_back();
      order.push_back(index);
      const StructDef& def = schema_.structs[index];
      // Stops at the first reached struct with drops and reports only its first dropped member.
      if (!def.dropped.empty()) return dropped_failure(index, def.dropped.front());
      // Children are pushed in reverse so that they are popped, and reported, in field order.
      for (auto it = def.fields.rbegin(); it != def.fields.rend(); ++it) {
        const std::size_t child = it->ty.struct_index;
        if (it->ty.tag != FieldType::Tag::Struct || child >= n || reached[child]) continue;
        reached[child] = true;
        stack.push_back(child);
      }
    }
    return find_inline_cycle(order);
  }

 private:
  std::string struct_name(std::size_t index) const {
    const std::string& own = schema_.structs[index].name;
    // A root without a name of its own is named by the caller's root_name.
    return own.empty() && index == schema_.root ? std::string(root_name_) : own;
  }

  DecodeStatus dropped_failure(std::size_t index, const DroppedMember& member) const {
    const std::string owner = struct_name(index);
    if (member.name.empty()) {
      return std::unexpected(DecodeFailure::decode("line '" + member.type_text + "' of '" + owner +
                                                   "' declares no field: a type and a name are "
                                                   "expected"));
    }
    // A definition naming its own type cannot resolve it: the root's section has no name.
    const char* why = "', which the schema does not define";
    if (index == schema_.root &&
        comparable_type_name(member.type_text) == comparable_type_name(owner)) {
      // A type text containing "[]" or "[<" is treated as a sequence of the root type.
      const bool sequence = member.type_text.find("[]") != std::string::npos ||
                            member.type_text.find("[<") != std::string::npos;
      why = sequence ? "', which refers back to the root type" : "', which contains itself";
    }
    return std::unexpected(DecodeFailure::decode("field '" + member.name + "' of '" + owner +
                                                 "' has type '" + member.type_text + why));
  }

  // Depth-first over members always present only; an edge back to a struct still on the path
  // closes a cycle no payload can end.
  DecodeStatus find_inline_cycle(const std::vector<std::size_t>& reachable) const {
    // kOnPath marks structs on the current path, and kDone marks structs fully explored without
    // finding a cycle, so they are never walked twice.
    enum : std::uint8_t { kUnseen, kOnPath, kDone };
    std::vector<std::uint8_t> state(schema_.structs.size(), kUnseen);
    struct Frame {
      std::size_t index;
      std::size_t next_member = 0;
    };
    for (const std::size_t start : reachable) {
      // Each reachable struct starts a walk unless an earlier walk has already finished it.
      if (state[start] != kUnseen) continue;
      std::vector<Frame> path{{start}};
      state[start] = kOnPath;
      while (!path.empty()) {
        // top is re-read on every pass because push_back may reallocate path.
        Frame& top = path.back();
        const StructDef& def = schema_.structs[top.index];
        if (top.next_member == def.fields.size()) {
          state[top.index] = kDone;
          path.pop_back();
          continue;
        }
        // The member counter advances before any descent, so the frame resumes at the next member
        // when the child is popped.
        const std::size_t member = top.next_member++;
        if (!always_present(def, member)) continue;
        const std::size_t child = def.fields[member].ty.struct_index;
        if (child >= state.size() || state[child] == kDone) continue;
        // Example: A holds a B and B holds an A, both plain members. With A and B on the path, B's
        // member of type A closes the cycle and is reported.
        if (state[child] == kOnPath) {
          const FieldDef& field = def.fields[member];
          return std::unexpected(
              DecodeFailure::decode("field '" + field.name + "' of '" + struct_name(top.index) +
                                    "' has type '" + field.type_name + "', which contains itself"));
        }
        state[child] = kOnPath;
        path.push_back({child});
      }
    }
    return {};
  }

  const MessageSchema& schema_;
  std::string_view root_name_;
};

}  // namespace

DecodeStatus check_members_resolved(const MessageSchema& schema, std::string_view root_name) {
  return CompletenessCheck(schema, root_name).run();
}

Status validate_schema_limits(const MessageSchema& schema, const DecodeLimits& limits) {
  LimitWalk walk{schema, limits};
  return walk.walk(schema.root, 1);
}

std::vector<std::uint8_t> structs_may_be_empty(const MessageSchema& schema) {
  // Greatest fixpoint: a struct may be empty when each of its fields may be.
  const auto& structs = schema.structs;
  // Starts with every struct marked as possibly empty and only clears marks, giving the greatest
  // fixpoint: a struct that only reaches itself stays 1.
  std::vector<std::uint8_t> may_be_empty(structs.size(), 1);
  for (std::size_t k = 0; k < structs.size(); ++k) {
    // A non-mutable union always writes a discriminator.
    if (structs[k].is_union && structs[k].extensibility != Extensibility::Mutable) {
      may_be_empty[k] = 0;
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t k = 0; k < structs.size(); ++k) {
      // Cleared structs stay cleared, and mutable structs are never cleared.
      if (!may_be_empty[k] || structs[k].extensibility == Extensibility::Mutable) continue;
      for (const FieldDef& f : structs[k].fields) {
        // A zero-length array takes no bytes, even when optional.
        if (f.shape.kind == FieldShape::Kind::Array && f.shape.count == 0) continue;
        // Example: if B has a sequence field, B clears (a sequence dimension is never empty). On
        // the next pass, A with a field of B[2] clears too, because its elements may not be empty.
        // The loop repeats until a pass changes nothing.
        if (f.optional || !dims_may_be_empty(f, 0, may_be_empty)) {
          may_be_empty[k] = 0;
          changed = true;
          break;
        }
      }
    }
  }
  return may_be_empty;
}

}  // namespace dravik::schema
