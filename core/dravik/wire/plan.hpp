// A straight-line program for decoding whole messages of one schema, for the common case where
// no member is optional, mutable or a union: every field is read in schema order with fixed wire
// rules, so the walk can be flattened once into a list of operations and run without recursion,
// virtual calls or per-value failure objects.
//
// A plan is a fast path, never the only path: `run` answers false for anything it does not
// handle (another CDR encapsulation, a payload that ends early, a bool byte above 1, text that is
// not UTF-8, a builder that refuses) and the caller then decodes with the schema walker, which
// produces the exact failure or the lenient result. So a plan must agree with the walker on every
// payload it accepts, and on nothing else.
//
// The executor is a template over a builder so that the values can be built without going through
// the `DecodeSink` interface. A builder provides (every method returns false to stop the run):
//
//   bool begin_struct(std::uint32_t name, std::uint32_t fields, std::uint32_t shape);
//   bool end_struct();
//   bool begin_list(std::uint32_t name, std::uint64_t count);  // exactly `count` values follow
//   bool end_list();
//   bool boolean(std::uint32_t name, bool v);
//   bool int_value(std::uint32_t name, std::int64_t v);
//   bool uint_value(std::uint32_t name, std::uint64_t v);
//   bool float_value(std::uint32_t name, double v);
//   bool string(std::uint32_t name, std::string_view text);  // refuse text that is not UTF-8
//   bool time(std::uint32_t name, std::uint32_t sec, std::uint32_t nsec);
//   bool numeric_array(std::uint32_t name, Scalar element, const std::uint8_t* data,
//                      std::size_t bytes, bool swap);  // `swap`: elements are big-endian
//
// `name` indexes `Plan::names`, or is `kNoName` for a list element; `shape` indexes
// `Plan::structs`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "dravik/base/endian.hpp"
#include "dravik/schema/model.hpp"
#include "dravik/wire/sink.hpp"
#include "dravik/wire/walk.hpp"

namespace dravik::wire::plan {

// The wire rules a plan is run with.
enum class Wire : std::uint8_t {
  Cdr,   // XCDR1 (plain CDR) bodies after the 4-byte header, either byte order
  Ros1,  // ROS 1: little-endian, unpadded, no header
};

enum class OpKind : std::uint8_t {
  // Fixed-width scalars: the scalars (scalar.hpp), value for value.
  Bool = scalar_value(Scalar::Bool),
  Int8 = scalar_value(Scalar::Int8),
  Int16 = scalar_value(Scalar::Int16),
  Int32 = scalar_value(Scalar::Int32),
  Int64 = scalar_value(Scalar::Int64),
  UInt8 = scalar_value(Scalar::UInt8),
  UInt16 = scalar_value(Scalar::UInt16),
  UInt32 = scalar_value(Scalar::UInt32),
  UInt64 = scalar_value(Scalar::UInt64),
  Float32 = scalar_value(Scalar::Float32),
  Float64 = scalar_value(Scalar::Float64),
  String,
  Time,         // two 32-bit words, seconds then nanoseconds
  BeginStruct,  // `count` fields follow, then EndStruct; `jump` is the struct's shape
  EndStruct,
  NumericArray,     // `count` elements of `element`, delivered in one piece
  NumericSequence,  // the same after a 32-bit count
  BeginArray,       // `count` elements follow; `jump` is the matching EndList
  BeginSequence,    // the same after a 32-bit count
  EndList,          // `jump` is the first operation of an element
};

inline constexpr std::uint32_t kNoName = 0xffffffffU;

struct Op {
  OpKind kind;
  Scalar element = Scalar::Bool;  // numeric arrays
  std::uint32_t name = kNoName;
  std::uint32_t count = 0;
  std::uint32_t jump = 0;
};

struct Plan {
  Wire wire = Wire::Cdr;
  std::vector<Op> ops;
  // Member names, each once; views into the schema the plan was compiled from, which must
  // outlive the plan.
  std::vector<std::string_view> names;
  std::uint32_t root_fields = 0;  // the root struct's field count (BeginStruct's `count`)
  // The member names of every struct the plan builds, in wire order, as indices into `names`;
  // the root's are first. A struct used in several places has one entry, so that a builder can
  // prepare per-shape work once.
  std::vector<std::vector<std::uint32_t>> structs;
};

// A plan for `schema`, or null when the schema holds something a plan does not handle: optional
// members, unions, mutable structs, wide strings, structs without fields, recursion, nesting past
// the walker's bound, fixed counts beyond 32 bits, or more operations than is sensible to inline.
[[nodiscard]] std::unique_ptr<const Plan> compile(const schema::MessageSchema& schema, Wire wire);

namespace detail {

template <bool kCdr, bool kSwap>
struct Rules {
  // Aligns `pos` for a value of `width` bytes in CDR (every width divides its cap of 8).
  static std::size_t aligned(std::size_t pos, std::size_t width) {
    if constexpr (kCdr) {
      return (pos + width - 1) & ~(width - 1);
    } else {
      return pos;
    }
  }

  template <class T>
  static T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (kSwap) v = base::swap_bytes(v);
    return v;
  }
};

template <class R>
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  bool read(T& out) {
    const std::size_t at = R::aligned(pos_, sizeof(T));
    if (at > size_ || size_ - at < sizeof(T)) return false;
    out = R::template load<T>(data_ + at);
    pos_ = at + sizeof(T);
    return true;
  }

  // `n` bytes after aligning to `align`; `n` may be any 64-bit count.
  bool take(std::uint64_t n, std::size_t align, const std::uint8_t*& out) {
    const std::size_t at = align > 1 ? R::aligned(pos_, align) : pos_;
    if (at > size_ || size_ - at < n) return false;
    out = data_ + at;
    pos_ = at + static_cast<std::size_t>(n);
    return true;
  }

