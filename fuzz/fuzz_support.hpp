// What the decoder targets share: a sink that takes every value and refuses after a fixed number
// of visits, and the plan-versus-walker agreement check. A decoder that flattened its schema into
// a plan must deliver, for every payload the plan takes, exactly the values the walker delivers
// (compared by a digest of every value, name and container boundary); a disagreement aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dravik/base/utf8.hpp"
#include "dravik/wire/plan.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::fuzz {

using dravik::DecodeAbort;
using dravik::wire::Bytes;
using dravik::wire::Charge;
using dravik::wire::ScalarValue;

inline Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes every value and refuses after a fixed number of visits, as a materializing sink would.
class BoundedSink final : public dravik::wire::DecodeSink {
 public:
  BoundedSink(bool paths, bool strict) : paths_(paths), strict_(strict) {}

  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  bool wants_paths() override { return paths_; }
  bool selects_member(std::string_view, std::string_view) override { return true; }
  bool selects(std::string_view path, std::string_view) override { return path.size() % 3 != 1; }
  bool strict_members() override { return strict_; }
  std::optional<DecodeAbort> charge(const Charge& c) override {
    if (c.kind == Charge::Kind::Visits || c.kind == Charge::Kind::ListPrecheck) {
      visits_ += c.n > kMaxVisits ? kMaxVisits + 1 : c.n;
      if (visits_ > kMaxVisits) {
        return DecodeAbort{dravik::AbortResource::message_value_visits, kMaxVisits, visits_};
      }
    }
    return std::nullopt;
  }
  void release_bytes(std::uint64_t) override {}
  void scalar(std::string_view, std::string_view, ScalarValue) override {}
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {}
  void string(std::string_view, std::string_view, std::string_view) override {}
  void null(std::string_view, std::string_view) override {}
  void bytes(std::string_view, std::string_view, Bytes) override {}
  void numeric_array(std::string_view, std::string_view, dravik::Scalar, Bytes) override {}
  void numeric_array_owned(std::string_view, std::string_view, dravik::Scalar,
                           std::string&&) override {}
  void begin_struct(std::string_view) override { ++depth_; }
  void end_struct() override { --depth_; }
  void begin_list(std::string_view, std::uint64_t) override { ++depth_; }
  void end_list() override { --depth_; }
  void finish() override {}

 private:
  static constexpr std::uint64_t kMaxVisits = 100000;
  bool paths_;
  bool strict_;
  std::uint64_t visits_ = 0;
  std::int64_t depth_ = 0;
};

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  return u;
}

