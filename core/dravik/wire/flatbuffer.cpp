/*
 * Decodes FlatBuffers payloads against a parsed FlatbufferModel and delivers values to a
 * DecodeSink as it goes. Every offset, vtable, vector, string and inline struct is checked against
 * the buffer bounds before it is read. FlatbufferDecoder::decode builds a fresh Walk for each
 * payload. Walk::root follows the root offset into the root table, and table_members, members and
 * member then recurse through tables, inline structs, vectors and unions. Each container passes
 * through in_struct or in_list, which keep the nesting counter and member path in step with the
 * sink's begin and end calls. All per-payload state lives in the Walk: charges, depths, member
 * path, table count and the buffer for repaired UTF-8.
 */
#include "dravik/wire/flatbuffer.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "dravik/base/endian.hpp"
#include "dravik/base/utf8.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire {

namespace {

using schema::FlatbufferField;
using schema::FlatbufferModel;
using schema::FlatbufferStruct;
using Kind = FlatbufferField::Kind;
using walk::SinkState;

// The bounds of the FlatBuffers verifier's defaults: buffers below 2 GiB, tables nested at most
// 64 deep, at most a million tables per buffer. The table count also bounds the work a small
// buffer can ask for by pointing many offsets at one shared subtree.
constexpr std::uint64_t kMaxBufferBytes = 0x7FFFFFFF;
// The byte bound is checked in root, where a buffer of exactly 0x7FFFFFFF bytes is refused as
// well. The depth and table counts are checked in table_members.
constexpr std::uint32_t kMaxTableDepth = 64;
constexpr std::uint32_t kMaxTables = 1000000;

// A verified table: where it starts, and its vtable.
struct Table {
  // pos is where the table starts and vtable is the byte position of its vtable. vtable_size is
  // the vtable's length in bytes, which limits the slots that can be read.
  std::size_t pos;
  std::size_t vtable;
  std::size_t vtable_size;
};

class Walk {
 public:
  Walk(const FlatbufferModel& model, Bytes payload, DecodeSink& sink)
      : model_(model), data_(payload.data()), size_(payload.size()), cur_(SinkState::of(sink)) {}

  // The root offset sits at byte 0, so a buffer shorter than 4 bytes fails in follow. finish is
  // called only after the whole root table was delivered without failure.
  DecodeStatus root() {
    DRAVIK_TRY(cur_.charge(Charge::visits(1)));
    if (size_ >= kMaxBufferBytes) {
      return fail({},
                  "the message holds " + std::to_string(size_) + " bytes, past the 2 GiB bound");
    }
    std::size_t table = 0;
    DRAVIK_TRY(follow(0, {}, table));
    DRAVIK_TRY(table_members(model_.schema.root, table, {}));
    DRAVIK_TRY(cur_.charge(Charge::boundary()));
    cur_.sink->finish();
    return {};
  }

 private:
  // ---- failures and checked reads -------------------------------------------------------

  std::unexpected<DecodeFailure> fail(std::string_view member, const std::string& what) {
    // When path_ yields an empty path, as at the root or for a list element, the text names no
    // field.
    const std::string_view path = path_.of(member);
    std::string text = "invalid FlatBuffers message: ";
    if (!path.empty()) {
      text += "field '";
      text += path;
      text += "': ";
    }
    text += what;
    return std::unexpected(DecodeFailure::decode_in_member(std::move(text)));
  }

  // Appended to failure texts. Example: an offset at byte 24 of a 100-byte payload gives " at byte
  // 24 of 100".
  std::string at(std::size_t pos) const {
    return " at byte " + std::to_string(pos) + " of " + std::to_string(size_);
  }

  // Whether `n` bytes from `pos` lie inside the buffer.
  bool inside(std::size_t pos, std::uint64_t n) const { return pos <= size_ && n <= size_ - pos; }

  // The offset at `pos` followed: checks that it is aligned and inside, not zero and not negative
  // as a signed offset, and that it lands inside the buffer.
  DecodeStatus follow(std::size_t pos, std::string_view name, std::size_t& target) {
    // A uoffset is unsigned and nonzero and is added to its own position, so every followed offset
    // points strictly forward. No chain of offsets can therefore loop back to a table already
    // entered. Example: o = 12 at pos 4 gives target 16.
    if ((pos & 3) != 0) return fail(name, "offset misaligned" + at(pos));
    if (!inside(pos, 4)) return fail(name, "offset outside the buffer" + at(pos));
    const auto o = base::load_le<std::uint32_t>(data_ + pos);
    // Only one byte at the target is checked here; whoever reads the target checks the rest of its
    // bytes.
    if (o == 0 || o > 0x7FFFFFFF || !inside(pos + o, 1)) {
      return fail(name, "offset " + std::to_string(o) + at(pos) + " points outside the buffer");
    }
    target = pos + o;
    return {};
  }

