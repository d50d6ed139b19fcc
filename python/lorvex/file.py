"""``lorvex.open``: a recording from any source, its listing, and reads of its topics.

An :class:`McapFile` reads the file's summary once (the magic, the Header, the Footer and the
summary section) and every read of a topic starts from it, asking the source for nothing but
that topic's chunks. Decoding happens in the native core; this module only picks sources,
channels and arguments.
"""

from __future__ import annotations

import dataclasses
import difflib
import logging
import os
import threading
import warnings
import weakref
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import TYPE_CHECKING, Any, TypeAlias, TypeVar, cast

from lorvex import _native, damage
from lorvex._native import ChannelId, CodecError, DecodeLimits, SummaryFinding, TopicName
from lorvex.attachments import (
    Attachment,
    Metadata,
    metadata_by_name,
    read_attachments,
    read_metadata,
)
from lorvex.flatten import FlatCursor, flatten_batch, flatten_schema, flatten_table
from lorvex.options import (
    ColumnsLike,
    Decode,
    OnDamage,
    OnError,
    Order,
    ReadOptions,
    TimestampLike,
    TimestampType,
    WindowLike,
    read_options,
)
from lorvex.reserved_columns import row_number_column, timestamp_column
from lorvex.sources import Prefetcher, Source, Speculative, open_source
from lorvex.time_order import LogTimes, OrderedCursor, RowFloors, TimeOrder, order_table

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

    # What one part of a several-topic read gives: the schemas, the batches by channel id and
    # each channel's error, by position.
    _PartResult: TypeAlias = tuple[
        list[pyarrow.Schema | None],
        dict[int, list[pyarrow.RecordBatch]],
        list[CodecError | None],
        list[damage.RawSkipped],
    ]

__all__ = ["Channel", "Chunk", "DecodeWarning", "FileInfo", "McapFile", "TopicReadError", "open"]

# A topic as reads name it: its name, a channel id, or a selector.
TopicLike: TypeAlias = str | int | ChannelId | TopicName
TopicsLike: TypeAlias = TopicLike | Iterable[TopicLike]
# A split read's row ranges: channel id -> half-open (first row, end row).
_RowParts: TypeAlias = dict[int, tuple[int, int]]

_log = logging.getLogger("lorvex")
# Summary read failures a crashed or unindexed recording gives, which a read of its data section
# can get past.
_RECOVERABLE = {"unsupported_mcap_layout", "corrupt_input"}
# Past this many topics an unknown topic's message shows the closest matches, not all of them.
_LISTED_TOPICS = 20
# A read whose chunks hold less than this is not worth a second thread.
_PARALLEL_MIN_BYTES = 8 << 20
# A threaded read is cut into up to this many parts per thread, each of at least about
# _PART_BYTES: small enough that a thread on a busy core leaves its share to the others, large
# enough that a part's own cost (its cursor, its first chunk) stays small.
_PARTS_PER_THREAD = 2
_PART_BYTES = 4 << 20
# A channel without a schema whose payloads describe themselves has its columns inferred from
# this many of its first messages (in file order).
_INFERENCE_SAMPLE_ROWS = 1000
_SELF_DESCRIBING = frozenset({"json", "msgpack", "cbor"})
# Failures of a channel's decoded open (before any message is read) that mean lorvex has no
# decoder for it, so decode="auto" reads it raw: an encoding it does not know or a schema that
# does not parse (unsupported_encoding), no schema to decode with (schema 0 or one the summary
# lacks: unsupported_mcap_layout naming the channel), a schema whose types have no Arrow columns
# (unsupported_materialization). Everything else stays an error: a projection or timestamp path
# the schema lacks, a schema past the read's limits, a damaged summary, and every failure while
# messages are read (a corrupt payload raises under "auto" as under decode=True).
_CANNOT_DECODE = {"unsupported_encoding", "unsupported_mcap_layout", "unsupported_materialization"}
_ERROR_FIELDS = (
    "code",
    "channel_id",
    "chunk_ordinal",
    "decode_abort",
    "field_path",
    "file_offset",
    "row_number",
    "schema_id",
)


class TopicReadError(CodecError):
    """A topic of a several-topic read failed while the others were read.

    The message names the topic and carries the cause's text; the context attributes (``code``,
    ``row_number``, ...) are the cause's. ``errors`` maps every failing topic to its
    ``CodecError``; ``tables`` holds what the read of the other topics produced (``read_tables``).
    """

    def __init__(
        self,
        topic: str,
        errors: dict[str, CodecError],
        tables: dict[str, pyarrow.Table] | None = None,
    ):
        cause = errors[topic]
        others = [t for t in errors if t != topic]
        text = f"topic {topic!r}: {cause}"
        if others:
            text += f" (and {len(others)} more failing: " + ", ".join(map(repr, others)) + ")"
        super().__init__(text)
        for name in _ERROR_FIELDS:
            setattr(self, name, getattr(cause, name, None))
        self.topic = topic
        self.errors = errors
        self.tables = tables or {}


class DecodeWarning(UserWarning):
    """A read decoded less of a channel than it holds: ``decode="auto"`` read channels lorvex
    cannot decode as raw payloads (the message names each, with its encodings and why), or a
    JSON Schema declares no ``properties``, so its rows have no value columns."""


class _Cancelled(Exception):
    """A part of a threaded read stopped because the caller gave up on the read."""


def _check_cancel(cancel: threading.Event | None) -> None:
    if cancel is not None and cancel.is_set():
        raise _Cancelled


_Part = TypeVar("_Part")
_PartOut = TypeVar("_PartOut")


def _run_parts(
    read_part: Callable[[_Part, threading.Event], _PartOut], parts: list[_Part], workers: int
) -> list[_PartOut]:
    """Reads ``parts`` on ``workers`` threads, each taking the next part once it is done with
    one (so a thread slowed by a busy core reads fewer); their results in order, the first
    failure in part order raised once every part has run to its end.

    When the caller is interrupted (Ctrl-C, or any exception while waiting), every part stops at
    its next batch or chunk read (``read_part`` checks the event it is given) and drops what it
    read, and the interrupt is raised once they have stopped: otherwise the parts would run to
    their end first, at interpreter exit at the latest.
    """
    cancel = threading.Event()
    pool = ThreadPoolExecutor(max_workers=max(1, min(workers, len(parts))))
    futures: list[Future[_PartOut]] = []
    try:
        for part in parts:
            futures.append(pool.submit(read_part, part, cancel))
        wait(futures)
    except BaseException:
        cancel.set()
        for future in futures:
            future.cancel()
        pool.shutdown(wait=True, cancel_futures=True)
        # A stopped part's exception holds its frame, and so what it read, until dropped.
        futures.clear()
        raise
    pool.shutdown(wait=True)
    return [f.result() for f in futures]


