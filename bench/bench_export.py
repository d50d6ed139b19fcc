"""`lorvex export` of a large recording against the whole-table path, both in this run: (a) the
command line, streaming each topic batch by batch into Parquet, and (b) `read_table` per topic
then `pyarrow.parquet.write_table`, each in its own process so peak memory is its own.

The recording (made once, kept in build/bench/) holds camera-sized byte arrays, point clouds and
a 200 Hz IMU in zstd chunks: about --megabytes MB on disk.

    .venv/bin/python bench/bench_export.py [--megabytes 520] [--repeat 2]
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

from mcap.writer import CompressionType, Writer

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "bench"
IMAGE = "std_msgs/Header header\nstring format\nuint8[] data\n"
HEADER = "builtin_interfaces/Time stamp\nstring frame_id\n"
TIME = "int32 sec\nuint32 nanosec\n"
VECTOR = "float64 x\nfloat64 y\nfloat64 z\n"
SEP = "=" * 80 + "\n"


def cdr_string(text, pos):
    data = text.encode() + b"\0"
    pad = (-pos) % 4
    return b"\0" * pad + struct.pack("<I", len(data)) + data


def image_message(t, frame, data):
    """A CompressedImage CDR payload: header, format, then the bytes, padded as CDR pads them."""
    body = struct.pack("<iI", t // 10**9, t % 10**9)
    body += cdr_string(frame, len(body))
    body += cdr_string("jpeg", len(body))
    body += b"\0" * ((-len(body)) % 4) + struct.pack("<I", len(data)) + data
    return b"\0\1\0\0" + body


def vector_message(x, y, z):
    return b"\0\1\0\0" + struct.pack("<ddd", x, y, z)


def make_recording(path, megabytes):
    image_def = (IMAGE + SEP + "MSG: std_msgs/Header\n" + HEADER + SEP
                 + "MSG: builtin_interfaces/Time\n" + TIME)
    blobs = [os.urandom(200_000) for _ in range(16)]
    clouds = [os.urandom(60_000) for _ in range(16)]
    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=4 << 20, compression=CompressionType.ZSTD)
        writer.start("ros2", "lorvex-bench")
        img = writer.register_schema("sensor_msgs/msg/CompressedImage", "ros2msg",
                                     image_def.encode())
        vec = writer.register_schema("geometry_msgs/msg/Vector3", "ros2msg", VECTOR.encode())
        camera = writer.register_channel("/camera", "cdr", img)
        lidar = writer.register_channel("/lidar", "cdr", img)
        imu = writer.register_channel("/imu", "cdr", vec)
        t = 1_700_000_000_000_000_000
        tick = 0
        while f.tell() < megabytes * 1_000_000:
            writer.add_message(imu, t, vector_message(tick * 1e-3, 0.5, 9.81), t)
            if tick % 7 == 0:
                writer.add_message(camera, t, image_message(t, "cam", blobs[tick % 16]), t)
            if tick % 20 == 0:
                writer.add_message(lidar, t, image_message(t, "lidar", clouds[tick % 16]), t)
            t += 5_000_000
            tick += 1
        writer.finish()


BASELINE = """
import sys, lorvex, pyarrow.parquet as pq
from pathlib import Path
out = Path(sys.argv[2]); out.mkdir(parents=True, exist_ok=True)
with lorvex.open(sys.argv[1]) as rec:
    for topic in rec.topics:
        pq.write_table(rec.read_table(topic), out / (topic.strip("/") + ".parquet"),
                       compression="zstd")
"""


def measure(argv):
    """Wall seconds and peak RSS (MiB) of one child process, from its own rusage."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        raise SystemExit(f"{argv[:4]} failed with {child.returncode}")
    return elapsed, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=int, default=520)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / f"export-{args.megabytes}mb.mcap"
    if not path.exists():
        make_recording(path, args.megabytes)
    size = path.stat().st_size
    print(f"{path.name}: {size / 1e6:,.0f} MB")

    # Each runs --repeat times, alternating, and keeps its best wall time: the machine is shared.
    runs = {
        "lorvex export": [sys.executable, "-m", "lorvex", "export", str(path), "-o",
                          str(OUT / "cli"), "--force"],
        "read_table + write_table": [sys.executable, "-c", BASELINE, str(path),
                                     str(OUT / "whole")],
    }
    best = {name: (float("inf"), 0.0) for name in runs}
    for _ in range(args.repeat):
        for name, argv in runs.items():
            shutil.rmtree(OUT / "cli", ignore_errors=True)
            shutil.rmtree(OUT / "whole", ignore_errors=True)
            elapsed, peak = measure(argv)
            best[name] = (min(best[name][0], elapsed), max(best[name][1], peak))
    for name, (elapsed, peak) in best.items():
        print(f"{name:<26} {elapsed:6.2f} s  {size / 1e6 / elapsed:7.1f} MB/s  "
              f"peak RSS {peak:,.0f} MiB")
    ratio = best["read_table + write_table"][0] / best["lorvex export"][0]
    print(f"export throughput = {ratio:.2f}x the whole-table path")


if __name__ == "__main__":
    main()
