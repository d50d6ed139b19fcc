/*
 * Decodes a CBOR payload against a message schema in two passes. The Parser reads one CBOR item
 * into a flat vector of Nodes held in a Scratch, and joins indefinite-length strings into its
 * arena. CborTree then presents those nodes to SelfDescribingWalk, which matches them to the
 * schema and feeds the sink. CborDecoder::decode reuses one Scratch under a mutex, uses a fresh
 * local one when another decode holds it, and discards it after a large payload. Tags 2 to 5 fold
 * into numbers, and any other tag yields just its content.
 */
#include "dravik/wire/cbor.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "dravik/base/utf8.hpp"
#include "dravik/wire/self_describing.hpp"

namespace dravik::wire {

namespace {

using detail::ValueKind;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Tree storage above this size is not kept for the next payload.
constexpr std::size_t kKeepBytes = std::size_t{16} << 20;

// One item of the parsed tree. Containers link their children through `first` and `next`, so
// memory grows with the items actually present, never with a count the payload declares.
struct Node {
  ValueKind kind = ValueKind::Null;
  // For arena data `u` is the offset into the arena; otherwise `data` points into the payload,
  // which must outlive the walk.
  bool in_arena = false;   // String and Bytes data lives in the arena at offset `u`
  std::uint64_t size = 0;  // bytes of String and Bytes data, elements, or map entries
  // Index of the first child; a map's children alternate key, value, key, value, all linked
  // through `next`.
  std::size_t first = kNone;
  std::size_t next = kNone;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u = 0;
    double f;
    const char* data;  // into the payload
  };
};

}  // namespace

// Cleared at the start of each decode but keeps its capacity between payloads.
struct CborDecoder::Scratch {
  std::vector<Node> nodes;
  std::string arena;  // indefinite-length strings, their chunks joined
};

namespace {

// Normal values are (1024 + m)·2^(e−25); e.g. 0x3c00 has exponent 15 and mantissa 0, giving
// 1024·2^−10 = 1.0. Subnormals are m·2^−24.
double half_to_double(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v = 0;
  if (exponent == 0) {
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
  } else {
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) != 0 ? -v : v;
}

// Recursive descent over one item; recursion is bounded by kMaxCborDepth.
class Parser {
 public:
  // Appends to the scratch vectors; indexes, not references, must be held across calls, since
  // pushes may reallocate.
  Parser(wire::Bytes payload, CborDecoder::Scratch& scratch)
      : p_(payload.data()), n_(payload.size()), nodes_(scratch.nodes), arena_(scratch.arena) {}

  // Parses the item at the current offset into a node; its index in `out`.
  bool item(std::size_t depth, std::size_t& out) {
    const std::size_t start = pos_;
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
    if (!head(major, info, arg)) return false;
    // Major type 7 covers simple values and floats.
    switch (major) {
      case 0:
        return add_uint(arg, out);
      case 1:
        return add_negative(arg, out);
      case 2:
      case 3:
        return string(major, info, arg, start, out);
      case 4:
      case 5:
        return container(major, info, arg, depth, out);
      case 6:
        return tag(arg, depth, out);
      default:
        return simple(info, arg, start, out);
    }
  }

  std::string error;

 private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool cut_short() { return fail("the item is cut short at offset " + std::to_string(n_)); }

