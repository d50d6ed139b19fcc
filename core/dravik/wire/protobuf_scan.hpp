// The first step of reading a Protocol Buffers message against its model (protobuf_model.hpp):
// where every occurrence of each member is, as borrowed positions, with each oneof settled. The
// value decoder (protobuf_wire.hpp) and the column fast path (protobuf_rows.hpp) both deliver
// members from it, so they agree on every rule of the wire form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/wire/protobuf_model.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire::proto {

enum WireType : std::uint8_t {
  kVarint = 0,
  kI64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kI32 = 5,
};

inline constexpr std::uint32_t kNone = UINT32_MAX;

// One occurrence of a known member in a message: where its value is.
struct Entry {
  std::size_t begin;  // the value (varint or fixed bytes), or a length-delimited field's content
  std::size_t end;
  std::uint32_t next;  // the member's next occurrence, or kNone
  std::uint8_t wire;
};

// Per member of the message being read: its occurrences as a chain through `Entry::next`.
struct Slot {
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

// A map entry's key, for finding repeated keys: numbers as their value, strings as their bytes.
struct MapKey {
  std::uint64_t number;
  std::string_view text;
  std::uint32_t ordinal;  // position among the map's entries
  std::uint32_t entry;
};

// The scan's storage, reused from message to message on each thread so steady-state decoding
// allocates nothing for it. Nested messages stack their entries, slots and choices above their
// parent's.
struct Scratch {
  std::vector<Entry> entries;
  std::vector<Slot> slots;
  std::vector<Choice> choices;
  std::string text;              // lossy UTF-8 conversions
  std::vector<MapKey> map_keys;  // one map's keys at a time, while its repeats are dropped

  void clear() {
    entries.clear();
    slots.clear();
    choices.clear();
  }
};

// This thread's scratch.
[[nodiscard]] Scratch& thread_scratch();

// Why a message did not scan: the member it was reading (empty when none) and what was wrong.
struct ScanFault {
  std::string_view member;
  std::string what;
};

// A message's place in the scratch: where its entries, slots and choices start.
struct Frame {
  std::size_t entry0 = 0;
  std::size_t slot0 = 0;
  std::size_t choice0 = 0;
};

// Reads a varint at `pos` (which it advances); false when it is cut off or longer than ten bytes.
inline bool read_varint(const std::uint8_t* data, std::size_t& pos, std::size_t end,
                        std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= end) return false;
    const std::uint8_t b = data[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (shift < 64 ? shift : 63);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// Scans the message of struct `index` held in data[begin, end), then the occurrences chained from
// entry `more` (merged into it: members scanned later override or extend earlier ones), and
// settles its oneofs. A map member keeps one entry per key, in the order keys first occur, each
// holding the value of the key's last entry (a map parsed from concatenated messages repeats
// keys; the last value wins, and the order is the insertion order an ordered map keeps). On success
// `frame` tells where its slots and choices are; `close` gives the scratch back either way.
[[nodiscard]] std::optional<ScanFault> open_message(const ProtoModel& model, std::size_t index,
                                                    const std::uint8_t* data, std::size_t begin,
                                                    std::size_t end, std::uint32_t more,
                                                    Scratch& scratch, Frame& frame);
inline void close_message(Scratch& scratch, const Frame& frame) {
  scratch.entries.resize(frame.entry0);
  scratch.slots.resize(frame.slot0);
  scratch.choices.resize(frame.choice0);
}

// The occurrences of member `i` of an opened message that are in force: none for a oneof member
// another one displaced, and for the oneof's winner only those after the last displacing one.
[[nodiscard]] inline Slot member_slot(const Scratch& scratch, const Frame& frame,
                                      const ProtoMember& m, std::size_t i) {
  Slot slot = scratch.slots[frame.slot0 + i];
  if (m.oneof != 0) {
    const Choice c = scratch.choices[frame.choice0 + m.oneof - 1];
    if (c.winner != i) {
      slot.count = 0;
    } else if (c.cut != kNone) {
      while (slot.first < c.cut) slot.first = scratch.entries[slot.first].next;
    }
  }
  return slot;
}

[[nodiscard]] bool is_varint(ProtoWire w);
// The wire type of one unpacked value of `w`.
[[nodiscard]] std::uint8_t wire_type_of(ProtoWire w);
// Element code of a repeated number delivered as a numeric array; Bool is not one.
[[nodiscard]] Scalar element_of(ProtoWire w);
[[nodiscard]] const char* wire_type_name(std::uint8_t w);
// A decoded varint of member wire kind `w` as its value.
[[nodiscard]] wire::ScalarValue varint_value(ProtoWire w, std::uint64_t v);
// What an absent number or bool of member wire kind `w` reads as: its zero.
[[nodiscard]] wire::ScalarValue zero_value(ProtoWire w);
// The values of repeated number member `m` across its occurrences from `slot`, packed or not;
// absent when a packed run of a fixed-width type is not a whole number of values, with `bad` set
// to that run.
[[nodiscard]] std::optional<std::uint64_t> repeated_count(const std::uint8_t* data,
                                                          const Scratch& scratch, const Slot& slot,
                                                          ProtoWire w, Entry& bad);
// Varints in a packed run: the bytes that end one. A run ending mid-varint is caught when it is
// read.
[[nodiscard]] std::uint64_t packed_varints(const std::uint8_t* data, const Entry& e);

}  // namespace dravik::wire::proto
