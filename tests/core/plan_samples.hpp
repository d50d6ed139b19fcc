// Schemas and payloads that decoding plans take, shared by the plan and plan-row tests: a ROS 2
// message with every kind of member, an IDL type with multi-dimensional arrays, and a ROS 1
// message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "dravik/wire/dispatch.hpp"
#include "test_support.hpp"

namespace dravik::testing {

using wire::ChannelDecoder;

// Builds a decoder from schema text. On failure it records the rendered error as a test failure
// and returns null, so callers must check the result before use.
inline std::shared_ptr<const ChannelDecoder> build(std::string_view schema_encoding,
                                                   std::string_view message_encoding,
                                                   std::string_view text,
                                                   std::string_view name = "M") {
  auto built = wire::build_channel_decoder(schema_encoding, message_encoding, as_bytes(text), name);
  EXPECT_TRUE(built) << (built ? "" : built.error().render());
  return built ? built->decoder : nullptr;
}

// The line of equals signs followed by "MSG: pkg/Inner" introduces the nested type used by the
// inner and inners members.
constexpr std::string_view kRos2Definition =
    "bool b\n"
    "int8 i8\n"
    "uint16 u16\n"
    "int32 i32\n"
    "float64 f64\n"
    "string s\n"
    "int32[3] arr\n"
    "float32[] seq\n"
    "string[] names\n"
    "uint8[] raw\n"
    "Inner inner\n"
    "Inner[] inners\n"
    "int64[<=4] wide\n"
    "bool[] bits\n"
    "uint64 last\n"
    "================================================================================\n"
    "MSG: pkg/Inner\n"
    "int16 x\n"
    "string label\n";

// Writes one value per member of kRos2Definition, in order, with each string and unbounded or
// bounded sequence led by a u32 count. The argument picks the byte order, so both orders can be
// checked.
inline ByteWriter ros2_body(bool big_endian) {
  ByteWriter w(big_endian);
  // 0xfe lands in the int8 member, where it reads as -2.
  w.u8(1).u8(0xfe).u16(500).i32(-7).f64(2.5).str("hi");
  w.i32(1).i32(2).i32(3);
  w.u32(2).f32(1.5f).f32(-1.0f);
  // names holds two strings, the second ending in a two-byte UTF-8 character.
  w.u32(2).str("a").str("b\xc3\xa9");
  w.u32(3).u8(1).u8(2).u8(3);
  w.i16(9).str("in");
  // inners holds two Inner entries, the first with an empty label.
  w.u32(2).i16(1).str("").i16(2).str("x");
  // wide, bounded to 4, holds two values; the second, 4294967296, does not fit in 32 bits.
  w.u32(2).i64(-1).i64(4294967296);
  w.u32(3).u8(0).u8(1).u8(1);
  // last is the largest uint64.
  w.u64(18446744073709551615ull);
  return w;
}

constexpr std::string_view kIdlDefinition =
    "struct P { double x; };\n"
    "struct M { long m[2][3]; P ps[2][1]; sequence<sequence<short>> q; string<8> t[2]; };\n";

inline std::vector<std::uint8_t> idl_payload() {
  ByteWriter w;
  // Six longs fill m[2][3] in row order, then two doubles fill ps[2][1].
  for (int k = 0; k < 6; ++k) w.i32(k);
  w.f64(0.5).f64(-0.5);
  // q has an outer count of 2: one inner sequence holding 1 and 2, then an empty one.
  w.u32(2).u32(2).i16(1).i16(2).u32(0);
  // t holds "ab" and an empty string, both within the bound of 8.
  w.str("ab").str("");
  return w.payload(0x0001);
}

constexpr std::string_view kRos1Definition =
    "Header header\n"
    "bool flag\n"
    "byte b\n"
    "char c\n"
    "int16 i16\n"
    "float32 f32\n"
    "string s\n"
    "duration d\n"
    "float64[3] cov\n"
    "uint8[] data\n"
    "string[2] names\n"
    "Point[] points\n"
    "bool[] bits\n"
    "time[] stamps\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\n"
    "uint32 seq\n"
    "time stamp\n"
    "string frame_id\n"
    "================================================================================\n"
    "MSG: geometry_msgs/Point\n"
    "float64 x\n"
    "float64 y\n";

inline std::vector<std::uint8_t> ros1_payload() {
  Ros1Writer w;
  // The Header comes first: seq 7, a stamp of two u32 values and the frame id "map".
  w.put<std::uint32_t>(7).put<std::uint32_t>(100).put<std::uint32_t>(200).str("map");
  w.put<std::uint8_t>(2).put<std::int8_t>(-3).put<std::uint8_t>(250).put<std::int16_t>(-500);
  // After s, the duration d is two int32 values, -1 and 5.
  w.put<float>(1.5f).str("hi").put<std::int32_t>(-1).put<std::int32_t>(5);
  w.put<double>(1).put<double>(2).put<double>(3);
  // data holds three bytes. names is a fixed array, so its two strings follow with no count before
  // them.
  w.put<std::uint32_t>(3).put<std::uint8_t>(9).put<std::uint8_t>(8).put<std::uint8_t>(7);
  w.str("a").str("bc");
  // One Point, then bits with two entries, then stamps with one time of two u32 values.
  w.put<std::uint32_t>(1).put<double>(0.5).put<double>(-0.5);
  w.put<std::uint32_t>(2).put<std::uint8_t>(0).put<std::uint8_t>(7);
  w.put<std::uint32_t>(1).put<std::uint32_t>(5).put<std::uint32_t>(6);
  return w.bytes;
}

}  // namespace dravik::testing
