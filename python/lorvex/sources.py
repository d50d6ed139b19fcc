"""Byte sources: one ``read_bytes(offset, length)`` for every place a recording lives.

The reader under ``lorvex.open`` never opens anything itself; it asks for byte ranges. This
module turns what users hold (a path, a URL, a file system and a path, an object store and a
path, a buffer, or a ``(read_bytes, size)`` pair) into a :class:`Source` that answers those
asks, and :class:`Prefetcher` fetches the chunks of a read ahead for sources where each ask is a
round trip.

fsspec, obstore and pyarrow are imported only when a source of theirs is used.
"""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import errno
import mmap
import os
import stat
import threading
from collections.abc import Callable, Iterable
from typing import Any

__all__ = ["Source", "open_source", "Prefetcher", "Speculative", "DEFAULT_PREFETCH_BYTES"]

# The most chunk bytes a read holds fetched ahead of the decoder. Wide enough to keep a few
# object-store round trips in flight for typical 1-8 MiB chunks; one chunk larger than the
# window is still fetched, alone.
DEFAULT_PREFETCH_BYTES = 64 << 20
DEFAULT_PREFETCH_WORKERS = 4
# What the first ask of a recording fetches of its start (the magic and the Header) and its end
# (the Footer and a typical summary), as Parquet readers fetch a footer: one round trip where a
# summary read otherwise makes one per piece. A file no larger than both is fetched whole.
SPECULATIVE_HEAD_BYTES = 4 << 10
SPECULATIVE_TAIL_BYTES = 1 << 20
# Chunks closer than this are fetched in one request, up to COALESCED_BYTES in all: a request's
# latency costs more than reading the gap.
COALESCE_GAP_BYTES = 256 << 10
COALESCED_BYTES = 16 << 20


def _missing(module: str, extra: str) -> ImportError:
    return ImportError(
        f"reading this source needs {module}; install it with "
        f"`pip install 'orvane-lorvex[{extra}]'`"
    )


class Source:
    """A recording's bytes: ``size`` and ``read_bytes(offset, length)``.

    ``remote`` says whether each read is a round trip worth fetching ahead.
    """

    remote = False

    def __init__(self, name: str, size: int):
        self.name = name
        self.size = size

    def read_bytes(self, offset: int, length: int) -> bytes:
        raise NotImplementedError

    def close(self) -> None:
        """Releases what the source opened; a source handed in by the caller stays open."""

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r} size={self.size}>"


