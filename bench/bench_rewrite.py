"""Rewriting recordings, as ratios against what a user would otherwise run, all in this run,
interleaved, best of R:

1. `lorvex.filter` keeping one topic of a 5-topic zstd recording, against the same filter written
   with the `mcap` package's reader and writer (goal: at least 10x faster);
2. `lorvex.merge` of two such recordings, against a merge written with the `mcap` reader and
   writer (heapq over two log-time ordered readers; goal: at least 10x);
3. `lorvex.recompress` of an uncompressed recording to zstd, against one `zstd` pass over its
   chunks' records at the same level on one core (goal: within 1.3x);
4. `lorvex.filter` keeping every topic in a window of whole chunks, against copying the file
   and flushing the copy to disk, as the rewrite does before renaming its output (goal: within
   1.5x);
5. peak memory of filter, merge and recompress of a 1 GiB file, each in a fresh process, in
   chunks (goal: at most 2 chunks plus a constant).

Outputs go to files in a temporary folder, as a user's would.

    .venv/bin/python bench/bench_rewrite.py [--seconds S] [--repeat R] [--memory-gib G]
"""

import argparse
import heapq
import io
import os
import shutil
import subprocess
import sys
import tempfile

import zstandard
from bench_whole import best, five_topics
from mcap.reader import make_reader
from mcap.records import Chunk
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType, Writer

import lorvex


def mcap_copy(readers, out_path, topics=None, compression=CompressionType.ZSTD):
    """The messages of `readers` (in log-time order across them) through the `mcap` writer."""
    with open(out_path, "wb") as out:
        writer = Writer(out, chunk_size=1 << 20, compression=compression)
        writer.start("", "bench")
        schema_ids, channel_ids = {}, {}

        def ids(schema, channel):
            key = (channel.topic, channel.message_encoding, schema.data if schema else None)
            if key not in channel_ids:
                schema_id = 0
                if schema is not None:
                    skey = (schema.name, schema.encoding, schema.data)
                    if skey not in schema_ids:
                        schema_ids[skey] = writer.register_schema(*skey)
                    schema_id = schema_ids[skey]
                channel_ids[key] = writer.register_channel(
                    channel.topic, channel.message_encoding, schema_id, dict(channel.metadata))
            return channel_ids[key]

        streams = [r.iter_messages(topics=topics, log_time_order=True) for r in readers]
        merged = heapq.merge(*streams, key=lambda x: x[2].log_time) if len(streams) > 1 else streams[0]
        for schema, channel, message in merged:
            writer.add_message(ids(schema, channel), message.log_time, message.data,
                               message.publish_time, message.sequence)
        writer.finish()


def durable_copy(src, dst):
    shutil.copyfile(src, dst)
    fd = os.open(dst, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def uncompressed(data):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1 << 20, compression=CompressionType.NONE)
    writer.start("", "bench")
    reader = make_reader(io.BytesIO(data))
    summary = reader.get_summary()
    for schema in summary.schemas.values():
        writer.register_schema(schema.name, schema.encoding, schema.data)
    for channel in summary.channels.values():
        writer.register_channel(channel.topic, channel.message_encoding, channel.schema_id)
    for _, channel, message in reader.iter_messages(log_time_order=False):
        writer.add_message(channel.id, message.log_time, message.data, message.publish_time,
                           message.sequence)
    writer.finish()
    return out.getvalue()


def zstd_floor(records):
    compressor = zstandard.ZstdCompressor(level=3)
    return sum(len(compressor.compress(r)) for r in records)


def chunk_records(data):
    return [r.data for r in StreamReader(io.BytesIO(data), emit_chunks=True).records
            if isinstance(r, Chunk)]


