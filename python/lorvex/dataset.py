"""Many recordings as one dataset: a plan of picklable fragments that engines schedule.

Planning reads each file's summary only (in parallel) and cuts every selected topic of every
file into fragments: one file, one channel, a row range aligned to chunk boundaries, sized by a
target row count. A fragment carries all its read needs (how to reach the bytes, never an open
handle; the file's summary bytes; its chunk ranges, row count and size estimate; the dataset's
Arrow schema), so ``fragment.read()`` works in any process and asks the source for its own
chunks only.

Across files a topic's schemas must be equal or unify by field name (a field one file lacks reads
as null there, also when ``columns`` names it); anything else is an error naming two files that
disagree. Multi-file reads add a ``_file`` column (dictionary-encoded) beside ``_row`` and the
timestamp. A ``time_window`` of durations counts from each file's own start.

With ``on_error="skip"`` a file that cannot be read is left out of the dataset, named in a
``RuntimeWarning``: one whose summary fails at planning, and one whose fragment fails while it is
read (that fragment then gives no rows). ``on_damage="skip"`` reads around damaged chunks inside
each file.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import glob as globmodule
import os
import warnings
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any

from lorvex import _native, damage
from lorvex._native import DecodeLimits
from lorvex.file import Channel, Chunk, McapFile
from lorvex.file import open as open_recording
from lorvex.flatten import flatten_schema, flatten_table
from lorvex.options import (
    ColumnsLike,
    Decode,
    Order,
    ReadOptions,
    TimestampLike,
    WindowLike,
    read_options,
)
from lorvex.reserved_columns import row_number_column, timestamp_column
from lorvex.sources import Source, open_source
from lorvex.time_order import order_table

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["FragmentReadError", "Fragment", "Plan", "SourceSpec", "plan_fragments"]

DEFAULT_TARGET_ROWS = 200_000
FILE_COLUMN = "_file"


class FragmentReadError(ValueError):
    """A fragment failed to read; the message names the file and topic, then the cause's text."""


@dataclasses.dataclass(frozen=True)
class SourceSpec:
    """How to reach one recording from any process: a path, a URL, a picklable file system or
    store with a path, or the bytes themselves."""

    kind: str  # "path", "url", "filesystem" or "bytes"
    path: str | None = None
    filesystem: Any = None
    storage_options: dict[str, Any] | None = None
    data: bytes | None = dataclasses.field(default=None, repr=False)

    @property
    def label(self) -> str:
        if self.kind == "bytes":
            return f"<{len(self.data or b'')} bytes>"
        return self.path or "?"

    def open(self) -> Source:
        if self.kind == "path":
            return open_source(self.path)[0]
        if self.kind == "url":
            return open_source(self.path, storage_options=self.storage_options)[0]
        if self.kind == "filesystem":
            return open_source(self.filesystem, self.path)[0]
        return open_source(self.data)[0]


def _is_url(text: str) -> bool:
    return "://" in text


def describe_sources(
    sources: Any, *, filesystem: Any = None, storage_options: dict[str, Any] | None = None
) -> list[SourceSpec]:
    """Expands paths, globs and URLs (or paths on `filesystem`) into one SourceSpec per file."""
    if isinstance(sources, (str, os.PathLike, bytes, bytearray, memoryview)):
        sources = [sources]
    specs: list[SourceSpec] = []
    for item in sources:
        if isinstance(item, (bytes, bytearray, memoryview)):
            specs.append(SourceSpec("bytes", data=bytes(item)))
            continue
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(
                f"a dataset's sources are paths, globs, URLs or buffers, not {type(item).__name__}"
            )
        text = os.fspath(item)
        if filesystem is not None:
            paths = (
                filesystem.glob(text)
                if _has_magic(text) and hasattr(filesystem, "glob")
                else [text]
            )
            specs += [SourceSpec("filesystem", p, filesystem=filesystem) for p in sorted(paths)]
        elif _is_url(text):
            if _has_magic(text):
                try:
                    import fsspec.core
                except ImportError:
                    raise ImportError(
                        "globbing URLs needs fsspec; install it with "
                        "`pip install 'orvane-lorvex[fsspec]'`"
                    ) from None
                fs, pattern = fsspec.core.url_to_fs(text, **(storage_options or {}))
                specs += [
                    SourceSpec("url", fs.unstrip_protocol(p), storage_options=storage_options)
                    for p in sorted(fs.glob(pattern))
                ]
            else:
                specs.append(SourceSpec("url", text, storage_options=storage_options))
        elif _has_magic(text):
            specs += [SourceSpec("path", p) for p in sorted(globmodule.glob(text))]
        else:
            specs.append(SourceSpec("path", text))
    if not specs:
        raise FileNotFoundError(f"no recording matches {sources!r}")
    return specs


