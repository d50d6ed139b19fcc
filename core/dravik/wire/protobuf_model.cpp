/*
 * Turns a message descriptor into a schema model plus a parallel table of wire facts per struct.
 * The Builder walks the type graph depth first from the root. Each newly built message takes the
 * next index in both `schema.structs` and `structs` before its fields are built, so the two
 * vectors stay the same length. Types outside any recursion are memoised and shared by every field
 * that names them. Types in or reaching a cycle are expanded afresh at each depth, and
 * `enclosing_` counts their copies on the current path so the recursion cut and the struct cap end
 * the walk.
 */
#include "dravik/wire/protobuf_model.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace dravik::wire {

namespace {

namespace pb = google::protobuf;
using schema::FieldDef;
using schema::FieldShape;
using schema::FieldType;
using schema::PrimitiveKind;

// Field numbers below this are looked up in a table; protobuf numbers are usually small.
constexpr std::uint32_t kDenseNumbers = 256;

struct Kind {
  ProtoWire wire;
  PrimitiveKind primitive;
};

// Message and group fields return Message with a Bool primitive that `build` never reads: it gives
// those members a struct type or Bytes instead. Enums come out as plain int32 varints.
Kind kind_of(const pb::FieldDescriptor& field) {
  using T = pb::FieldDescriptor;
  switch (field.type()) {
    case T::TYPE_INT32:
    case T::TYPE_ENUM:
      return {ProtoWire::Int32, PrimitiveKind::Int32};
    case T::TYPE_SINT32:
      return {ProtoWire::SInt32, PrimitiveKind::Int32};
    case T::TYPE_SFIXED32:
      return {ProtoWire::SFixed32, PrimitiveKind::Int32};
    case T::TYPE_INT64:
      return {ProtoWire::Int64, PrimitiveKind::Int64};
    case T::TYPE_SINT64:
      return {ProtoWire::SInt64, PrimitiveKind::Int64};
    case T::TYPE_SFIXED64:
      return {ProtoWire::SFixed64, PrimitiveKind::Int64};
    case T::TYPE_UINT32:
      return {ProtoWire::UInt32, PrimitiveKind::UInt32};
    case T::TYPE_FIXED32:
      return {ProtoWire::Fixed32, PrimitiveKind::UInt32};
    case T::TYPE_UINT64:
      return {ProtoWire::UInt64, PrimitiveKind::UInt64};
    case T::TYPE_FIXED64:
      return {ProtoWire::Fixed64, PrimitiveKind::UInt64};
    case T::TYPE_FLOAT:
      return {ProtoWire::Float, PrimitiveKind::Float32};
    case T::TYPE_DOUBLE:
      return {ProtoWire::Double, PrimitiveKind::Float64};
    case T::TYPE_BOOL:
      return {ProtoWire::Bool, PrimitiveKind::Bool};
    case T::TYPE_STRING:
      return {ProtoWire::String, PrimitiveKind::String};
    case T::TYPE_BYTES:
      return {ProtoWire::Bytes, PrimitiveKind::Bytes};
    case T::TYPE_MESSAGE:
    case T::TYPE_GROUP:
      break;
  }
  return {ProtoWire::Message, PrimitiveKind::Bool};
}

class Builder {
 public:
  // `protobuf_model` makes a new Builder per call, so the memo and model start empty and the root
  // takes struct index 0.
  DecodeResult<ProtoModel> run(const pb::Descriptor& root) {
    DRAVIK_TRY_ASSIGN(out_.schema.root, build(root));
    return std::move(out_);
  }

 private:
  // Whether `d` reaches a message type that encloses itself (`d` included). Such types expand
  // differently at each depth, so they are not shared between members.
  bool touches_recursion(const pb::Descriptor* d) {
    // Cached per descriptor, because `build` asks once for every field that names a message type.
    if (auto it = touches_.find(d); it != touches_.end()) return it->second;
    std::unordered_set<const pb::Descriptor*> seen;
    std::vector<const pb::Descriptor*> stack{d};
    bool touches = false;
    // For each field edge at → next, the walk counts a cycle when next leads back to at. For
    // example, with message Node { Node child = 1; }, at and next are both Node and `reaches`
    // returns true at once. The search stops at the first such edge.
    while (!stack.empty() && !touches) {
      const pb::Descriptor* at = stack.back();
      stack.pop_back();
      if (!seen.insert(at).second) continue;
      for (int k = 0; k < at->field_count(); ++k) {
        const pb::Descriptor* next = at->field(k)->message_type();
        if (next == nullptr) continue;
        if (reaches(next, at)) touches = true;
        stack.push_back(next);
      }
    }
    touches_[d] = touches;
    return touches;
  }

  // Whether `to` is reachable from `from` through message fields.
  static bool reaches(const pb::Descriptor* from, const pb::Descriptor* to) {
    std::unordered_set<const pb::Descriptor*> seen;
    std::vector<const pb::Descriptor*> stack{from};
    while (!stack.empty()) {
      const pb::Descriptor* at = stack.back();
      stack.pop_back();
      // `from == to` is tested before the type is marked seen, so a type with a field of its own
      // type reaches itself.
      if (at == to) return true;
      if (!seen.insert(at).second) continue;
      for (int k = 0; k < at->field_count(); ++k) {
        if (const pb::Descriptor* next = at->field(k)->message_type()) stack.push_back(next);
      }
    }
    return false;
  }

