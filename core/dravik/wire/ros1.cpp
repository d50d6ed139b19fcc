/*
 * Decodes a ROS 1 payload, which is read front to back with no framing of its own. Fixed-width
 * values are little-endian in declaration order, strings and variable arrays sit behind a 32-bit
 * length or count, and nested structs are inline. Walk keeps one position, `pos_`, and delivers
 * each member to the sink as it passes it, charging visits and boundaries as it goes. With a
 * strict sink any shortfall is a failure; otherwise a value that runs out of payload reads as
 * absent, and so does everything after it. Unselected members are still read, through a counting
 * skip sink, and without containers the sink gets no arrays or strings, which are stepped over.
 * `may_be_empty_`, computed once per schema, says which structs can occupy no bytes.
 */
#include "dravik/wire/ros1.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>

#include "dravik/base/checked.hpp"
#include "dravik/base/endian.hpp"
#include "dravik/base/text.hpp"
#include "dravik/base/utf8.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire {

namespace {

using schema::FieldDef;
using schema::FieldShape;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;
using schema::StructDef;

using walk::decode_error;
using walk::missing_struct;
using walk::SinkState;

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// Example text: "field 'x' ends before its value is complete: needs 8 bytes, 3 remaining".
std::unexpected<DecodeFailure> ends_before(std::string_view name, std::uint64_t needed,
                                           std::uint64_t remaining) {
  return decode_error("field " + quoted_name(name) + " ends before its value is complete: needs " +
                      std::to_string(needed) + " bytes, " + std::to_string(remaining) +
                      " remaining");
}

std::unexpected<DecodeFailure> truncated_prefix(std::string_view name) {
  return decode_error("truncated array-length prefix for " + quoted_name(name));
}

// A variable count is compared with the bytes left: a count of 500 with 20 bytes left is reported
// as lost sync.
std::unexpected<DecodeFailure> lost_sync(std::string_view name, std::uint64_t count,
                                         std::uint64_t remaining) {
  return decode_error("array " + quoted_name(name) + " length " + std::to_string(count) +
                      " > remaining " + std::to_string(remaining) +
                      " bytes \xE2\x80\x94 decoder lost sync");
}

// The element count times its width does not fit in 64 bits.
std::unexpected<DecodeFailure> size_overflow(std::string_view name) {
  return decode_error("array " + quoted_name(name) + " size overflow");
}

std::unexpected<DecodeFailure> past_end(std::string_view name, std::uint64_t bytes,
                                        std::uint64_t remaining) {
  return decode_error("array " + quoted_name(name) + " extends past payload end: needs " +
                      std::to_string(bytes) + " bytes, " + std::to_string(remaining) +
                      " remaining \xE2\x80\x94 decoder lost sync");
}

using base::load_le;

// Whether the dimensions of `f` from `from` on always take a byte.
bool carries_from(const FieldDef& f, std::size_t from,
                  const std::vector<std::uint8_t>& may_be_empty) {
  return !schema::dims_may_be_empty(f, from, may_be_empty);
}

// Holds one payload's read state; it is built for each decode call and used once through root().
class Walk {
 public:
  Walk(const MessageSchema& schema, const std::vector<std::uint8_t>& may_be_empty, Bytes payload,
       DecodeSink& sink)
      : schema_(schema),
        may_be_empty_(may_be_empty),
        data_(payload),
        strict_(sink.strict_members()),
        cur_(SinkState::of(sink)) {}

  // Charges a visit for the root, walks the root struct from offset 0 and charges its closing
  // boundary; finish() is reached only when all of these succeeded.
  DecodeStatus root() {
    DRAVIK_TRY(charge(Charge::visits(1)));
    if (schema_.root >= schema_.structs.size()) return missing_struct();
    DRAVIK_TRY(struct_walk(schema_.root));
    DRAVIK_TRY(charge(Charge::boundary()));
    cur_.sink->finish();
    return {};
  }

 private:
  // ---- plumbing -------------------------------------------------------------------------

  DecodeStatus charge(const Charge& c) { return cur_.charge(c); }

  // Counts one struct or list level; the matching `leave_level` must follow.
  DecodeStatus enter_level() { return nesting_.enter(); }
  void leave_level() { nesting_.leave(); }

