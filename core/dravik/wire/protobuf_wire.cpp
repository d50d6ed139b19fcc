/*
 * Decodes one Protocol Buffers payload into a DecodeSink by walking the model. For each message it
 * asks the scan where every member's occurrences are, then delivers the struct's members in
 * declaration order from those positions. Walk carries the payload, the sink state, the member
 * path, the nesting count and this thread's Scratch. Each nested message's frame is stacked on the
 * Scratch above its parent's and trimmed off again by close_message. Singular members come from
 * their last occurrence and singular messages from all their occurrences merged; repeated numbers
 * become one numeric array and every other repeated member a list.
 */
#include "dravik/wire/protobuf_wire.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/base/endian.hpp"
#include "dravik/base/utf8.hpp"
#include "dravik/wire/protobuf_scan.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire {

namespace {

using schema::FieldDef;
using schema::MessageSchema;
using wire::Bytes;
using wire::Charge;
using wire::ScalarValue;
namespace walk = wire::walk;
using walk::SinkState;

using proto::Entry;
using proto::Frame;
using proto::kI64;
using proto::kLen;
using proto::kNone;
using proto::Scratch;
using proto::Slot;

// Holds one payload's decode state; it is built for each decode call and used once through root().
class Walk {
 public:
  Walk(const ProtoModel& model, Bytes payload, wire::DecodeSink& sink, Scratch& scratch)
      : model_(model),
        schema_(model.schema),
        data_(payload.data()),
        size_(payload.size()),
        cur_(SinkState::of(sink)),
        scratch_(scratch) {
    // Starts the thread's scratch empty, so the root message's frame stacks from zero whatever an
    // earlier payload on this thread left in it.
    scratch_.clear();
  }

  // Charges a visit for the root and checks that the schema names a root struct. It then delivers
  // the whole payload [0, size) as that message and charges the closing boundary; finish() is
  // reached only when every step succeeded.
  DecodeStatus root() {
    DRAVIK_TRY(cur_.charge(Charge::visits(1)));
    if (schema_.root >= schema_.structs.size()) return walk::missing_struct();
    DRAVIK_TRY(message(schema_.root, 0, size_));
    DRAVIK_TRY(cur_.charge(Charge::boundary()));
    cur_.sink->finish();
    return {};
  }

 private:
  // ---- failures -------------------------------------------------------------------------

  std::unexpected<DecodeFailure> fail(std::string_view member, const std::string& what) {
    // When the path comes out empty the text names "(message)" instead, so a fault outside any
    // named member still says where it is.
    const std::string path(path_.of(member));
    return std::unexpected(DecodeFailure::decode_in_member(
        "protobuf field '" + (path.empty() ? std::string("(message)") : path) + "': " + what));
  }

  // Reads a varint at `pos` (which it advances); false when it is cut off or overlong.
  bool varint(std::size_t& pos, std::size_t end, std::uint64_t& out) const {
    return proto::read_varint(data_, pos, end, out);
  }

  // ---- delivery -------------------------------------------------------------------------

  // The message of struct `index` held in [begin, end), followed by the occurrences chained from
  // entry `more` (merged into it: members scanned later override or extend earlier ones): every
  // member in declaration order.
  DecodeStatus message(std::size_t index, std::size_t begin, std::size_t end,
                       std::uint32_t more = kNone) {
    Frame frame;
    DecodeStatus status;
    // A scan fault is reported under the member it names, prefixed by the current path; the
    // members are walked only when the scan succeeded.
    if (auto fault = proto::open_message(model_, index, data_, begin, end, more, scratch_, frame)) {
      status = fail(fault->member, fault->what);
    } else {
      status = members(index, frame);
    }
    // Runs on both branches, so a failure at any depth still trims the scratch back to this
    // message's frame and leaves the parent's entries where its own frame expects them.
    proto::close_message(scratch_, frame);
    return status;
  }

