// Message definitions written from fuzzer bytes by a small grammar, so that the decoder targets
// spend their time on payloads over valid schemas instead of on definitions the parser skips.
//
// Three types: the root, then sections "MSG: f/A" and "MSG: f/B". The root may use A and B, A may
// use B, B only primitives, so no definition refers to itself. Per type, one byte gives the field
// count (0..7); per field, one byte gives the type (low four bits) and the array kind (bits 4-5:
// none, unbounded, fixed, bounded; the next byte's low bits are the size), and bit 6 makes a
// string bounded. Running out of bytes ends the definition where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::fuzz {

enum class RosDialect : std::uint8_t { Ros1, Ros2 };

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t next() { return empty() ? 0 : static_cast<std::uint8_t>(bytes_[at_++]); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

inline std::string ros_definition_from(std::string_view bytes, RosDialect dialect) {
  static constexpr std::string_view kRos1[] = {
      "bool",   "int8",    "uint8",   "int16",  "uint16", "int32",    "uint32", "int64",
      "uint64", "float32", "float64", "string", "time",   "duration", "char",   "byte"};
  static constexpr std::string_view kRos2[] = {
      "bool",    "int8",   "uint8", "int16",  "uint16",
      "int32",   "uint32", "int64", "uint64", "float32",
      "float64", "string", "byte",  "char",   "builtin_interfaces/Time",
      "wstring"};
  ByteReader in(bytes);
  std::string out;
  for (int type = 0; type < 3 && !in.empty(); ++type) {
    if (type > 0)
      out += std::string(80, '=') + "\nMSG: f/" + static_cast<char>('A' + type - 1) + "\n";
    const int fields = in.next() % 8;
    for (int f = 0; f < fields && !in.empty(); ++f) {
      const std::uint8_t pick = in.next();
      std::string name;
      const std::uint8_t base = pick & 15;
      // The last two slots refer to the nested types a type may use.
      if (base >= 14 && type == 0) {
        name = base == 14 ? "f/A" : "f/B";
      } else if (base >= 14 && type == 1) {
        name = "f/B";
      } else {
        name = std::string(dialect == RosDialect::Ros1 ? kRos1[base % 14] : kRos2[base % 14]);
      }
      if ((pick & 64) && name == "string" && dialect == RosDialect::Ros2) {
        name += "<=" + std::to_string(in.next() % 8 + 1);
      }
      switch ((pick >> 4) & 3) {
        case 1:
          name += "[]";
          break;
        case 2:
          name += "[" + std::to_string(in.next() % 6 + 1) + "]";
          break;
        case 3:
          name +=
              dialect == RosDialect::Ros2 ? "[<=" + std::to_string(in.next() % 6 + 1) + "]" : "[]";
          break;
        default:
          break;
      }
      out += name + " f" + std::to_string(f) + "\n";
    }
  }
  return out;
}

}  // namespace dravik::fuzz
