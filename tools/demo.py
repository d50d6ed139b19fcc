"""Decode a built-in sample: ROS 2 messages encoded by mcap-ros2-support, decoded by lorvex."""

import math
import pprint

from mcap_ros2._dynamic import serialize_dynamic

import lorvex

HEADER = """\
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""
IMU = """\
std_msgs/Header header
geometry_msgs/Quaternion orientation
float64[9] orientation_covariance # Row major about x, y, z axes
geometry_msgs/Vector3 angular_velocity
float64[9] angular_velocity_covariance
geometry_msgs/Vector3 linear_acceleration
float64[9] linear_acceleration_covariance
""" + HEADER + """\
================================================================================
MSG: geometry_msgs/Quaternion
float64 x 0
float64 y 0
float64 z 0
float64 w 1
================================================================================
MSG: geometry_msgs/Vector3
float64 x
float64 y
float64 z
"""
POSE_STAMPED = """\
std_msgs/Header header
geometry_msgs/Pose pose
""" + HEADER + """\
================================================================================
MSG: geometry_msgs/Pose
geometry_msgs/Point position
geometry_msgs/Quaternion orientation
================================================================================
MSG: geometry_msgs/Point
float64 x
float64 y
float64 z
================================================================================
MSG: geometry_msgs/Quaternion
float64 x
float64 y
float64 z
float64 w
"""


def main():
    stamp = {"sec": 1_700_000_000, "nanosec": 250_000_000}
    samples = [
        ("sensor_msgs/msg/Imu", IMU, {
            "header": {"stamp": stamp, "frame_id": "imu_link"},
            "orientation": {"x": 0.0, "y": 0.0, "z": math.sin(0.25), "w": math.cos(0.25)},
            "orientation_covariance": [0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01],
            "angular_velocity": {"x": 0.001, "y": -0.002, "z": 0.5},
            "angular_velocity_covariance": [0.0] * 9,
            "linear_acceleration": {"x": 0.1, "y": 0.0, "z": 9.81},
            "linear_acceleration_covariance": [0.0] * 9,
        }),
        ("geometry_msgs/msg/PoseStamped", POSE_STAMPED, {
            "header": {"stamp": stamp, "frame_id": "map"},
            "pose": {"position": {"x": 12.5, "y": -3.25, "z": 0.0},
                     "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}},
        }),
    ]
    for name, definition, message in samples:
        payload = serialize_dynamic(name, definition)[name](message)
        codec = lorvex.RosCdrCodec("ros2msg", "cdr", definition.encode(), name)
        print(f"{name}: {len(payload)} bytes of CDR")
        pprint.pprint(codec.decode(payload), sort_dicts=False)
        print("  only header.stamp and pose.position:",
              codec.decode_fields(payload, ["header.stamp", "pose.position"]))
        print()


if __name__ == "__main__":
    main()