  [[nodiscard]] std::size_t remaining() const { return pos_ >= size_ ? 0 : size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <bool kCdr, bool kSwap, class Builder>
bool execute(const Plan& plan, Bytes body, Builder& b) {
  using R = Rules<kCdr, kSwap>;
  Cursor<R> in(body.data(), body.size());
  struct Loop {
    std::uint32_t first;
    std::uint64_t left;
  };
  // Compilation keeps list nesting within the walker's bound.
  Loop loops[walk::kMaxNesting + 1];
  std::size_t depth = 0;
  const Op* const ops = plan.ops.data();
  const std::size_t n = plan.ops.size();

  // Opens a list of `count` elements; every element takes at least one byte, so a count above
  // the bytes left cannot decode (and must not size anything).
  auto open_list = [&](std::size_t& pc, const Op& op, std::uint64_t count) {
    if (count > in.remaining() || !b.begin_list(op.name, count)) return false;
    if (count == 0) {
      pc = op.jump;
      return b.end_list();
    }
    loops[depth++] = Loop{static_cast<std::uint32_t>(pc + 1), count};
    return true;
  };
  auto numeric = [&](const Op& op, std::uint64_t count) {
    const std::size_t width = scalar_width(op.element);
    const std::uint8_t* data = nullptr;
    std::uint64_t bytes = 0;
    if (count > 0) {
      // count < 2^32 and width <= 8: no overflow.
      bytes = count * width;
      if (!in.take(bytes, width, data)) return false;
    }
    return b.numeric_array(op.name, op.element, data, static_cast<std::size_t>(bytes),
                           kSwap && width > 1);
  };

  for (std::size_t pc = 0; pc < n; ++pc) {
    const Op& op = ops[pc];
    bool ok = true;
    switch (op.kind) {
      case OpKind::Bool: {
        std::uint8_t v = 0;
        ok = in.read(v) && (!kCdr || v <= 1) && b.boolean(op.name, v != 0);
        break;
      }
#define DRAVIK_PLAN_NUMBER(Kind, T, Method)  \
  case OpKind::Kind: {                       \
    T v{};                                   \
    ok = in.read(v) && b.Method(op.name, v); \
    break;                                   \
  }
        DRAVIK_PLAN_NUMBER(Int8, std::int8_t, int_value)
        DRAVIK_PLAN_NUMBER(Int16, std::int16_t, int_value)
        DRAVIK_PLAN_NUMBER(Int32, std::int32_t, int_value)
        DRAVIK_PLAN_NUMBER(Int64, std::int64_t, int_value)
        DRAVIK_PLAN_NUMBER(UInt8, std::uint8_t, uint_value)
        DRAVIK_PLAN_NUMBER(UInt16, std::uint16_t, uint_value)
        DRAVIK_PLAN_NUMBER(UInt32, std::uint32_t, uint_value)
        DRAVIK_PLAN_NUMBER(UInt64, std::uint64_t, uint_value)
        DRAVIK_PLAN_NUMBER(Float32, float, float_value)
        DRAVIK_PLAN_NUMBER(Float64, double, float_value)
#undef DRAVIK_PLAN_NUMBER
      case OpKind::String: {
        std::uint32_t length = 0;
        const std::uint8_t* data = nullptr;
        ok = in.read(length) && in.take(length, 1, data);
        if (ok) {
          std::size_t size = length;
          // CDR strings carry their terminating NUL in the length.
          if (kCdr && size > 0 && data[size - 1] == 0) --size;
          ok = b.string(op.name, std::string_view(reinterpret_cast<const char*>(data), size));
        }
        break;
      }
      case OpKind::Time: {
        std::uint32_t sec = 0, nsec = 0;
        ok = in.read(sec) && in.read(nsec) && b.time(op.name, sec, nsec);
        break;
      }
      case OpKind::BeginStruct:
        ok = b.begin_struct(op.name, op.count, op.jump);
        break;
      case OpKind::EndStruct:
        ok = b.end_struct();
        break;
      case OpKind::NumericArray:
        ok = numeric(op, op.count);
        break;
      case OpKind::NumericSequence: {
        std::uint32_t count = 0;
        ok = in.read(count) && numeric(op, count);
        break;
      }
      case OpKind::BeginArray:
        ok = open_list(pc, op, op.count);
        break;
      case OpKind::BeginSequence: {
        std::uint32_t count = 0;
        ok = in.read(count) && open_list(pc, op, count);
        break;
      }
      case OpKind::EndList: {
        Loop& loop = loops[depth - 1];
        if (--loop.left > 0) {
          pc = loop.first - 1;
        } else {
          --depth;
          ok = b.end_list();
        }
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

// Decodes `payload` (the whole message, with the CDR header for a CDR plan) into `b`. False when
// the plan does not take this payload or the builder refused; the builder then holds a partial
// value to discard.
template <class Builder>
bool run(const Plan& plan, Bytes payload, Builder& b) {
  if (plan.wire == Wire::Ros1) return detail::execute<false, false>(plan, payload, b);
  if (payload.size() < 4 || payload[0] != 0) return false;
  // Plain XCDR1 only: 0x0000 big-endian, 0x0001 little-endian.
  if (payload[1] == 0x01) return detail::execute<true, false>(plan, payload.subspan(4), b);
  if (payload[1] == 0x00) return detail::execute<true, true>(plan, payload.subspan(4), b);
  return false;
}

}  // namespace dravik::wire::plan
