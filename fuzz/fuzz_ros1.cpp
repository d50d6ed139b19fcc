// The ros1 decoder over a fuzzer-chosen ros1msg schema and payload, with the plan-versus-walker
// agreement check; the input layout is run_ros_decoder's (decoder_targets.hpp).
#include <cstddef>
#include <cstdint>

#include "decoder_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dravik::fuzz::run_ros_decoder(data, size, dravik::fuzz::RosDialect::Ros1);
  return 0;
}