  // The position may run past the end after a lenient skip; it then counts as at the end.
  [[nodiscard]] std::uint64_t remaining() const noexcept {
    return pos_ >= data_.size() ? 0 : data_.size() - pos_;
  }
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= data_.size(); }
  // Never moves backwards: a position already past the end stays there.
  void to_end() noexcept { pos_ = std::max<std::uint64_t>(pos_, data_.size()); }
  // Saturates at UINT64_MAX instead of wrapping. For example, pos_ = 10 plus n = 2^64 - 5
  // overflows and becomes UINT64_MAX, which still reads as at the end.
  void advance(std::uint64_t n) noexcept { pos_ = base::checked_add(pos_, n).value_or(UINT64_MAX); }
  // Dereferenced only after a remaining() check for the bytes to be read.
  [[nodiscard]] const std::uint8_t* here() const noexcept { return data_.data() + pos_; }

  // Only after checking that 4 bytes remain.
  std::uint32_t read_u32() {
    const auto v = load_le<std::uint32_t>(here());
    pos_ += 4;
    return v;
  }

  // The dotted path of member `name` of the enclosing member; valid until the next call.
  std::string_view member_path(std::string_view name) { return path_.of(name); }
  // Empty when the sink wants no paths, and for list elements, which have no name.
  std::string_view value_path(std::string_view name) {
    return cur_.paths && !name.empty() ? member_path(name) : std::string_view();
  }

  // Makes member `name` the enclosing member for what follows; returns the depth to restore.
  std::size_t push_prefix(std::string_view name) { return path_.push(name); }
  void pop_prefix(std::size_t old) { path_.pop(old); }

  template <class Fn>
  DecodeStatus with_sink(DecodeSink& sink, Fn&& fn) {
    return walk::with_sink(cur_, sink, std::forward<Fn>(fn));
  }

  // ---- structs and fields ---------------------------------------------------------------

  DecodeStatus struct_walk(std::size_t index) {
    // Charges a visit per field up front, then reads each field in order and charges a boundary
    // after each.
    const StructDef& s = schema_.structs[index];
    DRAVIK_TRY(charge(Charge::visits(s.fields.size())));
    for (const FieldDef& f : s.fields) {
      // A member the sink does not select must still be read to keep the position in step, so it
      // is decoded through a CountingSkipSink over the current sink. Without containers or paths,
      // no selection is made here.
      if (cur_.containers && cur_.paths && !cur_.sink->selects(member_path(f.name), f.name)) {
        CountingSkipSink counting(*cur_.sink);
        DRAVIK_TRY(with_sink(counting, [&] { return field(f); }));
      } else {
        DRAVIK_TRY(field(f));
      }
      DRAVIK_TRY(charge(Charge::boundary()));
    }
    return {};
  }

  DecodeStatus field(const FieldDef& f) {
    // A scalar takes one value. When the sink takes no containers, arrays are stepped over by
    // their shape alone, with no dims needed.
    if (f.shape.kind == FieldShape::Kind::Scalar) return value(f.ty, f.name, f.name);
    if (!cur_.containers) return step_over_field(f);
    if (f.dims.empty()) {
      return decode_error("the schema gives " + base::quote(f.name) +
                          " a collection shape without dimensions");
    }
    // Copied: the view points into scratch space that nested members reuse.
    const std::string path(value_path(f.name));
    // The prefix lets nested struct elements build their paths under this member; it is restored
    // whatever the result.
    const std::size_t old = push_prefix(f.name);
    DecodeStatus status = dimension(f, 0, f.name, path);
    pop_prefix(old);
    return status;
  }