class LocalFileSource(Source):
    """A local file read with positional reads: no shared file position, no per-call seek."""

    def __init__(self, path: str | os.PathLike[str]):
        path = os.fspath(path)
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
        try:
            status = os.fstat(fd)
            # A directory opens for reading on POSIX; only its first read would fail, and then
            # without the path.
            if stat.S_ISDIR(status.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            size = status.st_size
        except BaseException:
            os.close(fd)
            raise
        super().__init__(path, size)
        self._fd = fd
        self._lock = None if hasattr(os, "pread") else threading.Lock()

    def read_bytes(self, offset: int, length: int) -> bytes:
        if self._fd < 0:
            raise ValueError(f"{self.name}: the file is closed")
        if self._lock is None:
            out = os.pread(self._fd, length, offset)
            # pread may return less than asked before the end of the file; only the end stops it.
            while len(out) < length:
                more = os.pread(self._fd, length - len(out), offset + len(out))
                if not more:
                    break
                out += more
            return out
        with self._lock:
            os.lseek(self._fd, offset, os.SEEK_SET)
            return os.read(self._fd, length)

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1


class BufferSource(Source):
    """Bytes already in memory: ``bytes``, ``bytearray``, ``memoryview``, ``mmap``."""

    def __init__(self, buffer: Any, name: str = "<buffer>"):
        view = memoryview(buffer).cast("B")
        super().__init__(name, view.nbytes)
        self._view = view

    def read_bytes(self, offset: int, length: int) -> bytes:
        return bytes(self._view[offset : offset + length])

    def close(self) -> None:
        self._view.release()


class CallableSource(Source):
    """A caller's own ``read_bytes(offset, length)`` and the file size."""

    def __init__(self, read_bytes: Callable[[int, int], bytes], size: int):
        if not callable(read_bytes):
            raise TypeError(
                "a (read_bytes, size) source needs a callable read_bytes(offset, "
                f"length), not {type(read_bytes).__name__}"
            )
        if isinstance(size, bool) or not isinstance(size, int) or size < 0:
            raise TypeError(
                f"a (read_bytes, size) source needs a size that is an int >= 0, not {size!r}"
            )
        super().__init__(getattr(read_bytes, "__name__", "<read_bytes>"), size)
        self.read_bytes = read_bytes  # type: ignore[method-assign,assignment]


class Speculative(Source):
    """Another source that answers asks inside the recording's head and tail from two fetches
    made at the first ask (in parallel when the source is remote), and the rest from the source.

    The summary read asks for the magic, the Footer and the summary in turn, and a small
    recording's chunks lie inside the tail as well: each of those asks is a round trip on an
    object store or a slow file system. The fetched bytes are held for the object's life.
    """

    def __init__(self, source: Source, head: int | None = None, tail: int | None = None):
        super().__init__(source.name, source.size)
        self.remote = source.remote
        self._source = source
        self._head = SPECULATIVE_HEAD_BYTES if head is None else head
        self._tail = SPECULATIVE_TAIL_BYTES if tail is None else tail
        # Nothing to fetch ahead: every ask goes to the source.
        self._spans: list[tuple[int, bytes]] | None = [] if self._head == self._tail == 0 else None
        self._lock = threading.Lock()

    def _fetch_spans(self) -> list[tuple[int, bytes]]:
        size, read = self.size, self._source.read_bytes
        if size <= self._head + self._tail:
            return [(0, bytes(read(0, size)))]
        start = size - self._tail
        if not self.remote:
            return [(0, bytes(read(0, self._head))), (start, bytes(read(start, self._tail)))]
        with concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix="lorvex-open") as pool:
            head = pool.submit(read, 0, self._head)
            tail = pool.submit(read, start, self._tail)
            return [(0, bytes(head.result())), (start, bytes(tail.result()))]

    def read_bytes(self, offset: int, length: int) -> bytes:
        spans = self._spans
        if spans is None:
            with self._lock:
                if self._spans is None:
                    self._spans = self._fetch_spans()
                spans = self._spans
        end = offset + length
        for start, data in spans:
            if start <= offset and end <= start + len(data):
                return data[offset - start : end - start]
        return self._source.read_bytes(offset, length)

    def close(self) -> None:
        # Drops the fetched bytes; the source it reads stays open (its owner closes it), and a
        # later ask goes to it directly.
        self._spans = []


class FsspecSource(Source):
    """A path on an fsspec file system; each read is one ``cat_file`` range."""

    remote = True

    def __init__(self, fs: Any, path: str):
        self._fs = fs
        self._path = path
        super().__init__(
            fs.unstrip_protocol(path) if hasattr(fs, "unstrip_protocol") else path,
            int(fs.size(path)),
        )
        # A local fsspec file system is a local disk: fetching ahead only adds copies.
        self.remote = not _is_local_fsspec(fs)
        self._closed = False

    def read_bytes(self, offset: int, length: int) -> bytes:
        # Nothing is held open, but a closed source refuses reads, as a closed local file does.
        if self._closed:
            raise ValueError(f"{self.name}: the file is closed")
        end = min(offset + length, self.size)
        if end <= offset:
            return b""
        data = self._fs.cat_file(self._path, start=offset, end=end)
        if not isinstance(data, bytes):
            raise TypeError(
                f"{self.name}: the file system answered a read with "
                f"{type(data).__name__}, not bytes"
            )
        return data

    def close(self) -> None:
        self._closed = True


def _is_local_fsspec(fs: Any) -> bool:
    protocol = fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)
    return "file" in protocol or "local" in protocol