def _has_magic(text: str) -> bool:
    return any(c in text for c in "*?[")


class _Recorder:
    """read_bytes that keeps every answer, so a task can read the summary again from memory."""

    def __init__(self, source: Source) -> None:
        self.source = source
        self.parts: list[tuple[int, bytes]] = []

    def __call__(self, offset: int, length: int) -> bytes:
        data = self.source.read_bytes(offset, length)
        self.parts.append((offset, data))
        return data


def _replay(parts: Iterable[tuple[int, bytes]]) -> Callable[[int, int], bytes]:
    answers = {(offset, len(data)): data for offset, data in parts}

    def read_bytes(offset: int, length: int) -> bytes:
        try:
            return answers[(offset, length)]
        except KeyError:
            raise RuntimeError(
                f"the recorded summary holds no answer for {length} bytes at {offset}"
            ) from None

    return read_bytes


@dataclasses.dataclass
class Fragment:
    """One file's channel, a row range aligned to chunk boundaries: one read task."""

    source: SourceSpec
    file_size: int
    summary_parts: tuple[tuple[int, bytes], ...] = dataclasses.field(repr=False)
    topic: str = ""
    channel_id: int = 0
    rows: tuple[int, int] = (0, 0)  # half-open row numbers of the channel
    chunk_ranges: tuple[tuple[int, int], ...] = dataclasses.field(default=(), repr=False)
    num_rows: int = 0  # exact without a time window, an upper bound with one
    size_bytes: int = 0  # estimate of the table it reads
    schema: Any = dataclasses.field(default=None, repr=False)  # the dataset's pyarrow.Schema
    options: ReadOptions = dataclasses.field(default_factory=ReadOptions, repr=False)
    file_column: bool = False
    row_offset: int = 0  # the fragment's first position in the whole dataset
    # The payloads the file's channel, when it has no schema, inferred its columns from at
    # listing time, so every fragment lays out the same columns.
    inference_sample: tuple[bytes, ...] | None = dataclasses.field(default=None, repr=False)

    def read(self) -> pyarrow.Table:
        """The fragment's rows as a ``pyarrow.Table`` of the dataset's schema; none, with a
        warning naming the file, when it fails under ``on_error="skip"``."""
        try:
            return self._read()
        except (_native.CodecError, OSError) as e:
            text = (
                f"{self.source.label}, topic {self.topic!r}, rows {self.rows[0]}..{self.rows[1]}: "
                f"{e}"
            )
            if self.options.on_error == "skip":
                warnings.warn(f"skipped {text}", RuntimeWarning, stacklevel=2)
                empty: pyarrow.Table = self.schema.empty_table()
                return empty
            raise FragmentReadError(text) from e

    def _read(self) -> pyarrow.Table:
        import pyarrow as pa

        opts = self.options
        summary = _native.read_summary(
            _replay(self.summary_parts), self.file_size, limits=opts.limits
        )
        source = self.source.open()
        try:
            request = opts.request(
                self.channel_id,
                self.topic,
                rows=self.rows,
                inference_sample=self.inference_sample,
            )
            with summary.open(source.read_bytes, request) as cursor:
                table = cursor.to_record_batch_reader().read_all()
                skipped = damage.collect(cursor.skipped_chunks, [self.topic])
            damage.warn(self.source.label, skipped, stacklevel=3)
            if opts.order == "log_time" and table.num_rows > 1:
                table = self._in_time_order(summary, source, table)
        finally:
            source.close()
        return self._conform(flatten_table(table) if opts.flatten else table, pa)

    def _in_time_order(
        self, summary: _native.McapSummary, source: Source, table: pyarrow.Table
    ) -> pyarrow.Table:
        opts = self.options
        if opts.timestamp == "log_time":
            return order_table(table, table.column(timestamp_column(table.schema)))
        # The log times from a raw read of the same rows, matched by row number.
        import pyarrow.compute as pc

        raw = opts.replace(
            decode=False,
            timestamp="log_time",
            timestamp_unit=None,
            columns=["sequence"],
            exclude=None,
            time_window=None,
        ).request(self.channel_id, self.topic, rows=self.rows)
        with summary.open(source.read_bytes, raw) as cursor:
            times = cursor.to_record_batch_reader().read_all()
        found = pc.index_in(
            table.column(row_number_column(table.schema)),
            value_set=times.column(row_number_column(times.schema)).combine_chunks(),
        )
        return order_table(table, times.column(timestamp_column(times.schema)).take(found))

    def _conform(self, table: pyarrow.Table, pa: Any) -> pyarrow.Table:
        """Lays the table out as the dataset's schema: fields this file lacks as nulls, the
        `_file` column when asked for."""
        columns = []
        for field in self.schema:
            if field.name == FILE_COLUMN and self.file_column:
                labels = pa.array([self.source.label], pa.string())
                indices = pa.array([0] * table.num_rows, pa.int32())
                columns.append(pa.DictionaryArray.from_arrays(indices, labels))
            elif field.name in table.column_names:
                column = table.column(field.name)
                columns.append(column if column.type == field.type else column.cast(field.type))
            else:
                columns.append(pa.nulls(table.num_rows, field.type))
        conformed: pyarrow.Table = pa.Table.from_arrays(columns, schema=self.schema)
        return conformed