  // One value of type `ty` delivered under `name`; `field_name` names it in failure texts.
  DecodeStatus value(const FieldType& ty, std::string_view name, std::string_view field_name) {
    // Time and Duration are two little-endian uint32s, seconds then nanoseconds, 8 bytes in all;
    // their path is built only when the sink takes values.
    switch (ty.tag) {
      case FieldType::Tag::Time:
      case FieldType::Tag::Duration: {
        if (remaining() < 8) return truncated(field_name, 8);
        const auto sec = load_le<std::uint32_t>(here());
        const auto nsec = load_le<std::uint32_t>(here() + 4);
        pos_ += 8;
        cur_.sink->time(cur_.values ? value_path(name) : std::string_view(), name, sec, nsec);
        return {};
      }
      case FieldType::Tag::Struct:
        return struct_value(ty.struct_index, name);
      case FieldType::Tag::Primitive:
        return primitive(ty.primitive, name, field_name);
    }
    return {};
  }

  // Strict: a failure. Lenient: the value and everything after it are absent.
  DecodeStatus truncated(std::string_view field_name, std::uint64_t needed) {
    // Parking at the end makes every later read find zero bytes left, so in lenient mode each of
    // them is absent in turn.
    if (strict_) return ends_before(field_name, needed, remaining());
    to_end();
    return {};
  }

  DecodeStatus struct_value(std::size_t index, std::string_view name) {
    if (index >= schema_.structs.size()) return missing_struct();
    // When lenient and already at the end, a struct that must take at least one byte is left out
    // entirely, with no begin_struct. One that may be empty is still walked, since it needs no
    // bytes.
    if (!strict_ && at_end() && !may_be_empty_[index]) return {};
    // The level and the path are undone before the status is checked, so a failure leaves them
    // balanced; end_struct follows only on success.
    DRAVIK_TRY(enter_level());
    cur_.sink->begin_struct(name);
    const std::size_t old = push_prefix(name);
    DecodeStatus status = struct_walk(index);
    pop_prefix(old);
    leave_level();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_struct();
    return {};
  }

  template <class T>
  void emit_number(std::string_view name) {
    // Loaded before the values check; primitive() advances the position either way.
    const T v = load_le<T>(here());
    if (!cur_.values) return;
    ScalarValue s;
    if constexpr (std::is_floating_point_v<T>) {
      s = ScalarValue::of_float(v);
    } else if constexpr (std::is_signed_v<T>) {
      s = ScalarValue::of_int(v);
    } else {
      s = ScalarValue::of_uint(v);
    }
    cur_.sink->scalar(value_path(name), name, s);
  }

  DecodeStatus primitive(PrimitiveKind kind, std::string_view name, std::string_view field_name) {
    // Strings are delivered only when the sink takes containers, and are stepped over otherwise.
    if (kind == PrimitiveKind::String) return string_value(name, field_name, cur_.containers);
    if (kind == PrimitiveKind::WString) {
      return std::unexpected(DecodeFailure::unsupported_field("wstring"));
    }
    if (kind == PrimitiveKind::Bytes) {  // protobuf models only
      return std::unexpected(DecodeFailure::unsupported_field("bytes"));
    }
    const std::size_t width = schema::primitive_width(kind);
    // A short value goes through truncated(): a failure when strict, a jump to the end otherwise.
    if (remaining() < width) return truncated(field_name, width);
    switch (kind) {
      case PrimitiveKind::Bool:
        if (cur_.values) {
          // Any non-zero byte reads as true.
          cur_.sink->scalar(value_path(name), name, ScalarValue::of_bool(*here() != 0));
        }
        break;
      case PrimitiveKind::Int8:
        emit_number<std::int8_t>(name);
        break;
      case PrimitiveKind::Int16:
        emit_number<std::int16_t>(name);
        break;
      case PrimitiveKind::Int32:
        emit_number<std::int32_t>(name);
        break;
      case PrimitiveKind::Int64:
        emit_number<std::int64_t>(name);
        break;
      case PrimitiveKind::UInt8:
        emit_number<std::uint8_t>(name);
        break;
      case PrimitiveKind::UInt16:
        emit_number<std::uint16_t>(name);
        break;
      case PrimitiveKind::UInt32:
        emit_number<std::uint32_t>(name);
        break;
      case PrimitiveKind::UInt64:
        emit_number<std::uint64_t>(name);
        break;
      case PrimitiveKind::Float32:
        emit_number<float>(name);
        break;
      case PrimitiveKind::Float64:
        emit_number<double>(name);
        break;
      // Handled above; listed here so the switch names every kind.
      case PrimitiveKind::String:
      case PrimitiveKind::WString:
      case PrimitiveKind::Bytes:
        break;
    }
    // The position moves by the width whether or not the value was delivered.
    pos_ += width;
    return {};
  }

