/*
 * Converts a JSON Schema document into a MessageSchema. A Builder collects the (name, schema)
 * pairs of an object from "properties" and from the elements of oneOf, anyOf and allOf, then
 * converts each pair into an optional field. A nested object becomes its own struct, pushed while
 * its owner's fields are still being converted, so nested structs precede their users and the
 * root, pushed in finish_root, is last. A property's kind comes from "type", taking the first
 * non-null entry of a list. Without a "type", the kind comes from the values of const, enum and
 * the combinators. A property whose kind cannot be found is skipped.
 */
#include "dravik/schema/json_schema.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/json_reader.hpp"

namespace dravik::schema {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// This order decides where properties and values from the combinators come, after those of the
// schema itself.
constexpr std::string_view kCombinators[] = {"oneOf", "anyOf", "allOf"};

// What one property schema converts to.
struct Conversion {
  FieldShape shape;
  std::vector<Dimension> dims;
  std::string type_name;
  FieldType ty;
};

std::optional<object> as_object(element e) {
  object o;
  if (e.get(o)) return std::nullopt;
  return o;
}

std::optional<element> member_of(element e, std::string_view key) {
  auto o = as_object(e);
  if (!o) return std::nullopt;
  return base::json_member(*o, key);
}

std::optional<std::string_view> as_string(element e) {
  std::string_view s;
  if (e.get(s)) return std::nullopt;
  return s;
}

class Builder {
 public:
  MessageSchema finish_root(element document) {
    // Nested structs are pushed while convert_all runs, so the root is pushed after them and its
    // index is the last one.
    std::vector<FieldDef> fields = convert_all(collect(document));
    schema_.structs.push_back(make_struct(std::move(fields)));
    schema_.root = schema_.structs.size() - 1;
    return std::move(schema_);
  }

 private:
  static StructDef make_struct(std::vector<FieldDef> fields) {
    StructDef s;
    s.fields = std::move(fields);
    s.extensibility = Extensibility::Final;
    return s;
  }