class _ChannelTimes:
    """Each channel's exact first and last log time, shared by the channels of one file.

    A scanned file saw every message, so its times come with the listing. An indexed file's
    summary only bounds each chunk as a whole; the channel's own times are in the MessageIndex
    records after its chunks, which are read on first use, only for the chunks that can hold a
    channel's first or last message, and kept.
    """

    def __init__(
        self,
        read_bytes: Callable[[int, int], bytes] | None,
        chunks: tuple[Chunk, ...],
        known: dict[int, tuple[int | None, int | None]],
        max_read: int = 0,
    ) -> None:
        self._read_bytes = read_bytes
        self._max_read = max_read
        self._chunks = chunks
        self._known = known
        self._holding: dict[int, list[Chunk]] | None = None
        self._regions: dict[int, dict[int, tuple[int, int, int]]] = {}
        self._lock = threading.Lock()

    def of(self, channel_id: int) -> tuple[int | None, int | None]:
        with self._lock:
            if channel_id not in self._known:
                self._known[channel_id] = self._resolve(channel_id)
            return self._known[channel_id]

    def _region(self, chunk: Chunk) -> dict[int, tuple[int, int, int]]:
        got = self._regions.get(chunk.ordinal)
        if got is None:
            assert self._read_bytes is not None
            start = chunk.offset + chunk.length
            # The length comes from the file: one answer is bounded as every read's is.
            if chunk.message_index_length > self._max_read:
                raise ValueError(
                    f"the message indexes after chunk {chunk.ordinal} take "
                    f"{chunk.message_index_length} bytes, above the limit "
                    f"max_byte_response_bytes {self._max_read}"
                )
            got = _native.message_index_times(
                self._read_bytes(start, chunk.message_index_length), start
            )
            self._regions[chunk.ordinal] = got
        return got

    def _resolve(self, channel_id: int) -> tuple[int | None, int | None]:
        if self._holding is None:
            self._holding = {}
            for chunk in self._chunks:
                for cid, n in chunk.message_counts.items():
                    if n:
                        self._holding.setdefault(cid, []).append(chunk)
        holding = self._holding.get(channel_id, [])
        first: int | None = None
        # A chunk that starts after the earliest time found cannot hold an earlier message.
        for chunk in sorted(holding, key=lambda c: c.message_start_time):
            if first is not None and chunk.message_start_time >= first:
                break
            times = self._region(chunk).get(channel_id)
            if times is not None:
                first = times[1] if first is None else min(first, times[1])
        last: int | None = None
        for chunk in sorted(holding, key=lambda c: c.message_end_time, reverse=True):
            if last is not None and chunk.message_end_time <= last:
                break
            times = self._region(chunk).get(channel_id)
            if times is not None:
                last = times[2] if last is None else max(last, times[2])
        return first, last

    def __getstate__(self) -> dict[str, Any]:
        # A copy carries the times, not the file: those not read yet are read now.
        for channel_id in {cid for chunk in self._chunks for cid in chunk.message_counts}:
            self.of(channel_id)
        return {"known": dict(self._known)}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(None, (), state["known"])  # type: ignore[misc]


@dataclasses.dataclass(frozen=True)
class Channel:
    """One channel of a recording, as its summary describes it.

    ``message_count`` is exact (from the Statistics record, or counted from the chunk indexes);
    ``first_log_time`` and ``last_log_time`` are the log times of the channel's first and last
    message, in nanoseconds (read from its message indexes on first use). Counts and times are
    ``None`` where the file does not tell.
    """

    id: int
    topic: str
    schema_name: str | None
    schema_encoding: str | None
    message_encoding: str
    message_count: int | None
    chunk_count: int
    schema_id: int
    metadata: dict[str, str] = dataclasses.field(default_factory=dict, compare=False)
    schema_data: bytes = dataclasses.field(default=b"", repr=False, compare=False)
    _times: _ChannelTimes | None = dataclasses.field(default=None, repr=False, compare=False)

    @property
    def first_log_time(self) -> int | None:
        return None if self._times is None else self._times.of(self.id)[0]

    @property
    def last_log_time(self) -> int | None:
        return None if self._times is None else self._times.of(self.id)[1]

    @property
    def duration_ns(self) -> int | None:
        if self.first_log_time is None or self.last_log_time is None:
            return None
        return self.last_log_time - self.first_log_time

    @property
    def rate_hz(self) -> float | None:
        """Mean message rate over the channel's time bounds; ``None`` without two messages."""
        span = self.duration_ns
        if not self.message_count or self.message_count < 2 or not span:
            return None
        return (self.message_count - 1) * 1e9 / span


@dataclasses.dataclass(frozen=True)
class Chunk:
    """One Chunk record as the summary indexes it: where it lies, how it is compressed, its
    log-time bounds, how many messages of each channel id it holds and where each channel's rows
    in it start."""

    ordinal: int
    offset: int
    length: int
    compression: str
    compressed_size: int
    uncompressed_size: int
    message_start_time: int
    message_end_time: int
    message_counts: dict[int, int] = dataclasses.field(compare=False)
    # The row number of each channel's first message in this chunk, as the core numbers rows.
    first_rows: dict[int, int] = dataclasses.field(default_factory=dict, compare=False)
    # The MessageIndex records right after the chunk (0 for a scanned file).
    message_index_length: int = dataclasses.field(default=0, compare=False)


@dataclasses.dataclass(frozen=True)
class FileInfo:
    """What the recording says about itself: writer, time span, chunks, attachments."""

    profile: str | None
    library: str | None
    message_count: int | None
    start_time: int | None
    end_time: int | None
    chunk_count: int
    compressions: dict[str, int]
    compressed_bytes: int
    uncompressed_bytes: int
    attachment_names: tuple[str, ...]
    metadata_names: tuple[str, ...]

    @property
    def duration_ns(self) -> int | None:
        if self.start_time is None or self.end_time is None:
            return None
        return self.end_time - self.start_time


def _threads(threads: int | None) -> int:
    """The threads a read runs on: ``threads``, or one per usable CPU."""
    return _usable_cpus() if threads is None else threads


def _usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return max(1, os.cpu_count() or 1)


def _no_rows(opts: ReadOptions) -> None:
    if opts.rows is not None:
        raise ValueError(
            "rows is a row range of one topic; read several topics without it, or "
            "one with read_table"
        )


def _cannot_decode(failure: CodecError) -> bool:
    code = failure.code.value if failure.code is not None else None
    # A layout failure of the whole file (no chunk index) names no channel; a raw read fails too.
    if code == "unsupported_mcap_layout" and failure.channel_id is None:
        return False
    return code in _CANNOT_DECODE


def read_keys(channels: Iterable[Channel]) -> list[str]:
    """The keys of several channels' results (``read_tables``, ``iter_batches``), by position:
    the topic, or ``"topic#channel_id"`` for every channel whose topic another read channel
    shares, so that no channel's result replaces another's."""
    channels = list(channels)
    counts: dict[str, int] = {}
    for channel in channels:
        counts[channel.topic] = counts.get(channel.topic, 0) + 1
    return [c.topic if counts[c.topic] == 1 else f"{c.topic}#{c.id}" for c in channels]


