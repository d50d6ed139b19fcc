"""Bulk payloads: 500 `sensor_msgs/PointCloud2` of ~300 KB (zstd chunks, written by the `mcap`
ROS 2 writer) read as one topic into a `pyarrow.Table`, against

- the fastest of the `mcap` reader with mcap-ros2-support and of `rosbags` (payload as `bytes`,
  then `Table.from_pylist`), and
- the physical floor: one zstd decompression pass over the chunks plus one copy of the finished
  table's bytes into fresh memory.

Contenders are interleaved round by round and the best of the rounds counts. Peak RSS of the
lorvex read is measured in a fresh subprocess against the table's nbytes.

    .venv/bin/python bench/bench_bulk.py [--messages N] [--rounds R] [--profile PATH]
"""

import argparse
import io
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import zstandard
from mcap.reader import make_reader
from mcap.records import Chunk
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType
from mcap_ros2.decoder import DecoderFactory
from mcap_ros2.writer import Writer
from rosbags.typesys import Stores, get_typestore

import lorvex
from bench_common import to_plain

TYPE = "sensor_msgs/msg/PointCloud2"
TOPIC = "/points"
POINTS = 18_750  # 16 bytes each: 300,000 bytes of `data`
PREFETCH_WINDOW = 64 << 20
TYPESTORE = get_typestore(Stores.ROS2_HUMBLE)


def make_file(path, count):
    schema_text, _ = TYPESTORE.generate_msgdef(TYPE, ros_version=2)
    rng = np.random.default_rng(7)
    # A lidar-like sweep: smooth ranges with noise, so zstd finds some but not much to squeeze.
    angle = np.linspace(0, 2 * np.pi, POINTS, dtype=np.float32)
    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=4 << 20, compression=CompressionType.ZSTD)
        schema = writer.register_msgdef(TYPE, schema_text)
        for i in range(count):
            r = 10 + rng.normal(0, 0.05, POINTS).astype(np.float32)
            points = np.stack([r * np.cos(angle), r * np.sin(angle),
                               rng.normal(0, 0.2, POINTS).astype(np.float32),
                               rng.integers(0, 255, POINTS).astype(np.float32)], axis=1)
            t = 1_700_000_000_000_000_000 + i * 100_000_000
            writer.write_message(TOPIC, schema, {
                "header": {"stamp": {"sec": t // 10**9, "nanosec": t % 10**9},
                           "frame_id": "lidar"},
                "height": 1, "width": POINTS,
                "fields": [{"name": c, "offset": 4 * k, "datatype": 7, "count": 1}
                           for k, c in enumerate("xyzi")],
                "is_bigendian": False, "point_step": 16, "row_step": 16 * POINTS,
                "data": points.astype(np.float32).tobytes(), "is_dense": True,
            }, log_time=t, publish_time=t)
        writer.finish()


def read_lorvex(path):
    with lorvex.open(path) as f:
        return f.read_table(TOPIC)


def read_lorvex_one_thread(path):
    with lorvex.open(path) as f:
        return f.read_table(TOPIC, threads=1)


def read_mcap_ros2(path):
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[DecoderFactory()])
        rows = [to_plain(m) for _, _, _, m in reader.iter_decoded_messages(topics=[TOPIC])]
    return pa.Table.from_pylist(rows)


def rosbags_plain(value):
    if isinstance(value, np.ndarray):
        return value.tobytes() if value.dtype == np.uint8 else value.tolist()
    if hasattr(value, "__dataclass_fields__"):
        return {k: rosbags_plain(getattr(value, k)) for k in value.__dataclass_fields__
                if k != "__msgtype__"}
    if isinstance(value, list):
        return [rosbags_plain(v) for v in value]
    return value


def read_rosbags(path):
    with open(path, "rb") as f:
        reader = make_reader(f)
        rows = [rosbags_plain(TYPESTORE.deserialize_cdr(m.data, TYPE))
                for _, _, m in reader.iter_messages(topics=[TOPIC])]
    return pa.Table.from_pylist(rows)


def table_buffers(table):
    for column in table.columns:
        for chunk in column.chunks:
            yield from (b for b in chunk.buffers() if b is not None)


def floor(path, table):
    """One zstd pass over every chunk, then one copy of the table's bytes into fresh memory.
    The file is read into memory first, outside the time, as no reader here pays for I/O."""
    with open(path, "rb") as f:
        chunks = [r.data for r in StreamReader(f, emit_chunks=True).records
                  if isinstance(r, Chunk)]
    decompressor = zstandard.ZstdDecompressor()
    started = time.perf_counter()
    for data in chunks:
        decompressor.decompress(data)
    decompressed = time.perf_counter()
    copies = [bytearray(memoryview(b)) for b in table_buffers(table)]
    copied = time.perf_counter()
    del copies
    return copied - started, decompressed - started, copied - decompressed


