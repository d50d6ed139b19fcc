/*
 * Infers a schema model from sample payloads of a self-describing encoding. `add` decodes each
 * payload over the empty model into an `InferringSink`, which ORs kind bits into a working copy of
 * the node tree; only a successful decode replaces the stored tree. `model` hands the tree to
 * `ModelBuilder`, which types every node from its accumulated bits and appends struct definitions
 * as it goes. `decoder` rebuilds a decoder of the same concrete kind over that model.
 */
#include "dravik/wire/schema_inference.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "dravik/wire/cbor.hpp"
#include "dravik/wire/dispatch.hpp"
#include "dravik/wire/json.hpp"
#include "dravik/wire/msgpack.hpp"

namespace dravik::wire {

namespace {

using Node = SchemaInference::Node;
using schema::FieldDef;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;

// The kinds weighed when typing a scalar field; kNull and kNegative are left out, so nulls never
// change a type and a negative only refines a numeric one.
constexpr std::uint16_t kScalars = SchemaInference::kBool | SchemaInference::kInt |
                                   SchemaInference::kBigUnsigned | SchemaInference::kFloat |
                                   SchemaInference::kString | SchemaInference::kBytes;

// Records the kinds of one payload's values into a copy of the tree, so a payload that fails
// half-way leaves the real tree as it was.
class InferringSink final : public DecodeSink {
 public:
  // The stack starts with node 0, the root, open as a map; each begin_struct or begin_list pushes
  // and the matching end pops.
  explicit InferringSink(std::vector<Node>& nodes) : nodes_(nodes) { open_.push_back({0, false}); }

  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  bool wants_paths() override { return false; }
  // The sink selects every member and refuses no charge, so `add` fails only on the decoder's own
  // errors.
  bool selects_member(std::string_view, std::string_view) override { return true; }
  bool selects(std::string_view, std::string_view) override { return true; }
  bool strict_members() override { return false; }
  std::optional<DecodeAbort> charge(const Charge&) override { return std::nullopt; }
  void release_bytes(std::uint64_t) override {}

  void scalar(std::string_view, std::string_view name, ScalarValue value) override {
    std::uint16_t bits = 0;
    switch (value.kind) {
      case ScalarValue::Kind::Bool:
        bits = SchemaInference::kBool;
        break;
      case ScalarValue::Kind::Int:
        // Example: 5 and then -3 give kInt and kNegative. kNegative is what later keeps a mix that
        // includes kBigUnsigned from becoming UInt64.
        bits = SchemaInference::kInt | (value.i < 0 ? SchemaInference::kNegative : 0);
        break;
      case ScalarValue::Kind::UInt:
        // A UInt that fits int64 marks kInt, so 7 read as UInt and 7 read as Int count as the same
        // kind.
        bits = value.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? SchemaInference::kBigUnsigned
                   : SchemaInference::kInt;
        break;
      case ScalarValue::Kind::Float:
        bits = SchemaInference::kFloat;
        break;
    }
    mark(name, bits);
  }
  void time(std::string_view, std::string_view name, std::uint32_t, std::uint32_t) override {
    // A time value counts as an integer.
    mark(name, SchemaInference::kInt);
  }
  void string(std::string_view, std::string_view name, std::string_view) override {
    mark(name, SchemaInference::kString);
  }
  void null(std::string_view, std::string_view name) override {
    mark(name, SchemaInference::kNull);
  }
  void bytes(std::string_view, std::string_view name, Bytes) override {
    mark(name, SchemaInference::kBytes);
  }
  // Not delivered over the empty model, which has no numeric fields.
  void numeric_array(std::string_view, std::string_view name, Scalar, Bytes) override {
    mark(name, SchemaInference::kArray);
  }
  void numeric_array_owned(std::string_view, std::string_view name, Scalar,
                           std::string&&) override {
    mark(name, SchemaInference::kArray);
  }
  void begin_struct(std::string_view name) override {
    // The member node is marked as a map and opened, so the struct's members land under it.
    open_.push_back({mark(name, SchemaInference::kMap), false});
  }
  void end_struct() override { open_.pop_back(); }
  void begin_list(std::string_view name, std::uint64_t) override {
    // A list is opened as a list entry: every element, whatever its name, merges into the one
    // element node.
    open_.push_back({mark(name, SchemaInference::kArray), true});
  }
  void end_list() override { open_.pop_back(); }
  void finish() override {}

