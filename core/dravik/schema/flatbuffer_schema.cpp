/*
 * Turns a binary FlatBuffers reflection schema into two parallel results: the ordinary message
 * model that types the columns, and per-struct layout records (vtable slots, struct offsets,
 * defaults, union tags) for the decoder. `parse_flatbuffer_schema` copies the bytes to an aligned
 * buffer, verifies them, and hands the schema to `Builder`. `Builder::build` works in three steps:
 * it sizes every object first, then converts every object's members, then picks the root. Union
 * enums become extra model structs appended after the objects, on first use, through a per-enum
 * cache. Every failure is a Decode failure whose text starts with "invalid FlatBuffers schema: ".
 */
#include "dravik/schema/flatbuffer_schema.hpp"

#include <flatbuffers/reflection_generated.h>
#include <flatbuffers/verifier.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravik/base/text.hpp"

namespace dravik::schema {

namespace {

namespace rf = reflection;
using Kind = FlatbufferField::Kind;

// Returns a bare `std::unexpected`, so the same helper serves every `DecodeResult` and
// `DecodeStatus` in this file.
std::unexpected<DecodeFailure> schema_error(const std::string& what) {
  return std::unexpected(DecodeFailure::decode("invalid FlatBuffers schema: " + what));
}

// The name of a reflection object or enum; the verifier made sure it is there.
std::string name_of(const flatbuffers::String* name) {
  return name == nullptr ? std::string() : name->str();
}

// Non-scalar types (String, Obj, Union, Vector, Array and the rest) yield no value, which sends
// `element` on to its switch. A union tag (UType) reads as the same unsigned byte as UByte.
std::optional<Scalar> scalar_of_base(rf::BaseType base) {
  switch (base) {
    case rf::Bool:
      return Scalar::Bool;
    case rf::Byte:
      return Scalar::Int8;
    case rf::UType:
    case rf::UByte:
      return Scalar::UInt8;
    case rf::Short:
      return Scalar::Int16;
    case rf::UShort:
      return Scalar::UInt16;
    case rf::Int:
      return Scalar::Int32;
    case rf::UInt:
      return Scalar::UInt32;
    case rf::Long:
      return Scalar::Int64;
    case rf::ULong:
      return Scalar::UInt64;
    case rf::Float:
      return Scalar::Float32;
    case rf::Double:
      return Scalar::Float64;
    default:
      return std::nullopt;
  }
}

// Every size a struct may hold; far above what flatc writes, low enough that offsets plus sizes
// never overflow 32 bits.
constexpr std::uint32_t kMaxStructBytes = 1U << 24;

// Holds the model under construction. `model_.schema.structs` and `model_.structs` are always
// grown together so index k means the same struct in both.
class Builder {
 public:
  Builder(const rf::Schema& schema, std::string_view schema_name)
      : schema_(schema), schema_name_(schema_name) {}

