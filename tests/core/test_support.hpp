// Helpers shared by the core tests: a byte writer for hand-built payloads, a sink that records
// every call it receives, a text rendering of materialized values, and a capture of log records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/arrow/array.hpp"
#include "dravik/base/log.hpp"
#include "dravik/schema/model.hpp"
#include "dravik/schema/ros_msg.hpp"
#include "dravik/wire/materialize.hpp"
#include "dravik/wire/sink.hpp"

namespace dravik::testing {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends values in one byte order, padding each to its own width relative to the writer's
// first byte (as a CDR window does). Nested windows are written with their own writer and
// appended with `raw`.
class ByteWriter {
 public:
  // `max_align` caps alignment as the decoder does: 8 for XCDR1, 4 for XCDR2.
  explicit ByteWriter(bool big_endian = false, std::size_t max_align = 8)
      : big_endian_(big_endian), max_align_(max_align) {}

  // Pads with zero bytes until the size is a multiple of `n`, counted from this writer's own first
  // byte. A nested window built by a separate writer therefore aligns relative to its own start.
  // With 5 bytes written and `n` = 4, three zeros are added, giving 8. `n` must not be zero.
  ByteWriter& align(std::size_t n) {
    while (bytes_.size() % n != 0) bytes_.push_back(0);
    return *this;
  }
  // Single bytes never need alignment, so this appends directly without going through `put`.
  ByteWriter& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // Every multi-byte writer goes through `put`, which first aligns to the value's width capped by
  // `max_align_`.
  ByteWriter& u16(std::uint16_t v) { return put(v); }
  ByteWriter& u32(std::uint32_t v) { return put(v); }
  ByteWriter& u64(std::uint64_t v) { return put(v); }
  ByteWriter& i16(std::int16_t v) { return put(v); }
  ByteWriter& i32(std::int32_t v) { return put(v); }
  ByteWriter& i64(std::int64_t v) { return put(v); }
  ByteWriter& f32(float v) { return put(v); }
  ByteWriter& f64(double v) { return put(v); }
  // A CDR string: aligned length word counting the NUL, the bytes, the NUL.
  ByteWriter& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    raw(s);
    return u8(0);
  }
  // Appends without any alignment, which is what a nested window's already-padded bytes need.
  ByteWriter& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& raw(const std::vector<std::uint8_t>& v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
  }
  // A DHEADER (aligned length word) followed by the window's bytes.
  ByteWriter& delimited(const ByteWriter& window) {
    u32(static_cast<std::uint32_t>(window.size()));
    return raw(window.bytes());
  }

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] bool big_endian() const { return big_endian_; }

  // The whole message: the big-endian encapsulation identifier, two option bytes, this body.
  [[nodiscard]] std::vector<std::uint8_t> payload(std::uint16_t id) const {
    // The identifier is always written high byte first, whatever this writer's byte order. Id
    // 0x0001 gives 00 01 00 00 followed by the body. The body's padding stays as computed from
    // `bytes_`' own start, so these four leading bytes do not shift it.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id & 0xff), 0, 0};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  template <class T>
  ByteWriter& put(T v) {
    // The alignment is min(sizeof(T), max_align_). A u64 with `max_align_` 4 aligns to 4, while a
    // u16 always aligns to 2.
    align(sizeof(T) < max_align_ ? sizeof(T) : max_align_);
    // The value is copied in host byte order and then reversed when `big_endian_` is set.
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big_endian_) {
      // Swaps pairs from both ends toward the middle, so 8 bytes take 4 swaps.
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    }
    bytes_.insert(bytes_.end(), b, b + sizeof(T));
    return *this;
  }

  // Decides only whether `put` reverses the value's bytes. `u8` and `raw` are unaffected.
  bool big_endian_;
  // The upper bound on `put`'s alignment; the default of 8 lets every scalar align to its full
  // width.
  std::size_t max_align_;
  // The body alone; `payload` adds the encapsulation header on a copy.
  std::vector<std::uint8_t> bytes_;
};

