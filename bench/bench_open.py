"""What lorvex.open costs a newcomer, and what a remote read holds in memory.

1. Listing then reading every topic of a 100-channel recording: read_bytes calls and time with
   lorvex.open (one summary read) against open_mcap_file per topic (a summary scan each) and
   against the `mcap` reader's get_summary plus iter_messages, in the same run, best of 5.
2. Peak memory of one topic read from a >= 200 MB recording through a source that looks remote
   (each read a round trip), so chunks are fetched ahead: the growth of the process's peak RSS
   over its size after listing, measured in a fresh process, next to the prefetch window.
3. Far away: open plus one topic over a file system with 20 ms per request, a small recording and
   a larger one, against the `mcap` reader decoding the same topic through a file object whose
   every read is such a request: requests, bytes and time, interleaved, best of 3.

    python bench/bench_open.py [--size-mb 256]
"""

import argparse
import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer

import lorvex
import lorvex.sources
from lorvex.sources import DEFAULT_PREFETCH_BYTES, LocalFileSource

OUT = Path(__file__).resolve().parent.parent / "build" / "bench"
POINT = "float64 x\nfloat64 y\nfloat64 z\n"
BLOB = "uint8[] data\n"


def many_channels(channels=100, per_channel=200):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=256 * 1024, compression=CompressionType.ZSTD)
    writer.start("ros2", "bench")
    schema = writer.register_schema("geometry_msgs/msg/Point", "ros2msg", POINT.encode())
    ids = [writer.register_channel(f"/sensor/{c:03d}", "cdr", schema) for c in range(channels)]
    payload = b"\x00\x01\x00\x00" + bytes(24)
    t = 0
    for _ in range(per_channel):
        for channel in ids:
            t += 1
            writer.add_message(channel, t, payload, t)
    writer.finish()
    return out.getvalue()


class Counting:
    def __init__(self, data):
        self.data = data
        self.calls = 0

    def __call__(self, offset, length):
        self.calls += 1
        return self.data[offset:offset + length]


def with_open(data):
    source = Counting(data)
    rows = 0
    with lorvex.open((source, len(data))) as f:
        for topic in f.topics:
            rows += f.read_table(topic).num_rows
    return source.calls, rows


def with_open_mcap_file(data):
    source = Counting(data)
    summary = make_reader(io.BytesIO(data)).get_summary()
    rows = 0
    for channel in summary.channels.values():
        cursor = lorvex.open_mcap_file(source, len(data), channel=lorvex.TopicName(channel.topic),
                                       timestamp=lorvex.TimestampSource("message_log_time"))
        rows += cursor.to_record_batch_reader().read_all().num_rows
    return source.calls, rows


def with_mcap(data):
    stream = io.BytesIO(data)
    reader = make_reader(stream)
    summary = reader.get_summary()
    rows = 0
    for channel in summary.channels.values():
        rows += sum(1 for _ in reader.iter_messages(topics=[channel.topic]))
    return None, rows


def newcomer():
    data = many_channels()
    print(f"100 channels x 200 Point messages, {len(data) / 1e6:.1f} MB, best of 5:")
    best = {}
    for _ in range(5):
        for name, fn in (("lorvex.open", with_open), ("open_mcap_file per topic", with_open_mcap_file),
                         ("mcap get_summary + iter_messages", with_mcap)):
            started = time.perf_counter()
            calls, rows = fn(data)
            elapsed = time.perf_counter() - started
            if name not in best or elapsed < best[name][0]:
                best[name] = (elapsed, calls, rows)
    base = best["lorvex.open"][0]
    for name, (elapsed, calls, rows) in best.items():
        calls_text = "-" if calls is None else f"{calls:,} read_bytes calls"
        print(f"  {name:<34} {elapsed * 1000:8.1f} ms  {elapsed / base:5.1f}x  {calls_text}, "
              f"{rows:,} rows")


def big_recording(size_mb):
    path = OUT / f"blobs_{size_mb}mb.mcap"
    if path.exists():
        return path
    OUT.mkdir(parents=True, exist_ok=True)
    with path.open("wb") as stream:
        writer = Writer(stream, chunk_size=4 << 20, compression=CompressionType.ZSTD)
        writer.start("ros2", "bench")
        schema = writer.register_schema("bench/msg/Blob", "ros2msg", BLOB.encode())
        blobs = writer.register_channel("/blobs", "cdr", schema)
        small = writer.register_channel("/small", "cdr", schema)
        size = 256 * 1024
        count = size_mb * (1 << 20) // size
        for i in range(count):
            body = os.urandom(size)  # incompressible: the file is as large as its payloads
            writer.add_message(blobs, i, b"\x00\x01\x00\x00" + len(body).to_bytes(4, "little")
                               + body, i)
            writer.add_message(small, i, b"\x00\x01\x00\x00" + b"\x01\x00\x00\x00\x07", i)
        writer.finish()
    return path


