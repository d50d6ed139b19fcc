"""Every kind of source answers the same byte ranges with the same bytes, and the prefetcher
serves a read's chunks in order within its window."""

import builtins
import mmap
import threading
import time

import pytest

from lorvex.sources import Prefetcher, Source, open_source

DATA = bytes(range(256)) * 41  # 10,496 bytes, no two neighbouring ranges alike
RANGES = [(0, 8), (len(DATA) - 37, 37), (100, 4000), (len(DATA) - 5, 5), (len(DATA) - 5, 50),
          (len(DATA), 10), (7, 0)]


def expected(offset, length):
    return DATA[offset:offset + length]


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "rec.mcap"
    path.write_bytes(DATA)
    return path


def fsspec_memory(path):
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    fs.pipe_file("/lorvex-tests/rec.mcap", DATA)
    return fs, "/lorvex-tests/rec.mcap"


def obstore_memory(path):
    pytest.importorskip("obstore")
    import obstore
    from obstore.store import MemoryStore

    store = MemoryStore()
    obstore.put(store, "rec.mcap", DATA)
    return store, "rec.mcap"


def obstore_local(path):
    pytest.importorskip("obstore")
    from obstore.store import LocalStore

    return LocalStore(str(path.parent)), path.name


def arrow_local(path):
    fs = pytest.importorskip("pyarrow.fs")
    return fs.LocalFileSystem(), str(path)