  // A string delivered when `deliver`, else stepped over. A lenient skip moves past the declared
  // length even beyond the end; a lenient read that does not fit stops at the end.
  DecodeStatus string_value(std::string_view name, std::string_view field_name, bool deliver) {
    // Take 5 bytes left after the prefix and n = 12. A delivering read parks at the end and
    // delivers nothing, while a skip moves 7 bytes past the end.
    if (remaining() < 4) return truncated(field_name, 4);
    const std::uint32_t n = read_u32();
    if (remaining() < n) {
      if (strict_) return ends_before(field_name, n, remaining());
      if (deliver) {
        to_end();
      } else {
        advance(n);
      }
      return {};
    }
    std::string_view text(reinterpret_cast<const char*>(here()), n);
    pos_ += n;
    if (!deliver) return {};
    // Invalid UTF-8 is replaced by a lossy copy in text_, so the string the sink gets is valid
    // UTF-8; that view lasts until the next conversion.
    if (!base::is_valid_utf8(text)) {
      text_.clear();
      base::append_utf8_lossy(text_, text);
      text = text_;
    }
    cur_.sink->string(value_path(name), name, text);
    return {};
  }

  // ---- arrays with delivery -------------------------------------------------------------

  // A list of `count` elements that occupy no bytes would not run out of payload; bound it.
  DecodeStatus check_empty_run(bool elements_carry, std::uint64_t count) const {
    // Elements that take bytes are bounded by the payload as they are read. Others are allowed up
    // to the larger of the bytes left and kMaxRos1EmptyRun, so a count of 1000 with 5000 bytes
    // left always passes.
    if (elements_carry || count <= std::max(remaining(), kMaxRos1EmptyRun)) return {};
    return decode_error("an array of " + std::to_string(count) +
                        " elements that occupy no bytes is longer than the " +
                        std::to_string(remaining()) + " bytes left at offset " +
                        std::to_string(pos_));
  }

  DecodeStatus dimension(const FieldDef& f, std::size_t d, std::string_view name,
                         std::string_view path) {
    // Each dimension is one nesting level, left again whatever the body returns.
    DRAVIK_TRY(enter_level());
    DecodeStatus status = dimension_body(f, d, name, path);
    leave_level();
    return status;
  }

  DecodeStatus dimension_body(const FieldDef& f, std::size_t d, std::string_view name,
                              std::string_view path) {
    // A variable dimension reads its count from a 32-bit prefix, and a fixed one uses the declared
    // count. When lenient and at the end, a fixed dimension whose elements must take bytes leaves
    // the whole array out, with no list opened.
    const bool variable = f.dims[d].variable;
    std::uint64_t count = f.dims[d].count;
    if (variable) {
      if (remaining() < 4) return truncated_prefix(f.name);
      count = read_u32();
    } else if (!strict_ && at_end() && carries_from(f, d, may_be_empty_)) {
      return {};
    }
    const bool last = d + 1 == f.dims.size();
    // The innermost dimension of a numeric primitive goes out as one numeric array, charged as a
    // run with a single visit; anything else is charged per element.
    const bool bulk =
        last && f.ty.tag == FieldType::Tag::Primitive && schema::is_numeric(f.ty.primitive);
    if (bulk) {
      DRAVIK_TRY(charge(
          Charge::numeric_array(count, schema::primitive_width(f.ty.primitive), name.size())));
      DRAVIK_TRY(charge(Charge::visits(1)));
    } else {
      DRAVIK_TRY(charge(Charge::list_precheck(count)));
      DRAVIK_TRY(charge(Charge::visits(count)));
    }
    // Checked after charging: a variable count larger than the bytes left is taken as lost sync.
    if (variable && remaining() < count) return lost_sync(f.name, count, remaining());
    if (bulk) return numeric_array(f, count, name, path);

    const bool elements_carry = carries_from(f, d + 1, may_be_empty_);
    DRAVIK_TRY(check_empty_run(elements_carry, count));
    // begin_list announces `count`; after a lenient last try, the list ends with fewer elements
    // than that.
    cur_.sink->begin_list(name, count);
    for (std::uint64_t k = 0; k < count; ++k) {
      // Past the end, a lenient element that carries a value is absent or fails, and so is
      // every later one: one is enough to find out which.
      const bool last_try = !strict_ && elements_carry && at_end();
      if (last) {
        // Elements have no name, so they get no value path.
        DRAVIK_TRY(value(f.ty, {}, f.name));
      } else {
        DRAVIK_TRY(dimension(f, d + 1, {}, {}));
      }
      DRAVIK_TRY(charge(Charge::boundary()));
      if (last_try) break;
    }
    cur_.sink->end_list();
    return {};
  }

