"""``lorvex export``: one file per topic, Parquet, Arrow IPC or CSV, streamed batch by batch.

Nothing holds more than the batch in hand: each batch goes to its topic's writer as it comes
(a Parquet row group, an IPC record batch, CSV lines) and is dropped. Every file is written
under a temporary name in the output folder and renamed into place only once complete, so an
interrupted export leaves no half file where a finished one would be.
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import os
import re
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import click

import lorvex
from lorvex.cli.cli_common import (
    SOURCE_META,
    Selection,
    channel_batches,
    columns_option,
    expand_sources,
    fail,
    shown,
    sources_options,
    stderr_console,
    time_option,
    topics_option,
)
from lorvex.cli.cli_rows import cell, flat_names, reserved_names
from lorvex.sources import Source, open_source

if TYPE_CHECKING:
    import _csv
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq
    from rich.progress import Progress

_EXTENSIONS = {"parquet": ".parquet", "arrow": ".arrows", "feather": ".feather", "csv": ".csv"}
_COMPRESSIONS = {
    "parquet": ("zstd", "snappy", "none"),
    "arrow": ("zstd", "none"),
    "feather": ("zstd", "none"),
    "csv": ("zstd", "none"),
}
# Batches, and so row groups, of at most this many MiB: the reader's own default (256 MiB) is
# made for reads into memory, and an export holds a batch, the one the reader builds next and
# the encoder's buffers at once.
_BATCH_MIB = 64
_ENCODE_SLICE = 4 << 20
_DEFAULT_COMPRESSION = {"parquet": "zstd", "arrow": "zstd", "feather": "zstd", "csv": "none"}
# The --compression choices as each writer names them (None: no compression).
_PARQUET_CODECS: dict[str, Literal["zstd", "snappy", "none"]] = {
    "zstd": "zstd",
    "snappy": "snappy",
    "none": "none",
}
_IPC_CODECS: dict[str, Literal["zstd"] | None] = {"zstd": "zstd", "none": None}
_STREAM_CODECS: dict[str, Literal["zstd"] | None] = {"zstd": "zstd", "none": None}


# The longest file name an export writes, in bytes: well below the 255 of common file systems,
# leaving room for the hidden temporary name (".NAME.PID.partial") written first.
_NAME_BYTES = 120
# The name map written beside the files: which topic (and channel) each file holds.
NAME_MAP = "topics.json"


def file_stem(topic: str, limit: int = _NAME_BYTES) -> str:
    """A file name for a topic: ``/robot/imu`` becomes ``robot__imu``. Anything but letters,
    digits, ``.``, ``_`` and ``-`` becomes ``_`` (so no path separator or control character
    survives); a stem longer than ``limit`` bytes is cut and ends in a short hash of the whole
    topic, which keeps long topics that share a beginning apart."""
    stem = topic.strip("/").replace("/", "__")
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", stem).strip(".")
    if len(stem) > limit:
        digest = hashlib.sha256(topic.encode("utf-8", "surrogatepass")).hexdigest()[:12]
        stem = f"{stem[: limit - len(digest) - 1]}-{digest}"
    return stem or "topic"


def target_names(channels: Iterable[lorvex.Channel], fmt: str, compression: str) -> dict[int, str]:
    """Channel id to file name, unique even where topics map to one stem or share a topic."""
    extension = _EXTENSIONS[fmt] + (".zst" if fmt == "csv" and compression == "zstd" else "")
    stems: dict[str, list[lorvex.Channel]] = {}
    # Room for the extension and a "-<channel id>" suffix within the bound.
    limit = _NAME_BYTES - len(extension) - 11
    for channel in channels:
        stems.setdefault(file_stem(channel.topic, limit), []).append(channel)
    names: dict[int, str] = {}
    for stem, group in stems.items():
        for channel in group:
            suffix = f"-{channel.id}" if len(group) > 1 else ""
            names[channel.id] = f"{stem}{suffix}{extension}"
    return names


def file_metadata(channel: lorvex.Channel) -> dict[str, str]:
    """The key-value metadata every exported file carries about its channel."""
    out = {
        "topic": channel.topic,
        "channel_id": str(channel.id),
        "schema_name": channel.schema_name or "",
        "schema_encoding": channel.schema_encoding or "",
        "message_encoding": channel.message_encoding,
    }
    if channel.metadata:
        out["channel_metadata"] = json.dumps(dict(channel.metadata), sort_keys=True)
    try:
        out["schema"] = channel.schema_data.decode("utf-8")
    except UnicodeDecodeError:
        pass  # a binary schema (a protobuf descriptor set) stays in the recording
    return out


def _without_empty(t: pa.DataType) -> pa.DataType | None:
    """The type with every struct that has no fields left out (Parquet cannot store one), or
    ``None`` when nothing remains. Such a struct holds no values, only its presence."""
    import pyarrow as pa

    if isinstance(t, pa.StructType):
        kept = []
        for f in t:
            inner = _without_empty(f.type)
            if inner:
                kept.append(f.with_type(inner))
        return pa.struct(kept) if kept else None
    if isinstance(t, (pa.ListType, pa.LargeListType, pa.FixedSizeListType)):
        inner = _without_empty(t.value_type)
        if inner is None:
            return None
        if inner != t.value_type:
            raise fail(
                f"parquet cannot hold {t} (a struct with no fields inside a list); "
                "export it as feather or arrow, or leave it out with --columns"
            )
        return t
    return t


def _empty_struct_plan(schema: pa.Schema) -> tuple[pa.Schema, list[str]]:
    """(schema Parquet can store, dotted names of the fields left out)."""
    import pyarrow as pa

    fields: list[pa.Field[Any]] = []
    dropped: list[str] = []

    def gone(prefix: str, old: pa.DataType, new: pa.DataType | None) -> None:
        if new is None:
            dropped.append(prefix)
        elif isinstance(old, pa.StructType) and isinstance(new, pa.StructType):
            names = {f.name for f in new}
            for child in old:
                gone(
                    f"{prefix}.{child.name}",
                    child.type,
                    new.field(child.name).type if child.name in names else None,
                )

    for field in schema:
        new = _without_empty(field.type)
        gone(field.name, field.type, new)
        if new is not None:
            fields.append(field.with_type(new))
    metadata: dict[bytes | str, bytes | str] | None = (
        {k: v for k, v in schema.metadata.items()} if schema.metadata is not None else None
    )
    return pa.schema(fields, metadata=metadata), dropped


def _conform(array: pa.Array[Any], t: pa.DataType) -> pa.Array[Any]:
    """The array rebuilt to type ``t``, the same type with empty structs left out."""
    import pyarrow as pa

    if array.type == t or not isinstance(array, pa.StructArray) or not isinstance(t, pa.StructType):
        return array
    children = [_conform(array.field(f.name), f.type) for f in t]
    mask = array.is_null() if array.null_count else None
    return pa.StructArray.from_arrays(children, fields=list(t), mask=mask)


def _process_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OSError, OverflowError):
        return False  # alive under another user, or not ours to judge
    return False


def _remove_stale_partials(path: Path) -> None:
    """Removes the temporary files of ``path`` that an export killed outright (SIGKILL, a lost
    machine) left behind, those whose process is gone. A live export's file stays."""
    prefix, suffix = f".{path.name}.", ".partial"
    try:
        entries = list(path.parent.iterdir())
    except OSError:
        return
    for entry in entries:
        pid = entry.name[len(prefix) : -len(suffix)]
        if not (entry.name.startswith(prefix) and entry.name.endswith(suffix) and pid.isdigit()):
            continue
        if int(pid) != os.getpid() and _process_gone(int(pid)):
            with contextlib.suppress(FileNotFoundError):
                entry.unlink()


