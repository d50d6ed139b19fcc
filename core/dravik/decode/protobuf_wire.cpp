/*
 * Decodes a protobuf wire-format payload into a wire::DecodeSink, guided by a ProtoModel that maps
 * field numbers to members of the message schema. Walk handles each message in three steps. First,
 * a scan chains every occurrence of a known member into that member's slot and steps over unknown
 * fields. Then each oneof is settled to the member set last, and finally the members are delivered
 * in declaration order. The thread-local Scratch works as a stack: each message appends its
 * entries, slots and choices and cuts them back when it returns. Every delivery is charged through
 * the sink's cursor, which can stop the decode.
 */
#include "dravik/decode/protobuf_wire.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravik/decode/wire/walk.hpp"
#include "dravik/util/endian.hpp"
#include "dravik/util/utf8.hpp"

namespace dravik::decode {

namespace {

using schema::FieldDef;
using schema::MessageSchema;
using wire::Bytes;
using wire::Charge;
using wire::ScalarValue;
namespace walk = wire::walk;
using walk::SinkState;

// The low three bits of a field key, numbered as the protobuf wire format numbers them; the values
// 6 and 7 name no wire type.
enum WireType : std::uint8_t {
  kVarint = 0,
  kI64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kI32 = 5,
};

// One occurrence of a known member in a message: where its value is.
struct Entry {
  // For a length-delimited field, begin lies past the length varint, so begin..end covers the
  // content alone.
  std::size_t begin;  // the value (varint or fixed bytes), or a length-delimited field's content
  std::size_t end;
  std::uint32_t next;  // the member's next occurrence, or kNone
  // The wire type as read. For a repeated number this can be kLen, which marks a packed run.
  std::uint8_t wire;
};

// Marks the end of a chain or the absence of a member. scan refuses to record an entry at this
// index, so no real index equals it.
constexpr std::uint32_t kNone = UINT32_MAX;

// Per member of the message being read: its occurrences as a chain through `Entry::next`.
struct Slot {
  // count is 0 for an absent member, whose first and last then stay kNone. last is the occurrence
  // a singular value uses, and it is what oneof settling compares.
  std::uint32_t count = 0;
  std::uint32_t first = kNone;
  std::uint32_t last = kNone;
};

// Which member of a oneof is set: the one met last. `cut` is the last occurrence of any other
// member, which cleared whatever the winner held before it.
struct Choice {
  std::uint32_t winner = kNone;  // member index
  std::uint32_t cut = kNone;     // entry index
};

// The scan's storage, reused from message to message on each thread so steady-state decoding
// allocates nothing for it. Nested messages stack their entries, slots and choices above their
// parent's.
struct Scratch {
  // Holds the entries of every message still open, outermost first.
  std::vector<Entry> entries;
  std::vector<Slot> slots;
  std::vector<Choice> choices;
  std::string text;  // lossy UTF-8 conversions
};

// Each thread decodes with its own storage. Walk clears it before starting, so nothing from an
// earlier payload carries over.
thread_local Scratch tls_scratch;

// The kinds whose values single and numbers read as varints and convert with varint_value.
bool is_varint(ProtoWire w) {
  switch (w) {
    case ProtoWire::Int32:
    case ProtoWire::Int64:
    case ProtoWire::UInt32:
    case ProtoWire::UInt64:
    case ProtoWire::SInt32:
    case ProtoWire::SInt64:
    case ProtoWire::Bool:
      return true;
    default:
      return false;
  }
}

// The wire type of one unpacked value of `w`.
std::uint8_t wire_type_of(ProtoWire w) {
  // Any kind not listed here, including the varint kinds of is_varint, maps to kVarint.
  switch (w) {
    case ProtoWire::Fixed32:
    case ProtoWire::SFixed32:
    case ProtoWire::Float:
      return kI32;
    case ProtoWire::Fixed64:
    case ProtoWire::SFixed64:
    case ProtoWire::Double:
      return kI64;
    case ProtoWire::String:
    case ProtoWire::Bytes:
    case ProtoWire::Message:
      return kLen;
    default:
      return kVarint;
  }
}

// Element code and width of a repeated number delivered as a numeric array; Bool is not one.
Scalar element_of(ProtoWire w) {
  // Signed kinds share a signed element whatever their encoding; for example, SInt32 and SFixed32
  // both become Int32.
  switch (w) {
    case ProtoWire::Int32:
    case ProtoWire::SInt32:
    case ProtoWire::SFixed32:
      return Scalar::Int32;
    case ProtoWire::Int64:
    case ProtoWire::SInt64:
    case ProtoWire::SFixed64:
      return Scalar::Int64;
    case ProtoWire::UInt32:
    case ProtoWire::Fixed32:
      return Scalar::UInt32;
    case ProtoWire::UInt64:
    case ProtoWire::Fixed64:
      return Scalar::UInt64;
    case ProtoWire::Float:
      return Scalar::Float32;
    case ProtoWire::Double:
      return Scalar::Float64;
    default:
      return Scalar::Bool;
  }
}

// Names a wire type in error messages. Both group types read as "group", and 6 or 7 read as
// "invalid".
const char* wire_type_name(std::uint8_t w) {
  switch (w) {
    case kVarint:
      return "varint";
    case kI64:
      return "64-bit";
    case kLen:
      return "length-delimited";
    case kStartGroup:
    case kEndGroup:
      return "group";
    case kI32:
      return "32-bit";
  }
  return "invalid";
}

// One decode of one payload. The sink cursor, nesting depth and member path live here for the
// whole walk, and the scratch storage is borrowed.
class Walk {
 public:
  Walk(const ProtoModel& model, Bytes payload, wire::DecodeSink& sink, Scratch& scratch)
      : model_(model),
        schema_(model.schema),
        data_(payload.data()),
        size_(payload.size()),
        cur_(SinkState::of(sink)),
        scratch_(scratch) {
    scratch_.entries.clear();
    scratch_.slots.clear();
    scratch_.choices.clear();
  }

