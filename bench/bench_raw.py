"""Raw payload reads: the recorded bytes of every message of one topic into a pyarrow.Table, as a
ratio against what a user would otherwise run, all in this run, interleaved, best of R:

- lorvex `read_table(topic, decode=False)` (both cores, and one thread);
- the `mcap` reader's `iter_messages`, its payloads and times collected into the same table;
- the floor: one zstd pass over the chunks' records (the file already in memory).

`N` messages of a fixed-layout payload (`--size` bytes) in 1 MiB zstd chunks.

    .venv/bin/python bench/bench_raw.py [--messages N] [--size B] [--repeat R]
"""

import argparse
import io
import time

import pyarrow as pa
import zstandard
from mcap.reader import make_reader
from mcap.records import Chunk
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType, Writer

import lorvex


def make_file(count, size):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    writer.start("", "bench")
    channel = writer.register_channel("/raw", "application/octet-stream", 0)
    for i in range(count):
        payload = i.to_bytes(8, "little") * (size // 8)
        writer.add_message(
            channel,
            1_700_000_000_000_000_000 + i * 1000,
            payload,
            1_700_000_000_000_000_000 + i * 1000,
            sequence=i,
        )
    writer.finish()
    return out.getvalue()


def read_lorvex(data, threads=None):
    with lorvex.open(data) as f:
        return f.read_table("/raw", decode=False, threads=threads)


def read_mcap(data):
    log, pub, seq, payload = [], [], [], []
    for _, _, message in make_reader(io.BytesIO(data)).iter_messages():
        log.append(message.log_time)
        pub.append(message.publish_time)
        seq.append(message.sequence)
        payload.append(message.data)
    return pa.table(
        {
            "log_time": pa.array(log, pa.uint64()),
            "publish_time": pa.array(pub, pa.uint64()),
            "sequence": pa.array(seq, pa.uint32()),
            "data": pa.array(payload, pa.binary()),
        }
    )


def chunks_of(data):
    """The chunks' compressed records, found outside the time: no reader here pays for I/O."""
    return [
        (r.data, r.uncompressed_size)
        for r in StreamReader(io.BytesIO(data), emit_chunks=True).records
        if isinstance(r, Chunk)
    ]


def floor(chunks):
    decompressor = zstandard.ZstdDecompressor()
    return sum(len(decompressor.decompress(d, size)) for d, size in chunks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=300_000)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    data = make_file(args.messages, args.size)
    want = read_mcap(data)
    chunks = chunks_of(data)
    got = read_lorvex(data)
    for name in want.column_names:  # (lorvex's columns are declared non-null)
        assert got.column(name).equals(want.column(name)), name
    contenders = {
        "lorvex decode=False": lambda: read_lorvex(data),
        "lorvex decode=False, one thread": lambda: read_lorvex(data, threads=1),
        "mcap iter_messages": lambda: read_mcap(data),
        "floor (zstd over the chunks)": lambda: floor(chunks),
    }
    best = {name: float("inf") for name in contenders}
    for _ in range(args.repeat):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    base = best["floor (zstd over the chunks)"]
    print(f"{args.messages:,} messages of {args.size} B, best of {args.repeat}")
    for name, seconds in best.items():
        print(f"  {name:34s} {seconds * 1e3:9.1f} ms  {seconds / base:6.2f}x the floor")


if __name__ == "__main__":
    main()