def timed(fn, path):
    started = time.perf_counter()
    table = fn(path)
    return time.perf_counter() - started, table


def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def child_memory(path):
    """In a fresh process: peak RSS growth of one lorvex read, and the table's nbytes. The peak is
    the address space's own high-water mark (VmHWM): getrusage's ru_maxrss would also carry the
    parent's size from before the exec."""
    # Imports and first-call setup stay out of the figure, read on a small file so that the
    # process's peak is the big read's own.
    small = path + ".small"
    make_file(small, 2)
    read_lorvex(small)
    base = status_kib("VmRSS") * 1024
    table = read_lorvex(path)
    peak = status_kib("VmHWM") * 1024
    print(json.dumps({"growth": max(peak - base, 0), "nbytes": table.nbytes}))


def memory(path):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child-memory", path], check=True,
                         capture_output=True, text=True, env=env).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child-memory")
    parser.add_argument("--profile", metavar="PATH",
                        help="only the lorvex read of PATH (written first when missing), in a "
                             "loop, for a profiler")
    args = parser.parse_args()
    if args.child_memory:
        child_memory(args.child_memory)
        return
    if args.profile:
        if not os.path.exists(args.profile):
            make_file(args.profile, args.messages)
        for _ in range(args.rounds):
            print(f"{timed(read_lorvex, args.profile)[0] * 1e3:.1f} ms")
        return

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "points.mcap")
        make_file(path, args.messages)
        size = os.path.getsize(path)

        reference = read_mcap_ros2(path)
        table = read_lorvex(path)
        assert table.num_rows == args.messages == reference.num_rows
        assert table.column("data")[0].values.to_numpy().tobytes() == \
            reference.column("data")[0].as_py()

        best = {"lorvex": float("inf"), "lorvex1": float("inf"), "mcap": float("inf"),
                "rosbags": float("inf"), "floor": float("inf")}
        parts = (0.0, 0.0)
        peer_rounds = max(1, min(args.rounds, 3))  # the peers are slow and steady
        for k in range(args.rounds):
            del table
            best["lorvex"] = min(best["lorvex"], timed(read_lorvex, path)[0])
            seconds, table = timed(read_lorvex, path)
            best["lorvex"] = min(best["lorvex"], seconds)
            best["lorvex1"] = min(best["lorvex1"], timed(read_lorvex_one_thread, path)[0])
            total, zstd_s, copy_s = floor(path, table)
            if total < best["floor"]:
                best["floor"], parts = total, (zstd_s, copy_s)
            if k < peer_rounds:
                best["mcap"] = min(best["mcap"], timed(read_mcap_ros2, path)[0])
                best["rosbags"] = min(best["rosbags"], timed(read_rosbags, path)[0])
        mem = memory(path)

    nbytes = table.nbytes
    peer = min(best["mcap"], best["rosbags"])
    print(f"file: {size / 2**20:.1f} MiB, {args.messages} {TYPE} of {16 * POINTS:,} bytes of "
          f"points, zstd chunks; table {nbytes / 2**20:.1f} MiB; best of {args.rounds} rounds")
    print(f"lorvex open().read_table         {best['lorvex'] * 1e3:8.1f} ms "
          f"{nbytes / best['lorvex'] / 2**20:8.0f} MiB/s")
    print(f"  the same, threads=1              {best['lorvex1'] * 1e3:8.1f} ms "
          f"{nbytes / best['lorvex1'] / 2**20:8.0f} MiB/s")
    print(f"mcap + mcap-ros2-support         {best['mcap'] * 1e3:8.1f} ms")
    print(f"mcap + rosbags deserialize_cdr   {best['rosbags'] * 1e3:8.1f} ms")
    print(f"floor: zstd pass + fresh copy    {best['floor'] * 1e3:8.1f} ms "
          f"({parts[0] * 1e3:.1f} + {parts[1] * 1e3:.1f})")
    print(f"speed-up over the fastest peer: {peer / best['lorvex']:.2f}x (goal >= 2x)")
    print(f"lorvex / floor: {best['lorvex'] / best['floor']:.2f}x (goal <= 1.5x); threads=1: "
          f"{best['lorvex1'] / best['floor']:.2f}x, {peer / best['lorvex1']:.2f}x the fastest peer")
    budget = 2 * mem["nbytes"] + PREFETCH_WINDOW
    print(f"peak RSS growth of the read: {mem['growth'] / 2**20:.1f} MiB for a "
          f"{mem['nbytes'] / 2**20:.1f} MiB table: {mem['growth'] / mem['nbytes']:.2f}x "
          f"(goal <= 2x table + 64 MiB = {budget / 2**20:.0f} MiB: "
          f"{'met' if mem['growth'] <= budget else 'missed'})")


if __name__ == "__main__":
    main()