// Little-endian, unpadded: the ROS 1 wire form.
class Ros1Writer {
 public:
  // No alignment and no byte swap: the host representation is appended as is.
  template <class T>
  Ros1Writer& put(T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    bytes.insert(bytes.end(), b, b + sizeof(T));
    return *this;
  }
  Ros1Writer& u8(std::uint8_t v) { return put(v); }
  Ros1Writer& u32(std::uint32_t v) { return put(v); }
  // Unlike `ByteWriter::str`, the length counts only the characters and no NUL is written. "ab"
  // becomes the word 2, then 'a', 'b'.
  Ros1Writer& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Public so that tests read the finished bytes directly.
  std::vector<std::uint8_t> bytes;
};

// "{a:1,b:"x",c:i32[1,2],d:[{e:true}]}": unsigned integers carry a "u", numeric arrays their
// element type, bytes are hex in b'...'.
// A numeric array element's short name, as tests spell it ("i32", "f64").
inline const char* scalar_name(Scalar s) {
  // Indexed by `scalar_value(s)`, so the order of these names must match the index that function
  // gives each Scalar.
  static const char* const kNames[kScalarCount] = {"bool", "i8",  "i16", "i32", "i64", "u8",
                                                   "u16",  "u32", "u64", "f32", "f64"};
  return kNames[scalar_value(s)];
}

// Recurses through lists and structs, keeping each struct's members in their stored order. Floats
// use the stream's default formatting, so 1.5 prints as "1.5". Strings are printed without
// escaping.
inline std::string render_value(const wire::MaterializedValue& v) {
  using Kind = wire::MaterializedValue::Kind;
  std::ostringstream out;
  switch (v.kind) {
    case Kind::Null:
      out << "null";
      break;
    case Kind::Bool:
      out << (v.b ? "true" : "false");
      break;
    case Kind::Int:
      out << v.i;
      break;
    case Kind::UInt:
      out << v.u << 'u';
      break;
    case Kind::Float:
      out << v.f;
      break;
    case Kind::String:
      out << '"' << v.data << '"';
      break;
    case Kind::Bytes: {
      out << "b'";
      // Each byte becomes two lowercase hex digits, high nibble first: 0xA5 gives "a5". Iterating
      // as unsigned char keeps bytes above 0x7f from sign-extending before the shift.
      for (unsigned char c : v.data) {
        static const char* kHex = "0123456789abcdef";
        out << kHex[c >> 4] << kHex[c & 15];
      }
      out << '\'';
      break;
    }
    case Kind::NumericArray: {
      out << scalar_name(v.element) << '[';
      const std::size_t width = scalar_width(v.element);
      // Steps through the bytes one element width at a time. A tail shorter than a whole element
      // is not printed: 10 bytes of i32 print two elements.
      for (std::size_t at = 0; at + width <= v.data.size(); at += width) {
        if (at != 0) out << ',';
        const char* p = v.data.data() + at;
        // The tag argument only picks T. `memcpy` reads the element without assuming `p` is
        // aligned for T.
        auto load = [p]<class T>(T) {
          T x;
          std::memcpy(&x, p, sizeof(T));
          return x;
        };
        switch (v.element) {
          case Scalar::Bool:
            // Any nonzero byte counts as true.
            out << (load(std::uint8_t{}) != 0 ? "true" : "false");
            break;
          case Scalar::Int8:
            // 8-bit values are widened so the stream prints a number rather than a character.
            out << int{load(std::int8_t{})};
            break;
          case Scalar::UInt8:
            out << unsigned{load(std::uint8_t{})};
            break;
          case Scalar::Int16:
            out << load(std::int16_t{});
            break;
          case Scalar::UInt16:
            out << load(std::uint16_t{});
            break;
          case Scalar::Int32:
            out << load(std::int32_t{});
            break;
          case Scalar::UInt32:
            out << load(std::uint32_t{});
            break;
          case Scalar::Int64:
            out << load(std::int64_t{});
            break;
          case Scalar::UInt64:
            out << load(std::uint64_t{});
            break;
          case Scalar::Float32:
            out << load(float{});
            break;
          case Scalar::Float64:
            out << load(double{});
            break;
        }
      }
      out << ']';
      break;
    }
    case Kind::List: {
      out << '[';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k != 0) out << ',';
        out << render_value(v.items[k]);
      }
      out << ']';
      break;
    }
    case Kind::Struct: {
      out << '{';
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (k != 0) out << ',';
        out << v.members[k].first << ':' << render_value(v.members[k].second);
      }
      out << '}';
      break;
    }
  }
  return out.str();
}