  // The field offset (from the table's start) of the member in vtable slot `slot`; 0 when absent.
  std::size_t slot(const Table& t, std::uint32_t slot) const {
    // After its two 16-bit size words, the vtable holds one 16-bit field offset per slot, and
    // `slot` is the byte position of that entry. A vtable too short for the slot means the member
    // is absent. Example: with vtable_size 6, slot 6 needs bytes 6..7, so it yields 0.
    if (slot + 2 > t.vtable_size) return 0;
    return base::load_le<std::uint16_t>(data_ + t.vtable + slot);
  }

  // A vector's header at `pos`: its element count, with `element_size` bytes per element inside.
  DecodeStatus vector_at(std::size_t pos, std::uint64_t element_size, std::string_view name,
                         std::uint32_t& count) {
    // count comes from the buffer, so the bytes for all elements are checked before any element is
    // read. count * element_size is computed in 64 bits and cannot wrap.
    if ((pos & 3) != 0) return fail(name, "vector misaligned" + at(pos));
    if (!inside(pos, 4)) return fail(name, "vector length outside the buffer" + at(pos));
    count = base::load_le<std::uint32_t>(data_ + pos);
    if (!inside(pos + 4, count * element_size)) {
      return fail(name, "vector of " + std::to_string(count) + " elements" + at(pos) +
                            " runs past the end of the buffer");
    }
    return {};
  }

  std::string_view value_path(std::string_view name) {
    // Paths are built only when the sink asked for them. Nameless values, such as list elements,
    // get an empty path.
    return cur_.paths && !name.empty() ? path_.of(name) : std::string_view();
  }

  void emit(std::string_view name, ScalarValue v) { cur_.sink->scalar(value_path(name), name, v); }

  // Reads little-endian at `p`, whatever the host byte order; the caller has already checked that
  // the bytes lie inside. The final return is reached only for a Scalar outside the listed cases.
  static ScalarValue load(Scalar s, const std::uint8_t* p) {
    switch (s) {
      case Scalar::Bool:
        return ScalarValue::of_bool(*p != 0);
      case Scalar::Int8:
        return ScalarValue::of_int(static_cast<std::int8_t>(*p));
      case Scalar::Int16:
        return ScalarValue::of_int(base::load_le<std::int16_t>(p));
      case Scalar::Int32:
        return ScalarValue::of_int(base::load_le<std::int32_t>(p));
      case Scalar::Int64:
        return ScalarValue::of_int(base::load_le<std::int64_t>(p));
      case Scalar::UInt8:
        return ScalarValue::of_uint(*p);
      case Scalar::UInt16:
        return ScalarValue::of_uint(base::load_le<std::uint16_t>(p));
      case Scalar::UInt32:
        return ScalarValue::of_uint(base::load_le<std::uint32_t>(p));
      case Scalar::UInt64:
        return ScalarValue::of_uint(base::load_le<std::uint64_t>(p));
      case Scalar::Float32:
        return ScalarValue::of_float(base::load_le<float>(p));
      case Scalar::Float64:
        return ScalarValue::of_float(base::load_le<double>(p));
    }
    return ScalarValue::of_bool(false);
  }

  // Gives the value a non-optional scalar reads as when its slot is absent. Floats take
  // default_real, and Bool is true for any nonzero default_integer. Kinds at or after UInt8 in
  // Scalar convert default_integer to unsigned; signed kinds keep it as it is.
  static ScalarValue default_of(const FlatbufferField& f) {
    if (f.scalar == Scalar::Bool) return ScalarValue::of_bool(f.default_integer != 0);
    if (f.scalar == Scalar::Float32 || f.scalar == Scalar::Float64) {
      return ScalarValue::of_float(f.default_real);
    }
    if (f.scalar == Scalar::UInt64) {
      return ScalarValue::of_uint(static_cast<std::uint64_t>(f.default_integer));
    }
    if (f.scalar >= Scalar::UInt8) {
      return ScalarValue::of_uint(static_cast<std::uint64_t>(f.default_integer));
    }
    return ScalarValue::of_int(f.default_integer);
  }