def big_file(path, size):
    """About `size` bytes of 5 topics of 16 KiB payloads in 1 MiB zstd chunks, written fast."""
    import numpy as np
    import pyarrow as pa

    rng = np.random.default_rng(7)
    payload = 16 << 10
    per_batch = 256
    with lorvex.McapWriter(path, compression="zstd", chunk_size=1 << 20) as writer:
        ids = [writer.add_channel(f"/topic{i}", "application/octet-stream") for i in range(5)]
        t = 0
        # Half of each payload compresses away: twice `size` of payloads gives about `size`.
        while t * payload < 2 * size:
            # Half random, half zeros: compressible as sensor data is, not free to compress.
            block = rng.integers(0, 256, per_batch * payload // 2, dtype=np.uint8).tobytes()
            data = b"".join(block[i * payload // 2:(i + 1) * payload // 2] + bytes(payload // 2)
                            for i in range(per_batch))
            offsets = pa.array(np.arange(per_batch + 1, dtype=np.int64) * payload)
            column = pa.LargeBinaryArray.from_buffers(
                pa.large_binary(), per_batch, [None, offsets.buffers()[1], pa.py_buffer(data)])
            times = pa.array(np.arange(t, t + per_batch, dtype=np.uint64))
            writer.write_table(None, pa.table({
                "channel_id": pa.array(np.array(ids * (per_batch // 5 + 1))[:per_batch]
                                       .astype(np.uint16)),
                "log_time": times, "data": column}))
            t += per_batch


def peak_memory(operation, path, out):
    """Peak RSS growth (bytes) of one operation in a fresh process, over the process with
    lorvex and pyarrow imported."""
    code = f"""
import numpy, pyarrow, pyarrow.compute
import lorvex
src = {path!r}
with lorvex.open(src) as f:  # every module the operation imports, imported
    f.read_table(f.channels[0].topic, decode=False, time_window=(0, 0))
def status(field):
    with open('/proc/self/status') as s:
        return next(int(l.split()[1]) * 1024 for l in s if l.startswith(field + ':'))
with open('/proc/self/clear_refs', 'w') as refs:  # the peak so far forgotten
    refs.write('5')
before = status('VmRSS')
if {operation!r} == 'merge':
    lorvex.merge([src, src], {out!r})
elif {operation!r} == 'recompress':
    lorvex.recompress(src, {out!r}, compression='lz4')
else:
    with lorvex.open(src) as f:
        lorvex.filter(f, {out!r}, topics=[f.channels[0].topic])
print(status('VmHWM') - before)
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(run.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--memory-gib", type=float, default=1.0,
                        help="size of the file peak memory is measured on (0: skip)")
    args = parser.parse_args()
    data = five_topics(args.seconds)
    later = five_topics(args.seconds)  # a second run of the same robot, merged with the first
    raw = uncompressed(data)
    raw_chunks = chunk_records(raw)
    with tempfile.TemporaryDirectory() as folder:
        src, src2, raw_path = (os.path.join(folder, n) for n in ("a.mcap", "b.mcap", "raw.mcap"))
        for path, content in ((src, data), (src2, later), (raw_path, raw)):
            with open(path, "wb") as f:
                f.write(content)
        out = os.path.join(folder, "out.mcap")
        with lorvex.open(src) as f:
            chunks = f.chunks
            start, end = chunks[1].message_start_time, chunks[-2].message_end_time
            messages = f.info.message_count

        def fresh(fn):
            def run():
                if os.path.exists(out):
                    os.unlink(out)
                fn()
            return run

        contenders = {
            "filter one topic: lorvex": fresh(lambda: lorvex.filter(src, out, topics=["/imu"])),
            "filter one topic: mcap": fresh(
                lambda: mcap_copy([make_reader(open(src, "rb"))], out, topics=["/imu"])),
            "merge two: lorvex": fresh(lambda: lorvex.merge([src, src2], out)),
            "merge two: mcap": fresh(
                lambda: mcap_copy([make_reader(open(src, "rb")), make_reader(open(src2, "rb"))],
                                  out)),
            "recompress none->zstd: lorvex": fresh(
                lambda: lorvex.recompress(raw_path, out, compression="zstd")),
            "recompress floor: zstd -3 over the chunks": lambda: zstd_floor(raw_chunks),
            "filter whole chunks: lorvex": fresh(
                lambda: lorvex.filter(src, out, time_window=(start, end))),
            # Flushed to disk as the rewrite's output is before it takes its final name.
            "filter whole chunks: copy the file": fresh(lambda: durable_copy(src, out)),
        }
        times = best(contenders, args.repeat)
        print(f"5-topic file: {len(data):,} bytes, {messages:,} messages, {len(chunks)} chunks; "
              f"uncompressed copy {len(raw):,} bytes; best of {args.repeat}")
        for name, seconds in times.items():
            print(f"  {name:44s} {seconds * 1e3:9.1f} ms")

        def ratio(label, ours, theirs, goal, faster=True):
            r = times[theirs] / times[ours] if faster else times[ours] / times[theirs]
            word = "faster than" if faster else "the time of"
            print(f"  {label}: lorvex {r:.2f}x {word} the peer (goal {goal})")

        ratio("filter", "filter one topic: lorvex", "filter one topic: mcap", ">= 10x")
        ratio("merge", "merge two: lorvex", "merge two: mcap", ">= 10x")
        ratio("recompress", "recompress none->zstd: lorvex",
              "recompress floor: zstd -3 over the chunks", "<= 1.3x", faster=False)
        ratio("filter of whole chunks", "filter whole chunks: lorvex",
              "filter whole chunks: copy the file", "<= 1.5x", faster=False)
        if args.memory_gib:
            big = os.path.join(folder, "big.mcap")
            big_file(big, int(args.memory_gib * (1 << 30)))
            with lorvex.open(big) as f:
                biggest = max(c.uncompressed_size for c in f.chunks)
                print(f"  peak memory on a {os.path.getsize(big) / 2**30:.2f} GiB file "
                      f"({len(f.chunks)} chunks of up to {biggest / 2**20:.1f} MiB):")
            for operation in ("filter", "merge", "recompress"):
                peak = peak_memory(operation, big, out)
                os.unlink(out)
                print(f"    {operation:10s} {peak / 2**20:7.1f} MiB = {peak / biggest:5.1f} chunks")


if __name__ == "__main__":
    main()