  // The initial byte and its argument; `info` 31 (indefinite length or break) has no argument.
  bool head(std::uint8_t& major, std::uint8_t& info, std::uint64_t& arg) {
    if (pos_ >= n_) return cut_short();
    const std::size_t at = pos_;
    // e.g. 0x19 gives major 0 and info 25, so a two-byte argument follows.
    const std::uint8_t initial = p_[pos_++];
    major = initial >> 5;
    info = initial & 0x1f;
    if (info < 24) {
      arg = info;
      return true;
    }
    // `arg` stays 0 here; callers read info 31 as indefinite length or as a break.
    if (info == 31) {
      if (major == 0 || major == 1 || major == 6) {
        return fail("indefinite length for major type " + std::to_string(major) + " at offset " +
                    std::to_string(at));
      }
      return true;
    }
    // Values 28 to 30 are reserved.
    if (info > 27) {
      return fail("reserved additional information " + std::to_string(info) + " at offset " +
                  std::to_string(at));
    }
    // Info 24 to 27 gives 1, 2, 4 or 8 argument bytes, read big-endian.
    const std::size_t width = std::size_t{1} << (info - 24);
    if (n_ - pos_ < width) return cut_short();
    arg = 0;
    for (std::size_t k = 0; k < width; ++k) arg = (arg << 8) | p_[pos_ + k];
    pos_ += width;
    return true;
  }

  std::size_t add(const Node& node) {
    nodes_.push_back(node);
    return nodes_.size() - 1;
  }
  bool add_uint(std::uint64_t u, std::size_t& out) {
    Node node;
    node.kind = ValueKind::UInt;
    node.u = u;
    out = add(node);
    return true;
  }
  // -1 - n; below the int64 range, a float as JSON reads such integers.
  bool add_negative(std::uint64_t n, std::size_t& out) {
    Node node;
    // n = 0 gives −1, and n = 2^63 − 1 gives INT64_MIN; anything larger becomes an approximate
    // double.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      node.kind = ValueKind::Int;
      node.i = -1 - static_cast<std::int64_t>(n);
    } else {
      node.kind = ValueKind::Float;
      node.f = -1.0 - static_cast<double>(n);
    }
    out = add(node);
    return true;
  }
  bool add_float(double d, std::size_t& out) {
    Node node;
    node.kind = ValueKind::Float;
    node.f = d;
    out = add(node);
    return true;
  }

  bool string(std::uint8_t major, std::uint8_t info, std::uint64_t length, std::size_t start,
              std::size_t& out) {
    Node node;
    // Definite strings stay in the payload without copying; the length is checked against the
    // bytes left.
    if (info != 31) {
      if (length > n_ - pos_) return cut_short();
      node.data = reinterpret_cast<const char*>(p_ + pos_);
      node.size = length;
      pos_ += static_cast<std::size_t>(length);
    } else {
      // The chunks are joined in the arena; they are bounded by the payload, like the arena.
      const std::size_t offset = arena_.size();
      while (true) {
        if (pos_ >= n_) return cut_short();
        if (p_[pos_] == 0xff) {
          ++pos_;
          break;
        }
        const std::size_t at = pos_;
        std::uint8_t chunk_major = 0;
        std::uint8_t chunk_info = 0;
        std::uint64_t chunk_length = 0;
        if (!head(chunk_major, chunk_info, chunk_length)) return false;
        // Each chunk must be a definite string of the same major type, so a byte-string chunk
        // inside a text string is rejected.
        if (chunk_major != major || chunk_info == 31) {
          return fail("a chunk of the indefinite-length string at offset " + std::to_string(start) +
                      " is not a definite-length string of its type, at " + "offset " +
                      std::to_string(at));
        }
        if (chunk_length > n_ - pos_) return cut_short();
        arena_.append(reinterpret_cast<const char*>(p_ + pos_),
                      static_cast<std::size_t>(chunk_length));
        pos_ += static_cast<std::size_t>(chunk_length);
      }
      node.in_arena = true;
      node.u = offset;
      node.size = arena_.size() - offset;
    }
    node.kind = ValueKind::Bytes;
    // Text that is not valid UTF-8 is kept as Bytes rather than failing the payload.
    if (major == 3) {
      const char* data = node.in_arena ? arena_.data() + node.u : node.data;
      if (base::is_valid_utf8({data, static_cast<std::size_t>(node.size)})) {
        node.kind = ValueKind::String;
      }
    }
    out = add(node);
    return true;
  }

