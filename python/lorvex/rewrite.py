"""Rewriting recordings: ``lorvex.filter`` (part of one), ``lorvex.recompress`` (all of it
with another compression or chunk size) and ``lorvex.recover`` (everything readable of a cut or
damaged one, into a valid indexed file).

The messages are read raw (``decode=False``: payloads as recorded, nothing decoded) in file
order, several topics in one pass, and each batch is written with one ``McapWriter.write_table``
call; schemas, channels (with their metadata and the header's profile), attachments and
metadata records are copied as they are.
"""

from __future__ import annotations

import dataclasses
import os
import warnings
from collections.abc import Callable, Iterable, Iterator
from typing import IO, TYPE_CHECKING, Any, TypeVar, cast

from lorvex._native import CodecError, DecodeLimits
from lorvex.damage import DamageWarning, SkippedChunk
from lorvex.options import OnDamage, ReadOptions, WindowLike, limit_fields
from lorvex.read_ahead import read_ahead
from lorvex.writer import Compression, McapWriter

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

    from lorvex.file import Channel, Chunk, McapFile

__all__ = ["FilterResult", "RecoverResult", "filter", "recompress", "recover"]

R = TypeVar("R")


@dataclasses.dataclass(frozen=True)
class FilterResult:
    """What a filter wrote."""

    channels: int
    messages: int
    attachments: int
    metadata: int


@dataclasses.dataclass(frozen=True)
class RecoverResult(FilterResult):
    """What a recovery wrote, and what of the source it could not: the bytes after its readable
    part (a cut or a damage that ends it), the damaged chunks left out of an indexed file, and
    the attachments whose records are damaged."""

    size: int
    readable_bytes: int
    skipped_chunks: tuple[SkippedChunk, ...]
    lost_attachments: tuple[str, ...]

    @property
    def complete(self) -> bool:
        """Whether everything the source holds was written."""
        return (
            self.readable_bytes == self.size
            and not self.skipped_chunks
            and not self.lost_attachments
        )


def filter(  # the operation's public name, shadowing the builtin here only
    src: str | os.PathLike[str] | McapFile,
    dst: str | os.PathLike[str] | IO[bytes],
    *,
    topics: Iterable[str] | None = None,
    exclude_topics: Iterable[str] = (),
    time_window: WindowLike | None = None,
    attachments: bool = True,
    metadata: bool = True,
    compression: Compression = "zstd",
    chunk_size: int = 1 << 20,
    progress: Callable[[int], None] | None = None,
) -> FilterResult:
    """Writes to ``dst`` the messages of ``src`` on ``topics`` (default: all) minus
    ``exclude_topics``, with log times inside ``time_window`` (inclusive ``(start, end)`` in
    nanoseconds, either may be ``None``), plus the attachments (those logged inside the window)
    and metadata records unless turned off.

    ``src`` is anything :func:`lorvex.open` takes, or an open :class:`lorvex.McapFile`; ``dst``
    a path (written under a temporary name and renamed when complete) or a binary file object.
    ``progress``, if given, is called with the number of messages of each batch written. A topic
    named in ``topics`` or ``exclude_topics`` that the file lacks raises ``ValueError`` (naming
    the topics it has) before anything is written.
    """
    return _opened(
        src,
        lambda recording: _filter(
            recording,
            dst,
            topics,
            exclude_topics,
            time_window,
            attachments,
            metadata,
            compression,
            chunk_size,
            progress,
        ),
    )


def _opened(src: str | os.PathLike[str] | McapFile, work: Callable[[McapFile], R]) -> R:
    """``work`` on ``src``: an open recording as it is, anything else opened for the call."""
    import lorvex

    if isinstance(src, lorvex.McapFile):
        return work(src)
    with lorvex.open(src) as recording:
        return work(recording)


