"""``lorvex export``: one file per topic, Parquet, Arrow IPC or CSV, streamed batch by batch.

Nothing holds more than the batch in hand: each batch goes to its topic's writer as it comes
(a Parquet row group, an IPC record batch, CSV lines) and is dropped. Every file is written
under a temporary name in the output folder and renamed into place only once complete, so an
interrupted export leaves no half file where a finished one would be.
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path

import click

import lorvex
from lorvex.cli.cli_common import (Selection, channel_batches, columns_option, fail,
                                   open_recording, source_options, stderr_console, time_option,
                                   topics_option)
from lorvex.cli.cli_rows import cell, flat_names, reserved_names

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


def file_stem(topic: str) -> str:
    """A file name for a topic: ``/robot/imu`` becomes ``robot__imu``."""
    stem = topic.strip("/").replace("/", "__")
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", stem).strip(".")
    return stem or "topic"


def target_names(channels, fmt: str, compression: str) -> dict:
    """Channel id to file name, unique even where topics map to one stem or share a topic."""
    extension = _EXTENSIONS[fmt] + (".zst" if fmt == "csv" and compression == "zstd" else "")
    stems: dict[str, list] = {}
    for channel in channels:
        stems.setdefault(file_stem(channel.topic), []).append(channel)
    names = {}
    for stem, group in stems.items():
        for channel in group:
            suffix = f"-{channel.id}" if len(group) > 1 else ""
            names[channel.id] = f"{stem}{suffix}{extension}"
    return names


def file_metadata(channel) -> dict:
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


def _without_empty(t):
    """The type with every struct that has no fields left out (Parquet cannot store one), or
    ``None`` when nothing remains. Such a struct holds no values, only its presence."""
    import pyarrow as pa

    if pa.types.is_struct(t):
        kept = [f.with_type(_without_empty(f.type)) for f in t if _without_empty(f.type)]
        return pa.struct(kept) if kept else None
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        inner = _without_empty(t.value_type)
        if inner is None:
            return None
        if inner != t.value_type:
            raise fail(f"parquet cannot hold {t} (a struct with no fields inside a list); "
                       "export it as feather or arrow, or leave it out with --columns")
        return t
    return t


def _empty_struct_plan(schema):
    """(schema Parquet can store, dotted names of the fields left out)."""
    import pyarrow as pa

    fields, dropped = [], []

    def gone(prefix, old, new):
        if new is None:
            dropped.append(prefix)
        elif pa.types.is_struct(old):
            names = {f.name for f in new}
            for child in old:
                gone(f"{prefix}.{child.name}", child.type,
                     new.field(child.name).type if child.name in names else None)

    for field in schema:
        new = _without_empty(field.type)
        gone(field.name, field.type, new)
        if new is not None:
            fields.append(field.with_type(new))
    return pa.schema(fields, metadata=schema.metadata), dropped


def _conform(array, t):
    """The array rebuilt to type ``t``, the same type with empty structs left out."""
    import pyarrow as pa

    if array.type == t:
        return array
    children = [_conform(array.field(f.name), f.type) for f in t]
    mask = array.is_null() if array.null_count else None
    return pa.StructArray.from_arrays(children, fields=list(t), mask=mask)


class _Writer:
    """One topic's file: opened on a temporary name, renamed into place by ``commit``."""

    def __init__(self, fmt: str, compression: str, path: Path, schema, channel):
        self.path = path
        self.temporary = path.with_name(f".{path.name}.{os.getpid()}.partial")
        self.rows = 0
        self._fmt = fmt
        merged = dict(schema.metadata or {})
        merged.update({k.encode(): v.encode() for k, v in file_metadata(channel).items()})
        self.schema = schema.with_metadata(merged)
        codec = None if compression == "none" else compression
        self.dropped: list[str] = []
        if fmt == "parquet":
            self.schema, self.dropped = _empty_struct_plan(self.schema)
        self._codec = codec
        self._sink = self._writer = self._text = None

    def open(self) -> None:
        """Creates the temporary file; ``discard`` removes it however far this got."""
        import pyarrow as pa

        fmt, codec = self._fmt, self._codec
        self._sink = pa.OSFile(str(self.temporary), "wb")
        if fmt == "parquet":
            import pyarrow.parquet as pq

            self._writer = pq.ParquetWriter(self._sink, self.schema, compression=codec or "none")
        elif fmt in ("arrow", "feather"):
            options = pa.ipc.IpcWriteOptions(compression=codec)
            make = pa.ipc.new_stream if fmt == "arrow" else pa.ipc.new_file
            self._writer = make(self._sink, self.schema, options=options)
        else:
            import csv
            import io

            self._stream = pa.CompressedOutputStream(self._sink, codec) if codec else self._sink
            self._text = io.TextIOWrapper(self._stream, encoding="utf-8", newline="")
            self._writer = csv.writer(self._text, lineterminator="\n")
            self._names = None

    def write(self, batch) -> None:
        self.rows += batch.num_rows
        if self._fmt == "csv":
            self._write_csv(batch)
        elif self._fmt == "parquet":
            import pyarrow as pa

            if self.dropped:
                batch = pa.RecordBatch.from_arrays(
                    [_conform(batch.column(f.name), f.type) for f in self.schema],
                    schema=self.schema)
            batch = batch.replace_schema_metadata(self.schema.metadata)
            # One row group per batch: the reader's batches are the file's natural units. The
            # encoder works one table chunk at a time, so handing it the batch in slices bounds
            # its buffers (levels, values widened to the Parquet type) by the slice.
            step = max(1, batch.num_rows * _ENCODE_SLICE // max(batch.nbytes, 1))
            slices = [batch.slice(i, step) for i in range(0, batch.num_rows, step)] or [batch]
            self._writer.write_table(pa.Table.from_batches(slices, schema=self.schema),
                                     row_group_size=max(batch.num_rows, 1))
        else:
            self._writer.write_batch(batch.replace_schema_metadata(self.schema.metadata))

    def _write_csv(self, batch) -> None:
        from lorvex.cli.cli_rows import flat_columns, timestamp_column

        columns = flat_columns(batch)
        if self._names is None:
            self._names = list(columns)
            self._writer.writerow([*reserved_names(self._names, ("timestamp",)), *self._names])
        ts = batch.column(timestamp_column(batch.schema)).to_pylist()
        cells = [[cell(v) for v in columns[name]] for name in self._names]
        self._writer.writerows([t, *row] for t, *row in zip(ts, *cells))

    @property
    def written(self) -> int:
        try:
            return self._sink.tell()
        except (OSError, ValueError):
            return 0

    def commit(self) -> None:
        if self._fmt == "csv":
            if self._names is None:  # no rows: still a header
                names = flat_names(self.schema)
                self._writer.writerow([*reserved_names(names, ("timestamp",)), *names])
            self._text.close()  # closes the compressed stream and the file under it
        else:
            self._writer.close()
            self._sink.close()
        os.replace(self.temporary, self.path)

    def discard(self) -> None:
        for stream in (self._text, self._writer, self._sink):
            try:
                getattr(stream, "close", lambda: None)()
            except Exception:  # noqa: BLE001 - already failing; the file goes anyway
                pass
        try:
            self.temporary.unlink()
        except FileNotFoundError:
            pass


def _progress(channels):
    from rich.progress import (BarColumn, MofNCompleteColumn, Progress, TextColumn,
                               TimeElapsedColumn)

    console = stderr_console()
    return Progress(
        TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
        TextColumn("rows"), TextColumn("{task.fields[written]}"), TimeElapsedColumn(),
        console=console, disable=not console.is_terminal, transient=False)


def _mib(n: int) -> str:
    return f"{n / (1 << 20):,.1f} MiB"


@click.command(epilog="Examples:\n\n\b\n  lorvex export run.mcap -o out/\n  lorvex export run.mcap "
               "-o out/ -t /imu -t /odom --format feather --start +10 --end +20")
@source_options
@click.option("--output", "-o", "output", required=True, metavar="DIR",
              type=click.Path(file_okay=False, path_type=Path),
              help="The folder for the files (made when missing).")
@topics_option
@columns_option
@time_option("--start", "The first log time to export")
@time_option("--end", "The last log time to export (inclusive)")
@click.option("--format", "fmt", type=click.Choice(list(_EXTENSIONS)), default="parquet",
              show_default=True, help="parquet; arrow (IPC stream); feather (IPC file); csv.")
@click.option("--compression", type=click.Choice(["zstd", "snappy", "none"]),
              help="Compression of the files. Default: zstd, none for csv. snappy is for "
                   "parquet only.")
@click.option("--force", is_flag=True, help="Replace files that already exist.")
@click.option("--batch-mib", type=click.IntRange(1, 1024), default=_BATCH_MIB, show_default=True,
              help="The most bytes of one batch (and so one Parquet row group), in MiB.")
def export(source: str, storage_options: dict, output: Path, topics: tuple, columns: tuple,
           start: str | None, end: str | None, fmt: str, compression: str | None,
           force: bool, batch_mib: int) -> None:
    """Write each topic of SOURCE to its own file in DIR, streaming batch by batch.

    Files are named after their topics (/robot/imu becomes robot__imu.parquet) and carry the
    channel's topic, schema name, schema text and encodings as key-value metadata. Parquet row
    groups follow the read's batches.
    """
    compression = compression or _DEFAULT_COMPRESSION[fmt]
    if compression not in _COMPRESSIONS[fmt]:
        raise click.BadParameter(f"{fmt} files take {' or '.join(_COMPRESSIONS[fmt])}, not "
                                 f"{compression}", param_hint="--compression")
    with open_recording(source, storage_options) as recording:
        selection = Selection.of(recording, topics, columns, start, end)
        selection.limits = lorvex.DecodeLimits(max_batch_bytes=batch_mib << 20)
        names = target_names(selection.channels, fmt, compression)
        paths = {cid: output / name for cid, name in names.items()}
        existing = [str(p) for p in paths.values() if p.exists()]
        if existing and not force:
            raise fail(f"{len(existing)} file(s) already exist, e.g. {existing[0]}; pass --force "
                       "to replace them")
        output.mkdir(parents=True, exist_ok=True)
        writers: dict = {}
        done = []
        try:
            with _progress(selection.channels) as progress:
                tasks = {c.id: progress.add_task(c.topic, total=c.message_count, written="")
                         for c in selection.channels}
                # Every file is opened first, so a topic with no row in the window still gets
                # one, with the schema and no rows.
                for channel in selection.channels:
                    schema = selection.schema(recording, channel)
                    writer = _Writer(fmt, compression, paths[channel.id], schema, channel)
                    writers[channel.id] = writer  # before the file exists, so it is cleaned up
                    writer.open()
                    if writer.dropped:
                        progress.console.print(
                            f"{channel.topic}: left out {', '.join(writer.dropped)}: structs "
                            "with no fields, which parquet cannot store", markup=False,
                            highlight=False)
                for channel, batch in channel_batches(recording, selection, ordered=False):
                    writer = writers[channel.id]
                    writer.write(batch)
                    progress.update(tasks[channel.id], advance=batch.num_rows,
                                    written=_mib(writer.written))
                    del batch  # before the reader builds the next one
                for channel in selection.channels:
                    writer = writers[channel.id]
                    writer.commit()
                    del writers[channel.id]
                    progress.update(tasks[channel.id], total=writer.rows, completed=writer.rows,
                                    written=_mib(writer.path.stat().st_size))
                    done.append(writer)
        finally:
            for writer in writers.values():
                writer.discard()
    console = stderr_console()
    if not console.is_terminal:
        for writer in done:
            click.echo(f"{writer.path}: {writer.rows:,} rows, "
                       f"{_mib(writer.path.stat().st_size)}", err=True)
