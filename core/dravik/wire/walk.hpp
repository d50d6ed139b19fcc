// Plumbing shared by the decoders that walk a schema model (CDR, ROS 1): the sink's constant
// answers read once, charges turned into failures, the nesting bound, and the path of the
// enclosing members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/base/error.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::wire::walk {

// Struct, union and list levels one payload may nest. The batch path refuses deeper schemas
// before reading, but a self-referencing model handed to the single-message path would otherwise
// recurse until the payload (or the stack) ran out.
inline constexpr std::uint32_t kMaxNesting = 256;

[[nodiscard]] inline std::unexpected<DecodeFailure> decode_error(std::string text) {
  return std::unexpected(DecodeFailure::decode(std::move(text)));
}

[[nodiscard]] inline std::unexpected<DecodeFailure> missing_struct() {
  return decode_error("the schema references a struct it does not define");
}

// The sink being delivered to, with its constant answers read once.
struct SinkState {
  DecodeSink* sink;
  bool values;
  bool containers;
  bool paths;

  static SinkState of(DecodeSink& s) {
    return {&s, s.wants_values(), s.wants_containers(), s.wants_paths()};
  }

  // Absent a refusal, success; a refusal becomes the `Aborted` failure.
  [[nodiscard]] DecodeStatus charge(const Charge& c) const {
    if (auto refused = sink->charge(c)) [[unlikely]] {
      return std::unexpected(DecodeFailure(*refused));
    }
    return {};
  }
};

// Runs `fn` with `sink` as the current sink `cur`, restoring it afterwards.
template <class Fn>
DecodeStatus with_sink(SinkState& cur, DecodeSink& sink, Fn&& fn) {
  const SinkState saved = cur;
  cur = SinkState::of(sink);
  DecodeStatus status = fn();
  cur = saved;
  return status;
}

// Counts nesting levels; each successful `enter` must be matched by one `leave`.
class Nesting {
 public:
  [[nodiscard]] DecodeStatus enter() {
    if (++depth_ > kMaxNesting) [[unlikely]] {
      --depth_;
      return decode_error("the message nests deeper than the limit " + std::to_string(kMaxNesting) +
                          " of nested structs and lists");
    }
    return {};
  }
  void leave() { --depth_; }

 private:
  std::uint32_t depth_ = 0;
};

// The names of the enclosing members, outermost first, as views into the schema; the joined
// path is built only when a sink or an error text needs it.
class MemberPath {
 public:
  // Makes `name` the enclosing member for what follows; returns the depth to restore.
  std::size_t push(std::string_view name) {
    const std::size_t old = depth_;
    if (!name.empty() && depth_ < kCapacity) names_[depth_++] = Ref{name.data(), name.size()};
    return old;
  }
  void pop(std::size_t old) { depth_ = old; }

  // The dotted path of member `name` of the enclosing member; valid until the next call.
  std::string_view of(std::string_view name) {
    scratch_.clear();
    for (std::size_t k = 0; k < depth_; ++k) {
      if (k > 0) scratch_ += '.';
      scratch_.append(names_[k].data, names_[k].size);
    }
    if (!scratch_.empty() && !name.empty()) scratch_ += '.';
    scratch_ += name;
    return scratch_;
  }

 private:
  // Every push happens inside a counted nesting level or right before one, so twice the bound
  // suffices.
  static constexpr std::size_t kCapacity = 2 * kMaxNesting + 2;
  struct Ref {
    const char* data;
    std::size_t size;
  };
  // Left uninitialised on purpose: only the first `depth_` entries are ever read, and zeroing
  // the whole array would cost more than most messages take to decode.
  Ref names_[kCapacity];
  std::size_t depth_ = 0;
  std::string scratch_;
};

}  // namespace dravik::wire::walk