def _describe(channel: Channel) -> str:
    schema = (
        f"schema {channel.schema_name!r}, schema encoding {channel.schema_encoding!r}"
        if channel.schema_id
        else "no schema"
    )
    return (
        f"{channel.topic!r} (channel {channel.id}, {schema}, message encoding "
        f"{channel.message_encoding!r})"
    )


def _finished(table: pyarrow.Table, opts: ReadOptions) -> pyarrow.Table:
    """A read's table as the options shape it: the timestamp's type, flat or not."""
    table = _timestamp_table(table, opts.timestamp_type)
    return flatten_table(table) if opts.flatten else table


def _timestamp_table(table: pyarrow.Table, timestamp_type: TimestampType) -> pyarrow.Table:
    if timestamp_type == "int64":
        return table
    import pyarrow as pa

    index = timestamp_column(table.schema)
    field = table.schema.field(index)
    column = table.column(index)
    viewed = pa.chunked_array(
        [chunk.view(pa.timestamp("ns")) for chunk in column.chunks], type=pa.timestamp("ns")
    )
    return table.set_column(index, field.with_type(pa.timestamp("ns")), viewed)


class McapFile:
    """A recording opened with :func:`open`: its channels, and reads of its topics.

    Use it as a context manager, or call :meth:`close`, to release what :func:`open` opened.

    ``indexed`` is true when the file's summary locates every message, and false when the data
    section had to be read front to back instead (a file written without a summary or without
    chunk indexes, or one whose summary was lost). ``recovered`` is true only when something was
    lost or damaged: the file is cut off, or its summary is damaged; ``readable_bytes`` is where
    its readable part ends (the file size when nothing was lost).
    """

    def __init__(
        self, source: Source, owned: bool, limits: DecodeLimits | None = None, recover: bool = True
    ) -> None:
        self._source = source
        # What reads ask: a remote source, where each ask is a round trip, serves the summary
        # (and a small file's chunks) from one speculative fetch of the file's ends.
        self._bytes: Source = (
            Speculative(source) if source.remote and not isinstance(source, Speculative) else source
        )
        self._owned = owned
        self._limits = limits
        self._prefetchers: weakref.WeakSet[Prefetcher] = weakref.WeakSet()
        self._samples: dict[tuple[int, str], list[bytes]] = {}
        self._attachments: tuple[Attachment, ...] | None = None
        self._metadata: tuple[Metadata, ...] | None = None
        self._scanned: _native.McapSummary | None = None  # data-section listing, when needed
        try:
            self._summary = self._read_summary(recover)
        except BaseException:
            self.close()
            raise
        info = self._summary.info()
        self.indexed: bool = not info["recovered"]
        self.recovered: bool = self._damaged or info["readable_bytes"] < source.size
        self.readable_bytes: int = info["readable_bytes"]
        self.info = FileInfo(
            profile=info["profile"],
            library=info["library"],
            message_count=info["message_count"],
            start_time=info["message_start_time"],
            end_time=info["message_end_time"],
            chunk_count=info["chunk_count"],
            compressions=dict(info["compressions"]),
            compressed_bytes=info["compressed_bytes"],
            uncompressed_bytes=info["uncompressed_bytes"],
            attachment_names=tuple(info["attachment_names"]),
            metadata_names=tuple(info["metadata_names"]),
        )
        self.chunks: tuple[Chunk, ...] = tuple(Chunk(**fields) for fields in self._summary.chunks())
        listed = self._summary.channels()
        known = {
            c["id"]: (c["first_log_time"], c["last_log_time"]) for c in listed if c["exact_times"]
        }
        max_read = (self._limits or DecodeLimits()).max_byte_response_bytes
        times = _ChannelTimes(self._bytes.read_bytes, self.chunks, known, max_read)
        self.channels: tuple[Channel, ...] = tuple(
            Channel(
                id=c["id"],
                topic=c["topic"],
                schema_name=c["schema_name"],
                schema_encoding=c["schema_encoding"],
                message_encoding=c["message_encoding"],
                message_count=c["message_count"],
                chunk_count=c["chunk_count"],
                schema_id=c["schema_id"],
                metadata=c["metadata"],
                schema_data=c["schema_data"],
                _times=times,
            )
            for c in listed
        )

    def _read_summary(self, recover: bool) -> _native.McapSummary:
        """The summary reads start from: the file's own, or, where it does not locate every
        message, one made by reading the data section. Sets ``_damaged`` when the reason was
        damage (a cut file, a summary that fails its checks) rather than a layout the format
        allows."""
        source, limits = self._bytes, self._limits
        self._damaged = False
        try:
            summary = _native.read_summary(source.read_bytes, source.size, limits=limits)
            gap = summary.info()["index_gap"]
            if not recover or not gap:
                return summary
            reason: Exception | str = gap
        except _native.CodecError as failure:
            if not recover or failure.code is None or failure.code.value not in _RECOVERABLE:
                raise
            # A file written without a summary section says so in its Footer; anything else
            # that stops the summary read is damage.
            self._damaged = failure.code.value != "unsupported_mcap_layout"
            reason = failure
        try:
            summary = _native.recover_summary(source.read_bytes, source.size, limits=limits)
        except _native.CodecError:
            if isinstance(reason, _native.CodecError):
                raise reason from None
            raise
        info = summary.info()
        if info["readable_bytes"] < source.size:
            _log.warning(
                "%s: %s; read its data section instead: the first %d of %d bytes are readable (%s)",
                source.name,
                reason,
                info["readable_bytes"],
                source.size,
                info["recovery_stop"],
            )
        elif self._damaged:
            _log.warning("%s: %s; read its whole data section instead", source.name, reason)
        else:
            _log.debug("%s: %s; read its whole data section", source.name, reason)
        return summary

    def _resolved(self, opts: ReadOptions) -> ReadOptions:
        """``opts`` with a ``time_window`` given as durations made absolute from the recording's
        start: its first message's log time."""
        start = self.info.start_time
        if start is None and self.chunks:
            start = min(c.message_start_time for c in self.chunks)
        return opts.resolved(start, self._source.name)

    # ---- listing ------------------------------------------------------------------------------

    @property
    def source(self) -> Source:
        return self._source

    @property
    def topics(self) -> list[str]:
        """Every topic once, in channel id order."""
        return list(dict.fromkeys(c.topic for c in self.channels))

    def channels_table(self) -> pyarrow.Table:
        """The channel listing as a ``pyarrow.Table``, one row per channel."""
        import pyarrow as pa

        rows = [
            {f.name: getattr(c, f.name) for f in dataclasses.fields(c) if f.name != "_times"}
            for c in self.channels
        ]
        for row, channel in zip(rows, self.channels, strict=True):
            row["metadata"] = list(channel.metadata.items())
            row["first_log_time"] = channel.first_log_time
            row["last_log_time"] = channel.last_log_time
            row["rate_hz"] = channel.rate_hz
        columns: list[tuple[str, pa.DataType]] = [
            ("id", pa.uint16()),
            ("topic", pa.string()),
            ("schema_name", pa.string()),
            ("schema_encoding", pa.string()),
            ("message_encoding", pa.string()),
            ("message_count", pa.uint64()),
            ("chunk_count", pa.uint64()),
            ("first_log_time", pa.int64()),
            ("last_log_time", pa.int64()),
            ("rate_hz", pa.float64()),
            ("schema_id", pa.uint16()),
            ("metadata", pa.map_(pa.string(), pa.string())),
            ("schema_data", pa.binary()),
        ]
        schema = pa.schema(columns)
        return pa.Table.from_pylist(rows, schema=schema)

    def findings(self) -> list[SummaryFinding]:
        """What the core found wrong with the file's summary that does not stop reads (a
        compressed size above the chunk's, a start time after the end, ...); the findings that
        do stop reads made the open fail instead. ``lorvex doctor`` prints these."""
        return self._summary.findings()

    # ---- attachments and metadata ---------------------------------------------------------------

    def _records_summary(self, count_key: str, listed: int) -> _native.McapSummary:
        """The summary that lists the file's attachments or metadata records: its own, or, when
        its Statistics record counts more of them than it indexes, one made by reading the data
        section (once, shared by both)."""
        counted = self._summary.info()[count_key]  # type: ignore[literal-required]
        if not self.indexed or counted is None or counted <= listed:
            return self._summary
        if self._scanned is None:
            source = self._bytes
            self._scanned = _native.recover_summary(
                source.read_bytes, source.size, limits=self._limits
            )
        return self._scanned

    @property
    def attachments(self) -> tuple[Attachment, ...]:
        """Every attachment, as the summary indexes them (in file order for a scanned file);
        :meth:`Attachment.read` fetches one's data. A file whose Statistics record counts
        attachments its summary does not index has its data section read once to find them."""
        if self._attachments is None:
            listed = self._summary.attachments()
            summary = self._records_summary("statistics_attachment_count", len(listed))
            if summary is not self._summary:
                listed = summary.attachments()
            self._attachments = read_attachments(listed, self._bytes.read_bytes)
        return self._attachments

    @property
    def metadata(self) -> tuple[Metadata, ...]:
        """Every Metadata record (several may share a name), fetched on first access and kept.
        Found like :attr:`attachments`."""
        if self._metadata is None:
            listed = self._summary.metadata_indexes()
            summary = self._records_summary("statistics_metadata_count", len(listed))
            if summary is not self._summary:
                listed = summary.metadata_indexes()
            limits = self._limits or DecodeLimits()
            self._metadata = read_metadata(
                listed, self._bytes.read_bytes, limits.max_outer_record_bytes
            )
        return self._metadata

    def metadata_named(self, name: str) -> dict[str, str]:
        """The map of the Metadata records called ``name``, merged in file order (a later
        record's key wins); ``KeyError`` when there is none."""
        return metadata_by_name(self.metadata, name)

    def chunks_of(self, topic: str | int | ChannelId | TopicName) -> tuple[Chunk, ...]:
        """The chunks holding messages of one channel, by file offset."""
        channel_id = self.channel(topic).id
        return tuple(c for c in self.chunks if c.message_counts.get(channel_id))

    def channel(self, topic: str | int | ChannelId | TopicName) -> Channel:
        """The one channel a topic (or channel id) names; errors say what the file has."""
        if isinstance(topic, ChannelId):
            topic = topic.channel_id
        if isinstance(topic, int) and not isinstance(topic, bool):
            for c in self.channels:
                if c.id == topic:
                    return c
            raise ValueError(
                f"the recording has no channel {topic}; its channel ids are "
                + ", ".join(str(c.id) for c in self.channels)
            )
        schema_name = None
        if isinstance(topic, TopicName):
            schema_name = topic.schema_name
            topic = topic.topic_name
        if not isinstance(topic, str):
            raise TypeError(
                f"a topic is a str, a channel id or a TopicName, not {type(topic).__name__}"
            )
        found = self.channels_on(topic, schema_name)
        if len(found) == 1:
            return found[0]
        if not found:
            raise ValueError(self._unknown_topic(topic, schema_name))
        listed = ", ".join(f"{c.id} ({c.schema_name})" for c in found)
        raise ValueError(
            f"topic {topic!r} is carried by {len(found)} channels: {listed}; pick one by id, "
            f"e.g. read({found[0].id}), or by schema with TopicName({topic!r}, "
            f"schema_name={found[0].schema_name!r})"
        )

    def channels_on(self, topic: str, schema_name: str | None = None) -> tuple[Channel, ...]:
        """Every channel carrying ``topic`` (on the schema ``schema_name`` when given), by id:
        the one place a topic name becomes channels. :meth:`channel` wants exactly one."""
        return tuple(
            c
            for c in self.channels
            if c.topic == topic and (schema_name is None or c.schema_name == schema_name)
        )

    def _unknown_topic(self, topic: str, schema_name: str | None) -> str:
        what = f"topic {topic!r}" + (f" on schema {schema_name!r}" if schema_name else "")
        topics = self.topics
        if not topics:
            return f"the recording has no {what}: it has no channels"
        if len(topics) <= _LISTED_TOPICS:
            return f"the recording has no {what}; its topics are: " + ", ".join(topics)

        # Topics the text begins, then those holding it, then the most alike.
        def closeness(candidate: str) -> tuple[bool, bool, float, str]:
            ratio = difflib.SequenceMatcher(None, topic, candidate).ratio()
            return (not candidate.startswith(topic), topic not in candidate, -ratio, candidate)

        close = sorted(topics, key=closeness)[:10]
        return (
            f"the recording has no {what}; of its {len(topics)} topics the closest are: "
            + ", ".join(close)
        )

    # ---- reads --------------------------------------------------------------------------------

    def schema(
        self,
        topic: TopicLike,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        timestamp: TimestampLike | None = None,
        decode: Decode | None = None,
        flatten: bool | None = None,
        options: ReadOptions | None = None,
    ) -> pyarrow.Schema:
        """The Arrow schema a read of ``topic`` produces (with ``decode``, as :meth:`read`
        takes it); reads no chunk."""
        opts = read_options(
            options,
            columns=columns,
            exclude=exclude,
            timestamp=timestamp,
            decode=decode,
            flatten=flatten,
        )
        opts = self._resolved(opts)
        channel = self.channel(topic)
        # No warning: the schema itself shows a channel read raw, or one without fields.
        raw = self._raw_channels([channel], opts, warn=False)
        with self._open(channel, opts.replace(prefetch=False), opts.rows, raw) as cursor:
            return flatten_schema(cursor.schema) if opts.flatten else cursor.schema

    def read(
        self,
        topic: TopicLike,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        time_window: WindowLike | None = None,
        rows: tuple[int, int] | None = None,
        timestamp: TimestampLike | None = None,
        limits: DecodeLimits | None = None,
        prefetch: bool | None = None,
        decode: Decode | None = None,
        on_damage: OnDamage | None = None,
        flatten: bool | None = None,
        order: Order | None = None,
        options: ReadOptions | None = None,
    ) -> _native.McapCursor:
        """Opens a cursor over one topic's rows, a stream of ``pyarrow.RecordBatch``.

        ``columns`` and ``exclude`` take dotted field paths (``"header.stamp.sec"``);
        ``time_window`` is an inclusive ``(start, end)`` (either may be ``None``) of integer
        nanoseconds since the epoch, datetimes (naive ones are UTC), pandas Timestamps or numpy
        datetime64, or timedeltas after the recording's start (its first message's log time);
        ``rows`` a half-open ``(start, end)`` row range; ``timestamp`` is
        ``"log_time"``, ``"publish_time"``, a dotted field path or a ``TimestampSource``.
        ``decode=False`` reads the payloads as recorded (columns ``log_time``, ``publish_time``,
        ``sequence``, ``data``), ``decode="auto"`` does so only when lorvex cannot decode the
        channel, with a :class:`DecodeWarning`. ``on_damage="skip"`` leaves out a chunk that
        fails its checks (CRC, decompression, records) and reads on; the cursor's
        ``skipped_chunks`` lists what was left out. ``flatten=True`` gives one column per leaf
        field, named by its dotted path, instead of struct columns. ``order="log_time"`` (the
        default) gives the rows in log-time order, ties in file order; ``order="file"`` as the
        file holds them; row numbers count file positions either way. Under log-time order or
        ``flatten`` the cursor is a wrapper with the native cursor's whole interface (iteration,
        schema, ``with``, the Arrow stream protocol), and is typed as one. ``options`` is a
        :class:`ReadOptions` holding any of them; keywords given as well replace its values.
        """
        opts = read_options(
            options,
            columns=columns,
            exclude=exclude,
            time_window=time_window,
            rows=rows,
            timestamp=timestamp,
            limits=limits,
            prefetch=prefetch,
            decode=decode,
            on_damage=on_damage,
            flatten=flatten,
            order=order,
        )
        opts = self._resolved(opts)
        channel = self.channel(topic)
        raw = self._raw_channels([channel], opts)
        cursor = self._open(channel, opts, opts.rows, raw)
        if opts.order == "log_time":
            cursor = cast(
                _native.McapCursor,
                OrderedCursor(
                    cursor,
                    self._floors(channel, opts, opts.rows),
                    lambda: self._log_times(channel, opts, opts.rows),
                ),
            )
        if opts.flatten:
            return cast("_native.McapCursor", FlatCursor(cursor))
        return cursor

    def read_table(
        self,
        topic: TopicLike,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        time_window: WindowLike | None = None,
        rows: tuple[int, int] | None = None,
        timestamp: TimestampLike | None = None,
        limits: DecodeLimits | None = None,
        prefetch: bool | None = None,
        timestamp_type: TimestampType | None = None,
        threads: int | None = None,
        decode: Decode | None = None,
        on_damage: OnDamage | None = None,
        flatten: bool | None = None,
        order: Order | None = None,
        options: ReadOptions | None = None,
    ) -> pyarrow.Table:
        """Reads a whole topic into a ``pyarrow.Table``; the other arguments are :meth:`read`'s.

        A large read is split into row ranges along chunk boundaries, read on ``threads``
        threads (default: the usable CPUs) and put back together in row order: the rows, row
        numbers and the first error in row order are those of the sequential read, which
        ``threads=1`` gives. With ``timestamp_type="timestamp"`` the timestamp column is
        ``timestamp[ns]``, a view of the same Int64 buffers. With ``on_damage="skip"`` the
        chunks left out as damaged are named in a :class:`DamageWarning` and in the table's
        schema metadata (``lorvex.skipped_chunks``, JSON).
        """
        opts = read_options(
            options,
            columns=columns,
            exclude=exclude,
            time_window=time_window,
            rows=rows,
            timestamp=timestamp,
            limits=limits,
            prefetch=prefetch,
            timestamp_type=timestamp_type,
            threads=threads,
            decode=decode,
            on_damage=on_damage,
            flatten=flatten,
            order=order,
        )
        opts = self._resolved(opts)
        channel = self.channel(topic)
        raw = self._raw_channels([channel], opts)
        parts = self._row_parts([channel.id], opts.threads, opts.rows)
        import pyarrow as pa

        if len(parts) <= 1:
            # Batch by batch from the cursor rather than RecordBatchReader.read_all: that one
            # takes the interpreter lock back inside pyarrow's frames, where a thread ended at
            # interpreter exit cannot unwind cleanly.
            with self._open(channel, opts, opts.rows, raw) as cursor:
                table = pa.Table.from_batches(list(cursor), schema=cursor.schema)
                skipped = damage.collect(cursor.skipped_chunks, [channel.topic])
            damage.warn(self._source.name, skipped, stacklevel=2)
            table = self._in_time_order(channel, opts, opts.rows, table)
            return damage.mark(_finished(table, opts), skipped, None)

        def read_part(
            part: _RowParts, cancel: threading.Event
        ) -> tuple[pyarrow.Table, list[damage.RawSkipped]]:
            # The cursor itself, not a RecordBatchReader over it: the cancel is checked between
            # batches, and no pyarrow frame sits between the interpreter and a step.
            with self._open(channel, opts, part[channel.id], raw, cancel) as cursor:
                batches = []
                for batch in cursor:
                    _check_cancel(cancel)
                    batches.append(batch)
                return pa.Table.from_batches(batches, schema=cursor.schema), cursor.skipped_chunks

        results = _run_parts(read_part, parts, _threads(opts.threads))
        skipped = damage.collect((s for _, part in results for s in part), [channel.topic])
        damage.warn(self._source.name, skipped, stacklevel=2)
        table = pa.concat_tables([t for t, _ in results])
        table = self._in_time_order(channel, opts, opts.rows, table)
        return damage.mark(_finished(table, opts), skipped, None)

    def read_pandas(
        self,
        topic: TopicLike,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        time_window: WindowLike | None = None,
        rows: tuple[int, int] | None = None,
        timestamp: TimestampLike | None = None,
        limits: DecodeLimits | None = None,
        prefetch: bool | None = None,
        timestamp_type: TimestampType | None = None,
        threads: int | None = None,
        decode: Decode | None = None,
        flatten: bool | None = None,
        options: ReadOptions | None = None,
    ) -> Any:
        """Reads a whole topic into a ``pandas.DataFrame``; the arguments are
        :meth:`read_table`'s, but ``flatten`` defaults to true (unless ``options`` sets it):
        one column per leaf field, named by its dotted path.

        Columns pandas would change are Arrow-backed (``pd.ArrowDtype``): lists (of structs
        too), structs, binary, and integers and booleans that hold nulls, so integers keep
        their width and exact values and lists stay lists. Other columns are pandas' own
        (numpy numbers, ``datetime64[ns]`` for ``timestamp_type="timestamp"``).
        """
        from lorvex.pandas_frames import to_pandas

        if flatten is None and options is None:
            flatten = True
        table = self.read_table(
            topic,
            columns=columns,
            exclude=exclude,
            time_window=time_window,
            rows=rows,
            timestamp=timestamp,
            limits=limits,
            prefetch=prefetch,
            timestamp_type=timestamp_type,
            threads=threads,
            decode=decode,
            flatten=flatten,
            options=options,
        )
        return to_pandas(table)

    def read_tables(
        self,
        topics: TopicsLike | None = None,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        time_window: WindowLike | None = None,
        timestamp: TimestampLike | None = None,
        timestamp_type: TimestampType | None = None,
        limits: DecodeLimits | None = None,
        threads: int | None = None,
        on_error: OnError | None = None,
        prefetch: bool | None = None,
        decode: Decode | None = None,
        on_damage: OnDamage | None = None,
        flatten: bool | None = None,
        order: Order | None = None,
        options: ReadOptions | None = None,
    ) -> dict[str, pyarrow.Table]:
        """Reads several topics (default: all) into a ``{topic: pyarrow.Table}`` in one pass.

        Each chunk holding any of the topics is fetched, checked and decompressed once, and each
        topic gets the table its own :meth:`read_table` would give. A topic carried by several
        channels (one per schema, say) reads each of them, keyed ``"topic#channel_id"``
        (:func:`read_keys`); a topic on one channel is keyed by its name. ``columns`` and
        ``exclude`` take one list for every topic or a dict by topic. A topic that fails does
        not stop the others: with ``on_error="raise"`` a :class:`TopicReadError` naming it is
        raised once the rest is read (its ``tables`` holds the others); with ``"skip"`` the
        topic is left out with a warning. Large reads are split along chunk boundaries over
        ``threads`` threads, as in :meth:`read_table`. Under ``decode="auto"`` a channel lorvex
        cannot decode gets the raw columns (:meth:`read`).
        """
        opts = read_options(
            options,
            columns=columns,
            exclude=exclude,
            time_window=time_window,
            timestamp=timestamp,
            timestamp_type=timestamp_type,
            limits=limits,
            threads=threads,
            on_error=on_error,
            prefetch=prefetch,
            decode=decode,
            on_damage=on_damage,
            flatten=flatten,
            order=order,
        )
        _no_rows(opts)
        opts = self._resolved(opts)
        import pyarrow as pa

        channels = self._channels_of(topics)
        if not channels:
            return {}
        keys = read_keys(channels)
        raw = self._raw_channels(channels, opts)
        ids = [c.id for c in channels]
        parts: list[_RowParts | None] = [*self._row_parts(ids, opts.threads, None)] or [None]

        def read_part(part: _RowParts | None, cancel: threading.Event | None) -> _PartResult:
            batches: dict[int, list[pyarrow.RecordBatch]] = {c.id: [] for c in channels}
            with self._open_many(channels, opts, part, raw, cancel) as cursor:
                schemas = cursor.schemas
                for position, batch in cursor:
                    _check_cancel(cancel)
                    batches[channels[position].id].append(batch)
                return schemas, batches, cursor.errors, cursor.skipped_chunks

        if len(parts) == 1:
            results = [read_part(parts[0], None)]
        else:
            results = _run_parts(read_part, parts, _threads(opts.threads))

        skipped = damage.collect((s for r in results for s in r[3]), keys)
        damage.warn(self._source.name, skipped, stacklevel=2)
        tables: dict[str, pyarrow.Table] = {}
        errors: dict[str, CodecError] = {}
        for position, channel in enumerate(channels):
            failed = next((r[2][position] for r in results if r[2][position] is not None), None)
            if failed is not None:
                errors[keys[position]] = failed
                continue
            batches = [b for r in results for b in r[1][channel.id]]
            schema = results[0][0][position]
            table = pa.Table.from_batches(batches, schema=schema)
            table = self._in_time_order(channel, opts, None, table)
            tables[keys[position]] = damage.mark(_finished(table, opts), skipped, keys[position])
        self._settle(errors, opts.on_error, tables)
        return tables

    def iter_batches(
        self,
        topics: TopicsLike | None = None,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        time_window: WindowLike | None = None,
        timestamp: TimestampLike | None = None,
        limits: DecodeLimits | None = None,
        on_error: OnError | None = None,
        prefetch: bool | None = None,
        decode: Decode | None = None,
        on_damage: OnDamage | None = None,
        flatten: bool | None = None,
        order: Order | None = None,
        options: ReadOptions | None = None,
    ) -> Iterator[tuple[str, pyarrow.RecordBatch]]:
        """Yields ``(topic, pyarrow.RecordBatch)`` for several topics (default: all) in one pass.

        Batches come as each topic's batch fills (each topic's last batch at the end), so memory
        stays bounded by the batches under construction (at most ``max_held_batch_bytes`` of
        them together) plus the chunk being read. With ``order="log_time"`` (the default) each
        topic's rows are in log-time order, a batch released once no later row can come before
        it (rows held back are bounded by the chunks overlapping in time); ``order="file"``
        gives them in file order. Failing topics are handled as in :meth:`read_tables`, once
        the others are read; batches are keyed as its tables are.
        """
        opts = read_options(
            options,
            columns=columns,
            exclude=exclude,
            time_window=time_window,
            timestamp=timestamp,
            limits=limits,
            on_error=on_error,
            prefetch=prefetch,
            decode=decode,
            on_damage=on_damage,
            flatten=flatten,
            order=order,
        )
        _no_rows(opts)
        opts = self._resolved(opts)
        channels = self._channels_of(topics)
        # Settled before the first batch, so the warning comes with the call.
        raw = self._raw_channels(channels, opts)
        return self._iter_batches(channels, opts, raw)

    def _iter_batches(
        self, channels: list[Channel], opts: ReadOptions, raw: frozenset[int]
    ) -> Iterator[tuple[str, pyarrow.RecordBatch]]:
        if not channels:
            return
        keys = read_keys(channels)

        def shaped(batch: pyarrow.RecordBatch) -> pyarrow.RecordBatch:
            return flatten_batch(batch) if opts.flatten else batch

        # Log-time order: each topic's rows held until no later row can come before them.
        orders = [TimeOrder(self._floors(c, opts, None)) for c in channels]
        times = [self._log_times(c, opts, None) for c in channels]
        try:
            with self._open_many(channels, opts, None, raw) as cursor:
                for position, batch in cursor:
                    if opts.order == "file":
                        yield keys[position], shaped(batch)
                        continue
                    stamps = (
                        batch.column(timestamp_column(batch.schema))
                        if (log_times := times[position]) is None
                        else log_times.of(batch)
                    )
                    for out in orders[position].push(batch, stamps):
                        yield keys[position], shaped(out)
                failed = cursor.errors
                skipped = damage.collect(cursor.skipped_chunks, keys)
            if opts.order == "log_time":
                for key, order in zip(keys, orders, strict=True):
                    for out in order.finish():
                        yield key, shaped(out)
        finally:
            for log_times in times:
                if log_times is not None:
                    log_times.close()
        damage.warn(self._source.name, skipped, stacklevel=2)
        errors = {k: e for k, e in zip(keys, failed, strict=True) if e is not None}
        self._settle(errors, opts.on_error, None)

    # ---- several topics and parts of reads ----------------------------------------------------

    def _channels_of(self, topics: TopicsLike | None) -> list[Channel]:
        if topics is None:
            return list(self.channels)
        if isinstance(topics, (str, int, ChannelId, TopicName)):
            topics = [topics]
        chosen: dict[int, Channel] = {}
        for topic in topics:
            # A topic name carried by several channels reads every one of them.
            found = self.channels_on(topic) if isinstance(topic, str) else ()
            for channel in found or (self.channel(topic),):
                chosen.setdefault(channel.id, channel)
        return list(chosen.values())

    def _reader(
        self, prefetch: bool, cancel: threading.Event | None = None
    ) -> tuple[Callable[[int, int], bytes], Prefetcher | None]:
        fetcher = Prefetcher(self._bytes) if prefetch and self._bytes.remote else None
        read_bytes = self._bytes.read_bytes if fetcher is None else fetcher
        if cancel is None:
            return read_bytes, fetcher

        # A batch may take many chunks to fill: a part of a threaded read also stops at its
        # next chunk once cancelled.
        def cancellable(offset: int, length: int) -> bytes:
            _check_cancel(cancel)
            return read_bytes(offset, length)

        return cancellable, fetcher

    def _prefetch(self, fetcher: Prefetcher | None, ranges: list[tuple[int, int]]) -> None:
        if fetcher is not None:
            fetcher.schedule(ranges)
            # Closed by close(), or once the read has taken its last chunk; a cursor dropped
            # halfway takes the prefetcher, and with it the idle fetch threads, along.
            self._prefetchers.add(fetcher)

    def _raw_channels(
        self, channels: list[Channel], opts: ReadOptions, *, warn: bool = True
    ) -> frozenset[int]:
        """The ids of ``channels`` a read with ``opts`` reads raw: all under ``decode=False``,
        under ``"auto"`` those whose decoded open fails for want of a decoder (``_CANNOT_DECODE``),
        named in one :class:`DecodeWarning`. Also warns of each JSON Schema channel read decoded
        whose schema declares no fields. Opens cursors but reads no chunk."""
        if opts.decode is False:
            return frozenset(c.id for c in channels)
        raw: dict[int, str] = {}
        for channel in channels:
            if opts.decode is True and channel.schema_encoding != "jsonschema":
                continue
            request = opts.request(
                channel.id,
                channel.topic,
                limits=self._limits,
                raw=False,
                inference_sample=self._inference_sample(channel, opts, False),
            )
            try:
                with self._summary.open(self._bytes.read_bytes, request) as cursor:
                    fields = len(cursor.channel_schema)
            except CodecError as failure:
                # Kept decoded otherwise: the read itself raises the failure, as it always has.
                if opts.decode == "auto" and _cannot_decode(failure):
                    raw[channel.id] = f"{_describe(channel)}: {failure}"
                continue
            if warn and fields == 0 and channel.schema_encoding == "jsonschema":
                warnings.warn(
                    f"{self._source.name}: topic {channel.topic!r} has a JSON Schema without "
                    "properties, so its rows have no value columns; read it with decode=False "
                    "for the payloads",
                    DecodeWarning,
                    stacklevel=3,
                )
        if raw and warn:
            warnings.warn(
                f"{self._source.name}: read {len(raw)} channel(s) as raw payloads (columns "
                "log_time, publish_time, sequence, data) because lorvex cannot decode them: "
                + "; ".join(raw.values()),
                DecodeWarning,
                stacklevel=3,
            )
        return frozenset(raw)

    def _floors(
        self, channel: Channel, opts: ReadOptions, rows: tuple[int, int] | None
    ) -> RowFloors:
        # Reads resolve durations from the start before they get here: the ends are numbers.
        window = cast(
            "tuple[int | None, int | None] | None",
            opts.time_window if opts.timestamp == "log_time" else None,
        )
        return RowFloors(self.chunks, channel.id, channel.message_count, rows, window)

    def _log_times_options(self, opts: ReadOptions) -> ReadOptions | None:
        """The raw read giving a read's log times when its timestamp column holds something
        else; ``None`` when the timestamp column is the log time."""
        if opts.timestamp == "log_time":
            return None
        return opts.replace(
            decode=False,
            timestamp="log_time",
            timestamp_unit=None,
            columns=["sequence"],
            exclude=None,
            time_window=None,
            order="file",
        )

    def _log_times(
        self, channel: Channel, opts: ReadOptions, rows: tuple[int, int] | None
    ) -> LogTimes | None:
        raw_opts = self._log_times_options(opts)
        if raw_opts is None or opts.order == "file":
            return None
        return LogTimes(lambda: self._open(channel, raw_opts, rows, frozenset({channel.id})))

    def _in_time_order(
        self,
        channel: Channel,
        opts: ReadOptions,
        rows: tuple[int, int] | None,
        table: pyarrow.Table,
    ) -> pyarrow.Table:
        """A table of one channel's rows, read in file order, in the order ``opts`` asks for."""
        if opts.order == "file" or table.num_rows < 2:
            return table
        raw_opts = self._log_times_options(opts)
        if raw_opts is None:
            return order_table(table, table.column(timestamp_column(table.schema)))
        import pyarrow.compute as pc

        with self._open(channel, raw_opts, rows, frozenset({channel.id})) as cursor:
            import pyarrow as pa

            times = pa.Table.from_batches(list(cursor), schema=cursor.schema)
        found = pc.index_in(
            table.column(row_number_column(table.schema)),
            value_set=times.column(row_number_column(times.schema)).combine_chunks(),
        )
        return order_table(table, times.column(timestamp_column(times.schema)).take(found))

    def _inference_sample(
        self, channel: Channel, opts: ReadOptions, raw: bool
    ) -> list[bytes] | None:
        """The payloads a channel without a schema whose messages describe themselves (json,
        msgpack, cbor) infers its columns from: its first ``_INFERENCE_SAMPLE_ROWS`` messages in
        file order (``infer="sample"``) or all of them (``"scan"``), read once per file and
        kept, so every read of it, and every part of a split read, lays out the same columns.
        ``None`` for any other channel and for raw reads."""
        if raw or channel.schema_id != 0 or channel.message_encoding not in _SELF_DESCRIBING:
            return None
        key = (channel.id, opts.infer)
        sample = self._samples.get(key)
        if sample is None:
            limit = _INFERENCE_SAMPLE_ROWS if opts.infer == "sample" else None
            count = channel.message_count
            rows = None if count is None or limit is None else (0, min(count, limit))
            sample = []
            if rows is None or rows[1] > 0:
                payloads = ReadOptions(decode=False, columns=["data"], order="file")
                with self._open(channel, payloads, rows, frozenset({channel.id})) as cursor:
                    for batch in cursor:
                        sample.extend(cast("list[bytes]", batch.column("data").to_pylist()))
                        if limit is not None and len(sample) >= limit:
                            break
            sample = sample[:limit]
            self._samples[key] = sample
        return sample

    def _open(
        self,
        channel: Channel,
        opts: ReadOptions,
        rows: tuple[int, int] | None,
        raw: frozenset[int] = frozenset(),
        cancel: threading.Event | None = None,
    ) -> _native.McapCursor:
        request = opts.request(
            channel.id,
            channel.topic,
            rows=rows,
            limits=self._limits,
            raw=channel.id in raw,
            inference_sample=self._inference_sample(
                channel, opts, channel.id in raw or not opts.decode
            ),
        )
        read_bytes, fetcher = self._reader(opts.prefetch, cancel)
        cursor = self._summary.open(read_bytes, request)
        self._prefetch(fetcher, cursor.chunk_ranges)
        return cursor

    def _open_many(
        self,
        channels: list[Channel],
        opts: ReadOptions,
        rows: _RowParts | None,
        raw: frozenset[int] = frozenset(),
        cancel: threading.Event | None = None,
        batch_per_chunk: bool = False,
    ) -> _native.McapMultiCursor:
        requests = [
            opts.request(
                c.id,
                c.topic,
                rows=None if rows is None else rows[c.id],
                limits=self._limits,
                raw=c.id in raw,
                batch_per_chunk=batch_per_chunk,
                inference_sample=self._inference_sample(c, opts, c.id in raw or not opts.decode),
            )
            for c in channels
        ]
        read_bytes, fetcher = self._reader(opts.prefetch, cancel)
        cursor = self._summary.open_many(read_bytes, requests)
        self._prefetch(fetcher, cursor.chunk_ranges)
        return cursor

    def _row_parts(
        self, ids: list[int], threads: int | None, rows: tuple[int, int] | None
    ) -> list[_RowParts]:
        """Splits a read of channels ``ids`` into row ranges per channel along chunk boundaries,
        about equal in bytes: several per thread, so that threads taking the next part as they
        finish one share the work by their speed; ``[]`` when one thread should read it all.
        The row numbers are the core's (each chunk's ``first_rows``)."""
        threads = _threads(threads)
        wanted = set(ids)
        chunks = [c for c in self.chunks if wanted.intersection(c.message_counts)]
        total = sum(c.uncompressed_size for c in chunks)
        if threads <= 1 or len(chunks) <= 1 or total < _PARALLEL_MIN_BYTES:
            return []
        parts = min(len(chunks), threads * _PARTS_PER_THREAD, max(threads, total // _PART_BYTES))
        # Where each part starts, by position in `chunks`: about equal shares of the bytes.
        edges = [0]
        done_bytes = 0
        for k, chunk in enumerate(chunks[:-1]):
            done_bytes += chunk.uncompressed_size
            if done_bytes * parts >= total * len(edges):
                edges.append(k + 1)
        edges.append(len(chunks))
        # Each channel's row at each edge: its first row in the next chunk holding it, or its
        # end after the last one (a pass forward for the ends, one back for the edges).
        following = dict.fromkeys(ids, 0)
        for chunk in chunks:
            for i, first in chunk.first_rows.items():
                if i in following:
                    following[i] = first + chunk.message_counts[i]
        at_edge: dict[int, dict[int, int]] = {len(chunks): dict(following)}
        for k in range(len(chunks) - 1, -1, -1):
            for i, first in chunks[k].first_rows.items():
                if i in following:
                    following[i] = first
            if k in edges:
                at_edge[k] = dict(following)
        starts = [at_edge[edge] for edge in edges]
        bounds = [{i: (a[i], b[i]) for i in ids} for a, b in zip(starts, starts[1:], strict=False)]
        if rows is not None:
            # A row range of its own (one channel): each part keeps its share of it.
            (i,) = ids
            lo, hi = rows
            clipped = [(max(lo, a), max(max(lo, a), min(hi, b))) for a, b in (p[i] for p in bounds)]
            bounds = [{i: r} for r in clipped if r[0] < r[1]]
            if len(bounds) <= 1:
                return []
        return bounds

    def _settle(
        self,
        errors: dict[str, CodecError],
        on_error: OnError,
        tables: dict[str, pyarrow.Table] | None,
    ) -> None:
        if not errors:
            return
        if on_error == "skip":
            for topic, error in errors.items():
                warnings.warn(f"skipped topic {topic!r}: {error}", RuntimeWarning, stacklevel=3)
            return
        first = next(iter(errors))
        raise TopicReadError(first, errors, tables) from errors[first]

    # ---- lifetime -----------------------------------------------------------------------------

    def close(self) -> None:
        for fetcher in list(self._prefetchers):
            fetcher.close()
        if self._bytes is not self._source:
            self._bytes.close()  # the fetched ends only; the source is closed below if ours
        if self._owned:
            self._source.close()
            self._owned = False

    def __enter__(self) -> McapFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __reduce__(self) -> Any:
        # The summary and the open source are this process's; a worker opens the file itself.
        raise TypeError(
            f"cannot pickle McapFile {self._source.name!r}: it holds an open source; pass the "
            "path or URL to the other process and call lorvex.open there"
        )

    def __repr__(self) -> str:
        return (
            f"<McapFile {self._source.name!r}: {len(self.channels)} channels, "
            f"{self.info.message_count} messages>"
        )


def open(
    source: Any,
    path: str | None = None,
    *,
    storage_options: dict[str, Any] | None = None,
    limits: DecodeLimits | None = None,
    recover: bool = True,
) -> McapFile:
    """Opens a recording and reads its summary.

    A recording whose summary does not locate its messages (its writer wrote none, or no chunk
    indexes, or crashed and left the file cut off) is read front to back instead, up to the first
    record that is incomplete or damaged; ``McapFile.indexed`` says which. When something was lost
    or damaged, ``McapFile.recovered`` is true and a warning goes to the ``lorvex`` logger.
    ``recover=False`` makes reading front to back an error instead. Bytes that do not begin with
    the MCAP magic (an empty file among them) are an error.

    ``source`` is a local path, an fsspec URL (with ``storage_options``), an fsspec,
    ``pyarrow.fs`` or obstore file system or store with ``path``, a buffer (``bytes``,
    ``memoryview``, ``mmap``), or a ``(read_bytes, size)`` pair.
    """
    src, owned = open_source(source, path, storage_options=storage_options)
    return McapFile(src, owned, limits, recover)