def _filter(
    recording: McapFile,
    dst: str | os.PathLike[str] | IO[bytes],
    topics: Iterable[str] | None,
    exclude_topics: Iterable[str],
    time_window: WindowLike | None,
    attachments: bool,
    metadata: bool,
    compression: Compression,
    chunk_size: int,
    progress: Callable[[int], None] | None,
    on_damage: OnDamage = "raise",
    lost_attachments: list[str] | None = None,
    copy_chunks: bool = True,
) -> FilterResult:
    channels = _selected(recording, topics, exclude_topics)
    # Durations from the start, datetimes and the like, made absolute once: the attachments are
    # kept by the same window as the messages.
    time_window = recording._resolved(ReadOptions(time_window=time_window)).time_window
    start, end = cast(
        "tuple[int | None, int | None]", time_window if time_window is not None else (None, None)
    )
    written = 0
    kept_attachments = 0
    writer_schemas: set[int] = set()
    counted = [0]  # messages in the chunks copied whole
    with McapWriter(
        dst, compression=compression, chunk_size=chunk_size, profile=recording.info.profile or ""
    ) as writer:
        # The source's ids are kept: chunks copied whole name them, in their Message records
        # and in any Schema and Channel records they hold.
        for channel in channels:
            if channel.schema_id and channel.schema_id not in writer_schemas:
                writer.add_schema(
                    channel.schema_name or "",
                    channel.schema_encoding or "",
                    channel.schema_data,
                    id=channel.schema_id,
                )
                writer_schemas.add(channel.schema_id)
            writer.add_channel(
                channel.topic,
                channel.message_encoding,
                channel.schema_id,
                dict(channel.metadata),
                id=channel.id,
            )
        copied = (
            _copyable(recording, channels, (start, end), compression)
            if on_damage == "raise" and copy_chunks
            else set()
        )
        if not copied:
            steps: Iterator[tuple[int, pyarrow.RecordBatch]] = read_ahead(
                _raw_batches(recording, channels, time_window, on_damage)
            )
        else:
            steps = _copy_or_read(
                recording, writer, channels, time_window, copied, counted, progress
            )
        for channel_id, batch in steps:
            writer.write_table(channel_id, batch)
            written += batch.num_rows
            if progress is not None:
                progress(batch.num_rows)
        if attachments:
            for attachment in recording.attachments:
                if (start is None or attachment.log_time >= start) and (
                    end is None or attachment.log_time <= end
                ):
                    try:
                        data = attachment.read()
                    except CodecError:
                        if lost_attachments is None:
                            raise
                        lost_attachments.append(attachment.name)
                        continue
                    writer.add_attachment(
                        attachment.name,
                        data,
                        media_type=attachment.media_type,
                        log_time=attachment.log_time,
                        create_time=attachment.create_time,
                    )
                    kept_attachments += 1
        records = recording.metadata if metadata else ()
        for record in records:
            writer.add_metadata(record.name, dict(record.metadata))
    return FilterResult(len(channels), written + counted[0], kept_attachments, len(records))


def _selected(
    recording: McapFile, topics: Iterable[str] | None, exclude_topics: Iterable[str]
) -> list[Channel]:
    if isinstance(topics, str) or isinstance(exclude_topics, str):
        raise TypeError("topics and exclude_topics take a list of topics, not one str")
    excluded: set[int] = set()
    for topic in exclude_topics:
        excluded.update(c.id for c in _on(recording, topic))
    if topics is None:
        chosen = list(recording.channels)
    else:
        chosen = [c for topic in dict.fromkeys(topics) for c in _on(recording, topic)]
    return sorted({c.id: c for c in chosen if c.id not in excluded}.values(), key=lambda c: c.id)


def _on(recording: McapFile, topic: str) -> tuple[Channel, ...]:
    found = recording.channels_on(topic)
    if not found:
        recording.channel(topic)  # raises, naming the topics the file has
    return found


