// ROS message definitions ("ros1msg" and "ros2msg") into the schema model, then the checks that
// make a decoder of the model (unresolved members refused). Byte 0 picks the dialect; the rest is
// the definition text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravik/schema/ros_msg.hpp"
#include "dravik/wire/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool ros1 = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> text(data + 1, size - 1);
  using dravik::schema::RosVersion;
  (void)dravik::schema::parse_ros_definition(ros1 ? RosVersion::Ros1 : RosVersion::Ros2, text);
  (void)dravik::wire::build_channel_decoder(ros1 ? "ros1msg" : "ros2msg", ros1 ? "ros1" : "cdr",
                                            text, "pkg/Root");
  return 0;
}