class SlowRemote(LocalFileSource):
    """A local file whose every read waits as an object store's round trip would."""

    remote = True

    def read_bytes(self, offset, length):
        time.sleep(0.005)
        return super().read_bytes(offset, length)


MEASURE = """
import json, resource, sys, time
sys.path.insert(0, sys.argv[2])
import lorvex
import pyarrow  # counted in the base: the read's growth is what the read holds
from bench_open import SlowRemote
def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
source = SlowRemote(sys.argv[1])
f = lorvex.open(source)
fetched_before = 0
base = rss_kb()
started = time.perf_counter()
cursor = f.read("/blobs", limits=lorvex.DecodeLimits(max_batch_bytes=int(sys.argv[3])))
chunks = sum(n for _, n in cursor.chunk_ranges)
rows = 0
for batch in cursor:
    rows += batch.num_rows
    del batch
elapsed = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"base_kb": base, "peak_kb": peak, "rows": rows, "seconds": elapsed,
                  "chunk_bytes": chunks, "size": source.size,
                  "batch_bytes": int(sys.argv[3])}))
"""


def remote_memory(size_mb, batch_bytes):
    path = big_recording(size_mb)
    done = subprocess.run([sys.executable, "-c", MEASURE, str(path), str(Path(__file__).parent),
                           str(batch_bytes)], capture_output=True, text=True, check=True)
    m = json.loads(done.stdout)
    growth = (m["peak_kb"] - m["base_kb"]) / 1024
    print(f"\n/blobs of a {m['size'] / 1e6:.0f} MB recording through a remote-looking source "
          f"(5 ms per read): {m['rows']:,} rows, {m['chunk_bytes'] / 1e6:.0f} MB of chunks, "
          f"{m['seconds']:.2f} s, {m['chunk_bytes'] / 1e6 / m['seconds']:.0f} MB/s")
    print(f"  peak RSS growth over the listed file: {growth:.0f} MiB; prefetch window "
          f"{DEFAULT_PREFETCH_BYTES >> 20} MiB, batch byte limit {m['batch_bytes'] >> 20} MiB")


class Far(lorvex.sources.Source):
    """Bytes behind a file system that answers each request after `delay` seconds."""

    remote = True

    def __init__(self, data, delay=0.02):
        super().__init__("far", len(data))
        self.data, self.delay, self.requests, self.bytes = data, delay, 0, 0

    def read_bytes(self, offset, length):
        self.requests += 1
        self.bytes += length
        time.sleep(self.delay)
        return self.data[offset:offset + length]


class FarFile(io.RawIOBase):
    """The same as a file object, as the `mcap` reader takes it: each read is a request."""

    def __init__(self, data, delay=0.02):
        self.data, self.delay, self.pos, self.requests, self.bytes = data, delay, 0, 0, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.pos = {0: offset, 1: self.pos + offset, 2: len(self.data) + offset}[whence]
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buffer):
        chunk = self.data[self.pos:self.pos + len(buffer)]
        buffer[:len(chunk)] = chunk
        self.pos += len(chunk)
        self.requests += 1
        self.bytes += len(chunk)
        time.sleep(self.delay)
        return len(chunk)


def far_away():
    from mcap_ros2.decoder import DecoderFactory

    cases = {"small (100 topics)": (many_channels(per_channel=20), "/sensor/007"),
             "larger (two topics, incompressible)": (big_recording(32).read_bytes(), "/small")}
    print("\nopen + one topic over a file system with 20 ms per request, best of 3:")
    for name, (data, topic) in cases.items():
        best = {}
        for _ in range(3):
            source = Far(data)
            started = time.perf_counter()
            with lorvex.open(source) as f:
                rows = f.read_table(topic).num_rows
            took = time.perf_counter() - started
            if "lorvex" not in best or took < best["lorvex"][0]:
                best["lorvex"] = (took, source.requests, source.bytes, rows)
            stream = FarFile(data)
            started = time.perf_counter()
            reader = make_reader(io.BufferedReader(stream, 65536),
                                 decoder_factories=[DecoderFactory()])
            rows = sum(1 for _ in reader.iter_decoded_messages(topics=[topic]))
            took = time.perf_counter() - started
            if "mcap" not in best or took < best["mcap"][0]:
                best["mcap"] = (took, stream.requests, stream.bytes, rows)
        base = best["lorvex"][0]
        print(f"  {name}, {len(data) / 1e6:.1f} MB:")
        for who, (took, requests, nbytes, rows) in best.items():
            print(f"    {who:<7} {took * 1000:7.0f} ms  {took / base:5.1f}x  {requests:4d} requests, "
                  f"{nbytes / 1e6:6.2f} MB, {rows} rows")
        ratio = best["mcap"][0] / base
        print(f"    lorvex is {ratio:.1f}x faster than the mcap reader (goal: 2x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--far-only", action="store_true")
    args = parser.parse_args()
    far_away()
    if args.far_only:
        return
    newcomer()
    for batch_bytes in (16 << 20, 64 << 20):
        remote_memory(args.size_mb, batch_bytes)


if __name__ == "__main__":
    main()