def _raw_batches(
    recording: McapFile,
    channels: list[Channel],
    time_window: WindowLike | None,
    on_damage: OnDamage = "raise",
) -> Iterator[tuple[int, pyarrow.RecordBatch]]:
    """(channel id, raw batch) in file order, all channels in one pass where their topics tell
    them apart, else one channel after the other."""
    if not channels:
        return
    by_topic = {c.topic: c for c in channels}
    # File order: the payloads go out in the order they were recorded, with no sorting cost.
    options: dict[str, Any] = {
        "decode": False,
        "time_window": time_window,
        "order": "file",
        "on_damage": on_damage,
        "limits": small_batches(recording),
    }
    if len(by_topic) == len(channels):
        for topic, batch in recording.iter_batches([c.id for c in channels], **options):
            yield by_topic[topic].id, batch
        return
    for channel in channels:
        for _, batch in recording.iter_batches([channel.id], **options):
            yield channel.id, batch


# What a rewrite holds of what it reads: batches of about a chunk, however large the file.
_BATCH_BYTES = 1 << 20
_HELD_BYTES = 4 << 20


def small_batches(recording: McapFile) -> DecodeLimits:
    """The file's limits, with batches cut small: a rewrite writes each batch as it comes, so
    a large one buys nothing and costs its memory."""
    fields = limit_fields(recording._limits or DecodeLimits())
    fields["max_batch_bytes"] = min(fields["max_batch_bytes"], _BATCH_BYTES)
    fields["max_held_batch_bytes"] = min(fields["max_held_batch_bytes"], _HELD_BYTES)
    return DecodeLimits(**fields)


def _copyable(
    recording: McapFile,
    channels: list[Channel],
    window: tuple[int | None, int | None],
    compression: Compression,
) -> set[int]:
    """Ordinals of the chunks whose every message is kept and whose compression is the
    output's: those are copied whole, without decompressing them. Only an indexed file's chunks
    qualify, with message indexes to copy beside them."""
    if not recording.indexed or recording.recovered:
        return set()
    start, end = window
    kept = {c.id for c in channels}
    wanted = _CHUNK_COMPRESSION.get(compression or "", compression)
    return {
        chunk.ordinal
        for chunk in recording.chunks
        if chunk.message_index_length
        and _CHUNK_COMPRESSION.get(chunk.compression, chunk.compression) == wanted
        and (start is None or chunk.message_start_time >= start)
        and (end is None or chunk.message_end_time <= end)
        and all(i in kept for i, n in chunk.message_counts.items() if n)
    }


# How a chunk's compression is named, whatever the layer that reports it.
_CHUNK_COMPRESSION: dict[str, str | None] = {"": None, "none": None}


def _copy_or_read(
    recording: McapFile,
    writer: McapWriter,
    channels: list[Channel],
    time_window: WindowLike | None,
    copied: set[int],
    counted: list[int],
    progress: Callable[[int], None] | None,
) -> Iterator[tuple[int, pyarrow.RecordBatch]]:
    """Goes through the chunks in file order: a chunk in ``copied`` is copied whole, and each
    run of the others is read raw (its rows of ``channels`` only) and yielded for writing. A
    chunk whose message indexes do not account for its messages is read instead."""
    run: list[Chunk] = []
    for chunk in sorted(recording.chunks, key=lambda c: c.offset):
        if chunk.ordinal not in copied:
            run.append(chunk)
            continue
        if run:
            yield from read_ahead(_read_run(recording, channels, time_window, run))
            run = []
        length = chunk.length + chunk.message_index_length
        both = memoryview(recording.source.read_bytes(chunk.offset, length))
        try:
            writer._copy_chunk(
                both[: chunk.length],
                both[chunk.length :],
                chunk.offset,
                dict(chunk.message_counts),
            )
            messages = sum(chunk.message_counts.values())
            counted[0] += messages
            if progress is not None:
                progress(messages)
        except CodecError:
            yield from read_ahead(_read_run(recording, channels, time_window, [chunk]))
    if run:
        yield from read_ahead(_read_run(recording, channels, time_window, run))