// Arrays equal in type, length, nulls and every buffer byte.
inline void expect_same_array(const arrow::ArrayData& a, const arrow::ArrayData& b,
                              const std::string& at) {
  // These `ASSERT`s return from this helper only, not from the calling test. Later checks in the
  // caller still run after a mismatch.
  ASSERT_TRUE(a.type == b.type) << at;
  ASSERT_EQ(a.length, b.length) << at;
  ASSERT_EQ(a.null_count, b.null_count) << at;
  ASSERT_EQ(a.buffers.size(), b.buffers.size()) << at;
  for (std::size_t k = 0; k < a.buffers.size(); ++k) {
    const auto* x = a.buffers[k].get();
    const auto* y = b.buffers[k].get();
    // A null buffer counts as zero bytes, so it compares equal to an empty buffer.
    const std::size_t nx = x != nullptr ? x->size() : 0, ny = y != nullptr ? y->size() : 0;
    ASSERT_EQ(nx, ny) << at << " buffer " << k;
    // `memcmp` runs only for nonzero sizes, so an empty buffer's data pointer is never read.
    if (nx > 0) EXPECT_EQ(std::memcmp(x->data(), y->data(), nx), 0) << at << " buffer " << k;
  }
  ASSERT_EQ(a.children.size(), b.children.size()) << at;
  for (std::size_t k = 0; k < a.children.size(); ++k) {
    // The location text grows by the child's index at each level, e.g. "root/0/1", so a failure
    // names the nested array.
    expect_same_array(*a.children[k], *b.children[k], at + "/" + std::to_string(k));
  }
}

// Records every call as one line of text, and answers the interface questions as configured.
class RecordingSink : public wire::DecodeSink {
 public:
  // `values`, `containers`, `paths` and `strict` are what the matching `wants_*` and
  // `strict_members` overrides return.
  bool values = true;
  bool containers = true;
  bool paths = false;
  bool strict = true;
  // Compared by exact string equality against each asked path.
  std::vector<std::string> selected;  // with `paths`: the paths `selects` answers true for
  // One line per call, in call order; tests compare this list as a whole.
  std::vector<std::string> events;
  // Every call is appended, duplicates included, so tests can see how often and in what order
  // paths were asked about.
  std::vector<std::string> asked;  // paths `selects` was asked about