  // Members are converted only after the first loop has filled every object's is_struct, bytesize
  // and minalign, because a member referring to a later object reads those values through
  // `element` and `check_struct_member`.
  DecodeResult<FlatbufferModel> build() {
    const auto* objects = schema_.objects();
    const std::size_t count = objects->size();
    model_.schema.structs.resize(count);
    model_.structs.resize(count);
    // One cache slot per enum of the schema, all `kNone` until `union_struct` makes that enum's
    // model struct.
    union_structs_.assign(schema_.enums() == nullptr ? 0 : schema_.enums()->size(), kNone);
    for (std::size_t k = 0; k < count; ++k) {
      const rf::Object* object = objects->Get(static_cast<flatbuffers::uoffset_t>(k));
      FlatbufferStruct& info = model_.structs[k];
      info.is_struct = object->is_struct();
      // A negative bytesize clamps to 0, which the check below then rejects for structs. minalign
      // clamps to at least 1, so it can pass the power-of-two test.
      info.bytesize = static_cast<std::uint32_t>(std::max(object->bytesize(), 0));
      info.minalign = static_cast<std::uint32_t>(std::max(object->minalign(), 1));
      model_.schema.structs[k].name = name_of(object->name());
      // The alignment must be a power of two no larger than 16. For example, minalign 8 gives 8 &
      // 7 = 0 and passes, while 12 gives 12 & 11 = 8 and fails. Tables are not checked here
      // because they have no inline size.
      if (info.is_struct && (info.bytesize == 0 || info.bytesize > kMaxStructBytes ||
                             info.minalign > 16 || (info.minalign & (info.minalign - 1)) != 0)) {
        return schema_error("struct " + base::quote(model_.schema.structs[k].name) +
                            " has a size of " + std::to_string(object->bytesize()) +
                            " bytes and an alignment of " + std::to_string(object->minalign()));
      }
    }
    // This pass can append union model structs, so once it ends `model_.structs` may hold more
    // entries than there are objects.
    for (std::size_t k = 0; k < count; ++k) {
      DRAVIK_TRY(members(k, *objects->Get(static_cast<flatbuffers::uoffset_t>(k))));
    }
    DRAVIK_TRY_ASSIGN(model_.schema.root, root());
    // The root is read as a table through its vtable, so a struct root is refused.
    if (model_.structs[model_.schema.root].is_struct) {
      return schema_error("its root type " +
                          base::quote(model_.schema.structs[model_.schema.root].name) +
                          " is a struct, not a table");
    }
    return std::move(model_);
  }

 private:
  // Marks an enum whose union model struct has not been made yet.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Looks for the root in three ways: by pointer identity among the listed objects, then by the
  // root table's name, and finally, when neither matches or no root is declared, by a table called
  // `schema_name`.
  DecodeResult<std::size_t> root() const {
    const auto* objects = schema_.objects();
    if (const rf::Object* root = schema_.root_table()) {
      for (std::size_t k = 0; k < objects->size(); ++k) {
        if (objects->Get(static_cast<flatbuffers::uoffset_t>(k)) == root) return k;
      }
      // The verifier allows a root table that is not one of the listed objects; its name finds
      // the listed one.
      const std::string name = name_of(root->name());
      for (std::size_t k = 0; k < objects->size(); ++k) {
        if (model_.schema.structs[k].name == name) return k;
      }
    }
    std::string tables;
    // Only objects are scanned, not union model structs, and struct objects are skipped. The error
    // lists every table name, comma-separated, in object order.
    for (std::size_t k = 0; k < objects->size(); ++k) {
      if (model_.structs[k].is_struct) continue;
      if (model_.schema.structs[k].name == schema_name_) return k;
      if (!tables.empty()) tables += ", ";
      tables += base::quote(model_.schema.structs[k].name);
    }
    return schema_error("it names no root table and holds no table named " +
                        base::quote(schema_name_) + " (tables: [" + tables + "])");
  }

  // The common prefix of member errors, e.g. `field "pos" of "Robot"`.
  std::string member_text(std::size_t object, const rf::Field& f) const {
    return "field " + base::quote(name_of(f.name())) + " of " +
           base::quote(model_.schema.structs[object].name);
  }

  DecodeResult<std::size_t> object_index(std::int32_t index, std::size_t object,
                                         const rf::Field& f) const {
    // A negative index, or one at or past the model's current struct count, names no struct.
    if (index < 0 || static_cast<std::size_t>(index) >= model_.structs.size()) {
      return schema_error(member_text(object, f) + " refers to object #" + std::to_string(index) +
                          ", which the schema does not define");
    }
    return static_cast<std::size_t>(index);
  }

