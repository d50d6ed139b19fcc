#include "dravik/wire/protobuf_scan.hpp"

namespace dravik::wire::proto {

namespace {

using wire::ScalarValue;

thread_local Scratch tls_scratch;

// Records every occurrence of a member of struct `index` in [begin, end) and steps over unknown
// fields. Slots for the struct's members start at `slot0`.
std::optional<ScanFault> scan(const ProtoModel& model, std::size_t index, const std::uint8_t* data,
                              std::size_t begin, std::size_t end, std::size_t slot0,
                              Scratch& scratch) {
  const ProtoStruct& ps = model.structs[index];
  const auto& fields = model.schema.structs[index].fields;
  std::size_t pos = begin;
  while (pos < end) {
    std::uint64_t key = 0;
    if (!read_varint(data, pos, end, key)) {
      return ScanFault{{}, "a field key is a cut-off or overlong varint"};
    }
    const auto wire = static_cast<std::uint8_t>(key & 7);
    const std::uint64_t number = key >> 3;
    if (number == 0 || number > 0x1fffffff) {
      return ScanFault{{}, "field number " + std::to_string(number) + " is out of range"};
    }
    const std::int64_t member = ps.find(static_cast<std::uint32_t>(number));
    std::string_view name;
    if (member >= 0) name = fields[static_cast<std::size_t>(member)].name;
    std::size_t start = pos;
    switch (wire) {
      case kVarint: {
        std::uint64_t ignored;
        if (!read_varint(data, pos, end, ignored)) {
          return ScanFault{name, "a varint is cut off or overlong"};
        }
        break;
      }
      case kI64:
      case kI32: {
        const std::size_t width = wire == kI64 ? 8 : 4;
        if (end - pos < width) return ScanFault{name, "a fixed-width value runs past the end"};
        pos += width;
        break;
      }
      case kLen: {
        std::uint64_t n = 0;
        if (!read_varint(data, pos, end, n)) {
          return ScanFault{name, "a length is a cut-off or overlong varint"};
        }
        start = pos;
        if (n > end - pos) {
          return ScanFault{name, "a length of " + std::to_string(n) + " runs past the end (" +
                                     std::to_string(end - pos) + " bytes left)"};
        }
        pos += static_cast<std::size_t>(n);
        break;
      }
      case kStartGroup:
      case kEndGroup:
        return ScanFault{name,
                         "groups are not supported (field number " + std::to_string(number) + ")"};
      default:
        return ScanFault{name, "invalid wire type " + std::to_string(wire) + " (field number " +
                                   std::to_string(number) + ")"};
    }
    if (member < 0) continue;  // unknown: stepped over

    const ProtoMember& m = ps.members[static_cast<std::size_t>(member)];
    const std::uint8_t want = wire_type_of(m.wire);
    const bool packed = m.repeated && wire == kLen && want != kLen;
    if (wire != want && !packed) {
      return ScanFault{name, std::string("has wire type ") + wire_type_name(wire) + ", expected " +
                                 wire_type_name(want)};
    }
    if (scratch.entries.size() >= kNone) return ScanFault{name, "too many fields"};
    const auto at = static_cast<std::uint32_t>(scratch.entries.size());
    scratch.entries.push_back(Entry{start, pos, kNone, wire});
    Slot& slot = scratch.slots[slot0 + static_cast<std::size_t>(member)];
    if (slot.count == 0) {
      slot.first = at;
    } else {
      scratch.entries[slot.last].next = at;
    }
    slot.last = at;
    ++slot.count;
  }
  return std::nullopt;
}

// Settles each oneof of the struct whose slots start at `slot0`. Entries are numbered in wire
// order (merged occurrences after the ones they follow), so the highest last entry is the member
// set last.
void choose(const ProtoStruct& ps, std::size_t slot0, Scratch& scratch) {
  for (const std::vector<std::uint32_t>& group : ps.oneofs) {
    Choice c;
    for (const std::uint32_t i : group) {
      const Slot& slot = scratch.slots[slot0 + i];
      if (slot.count == 0) continue;
      if (c.winner == kNone) {
        c.winner = i;
      } else if (slot.last > scratch.slots[slot0 + c.winner].last) {
        c.cut = scratch.slots[slot0 + c.winner].last;
        c.winner = i;
      } else if (c.cut == kNone || slot.last > c.cut) {
        c.cut = slot.last;
      }
    }
    scratch.choices.push_back(c);
  }
}

}  // namespace

Scratch& thread_scratch() { return tls_scratch; }

std::optional<ScanFault> open_message(const ProtoModel& model, std::size_t index,
                                      const std::uint8_t* data, std::size_t begin, std::size_t end,
                                      std::uint32_t more, Scratch& scratch, Frame& frame) {
  frame = Frame{scratch.entries.size(), scratch.slots.size(), scratch.choices.size()};
  scratch.slots.resize(frame.slot0 + model.schema.structs[index].fields.size());
  std::optional<ScanFault> fault = scan(model, index, data, begin, end, frame.slot0, scratch);
  while (!fault && more != kNone) {
    const Entry e = scratch.entries[more];  // copied: the scan grows the vector
    fault = scan(model, index, data, e.begin, e.end, frame.slot0, scratch);
    more = e.next;
  }
  if (!fault) choose(model.structs[index], frame.slot0, scratch);
  return fault;
}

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

std::uint8_t wire_type_of(ProtoWire w) {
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

Scalar element_of(ProtoWire w) {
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
    default:
      return "invalid";
  }
}

ScalarValue varint_value(ProtoWire w, std::uint64_t v) {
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
      return ScalarValue::of_uint(v);
  }
}

ScalarValue zero_value(ProtoWire w) {
  switch (w) {
    case ProtoWire::Float:
    case ProtoWire::Double:
      return ScalarValue::of_float(0);
    case ProtoWire::Bool:
      return ScalarValue::of_bool(false);
    case ProtoWire::UInt32:
    case ProtoWire::UInt64:
    case ProtoWire::Fixed32:
    case ProtoWire::Fixed64:
      return ScalarValue::of_uint(0);
    default:
      return ScalarValue::of_int(0);
  }
}

std::uint64_t packed_varints(const std::uint8_t* data, const Entry& e) {
  std::uint64_t n = 0;
  for (std::size_t p = e.begin; p < e.end; ++p) n += (data[p] & 0x80) == 0;
  if (e.end > e.begin && (data[e.end - 1] & 0x80) != 0) ++n;
  return n;
}

std::optional<std::uint64_t> repeated_count(const std::uint8_t* data, const Scratch& scratch,
                                            const Slot& slot, ProtoWire w, Entry& bad) {
  const bool var = is_varint(w);
  const std::size_t fixed = wire_type_of(w) == kI64 ? 8 : 4;
  std::uint64_t count = 0;
  for (std::uint32_t k = slot.first; k != kNone; k = scratch.entries[k].next) {
    const Entry& e = scratch.entries[k];
    if (e.wire != kLen) {
      ++count;
    } else if (var) {
      count += packed_varints(data, e);
    } else if ((e.end - e.begin) % fixed != 0) {
      bad = e;
      return std::nullopt;
    } else {
      count += (e.end - e.begin) / fixed;
    }
  }
  return count;
}

}  // namespace dravik::wire::proto
