// The interface through which every wire decoder delivers values, the built decoder itself, and
// the skip sinks decoders use to step over subtrees.
//
// Decoders never build values: they walk a payload and hand every value, container boundary and
// resource charge to a `DecodeSink`. Value operations cannot fail; a sink that must refuse
// records the refusal and returns it from the next `charge`, which decoders call at every
// boundary. Texts, byte strings and paths passed to a sink are borrowed for the call only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "dravik/base/error.hpp"
#include "dravik/base/scalar.hpp"

namespace dravik::schema {
struct MessageSchema;
}

namespace dravik::wire {

namespace plan {
struct Plan;
}
struct ProtoModel;

using Bytes = std::span<const std::uint8_t>;

struct ScalarValue {
  enum class Kind : std::uint8_t { Float, Int, UInt, Bool };
  Kind kind;
  union {
    double f;
    std::int64_t i;
    std::uint64_t u;
    bool b;
  };

  static ScalarValue of_float(double v) {
    ScalarValue s{Kind::Float, {}};
    s.f = v;
    return s;
  }
  static ScalarValue of_int(std::int64_t v) {
    ScalarValue s{Kind::Int, {}};
    s.i = v;
    return s;
  }
  static ScalarValue of_uint(std::uint64_t v) {
    ScalarValue s{Kind::UInt, {}};
    s.u = v;
    return s;
  }
  static ScalarValue of_bool(bool v) {
    ScalarValue s{Kind::Bool, {}};
    s.b = v;
    return s;
  }
};

struct Charge {
  enum class Kind : std::uint8_t { Boundary, Visits, ListPrecheck, NumericArray, Bytes };
  Kind kind;
  std::uint64_t n = 0;            // Visits, ListPrecheck, Bytes; element count for NumericArray
  std::uint64_t width = 0;        // NumericArray element width
  std::uint64_t name_length = 0;  // NumericArray member name length

  static Charge boundary() { return {Kind::Boundary}; }
  static Charge visits(std::uint64_t n) { return {Kind::Visits, n}; }
  static Charge list_precheck(std::uint64_t n) { return {Kind::ListPrecheck, n}; }
  static Charge numeric_array(std::uint64_t count, std::uint64_t width, std::uint64_t name_len) {
    return {Kind::NumericArray, count, width, name_len};
  }
  static Charge bytes(std::uint64_t n) { return {Kind::Bytes, n}; }
};

// The twenty operations, in interface order. `path` is the member's dotted path from the message
// root (computed only for sinks that want paths; empty otherwise and for array elements), `name`
// its own name (empty for array elements). Numeric array data is always little-endian.
class DecodeSink {
 public:
  virtual ~DecodeSink() = default;

  virtual bool wants_values() = 0;
  virtual bool wants_containers() = 0;
  virtual bool wants_paths() = 0;
  virtual bool selects_member(std::string_view path, std::string_view name) = 0;
  virtual bool selects(std::string_view path, std::string_view name) = 0;
  virtual bool strict_members() = 0;
  virtual std::optional<DecodeAbort> charge(const Charge& charge) = 0;
  virtual void release_bytes(std::uint64_t n) = 0;
  virtual void scalar(std::string_view path, std::string_view name, ScalarValue value) = 0;
  virtual void time(std::string_view path, std::string_view name, std::uint32_t sec,
                    std::uint32_t nsec) = 0;
  virtual void string(std::string_view path, std::string_view name, std::string_view text) = 0;
  virtual void null(std::string_view path, std::string_view name) = 0;
  virtual void bytes(std::string_view path, std::string_view name, Bytes data) = 0;
  virtual void numeric_array(std::string_view path, std::string_view name, Scalar element,
                             Bytes data) = 0;
  virtual void numeric_array_owned(std::string_view path, std::string_view name, Scalar element,
                                   std::string&& data) = 0;
  virtual void begin_struct(std::string_view name) = 0;
  virtual void end_struct() = 0;
  virtual void begin_list(std::string_view name, std::uint64_t count) = 0;
  virtual void end_list() = 0;
  virtual void finish() = 0;
};

// Takes nothing and refuses nothing: decoders walk unwanted subtrees into it so the read position
// advances exactly as when decoding.
class SkipSink : public DecodeSink {
 public:
  bool wants_values() override { return false; }
  bool wants_containers() override { return false; }
  bool wants_paths() override { return false; }
  bool selects_member(std::string_view, std::string_view) override { return true; }
  bool selects(std::string_view, std::string_view) override { return true; }
  bool strict_members() override { return false; }
  std::optional<DecodeAbort> charge(const Charge&) override { return std::nullopt; }
  void release_bytes(std::uint64_t) override {}
  void scalar(std::string_view, std::string_view, ScalarValue) override {}
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {}
  void string(std::string_view, std::string_view, std::string_view) override {}
  void null(std::string_view, std::string_view) override {}
  void bytes(std::string_view, std::string_view, Bytes) override {}
  void numeric_array(std::string_view, std::string_view, Scalar, Bytes) override {}
  void numeric_array_owned(std::string_view, std::string_view, Scalar, std::string&&) override {}
  void begin_struct(std::string_view) override {}
  void end_struct() override {}
  void begin_list(std::string_view, std::uint64_t) override {}
  void end_list() override {}
  void finish() override {}
};

// A skip sink that still passes Boundary and Visits charges to the real sink, so a skipped subtree
// counts against the value-visit limit. `inner` must outlive this sink.
class CountingSkipSink final : public SkipSink {
 public:
  explicit CountingSkipSink(DecodeSink& inner) : inner_(inner) {}
  std::optional<DecodeAbort> charge(const Charge& charge) override {
    if (charge.kind == Charge::Kind::Boundary || charge.kind == Charge::Kind::Visits) {
      return inner_.charge(charge);
    }
    return std::nullopt;
  }

