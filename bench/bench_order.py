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
from lorvex.reserved_columns import timestamp_column
from lorvex.time_order import RowFloors, TimeOrder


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
        # Wall time, and the process's CPU time, which other work on a shared machine disturbs
        # less.
        best = {(p, o): (float("inf"), float("inf")) for p in paths for o in ("file", "log_time")}
        for _ in range(args.repeat):
            for (path, order), (wall, cpu) in best.items():
                start, start_cpu = time.perf_counter(), time.process_time()
                paths[path](data, topic, order, **kwargs)
                best[path, order] = (
                    min(wall, time.perf_counter() - start),
                    min(cpu, time.process_time() - start_cpu),
                )
        # The ordering's own work, alone: what every batch of an in-order read pays on top.
        with lorvex.open(data) as f:
            native = list(f.read(topic, order="file", **kwargs))
            floors = RowFloors(f.chunks, f.channel(topic).id, f.channel(topic).message_count)
        alone = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            order = TimeOrder(floors)
            for batch in native:
                order.push(batch, batch.column(timestamp_column(batch.schema)))
            order.finish()
            alone = min(alone, time.perf_counter() - start)
        print(f"{label}: {args.messages:,} messages in order, best of {args.repeat}")
        print(
            f"  ordering work alone {alone * 1e3:.2f} ms for {len(native)} batches: "
            f"{alone / best['read (stream)', 'file'][0] * 100:.1f}% of the streamed read"
        )
        for path in paths:
            (base, base_cpu), (ordered, ordered_cpu) = best[path, "file"], best[path, "log_time"]
            print(
                f"  {path:14s} file {base * 1e3:7.1f} ms  log_time {ordered * 1e3:7.1f} ms  "
                f"{(ordered / base - 1) * 100:+5.1f}%   CPU time {(ordered_cpu / base_cpu - 1) * 100:+5.1f}%"
            )


if __name__ == "__main__":
    main()