SOURCES = {
    "path str": lambda p: (str(p),),
    "path PathLike": lambda p: (p,),
    "fsspec file:// URL": lambda p: ("file://" + str(p),),
    "fsspec memory:// URL": lambda p: ("memory://" + fsspec_memory(p)[1],),
    "fsspec file system + path": fsspec_memory,
    "pyarrow LocalFileSystem + path": arrow_local,
    "obstore MemoryStore + path": obstore_memory,
    "obstore LocalStore + path": obstore_local,
    "bytes": lambda p: (DATA,),
    "bytearray": lambda p: (bytearray(DATA),),
    "memoryview": lambda p: (memoryview(DATA),),
    "(read_bytes, size)": lambda p: ((lambda o, n: DATA[o:o + n], len(DATA)),),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_source_reads_the_same_bytes(kind, recording):
    source, owned = open_source(*SOURCES[kind](recording))
    try:
        assert owned and isinstance(source, Source)
        assert source.size == len(DATA)
        for offset, length in RANGES:
            assert source.read_bytes(offset, length) == expected(offset, length), (offset, length)
    finally:
        source.close()


@pytest.mark.parametrize("kind", [k for k in SOURCES if k != "(read_bytes, size)"])
def test_a_closed_source_refuses_reads(kind, recording):
    # A caller's own read_bytes is left to the caller; every source lorvex opens stops reading.
    source, _ = open_source(*SOURCES[kind](recording))
    source.close()
    with pytest.raises((ValueError, OSError)):
        source.read_bytes(0, 8)


def test_mmap_source(recording):
    with open(recording, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        source, _ = open_source(m)
        assert source.read_bytes(100, 4000) == expected(100, 4000)
        source.close()


def test_a_source_object_passes_through_unowned(recording):
    source, _ = open_source(recording)
    again, owned = open_source(source)
    assert again is source and not owned
    source.close()


@pytest.mark.parametrize(
    "args,kwargs,error,text",
    [
        ((open,), {}, TypeError, "cannot read a recording from builtin_function_or_method"),
        ((("not callable", 3),), {}, TypeError, "needs a callable read_bytes"),
        (((lambda o, n: b"", -1),), {}, TypeError, "size that is an int >= 0"),
        ((b"x",), {"storage_options": {}}, TypeError, "storage_options apply only to a URL"),
        ((object(), "p"), {}, TypeError, "with a path, the source must be"),
    ],
)
def test_source_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        open_source(*args, **kwargs)


def test_file_objects_are_refused_with_a_pointer(recording):
    with open(recording, "rb") as f, pytest.raises(TypeError, match="pass the file's path"):
        open_source(f)


def test_missing_optional_package_names_the_extra(monkeypatch):
    real_import = builtins.__import__

    def no_fsspec(name, *args, **kwargs):
        if name.startswith("fsspec"):
            raise ImportError("No module named 'fsspec'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_fsspec)
    with pytest.raises(ImportError, match=r"pip install 'orvane-lorvex\[fsspec\]'"):
        open_source("s3://bucket/key.mcap")


class SlowSource(Source):
    """Records the reads in flight at once, and their most."""

    remote = True

    def __init__(self):
        super().__init__("slow", len(DATA))
        self.lock = threading.Lock()
        self.running = 0
        self.most = 0
        self.calls = []

    def read_bytes(self, offset, length):
        with self.lock:
            self.calls.append((offset, length))
            self.running += 1
            self.most = max(self.most, self.running)
        time.sleep(0.01)
        with self.lock:
            self.running -= 1
        return DATA[offset:offset + length]


def test_prefetcher_serves_scheduled_ranges_in_order_within_its_window():
    source = SlowSource()
    chunks = [(i * 1000, 1000) for i in range(10)]
    fetch = Prefetcher(source, window_bytes=3000, workers=8, coalesce_bytes=0)
    assert fetch(0, 8) == DATA[:8]  # before the schedule: straight through
    fetch.schedule(chunks)
    # At most three chunks of the window are ever asked of the source ahead of the reader.
    assert len(source.calls) == 1 + 3
    for offset, length in chunks:
        assert fetch(offset, length) == expected(offset, length)
        assert fetch._inflight_bytes <= 3000
    assert source.most > 1  # the window's fetches ran side by side
    assert sorted(source.calls[1:]) == chunks  # every chunk fetched exactly once
    assert fetch(5, 10) == expected(5, 10)  # off the schedule: straight through
    fetch.close()


def test_prefetcher_takes_one_range_larger_than_its_window():
    source = SlowSource()
    fetch = Prefetcher(source, window_bytes=10)
    fetch.schedule([(0, 5000), (5000, 100)])
    assert fetch(0, 5000) == expected(0, 5000)
    assert fetch(5000, 100) == expected(5000, 100)
    fetch.close()


def test_prefetch_errors_reach_the_reader():
    class Failing(Source):
        def read_bytes(self, offset, length):
            raise OSError("connection reset")

    fetch = Prefetcher(Failing("f", 100))
    fetch.schedule([(0, 10)])
    with pytest.raises(OSError, match="connection reset"):
        fetch(0, 10)
    fetch.close()


def test_prefetcher_coalesces_ranges_that_lie_close():
    source = SlowSource()
    # A run of neighbours (gaps of 0 and 100 bytes) and one range far from them (past DATA's
    # end, which the slow source answers with nothing, as a file would).
    chunks = [(0, 1000), (1000, 500), (1600, 400), (900_000, 50)]
    fetch = Prefetcher(source, window_bytes=10_000)
    fetch.schedule(chunks)
    for offset, length in chunks:
        assert fetch(offset, length) == expected(offset, length)
    assert sorted(source.calls) == [(0, 2000), (900_000, 50)]
    fetch.close()


def test_a_remote_recording_opens_in_one_round_trip_and_reads_the_same():
    pytest.importorskip("pyarrow")
    many_topics = pytest.importorskip("many_topics")
    import lorvex

    data = many_topics.recording(channels=40)

    class Far(Source):
        remote = True

        def __init__(self, data):
            super().__init__("far", len(data))
            self.data, self.calls = data, []

        def read_bytes(self, offset, length):
            self.calls.append((offset, length))
            return self.data[offset:offset + length]

    with lorvex.open(data) as f:
        topic = f.topics[0]
        want = f.read_table(topic)
    small = Far(data)
    with lorvex.open(small) as f:
        assert f.read_table(topic).equals(want)
    assert small.calls == [(0, len(data))]  # a small file: whole, at once

    # A larger one: its head and tail at open, then its chunks in as few requests as lie close.
    padded = Far(data)
    from lorvex import sources

    speculative = sources.Speculative(padded, head=64, tail=len(data) // 2)
    with lorvex.open(speculative) as f:
        assert f.read_table(topic).equals(want)
        opened = padded.calls[:2]
        assert sorted(opened) == [(0, 64), (len(data) - len(data) // 2, len(data) // 2)]
        # The summary came from those two; the chunks the tail lacks, from one request.
        assert len(padded.calls) == 3, padded.calls