  // ---- containers -----------------------------------------------------------------------

  // Opens a struct value under `name`; `fn` delivers its members.
  template <class Fn>
  DecodeStatus in_struct(std::string_view name, Fn&& fn) {
    // The path and nesting are restored even when `fn` fails. end_struct is sent only on success,
    // though, so after a failure the sink is left with an open begin_struct.
    DRAVIK_TRY(nesting_.enter());
    cur_.sink->begin_struct(name);
    const std::size_t old = path_.push(name);
    DecodeStatus status = fn();
    path_.pop(old);
    nesting_.leave();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_struct();
    return {};
  }

  // Opens a list of `count` values under `name`; `fn(k)` delivers element k.
  template <class Fn>
  DecodeStatus in_list(std::string_view name, std::uint64_t count, Fn&& fn) {
    // Both charges cover the whole count and are taken before begin_list, so the sink can refuse a
    // huge count read from the buffer before any element is walked. Elements stop at the first
    // failure, and each element that succeeds is followed by a boundary charge.
    DRAVIK_TRY(cur_.charge(Charge::list_precheck(count)));
    DRAVIK_TRY(cur_.charge(Charge::visits(count)));
    DRAVIK_TRY(nesting_.enter());
    cur_.sink->begin_list(name, count);
    const std::size_t old = path_.push(name);
    DecodeStatus status;
    for (std::uint64_t k = 0; k < count && status; ++k) {
      status = fn(k);
      if (status) status = cur_.charge(Charge::boundary());
    }
    path_.pop(old);
    nesting_.leave();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_list();
    return {};
  }

  // Whether member `name` is delivered; charges the boundary of one left out.
  bool selected(std::string_view name) {
    // When the sink does not track paths, every member is delivered. Otherwise the sink decides
    // from the member's full path and its name.
    return !cur_.paths || cur_.sink->selects(path_.of(name), name);
  }

  // The table at `pos` (the target of an offset), checked, then its members.
  DecodeStatus table_members(std::size_t index, std::size_t pos, std::string_view name) {
    // The count is raised before any check, so repeat visits to a table shared by several offsets
    // also count. It is never lowered during a payload.
    if (++tables_ > kMaxTables) {
      return fail(name, "the message holds more than " + std::to_string(kMaxTables) + " tables");
    }
    if (table_depth_ >= kMaxTableDepth) {
      return fail(name, "tables nest deeper than " + std::to_string(kMaxTableDepth));
    }
    if ((pos & 3) != 0) return fail(name, "table misaligned" + at(pos));
    if (!inside(pos, 4)) return fail(name, "table outside the buffer" + at(pos));
    // A table starts with a signed 32-bit value that is subtracted from its position. Example: a
    // table at 24 holding 8 has its vtable at 16, and one holding -8 has it at 32. The vtable must
    // not start before byte 0, must be 2-aligned and must fit its two size words.
    const auto back = static_cast<std::int64_t>(base::load_le<std::int32_t>(data_ + pos));
    const std::int64_t vtable = static_cast<std::int64_t>(pos) - back;
    if (vtable < 0 || (vtable & 1) != 0 || !inside(static_cast<std::size_t>(vtable), 4)) {
      return fail(name, "the vtable of the table" + at(pos) + " is misaligned or outside");
    }
    Table t{pos, static_cast<std::size_t>(vtable), 0};
    t.vtable_size = base::load_le<std::uint16_t>(data_ + t.vtable);
    // The vtable's two leading words give its own length and the table's inline size. Its length
    // must be even and at least 4, and both the vtable and the table's inline bytes must lie
    // inside the buffer before any slot is read.
    const std::size_t table_size = base::load_le<std::uint16_t>(data_ + t.vtable + 2);
    if ((t.vtable_size & 1) != 0 || t.vtable_size < 4 || !inside(t.vtable, t.vtable_size) ||
        !inside(pos, table_size)) {
      return fail(name, "the table" + at(pos) + " or its vtable runs past the end of the buffer");
    }
    // Only table depth is counted here; struct and list levels are counted by nesting_.
    ++table_depth_;
    DecodeStatus status = members(index, t);
    --table_depth_;
    return status;
  }

