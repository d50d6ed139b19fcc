// ROS message definitions ("ros1msg", "ros2msg") into the schema model.
//
// The schema data is the channel type's definition followed by each type it uses, separated by
// lines of "=" and named by "MSG: " lines, as ROS tools write it. Anything the grammar does not
// recognise (constants, short lines, types no section defines) is skipped, never an error: the
// only failure is schema data that is not UTF-8. A skipped line that stood for a field (its type
// found nowhere, or a lone word) is listed in its struct's `dropped`, for decoder construction to
// refuse.
#pragma once

#include <cstdint>
#include <span>

#include "dravik/schema/model.hpp"

namespace dravik::schema {

// Changes only what "byte", "char" and "wstring" mean.
enum class RosVersion : std::uint8_t { Ros1, Ros2 };

// Every struct is Appendable (nested structs carry a DHEADER in XCDR2), with no member ids and no
// optional members. The root is struct 0.
[[nodiscard]] DecodeResult<MessageSchema> parse_ros_definition(
    RosVersion version, std::span<const std::uint8_t> schema_data);

}  // namespace dravik::schema