  bool deeper(std::size_t depth) {
    // The root is at depth 0; each container or tag adds one level.
    if (depth + 1 > kMaxCborDepth) {
      return fail("the item nests deeper than the limit " + std::to_string(kMaxCborDepth));
    }
    return true;
  }

  bool container(std::uint8_t major, std::uint8_t info, std::uint64_t count, std::size_t depth,
                 std::size_t& out) {
    if (!deeper(depth)) return false;
    Node node;
    node.kind = major == 4 ? ValueKind::Array : ValueKind::Map;
    // The container is added before its children and filled in later through its index, since
    // children may reallocate `nodes_`.
    out = add(node);
    // Keys and values count as separate items, so a map's item count is twice its entries.
    const std::uint64_t per_entry = major == 4 ? 1 : 2;
    const bool indefinite = info == 31;
    std::size_t last = kNone;
    std::uint64_t items = 0;
    while (true) {
      if (indefinite) {
        if (pos_ >= n_) return cut_short();
        if (p_[pos_] == 0xff) {
          if (items % per_entry != 0) {
            return fail("a map ends between a key and its value at offset " + std::to_string(pos_));
          }
          ++pos_;
          break;
        }
      } else if (items / per_entry == count) {
        break;
      }
      std::size_t child = kNone;
      if (!item(depth + 1, child)) return false;
      if (last == kNone) {
        nodes_[out].first = child;
      } else {
        nodes_[last].next = child;
      }
      last = child;
      ++items;
    }
    nodes_[out].size = items / per_entry;
    return true;
  }

  bool tag(std::uint64_t number, std::size_t depth, std::size_t& out) {
    if (!deeper(depth)) return false;
    // The content takes the slot `out`; the tag leaves no node of its own, so unknown tags pass
    // their content through unchanged.
    if (!item(depth + 1, out)) return false;
    Node& inner = nodes_[out];
    if ((number == 2 || number == 3) && inner.kind == ValueKind::Bytes) return bignum(number, out);
    // Tag 4 (decimal fraction) and tag 5 (bigfloat) hold [exponent, mantissa]; any other shape is
    // left as the plain array.
    if ((number == 4 || number == 5) && inner.kind == ValueKind::Array && inner.size == 2) {
      const Node& exponent = nodes_[inner.first];
      const Node& mantissa = nodes_[exponent.next];
      double e = 0;
      double m = 0;
      // An exponent that is not an integer, or a mantissa that is not a number, leaves the array
      // untouched.
      if (!integral(exponent, e) || !numeric(mantissa, m)) return true;
      // Dividing by an exact power of ten rounds once, where multiplying by its inexact
      // reciprocal would round twice (27315e-2 is 273.15, not 273.15000000000003).
      double d = 0;
      if (number == 5) {
        // Bigfloat: m·2^e.
        d = std::ldexp(m, static_cast<int>(e));
      } else {
        d = e < 0 ? m / std::pow(10.0, -e) : m * std::pow(10.0, e);
      }
      // The array node becomes a float in place; its child nodes stay in the vector but are no
      // longer reachable.
      nodes_[out] = Node{};
      nodes_[out].kind = ValueKind::Float;
      nodes_[out].f = d;
    }
    return true;
  }

  static bool integral(const Node& node, double& out) {
    if (node.kind == ValueKind::Int) {
      out = static_cast<double>(node.i);
    } else if (node.kind == ValueKind::UInt) {
      out = static_cast<double>(node.u);
    } else {
      return false;
    }
    // Exponents this large give zero or infinity anyway; the clamp keeps ldexp's int in range.
    out = std::fmax(-100000.0, std::fmin(out, 100000.0));
    return true;
  }
  static bool numeric(const Node& node, double& out) {
    if (node.kind == ValueKind::Float) {
      out = node.f;
      return true;
    }
    if (node.kind == ValueKind::Int) {
      out = static_cast<double>(node.i);
      return true;
    }
    if (node.kind == ValueKind::UInt) {
      out = static_cast<double>(node.u);
      return true;
    }
    return false;
  }

