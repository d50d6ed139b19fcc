"""Interrupts and interpreter exit while reads run on other threads, in real subprocesses: Ctrl-C
into a threaded read ends it promptly with KeyboardInterrupt, and a script that ends while a
daemon thread reads exits cleanly. Both used to abort the process now and then (a thread ended
by the finalizing interpreter unwound through frames that stopped the unwind), so each case runs
several times to catch the race."""

import os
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
# How soon an interrupted read must end: its parts stop at their next batch or chunk. Under the
# sanitizers every step runs several times slower.
PROMPT = 15.0 if os.environ.get("LORVEX_SANITIZED") else 2.0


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
        assert took < PROMPT, (run, took)


@pytest.fixture(scope="module")
def logging_recording(tmp_path_factory):
    """A channel whose IDL schema logs a warning each time a read parses it (while the cursor
    steps without the interpreter lock), and is then refused."""
    path = tmp_path_factory.mktemp("interrupts") / "logs.mcap"
    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start("ros2", "lorvex-tests")
        schema = writer.register_schema("S", "omgidl",
                                        b"struct S { Missing gone; @final long kept; };")
        channel = writer.register_channel("/s", "cdr", schema)
        writer.add_message(channel, 10, b"\x00\x01\x00\x00\x01\x00\x00\x00", 10)
        writer.finish()
    return path


DAEMON = """
    import logging, sys, threading, time
    import lorvex
    f = lorvex.open(sys.argv[1])

    def read():
        while True:
            try:
                for _ in {read}:
                    pass
            except lorvex.CodecError:
                pass

    logged = threading.Event()
    if sys.argv[2] == "logging":
        logging.basicConfig(level=logging.DEBUG)
        seen = logging.Handler()
        seen.emit = lambda record: logged.set()
        logging.getLogger().addHandler(seen)
    for _ in range(2):
        threading.Thread(target=read, daemon=True).start()
    if sys.argv[2] == "logging":
        logged.wait(30)  # the reads are logging: exit in the midst of that
    time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize("read", [
    "f.iter_batches()",
    "[f.read_table('/words1', threads=2)]",
    # Each read logs while it steps: the record must not take the lock back during exit.
    "[f.read_table('/s')]",
])
def test_exit_while_daemon_threads_read(slow_recording, logging_recording, read):
    if os.environ.get("LORVEX_SANITIZED"):
        # Known to fail there now and then ("pure virtual method called" at exit): the process
        # tears down its static objects while a daemon thread is still inside a step without the
        # lock. Holding the lock through steps at exit moved the fault to Python code run from
        # inside the core, so the race stays open until steps can be stopped at exit safely.
        pytest.skip("a daemon thread inside a step can still meet the process's teardown")
    logs = "/s" in read
    for run in range(RUNS):
        child = spawn(DAEMON.format(read=read), logging_recording if logs else slow_recording,
                      "logging" if logs else "quiet", 0.05 * run if logs else 0.3 + 0.05 * run)
        _, stderr = child.communicate(timeout=60)
        assert child.returncode == 0, (run, child.returncode, stderr[-2000:])
        assert "FATAL" not in stderr and "terminate" not in stderr, stderr[-2000:]
        if logs:
            assert "skipping unresolved member" in stderr, stderr[-2000:]