  // (name, schema) pairs of S: its "properties", then those of each element of "oneOf", "anyOf"
  // and "allOf"; the first occurrence of a name wins.
  static std::vector<base::JsonMember> collect(element s) {
    std::vector<base::JsonMember> out;
    std::vector<base::JsonMember> members;
    auto add_properties = [&](element holder) {
      auto properties = member_of(holder, "properties");
      if (!properties) return;
      auto o = as_object(*properties);
      if (!o) return;
      // members is scratch reused for each holder. The linear any_of keeps the first occurrence of
      // a key, so a name in "properties" beats the same name inside a oneOf element.
      base::sorted_json_members(*o, members);
      for (const auto& m : members) {
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const base::JsonMember& x) { return x.key == m.key; });
        if (!seen) out.push_back(m);
      }
    };
    add_properties(s);
    for (std::string_view keyword : kCombinators) {
      auto list = member_of(s, keyword);
      simdjson::dom::array elements;
      // A combinator that is absent or is not an array is ignored.
      if (!list || list->get(elements)) continue;
      for (element e : elements) add_properties(e);
    }
    return out;
  }

  std::vector<FieldDef> convert_all(const std::vector<base::JsonMember>& pairs) {
    std::vector<FieldDef> fields;
    for (const auto& [name, property] : pairs) {
      auto conversion = convert(property);
      if (!conversion) continue;
      FieldDef f;
      f.shape = conversion->shape;
      f.name = std::string(name);
      f.dims = std::move(conversion->dims);
      f.type_name = std::move(conversion->type_name);
      f.ty = conversion->ty;
      f.optional = true;
      if (auto description = member_of(property, "description")) {
        if (auto text = as_string(*description)) f.description = std::string(*text);
      }
      fields.push_back(std::move(f));
    }
    return fields;
  }

  static std::optional<std::string_view> type_name_of(element p) {
    auto type = member_of(p, "type");
    if (!type) return std::nullopt;
    // "type" may be a string or a list; for ["null", "integer"] this returns "integer", and a list
    // of only "null" yields no type.
    if (auto text = as_string(*type)) return text;
    simdjson::dom::array list;
    if (type->get(list)) return std::nullopt;
    for (element e : list) {
      auto text = as_string(e);
      if (text && *text != "null") return text;
    }
    return std::nullopt;
  }

  static Conversion scalar(PrimitiveKind kind, std::string_view type_name) {
    return {FieldShape::scalar(), {}, std::string(type_name), FieldType::of(kind)};
  }

  // Recursion follows the document's nesting, which the reader bounds.
  std::optional<Conversion> convert(element p) {
    const auto type = type_name_of(p);
    // type is an optional, and an absent type never compares equal to "array".
    if (type == "array") {
      auto items = member_of(p, "items");
      if (!items) return std::nullopt;
      auto item = convert(*items);
      if (!item) return std::nullopt;
      // Dimensions are prepended, so the outermost comes first. Example: an array of arrays of
      // integers becomes int64 with dims [sequence, sequence] and the type name "int64[][]".
      item->dims.insert(item->dims.begin(), Dimension::sequence());
      item->shape = FieldShape::sequence();
      item->type_name += "[]";
      return item;
    }
    // A schema counts as structured when its type is "object" or it carries any of the four
    // keywords.
    bool structured = type == "object";
    for (std::string_view keyword : {"properties", "oneOf", "anyOf", "allOf"}) {
      structured = structured || member_of(p, keyword).has_value();
    }
    if (structured) {
      std::vector<FieldDef> fields = convert_all(collect(p));
      // A structured schema that yields no fields falls through. So {"type": "object"} with no
      // properties ends in nullopt, while an "enum" beside an empty oneOf is still typed by its
      // values.
      if (!fields.empty()) {
        schema_.structs.push_back(make_struct(std::move(fields)));
        return Conversion{
            FieldShape::scalar(), {}, "struct", FieldType::of_struct(schema_.structs.size() - 1)};
      }
    }
    // No "type" at all: the kind comes from the listed values.
    if (!type) return from_values(p);
    if (*type == "integer") return scalar(PrimitiveKind::Int64, "int64");
    if (*type == "number") return scalar(PrimitiveKind::Float64, "float64");
    if (*type == "string") return scalar(PrimitiveKind::String, "string");
    if (*type == "boolean") return scalar(PrimitiveKind::Bool, "bool");
    return std::nullopt;
  }

  static void gather_values(element p, std::vector<element>& out) {
    // Recurses into combinator elements, so nested const and enum values are pooled with the outer
    // ones.
    if (auto c = member_of(p, "const")) out.push_back(*c);
    if (auto e = member_of(p, "enum")) {
      simdjson::dom::array values;
      if (!e->get(values)) {
        for (element v : values) out.push_back(v);
      }
    }
    for (std::string_view keyword : kCombinators) {
      auto list = member_of(p, keyword);
      simdjson::dom::array elements;
      if (!list || list->get(elements)) continue;
      for (element e : elements) gather_values(e, out);
    }
  }

  // The kind all the values of "const", "enum" and the combinators share, nulls aside.
  static std::optional<Conversion> from_values(element p) {
    std::vector<element> values;
    gather_values(p, values);
    // Example: values [1, 2.5, null] clear integers but keep numbers, giving float64. Values [1,
    // "a"] clear every flag, giving nullopt, and values that are only nulls leave any false.
    bool any = false, integers = true, numbers = true, strings = true, booleans = true;
    for (element v : values) {
      const element_type t = v.type();
      if (t == element_type::NULL_VALUE) continue;
      any = true;
      const bool integer = t == element_type::INT64 || t == element_type::UINT64;
      integers = integers && integer;
      numbers = numbers && (integer || t == element_type::DOUBLE);
      strings = strings && t == element_type::STRING;
      booleans = booleans && t == element_type::BOOL;
    }
    if (!any) return std::nullopt;
    if (integers) return scalar(PrimitiveKind::Int64, "int64");
    if (numbers) return scalar(PrimitiveKind::Float64, "float64");
    if (strings) return scalar(PrimitiveKind::String, "string");
    if (booleans) return scalar(PrimitiveKind::Bool, "bool");
    return std::nullopt;
  }

  MessageSchema schema_;
};

// All of an empty span returns true, so empty input counts as blank as well.
bool blank(std::span<const std::uint8_t> data) {
  return std::all_of(data.begin(), data.end(), [](std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  });
}

}  // namespace

DecodeResult<MessageSchema> parse_json_schema(std::span<const std::uint8_t> schema_data) {
  if (blank(schema_data)) {
    MessageSchema empty;
    // One empty struct, with root left at its default index 0.
    empty.structs.push_back(StructDef{});
    return empty;
  }
  simdjson::dom::parser parser;
  auto document = base::parse_json_document(
      parser, {reinterpret_cast<const char*>(schema_data.data()), schema_data.size()});
  if (!document) {
    // The reader's error text is kept as the failure's description.
    return std::unexpected(DecodeFailure(DecodeFailure::Kind::Json, std::move(document.error())));
  }
  return Builder().finish_root(*document);
}

}  // namespace dravik::schema
