"""Log-time order over the native reads, which give rows in file order.

The format lets a writer put messages in any order: chunks may overlap in time, and a chunk's
messages need not be sorted. A read in log-time order holds back only what the chunk index says
can still be overtaken: after row ``r`` of a channel, no later row can have a log time below the
smallest ``message_start_time`` of the chunks holding rows after ``r`` (the *floor*). A batch
whose rows are all at or below the floor is released; rows out of order are first sorted stably
(ties keep file order). On a file in order, a batch waits until the chunk its last row is in has
been read; overlapping chunks are held until the last of them is read, so memory stays bounded by
the largest group of chunks that overlap in time, plus a batch. A file whose rows no chunk index
covers is held whole and sorted at its end.

Batches come out whole, as the native read cut them, each once all its rows are at or below the
floor (so one batch more is held); where rows had to move, as batches of the sorted rows, no
longer than the native ones. ``_row`` keeps the message's position in the file.
"""

from __future__ import annotations

import bisect
import logging
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Protocol

from lorvex.cursor_wrapper import WrappedCursor
from lorvex.reserved_columns import row_number_column, timestamp_column

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

    from lorvex import _native

__all__ = ["LogTimes", "OrderedCursor", "RowFloors", "TimeOrder", "order_table"]


class ChunkTimes(Protocol):
    """What ordering reads of a chunk index entry (``lorvex.Chunk`` has it)."""

    @property
    def message_counts(self) -> dict[int, int]: ...
    @property
    def first_rows(self) -> dict[int, int]: ...
    @property
    def message_start_time(self) -> int: ...
    @property
    def message_end_time(self) -> int: ...


_log = logging.getLogger("lorvex")
# Above every log time: nothing can follow.
_END = 1 << 64


class RowFloors:
    """For one channel: the lowest log time a row after a given row can have, from the chunk
    index (each chunk's rows of the channel and its start time)."""

    def __init__(
        self,
        chunks: Sequence[ChunkTimes],
        channel_id: int,
        message_count: int | None,
        rows: tuple[int, int] | None = None,
        window: tuple[int | None, int | None] | None = None,
    ) -> None:
        """``rows`` and ``window`` (a log-time window) leave out chunks no row can come from."""
        held = [
            c for c in chunks if c.message_counts.get(channel_id, 0) and channel_id in c.first_rows
        ]
        spans = sorted(
            (
                c.first_rows[channel_id],
                c.first_rows[channel_id] + c.message_counts[channel_id],
                c.message_start_time,
                c.message_end_time,
            )
            for c in held
        )
        # Rows outside every chunk (or a count the chunks do not add up to) leave the floor
        # unknown: everything is held to the end.
        covered = sum(s[1] - s[0] for s in spans)
        self.known = bool(spans) and (message_count is None or covered == message_count)
        if rows is not None:
            spans = [s for s in spans if s[0] < rows[1] and s[1] > rows[0]]
        if window is not None:
            lo, hi = window
            spans = [s for s in spans if (lo is None or s[3] >= lo) and (hi is None or s[2] <= hi)]
        self._ends = [s[1] for s in spans]
        # The smallest start time of the chunks from each one on.
        self._floors = [_END] * (len(spans) + 1)
        for k in range(len(spans) - 1, -1, -1):
            self._floors[k] = min(spans[k][2], self._floors[k + 1])

    def after(self, row: int) -> int | None:
        """The lowest log time of any row after ``row``; ``None`` when unknown."""
        if not self.known:
            return None
        return self._floors[bisect.bisect_right(self._ends, row + 1)]


def _at_most(keys: pyarrow.Array[Any], bound: int) -> int:
    """How many of ``keys`` are at most ``bound``: the length of that prefix when sorted."""
    import pyarrow as pa
    import pyarrow.compute as pc

    mask: pyarrow.BooleanArray = pc.less_equal(
        keys, pa.scalar(min(bound, (1 << 63) - 1), keys.type)
    )
    return int(mask.true_count)


def _sorted(keys: pyarrow.Array[Any]) -> bool:
    import pyarrow.compute as pc

    n = len(keys)
    return n < 2 or bool(pc.all(pc.greater_equal(keys.slice(1), keys.slice(0, n - 1))).as_py())


class TimeOrder:
    """Puts one channel's batches, given in file order, in log-time order (stable).

    ``push`` takes a batch with its rows' log times and returns the batches now released;
    ``finish`` returns the rest."""

    def __init__(self, floors: RowFloors) -> None:
        self._floors = floors
        self._held: list[tuple[pyarrow.RecordBatch, pyarrow.Array[Any]]] = []
        self._in_order = True  # the held rows, in the order held, are sorted
        self._most_rows = 1  # the most rows of a batch pushed
        self._released = -1  # the log time of the last row released
        self._warned = False

    def push(
        self, batch: pyarrow.RecordBatch, keys: pyarrow.Array[Any]
    ) -> list[pyarrow.RecordBatch]:
        import pyarrow.compute as pc

        if batch.num_rows == 0:
            return []
        in_order = _sorted(keys)
        first = keys[0].as_py()
        lowest = first if in_order else pc.min(keys).as_py()
        if lowest < self._released and not self._warned:
            # Rows already released come after this one: a chunk's start time in the index is
            # later than its first message. The rows stay whole, the order is not exact.
            _log.warning(
                "the chunk index gives a start time later than a chunk's first message "
                "(log time %d); rows before it were already read, so log-time order is not exact",
                lowest,
            )
            self._warned = True
        if self._in_order:
            follows = not self._held or self._held[-1][1][-1].as_py() <= first
            self._in_order = follows and in_order
        self._held.append((batch, keys))
        self._most_rows = max(self._most_rows, batch.num_rows)
        last_row = batch.column(row_number_column(batch.schema))[-1].as_py()
        floor = self._floors.after(last_row)
        return [] if floor is None else self._release(floor)

    def finish(self) -> list[pyarrow.RecordBatch]:
        return self._release(_END)

    def _sort(self) -> None:
        import pyarrow as pa
        import pyarrow.compute as pc

        table = pa.Table.from_batches([b for b, _ in self._held])
        keys = pa.chunked_array([k for _, k in self._held]).combine_chunks()
        # A stable sort: rows of equal log time keep their file order.
        order = pc.sort_indices(keys)
        keys = keys.take(order)
        self._held = []
        at = 0
        # Cut as the native read cut them at most, so batches stay within its limits.
        sorted_rows = table.take(order).combine_chunks()
        for batch in sorted_rows.to_batches(max_chunksize=self._most_rows):
            self._held.append((batch, keys.slice(at, batch.num_rows)))
            at += batch.num_rows
        self._in_order = True

    def _release(self, floor: int) -> list[pyarrow.RecordBatch]:
        # Whole batches only: a file in order keeps its batches as the native read cuts them,
        # each held until the rows after it are known to come later (one batch more held).
        if not self._held:
            return []
        if not self._in_order:
            self._sort()
        out: list[pyarrow.RecordBatch] = []
        while self._held and self._held[0][1][-1].as_py() <= floor:
            batch, keys = self._held.pop(0)
            self._released = keys[-1].as_py()
            out.append(batch)
        return out


