"""Threaded reads on a quiet machine and beside a busy process, in this run, interleaved, best
of R:

- `read_table` with the default threads against `threads=1` (goal: at least 1.9x on a quiet
  machine with two cores);
- the same with a CPU-bound process on one core, started here (goal: the default at least
  0.95x `threads=1`: a read cut into parts that threads take as they go loses no time to a
  slowed core).

Two workloads: 500 PointCloud2 messages of 300 KB (bulk payloads) and `--imu` `sensor_msgs/Imu`
messages (small ones).

    .venv/bin/python bench/bench_threads.py [--repeat R] [--imu N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from bench_bulk import TOPIC, make_file
from bench_whole import best, imu_file

import lorvex


def reads(path, topic):
    def read(threads):
        with lorvex.open(path) as f:
            return f.read_table(topic, threads=threads)

    return {"default threads": lambda: read(None), "threads=1": lambda: read(1)}


def report(label, times, goal):
    ratio = times["threads=1"] / times["default threads"]
    print(f"  {label:34s} default {times['default threads'] * 1e3:8.1f} ms, threads=1 "
          f"{times['threads=1'] * 1e3:8.1f} ms: {ratio:.2f}x (goal {goal})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--imu", type=int, default=300_000)
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; best of {args.repeat}")
    with tempfile.TemporaryDirectory() as folder:
        clouds = os.path.join(folder, "clouds.mcap")
        make_file(clouds, 500)
        imu = os.path.join(folder, "imu.mcap")
        with open(imu, "wb") as f:
            f.write(imu_file(args.imu))
        workloads = {"500 PointCloud2 x 300 KB": (clouds, TOPIC), f"{args.imu:,} Imu": (imu, "/imu")}
        for label, (path, topic) in workloads.items():
            report(f"{label}, quiet", best(reads(path, topic), args.repeat), ">= 1.9x")
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            time.sleep(0.5)
            for label, (path, topic) in workloads.items():
                report(f"{label}, a core busy", best(reads(path, topic), args.repeat),
                       ">= 0.95x")
        finally:
            busy.kill()
            busy.wait()


if __name__ == "__main__":
    main()