  DecodeStatus members(std::size_t index, const Table& t) {
    const auto& defs = model_.schema.structs[index].fields;
    const FlatbufferStruct& info = model_.structs[index];
    // Visits are charged for all fields up front, and a boundary is charged after each field,
    // selected or not.
    DRAVIK_TRY(cur_.charge(Charge::visits(defs.size())));
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const std::string_view name = defs[i].name;
      if (selected(name)) DRAVIK_TRY(member(info.fields[i], name, t));
      DRAVIK_TRY(cur_.charge(Charge::boundary()));
    }
    return {};
  }

  DecodeStatus member(const FlatbufferField& f, std::string_view name, const Table& t) {
    if (f.kind == Kind::Union) return union_member(f, name, t);
    // Inside a table, f.offset names a vtable slot, not a byte in the table.
    const std::size_t field = slot(t, f.offset);
    // An absent slot delivers the schema default only for a non-optional scalar. Absent optional
    // scalars, strings, tables, vectors and structs deliver nothing.
    if (field == 0) {
      if (f.kind == Kind::Scalar && !f.optional) emit(name, default_of(f));
      return {};
    }
    const std::size_t pos = t.pos + field;
    switch (f.kind) {
      case Kind::Scalar: {
        const std::size_t width = scalar_width(f.scalar);
        // The mask tests alignment to the scalar's width. Example: a 4-byte scalar at byte 26
        // fails, and at byte 28 passes.
        if ((pos & (width - 1)) != 0) return fail(name, "scalar misaligned" + at(pos));
        if (!inside(pos, width)) return fail(name, "scalar outside the buffer" + at(pos));
        emit(name, load(f.scalar, data_ + pos));
        return {};
      }
      case Kind::Struct:
        return inline_struct(f, name, pos);
      case Kind::String:
      case Kind::Table:
      case Kind::Vector: {
        std::size_t target = 0;
        DRAVIK_TRY(follow(pos, name, target));
        if (f.kind == Kind::String) return string_at(target, name);
        if (f.kind == Kind::Table) {
          // The nested table gets an empty name because in_struct has already pushed `name`, so
          // its failures still name this member.
          return in_struct(name, [&] { return table_members(f.struct_index, target, {}); });
        }
        return vector(f, name, t, target);
      }
      // Kinds not listed here deliver nothing.
      default:
        return {};
    }
  }

  // A struct stored inline at `pos` in a table or a vector, checked whole.
  DecodeStatus inline_struct(const FlatbufferField& f, std::string_view name, std::size_t pos) {
    const FlatbufferStruct& s = model_.structs[f.struct_index];
    // Alignment and the whole bytesize are checked once, here. struct_members then reads members
    // without checking each one.
    if ((pos & (s.minalign - 1)) != 0) return fail(name, "struct misaligned" + at(pos));
    if (!inside(pos, s.bytesize)) return fail(name, "struct outside the buffer" + at(pos));
    return in_struct(name, [&] { return struct_members(f.struct_index, pos); });
  }