def _read_run(
    recording: McapFile,
    channels: list[Channel],
    time_window: WindowLike | None,
    run: list[Chunk],
) -> Iterator[tuple[int, pyarrow.RecordBatch]]:
    """The raw rows of ``channels`` in a run of consecutive chunks, in file order."""
    rows: dict[int, tuple[int, int]] = {}
    for chunk in run:
        for i, first in chunk.first_rows.items():
            count = chunk.message_counts.get(i, 0)
            if count:
                lo, hi = rows.get(i, (first, first + count))
                rows[i] = (min(lo, first), max(hi, first + count))
    reading = [c for c in channels if c.id in rows]
    if not reading:
        return
    opts = recording._resolved(
        ReadOptions(
            decode=False, order="file", time_window=time_window, limits=small_batches(recording)
        )
    )
    ids = frozenset(c.id for c in reading)
    with recording._open_many(reading, opts, rows, raw=ids) as cursor:
        for position, batch in cursor:
            yield reading[position].id, batch
        failed = cursor.errors
    for error in failed:
        if error is not None:
            raise error


def recompress(
    src: str | os.PathLike[str] | McapFile,
    dst: str | os.PathLike[str] | IO[bytes],
    *,
    compression: Compression = "zstd",
    chunk_size: int = 1 << 20,
    progress: Callable[[int], None] | None = None,
) -> FilterResult:
    """Writes all of ``src`` (messages, attachments, metadata) to ``dst`` with ``compression``
    (``"zstd"``, ``"lz4"`` or ``None``) and chunks of ``chunk_size`` uncompressed bytes; the
    other arguments are :func:`filter`'s."""
    # Never copied whole: what is asked for is the new compression or chunk size.
    args = (None, (), None, True, True, compression, chunk_size, progress)
    return _opened(src, lambda recording: _filter(recording, dst, *args, copy_chunks=False))


def recover(
    src: str | os.PathLike[str] | McapFile,
    dst: str | os.PathLike[str] | IO[bytes],
    *,
    compression: Compression = "zstd",
    chunk_size: int = 1 << 20,
    progress: Callable[[int], None] | None = None,
) -> RecoverResult:
    """Writes everything readable of ``src`` to ``dst`` as a valid, indexed recording, and says
    what was lost.

    A recording cut off by a crash, or one whose summary is damaged, is read front to back up to
    the first record that is incomplete or damaged (as :func:`lorvex.open` reads it); in an
    indexed recording, a chunk that fails its checks is left out and every other message kept;
    an attachment whose record is damaged is left out. The result names each loss; nothing is
    raised for them (one :class:`lorvex.DamageWarning` still names skipped chunks).
    """
    return _opened(
        src, lambda recording: _recover(recording, dst, compression, chunk_size, progress)
    )


def _recover(
    recording: McapFile,
    dst: str | os.PathLike[str] | IO[bytes],
    compression: Compression,
    chunk_size: int,
    progress: Callable[[int], None] | None,
) -> RecoverResult:
    lost: list[str] = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DamageWarning)
        written = _filter(
            recording,
            dst,
            None,
            (),
            None,
            True,
            True,
            compression,
            chunk_size,
            progress,
            on_damage="skip",
            lost_attachments=lost,
        )
    skipped: list[SkippedChunk] = []
    for caught_warning in caught:
        if isinstance(caught_warning.message, DamageWarning):
            skipped += caught_warning.message.skipped
        # Everything else is the caller's to see, as if it had not been caught.
        warnings.warn_explicit(
            caught_warning.message,
            caught_warning.category,
            caught_warning.filename,
            caught_warning.lineno,
        )
    return RecoverResult(
        written.channels,
        written.messages,
        written.attachments,
        written.metadata,
        recording.source.size,
        recording.readable_bytes,
        tuple(skipped),
        tuple(lost),
    )
