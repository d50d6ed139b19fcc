"""lorvex's main job on a built-in sample: write a small robot recording with the `mcap` writer
(IMU at 200 Hz, odometry, a point cloud and a JSON topic in zstd chunks), then open it with
lorvex.open, list its channels and read the IMU topic into a pyarrow table."""

import json
import math
import sys
import time
from pathlib import Path

from mcap.writer import CompressionType
from mcap.writer import Writer as McapWriter
from mcap_ros2.writer import Writer as Ros2Writer
from rosbags.typesys import Stores, get_typestore

import lorvex
import pyarrow  # noqa: F401 - imported up front so the timing below is the read alone

SECONDS = 30
OUT = Path(__file__).resolve().parent.parent / "build" / "demo" / "sample.mcap"


def definition(typestore, name):
    text, _ = typestore.generate_msgdef(name, ros_version=2)
    return text


def write_sample(path):
    typestore = get_typestore(Stores.ROS2_HUMBLE)
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("wb") as stream:
        writer = Ros2Writer(stream, chunk_size=256 * 1024, compression=CompressionType.ZSTD)
        imu = writer.register_msgdef("sensor_msgs/msg/Imu", definition(typestore, "sensor_msgs/msg/Imu"))
        odom = writer.register_msgdef("nav_msgs/msg/Odometry",
                                      definition(typestore, "nav_msgs/msg/Odometry"))
        cloud = writer.register_msgdef("sensor_msgs/msg/PointCloud2",
                                       definition(typestore, "sensor_msgs/msg/PointCloud2"))
        # A JSON topic beside the ROS 2 ones, written through the plain MCAP writer.
        raw: McapWriter = writer._writer  # noqa: SLF001 - the ROS 2 writer wraps an MCAP writer
        status_schema = raw.register_schema(
            name="robot/Status", encoding="jsonschema",
            data=json.dumps({"type": "object", "properties": {
                "battery": {"type": "number"}, "mode": {"type": "string"}}}).encode())
        status = raw.register_channel(topic="/status", message_encoding="json",
                                      schema_id=status_schema)
        count = 0
        for tick in range(SECONDS * 200):
            t_ns = 1_700_000_000_000_000_000 + tick * 5_000_000
            stamp = {"sec": t_ns // 1_000_000_000, "nanosec": t_ns % 1_000_000_000}
            angle = tick / 200.0
            writer.write_message("/imu", imu, {
                "header": {"stamp": stamp, "frame_id": "imu_link"},
                "orientation": {"x": 0.0, "y": 0.0, "z": math.sin(angle / 2), "w": math.cos(angle / 2)},
                "orientation_covariance": [0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01],
                "angular_velocity": {"x": 0.0, "y": 0.0, "z": 0.5},
                "angular_velocity_covariance": [0.0] * 9,
                "linear_acceleration": {"x": 0.1 * math.cos(angle), "y": 0.0, "z": 9.81},
                "linear_acceleration_covariance": [0.0] * 9,
            }, log_time=t_ns, publish_time=t_ns)
            count += 1
            if tick % 4 == 0:
                writer.write_message("/odom", odom, {
                    "header": {"stamp": stamp, "frame_id": "odom"}, "child_frame_id": "base_link",
                    "pose": {"pose": {"position": {"x": angle, "y": 0.0, "z": 0.0},
                                      "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}},
                             "covariance": [0.0] * 36},
                    "twist": {"twist": {"linear": {"x": 1.0, "y": 0.0, "z": 0.0},
                                        "angular": {"x": 0.0, "y": 0.0, "z": 0.5}},
                              "covariance": [0.0] * 36},
                }, log_time=t_ns, publish_time=t_ns)
                count += 1
            if tick % 20 == 0:
                writer.write_message("/points", cloud, {
                    "header": {"stamp": stamp, "frame_id": "lidar"}, "height": 1, "width": 256,
                    "fields": [{"name": c, "offset": 4 * i, "datatype": 7, "count": 1}
                               for i, c in enumerate("xyz")],
                    "is_bigendian": False, "point_step": 12, "row_step": 12 * 256,
                    "data": bytes((tick + i) % 256 for i in range(12 * 256)), "is_dense": True,
                }, log_time=t_ns, publish_time=t_ns)
                raw.add_message(status, log_time=t_ns, publish_time=t_ns, data=json.dumps(
                    {"battery": 100 - tick / 100, "mode": "auto"}).encode())
                count += 2
        writer.finish()
    return count


def main():
    count = write_sample(OUT)
    size = OUT.stat().st_size
    print(f"wrote {OUT} ({size:,} bytes, {count:,} messages on 4 topics)")

    started = time.perf_counter()
    with lorvex.open(OUT) as recording:
        listed = time.perf_counter() - started
        print(f"\n{recording.info.library}, {recording.info.chunk_count} chunks "
              f"({', '.join(recording.info.compressions)}), listed in {listed * 1000:.1f} ms:")
        print(f"  {'id':>3} {'topic':<10} {'schema':<30} {'messages':>9} {'rate':>9}")
        for c in recording.channels:
            rate = f"{c.rate_hz:,.1f} Hz" if c.rate_hz else "-"
            print(f"  {c.id:>3} {c.topic:<10} {c.schema_name:<30} {c.message_count:>9,} "
                  f"{rate:>9}")

        started = time.perf_counter()
        table = recording.read_table("/imu", timestamp="header.stamp")
        elapsed = time.perf_counter() - started

    rows = table.num_rows
    print(f"\n/imu schema: {table.schema}\n")
    print("first rows:")
    for row in table.slice(0, 2).to_pylist():
        print(" ", row)
    print(f"\n{rows:,} rows in {len(table.to_batches())} batches, {elapsed * 1000:.1f} ms, "
          f"{rows / elapsed:,.0f} rows/s")

    # One message at a time, into plain Python values.
    imu_def = definition(get_typestore(Stores.ROS2_HUMBLE), "sensor_msgs/msg/Imu")
    codec = lorvex.RosCdrCodec("ros2msg", "cdr", imu_def.encode(), "sensor_msgs/msg/Imu")
    with OUT.open("rb") as stream:
        from mcap.reader import make_reader
        for _, channel, message in make_reader(stream).iter_messages(topics=["/imu"]):
            print("\nRosCdrCodec.decode_fields of the first /imu message:",
                  codec.decode_fields(message.data, ["header.stamp", "angular_velocity.z"]))
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