def write_name_map(output: Path, written: Iterable[tuple[lorvex.Channel, Path]]) -> None:
    """Adds the exported files to the name map in ``output`` (``topics.json``: a list of
    ``{"file", "topic", "channel_id"}``, by file name), keeping the entries of other files an
    earlier export wrote there. File names are cut and hashed; the map gives the exact topics."""
    path = output / NAME_MAP
    entries: dict[str, dict[str, Any]] = {}
    with contextlib.suppress(OSError, ValueError, TypeError, KeyError):
        entries = {e["file"]: e for e in json.loads(path.read_text(encoding="utf-8"))}
    for channel, file in written:
        entries[file.name] = {"file": file.name, "topic": channel.topic, "channel_id": channel.id}
    temporary = path.with_name(f".{NAME_MAP}.{os.getpid()}.partial")
    temporary.write_text(
        json.dumps([entries[name] for name in sorted(entries)], indent=2, ensure_ascii=False),
        encoding="utf-8",
    )
    os.replace(temporary, path)


class _Writer:
    """One topic's file: opened on a temporary name, renamed into place by ``commit``."""

    def __init__(
        self, fmt: str, compression: str, path: Path, schema: pa.Schema, channel: lorvex.Channel
    ):
        self.path = path
        self.channel_id = channel.id
        self.temporary = path.with_name(f".{path.name}.{os.getpid()}.partial")
        self.rows = 0
        self._fmt = fmt
        merged: dict[bytes | str, bytes | str] = {k: v for k, v in (schema.metadata or {}).items()}
        merged.update({k.encode(): v.encode() for k, v in file_metadata(channel).items()})
        self.schema = schema.with_metadata(merged)
        self.dropped: list[str] = []
        if fmt == "parquet":
            self.schema, self.dropped = _empty_struct_plan(self.schema)
        self._compression = compression
        # Set by open, one writer for the format.
        self._sink: pa.NativeFile | None = None
        self._parquet: pq.ParquetWriter | None = None
        self._ipc: pa.ipc.RecordBatchStreamWriter | pa.ipc.RecordBatchFileWriter | None = None
        self._text: io.TextIOWrapper[Any] | None = None
        self._csv: _csv.Writer | None = None
        self._names: list[str] | None = None

    def open(self) -> None:
        """Creates the temporary file; ``discard`` removes it however far this got."""
        import pyarrow as pa

        _remove_stale_partials(self.path)
        fmt, compression = self._fmt, self._compression
        sink = self._sink = pa.OSFile(str(self.temporary), "wb")
        if fmt == "parquet":
            import pyarrow.parquet as pq

            self._parquet = pq.ParquetWriter(
                sink, self.schema, compression=_PARQUET_CODECS[compression]
            )
        elif fmt in ("arrow", "feather"):
            options = pa.ipc.IpcWriteOptions(compression=_IPC_CODECS[compression])
            make = pa.ipc.new_stream if fmt == "arrow" else pa.ipc.new_file
            self._ipc = make(sink, self.schema, options=options)
        else:
            import csv
            import io

            codec = _STREAM_CODECS[compression]
            stream = pa.CompressedOutputStream(sink, codec) if codec else sink
            self._text = io.TextIOWrapper(stream, encoding="utf-8", newline="")
            self._csv = csv.writer(self._text, lineterminator="\n")

    def write(self, batch: pa.RecordBatch) -> None:
        self.rows += batch.num_rows
        if self._csv is not None:
            self._write_csv(self._csv, batch)
        elif self._parquet is not None:
            import pyarrow as pa

            if self.dropped:
                batch = pa.RecordBatch.from_arrays(
                    [_conform(batch.column(f.name), f.type) for f in self.schema],
                    schema=self.schema,
                )
            batch = batch.replace_schema_metadata(self.schema.metadata)
            # One row group per batch: the reader's batches are the file's natural units. The
            # encoder works one table chunk at a time, so handing it the batch in slices bounds
            # its buffers (levels, values widened to the Parquet type) by the slice.
            step = max(1, batch.num_rows * _ENCODE_SLICE // max(batch.nbytes, 1))
            slices = [batch.slice(i, step) for i in range(0, batch.num_rows, step)] or [batch]
            self._parquet.write_table(
                pa.Table.from_batches(slices, schema=self.schema),
                row_group_size=max(batch.num_rows, 1),
            )
        elif self._ipc is not None:
            self._ipc.write_batch(batch.replace_schema_metadata(self.schema.metadata))
        else:
            raise ValueError(f"{self.temporary}: written before it was opened")

    def _write_csv(self, writer: _csv.Writer, batch: pa.RecordBatch) -> None:
        from lorvex.cli.cli_rows import flat_columns, timestamp_column

        columns = flat_columns(batch)
        if self._names is None:
            self._names = list(columns)
            writer.writerow([*reserved_names(self._names, ("timestamp",)), *self._names])
        ts = batch.column(timestamp_column(batch.schema)).to_pylist()
        cells = [[cell(v) for v in columns[name]] for name in self._names]
        writer.writerows([t, *row] for t, *row in zip(ts, *cells, strict=True))

    @property
    def written(self) -> int:
        if self._sink is None:
            return 0
        try:
            return self._sink.tell()
        except (OSError, ValueError):
            return 0

    def commit(self) -> None:
        if self._csv is not None and self._text is not None:
            if self._names is None:  # no rows: still a header
                names = flat_names(self.schema)
                self._csv.writerow([*reserved_names(names, ("timestamp",)), *names])
            self._text.close()  # closes the compressed stream and the file under it
        else:
            writer = self._parquet or self._ipc
            if writer is None or self._sink is None:
                raise ValueError(f"{self.temporary}: committed before it was opened")
            writer.close()
            self._sink.close()
        os.replace(self.temporary, self.path)

    def discard(self) -> None:
        for stream in (self._text, self._parquet, self._ipc, self._sink):
            try:
                if stream is not None:
                    stream.close()
            except Exception:  # noqa: BLE001 - already failing; the file goes anyway
                pass
        try:
            self.temporary.unlink()
        except FileNotFoundError:
            pass


class _CountingSource(Source):
    """A recording's source that counts the bytes read through it, for the progress bar: reads
    fetch whole chunks as they go, so the count moves while a large batch is still filling."""

    def __init__(self, inner: Source, on_read: Callable[[int], None] | None = None) -> None:
        super().__init__(inner.name, inner.size)
        self.remote = inner.remote
        self.inner = inner
        self.bytes_read = 0
        self.on_read = on_read

    def read_bytes(self, offset: int, length: int) -> bytes:
        data = self.inner.read_bytes(offset, length)
        self.bytes_read += len(data)
        if self.on_read is not None:
            self.on_read(self.bytes_read)
        return data

    def close(self) -> None:
        self.inner.close()


def _progress() -> Progress:
    from rich.progress import BarColumn, DownloadColumn, Progress, TextColumn, TimeElapsedColumn

    console = stderr_console()
    return Progress(
        TextColumn("{task.description}"),
        BarColumn(),
        DownloadColumn(binary_units=True),
        TextColumn("read, {task.fields[rows]:,} rows,"),
        TextColumn("{task.fields[written]} written"),
        TimeElapsedColumn(),
        console=console,
        disable=not console.is_terminal,
        transient=False,
    )


def _mib(n: int) -> str:
    return f"{n / (1 << 20):,.1f} MiB"


def output_folders(paths: list[str], output: Path) -> dict[str, Path]:
    """The folder each recording's files go to: ``output`` itself for one recording; for
    several, a folder in it per recording named after the file (``runs/a.mcap`` to
    ``output/a``), with ``-2``, ``-3`` ... where names repeat."""
    if len(paths) == 1:
        return {paths[0]: output}
    folders: dict[str, Path] = {}
    taken: set[str] = set()
    for path in paths:
        name = path.rstrip("/").rsplit("/", 1)[-1]
        stem = file_stem(name[: -len(".mcap")] if name.lower().endswith(".mcap") else name)
        unique, n = stem, 1
        while unique in taken:
            n += 1
            unique = f"{stem}-{n}"
        taken.add(unique)
        folders[path] = output / unique
    return folders


@click.command(
    epilog="Examples:\n\n\b\n  lorvex export run.mcap -o out/\n  lorvex export run.mcap "
    "-o out/ -t /imu -t /odom --format feather --start +10 --end +20\n  lorvex export "
    "'runs/*.mcap' -o out/ -t /imu"
)
@sources_options
@click.option(
    "--output",
    "-o",
    "output",
    required=True,
    metavar="DIR",
    type=click.Path(file_okay=False, path_type=Path),
    help="The folder for the files (made when missing).",
)
@topics_option
@columns_option
@time_option("--start", "The first log time to export")
@time_option("--end", "The last log time to export (inclusive)")
@click.option(
    "--format",
    "fmt",
    type=click.Choice(list(_EXTENSIONS)),
    default="parquet",
    show_default=True,
    help="parquet; arrow (IPC stream); feather (IPC file); csv.",
)
@click.option(
    "--compression",
    type=click.Choice(["zstd", "snappy", "none"]),
    help="Compression of the files. Default: zstd, none for csv. snappy is for parquet only.",
)
@click.option("--force", is_flag=True, help="Replace files that already exist.")
@click.option(
    "--order",
    type=click.Choice(["log_time", "file"]),
    default="log_time",
    show_default=True,
    help="log_time: each topic's rows in log-time order (ties in file order); file: as the "
    "file holds them.",
)
@click.option(
    "--batch-mib",
    type=click.IntRange(1, 256),
    default=_BATCH_MIB,
    show_default=True,
    help="The most bytes of one batch (and so one Parquet row group), in MiB.",
)
def export(
    sources: tuple[str, ...],
    storage_options: dict[str, Any],
    output: Path,
    topics: tuple[str, ...],
    columns: tuple[str, ...],
    start: str | None,
    end: str | None,
    fmt: str,
    compression: str | None,
    force: bool,
    order: str,
    batch_mib: int,
) -> None:
    """Write each topic of SOURCE... to its own file in DIR, streaming batch by batch.

    Files are named after their topics (/robot/imu becomes robot__imu.parquet) and carry the
    channel's topic, schema name, schema text and encodings as key-value metadata. Parquet row
    groups follow the read's batches.

    Several recordings (paths, URLs or globs such as 'runs/*.mcap') each get a folder of their
    own in DIR, named after the file (runs/a.mcap exports to DIR/a/, with -2, -3, ... added
    where names repeat), holding that recording's files and topics.json. Every recording must
    hold the topics asked for with --topics; +SECONDS times count from each one's start.

    A topic lorvex cannot decode (no schema, or an encoding it has no decoder for) is exported
    raw, with a warning: columns log_time, publish_time, sequence and data, the payload bytes as
    recorded (binary in parquet, arrow and feather; base64 text in csv, as every bytes field).
    """
    compression = compression or _DEFAULT_COMPRESSION[fmt]
    if compression not in _COMPRESSIONS[fmt]:
        raise click.BadParameter(
            f"{fmt} files take {' or '.join(_COMPRESSIONS[fmt])}, not {compression}",
            param_hint="--compression",
        )
    paths = expand_sources(sources, storage_options)
    folders = output_folders(paths, output)
    done: list[_Writer] = []
    with _progress() as progress:
        for path in paths:
            done += _export_one(
                path,
                storage_options,
                folders[path],
                progress,
                _Choice(topics, columns, start, end, fmt, compression, force, batch_mib, order),
            )
    console = stderr_console()
    if not console.is_terminal:
        for writer in done:
            click.echo(
                f"{writer.path}: {writer.rows:,} rows, {_mib(writer.path.stat().st_size)}", err=True
            )


@dataclasses.dataclass(frozen=True)
class _Choice:
    """What the command line asks of every recording."""

    topics: tuple[str, ...]
    columns: tuple[str, ...]
    start: str | None
    end: str | None
    fmt: str
    compression: str
    force: bool
    batch_mib: int
    order: str


def _export_one(
    path: str,
    storage_options: dict[str, Any],
    output: Path,
    progress: Progress,
    choice: _Choice,
) -> list[_Writer]:
    """Exports one recording into ``output``; the writers of the files it wrote."""
    fmt, compression = choice.fmt, choice.compression
    source = open_source(path, storage_options=storage_options or None)[0]
    # Errors from here on are about this file.
    click.get_current_context().meta[SOURCE_META] = path
    counting = _CountingSource(source)
    # The source is ours to close: lorvex.open leaves a Source it is handed open.
    with contextlib.closing(counting), lorvex.open(counting) as recording:
        opened = counting.bytes_read  # the summary, not progress of the export
        selection = Selection.of(
            recording, choice.topics, choice.columns, choice.start, choice.end, decode="auto"
        )
        selection.limits = lorvex.DecodeLimits(max_batch_bytes=choice.batch_mib << 20)
        selection.options = selection.options.replace(order=choice.order)
        names = target_names(selection.channels, fmt, compression)
        paths = {cid: output / name for cid, name in names.items()}
        existing = [str(p) for p in paths.values() if p.exists()]
        if existing and not choice.force:
            raise fail(
                f"{len(existing)} file(s) already exist, e.g. {existing[0]}; pass --force "
                "to replace them"
            )
        output.mkdir(parents=True, exist_ok=True)
        writers: dict[int, _Writer] = {}
        done: list[_Writer] = []
        wanted = {c.id for c in selection.channels}
        total = sum(c.length for c in recording.chunks if wanted.intersection(c.message_counts))
        task = progress.add_task(shown(path), total=total, rows=0, written=_mib(0))
        counting.on_read = lambda n: progress.update(task, completed=min(n - opened, total))
        try:
            # Every file is opened first, so a topic with no row in the window still gets
            # one, with the schema and no rows.
            for channel in selection.channels:
                schema = selection.schema(recording, channel)
                writer = _Writer(fmt, compression, paths[channel.id], schema, channel)
                writers[channel.id] = writer  # before the file exists, so it is cleaned up
                writer.open()
                if writer.dropped:
                    dropped = shown(", ".join(writer.dropped), markup=False)
                    progress.console.print(
                        f"{shown(channel.topic, markup=False)}: left out {dropped}: structs "
                        "with no fields, which parquet cannot store",
                        markup=False,
                        highlight=False,
                    )
            rows = 0
            for channel, batch in channel_batches(recording, selection, ordered=False):
                writer = writers[channel.id]
                writer.write(batch)
                rows += batch.num_rows
                written = sum(w.written for w in writers.values())
                progress.update(task, rows=rows, written=_mib(written))
                del batch  # before the reader builds the next one
            for channel in selection.channels:
                writer = writers[channel.id]
                writer.commit()
                del writers[channel.id]
                done.append(writer)
            size = sum(w.path.stat().st_size for w in done)
            progress.update(task, completed=total, written=_mib(size))
        finally:
            counting.on_read = None
            for writer in writers.values():
                writer.discard()
            if done:
                by_id = {c.id: c for c in selection.channels}
                write_name_map(output, ((by_id[w.channel_id], w.path) for w in done))
    return done