 private:
  struct Open {
    std::size_t node;
    bool list;
  };

  // The node a value named `name` lands on inside the open container, created when new.
  std::size_t mark(std::string_view name, std::uint16_t bits) {
    const Open top = open_.back();
    std::size_t child = 0;
    if (top.list) {
      child = nodes_[top.node].element;
      // `element` 0 means no element node yet, which is unambiguous because node 0 is the root and
      // never an element.
      if (child == 0) {
        child = nodes_.size();
        nodes_.emplace_back();
        nodes_[top.node].element = child;
      }
    } else {
      auto& index = nodes_[top.node].member_index;
      auto it = index.find(name);
      if (it == index.end()) {
        child = nodes_.size();
        nodes_.emplace_back();
        // `nodes_[top.node]` is indexed again here because `emplace_back` may reallocate and leave
        // `index` dangling. `members` keeps first-seen order, while `member_index` serves lookups.
        nodes_[top.node].members.emplace_back(std::string(name), child);
        nodes_[top.node].member_index.emplace(std::string(name), child);
      } else {
        child = it->second;
      }
    }
    // Bits only accumulate, so a path's kinds are the union over all merged payloads.
    nodes_[child].seen |= bits;
    return child;
  }

  std::vector<Node>& nodes_;
  std::vector<Open> open_;
};

// `dims` lists dimensions outermost first; `type_name` gains one "[]" per dimension.
struct Typed {
  std::vector<schema::Dimension> dims;
  std::string type_name;
  FieldType ty;
};

class ModelBuilder {
 public:
  explicit ModelBuilder(const std::vector<Node>& nodes) : nodes_(nodes) {}

  // `fields_of` pushes nested structs while it recurses, so the root is appended last and `root`
  // is the final index. An empty tree gives an empty root at index 0.
  MessageSchema build() {
    std::vector<FieldDef> fields = fields_of(nodes_[0]);
    schema::StructDef root;
    root.fields = std::move(fields);
    root.extensibility = schema::Extensibility::Final;
    model_.structs.push_back(std::move(root));
    model_.root = model_.structs.size() - 1;
    return std::move(model_);
  }

 private:
  std::vector<FieldDef> fields_of(const Node& node) {
    std::vector<FieldDef> fields;
    for (const auto& [name, child] : node.members) {
      auto typed = type_of(child);
      // A member whose kinds give no type, such as one that was only ever null, produces no field.
      if (!typed) continue;
      FieldDef f;
      f.name = name;
      f.dims = std::move(typed->dims);
      f.shape = f.dims.empty() ? schema::FieldShape::scalar() : schema::FieldShape::sequence();
      f.type_name = std::move(typed->type_name);
      f.ty = typed->ty;
      f.optional = true;
      fields.push_back(std::move(f));
    }
    return fields;
  }

  static Typed scalar(PrimitiveKind kind, std::string_view name) {
    return {{}, std::string(name), FieldType::of(kind)};
  }

