/*
 * Builds the nested data types, renders any type as its Arrow C data interface format string or as
 * readable text, and compares types and fields member by member. Nested types keep their item or
 * member fields in children_; format ignores them, while to_string and equality walk them
 * recursively.
 */
#include "dravik/arrow/types.hpp"

namespace dravik::arrow {

DataType DataType::struct_(std::vector<Field> fields) {
  DataType t(TypeId::Struct);
  t.children_ = std::move(fields);
  return t;
}

DataType DataType::list(Field item) {
  DataType t(TypeId::List);
  t.children_.push_back(std::move(item));
  return t;
}

DataType DataType::fixed_size_list(Field item, std::int32_t size) {
  DataType t(TypeId::FixedSizeList);
  t.children_.push_back(std::move(item));
  // Only this factory sets list_size_; format and to_string print it, so a size of 3 formats as
  // "+w:3".
  t.list_size_ = size;
  return t;
}

std::string DataType::format() const {
  switch (id_) {
    case TypeId::Boolean:
      return "b";
    case TypeId::Int8:
      return "c";
    case TypeId::Int16:
      return "s";
    case TypeId::Int32:
      return "i";
    case TypeId::Int64:
      return "l";
    case TypeId::UInt8:
      return "C";
    case TypeId::UInt16:
      return "S";
    case TypeId::UInt32:
      return "I";
    case TypeId::UInt64:
      return "L";
    case TypeId::Float32:
      return "f";
    case TypeId::Float64:
      return "g";
    case TypeId::Utf8:
      return "u";
    case TypeId::Binary:
      return "z";
    case TypeId::Struct:
      return "+s";
    case TypeId::List:
      return "+l";
    case TypeId::FixedSizeList:
      return "+w:" + std::to_string(list_size_);
  }
  // Reached only for an id outside the enumerators handled above.
  return "";
}

namespace {

void append_fields(std::string& out, const std::vector<Field>& fields) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k != 0) out += ", ";
    out += fields[k].name;
    out += ": ";
    out += fields[k].type.to_string();
    if (!fields[k].nullable) out += " not null";
  }
}

}  // namespace

std::string DataType::to_string() const {
  // Indexed by the numeric TypeId in the default case below, so the entries must follow the enum's
  // order of the flat kinds.
  static constexpr const char* kNames[] = {"bool",   "int8",   "int16",  "int32",  "int64",
                                           "uint8",  "uint16", "uint32", "uint64", "float",
                                           "double", "string", "binary"};
  std::string out;
  switch (id_) {
    case TypeId::Struct:
      // A struct with a nullable Int32 field a and a non-nullable Utf8 field b renders as
      // struct<a: int32, b: string not null>.
      out = "struct<";
      append_fields(out, children_);
      out += '>';
      break;
    case TypeId::List:
      out = "list<";
      append_fields(out, children_);
      out += '>';
      break;
    case TypeId::FixedSizeList:
      out = "fixed_size_list<";
      append_fields(out, children_);
      out += ">[" + std::to_string(list_size_) + ']';
      break;
    default:
      out = kNames[static_cast<std::size_t>(id_)];
      break;
  }
  return out;
}

bool operator==(const DataType& a, const DataType& b) {
  // list_size_ is compared for every kind, and children_ through Field equality, so nested types
  // compare recursively with names, nullability and metadata included.
  return a.id_ == b.id_ && a.list_size_ == b.list_size_ && a.children_ == b.children_;
}

bool operator==(const Field& a, const Field& b) {
  return a.name == b.name && a.nullable == b.nullable && a.type == b.type &&
         a.metadata == b.metadata;
}

std::string Schema::to_string() const {
  // One line per field, each ending in a newline; an empty schema gives an empty string.
  std::string out;
  for (const Field& f : fields) {
    out += f.name;
    out += ": ";
    out += f.type.to_string();
    if (!f.nullable) out += " not null";
    out += '\n';
  }
  return out;
}

}  // namespace dravik::arrow
