/*
 * Splits a protobuf payload into per-member chains of byte ranges, and supplies the wire helpers a
 * decoder applies to those ranges. `open_message` is the entry point. It records in a Frame where
 * this message's part of each Scratch vector begins and grows `slots` by one per member. `scan`
 * appends an Entry for each occurrence of a known member and links it onto that member's Slot
 * chain in wire order. Then `settle_map` collapses repeated map keys and `choose` appends a Choice
 * for each oneof. The shown code only appends to `entries`, `slots` and `choices`, so a Frame's
 * offsets stay valid while later messages are opened.
 */
#include "dravik/wire/protobuf_scan.hpp"

#include <algorithm>

namespace dravik::wire::proto {

namespace {

using wire::ScalarValue;

// The wire type of an entry a map's repeated key took out of its member's chain.
constexpr std::uint8_t kDropped = 0xff;

// Each thread gets its own buffers, and a thread's later calls reuse them along with their
// capacity.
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
    // The key packs number << 3 | wire type. For example, key 0x12 gives field 2 with wire type 2.
    // Numbers must lie between 1 and 2^29 − 1.
    const auto wire = static_cast<std::uint8_t>(key & 7);
    const std::uint64_t number = key >> 3;
    if (number == 0 || number > 0x1fffffff) {
      return ScanFault{{}, "field number " + std::to_string(number) + " is out of range"};
    }
    const std::int64_t member = ps.find(static_cast<std::uint32_t>(number));
    std::string_view name;
    if (member >= 0) name = fields[static_cast<std::size_t>(member)].name;
    // For value wire types the entry starts at the value's first byte. The kLen case moves `start`
    // past the length prefix, so the entry covers only the payload.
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
        // Comparing against `end - pos` rather than computing `pos + width` keeps the check from
        // overflowing.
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
        // The length is checked against the bytes left before it is added, so a huge length faults
        // instead of wrapping `pos`.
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
    // Unknown fields are skipped only after their value has been stepped over, so a malformed
    // unknown field still faults.
    if (member < 0) continue;  // unknown: stepped over