  // The model struct of the union enum `index`, made on first use.
  DecodeResult<std::size_t> union_struct(std::int32_t index, std::size_t object,
                                         const rf::Field& f) {
    const auto* enums = schema_.enums();
    if (index < 0 || enums == nullptr || static_cast<std::size_t>(index) >= enums->size()) {
      return schema_error(member_text(object, f) + " refers to enum #" + std::to_string(index) +
                          ", which the schema does not define");
    }
    // A second field that uses the same union enum reuses the model struct made the first time.
    if (union_structs_[index] != kNone) return union_structs_[index];
    const rf::Enum* e = enums->Get(static_cast<flatbuffers::uoffset_t>(index));
    StructDef def;
    def.name = name_of(e->name());
    FlatbufferStruct info;
    info.is_union = true;
    // Member 0 is the tag. Its layout entry is a default-constructed placeholder, pushed only so
    // that `info.fields` stays parallel to `def.fields`.
    FieldDef tag;
    tag.name = "type";
    tag.type_name = "uint8";
    tag.ty = FieldType::of(PrimitiveKind::UInt8);
    def.fields.push_back(std::move(tag));
    info.fields.push_back({});
    for (const rf::EnumVal* v : *e->values()) {
      // The existing comment marks value 0 as NONE. Tags must fit in one byte, so only 1..255
      // become variants, and `tags[k]` records the tag of `fields[k + 1]`.
      if (v->value() == 0) continue;  // NONE
      if (v->value() < 0 || v->value() > 255) {
        return schema_error("union " + base::quote(def.name) + " has a variant tagged " +
                            std::to_string(v->value()) + ", outside 1..255");
      }
      FieldDef variant;
      variant.name = name_of(v->name());
      variant.optional = true;
      FlatbufferField where;
      const rf::Type* type = v->union_type();
      // A variant without a type record is treated as Obj. Its null type then fails the target
      // check below and is reported as neither a table, a struct nor a string.
      const rf::BaseType base = type == nullptr ? rf::Obj : type->base_type();
      // A variant named "type" would collide with member 0, the tag, in the model struct.
      if (variant.name == "type") {
        return schema_error("union " + base::quote(def.name) +
                            " has a variant named \"type\", the name of its tag member");
      }
      if (base == rf::String) {
        where.kind = Kind::String;
        variant.ty = FieldType::of(PrimitiveKind::String);
        variant.type_name = "string";
      } else if (base == rf::Obj && type != nullptr && type->index() >= 0 &&
                 static_cast<std::size_t>(type->index()) < model_.structs.size()) {
        const auto target = static_cast<std::size_t>(type->index());
        where.kind = model_.structs[target].is_struct ? Kind::Struct : Kind::Table;
        where.struct_index = static_cast<std::uint32_t>(target);
        where.align = model_.structs[target].minalign;
        variant.ty = FieldType::of_struct(target);
        variant.type_name = model_.schema.structs[target].name;
      } else {
        return schema_error("union " + base::quote(def.name) + " variant " +
                            base::quote(variant.name) +
                            " is neither a table, a struct nor a string");
      }
      def.fields.push_back(std::move(variant));
      info.fields.push_back(where);
      info.tags.push_back(static_cast<std::uint8_t>(v->value()));
    }
    // An enum whose only value is NONE (0) leaves no variants.
    if (info.tags.empty()) {
      return schema_error("union " + base::quote(def.name) + " has no variants");
    }
    model_.schema.structs.push_back(std::move(def));
    model_.structs.push_back(std::move(info));
    // The new struct is the last entry, so its index is the count minus one; it is cached here for
    // later fields.
    union_structs_[index] = model_.structs.size() - 1;
    return union_structs_[index];
  }

