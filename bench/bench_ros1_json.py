"""Single-message decode speed of RosCdrCodec for ROS 1 and JSON channels, as ratios against
baselines measured in the same run: a ROS 1 sensor_msgs/Imu against the mcap-ros1-support decoder
(genpy) and rosbags' ROS 1 deserializer, and a JSON message against json.loads of the same text.

    .venv/bin/python bench/bench_ros1_json.py [--quick]
"""

import io
import json
import sys

from mcap.records import Schema
from mcap_ros1._vendor.genpy import dynamic
from mcap_ros1.decoder import DecoderFactory
from rosbags.typesys import Stores, get_typestore

import bench_decode
import lorvex
from bench_decode import best_times

TYPESTORE = get_typestore(Stores.ROS1_NOETIC)


def report(title, rows):
    bench_decode.report(title, rows, rows[0][0])


def imu_rows(number):
    definition, _ = TYPESTORE.generate_msgdef("sensor_msgs/msg/Imu", ros_version=1)
    imu_type = dynamic.generate_dynamic("sensor_msgs/Imu", definition)["sensor_msgs/Imu"]
    message = imu_type()
    message.header.seq = 42
    message.header.frame_id = "imu_link"
    message.orientation.w = 1.0
    message.orientation_covariance = [0.01] * 9
    message.angular_velocity.z = 0.2
    message.linear_acceleration.z = 9.8
    buffer = io.BytesIO()
    message.serialize(buffer)
    payload = buffer.getvalue()

    codec = lorvex.RosCdrCodec("ros1msg", "ros1", definition.encode(), "sensor_msgs/Imu")
    # The decoder an mcap reader gets from mcap-ros1-support for this schema.
    schema = Schema(id=1, name="sensor_msgs/Imu", encoding="ros1msg", data=definition.encode())
    reference = DecoderFactory().decoder_for("ros1", schema)
    assert reference(payload).header.seq == codec.decode(payload)["header"]["seq"] == 42

    return best_times([
        ("lorvex RosCdrCodec.decode", codec.decode, (payload,), number),
        ("mcap-ros1-support (genpy)", reference, (payload,), number),
        ("rosbags deserialize_ros1", TYPESTORE.deserialize_ros1, (payload, "sensor_msgs/msg/Imu"),
         number),
    ])


JSON_SCHEMA = {
    "type": "object",
    "properties": {
        "stamp": {"type": "object", "properties": {"sec": {"type": "integer"},
                                                   "nsec": {"type": "integer"}}},
        "frame_id": {"type": "string"},
        "pose": {"type": "object", "properties": {
            "position": {"type": "object", "properties": {
                "x": {"type": "number"}, "y": {"type": "number"}, "z": {"type": "number"}}},
            "orientation": {"type": "object", "properties": {
                "x": {"type": "number"}, "y": {"type": "number"}, "z": {"type": "number"},
                "w": {"type": "number"}}}}},
        "covariance": {"type": "array", "items": {"type": "number"}},
        "status": {"type": "string"},
        "ok": {"type": "boolean"},
    },
}


def json_rows(number):
    message = {
        "stamp": {"sec": 1700000000, "nsec": 123456789},
        "frame_id": "base_link",
        "pose": {"position": {"x": 1.5, "y": -2.25, "z": 0.0},
                 "orientation": {"x": 0.0, "y": 0.0, "z": 0.3826834, "w": 0.9238795}},
        "covariance": [0.01 * k for k in range(36)],
        "status": "nominal",
        "ok": True,
    }
    text = json.dumps(message)
    payload = text.encode()
    codec = lorvex.RosCdrCodec("jsonschema", "json", json.dumps(JSON_SCHEMA).encode(), "Pose")
    return best_times([
        ("lorvex RosCdrCodec.decode", codec.decode, (payload,), number),
        ("json.loads (str)", json.loads, (text,), number),
        ("json.loads (bytes)", json.loads, (payload,), number),
    ])


def main():
    scale = 0.1 if "--quick" in sys.argv else 1.0
    number = max(1, int(20000 * scale))
    imu = imu_rows(number)
    report("ROS 1 sensor_msgs/Imu", imu)
    pose = json_rows(number)
    report("JSON pose message (1 nested struct, 36 floats)", pose)
    print("\nGoals")
    print(f"  ROS 1 Imu: {imu[1][1] / imu[0][1]:.2f}x faster than mcap-ros1-support (goal >= 5x)")
    print(f"  ROS 1 Imu: {imu[2][1] / imu[0][1]:.2f}x faster than rosbags (goal > 1x)")
    print(f"  JSON: {pose[1][1] / pose[0][1]:.2f}x the speed of json.loads (goal >= 1x)")


if __name__ == "__main__":
    main()