  DecodeStatus members(std::size_t index, const Frame& frame) {
    const auto& fields = schema_.structs[index].fields;
    const ProtoStruct& ps = model_.structs[index];
    // One visit per field, charged before any field is delivered.
    DRAVIK_TRY(cur_.charge(Charge::visits(fields.size())));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldDef& f = fields[i];
      // An unselected member delivers nothing, not even its default, but its boundary is still
      // charged.
      if (cur_.paths && !cur_.sink->selects(path_.of(f.name), f.name)) {
        DRAVIK_TRY(cur_.charge(Charge::boundary()));
        continue;
      }
      const ProtoMember& m = ps.members[i];
      // Copied: nested messages grow the scratch.
      const Slot slot = proto::member_slot(scratch_, frame, m, i);
      // Repeated members go to repeated(), and a singular message with occurrences merges them
      // all. Any other singular member with occurrences takes its last one. An absent member
      // without presence reads as its default, and one with presence is left out.
      if (m.repeated) {
        DRAVIK_TRY(repeated(f, m, slot));
      } else if (slot.count != 0 && m.wire == ProtoWire::Message) {
        // Every occurrence, merged as Protobuf merges a message field that appears again.
        const Entry first = scratch_.entries[slot.first];
        // `first` is copied before the call for the same reason as the slot. The chain from its
        // `next` is passed as `more`, so later occurrences merge into the first.
        DRAVIK_TRY(nested(f, f.name, first.begin, first.end, first.next));
      } else if (slot.count != 0) {
        DRAVIK_TRY(single(f, m, scratch_.entries[slot.last], f.name));
      } else if (!m.presence) {
        DRAVIK_TRY(default_value(f, m));
      }
      DRAVIK_TRY(cur_.charge(Charge::boundary()));
    }
    return {};
  }

  std::string_view value_path(std::string_view name) {
    // Paths are built only when the sink asked for them; list elements, which have an empty name,
    // get none.
    return cur_.paths && !name.empty() ? path_.of(name) : std::string_view();
  }

  void emit(std::string_view name, ScalarValue v) { cur_.sink->scalar(value_path(name), name, v); }

  // One value of member `f` from occurrence `e` (not packed), delivered under `name` (empty for
  // list elements).
  DecodeStatus single(const FieldDef& f, const ProtoMember& m, const Entry& e,
                      std::string_view name) {
    // Fixed-width values are loaded little-endian straight from e.begin, with no length check
    // here, as for the varint.
    std::size_t pos = e.begin;
    std::uint64_t v = 0;
    if (proto::is_varint(m.wire)) {
      (void)varint(pos, e.end, v);  // checked by the scan
      emit(name, proto::varint_value(m.wire, v));
      return {};
    }
    switch (m.wire) {
      case ProtoWire::Fixed32:
        emit(name, ScalarValue::of_uint(base::load_le<std::uint32_t>(data_ + pos)));
        return {};
      case ProtoWire::SFixed32:
        emit(name, ScalarValue::of_int(base::load_le<std::int32_t>(data_ + pos)));
        return {};
      case ProtoWire::Float:
        emit(name, ScalarValue::of_float(base::load_le<float>(data_ + pos)));
        return {};
      case ProtoWire::Fixed64:
        emit(name, ScalarValue::of_uint(base::load_le<std::uint64_t>(data_ + pos)));
        return {};
      case ProtoWire::SFixed64:
        emit(name, ScalarValue::of_int(base::load_le<std::int64_t>(data_ + pos)));
        return {};
      case ProtoWire::Double:
        emit(name, ScalarValue::of_float(base::load_le<double>(data_ + pos)));
        return {};
      case ProtoWire::String: {
        // Content that is not valid UTF-8 is replaced by a lossy copy in scratch_.text, so the
        // string handed to the sink is valid UTF-8; that view lasts until the next conversion.
        std::string_view text(reinterpret_cast<const char*>(data_ + e.begin), e.end - e.begin);
        if (!base::is_valid_utf8(text)) {
          scratch_.text.clear();
          base::append_utf8_lossy(scratch_.text, text);
          text = scratch_.text;
        }
        cur_.sink->string(value_path(name), name, text);
        return {};
      }
      case ProtoWire::Bytes:
        cur_.sink->bytes(value_path(name), name, Bytes(data_ + e.begin, e.end - e.begin));
        return {};
      case ProtoWire::Message:
        // Reached for list elements: each occurrence is its own message, with no chain to merge.
        return nested(f, name, e.begin, e.end);
      default:
        return {};
    }
  }