@dataclasses.dataclass
class Plan:
    """Fragments and the unified Arrow schema of each selected topic."""

    fragments: dict[str, list[Fragment]]
    schemas: dict[str, pyarrow.Schema]
    # topic -> the columns some file of it lacks, which read as nulls there
    partial: dict[str, frozenset[str]] = dataclasses.field(default_factory=dict)

    def num_rows(self, topic: str) -> int:
        return sum(f.num_rows for f in self.fragments[topic])


@dataclasses.dataclass
class _FileListing:
    spec: SourceSpec
    size: int
    parts: tuple[tuple[int, bytes], ...]
    # topic -> (Channel, its chunks) for the selected topics the file has
    channels: dict[str, tuple[Channel, tuple[Chunk, ...]]]
    schemas: dict[str, pyarrow.Schema]  # topic -> the schema of a read
    # topic -> the options of its fragments: under decode="auto", decode=True or False as the
    # file's channel decodes or not, so every fragment of the file reads it the same way; the
    # time window made absolute from the file's start; the columns the file has.
    options: dict[str, ReadOptions]
    # topic -> the asked-for column paths the file's channel lacks (read as nulls)
    absent: dict[str, tuple[tuple[str, ...], ...]] = dataclasses.field(default_factory=dict)
    # topic -> the payloads a channel without a schema inferred its columns from
    samples: dict[str, tuple[bytes, ...]] = dataclasses.field(default_factory=dict)


def _has_path(schema: pyarrow.Schema, path: tuple[str, ...]) -> bool:
    """Whether a read's schema has the field a projection path names, through structs and the
    items of lists."""
    import pyarrow as pa

    index = schema.get_field_index(path[0])
    if index < 0:
        return False
    t = schema.field(index).type
    for name in path[1:]:
        while pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
            t = t.value_type
        if not pa.types.is_struct(t) or t.get_field_index(name) < 0:
            return False
        t = t.field(t.get_field_index(name)).type
    return True


def _projection_failed(error: _native.CodecError) -> bool:
    return error.code is not None and error.code.value == "invalid_projection"


def _narrowed(
    f: McapFile, channel: Channel, topic: str, options: ReadOptions, raw: frozenset[int]
) -> tuple[ReadOptions, tuple[tuple[str, ...], ...]]:
    """The options of a file whose channel lacks fields that ``columns`` or ``exclude`` name
    (older files of a topic whose schema gained fields): those paths left out of its reads, and
    the ``columns`` paths it lacks (which read as nulls there)."""
    full = options.replace(columns=None, exclude=None, prefetch=False)
    with f._open(channel, full, None, raw) as cursor:
        schema = cursor.schema
    include, drop = options.columns_of(topic), options.exclude_of(topic)
    absent = tuple(p for p in include or () if not _has_path(schema, p))
    kept = None if include is None else [list(p) for p in include if _has_path(schema, p)]
    dropped = None if drop is None else [list(p) for p in drop if _has_path(schema, p)]
    return options.replace(columns=kept, exclude=dropped or None), absent


