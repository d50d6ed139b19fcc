#include "dravik/wire/cdr.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "dravik/base/checked.hpp"
#include "dravik/base/endian.hpp"
#include "dravik/base/log.hpp"
#include "dravik/base/text.hpp"
#include "dravik/base/utf8.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire {

namespace {

using schema::Extensibility;
using schema::FieldDef;
using schema::FieldShape;
using schema::FieldType;
using schema::MessageSchema;
using schema::PrimitiveKind;
using schema::StructDef;

// The published logger name users configure (dravik.decode.wire.cdr); it outlived the folder.
constexpr std::string_view kLogTarget = "dravik::decode::wire::cdr";

enum class EncapsulationKind : std::uint8_t { Plain, Delimited, ParameterList };

struct Encapsulation {
  bool big_endian;
  bool xcdr2;
  EncapsulationKind kind;
};

std::optional<Encapsulation> encapsulation(std::uint16_t id) {
  switch (id) {
    case 0x0000:
      return Encapsulation{true, false, EncapsulationKind::Plain};
    case 0x0001:
      return Encapsulation{false, false, EncapsulationKind::Plain};
    case 0x0002:
      return Encapsulation{true, false, EncapsulationKind::ParameterList};
    case 0x0003:
      return Encapsulation{false, false, EncapsulationKind::ParameterList};
    case 0x0006:
      return Encapsulation{true, true, EncapsulationKind::Plain};
    case 0x0007:
      return Encapsulation{false, true, EncapsulationKind::Plain};
    case 0x0008:
      return Encapsulation{true, true, EncapsulationKind::Delimited};
    case 0x0009:
      return Encapsulation{false, true, EncapsulationKind::Delimited};
    case 0x000a:
      return Encapsulation{true, true, EncapsulationKind::ParameterList};
    case 0x000b:
      return Encapsulation{false, true, EncapsulationKind::ParameterList};
    default:
      return std::nullopt;
  }
}

using walk::decode_error;
using walk::missing_struct;
using walk::SinkState;

std::unexpected<DecodeFailure> eof(std::uint64_t needed, std::uint64_t offset) {
  return decode_error("unexpected EOF: needed " + std::to_string(needed) +
                      " more bytes at offset " + std::to_string(offset));
}

// A bounded cursor over one window of the payload. Positions and alignment are relative to the
// window's first byte.
class Reader {
 public:
  // Every alignment is capped: at 8 in XCDR1, at 4 in XCDR2, where 8-byte values align to 4.
  Reader(Bytes window, bool big_endian, bool xcdr2)
      : data_(window), big_endian_(big_endian), max_align_(xcdr2 ? 4 : 8) {}

  // A reader over a window inside this one, with the same byte order and alignment rule;
  // positions and alignment restart at 0.
  [[nodiscard]] Reader sub(Bytes window) const {
    Reader r = *this;
    r.data_ = window;
    r.pos_ = 0;
    return r;
  }

  [[nodiscard]] std::size_t position() const noexcept { return pos_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return data_.size() - pos_; }
  [[nodiscard]] bool big_endian() const noexcept { return big_endian_; }

  DecodeStatus align(std::size_t n) {
    n = std::min(n, max_align_);
    const std::size_t pad = (n - pos_ % n) % n;
    if (pad > remaining()) return eof(pad, pos_);
    pos_ += pad;
    return {};
  }

  // Reads a fixed-width value, aligned to its own width.
  template <class T>
  DecodeStatus read(T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (sizeof(T) > 1) DRAVIK_TRY(align(sizeof(T)));
    if (sizeof(T) > remaining()) return eof(sizeof(T), pos_);
    std::memcpy(&out, data_.data() + pos_, sizeof(T));
    if constexpr (sizeof(T) > 1) {
      if (big_endian_) out = base::swap_bytes(out);
    }
    pos_ += sizeof(T);
    return {};
  }

  DecodeStatus read_bool(bool& out) {
    if (remaining() < 1) return eof(1, pos_);
    const std::uint8_t byte = data_[pos_];
    if (byte > 1) {
      return decode_error("invalid bool byte 0x" + base::hex(byte, 2, false) + " at offset " +
                          std::to_string(pos_));
    }
    out = byte == 1;
    pos_ += 1;
    return {};
  }

