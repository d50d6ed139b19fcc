"""Single-message decode speed of RosCdrCodec, as ratios against baselines measured in the same
run: the mcap-ros2-support decoder, rosbags' CDR deserializer, and one plain copy of the payload.

    .venv/bin/python bench/bench_decode.py [--quick]
"""

import sys
import time

from mcap_ros2._dynamic import generate_dynamic, serialize_dynamic
from rosbags.typesys import Stores, get_typestore

import lorvex

TYPESTORE = get_typestore(Stores.ROS2_HUMBLE)


def timed(fn, args, number):
    """Seconds per call of fn(*args) (one or two arguments) over `number` calls, straight from the
    timing loop: no wrapper whose cost would count on one side of a ratio only."""
    if len(args) == 1:
        (a,) = args
        start = time.perf_counter()
        for _ in range(number):
            fn(a)
    else:
        a, b = args
        start = time.perf_counter()
        for _ in range(number):
            fn(a, b)
    return (time.perf_counter() - start) / number


def best_times(cases, rounds=7):
    """[(label, seconds per call)] for cases of (label, fn, args, number): the best of `rounds`
    timings each, taken in turns so that a busy spell on the machine hits every case alike."""
    best = {label: float("inf") for label, _, _, _ in cases}
    for _ in range(rounds):
        for label, fn, args, number in cases:
            best[label] = min(best[label], timed(fn, args, number))
    return [(label, best[label]) for label, _, _, _ in cases]


def setup(type_name, message):
    schema, _ = TYPESTORE.generate_msgdef(type_name, ros_version=2)
    payload = serialize_dynamic(type_name, schema)[type_name](message)
    codec = lorvex.RosCdrCodec("ros2msg", "cdr", schema.encode(), type_name)
    reference = generate_dynamic(type_name, schema)[type_name]
    return payload, codec, reference


def report(title, rows, base_label):
    base = dict(rows)[base_label]
    print(f"\n{title}")
    for label, seconds in rows:
        print(f"  {label:<34} {seconds * 1e6:10.2f} us/msg   {seconds / base:8.2f}x lorvex")


def main():
    quick = "--quick" in sys.argv
    scale = 0.1 if quick else 1.0

    stamp = {"sec": 1, "nanosec": 2}
    vec = {"x": 0.1, "y": 0.2, "z": 9.8}
    imu = {
        "header": {"stamp": stamp, "frame_id": "imu_link"},
        "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0},
        "orientation_covariance": [0.01] * 9,
        "angular_velocity": vec,
        "angular_velocity_covariance": [0.0] * 9,
        "linear_acceleration": vec,
        "linear_acceleration_covariance": [0.0] * 9,
    }
    payload, codec, reference = setup("sensor_msgs/msg/Imu", imu)
    n = max(1, int(20000 * scale))
    rows = best_times([
        ("lorvex RosCdrCodec.decode", codec.decode, (payload,), n),
        ("mcap-ros2-support decoder", reference, (payload,), max(1, n // 10)),
        ("rosbags deserialize_cdr", TYPESTORE.deserialize_cdr, (payload, "sensor_msgs/msg/Imu"), n),
    ])
    lorvex_s = rows[0][1]
    report(f"sensor_msgs/Imu ({len(payload)} bytes)", rows, "lorvex RosCdrCodec.decode")
    imu_vs_mcap = rows[1][1] / lorvex_s
    imu_vs_rosbags = rows[2][1] / lorvex_s

    cloud = {
        "header": {"stamp": stamp, "frame_id": "lidar"},
        "height": 1, "width": 65536,
        "fields": [{"name": c, "offset": 4 * i, "datatype": 7, "count": 1}
                   for i, c in enumerate("xyzi")],
        "is_bigendian": False, "point_step": 16, "row_step": 16 * 65536,
        "data": bytes(range(256)) * 4096, "is_dense": True,
    }
    payload, codec, reference = setup("sensor_msgs/msg/PointCloud2", cloud)
    n = max(1, int(300 * scale))
    rows = best_times([
        ("lorvex RosCdrCodec.decode", codec.decode, (payload,), n),
        ("one plain copy (bytearray)", bytearray, (payload,), n),
        ("mcap-ros2-support decoder", reference, (payload,), n),
        ("rosbags deserialize_cdr", TYPESTORE.deserialize_cdr,
         (payload, "sensor_msgs/msg/PointCloud2"), n),
    ])
    lorvex_s = rows[0][1]
    report(f"sensor_msgs/PointCloud2 ({len(payload)} bytes)", rows, "lorvex RosCdrCodec.decode")
    cloud_vs_copy = lorvex_s / rows[1][1]

    print("\nGoals")
    print(f"  Imu: {imu_vs_mcap:.1f}x faster than mcap-ros2-support (goal >= 20x)")
    print(f"  Imu: {imu_vs_rosbags:.2f}x faster than rosbags (goal > 1x)")
    print(f"  PointCloud2 1 MiB: {cloud_vs_copy:.2f}x the time of one plain copy (goal <= 3x)")


if __name__ == "__main__":
    main()
