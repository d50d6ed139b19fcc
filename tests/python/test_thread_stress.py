"""Codecs and cursors from 8 threads at once (several cursors per thread, one codec shared by
all), while the main thread's long read is interrupted by a KeyboardInterrupt: no crash, no
deadlock, and every cursor either finishes with every row or fails cleanly."""

import io
import signal
import threading

import pytest
from mcap.writer import CompressionType, Writer

from lorvex import (  # noqa: E402
    CodecError,
    DecodeLimits,
    ErrorCode,
    RosCdrCodec,
    TimestampSource,
    TopicName,
    open_mcap_file,
)

mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")

NAME = "pkg/msg/Sample"
DEFINITION = "float64 x\nstring label\nint32[] values\n"
LOG = TimestampSource("message_log_time")


def make_file(messages, chunk_size=4096, compression=CompressionType.ZSTD):
    encode = mcap_ros2.serialize_dynamic(NAME, DEFINITION)[NAME]
    out = io.BytesIO()
    writer = Writer(out, chunk_size=chunk_size, compression=compression)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema(NAME, "ros2msg", DEFINITION.encode())
    channels = [writer.register_channel(f"/t{i}", "cdr", schema) for i in range(2)]
    payloads = []
    for i in range(messages):
        payload = encode({"x": i * 0.5, "label": f"m{i}", "values": list(range(i % 5))})
        payloads.append(payload)
        writer.add_message(channels[i % 2], i, payload, i)
    writer.finish()
    return out.getvalue(), payloads


def test_threads_and_interrupt():
    data, payloads = make_file(2000)
    codec = RosCdrCodec("ros2msg", "cdr", DEFINITION.encode(), NAME)
    expected = [codec.decode(p)["label"] for p in payloads[:50]]
    failures = []

    def worker(seed):
        try:
            for _ in range(4):
                cursors = [open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG,
                                          channel=TopicName(f"/t{(seed + k) % 2}"),
                                          limits=DecodeLimits(max_batch_rows=64 + k))
                           for k in range(3)]
                rows = [0, 0, 0]
                live = set(range(3))
                while live:  # step the thread's cursors in turn
                    for k in list(live):
                        try:
                            rows[k] += next(cursors[k]).num_rows
                        except StopIteration:
                            live.discard(k)
                        labels = [codec.decode(p)["label"] for p in payloads[:50]]
                        if labels != expected:
                            failures.append("shared codec disagreed")
                if rows != [1000, 1000, 1000]:
                    failures.append(f"rows {rows}")
        except BaseException as e:  # noqa: BLE001 - any escape is a failure to report
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()

    big, _ = make_file(100_000, chunk_size=32 << 20, compression=CompressionType.NONE)

    def interrupt(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt

    def read_big(offset, length):
        if length > 1 << 20:  # the chunk: interrupt every millisecond until one lands
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        return big[offset:offset + length]

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        cursor = open_mcap_file(read_big, len(big), timestamp=LOG, channel=TopicName("/t0"),
                                limits=DecodeLimits(max_batch_rows=1 << 20))
        with pytest.raises(KeyboardInterrupt):
            for _ in cursor:
                pass
        with pytest.raises(CodecError) as info:  # cancelled, not left half-way
            next(cursor)
        assert info.value.code is ErrorCode.CANCELLED
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        for t in threads:
            t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a worker thread did not finish"
    assert failures == []