  DecodeStatus nested(const FieldDef& f, std::string_view name, std::size_t begin, std::size_t end,
                      std::uint32_t more = kNone) {
    // Enters one nesting level and pushes `name` onto the path before decoding. Both are undone
    // before the result is looked at, so a failure leaves them balanced; end_struct is sent only
    // on success.
    const std::size_t index = f.ty.struct_index;
    if (index >= schema_.structs.size()) return walk::missing_struct();
    DRAVIK_TRY(nesting_.enter());
    cur_.sink->begin_struct(name);
    const std::size_t old = path_.push(name);
    DecodeStatus status = message(index, begin, end, more);
    path_.pop(old);
    nesting_.leave();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_struct();
    return {};
  }

  DecodeStatus default_value(const FieldDef& f, const ProtoMember& m) {
    const std::string_view name = f.name;
    switch (m.wire) {
      case ProtoWire::String:
        cur_.sink->string(value_path(name), name, {});
        return {};
      case ProtoWire::Bytes:
        cur_.sink->bytes(value_path(name), name, {});
        return {};
      case ProtoWire::Message:
        // An empty range scans to no occurrences, so every member of the nested message reads as
        // absent in turn, giving a message of defaults.
        return nested(f, name, 0, 0);
      default:
        emit(name, proto::zero_value(m.wire));
        return {};
    }
  }

  // ---- repeated members -----------------------------------------------------------------

  DecodeStatus repeated(const FieldDef& f, const ProtoMember& m, const Slot& slot) {
    // `want` is the wire type of one unpacked value. Bool is a varint but not a numeric-array
    // element, so it is delivered as a list, like strings, bytes and messages.
    const std::uint8_t want = proto::wire_type_of(m.wire);
    if (want != kLen && m.wire != ProtoWire::Bool) return numbers(f, m, slot);
    // Pushed so that failures inside the list are named under this member.
    const std::size_t old = path_.push(f.name);
    DecodeStatus status = list(f, m, slot);
    path_.pop(old);
    return status;
  }

  // Strings, bytes, messages and bools: one list element per value.
  DecodeStatus list(const FieldDef& f, const ProtoMember& m, const Slot& slot) {
    // Strings, bytes and messages give one element per occurrence. A bool occurrence may be a
    // packed run, counted by its varint-ending bytes: a packed run 01 00 01 plus one unpacked bool
    // gives 3 + 1 = 4 elements.
    std::uint64_t count = slot.count;
    if (m.wire == ProtoWire::Bool) {
      count = 0;
      for (std::uint32_t k = slot.first; k != kNone; k = scratch_.entries[k].next) {
        const Entry& e = scratch_.entries[k];
        count += e.wire == kLen ? packed_varints(e) : 1;
      }
    }
    // Both charges come before begin_list, so a sink that refuses the count never sees a list
    // opened.
    DRAVIK_TRY(cur_.charge(Charge::list_precheck(count)));
    DRAVIK_TRY(cur_.charge(Charge::visits(count)));
    DRAVIK_TRY(nesting_.enter());
    cur_.sink->begin_list(f.name, count);
    DecodeStatus status;
    // Stops at the first failure; the nesting level is then left and the status returned without
    // end_list.
    for (std::uint32_t k = slot.first; k != kNone && status; k = scratch_.entries[k].next) {
      const Entry e = scratch_.entries[k];  // copied: nested messages grow the vector
      if (m.wire == ProtoWire::Bool && e.wire == kLen) {
        std::size_t pos = e.begin;
        while (pos < e.end) {
          std::uint64_t v = 0;
          // A run whose last varint is cut off was not counted by packed_varints, and it fails
          // here.
          if (!varint(pos, e.end, v)) {
            status = fail({}, "a packed varint is cut off or overlong");
            break;
          }
          emit({}, ScalarValue::of_bool(v != 0));
        }
      } else {
        status = single(f, m, e, {});
      }
      // One boundary per occurrence, so a packed run of many bools costs a single boundary.
      if (status) status = cur_.charge(Charge::boundary());
    }
    nesting_.leave();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_list();
    return {};
  }

  std::uint64_t packed_varints(const Entry& e) const { return proto::packed_varints(data_, e); }

