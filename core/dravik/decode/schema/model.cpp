/*
 * Checks a message schema against decode limits by walking struct definitions depth-first from the
 * root. One LimitWalk keeps a single count of fields visited across the whole walk, so a struct
 * reached through several fields is counted again each time it is reached. Each field's fixed
 * dimensions are multiplied together and compared to max_fixed_items, while variable dimensions
 * are skipped. Struct-typed fields recurse one level deeper, and the first error returned ends the
 * walk.
 */
#include "dravik/decode/schema/model.hpp"

#include "dravik/util/checked.hpp"

namespace dravik::decode::schema {

namespace {

struct LimitWalk {
  const MessageSchema& schema;
  const batch::DecodeLimits& limits;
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
      // The count is cumulative across recursion rather than per struct, which bounds the total
      // work of the walk even when the same struct is reused many times.
      visited += 1;
      if (visited > limits.max_schema_fields) {
        return fail(ErrorCode::invalid_schema_dimension,
                    "the schema visits more than the limit " +
                        std::to_string(limits.max_schema_fields) + " fields");
      }
      std::uint64_t product = 1;
      // The limit is tested after each dimension, so dims 1000 and 1000 with a limit of 100000
      // fail once the product reaches 1000000, without looking at later dimensions.
      for (const Dimension& dim : field.dims) {
        if (dim.variable) continue;
        product = util::saturating_mul(product, dim.count);
        if (product > limits.max_fixed_items) {
          // The copy gives the span a single string to point at, so the error's field path holds
          // just this field's name.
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
        DRAVIK_TRY(walk(field.ty.struct_index, depth + 1));
      }
    }
    return {};
  }
};

}  // namespace

Status validate_schema_limits(const MessageSchema& schema, const batch::DecodeLimits& limits) {
  LimitWalk walk{schema, limits};
  // The root counts as depth 1, so with max_schema_depth 1 only a root without struct fields
  // passes.
  return walk.walk(schema.root, 1);
}

}  // namespace dravik::decode::schema