    const ProtoMember& m = ps.members[static_cast<std::size_t>(member)];
    const std::uint8_t want = wire_type_of(m.wire);
    // A repeated scalar may arrive packed as one length-delimited run. For example, repeated int32
    // arrives with wire type 2 while 0 is expected, and is accepted. Such an entry keeps wire
    // kLen, which is how `repeated_count` tells a packed run from a single value. A repeated
    // string already expects kLen and is never treated as packed.
    const bool packed = m.repeated && wire == kLen && want != kLen;
    if (wire != want && !packed) {
      return ScanFault{name, std::string("has wire type ") + wire_type_name(wire) + ", expected " +
                                 wire_type_name(want)};
    }
    // Entry indices are uint32, and kNone ends each chain, so the number of entries must stay
    // below it.
    if (scratch.entries.size() >= kNone) return ScanFault{name, "too many fields"};
    const auto at = static_cast<std::uint32_t>(scratch.entries.size());
    // The new entry ends its chain. The previous last entry of the slot links to it, so every
    // chain runs in wire order with ascending indices.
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
  // One Choice is appended per oneof, even when none of its members appear, so `choices` lines up
  // with `ps.oneofs`. Example trace: members a, b and c with last entries 3, 7 and 5. a wins
  // first. b's 7 > 3 makes b the winner with cut 3. c's 5 is not above 7 but beats cut 3, so the
  // result is winner b, cut 5: the latest entry among the losing members.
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

// The key of the map entry message `e` (struct `entry_index`): its last field 1, or the key
// kind's zero when it has none. False when the entry does not read, which its decoding reports.
bool map_key(const ProtoModel& model, std::size_t entry_index, const std::uint8_t* data,
             const Entry& e, MapKey& out) {
  const ProtoStruct& ps = model.structs[entry_index];
  // The key is field 1 of the entry struct. An entry type without a field 1 makes every entry
  // unreadable.
  const std::int64_t k = ps.find(1);
  if (k < 0) return false;
  const ProtoWire kw = ps.members[static_cast<std::size_t>(k)].wire;
  const std::uint8_t want = wire_type_of(kw);
  out.number = 0;
  out.text = {};
  std::size_t pos = e.begin;
  // Every field of the entry is walked, and each field 1 overwrites `out`, so the last key in the
  // entry is the one used.
  while (pos < e.end) {
    std::uint64_t tag = 0;
    if (!read_varint(data, pos, e.end, tag)) return false;
    const auto wire = static_cast<std::uint8_t>(tag & 7);
    const bool is_key = (tag >> 3) == 1;
    if (is_key && wire != want) return false;
    std::uint64_t v = 0;
    switch (wire) {
      case kVarint:
        if (!read_varint(data, pos, e.end, v)) return false;
        if (is_key) {
          // Only the bits the key's kind keeps tell keys apart.
          const bool narrow =
              kw == ProtoWire::Int32 || kw == ProtoWire::UInt32 || kw == ProtoWire::SInt32;
          // For example, an int32 key of -1 may be written as ten sign-extended bytes
          // (0xffffffffffffffff) or as five bytes (0xffffffff). Masking both to 32 bits makes them
          // the same key.
          out.number = kw == ProtoWire::Bool ? (v != 0 ? 1 : 0) : narrow ? v & 0xffffffffu : v;
        }
        break;
      case kI64:
      case kI32: {
        const std::size_t width = wire == kI64 ? 8 : 4;
        if (e.end - pos < width) return false;
        if (is_key) {
          out.number = 0;
          for (std::size_t b = 0; b < width; ++b) {
            // Fixed-width keys are assembled little-endian, as the wire stores them.
            out.number |= static_cast<std::uint64_t>(data[pos + b]) << (8 * b);
          }
        }
        pos += width;
        break;
      }
      case kLen:
        if (!read_varint(data, pos, e.end, v) || v > e.end - pos) return false;
        if (is_key) {
          // The text is a view into `data`; nothing is copied.
          out.text = {reinterpret_cast<const char*>(data + pos), static_cast<std::size_t>(v)};
        }
        pos += static_cast<std::size_t>(v);
        break;
      default:
        // Groups and invalid wire types make the entry unreadable.
        return false;
    }
  }
  return true;
}

// Leaves one entry per key in the map member whose occurrences `slot` chains: the first entry of
// each key takes the bytes of its last, and the later ones leave the chain. A map with an entry
// that does not read is left whole, for its decoding to report.
void settle_map(const ProtoModel& model, std::size_t entry_index, const std::uint8_t* data,
                Slot& slot, Scratch& scratch) {
  std::vector<MapKey>& keys = scratch.map_keys;
  keys.clear();
  for (std::uint32_t at = slot.first; at != kNone; at = scratch.entries[at].next) {
    // The ordinal is the entry's position in the chain. It keeps equal keys in wire order after
    // the sort.
    MapKey key{0, {}, static_cast<std::uint32_t>(keys.size()), at};
    // One unreadable entry leaves the chain and count untouched.
    if (!map_key(model, entry_index, data, scratch.entries[at], key)) return;
    keys.push_back(key);
  }
  // Ordinals make the order total, so an unstable sort (which allocates nothing) will do.
  std::sort(keys.begin(), keys.end(), [](const MapKey& a, const MapKey& b) {
    if (a.number != b.number) return a.number < b.number;
    if (a.text != b.text) return a.text < b.text;
    return a.ordinal < b.ordinal;
  });
  bool repeats = false;
  // Runs of equal keys sit together after the sort. Numeric keys carry empty text and string keys
  // carry number 0, so comparing both fields separates every key. Example: keys a, b, a at
  // ordinals 0, 1, 2 form the runs {a0, a2} and {b1}.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    while (j < keys.size() && keys[j].number == keys[i].number && keys[j].text == keys[i].text) {
      ++j;
    }
    if (j - i > 1) {
      repeats = true;
      Entry& first = scratch.entries[keys[i].entry];
      const Entry& last = scratch.entries[keys[j - 1].entry];
      // The first occurrence takes the bytes of the last, so the last value wins while the key
      // keeps its first position. In the example, entry a0 now holds a2's bytes and a2 is dropped.
      first.begin = last.begin;
      first.end = last.end;
      for (std::size_t r = i + 1; r < j; ++r) scratch.entries[keys[r].entry].wire = kDropped;
    }
    i = j;
  }
  // Without repeats the chain is already one entry per key.
  if (!repeats) return;
  // Entries along the chain ascend, so relinking in place keeps the first-occurrence order.
  std::uint32_t prev = kNone;
  slot.count = 0;
  for (std::uint32_t at = slot.first; at != kNone;) {
    const std::uint32_t next = scratch.entries[at].next;
    if (scratch.entries[at].wire != kDropped) {
      if (prev != kNone) scratch.entries[prev].next = at;
      prev = at;
      ++slot.count;
    }
    at = next;
  }
  // The first entry of each run is never dropped, so `prev` is a real entry here.
  scratch.entries[prev].next = kNone;
  slot.last = prev;
}

}  // namespace