class LogTimes:
    """The log times of a read's rows when its timestamp column holds something else: a raw
    read of the same rows (no time window) walked alongside, looked up by row number."""

    def __init__(self, open_raw: Callable[[], _native.McapCursor]) -> None:
        self._open_raw = open_raw
        self._cursor: _native.McapCursor | None = None
        self._rows: pyarrow.Array[Any] | None = None
        self._times: pyarrow.Array[Any] | None = None

    def of(self, batch: pyarrow.RecordBatch) -> pyarrow.Array[Any]:
        import pyarrow as pa
        import pyarrow.compute as pc

        rows = batch.column(row_number_column(batch.schema))
        if len(rows) == 0:
            return pa.array([], pa.int64())
        last = rows[-1].as_py()
        if self._cursor is None:
            self._cursor = self._open_raw()
        while self._rows is None or len(self._rows) == 0 or self._rows[-1].as_py() < last:
            raw = next(self._cursor, None)
            if raw is None:
                break
            got_rows = raw.column(row_number_column(raw.schema))
            got_times = raw.column(timestamp_column(raw.schema))
            if self._rows is None or self._times is None:
                self._rows, self._times = got_rows, got_times
            else:
                self._rows = pa.concat_arrays([self._rows, got_rows])
                self._times = pa.concat_arrays([self._times, got_times])
        assert self._rows is not None and self._times is not None
        times = pc.take(self._times, pc.index_in(rows, value_set=self._rows))
        # Rows come in file order: those up to this batch's last are not asked for again.
        done = _at_most(self._rows, last)
        self._rows = self._rows.slice(done)
        self._times = self._times.slice(done)
        return times

    def close(self) -> None:
        if self._cursor is not None:
            self._cursor.close()
            self._cursor = None


def ordered(
    batches: Iterator[pyarrow.RecordBatch],
    floors: RowFloors,
    log_times: LogTimes | None,
) -> Generator[pyarrow.RecordBatch, None, None]:
    """``batches`` (one channel's, in file order) in log-time order; the log times are the
    timestamp column's, or ``log_times``'."""
    order = TimeOrder(floors)
    try:
        for batch in batches:
            keys = (
                batch.column(timestamp_column(batch.schema))
                if log_times is None
                else log_times.of(batch)
            )
            yield from order.push(batch, keys)
        yield from order.finish()
    finally:
        if log_times is not None:
            log_times.close()


def order_table(
    table: pyarrow.Table, keys: pyarrow.ChunkedArray[Any] | pyarrow.Array[Any]
) -> pyarrow.Table:
    """``table`` (one channel's rows in file order) sorted stably by ``keys``, its rows' log
    times; the table itself when it is in order already."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(keys, pa.ChunkedArray):
        keys = keys.combine_chunks()
    if _sorted(keys):
        return table
    ordered: pyarrow.Table = table.take(pc.sort_indices(keys))
    return ordered


class OrderedCursor(WrappedCursor):
    """A read of one topic in log-time order: the batches of the native ``cursor``, reordered.
    Used as that cursor is (iteration, ``schema``, ``with``, the Arrow stream protocol); each
    Arrow stream starts the read over."""

    def __init__(
        self,
        cursor: _native.McapCursor,
        floors: RowFloors,
        log_times: Callable[[], LogTimes | None],
    ) -> None:
        super().__init__(cursor)
        self._floors = floors
        self._log_times = log_times
        self._batches: Generator[pyarrow.RecordBatch, None, None] = ordered(
            iter(self._cursor), floors, log_times()
        )

    def __next__(self) -> pyarrow.RecordBatch:
        return next(self._batches)

    def close(self) -> None:
        self._batches.close()
        self._cursor.close()

    def to_record_batch_reader(self) -> pyarrow.RecordBatchReader:
        import pyarrow as pa

        return pa.RecordBatchReader.from_batches(self.schema, self)

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        import pyarrow as pa

        # The native cursor's own stream starts its read over (and is the quicker way to its
        # batches); no second cursor is opened, so a remote source is not fetched twice.
        native = pa.RecordBatchReader.from_stream(self._cursor)
        batches = ordered(iter(native), self._floors, self._log_times())
        reader = pa.RecordBatchReader.from_batches(self._cursor.schema, batches)
        return reader.__arrow_c_stream__(requested_schema)  # type: ignore[no-untyped-call]
