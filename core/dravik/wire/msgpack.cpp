/*
 * Decodes a MessagePack payload in two passes: msgpack-c's parser drives TreeBuilder, which
 * appends one Node per value to a vector, and MsgpackTree then exposes that vector to the generic
 * SelfDescribingWalk. The walk matches map members to schema fields and feeds the sink. Nodes
 * refer to each other by index, and String and Bytes nodes point into the payload, so both the
 * vector and the payload must stay alive until the walk returns. Nesting depth is checked while
 * the tree is built, before any schema matching.
 */
#include "dravik/wire/msgpack.hpp"

#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <charconv>
#include <exception>
#include <limits>
#include <msgpack.hpp>
#include <string>

#include "dravik/base/utf8.hpp"
#include "dravik/wire/self_describing.hpp"

namespace dravik::wire {

namespace {

using detail::ValueKind;

// Index sentinel meaning no first child or no next sibling.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// One value of the parsed tree. Containers link their children through `first` and `next`, so
// memory grows with the values actually present, never with a count the payload declares.
struct Node {
  ValueKind kind = ValueKind::Null;
  bool integer_key = false;  // a key that names its member by its decimal text
  std::uint32_t size = 0;    // bytes of String and Bytes data, elements, or map entries
  std::size_t first = kNone;
  std::size_t next = kNone;
  // Only the member matching `kind` is meaningful; String and Bytes use `data` together with
  // `size`.
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u = 0;
    double f;
    const char* data;  // into the payload
  };
};

// Starts from the defaults (`u = 0` zeroes the union) so that only the fields a visitor sets
// differ.
Node node_of(ValueKind kind) {
  Node n;
  n.kind = kind;
  return n;
}

// Builds the tree from msgpack-c's parser callbacks, refusing nesting deeper than the limit.
class TreeBuilder : public msgpack::null_visitor {
 public:
  // Appends nodes to the caller's vector; the first value visited, the root, lands at index 0.
  explicit TreeBuilder(std::vector<Node>& nodes) : nodes_(nodes) {}

  void init() {}

  bool visit_nil() { return add(Node{}); }
  bool visit_boolean(bool v) {
    Node n = node_of(ValueKind::Bool);
    n.b = v;
    return add(n);
  }
  bool visit_positive_integer(std::uint64_t v) {
    Node n = node_of(ValueKind::UInt);
    n.u = v;
    return add(n);
  }
  bool visit_negative_integer(std::int64_t v) {
    Node n = node_of(ValueKind::Int);
    n.i = v;
    return add(n);
  }
  bool visit_float32(float v) {
    Node n = node_of(ValueKind::Float);
    n.f = v;
    return add(n);
  }
  bool visit_float64(double v) {
    Node n = node_of(ValueKind::Float);
    n.f = v;
    return add(n);
  }
  bool visit_str(const char* v, std::uint32_t size) {
    // A msgpack str that fails UTF-8 validation is kept, but as Bytes, so the walk never sees
    // invalid text.
    const bool text = base::is_valid_utf8({v, size});
    return add_data(text ? ValueKind::String : ValueKind::Bytes, v, size);
  }
  bool visit_bin(const char* v, std::uint32_t size) { return add_data(ValueKind::Bytes, v, size); }
  // `size` counts the type byte, which comes first.
  bool visit_ext(const char* v, std::uint32_t size) {
    // A zero size would underflow `size - 1`, so it yields an empty Bytes value instead.
    if (size == 0) return add_data(ValueKind::Bytes, v, 0);
    return add_data(ValueKind::Bytes, v + 1, size - 1);
  }
  // The declared count is stored only for `array_size`; children are still linked one by one as
  // they arrive.
  bool start_array(std::uint32_t n) { return open(ValueKind::Array, n); }
  bool end_array() { return close(); }
  bool start_map(std::uint32_t n) { return open(ValueKind::Map, n); }
  bool end_map() { return close(); }
  // Only records the message; parse_imp then returns an error result, which decode reports.
  void parse_error(std::size_t, std::size_t error_offset) {
    error = "parse error at offset " + std::to_string(error_offset);
  }
  void insufficient_bytes(std::size_t, std::size_t error_offset) {
    error = "insufficient bytes: the value is cut short at offset " + std::to_string(error_offset);
  }

  std::string error;

 private:
  // Links the new node under the innermost open container. For `[7, 8]`: node 0 is the array, node
  // 1 becomes its `first`, node 2 becomes node 1's `next`. The links are indices rather than
  // references because push_back may reallocate.
  bool add(const Node& n) {
    const std::size_t index = nodes_.size();
    nodes_.push_back(n);
    if (!open_.empty()) {
      auto& [container, last] = open_.back();
      if (last == kNone) {
        nodes_[container].first = index;
      } else {
        nodes_[last].next = index;
      }
      last = index;
    }
    return true;
  }
  bool add_data(ValueKind kind, const char* v, std::uint32_t size) {
    Node n = node_of(kind);
    n.data = v;
    n.size = size;
    return add(n);
  }
  bool open(ValueKind kind, std::uint32_t count) {
    // The root map already counts as one level, so 1024 nested containers pass and the 1025th
    // stops the parser.
    if (open_.size() >= kMaxMsgpackDepth) {
      error = "the value nests deeper than the limit " + std::to_string(kMaxMsgpackDepth);
      return false;
    }
    Node n = node_of(kind);
    n.size = count;
    // Adds the container before pushing it, so it links into its parent and not into itself.
    add(n);
    open_.emplace_back(nodes_.size() - 1, kNone);
    return true;
  }
  bool close() {
    // Later values then link to the enclosing container.
    open_.pop_back();
    return true;
  }