  // One visit for the root message is charged before it and a closing boundary after it. finish is
  // sent only when the whole payload has decoded.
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
    // The path names the member within the messages currently entered. When it comes out empty,
    // the text shows (message) in its place.
    const std::string path(path_.of(member));
    return std::unexpected(DecodeFailure::decode_in_member(
        "protobuf field '" + (path.empty() ? std::string("(message)") : path) + "': " + what));
  }

  // ---- primitive reads ------------------------------------------------------------------

  // Reads a varint at `pos` (which it advances); false when it is cut off or longer than ten
  // bytes.
  bool varint(std::size_t& pos, std::size_t end, std::uint64_t& out) const {
    // Seven bits per byte, lowest group first: bytes 0x96 0x01 give 0x16 | (1 << 7) = 150. At most
    // ten bytes are read, and bits past the 64th are lost.
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos >= end) return false;
      const std::uint8_t b = data_[pos++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << (shift < 64 ? shift : 63);
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    // Ten bytes that all carry the continuation bit are refused as overlong.
    return false;
  }

  // ---- scan -----------------------------------------------------------------------------

  // Records every occurrence of a member of struct `index` in [begin, end) and steps over
  // unknown fields. Slots for the struct's members start at `slot0`.
  DecodeStatus scan(std::size_t index, std::size_t begin, std::size_t end, std::size_t slot0) {
    // Each field is a key followed by a value framed by its wire type. Every field is checked for
    // framing even when unknown, so a scan either reads [begin, end) to its end or fails.
    const ProtoStruct& ps = model_.structs[index];
    const auto& fields = schema_.structs[index].fields;
    std::size_t pos = begin;
    while (pos < end) {
      std::uint64_t key = 0;
      if (!varint(pos, end, key)) return fail({}, "a field key is a cut-off or overlong varint");
      // For example, key 0x12 gives wire type 2 (length-delimited) and field number 2.
      const auto wire = static_cast<std::uint8_t>(key & 7);
      const std::uint64_t number = key >> 3;
      // Protobuf field numbers run from 1 to 2^29 - 1.
      if (number == 0 || number > 0x1fffffff) {
        return fail({}, "field number " + std::to_string(number) + " is out of range");
      }
      // Negative when the number names no member of this struct.
      const std::int64_t member = ps.find(static_cast<std::uint32_t>(number));
      std::string_view name;
      if (member >= 0) name = fields[static_cast<std::size_t>(member)].name;
      std::size_t start = pos;
      switch (wire) {
        case kVarint: {
          std::uint64_t ignored;
          if (!varint(pos, end, ignored)) return fail(name, "a varint is cut off or overlong");
          break;
        }
        case kI64:
        case kI32: {
          const std::size_t width = wire == kI64 ? 8 : 4;
          // pos never passes end, so end - pos cannot wrap.
          if (end - pos < width) return fail(name, "a fixed-width value runs past the end");
          pos += width;
          break;
        }
        case kLen: {
          std::uint64_t n = 0;
          if (!varint(pos, end, n)) return fail(name, "a length is a cut-off or overlong varint");
          start = pos;
          // The length is compared against the bytes left rather than added to pos, so a huge
          // length cannot overflow the position.
          if (n > end - pos) {
            return fail(name, "a length of " + std::to_string(n) + " runs past the end (" +
                                  std::to_string(end - pos) + " bytes left)");
          }
          pos += static_cast<std::size_t>(n);
          break;
        }
        case kStartGroup:
        case kEndGroup:
          return fail(name.empty() ? std::string_view() : name,
                      "groups are not supported (field number " + std::to_string(number) + ")");
        default:
          return fail(name, "invalid wire type " + std::to_string(wire) + " (field number " +
                                std::to_string(number) + ")");
      }
      // Unknown fields are checked for framing but not recorded.
      if (member < 0) continue;  // unknown: stepped over

      const ProtoMember& m = ps.members[static_cast<std::size_t>(member)];
      const std::uint8_t want = wire_type_of(m.wire);
      // A repeated number or bool may arrive as one length-delimited run of values. Repeated
      // strings, bytes and messages are already length-delimited, so they never count as packed.
      const bool packed = m.repeated && wire == kLen && want != kLen;
      if (wire != want && !packed) {
        return fail(name, std::string("has wire type ") + wire_type_name(wire) + ", expected " +
                              wire_type_name(want));
      }
      const Entry e{start, pos, kNone, wire};
      // Keeps every entry index below the kNone sentinel.
      if (scratch_.entries.size() >= kNone) return fail(name, "too many fields");
      const auto at = static_cast<std::uint32_t>(scratch_.entries.size());
      scratch_.entries.push_back(e);
      // Occurrences join the member's chain in the order they are met, so every chain runs in
      // ascending entry order.
      Slot& slot = scratch_.slots[slot0 + static_cast<std::size_t>(member)];
      if (slot.count == 0) {
        slot.first = at;
      } else {
        scratch_.entries[slot.last].next = at;
      }
      slot.last = at;
      ++slot.count;
    }
    return {};
  }