// A running digest of delivered values, fed alike by the walker's sink and the plan's builder.
class Digest {
 public:
  void mix(std::uint64_t v) { h_ = (h_ ^ v) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL; }
  void mix(std::string_view text) {
    mix(text.size());
    for (unsigned char c : text) mix(c);
  }
  void scalar(std::string_view name, ScalarValue v) {
    mix(1);
    mix(name);
    mix(static_cast<std::uint64_t>(v.kind));
    mix(v.kind == ScalarValue::Kind::Float  ? bits(v.f)
        : v.kind == ScalarValue::Kind::Bool ? std::uint64_t{v.b}
                                            : v.u);
  }
  [[nodiscard]] std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

class DigestSink final : public dravik::wire::DecodeSink {
 public:
  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  bool wants_paths() override { return false; }
  bool selects_member(std::string_view, std::string_view) override { return true; }
  bool selects(std::string_view, std::string_view) override { return true; }
  bool strict_members() override { return false; }
  std::optional<DecodeAbort> charge(const Charge&) override { return std::nullopt; }
  void release_bytes(std::uint64_t) override {}
  void scalar(std::string_view, std::string_view name, ScalarValue v) override {
    d.scalar(name, v);
  }
  void time(std::string_view, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override {
    d.mix(2);
    d.mix(name);
    d.mix((std::uint64_t{sec} << 32) | nsec);
  }
  void string(std::string_view, std::string_view name, std::string_view text) override {
    d.mix(3);
    d.mix(name);
    d.mix(text);
  }
  void null(std::string_view, std::string_view) override { d.mix(4); }
  void bytes(std::string_view, std::string_view, Bytes) override { d.mix(5); }
  void numeric_array(std::string_view, std::string_view name, dravik::Scalar code,
                     Bytes data) override {
    d.mix(6);
    d.mix(name);
    d.mix(dravik::scalar_value(code));
    d.mix(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  void numeric_array_owned(std::string_view path, std::string_view name, dravik::Scalar code,
                           std::string&& data) override {
    numeric_array(path, name, code, bytes_of(data));
  }
  void begin_struct(std::string_view name) override {
    d.mix(7);
    d.mix(name);
  }
  void end_struct() override { d.mix(8); }
  void begin_list(std::string_view name, std::uint64_t count) override {
    d.mix(9);
    d.mix(name);
    d.mix(count);
  }
  void end_list() override { d.mix(10); }
  void finish() override {}

  Digest d;
};

class DigestBuilder {
 public:
  explicit DigestBuilder(const dravik::wire::plan::Plan& plan) : plan_(plan) {}

  bool begin_struct(std::uint32_t name, std::uint32_t, std::uint32_t) {
    d.mix(7);
    d.mix(text(name));
    return true;
  }
  bool end_struct() {
    d.mix(8);
    return true;
  }
  bool begin_list(std::uint32_t name, std::uint64_t count) {
    d.mix(9);
    d.mix(text(name));
    d.mix(count);
    return true;
  }
  bool end_list() {
    d.mix(10);
    return true;
  }
  bool boolean(std::uint32_t name, bool v) { return scalar(name, ScalarValue::of_bool(v)); }
  bool int_value(std::uint32_t name, std::int64_t v) {
    return scalar(name, ScalarValue::of_int(v));
  }
  bool uint_value(std::uint32_t name, std::uint64_t v) {
    return scalar(name, ScalarValue::of_uint(v));
  }
  bool float_value(std::uint32_t name, double v) { return scalar(name, ScalarValue::of_float(v)); }
  bool string(std::uint32_t name, std::string_view t) {
    if (!dravik::base::is_valid_utf8(t)) return false;
    d.mix(3);
    d.mix(text(name));
    d.mix(t);
    return true;
  }
  bool time(std::uint32_t name, std::uint32_t sec, std::uint32_t nsec) {
    d.mix(2);
    d.mix(text(name));
    d.mix((std::uint64_t{sec} << 32) | nsec);
    return true;
  }
  bool numeric_array(std::uint32_t name, dravik::Scalar code, const std::uint8_t* data,
                     std::size_t size, bool swap) {
    std::string le(reinterpret_cast<const char*>(data), size);
    const std::size_t width = dravik::scalar_width(code);
    for (std::size_t at = 0; swap && at + width <= size; at += width) {
      for (std::size_t lo = at, hi = at + width - 1; lo < hi; ++lo, --hi) std::swap(le[lo], le[hi]);
    }
    d.mix(6);
    d.mix(text(name));
    d.mix(dravik::scalar_value(code));
    d.mix(le);
    return true;
  }

  Digest d;

 private:
  bool scalar(std::uint32_t name, ScalarValue v) {
    d.scalar(text(name), v);
    return true;
  }
  std::string_view text(std::uint32_t name) const {
    return name == dravik::wire::plan::kNoName ? std::string_view() : plan_.names[name];
  }

  const dravik::wire::plan::Plan& plan_;
};

// Decodes `payload` into a bounded sink (flag bit 0 asks for member paths, bit 1 for strict
// members), takes its statistics, and when the decoder has a plan checks that the plan and the
// walker agree on it.
inline void exercise_decoder(const dravik::wire::ChannelDecoder& decoder, Bytes payload,
                             std::uint8_t flags) {
  BoundedSink sink(/*paths=*/(flags & 1) != 0, /*strict=*/(flags & 2) != 0);
  (void)decoder.decode(payload, sink);
  (void)decoder.statistics(payload);
  if (const auto* plan = decoder.plan()) {
    DigestBuilder planned(*plan);
    if (dravik::wire::plan::run(*plan, payload, planned)) {
      DigestSink walked;
      if (!decoder.decode(payload, walked) || walked.d.value() != planned.d.value()) std::abort();
    }
  }
}

// Splits "L, L bytes, rest": the first byte is the length of the part that follows it (and its
// value also serves as flags); false when the input is shorter than it says.
struct Parts {
  std::uint8_t head = 0;
  Bytes first;
  std::string_view rest;
};
inline std::optional<Parts> split_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size < 1 + std::size_t{data[0]}) return std::nullopt;
  Parts p;
  p.head = data[0];
  p.first = Bytes(data + 1, data[0]);
  p.rest = std::string_view(reinterpret_cast<const char*>(data + 1 + data[0]), size - 1 - data[0]);
  return p;
}

}  // namespace dravik::fuzz