 private:
  DecodeSink& inner_;  // the sink the skipped subtree would have gone to
};

// Walks exactly like a consuming sink (values and containers wanted, so decoders take the same
// paths as for a real decode) but keeps nothing and refuses nothing. Used to find out whether a
// subtree decodes before delivering any of it.
class ProbeSink final : public SkipSink {
 public:
  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
};

// Counts of what a payload holds; the result of `ChannelDecoder::statistics`.
struct DecodeStatistics {
  std::uint64_t scalars = 0;
  std::uint64_t strings = 0;
  std::uint64_t byte_strings = 0;
  std::uint64_t nulls = 0;
  std::uint64_t times = 0;
  std::uint64_t numeric_arrays = 0;
  std::uint64_t numeric_array_bytes = 0;
  std::uint64_t structs = 0;
  std::uint64_t lists = 0;
};

// Keeps only counts; how the CDR and ROS 1 decoders compute statistics.
class StatisticsSink final : public SkipSink {
 public:
  bool wants_values() override { return true; }
  bool wants_containers() override { return true; }
  void scalar(std::string_view, std::string_view, ScalarValue) override { ++stats.scalars; }
  void time(std::string_view, std::string_view, std::uint32_t, std::uint32_t) override {
    ++stats.times;
  }
  void string(std::string_view, std::string_view, std::string_view) override { ++stats.strings; }
  void null(std::string_view, std::string_view) override { ++stats.nulls; }
  void bytes(std::string_view, std::string_view, Bytes) override { ++stats.byte_strings; }
  void numeric_array(std::string_view, std::string_view, Scalar, Bytes data) override {
    ++stats.numeric_arrays;
    stats.numeric_array_bytes += data.size();
  }
  void numeric_array_owned(std::string_view, std::string_view, Scalar,
                           std::string&& data) override {
    ++stats.numeric_arrays;
    stats.numeric_array_bytes += data.size();
  }
  void begin_struct(std::string_view) override { ++stats.structs; }
  void begin_list(std::string_view, std::uint64_t) override { ++stats.lists; }

  DecodeStatistics stats;
};

// A decoder built for one channel schema. Read-only while decoding: one instance serves any
// number of payloads in turn, and may be shared between threads.
class ChannelDecoder {
 public:
  virtual ~ChannelDecoder() = default;

  // Walks `payload` and delivers every value to `sink`. On failure the values already delivered
  // stay with the sink; its owner discards them.
  [[nodiscard]] virtual DecodeStatus decode(Bytes payload, DecodeSink& sink) const = 0;

  // Walks `payload` and counts its values without delivering them.
  [[nodiscard]] virtual DecodeResult<DecodeStatistics> statistics(Bytes payload) const = 0;

  // A flattened program for whole messages of this schema (see plan.hpp), or null when the
  // schema needs the full walk. Lives as long as the decoder.
  [[nodiscard]] virtual const plan::Plan* plan() const noexcept { return nullptr; }

  // The schema model the decoder walks, or null for a decoder that has none (the statistics-only
  // protobuf decoder). Lives as long as the decoder.
  [[nodiscard]] virtual const schema::MessageSchema* model() const noexcept { return nullptr; }
};

// What lets a reader append whole messages straight into its columns, bypassing the sink walk,
// without knowing which decoder it has: the flattened plan of a CDR or ROS 1 decoder, or the
// model of the protobuf wire decoder. Empty when the decoder offers no such path. The pointer
// lives as long as the decoder it came with.
using DirectBinding = std::variant<std::monostate, const plan::Plan*, const ProtoModel*>;

// One channel's decoder as the dispatch (dispatch.hpp) builds it: everything a reader needs to
// know about it, so that no reader asks the decoder for its type.
struct BuiltDecoder {
  std::shared_ptr<const ChannelDecoder> decoder;  // never null in a built value
  DirectBinding direct;                           // points into *decoder
  // The message encodings a channel of this schema encoding may declare, in the order messages
  // list them; empty when the schema encoding decides none. Static storage.
  std::span<const std::string_view> message_encodings;
};

}  // namespace dravik::wire
