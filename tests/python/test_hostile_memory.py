"""Hostile files hold memory: each is read in a child process, every channel to the end, and the
read either succeeds or fails with CodecError while the child's peak RSS above its state before
the read stays within the bound the README's limits section derives from DecodeLimits."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("zstandard")
from hostile_mcap import HOSTILE, cdr_bytes, one_channel  # noqa: E402

MIB = 1 << 20
# Small enough that the bound means something and the files stay quick to write.
LIMITS = {
    "max_byte_response_bytes": 16 * MIB,
    "max_outer_record_bytes": 16 * MIB,
    "max_inner_record_body_bytes": 16 * MIB,
    "max_decompressed_chunk_bytes": 16 * MIB,
    "max_materialized_row_bytes": 4 * MIB,
    "max_batch_bytes": 8 * MIB,
}

CHILD = r"""
import json, sys
from lorvex import CodecError, DecodeLimits, TimestampSource, ChannelId, open_mcap_file

def rss(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

def read(path, limits):
    handle = open(path, "rb", buffering=0)
    size = handle.seek(0, 2)

    def read_bytes(offset, length):
        handle.seek(offset)
        return handle.read(length)

    rows = 0
    try:
        cursor = open_mcap_file(read_bytes, size, timestamp=TimestampSource("message_log_time"),
                                channel=ChannelId(1), limits=DecodeLimits(**limits))
        for batch in cursor:
            rows += batch.num_rows
            del batch
    except CodecError as e:
        return "CodecError: " + str(e)[:200], rows
    return "ok", rows

# A small valid file first, so what loads on first use is in the baseline.
path, warm, limits = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
assert read(warm, limits)[0] == "ok"
before = rss("VmRSS:")
outcome, rows = read(path, limits)
print(json.dumps({"before": before, "peak": rss("VmHWM:"), "outcome": outcome, "rows": rows}))
"""


def native(name):
    import lorvex

    return getattr(lorvex.DecodeLimits.native(), name)


def memory_bound(limits):
    """The README's bound on what one read adds to the process's peak RSS."""
    get = lambda name: limits.get(name, native(name))  # noqa: E731
    return (get("max_outer_record_bytes")  # the compressed chunk as read
            + get("max_decompressed_chunk_bytes")  # the chunk's records
            + 2 * get("max_batch_bytes")  # the batch being built and the one handed out
            + get("max_materialized_row_bytes")  # one row taken apart off the fast path
            + get("max_metadata_bytes") + get("max_schema_bytes")  # the summary kept
            + 256 * (get("max_channels") + get("max_chunk_indexes"))  # per channel, per chunk
            + 16 * get("max_message_index_entries")
            + 3 * 1024 * get("max_schema_fields")  # the column builders, before any row
            + 32 * MIB)  # code, allocator slack, the Arrow schema


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_file_holds_memory(name, tmp_path):
    path = tmp_path / "hostile.mcap"
    path.write_bytes(HOSTILE[name](dict(LIMITS, **{
        k: native(k) for k in ("max_schema_bytes", "max_schema_depth", "max_schema_fields")})))
    warm = tmp_path / "warm.mcap"
    warm.write_bytes(one_channel([cdr_bytes(8)] * 3))
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), str(warm), json.dumps(LIMITS)],
                          capture_output=True, text=True, timeout=300,
                          cwd=Path(__file__).parent)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    grown = result["peak"] - result["before"]
    print(f"{name}: {result['outcome']}, {result['rows']} rows, peak +{grown / MIB:.1f} MiB")
    if not os.environ.get("LORVEX_SANITIZED"):  # shadow memory and quarantine inflate the peak
        assert grown <= memory_bound(LIMITS), (name, result)


WIDE_CHILD = r"""
import io, sys
from mcap.writer import Writer
import lorvex

def hwm():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def wide(k):
    out = io.BytesIO()
    w = Writer(out, chunk_size=1 << 20)
    w.start("ros2", "lorvex-tests")
    s = w.register_schema("std_msgs/msg/Int32", "ros2msg", b"int32 data\n")
    for i in range(k):
        c = w.register_channel(f"/t{i}", "cdr", s)
        w.add_message(c, i, b"\x00\x01\x00\x00" + i.to_bytes(4, "little"), i)
    w.finish()
    return out.getvalue()

k, how = int(sys.argv[1]), sys.argv[2]
data = wide(k)
with lorvex.open(wide(10)) as warm:  # what loads on first use is in the baseline
    warm.read_tables()
before = hwm()
with lorvex.open(data) as f:
    if how == "read_tables":
        assert len(f.read_tables()) == k
    else:
        assert sum(1 for _ in f.iter_batches()) == k
print(hwm() - before)
"""


@pytest.mark.parametrize("how", ["read_tables", "iter_batches"])
def test_many_topics_at_once_cost_memory_linear_in_the_topics(how):
    """One message on each of K channels: reading them all in one pass grows with K, not K**2
    (each channel's plan once held every chunk's counts of every channel)."""
    pytest.importorskip("mcap")
    if os.environ.get("LORVEX_SANITIZED"):
        pytest.skip("shadow memory and quarantine make the peak follow allocations, not memory")

    def growth(k):
        done = subprocess.run([sys.executable, "-c", WIDE_CHILD, str(k), how],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        return int(done.stdout.split()[-1])

    small, large = growth(1000), growth(4000)
    # Four times the channels: four times the memory, with room for allocator noise; quadratic
    # growth gave sixteen (and 521 MiB at 4,000 channels).
    assert large < 8 * max(small, 4 * MIB), (small, large)
    assert large < 160 * MIB, large


HELD_CHILD = r"""
import io, sys
from mcap.writer import CompressionType, Writer
import lorvex

def hwm():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

# 32 topics of 1 MiB payloads that compress to almost nothing: a small file whose topics each
# fill a batch of 40 MiB side by side.
def recording(topics, per_topic, size):
    out = io.BytesIO()
    w = Writer(out, chunk_size=4 << 20, compression=CompressionType.ZSTD)
    w.start("x", "lorvex-tests")
    channels = [w.register_channel(f"/t{i}", "raw", 0) for i in range(topics)]
    payload = bytes(size)
    for i in range(topics * per_topic):
        w.add_message(channels[i % topics], i, payload, i)
    w.finish()
    return out.getvalue()

data = recording(32, 40, 1 << 20)
with lorvex.open(recording(2, 2, 10)) as warm:  # what loads on first use is in the baseline
    list(warm.iter_batches(decode=False))
before = hwm()
rows = 0
with lorvex.open(data) as f:
    for _, batch in f.iter_batches(decode=False):
        rows += batch.num_rows
assert rows == 32 * 40, rows
print(len(data), hwm() - before)
"""


def test_batches_held_across_topics_stay_under_their_limit():
    """Thirty-two topics filling their batches at once hold at most max_held_batch_bytes (256
    MiB) between them, not a batch each (1.3 GiB here)."""
    pytest.importorskip("mcap")
    if os.environ.get("LORVEX_SANITIZED"):
        pytest.skip("shadow memory and quarantine make the peak follow allocations, not memory")
    done = subprocess.run([sys.executable, "-c", HELD_CHILD], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    size, grown = map(int, done.stdout.split()[-2:])
    print(f"{size / MIB:.1f} MiB file: peak +{grown / MIB:.0f} MiB")
    assert grown < 600 * MIB, grown