  DecodeStatus take(std::uint64_t n, Bytes& out) {
    if (n > remaining()) return eof(n, pos_);
    out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  bool big_endian_;
  std::size_t max_align_;
};

// One member of a mutable struct, collected before any member is decoded.
struct MemberRecord {
  std::uint32_t id;
  Bytes bytes;               // the member's value bytes (after the header and any NEXTINT)
  Bytes with_nextint;        // LC 5 and 6: the NEXTINT word and the bytes, contiguous in the body
  std::uint8_t length_code;  // 0 to 7; XCDR1 parameters use 0
  bool must_understand;
};

using schema::dims_may_be_empty;
using schema::type_may_be_empty;

std::int64_t float_label(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

class Walk {
 public:
  Walk(const MessageSchema& schema, const std::vector<std::uint8_t>& may_be_empty,
       const CdrOptions& options, bool xcdr2, DecodeSink& sink)
      : schema_(schema),
        may_be_empty_(may_be_empty),
        options_(options),
        xcdr2_(xcdr2),
        strict_(sink.strict_members()),
        cur_(SinkState::of(sink)) {}

  DecodeStatus root(Reader& r, EncapsulationKind kind) {
    DRAVIK_TRY(charge(Charge::visits(1)));
    if (schema_.root >= schema_.structs.size()) return missing_struct();
    switch (kind) {
      case EncapsulationKind::Plain:
        DRAVIK_TRY(fields_in_order(r, schema_.root));
        break;
      case EncapsulationKind::Delimited: {
        Bytes body;
        DRAVIK_TRY(delimited(r, body));
        Reader w = r.sub(body);
        DRAVIK_TRY(fields_in_order(w, schema_.root));
        break;
      }
      case EncapsulationKind::ParameterList:
        DRAVIK_TRY(mutable_struct(r, schema_.root));
        break;
    }
    DRAVIK_TRY(charge(Charge::boundary()));
    cur_.sink->finish();
    return {};
  }

 private:
  // ---- plumbing -------------------------------------------------------------------------

  DecodeStatus charge(const Charge& c) { return cur_.charge(c); }

  // Counts one struct, union or list level; the matching `leave_level` must follow.
  DecodeStatus enter_level() { return nesting_.enter(); }
  void leave_level() { nesting_.leave(); }

  // The dotted path of member `name` of the enclosing member; valid until the next call.
  std::string_view member_path(std::string_view name) { return path_.of(name); }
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

  DecodeStatus delimited(Reader& r, Bytes& body) {
    std::uint32_t length = 0;
    DRAVIK_TRY(r.read(length));
    return r.take(length, body);
  }

  // ---- structs --------------------------------------------------------------------------

  DecodeStatus fields_in_order(Reader& r, std::size_t index) {
    const StructDef& s = schema_.structs[index];
    DRAVIK_TRY(charge(Charge::visits(s.fields.size())));
    if (s.fields.empty() && options_.empty_struct_placeholder && r.remaining() > 0) {
      // Lenient when absent: a writer that leaves it out of a field-less message still decodes.
      std::uint8_t placeholder = 0;
      return r.read(placeholder);
    }
    for (const FieldDef& f : s.fields) {
      if (cur_.containers && cur_.paths && !cur_.sink->selects(member_path(f.name), f.name)) {
        CountingSkipSink counting(*cur_.sink);
        DRAVIK_TRY(with_sink(counting, [&] { return field_with_presence(r, f); }));
      } else {
        DRAVIK_TRY(field_with_presence(r, f));
      }
      DRAVIK_TRY(charge(Charge::boundary()));
    }
    return {};
  }

  DecodeStatus field_with_presence(Reader& r, const FieldDef& f) {
    if (!f.optional) return one_field(r, f);
    if (xcdr2_) {
      std::uint8_t present = 0;
      DRAVIK_TRY(r.read(present));
      return present != 0 ? one_field(r, f) : DecodeStatus{};
    }
    // The header is a 4-byte word: after a member of odd length, a 2-aligned read would take
    // padding for the parameter id.
    DRAVIK_TRY(r.align(4));
    std::uint16_t pid = 0, length16 = 0;
    DRAVIK_TRY(r.read(pid));
    DRAVIK_TRY(r.read(length16));
    std::uint32_t length = length16;
    if ((pid & 0x3fff) == 0x3f01) {
      std::uint32_t member_id = 0;
      DRAVIK_TRY(r.read(member_id));
      DRAVIK_TRY(r.read(length));
    }
    Bytes window;
    DRAVIK_TRY(r.take(length, window));
    if (length == 0) return {};
    Reader w = r.sub(window);
    return one_field(w, f);
  }

  // The value of a struct-typed member or element: a struct or a union.
  DecodeStatus struct_value(Reader& r, std::size_t index, std::string_view name) {
    if (index >= schema_.structs.size()) return missing_struct();
    if (schema_.structs[index].is_union) return union_value(r, index, name);
    DRAVIK_TRY(enter_level());
    cur_.sink->begin_struct(name);
    const std::size_t old = push_prefix(name);
    DecodeStatus status = struct_body(r, index);
    pop_prefix(old);
    leave_level();
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_struct();
    return {};
  }

  DecodeStatus struct_body(Reader& r, std::size_t index) {
    switch (schema_.structs[index].extensibility) {
      case Extensibility::Final:
        return fields_in_order(r, index);
      case Extensibility::Appendable: {
        if (!xcdr2_) return fields_in_order(r, index);
        Bytes body;
        DRAVIK_TRY(delimited(r, body));
        if (!cur_.values) return {};
        Reader w = r.sub(body);
        return fields_in_order(w, index);
      }
      case Extensibility::Mutable:
        return mutable_struct(r, index);
    }
    return {};
  }

  // ---- mutable structs ------------------------------------------------------------------

  DecodeStatus mutable_struct(Reader& r, std::size_t index) {
    const StructDef& s = schema_.structs[index];
    if (cur_.containers && s.hash_autoid) {
      return std::unexpected(DecodeFailure::unsupported_field("@autoid(HASH)"));
    }
    std::vector<MemberRecord> members;
    if (xcdr2_) {
      Bytes body;
      DRAVIK_TRY(delimited(r, body));
      Reader w = r.sub(body);
      DRAVIK_TRY(collect_emheaders(w, members));
    } else {
      DRAVIK_TRY(collect_parameters(r, members));
    }
    if (!cur_.values) return {};
    return decode_members(index, members, r.big_endian());
  }

  static DecodeStatus collect_parameters(Reader& r, std::vector<MemberRecord>& out) {
    while (r.remaining() >= 4) {
      DRAVIK_TRY(r.align(4));
      if (r.remaining() < 4) break;
      std::uint16_t pid = 0, length16 = 0;
      DRAVIK_TRY(r.read(pid));
      DRAVIK_TRY(r.read(length16));
      pid &= 0x3fff;
      if (pid == 0x3f02) break;
      std::uint32_t id = pid;
      std::uint32_t length = length16;
      if (pid == 0x3f01) {
        DRAVIK_TRY(r.read(id));
        id &= 0x0fffffff;
        DRAVIK_TRY(r.read(length));
      }
      MemberRecord m{id, {}, {}, 0, false};
      DRAVIK_TRY(r.take(length, m.bytes));
      out.push_back(m);
    }
    return {};
  }

  static DecodeStatus collect_emheaders(Reader& r, std::vector<MemberRecord>& out) {
    while (r.remaining() >= 4) {
      DRAVIK_TRY(r.align(4));
      if (r.remaining() < 4) break;
      std::uint32_t header = 0;
      DRAVIK_TRY(r.read(header));
      MemberRecord m{header & 0x0fffffff,
                     {},
                     {},
                     static_cast<std::uint8_t>((header >> 28) & 7),
                     (header >> 31) != 0};
      if (m.length_code < 4) {
        DRAVIK_TRY(r.take(std::uint64_t{1} << m.length_code, m.bytes));
      } else {
        std::uint32_t nextint = 0;
        DRAVIK_TRY(r.read(nextint));
        const std::uint64_t scale = m.length_code == 6 ? 4 : m.length_code == 7 ? 8 : 1;
        DRAVIK_TRY(r.take(scale * nextint, m.bytes));
        if (m.length_code >= 5) {
          // The NEXTINT is also the member's leading length word, and sits right before it.
          m.with_nextint = Bytes(m.bytes.data() - 4, m.bytes.size() + 4);
        }
      }
      out.push_back(m);
    }
    return {};
  }

  // The window a member is decoded in. For LC 5 to 7 the NEXTINT is also the member's leading
  // length or count word, so the window starts at it; in XCDR2 the 8-byte elements of LC 7 follow
  // it without padding.
  static Bytes member_window(const MemberRecord& m) {
    return m.length_code >= 5 ? m.with_nextint : m.bytes;
  }

  DecodeStatus decode_members(std::size_t index, const std::vector<MemberRecord>& members,
                              bool big_endian) {
    const StructDef& s = schema_.structs[index];
    // Member ids of the fields: explicit ids, or one more than the previous field's.
    std::vector<std::uint32_t> ids(s.fields.size());
    std::uint64_t next = 0;
    for (std::size_t k = 0; k < s.fields.size(); ++k) {
      const FieldDef& f = s.fields[k];
      if (f.member_id) {
        ids[k] = *f.member_id;
      } else {
        if (next > std::numeric_limits<std::uint32_t>::max()) {
          return decode_error("auto member id for field " + f.name +
                              " overflows u32 (previous @id is u32::MAX)");
        }
        ids[k] = static_cast<std::uint32_t>(next);
      }
      next = std::uint64_t{ids[k]} + 1;
    }
    DRAVIK_TRY(charge(Charge::visits(members.size())));
    for (const MemberRecord& m : members) {
      const FieldDef* field = nullptr;
      for (std::size_t k = 0; k < ids.size() && field == nullptr; ++k) {
        if (ids[k] == m.id) field = &s.fields[k];
      }
      if (field != nullptr) DRAVIK_TRY(decode_member(*field, m, big_endian));
      DRAVIK_TRY(charge(Charge::boundary()));
    }
    return {};
  }

  DecodeStatus decode_member(const FieldDef& f, const MemberRecord& m, bool big_endian) {
    const bool scalar = f.shape.kind == FieldShape::Kind::Scalar;
    if (!cur_.containers) {
      if (!scalar) return {};
    } else if (cur_.paths && !cur_.sink->selects(member_path(f.name), f.name)) {
      return {};
    }
    const Bytes window = member_window(m);
    if (cur_.containers && scalar && f.ty.tag == FieldType::Tag::Primitive &&
        f.ty.primitive == PrimitiveKind::WString) {
      cur_.sink->bytes(value_path(f.name), f.name, window);
      return {};
    }
    auto run = [&] {
      Reader w(window, big_endian, xcdr2_);
      return one_field(w, f);
    };
    if (!strict_) {
      if (probing_) {
        // Inside a probe nothing is kept, so a failing member is dropped without a second
        // pass; probing again at every level would take time exponential in the nesting.
        DecodeStatus status = run();
        if (!status && status.error().kind() != DecodeFailure::Kind::Aborted) return {};
        return status;
      }
      // A member that does not decode is dropped whole: find out before delivering any of it,
      // so the sink never holds half a member.
      ProbeSink probe;
      probing_ = true;
      DecodeStatus probed = with_sink(probe, run);
      probing_ = false;
      if (!probed) {
        if (probed.error().kind() == DecodeFailure::Kind::Aborted) return probed;
        DRAVIK_LOG(kLogTarget, log::Level::debug,
                   "skipping member id=" + std::to_string(m.id) + ": " + probed.error().render());
        return {};
      }
      return run();
    }
    DecodeStatus status = run();
    // A failure from a nested mutable member already names the innermost member's path.
    if (!status && status.error().kind() == DecodeFailure::Kind::Decode &&
        !status.error().names_member()) {
      return std::unexpected(DecodeFailure::decode_in_member(
          "mutable member '" + std::string(member_path(f.name)) + "' (id " + std::to_string(m.id) +
          "): " + status.error().text()));
    }
    return status;
  }

  // ---- unions ---------------------------------------------------------------------------

  DecodeStatus union_value(Reader& r, std::size_t index, std::string_view name) {
    const StructDef& u = schema_.structs[index];
    if (!cur_.containers || (!u.union_info && u.extensibility != Extensibility::Mutable)) {
      return skip_union(r, index, name);
    }
    DRAVIK_TRY(enter_level());
    DecodeStatus status = [&]() -> DecodeStatus {
      if (u.extensibility == Extensibility::Mutable) {
        cur_.sink->begin_struct(name);
        const std::size_t old = push_prefix(name);
        DecodeStatus st = mutable_struct(r, index);
        pop_prefix(old);
        DRAVIK_TRY(std::move(st));
        cur_.sink->end_struct();
        return {};
      }
      if (u.extensibility == Extensibility::Appendable && xcdr2_) {
        Bytes body;
        DRAVIK_TRY(delimited(r, body));
        Reader w = r.sub(body);
        return union_arms(w, index, name, /*delimited=*/true);
      }
      return union_arms(r, index, name, /*delimited=*/false);
    }();
    leave_level();
    return status;
  }

  // Reads a union's discriminator as a case label, delivering it when `deliver`.
  DecodeStatus discriminator(Reader& r, const FieldDef& d, bool deliver, std::int64_t& label) {
    auto emit = [&](ScalarValue v) {
      if (deliver) cur_.sink->scalar({}, d.name, v);
    };
    switch (d.ty.primitive) {
      case PrimitiveKind::Bool: {
        bool v = false;
        DRAVIK_TRY(r.read_bool(v));
        label = v ? 1 : 0;
        emit(ScalarValue::of_bool(v));
        return {};
      }
#define DRAVIK_INT_LABEL(Kind, T, Make)   \
  case PrimitiveKind::Kind: {             \
    T v{};                                \
    DRAVIK_TRY(r.read(v));                \
    label = static_cast<std::int64_t>(v); \
    emit(ScalarValue::Make(v));           \
    return {};                            \
  }
        // An int8 label, sign-extended on purpose.
        DRAVIK_INT_LABEL(Int8, std::int8_t, of_int)  // NOLINT(bugprone-signed-char-misuse)
        DRAVIK_INT_LABEL(Int16, std::int16_t, of_int)
        DRAVIK_INT_LABEL(Int32, std::int32_t, of_int)
        DRAVIK_INT_LABEL(Int64, std::int64_t, of_int)
        DRAVIK_INT_LABEL(UInt8, std::uint8_t, of_uint)
        DRAVIK_INT_LABEL(UInt16, std::uint16_t, of_uint)
        DRAVIK_INT_LABEL(UInt32, std::uint32_t, of_uint)
        DRAVIK_INT_LABEL(UInt64, std::uint64_t, of_uint)
#undef DRAVIK_INT_LABEL
      case PrimitiveKind::Float32: {
        float v = 0;
        DRAVIK_TRY(r.read(v));
        label = float_label(v);
        emit(ScalarValue::of_float(v));
        return {};
      }
      case PrimitiveKind::Float64: {
        double v = 0;
        DRAVIK_TRY(r.read(v));
        label = float_label(v);
        emit(ScalarValue::of_float(v));
        return {};
      }
      case PrimitiveKind::String:
      case PrimitiveKind::WString:
      case PrimitiveKind::Bytes:
        break;
    }
    return std::unexpected(DecodeFailure::unsupported_field(
        "union " + base::quote(member_path({})) + " has a discriminator that is not a number"));
  }

  // A case table naming a field the union lacks would silently drop the arm's bytes and
  // misread everything after it.
  DecodeStatus one_arm(Reader& r, const StructDef& u, std::size_t arm) {
    if (arm >= u.fields.size()) {
      return decode_error("union " + base::quote(member_path({})) + " selects arm " +
                          std::to_string(arm) + ", which it does not define");
    }
    return one_field(r, u.fields[arm]);
  }

  std::optional<std::size_t> select_arm(const StructDef& u, std::int64_t label) const {
    for (const auto& [case_label, arm] : u.union_info->cases) {
      if (case_label == label) return arm;
    }
    return u.union_info->default_arm;
  }

  DecodeStatus union_arms(Reader& r, std::size_t index, std::string_view name, bool delimited) {
    const StructDef& u = schema_.structs[index];
    if (u.fields.empty() || u.fields[0].ty.tag != FieldType::Tag::Primitive) {
      // Inside its own delimited window the union has been stepped over already.
      if (delimited) return {};
      return unsteppable_union(name, "its discriminator is not a primitive type");
    }
    const FieldDef& d = u.fields[0];
    cur_.sink->begin_struct(name);
    const std::size_t old = push_prefix(name);
    DecodeStatus status = [&]() -> DecodeStatus {
      std::int64_t label = 0;
      DRAVIK_TRY(discriminator(r, d, cur_.values, label));
      const auto arm = select_arm(u, label);
      if (arm) DRAVIK_TRY(one_arm(r, u, *arm));
      return {};
    }();
    pop_prefix(old);
    DRAVIK_TRY(std::move(status));
    cur_.sink->end_struct();
    return {};
  }

  std::unexpected<DecodeFailure> unsteppable_union(std::string_view name, std::string_view why) {
    return std::unexpected(
        DecodeFailure::unsupported_field("union " + base::quote(member_path(name)) +
                                         " cannot be stepped over: " + std::string(why)));
  }

  // Steps over a union whose value is not wanted (or that has no case table), advancing the
  // position exactly as decoding it would. A positional union can only be stepped over when its
  // discriminator says which arm follows; otherwise every later field would be read from the
  // wrong offset, so the message fails instead.
  DecodeStatus skip_union(Reader& r, std::size_t index, std::string_view name) {
    const StructDef& u = schema_.structs[index];
    if (u.extensibility == Extensibility::Mutable) {
      SkipSink skip;
      return with_sink(skip, [&] { return mutable_struct(r, index); });
    }
    if (u.extensibility == Extensibility::Appendable && xcdr2_) {
      Bytes body;
      return delimited(r, body);
    }
    if (!u.union_info) return unsteppable_union(name, "it has no case table");
    if (u.fields.empty() || u.fields[0].ty.tag != FieldType::Tag::Primitive ||
        u.fields[0].ty.primitive > PrimitiveKind::UInt64) {
      return unsteppable_union(name, "its discriminator is not an integer or bool");
    }
    DRAVIK_TRY(enter_level());
    const std::size_t old = push_prefix(name);
    DecodeStatus status = [&]() -> DecodeStatus {
      std::int64_t label = 0;
      DRAVIK_TRY(discriminator(r, u.fields[0], false, label));
      const auto arm = select_arm(u, label);
      // Only reached with a sink that wants no containers, so the arm is stepped over.
      if (arm) DRAVIK_TRY(one_arm(r, u, *arm));
      return {};
    }();
    pop_prefix(old);
    leave_level();
    return status;
  }

  // ---- fields and elements --------------------------------------------------------------

  DecodeStatus one_field(Reader& r, const FieldDef& f) {
    if (f.shape.kind == FieldShape::Kind::Scalar) return element(r, f.ty, f.name);
    if (!cur_.containers && steps_by_shape(f)) return step_over(r, f);
    if (f.dims.empty()) {
      return decode_error("the schema gives " + base::quote(f.name) +
                          " a collection shape without dimensions");
    }
    const std::string_view path = value_path(f.name);
    // Copied: `path` points into scratch space that nested members reuse.
    std::string path_copy(path);
    const std::size_t old = push_prefix(f.name);
    DecodeStatus status = dimension(r, f, 0, f.name, path_copy);
    pop_prefix(old);
    return status;
  }

  // In XCDR2 a collection whose elements are not primitive (structs, strings, or further
  // collections) is delimited by a DHEADER. The dimensions of one multi-dimensional array form a
  // single collection, delimited once at its outermost level.
  static bool delimited_level(const FieldDef& f, std::size_t d) {
    const auto& dims = f.dims;
    if (d > 0 && !dims[d].variable && !dims[d - 1].variable) return false;
    std::size_t end = d;
    if (!dims[d].variable) {
      while (end + 1 < dims.size() && !dims[end + 1].variable) ++end;
    }
    if (end + 1 < dims.size()) return true;
    return f.ty.tag == FieldType::Tag::Struct ||
           (f.ty.tag == FieldType::Tag::Primitive &&
            (f.ty.primitive == PrimitiveKind::String || f.ty.primitive == PrimitiveKind::WString));
  }

  DecodeStatus dimension(Reader& r, const FieldDef& f, std::size_t d, std::string_view name,
                         std::string_view path) {
    if (xcdr2_ && delimited_level(f, d)) {
      Bytes body;
      DRAVIK_TRY(delimited(r, body));
      Reader w = r.sub(body);
      return level(w, f, d, name, path);
    }
    return level(r, f, d, name, path);
  }

  DecodeStatus level(Reader& r, const FieldDef& f, std::size_t d, std::string_view name,
                     std::string_view path) {
    DRAVIK_TRY(enter_level());
    DecodeStatus status = [&]() -> DecodeStatus {
      std::uint64_t count = f.dims[d].count;
      if (f.dims[d].variable) {
        std::uint32_t n = 0;
        DRAVIK_TRY(r.read(n));
        count = n;
      }
      const bool last = d + 1 == f.dims.size();
      if (last && f.ty.tag == FieldType::Tag::Primitive && schema::is_numeric(f.ty.primitive)) {
        return numeric_array(r, f.ty.primitive, count, name, path);
      }
      DRAVIK_TRY(check_empty_elements(r, dims_may_be_empty(f, d + 1, may_be_empty_), count));
      DRAVIK_TRY(charge(Charge::list_precheck(count)));
      DRAVIK_TRY(charge(Charge::visits(count)));
      cur_.sink->begin_list(name, count);
      for (std::uint64_t k = 0; k < count; ++k) {
        if (last) {
          DRAVIK_TRY(element(r, f.ty, {}));
        } else {
          DRAVIK_TRY(dimension(r, f, d + 1, {}, {}));
        }
        DRAVIK_TRY(charge(Charge::boundary()));
      }
      cur_.sink->end_list();
      return {};
    }();
    leave_level();
    return status;
  }

  DecodeStatus numeric_array(Reader& r, PrimitiveKind kind, std::uint64_t count,
                             std::string_view name, std::string_view path) {
    const std::size_t width = schema::primitive_width(kind);
    DRAVIK_TRY(charge(Charge::numeric_array(count, width, name.size())));
    DRAVIK_TRY(charge(Charge::visits(1)));
    Bytes data;
    if (count > 0) {
      DRAVIK_TRY(r.align(width));
      auto size = base::checked_mul<std::uint64_t>(count, width);
      if (!size) return decode_error("numeric array size overflow");
      DRAVIK_TRY(r.take(*size, data));
    }
    const Scalar code = schema::scalar_of(kind);
    if (!r.big_endian() || width == 1) {
      cur_.sink->numeric_array(path, name, code, data);
      return {};
    }
    std::string swapped(reinterpret_cast<const char*>(data.data()), data.size());
    char* p = swapped.data();
    for (std::size_t at = 0; at < swapped.size(); at += width) {
      for (std::size_t lo = 0, hi = width - 1; lo < hi; ++lo, --hi)
        std::swap(p[at + lo], p[at + hi]);
    }
    cur_.sink->numeric_array_owned(path, name, code, std::move(swapped));
    return {};
  }

  // An array of values that may occupy no bytes cannot run out of payload, so a huge declared
  // count would spin (and build) without end; such a count may not pass the bytes left.
  static DecodeStatus check_empty_elements(const Reader& r, bool elements_may_be_empty,
                                           std::uint64_t count) {
    if (!elements_may_be_empty || count <= r.remaining()) return {};
    return decode_error(
        "an array of " + std::to_string(count) + " elements that may be empty is longer than the " +
        std::to_string(r.remaining()) + " bytes left at offset " + std::to_string(r.position()));
  }

  DecodeStatus element(Reader& r, const FieldType& ty, std::string_view name) {
    switch (ty.tag) {
      case FieldType::Tag::Primitive:
        return primitive(r, ty.primitive, name);
      case FieldType::Tag::Time:
      case FieldType::Tag::Duration: {
        std::uint32_t sec = 0, nsec = 0;
        DRAVIK_TRY(r.read(sec));
        DRAVIK_TRY(r.read(nsec));
        cur_.sink->time(cur_.values ? value_path(name) : std::string_view(), name, sec, nsec);
        return {};
      }
      case FieldType::Tag::Struct:
        return struct_value(r, ty.struct_index, name);
    }
    return {};
  }

  template <class T>
  DecodeStatus number(Reader& r, std::string_view name) {
    T v{};
    DRAVIK_TRY(r.read(v));
    if (cur_.values) {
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
    return {};
  }

  DecodeStatus primitive(Reader& r, PrimitiveKind kind, std::string_view name) {
    switch (kind) {
      case PrimitiveKind::Bool: {
        bool v = false;
        DRAVIK_TRY(r.read_bool(v));
        if (cur_.values) cur_.sink->scalar(value_path(name), name, ScalarValue::of_bool(v));
        return {};
      }
      case PrimitiveKind::Int8:
        return number<std::int8_t>(r, name);
      case PrimitiveKind::Int16:
        return number<std::int16_t>(r, name);
      case PrimitiveKind::Int32:
        return number<std::int32_t>(r, name);
      case PrimitiveKind::Int64:
        return number<std::int64_t>(r, name);
      case PrimitiveKind::UInt8:
        return number<std::uint8_t>(r, name);
      case PrimitiveKind::UInt16:
        return number<std::uint16_t>(r, name);
      case PrimitiveKind::UInt32:
        return number<std::uint32_t>(r, name);
      case PrimitiveKind::UInt64:
        return number<std::uint64_t>(r, name);
      case PrimitiveKind::Float32:
        return number<float>(r, name);
      case PrimitiveKind::Float64:
        return number<double>(r, name);
      case PrimitiveKind::String: {
        Bytes raw;
        DRAVIK_TRY(string_bytes(r, raw));
        if (cur_.containers) deliver_string(name, raw);
        return {};
      }
      case PrimitiveKind::WString:
        return std::unexpected(DecodeFailure::unsupported_field("wstring"));
      case PrimitiveKind::Bytes:  // protobuf models only
        return std::unexpected(DecodeFailure::unsupported_field("bytes"));
    }
    return {};
  }

  static DecodeStatus string_bytes(Reader& r, Bytes& out) {
    std::uint32_t length = 0;
    DRAVIK_TRY(r.read(length));
    DRAVIK_TRY(r.take(length, out));
    if (!out.empty() && out.back() == 0) out = out.first(out.size() - 1);
    return {};
  }

  void deliver_string(std::string_view name, Bytes raw) {
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (!base::is_valid_utf8(text)) {
      text_.clear();
      base::append_utf8_lossy(text_, text);
      text = text_;
    }
    cur_.sink->string(value_path(name), name, text);
  }

  // Whether stepping over `f` by its shape alone lands where decoding it would: one dimension,
  // or a DHEADER that delimits the whole member. Other members (nested sequences, arrays of
  // sequences, typedef arrays inside arrays) have elements that a shape cannot describe; they are
  // walked dimension by dimension, with their values dropped by the skipping sink, so that every
  // member after them is read from the right place.
  bool steps_by_shape(const FieldDef& f) const {
    return f.dims.size() <= 1 || (xcdr2_ && delimited_level(f, 0));
  }

  // Steps over an array or sequence member by its shape alone (or, when XCDR2 delimits it, by
  // its DHEADER).
  DecodeStatus step_over(Reader& r, const FieldDef& f) {
    if (xcdr2_ && !f.dims.empty() && delimited_level(f, 0)) {
      Bytes body;
      return delimited(r, body);
    }
    std::uint64_t count = f.shape.count;
    if (f.shape.kind == FieldShape::Kind::Sequence) {
      std::uint32_t n = 0;
      DRAVIK_TRY(r.read(n));
      count = n;
    }
    if (count == 0) return {};
    std::size_t width = 0;
    switch (f.ty.tag) {
      case FieldType::Tag::Primitive:
        if (f.ty.primitive == PrimitiveKind::WString) {
          return std::unexpected(DecodeFailure::unsupported_field("wstring"));
        }
        if (f.ty.primitive == PrimitiveKind::String) {
          for (std::uint64_t k = 0; k < count; ++k) {
            Bytes ignored;
            DRAVIK_TRY(string_bytes(r, ignored));
          }
          return {};
        }
        width = schema::primitive_width(f.ty.primitive);
        break;
      case FieldType::Tag::Time:
      case FieldType::Tag::Duration:
        width = 8;
        break;
      case FieldType::Tag::Struct: {
        DRAVIK_TRY(check_empty_elements(r, type_may_be_empty(f.ty, may_be_empty_), count));
        const std::size_t old = push_prefix(f.name);
        DecodeStatus status;
        for (std::uint64_t k = 0; k < count && status; ++k) status = element(r, f.ty, {});
        pop_prefix(old);
        return status;
      }
    }
    DRAVIK_TRY(r.align(width == 8 && f.ty.tag != FieldType::Tag::Primitive ? 4 : width));
    auto size = base::checked_mul<std::uint64_t>(count, width);
    if (!size) return decode_error("numeric array size overflow");
    Bytes ignored;
    return r.take(*size, ignored);
  }

  const MessageSchema& schema_;
  const std::vector<std::uint8_t>& may_be_empty_;
  const CdrOptions& options_;
  const bool xcdr2_;
  const bool strict_;     // asked once per payload
  bool probing_ = false;  // a lenient mutable member is being probed
  SinkState cur_;
  walk::Nesting nesting_;
  walk::MemberPath path_;
  std::string text_;  // lossy UTF-8 conversions
};

}  // namespace

CdrDecoder::CdrDecoder(std::shared_ptr<const MessageSchema> schema, CdrOptions options)
    : schema_(std::move(schema)),
      plan_(plan::compile(*schema_, plan::Wire::Cdr)),
      options_(options),
      may_be_empty_(schema::structs_may_be_empty(*schema_)) {}

DecodeStatus CdrDecoder::decode(Bytes payload, DecodeSink& sink) const {
  if (payload.size() < 4) {
    return decode_error("CDR payload too short for encapsulation header");
  }
  const std::uint16_t id = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  const auto encap = encapsulation(id);
  if (!encap) return decode_error("unknown CDR encapsulation 0x" + base::hex(id, 4, true));
  Reader body(payload.subspan(4), encap->big_endian, encap->xcdr2);
  Walk walk(*schema_, may_be_empty_, options_, encap->xcdr2, sink);
  return walk.root(body, encap->kind);
}

DecodeResult<DecodeStatistics> CdrDecoder::statistics(Bytes payload) const {
  StatisticsSink sink;
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::wire
