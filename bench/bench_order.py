"""What log-time order costs on a file already in order, as a ratio against file order, both in
this run, interleaved, best of R: each read path with order="log_time" (the default) against the
same read with order="file", on a decoded topic (`sensor_msgs/Imu`) and on a raw read (the
cheapest rows, where the ordering's share is largest).

    .venv/bin/python bench/bench_order.py [--messages N] [--repeat R]
"""

import argparse
import time

import pyarrow as pa
from bench_raw import make_file as make_raw
from bench_read import make_file as make_imu

import lorvex


def table(data, topic, order, **kwargs):
    with lorvex.open(data) as f:
        return f.read_table(topic, order=order, **kwargs)


def stream(data, topic, order, **kwargs):
    with lorvex.open(data) as f:
        return pa.table(f.read(topic, order=order, **kwargs))


def batches(data, topic, order, **kwargs):
    with lorvex.open(data) as f:
        return sum(b.num_rows for _, b in f.iter_batches([topic], order=order, **kwargs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    files = {
        "Imu, decoded": (make_imu(args.messages), "/imu", {}),
        "64 B payloads, raw": (make_raw(args.messages, 64), "/raw", {"decode": False}),
    }
    paths = {"read_table": table, "read (stream)": stream, "iter_batches": batches}
    for label, (data, topic, kwargs) in files.items():
        sorted_rows = table(data, topic, "log_time", **kwargs).column("_row")
        assert sorted_rows.equals(table(data, topic, "file", **kwargs).column("_row"))
        best = {(p, o): float("inf") for p in paths for o in ("file", "log_time")}
        for _ in range(args.repeat):
            for (path, order), seconds in best.items():
                start = time.perf_counter()
                paths[path](data, topic, order, **kwargs)
                best[path, order] = min(seconds, time.perf_counter() - start)
        print(f"{label}: {args.messages:,} messages in order, best of {args.repeat}")
        for path in paths:
            base, ordered = best[path, "file"], best[path, "log_time"]
            print(
                f"  {path:14s} file {base * 1e3:8.1f} ms  log_time {ordered * 1e3:8.1f} ms  "
                f"{(ordered / base - 1) * 100:+5.1f}%"
            )


if __name__ == "__main__":
    main()
