// libFuzzer target: OMG IDL schema text into the schema model, then one small payload through the
// CDR decoder built over the model.
//
// Input layout: byte 0 is the payload length L (at most 255) and sink flags are taken from it;
// the next L bytes are the CDR payload (encapsulation header included); the rest is
// "root name\nIDL text". Every outcome but a crash, a leak or a sanitizer report is fine.
//
// The IDL modules and the CDR decoder are compiled into this file, so the target links against
// nothing more than the fuzz core library the other targets use (see the simdjson note below).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "../core/dravik/decode/schema/idl.cpp"
#include "../core/dravik/decode/schema/idl_parser.cpp"
#include "../core/dravik/decode/wire/cdr.cpp"
#include "../core/dravik/log.cpp"
#include "../core/dravik/util/utf8.cpp"

// The fuzz core library does not link simdjson; its fast UTF-8 check is answered by a plain
// scalar check with the same verdict (well-formed sequences, no surrogates, at most U+10FFFF).
namespace simdjson {
bool validate_utf8(const char* buf, std::size_t len) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(buf);
  for (std::size_t i = 0; i < len;) {
    const unsigned b0 = s[i];
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (len - i < need) return false;
    for (std::size_t k = 1; k < need; ++k) {
      const unsigned b = s[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need;
  }
  return true;
}
}  // namespace simdjson

namespace {

using dravik::DecodeAbort;
using dravik::decode::wire::Bytes;
using dravik::decode::wire::Charge;
using dravik::decode::wire::ScalarValue;

// Takes every value and refuses after a fixed number of visits, as a materializing sink would.
class BoundedSink final : public dravik::decode::wire::DecodeSink {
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
  void numeric_array(std::string_view, std::string_view, std::uint8_t, Bytes) override {}
  void numeric_array_owned(std::string_view, std::string_view, std::uint8_t,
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t payload_size = data[0];
  if (size < 1 + payload_size) return 0;
  const std::span<const std::uint8_t> payload(data + 1, payload_size);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1 + payload_size),
                              size - 1 - payload_size);
  const std::size_t newline = rest.find('\n');
  const std::string_view root = rest.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  auto model = dravik::decode::schema::parse_idl_schema(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, root);
  if (!model) return 0;
  const dravik::decode::wire::CdrDecoder decoder(
      std::make_shared<const dravik::decode::schema::MessageSchema>(std::move(*model)));
  BoundedSink sink(/*paths=*/(data[0] & 1) != 0, /*strict=*/(data[0] & 2) != 0);
  (void)decoder.decode(payload, sink);
  (void)decoder.statistics(payload);
  return 0;
}