  // The members of a struct whose bytes from `pos` were checked; the schema parse made sure that
  // every member lies inside them.
  DecodeStatus struct_members(std::size_t index, std::size_t pos) {
    const auto& defs = model_.schema.structs[index].fields;
    const FlatbufferStruct& info = model_.structs[index];
    DRAVIK_TRY(cur_.charge(Charge::visits(defs.size())));
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const std::string_view name = defs[i].name;
      const FlatbufferField& f = info.fields[i];
      // Inside a struct, f.offset is a byte offset from the struct's start, not a vtable slot.
      const std::size_t at_pos = pos + f.offset;
      if (!selected(name)) {
        DRAVIK_TRY(cur_.charge(Charge::boundary()));
        continue;
      }
      if (f.kind == Kind::Scalar) {
        emit(name, load(f.scalar, data_ + at_pos));
      } else if (f.kind == Kind::Struct) {
        DRAVIK_TRY(in_struct(name, [&] { return struct_members(f.struct_index, at_pos); }));
      } else if (f.element == Kind::Scalar && is_number(f.scalar)) {
        DRAVIK_TRY(numbers(f.scalar, name, at_pos, f.fixed_length));
      } else {
        DRAVIK_TRY(in_list(name, f.fixed_length, [&](std::uint64_t k) -> DecodeStatus {
          const std::size_t p = at_pos + k * f.element_size;
          if (f.element == Kind::Scalar) {
            emit({}, load(f.scalar, data_ + p));
            return {};
          }
          return in_struct({}, [&] { return struct_members(f.struct_index, p); });
        }));
      }
      DRAVIK_TRY(cur_.charge(Charge::boundary()));
    }
    return {};
  }

  DecodeStatus numbers(Scalar element, std::string_view name, std::size_t pos,
                       std::uint64_t count) {
    const std::size_t width = scalar_width(element);
    // The charge is sized from count, width and name length before the sink is called. The sink
    // then gets the raw little-endian bytes as one span into the payload, without decoding each
    // element.
    DRAVIK_TRY(cur_.charge(Charge::numeric_array(count, width, name.size())));
    DRAVIK_TRY(cur_.charge(Charge::visits(1)));
    cur_.sink->numeric_array(value_path(name), name, element, Bytes(data_ + pos, count * width));
    return {};
  }

  DecodeStatus string_at(std::size_t pos, std::string_view name) {
    if ((pos & 3) != 0) return fail(name, "string misaligned" + at(pos));
    if (!inside(pos, 4)) return fail(name, "string length outside the buffer" + at(pos));
    const auto length = base::load_le<std::uint32_t>(data_ + pos);
    // The length is widened to 64 bits before the terminator is added, so a length of 0xFFFFFFFF
    // cannot wrap to 0. The byte after the text must be 0.
    if (!inside(pos + 4, std::uint64_t{length} + 1) || data_[pos + 4 + length] != 0) {
      return fail(name, "string of " + std::to_string(length) + " bytes" + at(pos) +
                            " runs past the end of the buffer or is not terminated");
    }
    std::string_view text(reinterpret_cast<const char*>(data_ + pos + 4), length);
    // Invalid UTF-8 is repaired into lossy_, which every such string reuses. The view passed to
    // the sink is therefore valid only until the next repaired string.
    if (!base::is_valid_utf8(text)) {
      lossy_.clear();
      base::append_utf8_lossy(lossy_, text);
      text = lossy_;
    }
    cur_.sink->string(value_path(name), name, text);
    return {};
  }

  DecodeStatus vector(const FlatbufferField& f, std::string_view name, const Table& t,
                      std::size_t pos) {
    // Vectors of strings, tables and unions hold 4-byte offsets. Vectors of scalars and inline
    // structs hold the values themselves, element_size bytes each.
    std::uint64_t element_size = 4;  // offsets
    if (f.element == Kind::Scalar || f.element == Kind::Struct) element_size = f.element_size;
    std::uint32_t count = 0;
    DRAVIK_TRY(vector_at(pos, element_size, name, count));
    const std::size_t items = pos + 4;
    switch (f.element) {
      case Kind::Scalar:
        if (is_number(f.scalar)) return numbers(f.scalar, name, items, count);
        // A scalar that is not a number is delivered one element at a time, each byte read as a
        // bool.
        return in_list(name, count, [&](std::uint64_t k) -> DecodeStatus {
          emit({}, ScalarValue::of_bool(data_[items + k] != 0));
          return {};
        });
      case Kind::Struct:
        return in_list(name, count, [&](std::uint64_t k) {
          return inline_struct(f, {}, items + k * element_size);
        });
      case Kind::String:
      case Kind::Table:
        return in_list(name, count, [&](std::uint64_t k) -> DecodeStatus {
          std::size_t target = 0;
          DRAVIK_TRY(follow(items + k * 4, {}, target));
          if (f.element == Kind::String) return string_at(target, {});
          return in_struct({}, [&] { return table_members(f.struct_index, target, {}); });
        });
      case Kind::Union: {
        // The tags are a vector of their own, one per value.
        const std::size_t tags_field = slot(t, f.type_offset);
        std::uint32_t tag_count = 0;
        std::size_t tags = 0;
        if (tags_field != 0) {
          DRAVIK_TRY(follow(t.pos + tags_field, name, tags));
          DRAVIK_TRY(vector_at(tags, 1, name, tag_count));
        }
        if (tag_count != count) {
          return fail(name, "a vector of " + std::to_string(count) + " union values has " +
                                std::to_string(tag_count) + " tags");
        }
        return in_list(name, count, [&](std::uint64_t k) {
          // vector_at checked `count` tag bytes, so the tag at tags + 4 + k lies inside. items + k
          // * 4 is never 0, so a matching variant is always followed.
          return union_value(f.struct_index, {}, data_[tags + 4 + k], items + k * 4);
        });
      }
      default:
        return {};
    }
  }

  DecodeStatus union_member(const FlatbufferField& f, std::string_view name, const Table& t) {
    std::uint8_t tag = 0;
    // The tag is a one-byte field of its own, and an absent tag slot reads as tag 0. An absent
    // value slot passes 0, which union_value takes as no value.
    if (const std::size_t field = slot(t, f.type_offset); field != 0) {
      if (!inside(t.pos + field, 1)) return fail(name, "union tag outside the buffer");
      tag = data_[t.pos + field];
    }
    const std::size_t value = slot(t, f.offset);
    return union_value(f.struct_index, name, tag, value == 0 ? 0 : t.pos + value);
  }

  // A union's struct: the tag, then the variant it names read through the offset at `offset_pos`
  // (0 when absent), every other variant null. A tag the schema does not know reads as no variant.
  DecodeStatus union_value(std::size_t index, std::string_view name, std::uint8_t tag,
                           std::size_t offset_pos) {
    const auto& defs = model_.schema.structs[index].fields;
    const FlatbufferStruct& info = model_.structs[index];
    return in_struct(name, [&]() -> DecodeStatus {
      DRAVIK_TRY(cur_.charge(Charge::visits(defs.size())));
      // Member 0 of the union's struct is the tag. Members from 1 on are the variants, and
      // info.tags[k] is the tag of member k + 1.
      if (selected(defs[0].name)) emit(defs[0].name, ScalarValue::of_uint(tag));
      DRAVIK_TRY(cur_.charge(Charge::boundary()));
      for (std::size_t k = 0; k < info.tags.size(); ++k) {
        // Only the first variant whose tag matches is delivered, and only when a value offset
        // exists. A tag that no variant carries delivers nothing beyond the tag itself.
        if (info.tags[k] != tag || offset_pos == 0) continue;
        const std::string_view variant = defs[k + 1].name;
        // An unselected matching variant ends the search without a boundary charge.
        if (!selected(variant)) break;
        const FlatbufferField& f = info.fields[k + 1];
        if (f.kind == Kind::Struct) {
          // A struct variant is stored out of line, like a table.
          std::size_t target = 0;
          DRAVIK_TRY(follow(offset_pos, variant, target));
          DRAVIK_TRY(inline_struct(f, variant, target));
        } else {
          std::size_t target = 0;
          DRAVIK_TRY(follow(offset_pos, variant, target));
          if (f.kind == Kind::String) {
            DRAVIK_TRY(string_at(target, variant));
          } else {
            DRAVIK_TRY(
                in_struct(variant, [&] { return table_members(f.struct_index, target, variant); }));
          }
        }
        DRAVIK_TRY(cur_.charge(Charge::boundary()));
        break;
      }
      return {};
    });
  }

  const FlatbufferModel& model_;
  // The payload is viewed in place, so the numbers and valid strings handed to the sink point into
  // the caller's buffer.
  const std::uint8_t* data_;
  std::size_t size_;
  SinkState cur_;
  walk::Nesting nesting_;
  walk::MemberPath path_;
  // tables_ counts every table entered over the whole payload, against kMaxTables. table_depth_
  // counts only the tables currently open, against kMaxTableDepth.
  std::uint32_t tables_ = 0;
  std::uint32_t table_depth_ = 0;
  std::string lossy_;  // a string with invalid UTF-8, repaired; used only for such strings
};

}  // namespace