  // ---- delivery -------------------------------------------------------------------------

  // The message of struct `index` held in [begin, end), followed by the occurrences chained from
  // entry `more` (merged into it: members scanned later override or extend earlier ones): every
  // member in declaration order.
  DecodeStatus message(std::size_t index, std::size_t begin, std::size_t end,
                       std::uint32_t more = kNone) {
    // Saves the scratch sizes, then scans this message's bytes and each chained occurrence from
    // `more` into the same slots. A message field that appears twice on the wire therefore reads
    // as one message whose later fields win. Whether or not decoding failed, the scratch is cut
    // back to the saved sizes, which leaves the parent's entries, slots and choices at the indices
    // it holds.
    const auto& fields = schema_.structs[index].fields;
    const std::size_t entry0 = scratch_.entries.size();
    const std::size_t slot0 = scratch_.slots.size();
    const std::size_t choice0 = scratch_.choices.size();
    scratch_.slots.resize(slot0 + fields.size());
    DecodeStatus status = scan(index, begin, end, slot0);
    while (status && more != kNone) {
      const Entry e = scratch_.entries[more];  // copied: the scan grows the vector
      status = scan(index, e.begin, e.end, slot0);
      more = e.next;
    }
    if (status) {
      choose(model_.structs[index], slot0);
      status = members(index, slot0, choice0);
    }
    scratch_.entries.resize(entry0);
    scratch_.slots.resize(slot0);
    scratch_.choices.resize(choice0);
    return status;
  }

  // Settles each oneof of the struct whose slots start at `slot0`. Entries are numbered in wire
  // order (merged occurrences after the ones they follow), so the highest last entry is the
  // member set last.
  void choose(const ProtoStruct& ps, std::size_t slot0) {
    // One choice is pushed per oneof, set or not, so choice0 + oneof - 1 always finds it. Example:
    // members with last entries 3, 7 and 5. Member 0 wins first, then member 1 wins with cut 3,
    // then 5 > 3 moves the cut to 5. Member 1 therefore keeps only its entries after entry 5.
    for (const std::vector<std::uint32_t>& group : ps.oneofs) {
      Choice c;
      for (const std::uint32_t i : group) {
        const Slot& slot = scratch_.slots[slot0 + i];
        if (slot.count == 0) continue;
        if (c.winner == kNone) {
          c.winner = i;
        } else if (slot.last > scratch_.slots[slot0 + c.winner].last) {
          c.cut = scratch_.slots[slot0 + c.winner].last;
          c.winner = i;
        } else if (c.cut == kNone || slot.last > c.cut) {
          c.cut = slot.last;
        }
      }
      scratch_.choices.push_back(c);
    }
  }

