"""Typed MCAP datasets on a local Ray instance, as ratios measured in the same run:

- `lorvex.ray.read_mcap(...).materialize()` against `ray.data.read_mcap(...)` followed by decoding
  each message with `mcap-ros2-support` in `map_batches` into the same columns;
- lorvex on 2 CPUs against lorvex on 1 CPU (a fresh Ray instance each).

    python bench/bench_ray.py [--files 8] [--messages 100000] [--rounds 3]
"""

import argparse
import io
import sys
import time
from pathlib import Path

import ray
from mcap.writer import CompressionType, Writer
from mcap_ros2.decoder import DecoderFactory
from rosbags.typesys import Stores, get_typestore

import lorvex.ray

OUT = Path(__file__).resolve().parent.parent / "build" / "bench" / "ray"
IMU = "sensor_msgs/msg/Imu"


def write_files(files, messages):
    from mcap_ros2._dynamic import serialize_dynamic

    OUT.mkdir(parents=True, exist_ok=True)
    typestore = get_typestore(Stores.ROS2_HUMBLE)
    definition, _ = typestore.generate_msgdef(IMU, ros_version=2)
    encode = serialize_dynamic(IMU, definition)[IMU]
    paths = []
    for index in range(files):
        path = OUT / f"imu_{index}_{messages}.mcap"
        paths.append(str(path))
        if path.exists():
            continue
        with path.open("wb") as stream:
            writer = Writer(stream, chunk_size=1 << 20, compression=CompressionType.ZSTD)
            writer.start("ros2", "bench")
            schema = writer.register_schema(IMU, "ros2msg", definition.encode())
            channel = writer.register_channel("/imu", "cdr", schema)
            for i in range(messages):
                t = index * 10**12 + i * 5_000_000
                writer.add_message(channel, t, encode({
                    "header": {"stamp": {"sec": t // 10**9, "nanosec": t % 10**9},
                               "frame_id": "imu"},
                    "orientation": {"x": 0.0, "y": 0.0, "z": 0.1 * i, "w": 1.0},
                    "orientation_covariance": [0.0] * 9,
                    "angular_velocity": {"x": 0.0, "y": 0.0, "z": 0.5},
                    "angular_velocity_covariance": [0.0] * 9,
                    "linear_acceleration": {"x": 0.0, "y": 0.0, "z": 9.8},
                    "linear_acceleration_covariance": [0.0] * 9}), t)
            writer.finish()
    return paths


def decode_batch(batch):
    """mcap-ros2-support's decoder on each message, into plain columns."""
    import pyarrow as pa

    factory = DecoderFactory()
    schemas = {}
    rows = []
    for data, name, schema_data in zip(batch["data"].to_pylist(),
                                       batch["schema_name"].to_pylist(),
                                       batch["schema_data"].to_pylist()):
        decoder = schemas.get(name)
        if decoder is None:
            from mcap.records import Schema

            decoder = schemas[name] = factory.decoder_for(
                "cdr", Schema(id=1, name=name, encoding="ros2msg", data=schema_data))
        m = decoder(data)
        rows.append({"sec": m.header.stamp.sec, "nanosec": m.header.stamp.nanosec,
                     "frame_id": m.header.frame_id, "ox": m.orientation.x,
                     "oy": m.orientation.y, "oz": m.orientation.z, "ow": m.orientation.w,
                     "orientation_covariance": list(m.orientation_covariance),
                     "wz": m.angular_velocity.z, "az": m.linear_acceleration.z})
    return pa.Table.from_pylist(rows)


def timed(fn):
    started = time.perf_counter()
    rows = fn()
    return time.perf_counter() - started, rows


def lorvex_read(paths):
    return lorvex.ray.read_mcap(paths, topic="/imu").materialize().count()


def peer_read(paths):
    # Ray's path listing asks whether the file system is fsspec's HTTP one by importing a name
    # this fsspec no longer has; local paths are never HTTP.
    from ray.data.datasource import path_util

    path_util._is_http_filesystem = lambda filesystem: False
    return ray.data.read_mcap(paths, topics=["/imu"]).map_batches(
        decode_batch, batch_format="pyarrow").materialize().count()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    paths = write_files(args.files, args.messages)
    total = args.files * args.messages
    print(f"{args.files} files x {args.messages:,} {IMU} (zstd), best of {args.rounds}")

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    best = {"lorvex": float("inf"), "peer": float("inf")}
    for _ in range(args.rounds):
        for name, fn in (("lorvex", lorvex_read), ("peer", peer_read)):
            seconds, rows = timed(lambda: fn(paths))
            assert rows == total, (name, rows)
            best[name] = min(best[name], seconds)
    ray.shutdown()
    print(f"  lorvex.ray.read_mcap().materialize()        {best['lorvex']:7.2f} s "
          f"{total / best['lorvex']:12,.0f} rows/s")
    print(f"  ray.data.read_mcap + mcap-ros2 map_batches  {best['peer']:7.2f} s "
          f"{total / best['peer']:12,.0f} rows/s")
    print(f"  speed-up: {best['peer'] / best['lorvex']:.1f}x (goal >= 20x)")

    by_cpus = {}
    for cpus in (1, 2):
        ray.init(num_cpus=cpus, include_dashboard=False, log_to_driver=False)
        lorvex_read(paths)  # workers started before the timing
        by_cpus[cpus] = min(timed(lambda: lorvex_read(paths))[0] for _ in range(args.rounds))
        ray.shutdown()
    print(f"  lorvex on 1 CPU {by_cpus[1]:.2f} s, on 2 CPUs {by_cpus[2]:.2f} s: "
          f"{by_cpus[1] / by_cpus[2]:.2f}x (goal >= 1.7x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
