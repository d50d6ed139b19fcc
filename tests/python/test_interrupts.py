"""Interrupts and interpreter exit while reads run on other threads, in real subprocesses: Ctrl-C
into a threaded read ends it promptly with KeyboardInterrupt, and a script that ends while a
daemon thread reads exits cleanly. Both used to abort the process now and then (a thread ended
by the finalizing interpreter unwound through frames that stopped the unwind), so each case runs
several times to catch the race."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest
from mcap.writer import CompressionType, Writer

mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")

NAME = "pkg/msg/Words"
DEFINITION = "string[] words\nfloat64 x\n"
RUNS = 10


@pytest.fixture(scope="module")
def slow_recording(tmp_path_factory):
    """Two topics of messages with many short strings each: small on disk (the chunks compress
    well), but a whole read takes seconds, in many chunks."""
    encode = mcap_ros2.serialize_dynamic(NAME, DEFINITION)[NAME]
    payload = encode({"words": [f"w{i % 97}" for i in range(20_000)], "x": 1.5})
    path = tmp_path_factory.mktemp("interrupts") / "slow.mcap"
    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=1 << 20, compression=CompressionType.ZSTD)
        writer.start("ros2", "lorvex-tests")
        schema = writer.register_schema(NAME, "ros2msg", DEFINITION.encode())
        channels = [writer.register_channel(f"/words{i}", "cdr", schema) for i in range(2)]
        for i in range(3000):
            writer.add_message(channels[i % 2], i, payload, i)
        writer.finish()
    return path


def spawn(script, *args):
    # A handled SIGINT is reset to the default in the child, which CPython turns into
    # KeyboardInterrupt; an ignored one (background jobs, some CI runners) would stay ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


READS = {
    "read_table": "f.read_table('/words0', threads=2)",
    "read_tables": "f.read_tables(threads=2)",
}

INTERRUPTED = """
    import sys, time
    import lorvex
    with lorvex.open(sys.argv[1]) as f:
        print("reading", flush=True)
        started = time.monotonic()
        try:
            while True:
                {read}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            raise
"""


@pytest.mark.parametrize("read", READS)
def test_ctrl_c_ends_a_threaded_read_promptly(slow_recording, read):
    # One whole read takes seconds: a read whose part threads ran on to their end would not
    # exit within the bound.
    for run in range(RUNS):
        child = spawn(INTERRUPTED.format(read=READS[read]), slow_recording)
        assert child.stdout.readline() == "reading\n"
        time.sleep(0.3 + 0.1 * run)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        stdout, stderr = child.communicate(timeout=60)
        took = time.monotonic() - sent
        assert "FATAL" not in stderr and "terminate" not in stderr, stderr
        assert child.returncode in (1, -signal.SIGINT), (child.returncode, stderr)
        assert stdout == "interrupted\n" and "KeyboardInterrupt" in stderr, (stdout, stderr)
        assert took < 2.0, (run, took)


DAEMON = """
    import logging, sys, threading, time
    import lorvex
    if sys.argv[2] == "logging":
        logging.basicConfig(level=logging.DEBUG)
    f = lorvex.open(sys.argv[1])

    def read():
        while True:
            for _ in {read}:
                pass

    for _ in range(2):
        threading.Thread(target=read, daemon=True).start()
    time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize("read", ["f.iter_batches()", "[f.read_table('/words1', threads=2)]"])
@pytest.mark.parametrize("logs", ["quiet", "logging"])
def test_exit_while_daemon_threads_read(slow_recording, read, logs):
    for run in range(RUNS):
        child = spawn(DAEMON.format(read=read), slow_recording, logs, 0.05 * run)
        _, stderr = child.communicate(timeout=60)
        assert child.returncode == 0, (run, child.returncode, stderr[-2000:])
        assert "FATAL" not in stderr and "terminate" not in stderr, stderr[-2000:]
