"""``lorvex.merge``: several recordings into one, in log-time order.

Each input channel is read raw (``decode=False``, payloads as recorded) in log-time order, one
stream per channel, and the streams are merged a window at a time: every row below the lowest
log time that a stream still holding rows has reached is safe to write, since no stream can
produce an earlier one. A window is sorted with one stable Arrow sort (ties keep input order,
then channel order, then their order in the file) and written with one native call, so no
Python code runs per message and memory holds about one batch per input channel.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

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
        streams: list[_Stream] = []
        for recording in recordings:
            for channel in recording.channels:
                schema_key = _schema_key(channel)
                schema_id = 0
                if schema_key is not None:
                    if schema_key not in schema_ids:
                        schema_ids[schema_key] = writer.add_schema(*schema_key)
                    schema_id = schema_ids[schema_key]
                key = (channel.topic, channel.message_encoding, schema_key)
                if key not in channel_ids:
                    channel_ids[key] = writer.add_channel(
                        channel.topic, channel.message_encoding, schema_id, dict(channel.metadata)
                    )
                streams.append(_Stream(len(streams), channel_ids[key], recording, channel))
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


class _Stream:
    """One input channel's raw rows in log-time order, a batch at a time."""

    def __init__(self, index: int, out_channel: int, recording: McapFile, channel: Channel):
        self.index = index
        self.out_channel = out_channel
        self._batches: Iterator[tuple[str, pyarrow.RecordBatch]] = recording.iter_batches(
            [channel.id],
            decode=False,
            order="log_time",
            limits=small_batches(recording),  # one is held per input channel
        )
        self.held: list[pyarrow.RecordBatch] = []
        self.last = -1  # log time of the last row held; -1 before any
        self.done = False

    def pull(self) -> None:
        """Holds the next non-empty batch, or marks the stream done."""
        for _, batch in self._batches:
            if batch.num_rows:
                self.held.append(batch)
                self.last = batch.column("log_time")[-1].as_py()
                return
        self.done = True

    def take_below(self, bound: int | None) -> list[pyarrow.RecordBatch]:
        """The held rows with log times below ``bound`` (all of them for ``None``)."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if bound is None:
            taken, self.held = self.held, []
            return taken
        taken = []
        kept = []
        for batch in self.held:
            # Sorted times: the rows below the bound are a prefix. (Counted by Arrow: a NumPy
            # view of these buffers keeps them alive past the batch.)
            below: pyarrow.BooleanArray = pc.less(
                batch.column("log_time"), pa.scalar(bound, pa.uint64())
            )
            cut = below.true_count
            if cut:
                taken.append(batch.slice(0, cut))
            if cut < batch.num_rows:
                kept.append(batch.slice(cut))
        self.held = kept
        return taken


def _windows(streams: list[_Stream]) -> Iterator[pyarrow.Table]:
    """Tables of rows (with a ``channel_id`` column) in log-time order, each ready to write."""

    for stream in streams:
        stream.pull()
    while True:
        live = [s for s in streams if not s.done]
        bound = min((s.last for s in live), default=None)
        parts: list[pyarrow.RecordBatch] = []
        owners: list[int] = []
        for stream in streams:
            for part in stream.take_below(bound):
                parts.append(part)
                owners.append(stream.out_channel)
        if parts:
            yield _sorted_window(parts, owners)
        if not live:
            return
        # The stream that set the bound moves it on; its held rows all sit at the bound.
        min(live, key=lambda s: (s.last, s.index)).pull()


def _sorted_window(parts: list[pyarrow.RecordBatch], owners: list[int]) -> pyarrow.Table:
    import pyarrow as pa
    import pyarrow.compute as pc

    table: pyarrow.Table = pa.Table.from_batches(
        [
            pa.RecordBatch.from_arrays(
                [*(part.column(name) for name in _COLUMNS), _repeat(owner, part.num_rows)],
                names=[*_COLUMNS, "channel_id"],
            )
            for part, owner in zip(parts, owners, strict=True)
        ]
    )
    if len(parts) == 1:
        return table
    # Stable: equal log times keep the order the parts were gathered in (input, channel, file).
    order: pyarrow.Array[Any] = pc.sort_indices(table, sort_keys=[("log_time", "ascending")])
    return table.take(order)


def _repeat(value: int, count: int) -> pyarrow.Array[Any]:
    import numpy as np
    import pyarrow as pa

    repeated: pyarrow.Array[Any] = pa.array(np.full(count, value, dtype=np.uint16))
    return repeated