  // Sets `def` and `where` for a value of `base` (a member's type, or a vector's or array's
  // element type) with type index `index`; `where.kind` becomes the value's kind.
  DecodeStatus element(rf::BaseType base, std::int32_t index, std::size_t object,
                       const rf::Field& f, FieldDef& def, FlatbufferField& where) {
    // For a scalar, align and element_size are both its width, e.g. 4 and 4 for Int32 and 8 and 8
    // for Float64.
    if (auto scalar = scalar_of_base(base)) {
      where.kind = Kind::Scalar;
      where.scalar = *scalar;
      where.align = static_cast<std::uint32_t>(scalar_width(*scalar));
      where.element_size = where.align;
      def.ty = FieldType::of(static_cast<PrimitiveKind>(scalar_value(*scalar)));
      // The model's type name is reflection's own base-type name.
      def.type_name = rf::EnumNameBaseType(base);
      return {};
    }
    switch (base) {
      case rf::String:
        where.kind = Kind::String;
        def.ty = FieldType::of(PrimitiveKind::String);
        def.type_name = "string";
        return {};
      case rf::Obj: {
        DRAVIK_TRY_ASSIGN(std::size_t target, object_index(index, object, f));
        const FlatbufferStruct& t = model_.structs[target];
        where.kind = t.is_struct ? Kind::Struct : Kind::Table;
        where.struct_index = static_cast<std::uint32_t>(target);
        where.align = t.minalign;
        where.element_size = t.bytesize;
        def.ty = FieldType::of_struct(target);
        def.type_name = model_.schema.structs[target].name;
        return {};
      }
      case rf::Union: {
        DRAVIK_TRY_ASSIGN(std::size_t target, union_struct(index, object, f));
        where.kind = Kind::Union;
        where.struct_index = static_cast<std::uint32_t>(target);
        def.ty = FieldType::of_struct(target);
        def.type_name = model_.schema.structs[target].name;
        return {};
      }
      // This covers the remaining base types, among them a Vector or Array element that is itself
      // a Vector, i.e. vectors of vectors.
      default:
        return schema_error(member_text(object, f) + " has type " +
                            base::quote(rf::EnumNameBaseType(base)) + ", which no column holds");
    }
  }

  DecodeStatus members(std::size_t object, const rf::Object& obj) {
    // Copied into a vector so the order can be changed without touching the verified buffer.
    std::vector<const rf::Field*> fields(obj.fields()->begin(), obj.fields()->end());
    // Reflection lists fields by name; columns follow the declaration (id) order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const rf::Field* a, const rf::Field* b) { return a->id() < b->id(); });
    const bool is_struct = model_.structs[object].is_struct;
    for (const rf::Field* f : fields) {
      const rf::Type* type = f->type();
      const rf::BaseType base = type->base_type();
      // The type is read before this check, but deprecated fields produce no model member and no
      // layout entry.
      if (f->deprecated()) continue;
      // A union's tag is its model struct's first member, not a column of its own.
      if (base == rf::UType || (base == rf::Vector && type->element() == rf::UType)) continue;
      FieldDef def;
      def.name = name_of(f->name());
      FlatbufferField where;
      where.offset = f->offset();
      if (base == rf::Vector || base == rf::Array) {
        // `element` describes the element first. Its kind is then saved as `where.element`, and
        // `where.kind` becomes Vector or Array.
        DRAVIK_TRY(element(type->element(), type->index(), object, *f, def, where));
        where.element = where.kind;
        if (base == rf::Vector) {
          if (is_struct) return schema_error(member_text(object, *f) + " is a vector in a struct");
          where.kind = Kind::Vector;
          def.shape = FieldShape::sequence();
          def.dims.push_back(Dimension::sequence());
          def.type_name = "[" + def.type_name + "]";
        } else {
          // Arrays may only appear inside structs, with scalar or struct elements, because the
          // whole array sits inline in the struct's bytes.
          if (!is_struct || (where.element != Kind::Scalar && where.element != Kind::Struct)) {
            return schema_error(member_text(object, *f) + " is an array outside a struct");
          }
          where.kind = Kind::Array;
          where.fixed_length = type->fixed_length();
          def.shape = FieldShape::array(where.fixed_length);
          def.dims.push_back(Dimension::fixed(where.fixed_length));
          def.type_name = "[" + def.type_name + ":" + std::to_string(where.fixed_length) + "]";
        }
      } else {
        DRAVIK_TRY(element(base, type->index(), object, *f, def, where));
      }
      // The tag's slot comes from a sibling field named after the member, e.g. member "pet" uses
      // "pet_type". LookupByKey searches by name, which is the order reflection lists fields in.
      if (where.kind == Kind::Union || where.element == Kind::Union) {
        const std::string tag_name = def.name + "_type";
        const rf::Field* tag = obj.fields()->LookupByKey(tag_name.c_str());
        if (tag == nullptr) {
          return schema_error(member_text(object, *f) + " is a union without its member " +
                              base::quote(tag_name));
        }
        where.type_offset = tag->offset();
      }
      if (is_struct) {
        DRAVIK_TRY(check_struct_member(object, *f, where));
      } else if (where.offset < 4 || (where.offset & 1) != 0 || where.offset > 0xFFFE) {
        return schema_error(member_text(object, *f) + " has vtable offset " +
                            std::to_string(where.offset));
      }
      // Only scalars carry defaults and the `= null` flag. Arrays are inline in a struct and never
      // absent, so they stay non-optional.
      if (where.kind == Kind::Scalar) {
        where.optional = f->optional();
        where.default_integer = f->default_integer();
        where.default_real = f->default_real();
      } else if (where.kind != Kind::Array) {
        // Strings, tables, structs and vectors are null when absent.
        def.optional = true;
      }
      // A scalar declared `= null` becomes an optional model field as well.
      def.optional = def.optional || where.optional;
      // Both pushes happen together, which keeps the layout entry at the same index as its
      // FieldDef.
      model_.schema.structs[object].fields.push_back(std::move(def));
      model_.structs[object].fields.push_back(where);
    }
    return {};
  }