  std::vector<Node>& nodes_;
  std::vector<std::pair<std::size_t, std::size_t>> open_;  // (container, its last child)
};

// A lightweight handle into the built tree; it is valid only while the node vector is unchanged.
struct MsgValue {
  const Node* nodes;
  std::size_t index;
  [[nodiscard]] const Node& node() const { return nodes[index]; }
};

struct MsgMember {
  std::string_view text;  // a text key
  // Twenty digits plus a sign fit, covering every int64 and uint64.
  char digits[24];        // an integer key
  std::uint8_t digit_count;
  bool numeric;
  MsgValue value;
};

// Static adapter that SelfDescribingWalk is instantiated with; each accessor reads the union
// member set for that node's kind.
struct MsgpackTree {
  using Value = MsgValue;
  using Member = MsgMember;

  static ValueKind kind(const Value& v) { return v.node().kind; }
  static bool boolean(const Value& v) { return v.node().b; }
  static std::int64_t int64(const Value& v) { return v.node().i; }
  static std::uint64_t uint64(const Value& v) { return v.node().u; }
  static double float64(const Value& v) { return v.node().f; }
  static std::string_view text(const Value& v) { return {v.node().data, v.node().size}; }
  static std::uint64_t array_size(const Value& v) { return v.node().size; }

  template <class Fn>
  static DecodeStatus for_each(const Value& v, Fn&& fn) {
    for (std::size_t k = v.node().first; k != kNone; k = v.nodes[k].next) {
      DRAVIK_TRY(fn(Value{v.nodes, k}));
    }
    return {};
  }

  // Map children alternate key, value: each key's `next` is its value, and the value's `next` is
  // the next key. Integer keys become decimal text; for example the key -7 gives "-7" with
  // digit_count 2. Keys of any other kind are dropped together with their value. The declared
  // entry count is returned, not `out.size()`.
  static std::uint64_t members(const Value& v, std::vector<Member>& out) {
    out.clear();
    for (std::size_t k = v.node().first; k != kNone;) {
      const Node& key = v.nodes[k];
      const std::size_t value = key.next;
      if (value == kNone) break;  // the parser completes every entry; kept for safety
      Member m{};
      m.value = Value{v.nodes, value};
      bool accepted = true;
      if (key.kind == ValueKind::String) {
        m.text = {key.data, key.size};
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
      // Steps over the value; a container value's children hang off `first`, so they are never
      // visited here.
      k = v.nodes[value].next;
    }
    return v.node().size;
  }
  static std::string_view key(const Member& m) {
    // A numeric key's view points into the Member itself, so it is valid only while that Member
    // exists.
    return m.numeric ? std::string_view(m.digits, m.digit_count) : m.text;
  }
  static const Value& value(const Member& m) { return m.value; }
};

}  // namespace

// `schema_` is declared before `field_index_`, so it is already set when index_fields dereferences
// it.
MsgpackDecoder::MsgpackDecoder(std::shared_ptr<const schema::MessageSchema> schema)
    : schema_(std::move(schema)), field_index_(detail::index_fields(*schema_)) {}

DecodeStatus MsgpackDecoder::decode(wire::Bytes payload, wire::DecodeSink& sink) const {
  // Each call builds its own tree, so a decode shares no mutable state with other calls.
  std::vector<Node> nodes;
  TreeBuilder builder(nodes);
  std::size_t offset = 0;
  // Starts as an error so that a thrown exception still takes the failure path below.
  msgpack::parse_return result = msgpack::PARSE_PARSE_ERROR;
  try {
    result = msgpack::detail::parse_imp(reinterpret_cast<const char*>(payload.data()),
                                        payload.size(), offset, builder);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  // PARSE_EXTRA_BYTES is accepted, so bytes after the first complete value are ignored.
  if (result != msgpack::PARSE_SUCCESS && result != msgpack::PARSE_EXTRA_BYTES) {
    if (builder.error.empty()) builder.error = "the payload holds no complete value";
    return std::unexpected(DecodeFailure::decode("invalid MessagePack message: " + builder.error));
  }
  // Index 0 is the first value visited, which is the root.
  if (nodes.empty() || nodes[0].kind != ValueKind::Map) {
    return std::unexpected(DecodeFailure::decode("MessagePack message root is not a map"));
  }
  detail::SelfDescribingWalk<MsgpackTree> walk(*schema_, field_index_, sink);
  return walk.root(MsgValue{nodes.data(), 0});
}

DecodeResult<wire::DecodeStatistics> MsgpackDecoder::statistics(wire::Bytes payload) const {
  wire::StatisticsSink sink;
  // Decodes fully into a StatisticsSink; any decode failure is returned instead of the counts.
  DRAVIK_TRY(decode(payload, sink));
  return sink.stats;
}

}  // namespace dravik::wire