Scratch& thread_scratch() { return tls_scratch; }

std::optional<ScanFault> open_message(const ProtoModel& model, std::size_t index,
                                      const std::uint8_t* data, std::size_t begin, std::size_t end,
                                      std::uint32_t more, Scratch& scratch, Frame& frame) {
  frame = Frame{scratch.entries.size(), scratch.slots.size(), scratch.choices.size()};
  // The new slots belong to this struct's members, starting at `frame.slot0`.
  scratch.slots.resize(frame.slot0 + model.schema.structs[index].fields.size());
  std::optional<ScanFault> fault = scan(model, index, data, begin, end, frame.slot0, scratch);
  // `more` chains further occurrences of the same message field. They are scanned into the same
  // slots, so their members join the chains after the first range's entries, as a merge of the
  // occurrences requires.
  while (!fault && more != kNone) {
    const Entry e = scratch.entries[more];  // copied: the scan grows the vector
    fault = scan(model, index, data, e.begin, e.end, frame.slot0, scratch);
    more = e.next;
  }
  if (fault) return fault;
  const ProtoStruct& ps = model.structs[index];
  for (std::size_t k = 0; k < ps.members.size(); ++k) {
    Slot& slot = scratch.slots[frame.slot0 + k];
    // A map with at most one entry has no repeated key to settle.
    if (ps.members[k].map && slot.count > 1) {
      settle_map(model, model.schema.structs[index].fields[k].ty.struct_index, data, slot, scratch);
    }
  }
  // Oneofs are settled after maps, once every chain is final.
  choose(ps, frame.slot0, scratch);
  return std::nullopt;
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

// Bool and every integer kind except the fixed-width ones fall to the default and use varints.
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
      // Example: -1 sent as a ten-byte varint is 0xffffffffffffffff. Truncated to 0xffffffff and
      // read as signed, it becomes -1.
      return ScalarValue::of_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    case ProtoWire::Int64:
      return ScalarValue::of_int(static_cast<std::int64_t>(v));
    case ProtoWire::UInt32:
      return ScalarValue::of_uint(static_cast<std::uint32_t>(v));
    case ProtoWire::SInt32: {
      const auto u = static_cast<std::uint32_t>(v);
      // Zigzag decoding: u = 3 gives 1 ^ 0xffffffff = -2, and u = 4 gives 2 ^ 0 = 2.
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

// Each byte without the continuation bit ends one varint. For example, bytes 0x96 0x01 0x05 hold
// 2. A run that ends mid-varint counts that partial value as one more element, so 0x96 0x01 0x80
// also gives 2.
std::uint64_t packed_varints(const std::uint8_t* data, const Entry& e) {
  std::uint64_t n = 0;
  for (std::size_t p = e.begin; p < e.end; ++p) n += (data[p] & 0x80) == 0;
  if (e.end > e.begin && (data[e.end - 1] & 0x80) != 0) ++n;
  return n;
}

// Entries that are not kLen hold one value each. Packed runs count varints by their end bytes and
// fixed values by width.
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
