"""Reading ahead on another thread while the caller works on what was read.

The native reads and writes both run without the interpreter lock, so a rewrite that reads its
next batch on one thread while it compresses and writes the last one on another keeps both cores
busy: the read's decompression and copies overlap the write's compression.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Iterator
from typing import TypeVar

__all__ = ["read_ahead"]

T = TypeVar("T")

_DONE = object()


class _Failed:
    def __init__(self, error: BaseException) -> None:
        self.error = error


def read_ahead(items: Iterator[T], depth: int = 2) -> Iterator[T]:
    """Yields what ``items`` yields, pulled on a worker thread up to ``depth`` items ahead.

    An exception of ``items`` is raised here, where the item would have come. Leaving early (an
    exception in the caller, a ``close``) stops the worker at its next item and closes
    ``items`` once the worker is done with it, so nothing reads on behind the caller's back.
    """
    ready: queue.Queue[object] = queue.Queue(maxsize=depth)
    stop = threading.Event()

    def work() -> None:
        try:
            for item in items:
                # Put, but give up once the consumer left: it no longer takes from the queue.
                while not stop.is_set():
                    try:
                        ready.put(item, timeout=0.05)
                        break
                    except queue.Full:
                        continue
                if stop.is_set():
                    return
            ready.put(_DONE)
        except BaseException as error:  # handed to the consumer, raised there
            ready.put(_Failed(error))

    worker = threading.Thread(target=work, name="lorvex-read-ahead", daemon=True)
    worker.start()
    try:
        while True:
            got = ready.get()
            if got is _DONE:
                return
            if isinstance(got, _Failed):
                raise got.error
            yield got  # type: ignore[misc]
    finally:
        stop.set()
        while worker.is_alive():
            try:  # unblock a worker waiting to put
                ready.get(timeout=0.05)
            except queue.Empty:
                pass
        worker.join()
        close = getattr(items, "close", None)
        if close is not None:
            close()
