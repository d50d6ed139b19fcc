"""``lorvex.merge``: several recordings into one, in log-time order.

Each input is read raw (``decode=False``, payloads as recorded) in one pass in file order, every
channel's batch published at the end of each chunk. After a chunk's batches, no later row of
that input can have a log time below the smallest ``message_start_time`` of the chunks from
that one on (its *floor*, from the chunk index), so every held row below the lowest floor of the
inputs still reading is safe to write. Such a window is sorted with one stable Arrow sort (ties
keep input order, then channel order, then file order) and written with one native call: no
Python code runs per message, each chunk is decompressed once, and memory holds about the
chunks of each input that overlap in time, plus a batch.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

from lorvex.reserved_columns import row_number_column
from lorvex.rewrite import FilterResult, small_batches
from lorvex.writer import Compression, McapWriter

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

    from lorvex.file import Channel, McapFile

__all__ = ["merge"]

_COLUMNS = ("log_time", "publish_time", "sequence", "data")


def merge(
    inputs: Iterable[str | os.PathLike[str] | McapFile],
    dst: str | os.PathLike[str] | IO[bytes],
    *,
    attachments: bool = True,
    metadata: bool = True,
    compression: Compression = "zstd",
    chunk_size: int = 1 << 20,
    progress: Callable[[int], None] | None = None,
) -> FilterResult:
    """Writes the messages of every recording in ``inputs`` to ``dst`` in log-time order.

    Channels of the inputs that agree on topic, message encoding and schema (name, encoding
    and bytes) become one channel of the output, and each distinct schema is written once;
    a channel's metadata is the first input's. Attachments and metadata records of every input
    are kept unless turned off. Messages with the same log time keep the order of the inputs,
    then of their channels, then of their files. The header's profile is the inputs' when they
    agree, else empty.

    ``inputs`` are anything :func:`lorvex.open` takes, or open :class:`lorvex.McapFile`
    objects; the other arguments are :func:`lorvex.filter`'s.
    """
    import lorvex

    with contextlib.ExitStack() as stack:
        recordings: list[McapFile] = []
        for source in inputs:
            if isinstance(source, lorvex.McapFile):
                recordings.append(source)
            else:
                recordings.append(stack.enter_context(lorvex.open(source)))
        if not recordings:
            raise ValueError("merge needs at least one recording")
        return _merge(recordings, dst, attachments, metadata, compression, chunk_size, progress)


def _merge(
    recordings: Sequence[McapFile],
    dst: str | os.PathLike[str] | IO[bytes],
    attachments: bool,
    metadata: bool,
    compression: Compression,
    chunk_size: int,
    progress: Callable[[int], None] | None,
) -> FilterResult:
    profiles = {r.info.profile or "" for r in recordings}
    profile = profiles.pop() if len(profiles) == 1 else ""
    with McapWriter(dst, compression=compression, chunk_size=chunk_size, profile=profile) as writer:
        schema_ids: dict[tuple[str, str, bytes], int] = {}
        channel_ids: dict[tuple[object, ...], int] = {}
        for recording in recordings:
            for channel in recording.channels:
                schema_key = _schema_key(channel)
                schema_id = 0
                if schema_key is not None:
                    if schema_key not in schema_ids:
                        schema_ids[schema_key] = writer.add_schema(*schema_key)
                    schema_id = schema_ids[schema_key]
                key = _channel_key(channel)
                if key not in channel_ids:
                    channel_ids[key] = writer.add_channel(
                        channel.topic, channel.message_encoding, schema_id, dict(channel.metadata)
                    )
        streams = [_Input(i, recording, channel_ids) for i, recording in enumerate(recordings)]
        written = 0
        for window in _windows(streams):
            writer.write_table(None, window)
            written += window.num_rows
            if progress is not None:
                progress(window.num_rows)
        kept_attachments = 0
        kept_metadata = 0
        for recording in recordings:
            if attachments:
                for attachment in recording.attachments:
                    writer.add_attachment(
                        attachment.name,
                        attachment.read(),
                        media_type=attachment.media_type,
                        log_time=attachment.log_time,
                        create_time=attachment.create_time,
                    )
                    kept_attachments += 1
            if metadata:
                for record in recording.metadata:
                    writer.add_metadata(record.name, dict(record.metadata))
                    kept_metadata += 1
    return FilterResult(len(channel_ids), written, kept_attachments, kept_metadata)


def _schema_key(channel: Channel) -> tuple[str, str, bytes] | None:
    if not channel.schema_id:
        return None
    return (channel.schema_name or "", channel.schema_encoding or "", bytes(channel.schema_data))


def _channel_key(channel: Channel) -> tuple[object, ...]:
    return (channel.topic, channel.message_encoding, _schema_key(channel))


# Above every log time: nothing can follow.
_END = 1 << 64


class _Input:
    """One input's raw rows in file order, a chunk's batches at a time, with its floor."""

    def __init__(
        self, index: int, recording: McapFile, channel_ids: dict[tuple[object, ...], int]
    ) -> None:
        import pyarrow as pa

        from lorvex.options import ReadOptions

        self.index = index
        self.channels = sorted(recording.channels, key=lambda c: c.id)
        # Per channel: its output channel id, and the sort key of its rows (input, channel).
        self._out = [pa.scalar(channel_ids[_channel_key(c)], pa.uint16()) for c in self.channels]
        self._key = [pa.scalar((index << 16) | c.id, pa.uint32()) for c in self.channels]
        chunks = sorted(recording.chunks, key=lambda c: c.offset)
        # The floor after a batch of the chunk at position k: the smallest start time from k on.
        self._floors = [_END] * (len(chunks) + 1)
        for k in range(len(chunks) - 1, -1, -1):
            self._floors[k] = min(self._floors[k + 1], chunks[k].message_start_time)
        # Per channel, the first row of each chunk holding it, and that chunk's position.
        self._starts: dict[int, tuple[list[int], list[int]]] = {}
        for k, chunk in enumerate(chunks):
            for channel_id, first in chunk.first_rows.items():
                if chunk.message_counts.get(channel_id):
                    rows, positions = self._starts.setdefault(channel_id, ([], []))
                    rows.append(first)
                    positions.append(k)
        self.floor = self._floors[0] if chunks else 0
        self.held: list[pyarrow.RecordBatch] = []
        self.done = not self.channels
        if self.done:
            return
        opts = recording._resolved(
            ReadOptions(decode=False, order="file", limits=small_batches(recording))
        )
        ids = frozenset(c.id for c in self.channels)
        self._cursor = recording._open_many(
            self.channels, opts, None, raw=ids, batch_per_chunk=True
        )

    def pull(self) -> None:
        """Holds the input's next batch and moves its floor on, or marks it done."""
        import bisect

        import pyarrow as pa

        for position, batch in self._cursor:
            if not batch.num_rows:
                continue
            n = batch.num_rows
            self.held.append(
                pa.RecordBatch.from_arrays(
                    [
                        *(batch.column(name) for name in _COLUMNS),
                        pa.repeat(self._out[position], n),
                        pa.repeat(self._key[position], n),
                    ],
                    names=[*_COLUMNS, "channel_id", "_key"],
                )
            )
            # Batches never span chunks: the first row tells the chunk, and so the floor. Rows
            # no chunk index places leave the floor where it is: held to the end.
            rows, positions = self._starts.get(self.channels[position].id, ([], []))
            first = batch.column(row_number_column(batch.schema))[0].as_py()
            at = bisect.bisect_right(rows, first) - 1
            if at >= 0:
                self.floor = max(self.floor, self._floors[positions[at]])
            return
        for error in self._cursor.errors:
            if error is not None:
                raise error
        self._cursor.close()
        self.done = True

    def take_below(self, bound: int | None) -> list[pyarrow.RecordBatch]:
        """The held rows with log times below ``bound`` (all of them for ``None``), in the
        order they were read."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if bound is None:
            taken, self.held = self.held, []
            return taken
        taken = []
        kept = []
        for batch in self.held:
            below: pyarrow.BooleanArray = pc.less(
                batch.column("log_time"), pa.scalar(bound, pa.uint64())
            )
            count = below.true_count
            if count == batch.num_rows:
                taken.append(batch)
            elif count == 0:
                kept.append(batch)
            else:
                taken.append(batch.filter(below))
                kept.append(batch.filter(pc.invert(below)))
        self.held = kept
        return taken


def _windows(inputs: list[_Input]) -> Iterator[pyarrow.Table]:
    """Tables of rows (with a ``channel_id`` column) in log-time order, each ready to write."""
    import pyarrow as pa
    import pyarrow.compute as pc

    for source in inputs:
        if not source.done:
            source.pull()
    while True:
        live = [s for s in inputs if not s.done]
        bound = min((s.floor for s in live), default=None)
        parts = [part for s in inputs for part in s.take_below(bound)]
        if parts:
            table = pa.Table.from_batches(parts)
            order: pyarrow.Array[Any] = pc.sort_indices(
                table, sort_keys=[("log_time", "ascending"), ("_key", "ascending")]
            )
            yield table.take(order)
        if not live:
            return
        # The input holding the bound back reads on.
        min(live, key=lambda s: (s.floor, s.index)).pull()