  DecodeResult<std::size_t> build(const pb::Descriptor& d) {
    // Only shared types use the memo. A recursive type gets a fresh struct at each depth, since
    // its cut falls at a different place in each copy.
    const bool shared = !touches_recursion(&d);
    if (shared) {
      if (auto it = memo_.find(&d); it != memo_.end()) return it->second;
    }
    // The cap is checked before a new index is taken, so the model never holds more than
    // kMaxProtobufStructs structs. Memo hits take no new index and are never refused.
    if (out_.schema.structs.size() >= kMaxProtobufStructs) {
      return std::unexpected(
          DecodeFailure::decode("the protobuf type " + d.full_name() + " expands to more than " +
                                std::to_string(kMaxProtobufStructs) + " structs"));
    }
    const std::size_t index = out_.schema.structs.size();
    out_.schema.structs.emplace_back();
    out_.structs.emplace_back();
    out_.schema.structs[index].name = d.full_name();
    // Recording the memo before the fields are built is harmless: a shared type never reaches
    // itself, so no nested build can read its half-filled entry.
    if (shared) memo_.emplace(&d, index);
    const bool map_entry = d.options().map_entry();

    ++enclosing_[&d];
    std::vector<FieldDef> fields;
    std::vector<ProtoMember> members;
    std::vector<std::vector<std::uint32_t>> oneofs;
    std::unordered_map<const pb::OneofDescriptor*, std::uint32_t> oneof_of;
    for (int k = 0; k < d.field_count(); ++k) {
      const pb::FieldDescriptor& f = *d.field(k);
      FieldDef def;
      def.name = f.name();
      def.member_id = static_cast<std::uint32_t>(f.number());
      ProtoMember member;
      member.number = static_cast<std::uint32_t>(f.number());
      member.repeated = f.is_repeated();
      // Map entries always carry a key and a value; the runtime gives defaults for missing ones.
      member.presence = !map_entry && !f.is_repeated() && f.has_presence();
      // `real_containing_oneof` leaves out the one-member oneof that proto3 `optional` creates.
      // `oneofs` holds field positions k, which equal member indices because `fields` and
      // `members` grow together. `member.oneof` stores group index + 1, so two oneofs give members
      // the values 1 and 2, and 0 means none.
      if (const pb::OneofDescriptor* group = f.real_containing_oneof()) {
        auto [it, added] = oneof_of.emplace(group, static_cast<std::uint32_t>(oneofs.size()));
        if (added) oneofs.emplace_back();
        oneofs[it->second].push_back(static_cast<std::uint32_t>(k));
        member.oneof = it->second + 1;
      }
      def.optional = member.presence;
      const Kind kind = kind_of(f);
      member.wire = kind.wire;
      if (kind.wire == ProtoWire::Message) {
        const pb::Descriptor& nested = *f.message_type();
        def.type_name = nested.full_name();
        // Groups are refused on the wire, and a message nested past the recursion bound is not
        // expanded: either member keeps a type (bytes) so the model stays whole.
        if (f.type() == pb::FieldDescriptor::TYPE_GROUP ||
            enclosing_[&nested] >= kMaxProtobufRecursion) {
          member.wire = ProtoWire::Bytes;
          def.ty = FieldType::of(PrimitiveKind::Bytes);
        } else {
          member.map = f.is_map();
          auto nested_index = build(nested);
          if (!nested_index) {
            // The count is undone on failure as well, so `enclosing_` always matches the path that
            // is still being built.
            --enclosing_[&d];
            return std::unexpected(std::move(nested_index).error());
          }
          def.ty = FieldType::of_struct(*nested_index);
        }
      } else {
        def.type_name = f.type_name();
        def.ty = FieldType::of(kind.primitive);
      }
      if (f.is_repeated()) {
        def.shape = FieldShape::sequence();
        def.dims.push_back(schema::Dimension::sequence());
      }
      fields.push_back(std::move(def));
      members.push_back(member);
    }
    --enclosing_[&d];

    ProtoStruct& ps = out_.structs[index];
    std::uint32_t dense_size = 0;
    // Only members below index UINT16_MAX get dense slots, because the slot stores index + 1 in 16
    // bits.
    for (std::size_t i = 0; i < members.size() && i < UINT16_MAX; ++i) {
      const ProtoMember& m = members[i];
      if (m.number < kDenseNumbers) dense_size = std::max(dense_size, m.number + 1);
    }
    // Example: members numbered 1, 2 and 300 give `dense` = {0, 1, 2} and `sparse` = {(300, 2)}.
    ps.dense.assign(dense_size, 0);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].number < kDenseNumbers && i < UINT16_MAX) {
        ps.dense[members[i].number] = static_cast<std::uint16_t>(i + 1);
      } else {
        ps.sparse.emplace_back(members[i].number, static_cast<std::uint32_t>(i));
      }
    }
    // `find` uses a binary search on `sparse`, which needs it sorted by number.
    std::sort(ps.sparse.begin(), ps.sparse.end());
    ps.members = std::move(members);
    ps.oneofs = std::move(oneofs);
    out_.schema.structs[index].fields = std::move(fields);
    return index;
  }

  ProtoModel out_;
  std::unordered_map<const pb::Descriptor*, std::size_t> memo_;
  std::unordered_map<const pb::Descriptor*, bool> touches_;
  std::unordered_map<const pb::Descriptor*, int> enclosing_;  // on the current build path
};

}  // namespace

std::int64_t ProtoStruct::find(std::uint32_t number) const noexcept {
  // A dense slot of 0 gives -1. For example, with `dense` = {0, 1, 2}, `find(0)` is -1 and
  // `find(2)` is 1.
  if (number < dense.size()) return static_cast<std::int64_t>(dense[number]) - 1;
  auto it =
      std::lower_bound(sparse.begin(), sparse.end(), std::make_pair(number, std::uint32_t{0}));
  if (it == sparse.end() || it->first != number) return -1;
  return it->second;
}

DecodeResult<ProtoModel> protobuf_model(const pb::Descriptor& root) { return Builder().run(root); }

}  // namespace dravik::wire
