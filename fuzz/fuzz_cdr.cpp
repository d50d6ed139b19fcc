// The cdr decoder over a fuzzer-chosen ros2msg schema and payload, with the plan-versus-walker
// agreement check (fuzz_support.hpp).
//
// Input layout: byte 0 is the payload length L and carries flags (bits 0-1 sink flags, bit 2: the
// schema part is the definition text itself rather than grammar bytes, see ros_grammar.hpp); the
// next L bytes are the payload; the rest is the schema part.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dravik/decode/dispatch.hpp"
#include "fuzz_support.hpp"
#include "ros_grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = dravik::fuzz::split_input(data, size);
  if (!parts) return 0;
  const std::string text =
      (parts->head & 4) != 0
          ? std::string(parts->rest)
          : dravik::fuzz::ros_definition_from(parts->rest, dravik::fuzz::RosDialect::Ros2);
  auto decoder = dravik::decode::build_channel_decoder(
      "ros2msg", "cdr", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
      "f/Root");
  if (!decoder) return 0;
  dravik::fuzz::exercise_decoder(**decoder, parts->first, parts->head);
  return 0;
}