  // A struct member must be a scalar, a struct or an array of them, inside the struct's bytes:
  // the decoder reads members of a struct whose whole size it checked.
  DecodeStatus check_struct_member(std::size_t object, const rf::Field& f,
                                   const FlatbufferField& where) const {
    // Sizes are computed in 64 bits so that element_size times fixed_length cannot wrap. For
    // example, an array of 3 Int32 takes 12 bytes.
    std::uint64_t size = 0;
    if (where.kind == Kind::Scalar || where.kind == Kind::Struct) {
      size = where.element_size;
    } else if (where.kind == Kind::Array) {
      size = static_cast<std::uint64_t>(where.element_size) * where.fixed_length;
    } else {
      return schema_error(member_text(object, f) + " is a string, table or union in a struct");
    }
    // Only direct self-inclusion is refused here.
    if (where.kind == Kind::Struct && where.struct_index == object) {
      return schema_error(member_text(object, f) + " is a struct that contains itself");
    }
    // For example, in a 16-byte struct, 12 bytes at offset 4 end at 16 and fit, while at offset 8
    // they end at 20 and fail.
    if (where.offset + size > model_.structs[object].bytesize) {
      return schema_error(member_text(object, f) + " runs past the end of its struct");
    }
    return {};
  }

  const rf::Schema& schema_;
  std::string_view schema_name_;
  FlatbufferModel model_;
  std::vector<std::size_t> union_structs_;  // per enum, its model struct once made
};

}  // namespace

DecodeResult<FlatbufferModel> parse_flatbuffer_schema(std::span<const std::uint8_t> schema_data,
                                                      std::string_view schema_name) {
  // Sizes at or above the library's maximum buffer size are refused before anything is copied.
  if (schema_data.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return schema_error("it holds " + std::to_string(schema_data.size()) + " bytes");
  }
  // The reflection library reads its tables through typed pointers, so the buffer must start
  // aligned as a FlatBuffer is written; a schema's bytes can sit anywhere in a file's record.
  std::vector<std::uint64_t> aligned((schema_data.size() + 7) / 8);
  // Skipping the copy for empty input keeps a possibly null source pointer out of memcpy; empty
  // bytes then fail verification.
  if (!schema_data.empty()) std::memcpy(aligned.data(), schema_data.data(), schema_data.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(aligned.data());
  flatbuffers::Verifier verifier(bytes, schema_data.size());
  if (!rf::VerifySchemaBuffer(verifier)) {
    return schema_error("the bytes are not a binary reflection schema (.bfbs)");
  }
  // Read only after verification has passed.
  const rf::Schema* schema = rf::GetSchema(bytes);
  // The check needs at least one object because `root` must find a table among them.
  if (schema->objects()->size() == 0) return schema_error("it defines no tables");
  return Builder(*schema, schema_name).build();
}

}  // namespace dravik::schema