  DecodeStatus members(std::size_t index, std::size_t slot0, std::size_t choice0) {
    const auto& fields = schema_.structs[index].fields;
    const ProtoStruct& ps = model_.structs[index];
    // One visit per declared member, charged before any member is delivered.
    DRAVIK_TRY(cur_.charge(Charge::visits(fields.size())));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldDef& f = fields[i];
      // A member the sink does not select is neither decoded nor delivered, but its boundary is
      // still charged.
      if (cur_.paths && !cur_.sink->selects(path_.of(f.name), f.name)) {
        DRAVIK_TRY(cur_.charge(Charge::boundary()));
        continue;
      }
      const ProtoMember& m = ps.members[i];
      Slot slot = scratch_.slots[slot0 + i];  // copied: nested messages grow the vector
      if (m.oneof != 0) {
        // Oneof numbers start at 1; 0 means the member belongs to no oneof.
        const Choice c = scratch_.choices[choice0 + m.oneof - 1];
        if (c.winner != i) {
          slot.count = 0;  // displaced by a member set later
        } else if (c.cut != kNone) {
          while (slot.first < c.cut) slot.first = scratch_.entries[slot.first].next;
        }
      }
      if (m.repeated) {
        DRAVIK_TRY(repeated(f, m, slot));
      } else if (slot.count != 0 && m.wire == ProtoWire::Message) {
        // Every occurrence, merged as Protobuf merges a message field that appears again.
        const Entry first = scratch_.entries[slot.first];
        DRAVIK_TRY(nested(f, f.name, first.begin, first.end, first.next));
      } else if (slot.count != 0) {
        // A singular scalar, string or bytes member takes its last occurrence.
        DRAVIK_TRY(single(f, m, scratch_.entries[slot.last], f.name));
      } else if (!m.presence) {
        DRAVIK_TRY(default_value(f, m));
      }
      DRAVIK_TRY(cur_.charge(Charge::boundary()));
    }
    return {};
  }

  // List elements pass an empty name and so get no path. Without path tracking, no value gets a
  // path.
  std::string_view value_path(std::string_view name) {
    return cur_.paths && !name.empty() ? path_.of(name) : std::string_view();
  }

  void emit(std::string_view name, ScalarValue v) { cur_.sink->scalar(value_path(name), name, v); }

  // One value of member `f` from occurrence `e` (not packed), delivered under `name` (empty for
  // list elements).
  DecodeStatus single(const FieldDef& f, const ProtoMember& m, const Entry& e,
                      std::string_view name) {
    std::size_t pos = e.begin;
    std::uint64_t v = 0;
    if (is_varint(m.wire)) {
      (void)varint(pos, e.end, v);  // checked by the scan
      emit(name, varint_value(m.wire, v));
      return {};
    }
    // The scan checked the wire type and the width, so the fixed-width reads below stay inside the
    // entry.
    switch (m.wire) {
      case ProtoWire::Fixed32:
        emit(name, ScalarValue::of_uint(util::load_le<std::uint32_t>(data_ + pos)));
        return {};
      case ProtoWire::SFixed32:
        emit(name, ScalarValue::of_int(util::load_le<std::int32_t>(data_ + pos)));
        return {};
      case ProtoWire::Float:
        emit(name, ScalarValue::of_float(util::load_le<float>(data_ + pos)));
        return {};
      case ProtoWire::Fixed64:
        emit(name, ScalarValue::of_uint(util::load_le<std::uint64_t>(data_ + pos)));
        return {};
      case ProtoWire::SFixed64:
        emit(name, ScalarValue::of_int(util::load_le<std::int64_t>(data_ + pos)));
        return {};
      case ProtoWire::Double:
        emit(name, ScalarValue::of_float(util::load_le<double>(data_ + pos)));
        return {};
      case ProtoWire::String: {
        std::string_view text(reinterpret_cast<const char*>(data_ + e.begin), e.end - e.begin);
        // Invalid UTF-8 is replaced through a lossy conversion into the reused scratch buffer;
        // valid text goes to the sink straight from the payload.
        if (!util::is_valid_utf8(text)) {
          scratch_.text.clear();
          util::append_utf8_lossy(scratch_.text, text);
          text = scratch_.text;
        }
        cur_.sink->string(value_path(name), name, text);
        return {};
      }
      case ProtoWire::Bytes:
        cur_.sink->bytes(value_path(name), name, Bytes(data_ + e.begin, e.end - e.begin));
        return {};
      case ProtoWire::Message:
        return nested(f, name, e.begin, e.end);
      // Kinds not handled above deliver nothing.
      default:
        return {};
    }
  }