def _list_file(spec: SourceSpec, topics: Sequence[str], options: ReadOptions) -> _FileListing:
    source = spec.open()
    recorder = _Recorder(source)
    try:
        try:
            # Fragments replay the recorded summary bytes, which a recovered file does not have.
            with open_recording((recorder, source.size), limits=options.limits, recover=False) as f:
                channels, schemas, settled, absent, samples = {}, {}, {}, {}, {}
                resolved = f._resolved(options)
                for topic in topics:
                    if not f.channels_on(topic):
                        continue
                    channel = f.channel(topic)  # refuses a topic on several channels
                    channels[topic] = (channel, f.chunks_of(channel.id))
                    raw = f._raw_channels([channel], resolved)
                    mine = (
                        resolved.replace(decode=not raw) if resolved.decode == "auto" else resolved
                    )
                    try:
                        with f._open(channel, mine.replace(prefetch=False), None, raw) as cursor:
                            schemas[topic] = cursor.schema
                    except _native.CodecError as error:
                        if not _projection_failed(error):
                            raise
                        mine, absent[topic] = _narrowed(f, channel, topic, mine, raw)
                        if not absent[topic] and mine == resolved:
                            raise
                        with f._open(channel, mine.replace(prefetch=False), None, raw) as cursor:
                            schemas[topic] = cursor.schema
                    if (channel.id, mine.infer) in f._samples:
                        samples[topic] = tuple(f._samples[(channel.id, mine.infer)])
                    if mine.flatten:
                        schemas[topic] = flatten_schema(schemas[topic])
                    settled[topic] = mine
        except (_native.CodecError, ValueError) as e:
            raise FragmentReadError(f"{spec.label}: {e}") from e
    finally:
        source.close()
    return _FileListing(
        spec, source.size, tuple(recorder.parts), channels, schemas, settled, absent, samples
    )


def _unify(topic: str, listings: list[_FileListing], file_column: bool) -> pyarrow.Schema:
    import pyarrow as pa

    holders = [listing for listing in listings if topic in listing.schemas]
    schemas = [holder.schemas[topic] for holder in holders]
    try:
        unified = pa.unify_schemas(schemas)
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        first = holders[0]
        for other in holders[1:]:
            try:
                pa.unify_schemas([first.schemas[topic], other.schemas[topic]])
            except (pa.ArrowInvalid, pa.ArrowTypeError):
                raise ValueError(
                    f"topic {topic!r}: the schemas of {first.spec.label} and "
                    f"{other.spec.label} do not unify: {e}"
                ) from e
        raise ValueError(f"topic {topic!r}: the files' schemas do not unify: {e}") from e
    if file_column:
        unified = unified.insert(
            0, pa.field(FILE_COLUMN, pa.dictionary(pa.int32(), pa.string()), nullable=False)
        )
    return unified


def _time_cuts(chunks: Sequence[Chunk]) -> list[bool]:
    """Per chunk (in file order): whether every chunk after it starts at or after the latest end
    of it and those before it, so the rows up to it precede the rest in log-time order."""
    later = [1 << 64] * (len(chunks) + 1)
    for k in range(len(chunks) - 1, -1, -1):
        later[k] = min(chunks[k].message_start_time, later[k + 1])
    cuts = []
    latest = 0
    for k, chunk in enumerate(chunks):
        latest = max(latest, chunk.message_end_time)
        cuts.append(latest <= later[k + 1])
    return cuts


def _overlaps(chunk: Chunk, options: ReadOptions) -> bool:
    window = options.time_window
    if window is None or options.timestamp != "log_time":
        return True
    start, end = window
    return not (
        (isinstance(start, int) and chunk.message_end_time < start)
        or (isinstance(end, int) and end < chunk.message_start_time)
    )