  // Tag 2 (n) or 3 (-1 - n) over the big-endian magnitude n in the byte string at `out`.
  bool bignum(std::uint64_t number, std::size_t out) {
    // A copy, because pop_back and the following add change the vector.
    const Node inner = nodes_[out];
    const auto* data = reinterpret_cast<const std::uint8_t*>(
        inner.in_arena ? arena_.data() + inner.u : inner.data);
    std::size_t k = 0;
    const auto size = static_cast<std::size_t>(inner.size);
    while (k < size && data[k] == 0) ++k;
    nodes_.pop_back();  // `out` is the last node: the byte string has no children
    // Up to eight significant bytes fit a uint64; tag 3 then goes through add_negative, so
    // magnitudes above 2^63 − 1 still become a double.
    if (size - k <= 8) {
      std::uint64_t u = 0;
      for (; k < size; ++k) u = (u << 8) | data[k];
      std::size_t index = 0;
      if (number == 2) return add_uint(u, index);
      return add_negative(u, index);
    }
    double d = 0;
    // Longer magnitudes are approximated, one byte at a time, as a double.
    for (; k < size; ++k) d = d * 256.0 + data[k];
    std::size_t index = 0;
    return add_float(number == 2 ? d : -1.0 - d, index);
  }

  bool simple(std::uint8_t info, std::uint64_t arg, std::size_t start, std::size_t& out) {
    switch (info) {
      case 20:
      case 21: {
        Node node;
        node.kind = ValueKind::Bool;
        node.b = info == 21;
        out = add(node);
        return true;
      }
      case 24:
        // A two-byte simple value must be at least 32; accepted ones fall through to null.
        if (arg < 32) {
          return fail("a simple value below 32 in two bytes at offset " + std::to_string(start));
        }
        break;
      case 25:
        return add_float(half_to_double(static_cast<std::uint16_t>(arg)), out);
      case 26: {
        const auto bits = static_cast<std::uint32_t>(arg);
        float f = 0;
        static_assert(sizeof f == sizeof bits);
        // Reinterprets the argument bits as an IEEE float without aliasing issues.
        std::memcpy(&f, &bits, sizeof f);
        return add_float(f, out);
      }
      case 27: {
        double d = 0;
        static_assert(sizeof d == sizeof arg);
        std::memcpy(&d, &arg, sizeof d);
        return add_float(d, out);
      }
      case 31:
        return fail("a break outside an indefinite-length item at offset " + std::to_string(start));
      default:
        break;
    }
    // null, undefined and the simple values without a meaning here.
    out = add(Node{});
    return true;
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::vector<Node>& nodes_;
  std::string& arena_;
};

// Valid only while the Scratch it points to is unchanged, i.e. within one decode.
struct CborValue {
  const CborDecoder::Scratch* tree;
  std::size_t index;
  [[nodiscard]] const Node& node() const { return tree->nodes[index]; }
};

// Only one of `text` and `digits` is used, chosen by `numeric`; 24 characters hold any int64 or
// uint64 in decimal.
struct CborMember {
  std::string_view text;  // a text key
  char digits[24];        // an integer key
  std::uint8_t digit_count;
  bool numeric;
  CborValue value;
};

struct CborTree {
  using Value = CborValue;
  using Member = CborMember;

  static ValueKind kind(const Value& v) { return v.node().kind; }
  static bool boolean(const Value& v) { return v.node().b; }
  static std::int64_t int64(const Value& v) { return v.node().i; }
  static std::uint64_t uint64(const Value& v) { return v.node().u; }
  static double float64(const Value& v) { return v.node().f; }
  static std::string_view text(const Value& v) { return data(*v.tree, v.node()); }
  static std::uint64_t array_size(const Value& v) { return v.node().size; }

  static std::string_view data(const CborDecoder::Scratch& tree, const Node& node) {
    const char* start = node.in_arena ? tree.arena.data() + node.u : node.data;
    return {start, static_cast<std::size_t>(node.size)};
  }