  // Recursion follows the payloads' nesting, which their decoders bound.
  std::optional<Typed> type_of(std::size_t index) {
    const Node& node = nodes_[index];
    const std::uint16_t seen = node.seen;
    // The map bit takes precedence over array and scalar bits. A map whose members all lack types
    // yields no field at all, not an empty struct.
    if ((seen & SchemaInference::kMap) != 0) {
      std::vector<FieldDef> fields = fields_of(node);
      if (fields.empty()) return std::nullopt;
      schema::StructDef s;
      s.fields = std::move(fields);
      s.extensibility = schema::Extensibility::Final;
      model_.structs.push_back(std::move(s));
      return Typed{{}, "struct", FieldType::of_struct(model_.structs.size() - 1)};
    }
    if ((seen & SchemaInference::kArray) != 0) {
      // Only empty arrays were seen, so there is no element type.
      if (node.element == 0) return std::nullopt;
      auto element = type_of(node.element);
      if (!element) return std::nullopt;
      // The dimension is inserted at the front, so [[1]] types as int64[][] with the outer
      // sequence first.
      element->dims.insert(element->dims.begin(), schema::Dimension::sequence());
      element->type_name += "[]";
      return element;
    }
    const std::uint16_t scalars = seen & kScalars;
    const std::uint16_t numbers =
        SchemaInference::kInt | SchemaInference::kBigUnsigned | SchemaInference::kFloat;
    // Only nulls reach here, so there is no type.
    if (scalars == 0) return std::nullopt;
    if (scalars == SchemaInference::kBool) return scalar(PrimitiveKind::Bool, "bool");
    if (scalars == SchemaInference::kString) return scalar(PrimitiveKind::String, "string");
    if (scalars == SchemaInference::kBytes) return scalar(PrimitiveKind::Bytes, "bytes");
    if (scalars == SchemaInference::kInt) return scalar(PrimitiveKind::Int64, "int64");
    // A mix of numbers only. Example: kInt and kBigUnsigned without kNegative give UInt64, while
    // kInt and kFloat give Float64.
    if ((scalars & ~numbers) == 0) {
      const bool unsigned_only =
          (scalars & SchemaInference::kFloat) == 0 && (seen & SchemaInference::kNegative) == 0;
      if (unsigned_only) return scalar(PrimitiveKind::UInt64, "uint64");
      return scalar(PrimitiveKind::Float64, "float64");
    }
    // Any other mix, such as kInt with kString, falls back to String.
    return scalar(PrimitiveKind::String, "string");
  }

  const std::vector<Node>& nodes_;
  MessageSchema model_;
};

}  // namespace

DecodeResult<SchemaInference> SchemaInference::create(std::string_view message_encoding) {
  const MessageEncoding encoding = classify_message_encoding(message_encoding);
  if (encoding != MessageEncoding::Json && encoding != MessageEncoding::Msgpack &&
      encoding != MessageEncoding::Cbor) {
    return std::unexpected(DecodeFailure::unsupported_schema_encoding(
        "no schema, with message encoding \"" + std::string(message_encoding) + "\""));
  }
  // The decoder comes from the "jsonschema" path with an empty schema text, so it reads over the
  // empty model.
  DRAVIK_TRY_ASSIGN(BuiltDecoder built,
                    build_channel_decoder("jsonschema", message_encoding, {}, ""));
  return SchemaInference(std::move(built.decoder));
}

DecodeStatus SchemaInference::add(Bytes payload) {
  // Decoding into a copy means a failing payload leaves `nodes_` and `count_` untouched.
  std::vector<Node> nodes = nodes_;
  InferringSink sink(nodes);
  DRAVIK_TRY(decoder_->decode(payload, sink));
  nodes_ = std::move(nodes);
  ++count_;
  return {};
}

MessageSchema SchemaInference::model() const { return ModelBuilder(nodes_).build(); }

BuiltDecoder SchemaInference::decoder() const {
  auto model = std::make_shared<const MessageSchema>(this->model());
  BuiltDecoder built;
  // The new decoder matches the concrete type of the stored one. Because `create` admits only
  // JSON, MessagePack and CBOR, anything that is neither JSON nor MessagePack here is CBOR.
  if (dynamic_cast<const JsonDecoder*>(decoder_.get()) != nullptr) {
    built.decoder = std::make_shared<const JsonDecoder>(std::move(model));
  } else if (dynamic_cast<const MsgpackDecoder*>(decoder_.get()) != nullptr) {
    built.decoder = std::make_shared<const MsgpackDecoder>(std::move(model));
  } else {
    built.decoder = std::make_shared<const CborDecoder>(std::move(model));
  }
  return built;
}

}  // namespace dravik::wire