def plan_fragments(
    sources: Any,
    *,
    topics: Sequence[str] | str,
    columns: ColumnsLike = None,
    exclude: ColumnsLike = None,
    time_window: WindowLike | None = None,
    timestamp: TimestampLike | None = None,
    target_rows: int = DEFAULT_TARGET_ROWS,
    filesystem: Any = None,
    storage_options: dict[str, Any] | None = None,
    file_column: bool | None = None,
    limits: DecodeLimits | None = None,
    max_workers: int = 8,
    decode: Decode | None = None,
    flatten: bool | None = None,
    order: Order | None = None,
    options: ReadOptions | None = None,
) -> Plan:
    """Reads every file's summary (in parallel) and cuts the selected topics into fragments of
    about ``target_rows`` rows, each a whole number of chunks (in log-time order, the default,
    chunks that overlap in time stay in one fragment, which reads its rows sorted). The read
    options are :class:`ReadOptions`' (or ``options``); a row range is the fragments' own."""
    if isinstance(topics, str):
        topics = [topics]
    topics = list(dict.fromkeys(topics))
    if target_rows <= 0:
        raise ValueError("target_rows must be positive")
    opts = read_options(
        options,
        columns=columns,
        exclude=exclude,
        time_window=time_window,
        timestamp=timestamp,
        limits=limits,
        decode=decode,
        flatten=flatten,
        order=order,
    )
    if opts.rows is not None:
        raise ValueError(
            "a dataset's fragments pick their own row ranges; rows is not an option "
            "of a dataset read"
        )
    specs = describe_sources(sources, filesystem=filesystem, storage_options=storage_options)

    def listing(spec: SourceSpec) -> _FileListing | FragmentReadError:
        try:
            return _list_file(spec, topics, opts)
        except FragmentReadError as e:
            if opts.on_error != "skip":
                raise
            return e

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(max_workers, len(specs))) as pool:
        listed = list(pool.map(listing, specs))
    listings = [item for item in listed if isinstance(item, _FileListing)]
    left_out = [item for item in listed if isinstance(item, FragmentReadError)]
    if left_out:
        warnings.warn(
            f"skipped {len(left_out)} of {len(specs)} recording(s) that cannot be read: "
            + "; ".join(str(e) for e in left_out),
            RuntimeWarning,
            stacklevel=2,
        )
    if not listings:
        raise FragmentReadError(f"none of the {len(specs)} recording(s) can be read") from (
            left_out[0] if left_out else None
        )
    if file_column is None:
        file_column = len(specs) > 1

    fragments: dict[str, list[Fragment]] = {}
    schemas: dict[str, pyarrow.Schema] = {}
    partial: dict[str, frozenset[str]] = {}
    for topic in topics:
        holders = [listing for listing in listings if topic in listing.channels]
        if not holders:
            raise ValueError(f"no recording of the {len(specs)} holds topic {topic!r}")
        nowhere = set.intersection(*(set(h.absent.get(topic, ())) for h in holders))
        if nowhere:
            names = ", ".join(sorted(".".join(p) for p in nowhere))
            raise ValueError(
                f"topic {topic!r}: no recording of the {len(holders)} holding it has the "
                f"field(s) {names} (invalid_projection)"
            )
        schema = schemas[topic] = _unify(topic, listings, file_column)
        partial[topic] = frozenset(
            name
            for name in schema.names
            if name != FILE_COLUMN and any(name not in h.schemas[topic].names for h in holders)
        )
        fragments[topic] = _cut(topic, listings, schema, opts, file_column, target_rows)
    return Plan(fragments, schemas, partial)


def _cut(
    topic: str,
    listings: list[_FileListing],
    schema: pyarrow.Schema,
    options: ReadOptions,
    file_column: bool,
    target_rows: int,
) -> list[Fragment]:
    """The fragments of one topic over every file holding it: runs of whole chunks of about
    `target_rows` rows, numbered as the core numbers the channel's rows."""
    out: list[Fragment] = []
    offset = 0  # the next fragment's first position in the whole dataset
    for listing in listings:
        if topic not in listing.channels:
            continue
        channel, chunks = listing.channels[topic]
        safe = _time_cuts(chunks) if options.order == "log_time" else None
        runs: list[list[Chunk]] = [[]]
        run_rows = 0
        mine = listing.options[topic]
        for k, chunk in enumerate(chunks):
            isolated = safe is None or ((k == 0 or safe[k - 1]) and safe[k])
            if not _overlaps(chunk, mine) and isolated:
                # A fragment's rows run through its chunks without a gap; the skipped chunk's
                # rows still take their positions. (One inside a group of chunks overlapping in
                # time stays in its run, which then sorts as one.)
                runs += [[chunk], []]
                run_rows = 0
                continue
            runs[-1].append(chunk)
            run_rows += chunk.message_counts[channel.id]
            # In log-time order a fragment ends only where no later chunk reaches back before
            # its rows, so each fragment sorts on its own.
            if run_rows >= target_rows and (safe is None or safe[k]):
                runs.append([])
                run_rows = 0
        for run in runs:
            rows = sum(c.message_counts[channel.id] for c in run)
            if run and _overlaps(run[0], mine):
                first = run[0].first_rows[channel.id]
                size = sum(
                    c.uncompressed_size
                    * c.message_counts[channel.id]
                    // max(1, sum(c.message_counts.values()))
                    for c in run
                )
                out.append(
                    Fragment(
                        listing.spec,
                        listing.size,
                        listing.parts,
                        topic,
                        channel.id,
                        (first, first + rows),
                        tuple((c.offset, c.length) for c in run),
                        rows,
                        size,
                        schema,
                        listing.options[topic],
                        file_column,
                        offset,
                        listing.samples.get(topic),
                    )
                )
            offset += rows
    return out