  // Int32 keeps the low 32 bits, so -1 sent as a ten-byte varint still reads as -1. The SInt kinds
  // undo zigzag encoding: 3 gives (3 >> 1) ^ -1 = -2, and 4 gives 2.
  static ScalarValue varint_value(ProtoWire w, std::uint64_t v) {
    switch (w) {
      case ProtoWire::Int32:
        return ScalarValue::of_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
      case ProtoWire::Int64:
        return ScalarValue::of_int(static_cast<std::int64_t>(v));
      case ProtoWire::UInt32:
        return ScalarValue::of_uint(static_cast<std::uint32_t>(v));
      case ProtoWire::SInt32: {
        const auto u = static_cast<std::uint32_t>(v);
        return ScalarValue::of_int(static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))));
      }
      case ProtoWire::SInt64:
        return ScalarValue::of_int(static_cast<std::int64_t>((v >> 1) ^ (0ull - (v & 1))));
      case ProtoWire::Bool:
        return ScalarValue::of_bool(v != 0);
      default:
        // UInt64 and any other kind not named above read as unsigned.
        return ScalarValue::of_uint(v);
    }
  }

  // The nesting level is entered before begin_struct is sent. The path and the depth are restored
  // even when the inner message fails, and only then does the failure propagate, without an
  // end_struct.
  DecodeStatus nested(const FieldDef& f, std::string_view name, std::size_t begin,
                      std::size_t end, std::uint32_t more = kNone) {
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

  // An absent message is decoded from zero bytes, so each of its members in turn gets its own
  // default or nothing.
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
        return nested(f, name, 0, 0);
      case ProtoWire::Float:
      case ProtoWire::Double:
        emit(name, ScalarValue::of_float(0));
        return {};
      case ProtoWire::Bool:
        emit(name, ScalarValue::of_bool(false));
        return {};
      case ProtoWire::UInt32:
      case ProtoWire::UInt64:
      case ProtoWire::Fixed32:
      case ProtoWire::Fixed64:
        emit(name, ScalarValue::of_uint(0));
        return {};
      default:
        // The remaining kinds default to a signed 0.
        emit(name, ScalarValue::of_int(0));
        return {};
    }
  }

  // ---- repeated members -----------------------------------------------------------------

  DecodeStatus repeated(const FieldDef& f, const ProtoMember& m, const Slot& slot) {
    const std::uint8_t want = wire_type_of(m.wire);
    // Numbers other than bool go out as one numeric array. Bools, strings, bytes and messages
    // become a list under the member's path.
    if (want != kLen && m.wire != ProtoWire::Bool) return numbers(f, m, slot);
    const std::size_t old = path_.push(f.name);
    DecodeStatus status = list(f, m, slot);
    path_.pop(old);
    return status;
  }

  // Strings, bytes, messages and bools: one list element per value.
  DecodeStatus list(const FieldDef& f, const ProtoMember& m, const Slot& slot) {
    // Each entry holds one value, except a packed bool run, which is counted value by value.
    std::uint64_t count = slot.count;
    if (m.wire == ProtoWire::Bool) {
      count = 0;
      for (std::uint32_t k = slot.first; k != kNone; k = scratch_.entries[k].next) {
        const Entry& e = scratch_.entries[k];
        count += e.wire == kLen ? packed_varints(e) : 1;
      }
    }
    // The list is charged, with the count it announces, before the nesting level is entered or
    // begin_list is sent.
    DRAVIK_TRY(cur_.charge(Charge::list_precheck(count)));
    DRAVIK_TRY(cur_.charge(Charge::visits(count)));
    DRAVIK_TRY(nesting_.enter());
    cur_.sink->begin_list(f.name, count);
    DecodeStatus status;
    for (std::uint32_t k = slot.first; k != kNone && status; k = scratch_.entries[k].next) {
      const Entry e = scratch_.entries[k];  // copied: nested messages grow the vector
      if (m.wire == ProtoWire::Bool && e.wire == kLen) {
        std::size_t pos = e.begin;
        while (pos < e.end) {
          std::uint64_t v = 0;
          if (!varint(pos, e.end, v)) {
            status = fail({}, "a packed varint is cut off or overlong");
            break;
          }
          emit({}, ScalarValue::of_bool(v != 0));
        }
      } else {
        status = single(f, m, e, {});
      }
      // One boundary is charged per entry, so a packed bool run is charged once.
      if (status) status = cur_.charge(Charge::boundary());
    }
    // The nesting level is left before a failure propagates; end_list is sent only on success.
    nesting_.leave();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_list();
    return {};
  }

  // Varints in a packed run: the bytes that end one. A run ending mid-varint is caught when
  // it is read.
  std::uint64_t packed_varints(const Entry& e) const {
    // Counts the bytes without the continuation bit, so the run 01 96 01 ends two varints. A run
    // whose last byte continues counts one more value, so the read fails on that value instead of
    // silently dropping it.
    std::uint64_t n = 0;
    for (std::size_t p = e.begin; p < e.end; ++p) n += (data_[p] & 0x80) == 0;
    if (e.end > e.begin && (data_[e.end - 1] & 0x80) != 0) ++n;
    return n;
  }

  // Repeated numbers, packed or not, as one little-endian numeric array.
  DecodeStatus numbers(const FieldDef& f, const ProtoMember& m, const Slot& slot) {
    const Scalar element = element_of(m.wire);
    const std::size_t width = scalar_width(element);
    const bool var = is_varint(m.wire);
    const std::size_t fixed = wire_type_of(m.wire) == kI64 ? 8 : 4;
    std::uint64_t count = 0;
    for (std::uint32_t k = slot.first; k != kNone; k = scratch_.entries[k].next) {
      const Entry& e = scratch_.entries[k];
      if (e.wire != kLen) {
        ++count;
      } else if (var) {
        count += packed_varints(e);
      } else {
        // A packed fixed-width run must split evenly; for example, 10 bytes of a 4-byte kind fail.
        if ((e.end - e.begin) % fixed != 0) {
          return fail(f.name, "a packed run of " + std::to_string(e.end - e.begin) +
                                  " bytes is not a whole number of " + std::to_string(fixed) +
                                  "-byte values");
        }
        count += (e.end - e.begin) / fixed;
      }
    }
    // The array is charged before its buffer is allocated, and the buffer is sized at exactly
    // count times width.
    DRAVIK_TRY(cur_.charge(Charge::numeric_array(count, width, f.name.size())));
    DRAVIK_TRY(cur_.charge(Charge::visits(1)));
    std::string out(count * width, '\0');
    char* w = out.data();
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
      if (var) {
        std::size_t pos = e.begin;
        const std::size_t values = e.wire == kLen ? packed_varints(e) : 1;
        for (std::size_t k = 0; k < values; ++k) {
          std::uint64_t v = 0;
          // Reached by a packed run whose last varint is cut off, which packed_varints counted as
          // a value.
          if (!varint(pos, e.end, v)) return fail(f.name, "a packed varint is cut off or overlong");
          put(varint_value(m.wire, v));
        }
      } else if (e.wire != kLen) {
        // Fixed-width values are copied as they lie in the payload, which keeps the wire's
        // little-endian byte order.
        std::memcpy(w, data_ + e.begin, width);
        w += width;
      } else {
        std::memcpy(w, data_ + e.begin, e.end - e.begin);
        w += e.end - e.begin;
      }
    }
    // The buffer is moved into the sink rather than copied.
    cur_.sink->numeric_array_owned(value_path(f.name), f.name, element, std::move(out));
    return {};
  }

  const ProtoModel& model_;
  const MessageSchema& schema_;
  const std::uint8_t* data_;
  std::size_t size_;
  SinkState cur_;
  Scratch& scratch_;
  // Depth counter, entered and left around every struct and list.
  walk::Nesting nesting_;
  // The member path; push returns the mark that pop restores.
  walk::MemberPath path_;
};

}  // namespace

ProtobufWireDecoder::ProtobufWireDecoder(ProtoModel model) : model_(std::move(model)) {}

DecodeStatus ProtobufWireDecoder::decode(Bytes payload, wire::DecodeSink& sink) const {
  // Each call builds a fresh Walk over the calling thread's scratch, so the decoder keeps no state
  // between calls.
  Walk walk(model_, payload, sink, tls_scratch);
  return walk.root();
}

// Runs a full decode into a StatisticsSink. A failed decode returns its failure and no statistics.
DecodeResult<wire::DecodeStatistics> ProtobufWireDecoder::statistics(Bytes payload) const {
  wire::StatisticsSink sink;
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::decode
