"""End-to-end batch read, as a ratio against the path a user would otherwise take, both in this
run: `sensor_msgs/Imu` x N in zstd chunks, read into one pyarrow.Table (a) by open_mcap_file and
(b) by the `mcap` reader with mcap-ros2-support decoding into dicts and Table.from_pylist.

    .venv/bin/python bench/bench_read.py [--messages N] [--repeat R]
"""

import argparse
import io
import os
import resource
import subprocess
import sys
import time

import pyarrow as pa
from mcap.reader import make_reader
from mcap.writer import CompressionType
from mcap_ros2.decoder import DecoderFactory
from mcap_ros2.writer import Writer
from rosbags.typesys import Stores, get_typestore

import lorvex
from bench_common import to_plain


def make_file(count):
    schema_text, _ = get_typestore(Stores.ROS2_HUMBLE).generate_msgdef(
        "sensor_msgs/msg/Imu", ros_version=2)
    stream = io.BytesIO()
    writer = Writer(stream, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    schema = writer.register_msgdef("sensor_msgs/msg/Imu", schema_text)
    for i in range(count):
        t = 1_700_000_000_000_000_000 + i * 5_000_000
        writer.write_message("/imu", schema, {
            "header": {"stamp": {"sec": t // 10**9, "nanosec": t % 10**9}, "frame_id": "imu_link"},
            "orientation": {"x": 0.0, "y": 0.0, "z": i * 1e-4, "w": 1.0},
            "orientation_covariance": [0.01 * (i % 7)] * 9,
            "angular_velocity": {"x": 0.001 * i, "y": 0.0, "z": 0.5},
            "angular_velocity_covariance": [0.0] * 9,
            "linear_acceleration": {"x": 0.1, "y": -0.2, "z": 9.81},
            "linear_acceleration_covariance": [0.0] * 9,
        }, log_time=t, publish_time=t)
    writer.finish()
    return stream.getvalue()


def read_lorvex(data):
    def read_bytes(offset, length):
        return data[offset:offset + length]
    cursor = lorvex.open_mcap_file(read_bytes, len(data),
                                   timestamp=lorvex.TimestampSource("message_log_time"))
    return pa.Table.from_batches(list(cursor), schema=cursor.schema)


def read_reference(data):
    reader = make_reader(io.BytesIO(data), decoder_factories=[DecoderFactory()])
    rows = [to_plain(m) for _, _, _, m in reader.iter_decoded_messages()]
    return pa.Table.from_pylist(rows)


def current_rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measure(fn, data):
    """Seconds, and the process's peak memory above what it held before the read (the peak
    resident size of a fresh child process, so that C++ allocations count too)."""
    started = time.perf_counter()
    table = fn(data)
    return table, time.perf_counter() - started


def child(which, count):
    """Runs one read in this (fresh) process and prints its time and memory figures."""
    data = make_file(count)
    fn = read_lorvex if which == "lorvex" else read_reference
    if which == "lorvex":
        read_lorvex(make_file(10))  # imports and first-call setup, outside the measurement
    base = current_rss()
    table, seconds = measure(fn, data)
    print(seconds, max(peak_rss() - base, 0), table.nbytes, table.num_rows)


def run_child(which, count):
    # One BLAS thread: PyArrow's NumPy would otherwise leave spinning threads on the 2 cores.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", which, "--messages", str(count)],
                         check=True, capture_output=True, text=True, env=env).stdout.split()
    return float(out[0]), int(out[1]), int(out[2]), int(out[3])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--child", choices=["lorvex", "reference"])
    parser.add_argument("--repeat", type=int, default=3, help="reads of each side")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.messages)
        return
    # Each side read as often in fresh processes: the best time, and the largest peak memory.
    ours = [run_child("lorvex", args.messages) for _ in range(args.repeat)]
    refs = [run_child("reference", args.messages) for _ in range(args.repeat)]
    ours_s, ref_s = min(r[0] for r in ours), min(r[0] for r in refs)
    ours_mem, ref_mem = max(r[1] for r in ours), max(r[1] for r in refs)
    table_bytes = ours[0][2]
    assert all(r[3] == args.messages for r in ours + refs)
    size = len(make_file(args.messages))
    print(f"file: {size:,} bytes, {args.messages:,} sensor_msgs/Imu messages, zstd chunks; "
          f"best of {args.repeat} reads each")
    print(f"lorvex open_mcap_file -> Table   {ours_s * 1e3:9.1f} ms {args.messages / ours_s:12,.0f} "
          f"rows/s  peak +{ours_mem / 2**20:7.1f} MiB")
    print(f"mcap + mcap-ros2 + from_pylist   {ref_s * 1e3:9.1f} ms {args.messages / ref_s:12,.0f} "
          f"rows/s  peak +{ref_mem / 2**20:7.1f} MiB")
    print(f"speed-up: {ref_s / ours_s:.1f}x (goal >= 50x)")
    print(f"lorvex peak memory / table size: {ours_mem / table_bytes:.2f} "
          f"(table {table_bytes / 2**20:.1f} MiB; goal <= 2)")


if __name__ == "__main__":
    main()