class ArrowFsSource(Source):
    """A path on a ``pyarrow.fs`` file system, read through one random-access file."""

    def __init__(self, fs: Any, path: str):
        self._file = fs.open_input_file(path)
        try:
            size = self._file.size()
        except BaseException:
            self._file.close()
            raise
        super().__init__(f"{fs.type_name}://{path}" if hasattr(fs, "type_name") else path, size)
        self.remote = getattr(fs, "type_name", "local") != "local"

    def read_bytes(self, offset: int, length: int) -> bytes:
        # read_at is positional and safe from several threads at once. Depending on the pyarrow
        # version it answers bytes or a Buffer.
        data = self._file.read_at(max(0, min(length, self.size - offset)), offset)
        return data if isinstance(data, bytes) else data.to_pybytes()

    def close(self) -> None:
        self._file.close()


class ObstoreSource(Source):
    """A path in an obstore store; each read is one ranged GET."""

    remote = True

    def __init__(self, store: Any, path: str):
        import obstore

        self._obstore = obstore
        self._store = store
        self._path = path
        super().__init__(path, int(obstore.head(store, path)["size"]))
        self.remote = type(store).__name__ != "LocalStore"
        self._closed = False

    def read_bytes(self, offset: int, length: int) -> bytes:
        if self._closed:
            raise ValueError(f"{self.name}: the file is closed")
        end = min(offset + length, self.size)
        if end <= offset:
            return b""
        return bytes(self._obstore.get_range(self._store, self._path, start=offset, end=end))

    def close(self) -> None:
        self._closed = True


def _module_of(obj: Any) -> str:
    return type(obj).__module__ or ""


def open_source(
    source: Any, path: str | None = None, *, storage_options: dict[str, Any] | None = None
) -> tuple[Source, bool]:
    """Turns what a user holds into a :class:`Source`.

    Returns the source and whether it was opened here (and so is closed by its owner).

    ``source`` may be a local path (``str`` without a URL scheme, or ``os.PathLike``), a URL
    that fsspec understands (with ``storage_options``), an fsspec, ``pyarrow.fs`` or obstore
    file system or store together with ``path``, a buffer, or a ``(read_bytes, size)`` pair.
    """
    if path is not None:
        if not isinstance(path, str):
            raise TypeError(f"path must be a str, not {type(path).__name__}")
        module = _module_of(source)
        if module.startswith("fsspec") or hasattr(source, "cat_file"):
            return FsspecSource(source, path), True
        if module.startswith("pyarrow") and hasattr(source, "open_input_file"):
            return ArrowFsSource(source, path), True
        if module.startswith("obstore"):
            return ObstoreSource(source, path), True
        raise TypeError(
            "with a path, the source must be an fsspec file system, a pyarrow.fs file system or "
            f"an obstore store, not {type(source).__name__}"
        )
    if storage_options is not None and not isinstance(source, str):
        raise TypeError("storage_options apply only to a URL source")
    if isinstance(source, str) and "://" in source:
        try:
            import fsspec.core
        except ImportError:
            raise _missing("fsspec", "fsspec") from None
        fs, inner = fsspec.core.url_to_fs(source, **(storage_options or {}))
        return FsspecSource(fs, inner), True
    if isinstance(source, (str, os.PathLike)):
        return LocalFileSource(source), True
    if isinstance(source, (bytes, bytearray, memoryview, mmap.mmap)):
        return BufferSource(source), True
    if isinstance(source, tuple) and len(source) == 2:
        return CallableSource(*source), True
    if isinstance(source, Source):
        return source, False
    if hasattr(source, "read") and hasattr(source, "seek"):
        raise TypeError(
            "lorvex reads by byte range and does not share a file object's position; pass the "
            "file's path, or a buffer of its bytes"
        )
    raise TypeError(
        "cannot read a recording from " + type(source).__name__ + ": pass a path, a URL, a file "
        "system or store with a path, a buffer, or a (read_bytes, size) pair"
    )


# Scheduled ranges not yet asked of the source, coalesced: (start, end, the ranges inside).
_Group = tuple[int, int, list[tuple[int, int]]]