  // Repeated numbers, packed or not, as one little-endian numeric array.
  DecodeStatus numbers(const FieldDef& f, const ProtoMember& m, const Slot& slot) {
    // `width` is the element's size in the output array. `fixed`, 8 for the 64-bit wire type and 4
    // otherwise, only names the width in the failure text.
    const Scalar element = proto::element_of(m.wire);
    const std::size_t width = scalar_width(element);
    const bool var = proto::is_varint(m.wire);
    const std::size_t fixed = proto::wire_type_of(m.wire) == kI64 ? 8 : 4;
    Entry bad{};
    // Counted over the same occurrences the loop below writes, so the buffer of count * width
    // bytes is filled exactly. A packed fixed32 run of 10 bytes instead fails as "a packed run of
    // 10 bytes is not a whole number of 4-byte values".
    const std::optional<std::uint64_t> counted =
        proto::repeated_count(data_, scratch_, slot, m.wire, bad);
    if (!counted) {
      return fail(f.name, "a packed run of " + std::to_string(bad.end - bad.begin) +
                              " bytes is not a whole number of " + std::to_string(fixed) +
                              "-byte values");
    }
    const std::uint64_t count = *counted;
    // Charged before the buffer is allocated, so a sink can refuse a huge count before any memory
    // is taken.
    DRAVIK_TRY(cur_.charge(Charge::numeric_array(count, width, f.name.size())));
    DRAVIK_TRY(cur_.charge(Charge::visits(1)));
    std::string out(count * width, '\0');
    char* w = out.data();
    // Writes one converted value at `w` and moves on by `width`; the 32-bit kinds first narrow the
    // 64-bit union member.
    auto put = [&](const ScalarValue& s) {
      switch (element) {
        case Scalar::Int32: {
          const auto x = static_cast<std::int32_t>(s.i);
          std::memcpy(w, &x, 4);
          break;
        }
        case Scalar::UInt32: {
          const auto x = static_cast<std::uint32_t>(s.u);
          std::memcpy(w, &x, 4);
          break;
        }
        case Scalar::Float32: {
          const auto x = static_cast<float>(s.f);
          std::memcpy(w, &x, 4);
          break;
        }
        default:  // 64-bit kinds: the union's bytes are the value
          std::memcpy(w, &s.i, 8);
          break;
      }
      w += width;
    };
    for (std::uint32_t k = slot.first; k != kNone; k = scratch_.entries[k].next) {
      const Entry& e = scratch_.entries[k];
      // Varint kinds decode each value and convert it by member kind: packed runs value by value,
      // and an unpacked occurrence as a single value.
      if (var) {
        std::size_t pos = e.begin;
        const std::size_t values = e.wire == kLen ? packed_varints(e) : 1;
        for (std::size_t k = 0; k < values; ++k) {
          std::uint64_t v = 0;
          if (!varint(pos, e.end, v)) return fail(f.name, "a packed varint is cut off or overlong");
          put(proto::varint_value(m.wire, v));
        }
      } else if (e.wire != kLen) {
        // An unpacked fixed-width occurrence is copied as its raw bytes, `width` of them.
        std::memcpy(w, data_ + e.begin, width);
        w += width;
      } else {
        // A packed fixed-width run is copied whole; repeated_count has already checked that it is
        // a whole number of values.
        std::memcpy(w, data_ + e.begin, e.end - e.begin);
        w += e.end - e.begin;
      }
    }
    // The buffer is moved into the sink.
    cur_.sink->numeric_array_owned(value_path(f.name), f.name, element, std::move(out));
    return {};
  }

  const ProtoModel& model_;
  const MessageSchema& schema_;
  const std::uint8_t* data_;
  std::size_t size_;
  SinkState cur_;
  // This thread's scratch: nested messages stack their frames on it, and close_message trims them
  // off.
  Scratch& scratch_;
  walk::Nesting nesting_;
  walk::MemberPath path_;
};

}  // namespace

ProtobufWireDecoder::ProtobufWireDecoder(ProtoModel model) : model_(std::move(model)) {}

DecodeStatus ProtobufWireDecoder::decode(Bytes payload, wire::DecodeSink& sink) const {
  // Each call uses a fresh Walk over this thread's scratch, which keeps decode const and gives
  // calls on different threads separate storage.
  Walk walk(model_, payload, sink, proto::thread_scratch());
  return walk.root();
}

DecodeResult<wire::DecodeStatistics> ProtobufWireDecoder::statistics(Bytes payload) const {
  wire::StatisticsSink sink;
  // Runs a full decode into a StatisticsSink and returns what it gathered, or the decode failure.
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::wire