  DecodeStatus numeric_array(const FieldDef& f, std::uint64_t count, std::string_view name,
                             std::string_view path) {
    const std::size_t width = schema::primitive_width(f.ty.primitive);
    std::uint64_t take = 0;
    if (strict_) {
      const auto size = base::checked_mul<std::uint64_t>(count, width);
      if (!size) return size_overflow(f.name);
      if (remaining() < *size) return past_end(f.name, *size, remaining());
      take = *size;
    } else {
      // Lenient keeps only the whole elements that fit: count 10, width 4 and 23 bytes left give
      // min(10, 5) * 4 = 20 bytes, which is five elements.
      take = std::min<std::uint64_t>(count, remaining() / width) * width;
    }
    // An empty take gives an empty view, so no subspan is taken at a position that may lie past
    // the end.
    const Bytes data =
        take == 0 ? Bytes()
                  : data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(take));
    pos_ += take;
    // A short array parks at the end, dropping the 3 trailing bytes in the example above, so
    // everything after it reads as absent.
    if (take / width < count) to_end();
    // The bytes are a borrowed view of the payload, delivered with the element's scalar kind.
    cur_.sink->numeric_array(path, name, schema::scalar_of(f.ty.primitive), data);
    return {};
  }

  // ---- stepping over --------------------------------------------------------------------

  // Values charged for a stepped-over array of `count` elements: fixed-width elements are one
  // run, others are visited one by one.
  static std::uint64_t step_visits(const FieldType& ty, std::uint64_t count) {
    // Structs and strings return `count`, one visit per element; every other type is one run with
    // one visit.
    if (ty.tag == FieldType::Tag::Time || ty.tag == FieldType::Tag::Duration) return 1;
    if (ty.tag == FieldType::Tag::Primitive && ty.primitive != PrimitiveKind::String &&
        ty.primitive != PrimitiveKind::WString) {
      return 1;
    }
    return count;
  }

  // An Array or Sequence member by its shape alone.
  DecodeStatus step_over_field(const FieldDef& f) {
    // Works from the shape, not the dims: an Array has its fixed count, and a Sequence reads a
    // 32-bit count prefix.
    std::uint64_t count = f.shape.count;
    if (f.shape.kind == FieldShape::Kind::Sequence) {
      if (remaining() < 4) return truncated_prefix(f.name);
      count = read_u32();
    }
    DRAVIK_TRY(charge(Charge::visits(step_visits(f.ty, count))));
    if (f.shape.kind == FieldShape::Kind::Sequence && remaining() < count) {
      return lost_sync(f.name, count, remaining());
    }
    return step_elements(f.ty, count, f.name);
  }

  DecodeStatus step_elements(const FieldType& ty, std::uint64_t count, std::string_view name) {
    // Time and Duration keep the default width of 8 bytes.
    std::size_t width = 8;
    switch (ty.tag) {
      case FieldType::Tag::Time:
      case FieldType::Tag::Duration:
        break;
      case FieldType::Tag::Primitive:
        if (ty.primitive == PrimitiveKind::String || ty.primitive == PrimitiveKind::WString) {
          for (std::uint64_t k = 0; k < count; ++k) {
            // When lenient and at the end, one more string is tried and then the loop stops, since
            // every later one would find nothing left either.
            const bool last_try = !strict_ && at_end();
            DRAVIK_TRY(string_value({}, name, false));
            if (last_try) break;
          }
          return {};
        }
        width = schema::primitive_width(ty.primitive);
        break;
      case FieldType::Tag::Struct: {
        if (ty.struct_index >= schema_.structs.size()) return missing_struct();
        // Struct elements are stepped one by one; those that may be empty are bounded by
        // check_empty_run rather than by the payload.
        const bool elements_carry = !may_be_empty_[ty.struct_index];
        DRAVIK_TRY(check_empty_run(elements_carry, count));
        for (std::uint64_t k = 0; k < count; ++k) {
          const bool last_try = !strict_ && elements_carry && at_end();
          DRAVIK_TRY(step_struct(ty.struct_index));
          if (last_try) break;
        }
        return {};
      }
    }
    // Fixed-width elements are one run of count * width bytes; a run that overflows or does not
    // fit fails in strict and lenient mode alike.
    const auto size = base::checked_mul<std::uint64_t>(count, width);
    if (!size) return size_overflow(name);
    if (remaining() < *size) return past_end(name, *size, remaining());
    pos_ += *size;
    return {};
  }

  DecodeStatus step_struct(std::size_t index) {
    // One nesting level per stepped struct, left whatever its fields return.
    DRAVIK_TRY(enter_level());
    DecodeStatus status = step_struct_fields(index);
    leave_level();
    return status;
  }

  // Walks a struct's fields only to move the position: nothing reaches the sink, but visits are
  // still charged.
  DecodeStatus step_struct_fields(std::size_t index) {
    const StructDef& s = schema_.structs[index];
    DRAVIK_TRY(charge(Charge::visits(s.fields.size())));
    for (const FieldDef& g : s.fields) {
      if (g.shape.kind != FieldShape::Kind::Scalar) {
        DRAVIK_TRY(step_over_field(g));
        continue;
      }
      switch (g.ty.tag) {
        case FieldType::Tag::Struct:
          if (g.ty.struct_index >= schema_.structs.size()) return missing_struct();
          DRAVIK_TRY(step_struct(g.ty.struct_index));
          break;
        case FieldType::Tag::Time:
        case FieldType::Tag::Duration:
          DRAVIK_TRY(step_scalar(g.name, 8));
          break;
        case FieldType::Tag::Primitive:
          if (g.ty.primitive == PrimitiveKind::String || g.ty.primitive == PrimitiveKind::WString) {
            DRAVIK_TRY(string_value({}, g.name, false));
          } else {
            DRAVIK_TRY(step_scalar(g.name, schema::primitive_width(g.ty.primitive)));
          }
          break;
      }
    }
    return {};
  }

  DecodeStatus step_scalar(std::string_view name, std::size_t width) {
    // Lenient mode moves on past the end anyway; advance() saturates rather than wrapping.
    if (remaining() < width && strict_) return ends_before(name, width, remaining());
    advance(width);
    return {};
  }

  const MessageSchema& schema_;
  // Indexed by struct index; non-zero when that struct can occupy no bytes.
  const std::vector<std::uint8_t>& may_be_empty_;
  const Bytes data_;
  std::uint64_t pos_ = 0;  // may pass the end after a lenient skip
  const bool strict_;      // asked once per payload
  SinkState cur_;
  walk::Nesting nesting_;
  walk::MemberPath path_;
  std::string text_;  // lossy UTF-8 conversions
};

}  // namespace

// The plan and the may-be-empty table are computed once here and kept for every decode of this
// schema.
Ros1Decoder::Ros1Decoder(std::shared_ptr<const MessageSchema> schema)
    : schema_(std::move(schema)),
      plan_(plan::compile(*schema_, plan::Wire::Ros1)),
      may_be_empty_(schema::structs_may_be_empty(*schema_)) {}

DecodeStatus Ros1Decoder::decode(Bytes payload, DecodeSink& sink) const {
  // A fresh Walk per payload keeps decode const; all the read state lives in the Walk.
  Walk walk(*schema_, may_be_empty_, payload, sink);
  return walk.root();
}

DecodeResult<DecodeStatistics> Ros1Decoder::statistics(Bytes payload) const {
  // Decodes into a StatisticsSink and returns its totals, or the decode failure.
  StatisticsSink sink;
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::wire