  bool wants_values() override { return values; }
  bool wants_containers() override { return containers; }
  bool wants_paths() override { return paths; }
  // Accepts every member, whatever its path or name.
  bool selects_member(std::string_view, std::string_view) override { return true; }
  // Records the path before answering, so `asked` grows even when the answer is false. The answer
  // is a linear search for an exact match in `selected`.
  bool selects(std::string_view path, std::string_view) override {
    asked.emplace_back(path);
    for (const auto& s : selected) {
      if (s == path) return true;
    }
    return false;
  }
  bool strict_members() override { return strict; }
  // Never aborts and ignores releases, so this sink imposes no byte budget on the decoder.
  std::optional<DecodeAbort> charge(const wire::Charge&) override { return std::nullopt; }
  void release_bytes(std::uint64_t) override {}
  // The line looks like "scalar a.b x=5u"; unsigned values carry a "u" as in `render_value`.
  void scalar(std::string_view path, std::string_view name, wire::ScalarValue v) override {
    std::ostringstream out;
    out << "scalar " << path << ' ' << name << '=';
    switch (v.kind) {
      case wire::ScalarValue::Kind::Float:
        out << v.f;
        break;
      case wire::ScalarValue::Kind::Int:
        out << v.i;
        break;
      case wire::ScalarValue::Kind::UInt:
        out << v.u << 'u';
        break;
      case wire::ScalarValue::Kind::Bool:
        out << (v.b ? "true" : "false");
        break;
    }
    events.push_back(out.str());
  }
  void time(std::string_view path, std::string_view name, std::uint32_t sec,
            std::uint32_t nsec) override {
    // The seconds and nanoseconds are joined as two decimal integers, so sec 1 and nsec 5 give
    // "1.5", not "1.000000005".
    events.push_back("time " + std::string(path) + ' ' + std::string(name) + '=' +
                     std::to_string(sec) + '.' + std::to_string(nsec));
  }
  void string(std::string_view path, std::string_view name, std::string_view text) override {
    events.push_back("string " + std::string(path) + ' ' + std::string(name) + "=\"" +
                     std::string(text) + '"');
  }
  void null(std::string_view path, std::string_view name) override {
    events.push_back("null " + std::string(path) + ' ' + std::string(name));
  }
  void bytes(std::string_view path, std::string_view name, wire::Bytes data) override {
    // Only the length is recorded, not the contents.
    events.push_back("bytes " + std::string(path) + ' ' + std::string(name) +
                     " len=" + std::to_string(data.size()));
  }
  void numeric_array(std::string_view path, std::string_view name, Scalar element,
                     wire::Bytes data) override {
    // The "array" prefix marks data passed as a borrowed view. The "owned" prefix below marks data
    // handed over as a string, so tests can tell which path the decoder took.
    events.push_back("array " + std::string(path) + ' ' + std::string(name) + ' ' +
                     scalar_name(element) + " len=" + std::to_string(data.size()));
  }
  void numeric_array_owned(std::string_view path, std::string_view name, Scalar element,
                           std::string&& data) override {
    events.push_back("owned " + std::string(path) + ' ' + std::string(name) + ' ' +
                     scalar_name(element) + " len=" + std::to_string(data.size()));
  }
  void begin_struct(std::string_view name) override {
    events.push_back("begin_struct " + std::string(name));
  }
  void end_struct() override { events.push_back("end_struct"); }
  void begin_list(std::string_view name, std::uint64_t count) override {
    events.push_back("begin_list " + std::string(name) + ' ' + std::to_string(count));
  }
  void end_list() override { events.push_back("end_list"); }
  void finish() override { events.push_back("finish"); }
};

// Log records of the whole test binary go through one sink installed on first use (a process
// may install only one); each capture collects the records emitted while it is alive.
class LogCapture {
 public:
  // Target and message are owned copies, since the views passed to `forward` are read only during
  // that call.
  struct Record {
    std::string target;
    log::Level level;
    std::string message;
  };

  // The static local installs the forwarding sink once per process, on the first capture built.
  // Its result is not checked. Each new capture then takes over as the receiver, replacing any
  // earlier one.
  LogCapture() {
    static const bool installed =
        log::install_sink(&LogCapture::forward, nullptr, log::Level::trace);
    (void)installed;
    current() = this;
  }
  // Clears the receiver unconditionally. If captures are nested, destroying the inner one leaves
  // none receiving, including the outer one.
  ~LogCapture() { current() = nullptr; }
  // Copying is refused because `current()` holds this object's address.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records;

 private:
  // A single pointer shared by every capture; only the most recently constructed live capture
  // receives records.
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }
  static void forward(void*, std::string_view target, log::Level level, std::string_view message,
                      const char*, std::uint32_t) {
    // Records arriving while no capture is alive are dropped. The context pointer and the last two
    // arguments are ignored.
    if (LogCapture* c = current()) {
      c->records.push_back({std::string(target), level, std::string(message)});
    }
  }
};

// A failed parse is not reported. The caller gets a default-constructed schema, so a test must
// detect that itself.
inline schema::MessageSchema ros_schema(std::string_view text,
                                        schema::RosVersion version = schema::RosVersion::Ros2) {
  auto parsed = schema::parse_ros_definition(version, as_bytes(text));
  if (!parsed) return {};
  return std::move(*parsed);
}

}  // namespace dravik::testing
