"""Whole recordings, as ratios measured in this run (interleaved, best of several rounds):

1. every topic of a 5-topic recording (IMU 200 Hz, odometry 50 Hz, TF 100 Hz, joint states
   100 Hz, a 10 Hz string topic) with `McapFile.read_tables`, against reading its largest topic
   alone and against the `mcap` reader with `mcap-ros2-support` building the same per-topic
   tables;
2. `sensor_msgs/Imu` rows into one table with `read_table(threads=2)` against `threads=1`;
3. the peak memory of the one-pass read (a fresh child process) against the finished tables.

    .venv/bin/python bench/bench_whole.py [--seconds S] [--imu N] [--rounds R]
"""

import argparse
import io
import os
import subprocess
import sys
import time
from collections import defaultdict

import pyarrow as pa
from mcap.reader import make_reader
from mcap.writer import CompressionType
from mcap_ros2.decoder import DecoderFactory
from mcap_ros2.writer import Writer
from rosbags.typesys import Stores, get_typestore

import lorvex
from bench_common import to_plain

STORE = get_typestore(Stores.ROS2_HUMBLE)
BASE = 1_700_000_000_000_000_000


def msgdef(name):
    return STORE.generate_msgdef(name, ros_version=2)[0]


def header(t, frame):
    return {"stamp": {"sec": t // 10**9, "nanosec": t % 10**9}, "frame_id": frame}


def imu(t, i):
    return {"header": header(t, "imu_link"),
            "orientation": {"x": 0.0, "y": 0.0, "z": i * 1e-4, "w": 1.0},
            "orientation_covariance": [0.01 * (i % 7)] * 9,
            "angular_velocity": {"x": 0.001 * i, "y": 0.0, "z": 0.5},
            "angular_velocity_covariance": [0.0] * 9,
            "linear_acceleration": {"x": 0.1, "y": -0.2, "z": 9.81},
            "linear_acceleration_covariance": [0.0] * 9}


def pose(i):
    return {"position": {"x": i * 0.01, "y": 0.0, "z": 0.0},
            "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}}


def odometry(t, i):
    return {"header": header(t, "odom"), "child_frame_id": "base_link",
            "pose": {"pose": pose(i), "covariance": [0.0] * 36},
            "twist": {"twist": {"linear": {"x": 1.0, "y": 0.0, "z": 0.0},
                                "angular": {"x": 0.0, "y": 0.0, "z": 0.1}},
                      "covariance": [0.0] * 36}}


def tf(t, i):
    return {"transforms": [
        {"header": header(t, "map"), "child_frame_id": f"link_{k}",
         "transform": {"translation": {"x": float(k), "y": i * 1e-3, "z": 0.0},
                       "rotation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}}}
        for k in range(3)]}


def joints(t, i):
    names = [f"joint_{k}" for k in range(7)]
    return {"header": header(t, ""), "name": names, "position": [i * 1e-3] * 7,
            "velocity": [0.1] * 7, "effort": [0.0] * 7}


TOPICS = {  # topic: (type, rate in Hz, message)
    "/imu": ("sensor_msgs/msg/Imu", 200, imu),
    "/odom": ("nav_msgs/msg/Odometry", 50, odometry),
    "/tf": ("tf2_msgs/msg/TFMessage", 100, tf),
    "/joint_states": ("sensor_msgs/msg/JointState", 100, joints),
    "/status": ("std_msgs/msg/String", 10, lambda t, i: {"data": f"status {i}: nominal"}),
}


def five_topics(seconds):
    stream = io.BytesIO()
    writer = Writer(stream, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    schemas = {topic: writer.register_msgdef(kind, msgdef(kind))
               for topic, (kind, _, _) in TOPICS.items()}
    events = []
    for topic, (_, rate, _) in TOPICS.items():
        step = 10**9 // rate
        events += [(k * step, topic, k) for k in range(seconds * rate)]
    events.sort()
    for t, topic, k in events:
        writer.write_message(topic, schemas[topic], TOPICS[topic][2](BASE + t, k),
                             log_time=BASE + t, publish_time=BASE + t)
    writer.finish()
    return stream.getvalue()


def imu_file(count):
    stream = io.BytesIO()
    writer = Writer(stream, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    schema = writer.register_msgdef("sensor_msgs/msg/Imu", msgdef("sensor_msgs/msg/Imu"))
    for i in range(count):
        t = BASE + i * 5_000_000
        writer.write_message("/imu", schema, imu(t, i), log_time=t, publish_time=t)
    writer.finish()
    return stream.getvalue()


def peer_tables(data):
    reader = make_reader(io.BytesIO(data), decoder_factories=[DecoderFactory()])
    rows = defaultdict(list)
    for _, channel, _, message in reader.iter_decoded_messages():
        rows[channel.topic].append(to_plain(message))
    return {topic: pa.Table.from_pylist(r) for topic, r in rows.items()}


def best(contenders, rounds):
    """Best time of each contender, interleaved round by round."""
    times = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, fn in contenders.items():
            started = time.perf_counter()
            fn()
            times[name] = min(times[name], time.perf_counter() - started)
    return times


def memory_status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def child_memory(seconds):
    """In a fresh process: peak RSS growth of read_tables, and the tables' bytes."""
    data = five_topics(seconds)
    with lorvex.open(data) as rec:
        rec.read_tables(threads=1)  # imports and first-call setup, outside the measurement
        # Resets the peak (VmHWM) to the current size, so that the file's generation (and
        # whatever the parent held when it started this process) is not counted.
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        base = memory_status("VmRSS")
        tables = rec.read_tables()
        peak = memory_status("VmHWM")
    print(max(peak - base, 0), sum(t.nbytes for t in tables.values()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=300, help="length of the 5-topic file")
    parser.add_argument("--imu", type=int, default=1_000_000, help="rows of the threads read")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--peer-rounds", type=int, default=2)
    parser.add_argument("--child-memory", action="store_true")
    args = parser.parse_args()
    if args.child_memory:
        child_memory(args.seconds)
        return

    data = five_topics(args.seconds)
    rec = lorvex.open(data)
    rows = sum(c.message_count for c in rec.channels)
    whole = rec.read_tables(threads=1)
    largest = max(whole, key=lambda topic: whole[topic].nbytes)  # the most bytes
    peer = peer_tables(data)
    assert {t: v.num_rows for t, v in whole.items()} == {t: v.num_rows for t, v in peer.items()}
    ours = best({
        "read_tables (one pass)": lambda: rec.read_tables(threads=1),
        "read_tables, threads": lambda: rec.read_tables(),
        f"read_table {largest} alone": lambda: rec.read_table(largest, threads=1),
        f"read_table {largest} alone, threads": lambda: rec.read_table(largest),
        "read_table per topic": lambda: [rec.read_table(c.topic, threads=1)
                                         for c in rec.channels],
    }, args.rounds)
    peers = best({"mcap + mcap-ros2 + from_pylist": lambda: peer_tables(data)},
                 args.peer_rounds)
    print(f"5-topic file: {len(data):,} bytes, {rows:,} messages, {len(rec.chunks)} zstd chunks; "
          f"best of {args.rounds} ({args.peer_rounds} for the peer)")
    for name, seconds in {**ours, **peers}.items():
        print(f"  {name:34s} {seconds * 1e3:9.1f} ms {rows / seconds:12,.0f} rows/s")
    one = ours["read_tables (one pass)"]
    alone = ours[f"read_table {largest} alone"]
    alone_threads = ours[f"read_table {largest} alone, threads"]
    print(f"every topic / largest topic alone: {one / alone:.2f}x one thread each, "
          f"{ours['read_tables, threads'] / alone_threads:.2f}x with threads (goal <= 1.3x)")
    print(f"speed-up over mcap + mcap-ros2: {peers['mcap + mcap-ros2 + from_pylist'] / one:.1f}x "
          f"(goal >= 25x)")
    print(f"one pass against one read per topic: {ours['read_table per topic'] / one:.2f}x")

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child-memory", "--seconds",
                          str(args.seconds)], check=True, capture_output=True, text=True,
                         env=env).stdout.split()
    peak, table_bytes = int(out[0]), int(out[1])
    print(f"peak memory of read_tables / its tables: {peak / table_bytes:.2f} "
          f"(tables {table_bytes / 2**20:.1f} MiB; goal <= 2, plus the 64 MiB prefetch window "
          f"of remote sources)")

    imu_data = imu_file(args.imu)
    with lorvex.open(imu_data) as imu_rec:
        assert imu_rec.read_table("/imu", threads=2).equals(imu_rec.read_table("/imu", threads=1))
        threads = best({
            "threads=1": lambda: imu_rec.read_table("/imu", threads=1),
            "threads=2": lambda: imu_rec.read_table("/imu", threads=2),
        }, args.rounds)
    print(f"{args.imu:,} sensor_msgs/Imu rows: threads=1 {threads['threads=1'] * 1e3:.1f} ms, "
          f"threads=2 {threads['threads=2'] * 1e3:.1f} ms: "
          f"{threads['threads=1'] / threads['threads=2']:.2f}x (goal >= 1.8x on 2 cores)")


if __name__ == "__main__":
    main()