  template <class Fn>
  static DecodeStatus for_each(const Value& v, Fn&& fn) {
    for (std::size_t k = v.node().first; k != kNone; k = v.tree->nodes[k].next) {
      DRAVIK_TRY(fn(Value{v.tree, k}));
    }
    return {};
  }

  // Integer keys are rendered as decimal text, so an integer key 1 matches the field key "1".
  // Other key kinds are skipped but still counted in the returned size.
  static std::uint64_t members(const Value& v, std::vector<Member>& out) {
    out.clear();
    const auto& nodes = v.tree->nodes;
    for (std::size_t k = v.node().first; k != kNone;) {
      const Node& key = nodes[k];
      const std::size_t value = key.next;
      if (value == kNone) break;  // the parser completes every entry; kept for safety
      Member m{};
      m.value = Value{v.tree, value};
      bool accepted = true;
      if (key.kind == ValueKind::String) {
        m.text = data(*v.tree, key);
      } else if (key.kind == ValueKind::UInt || key.kind == ValueKind::Int) {
        auto [end, ec] = key.kind == ValueKind::UInt
                             ? std::to_chars(m.digits, m.digits + sizeof m.digits, key.u)
                             : std::to_chars(m.digits, m.digits + sizeof m.digits, key.i);
        m.digit_count = static_cast<std::uint8_t>(end - m.digits);
        m.numeric = true;
      } else {
        accepted = false;
      }
      if (accepted) out.push_back(m);
      // The next key is the value's sibling.
      k = nodes[value].next;
    }
    return v.node().size;
  }
  static std::string_view key(const Member& m) {
    return m.numeric ? std::string_view(m.digits, m.digit_count) : m.text;
  }
  static const Value& value(const Member& m) { return m.value; }
};

DecodeStatus decode_with(const schema::MessageSchema& schema, const detail::FieldIndex& index,
                         wire::Bytes payload, wire::DecodeSink& sink,
                         CborDecoder::Scratch& scratch) {
  scratch.nodes.clear();
  scratch.arena.clear();
  Parser parser(payload, scratch);
  std::size_t root = 0;
  if (!parser.item(0, root)) {
    return std::unexpected(DecodeFailure::decode("invalid CBOR message: " + parser.error));
  }
  // Only a map can match a message's fields.
  if (scratch.nodes[root].kind != ValueKind::Map) {
    return std::unexpected(DecodeFailure::decode("CBOR message root is not a map"));
  }
  detail::SelfDescribingWalk<CborTree> walk(schema, index, sink);
  return walk.root(CborValue{&scratch, root});
}

}  // namespace

// The field index is built once per decoder and shared by every decode.
CborDecoder::CborDecoder(std::shared_ptr<const schema::MessageSchema> schema)
    : schema_(std::move(schema)), field_index_(detail::index_fields(*schema_)) {}

CborDecoder::~CborDecoder() = default;

DecodeStatus CborDecoder::decode(wire::Bytes payload, wire::DecodeSink& sink) const {
  // Never waits: a concurrent decode gets its own fresh Scratch instead of blocking.
  std::unique_lock lock(scratch_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    Scratch own;
    return decode_with(*schema_, field_index_, payload, sink, own);
  }
  // Created lazily, and again after a reset.
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  DecodeStatus status = decode_with(*schema_, field_index_, payload, sink, *scratch_);
  // A huge payload leaves big buffers behind; do not keep them for the next one.
  if (scratch_->nodes.capacity() * sizeof(Node) + scratch_->arena.capacity() > kKeepBytes) {
    scratch_.reset();
  }
  return status;
}

DecodeResult<wire::DecodeStatistics> CborDecoder::statistics(wire::Bytes payload) const {
  // Runs a full decode into a StatisticsSink, so malformed payloads fail here too.
  wire::StatisticsSink sink;
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::wire