FlatbufferDecoder::FlatbufferDecoder(std::shared_ptr<const schema::FlatbufferModel> model)
    : model_(std::move(model)) {}

DecodeStatus FlatbufferDecoder::decode(Bytes payload, DecodeSink& sink) const {
  // All per-payload state lives in this Walk and the decoder only reads its model, so nothing
  // needs resetting between payloads.
  Walk walk(*model_, payload, sink);
  return walk.root();
}

DecodeResult<DecodeStatistics> FlatbufferDecoder::statistics(Bytes payload) const {
  // Runs the ordinary decode into a StatisticsSink, so a malformed payload also fails the
  // statistics.
  StatisticsSink sink;
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

DecodeResult<BuiltDecoder> build_flatbuffer_decoder(std::span<const std::uint8_t> schema_data,
                                                    std::string_view schema_name) {
  DRAVIK_TRY_ASSIGN(schema::FlatbufferModel model,
                    schema::parse_flatbuffer_schema(schema_data, schema_name));
  auto decoder = std::make_shared<const FlatbufferDecoder>(
      std::make_shared<const schema::FlatbufferModel>(std::move(model)));
  // No direct binding is built for FlatBuffers. The message encodings stay empty for
  // build_channel_decoder to fill.
  return BuiltDecoder{std::move(decoder), {}, {}};
}

}  // namespace dravik::wire