@dataclasses.dataclass
class _Fetch:
    """One request in flight: its span and the scheduled ranges inside it not yet handed out."""

    start: int
    end: int
    parts: collections.deque[tuple[int, int]]
    future: concurrent.futures.Future[bytes]


class Prefetcher:
    """Serves a read's byte asks, fetching the chunks it will ask for ahead, in parallel.

    Call it as ``read_bytes``. Before :meth:`schedule` every ask goes straight to the source (the
    summary); after it, asks for the scheduled ranges, in their order, come from fetches started
    ahead, holding at most ``window_bytes`` fetched but not yet asked for (always at least one
    fetch). Scheduled ranges that lie close together are fetched in one request
    (``COALESCE_GAP_BYTES`` apart at most, ``coalesce_bytes`` in all) and handed out in pieces.
    An ask off the schedule goes straight to the source too.
    """

    def __init__(
        self,
        source: Source,
        window_bytes: int = DEFAULT_PREFETCH_BYTES,
        workers: int = DEFAULT_PREFETCH_WORKERS,
        coalesce_bytes: int = COALESCED_BYTES,
    ):
        if window_bytes <= 0 or workers <= 0:
            raise ValueError("window_bytes and workers must be positive")
        self._coalesce = coalesce_bytes  # 0: one request per range
        self._source = source
        self._window = window_bytes
        self._workers = workers
        self._pending: collections.deque[_Group] = collections.deque()
        self._inflight: collections.deque[_Fetch] = collections.deque()
        self._inflight_bytes = 0
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None
        self.fetched_bytes = 0  # bytes asked of the source, for measurements

    def schedule(self, ranges: Iterable[tuple[int, int]]) -> None:
        for offset, length in ((int(o), int(n)) for o, n in ranges):
            last = self._pending[-1] if self._pending else None
            if last is not None:
                start, end, parts = last
                if 0 <= offset - end <= COALESCE_GAP_BYTES and offset + length - start <= (
                    self._coalesce
                ):
                    self._pending[-1] = (start, offset + length, [*parts, (offset, length)])
                    continue
            self._pending.append((offset, offset + length, [(offset, length)]))
        self._top_up()

    def _fetch(self, offset: int, length: int) -> bytes:
        return self._source.read_bytes(offset, length)

    def _top_up(self) -> None:
        while self._pending and (
            not self._inflight
            or self._inflight_bytes + self._pending[0][1] - self._pending[0][0] <= self._window
        ):
            if self._pool is None:
                self._pool = concurrent.futures.ThreadPoolExecutor(
                    max_workers=self._workers, thread_name_prefix="lorvex-prefetch"
                )
            start, end, parts = self._pending.popleft()
            future = self._pool.submit(self._fetch, start, end - start)
            self._inflight.append(_Fetch(start, end, collections.deque(parts), future))
            self._inflight_bytes += end - start
            self.fetched_bytes += end - start

    def __call__(self, offset: int, length: int) -> bytes:
        if self._inflight and self._inflight[0].parts[0] == (offset, length):
            fetch = self._inflight[0]
            fetch.parts.popleft()
            if not fetch.parts:
                self._inflight.popleft()
                self._inflight_bytes -= fetch.end - fetch.start
            try:
                data = fetch.future.result()
                if fetch.end - fetch.start == length:
                    return data
                return bytes(memoryview(data)[offset - fetch.start : offset - fetch.start + length])
            finally:
                if not fetch.parts:
                    self._top_up()
                    if not self._inflight and not self._pending:
                        self.close()  # the read's last chunk: no thread is needed any more
        self.fetched_bytes += length
        return self._source.read_bytes(offset, length)

    def close(self) -> None:
        """Drops what was fetched ahead; fetches already running finish in the background."""
        self._pending.clear()
        for fetch in self._inflight:
            fetch.future.cancel()
        self._inflight.clear()
        self._inflight_bytes = 0
        if self._pool is not None:
            self._pool.shutdown(wait=False, cancel_futures=True)
            self._pool = None
