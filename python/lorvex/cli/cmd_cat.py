"""``lorvex cat``: decoded rows of one or more topics as a table, JSON lines or CSV (raw
payloads for a topic lorvex cannot decode)."""

from __future__ import annotations

import contextlib
import csv
import sys
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, TextIO

import click

from lorvex.cli.cli_common import (
    Selection,
    channel_batches,
    columns_option,
    open_recording,
    shown,
    source_options,
    stdout_console,
    time_option,
    topics_option,
)
from lorvex.cli.cli_rows import (
    cell,
    flat_columns,
    flat_names,
    json_rows,
    reserved_names,
    timestamp_column,
)

if TYPE_CHECKING:
    import pyarrow as pa

    import lorvex

    # (channel, one of its batches), as channel_batches gives them.
    _Batches = Iterable[tuple[lorvex.Channel, pa.RecordBatch]]

# A table is printed in pieces of at most this many rows, so a long read streams.
_TABLE_ROWS = 500


def _limited(
    batches: _Batches, limit: int | None
) -> Iterator[tuple[lorvex.Channel, pa.RecordBatch]]:
    """The batches cut to ``limit`` rows in all; stops reading once it is reached."""
    left = limit
    for channel, batch in batches:
        if left is not None:
            if left <= 0:
                return
            if batch.num_rows > left:
                batch = batch.slice(0, left)
            left -= batch.num_rows
        yield channel, batch


def _write_jsonl(batches: _Batches, out: TextIO) -> None:
    for channel, batch in batches:
        out.write("".join(line + "\n" for line in json_rows(channel.topic, batch)))


def _write_csv(
    recording: lorvex.McapFile, selection: Selection, batches: _Batches, out: TextIO
) -> None:
    # One header for every topic: the union of their flat columns, read from the schemas (no
    # chunk is read for that); a topic's row leaves the others' columns empty.
    names: list[str] = []
    for channel in selection.channels:
        for name in flat_names(selection.schema(recording, channel)):
            if name not in names:
                names.append(name)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([*reserved_names(names, ("topic", "timestamp")), *names])
    for channel, batch in batches:
        columns = flat_columns(batch)
        ts = batch.column(timestamp_column(batch.schema)).to_pylist()
        blank = [""] * batch.num_rows
        cells = [[cell(v) for v in columns[name]] if name in columns else blank for name in names]
        writer.writerows([channel.topic, t, *row] for t, *row in zip(ts, *cells, strict=True))


def _write_table(batches: _Batches) -> None:
    from rich.table import Table

    console = stdout_console()
    table: Table | None = None
    current: int | None = None

    def flush() -> None:
        if table is not None and table.row_count:
            console.print(table)

    for channel, batch in batches:
        columns = flat_columns(batch)
        if table is None or channel.id != current or table.row_count >= _TABLE_ROWS:
            flush()
            current = channel.id
            table = Table(title=shown(channel.topic), title_justify="left")
            table.add_column(
                shown(reserved_names(list(columns), ("timestamp",))[0]),
                justify="right",
                no_wrap=True,
            )
            for name in columns:
                table.add_column(shown(name), overflow="fold")
        ts = batch.column(timestamp_column(batch.schema)).to_pylist()
        for row, t in enumerate(ts):
            table.add_row(str(t), *(shown(cell(values[row])) for values in columns.values()))
    flush()


@click.command(
    epilog="Examples:\n\n\b\n  lorvex cat run.mcap -t /odom -c pose.pose.position.x "
    "--limit 10\n  lorvex cat s3://bucket/run.mcap --storage-option anon=true "
    "--start +2 --end +3.5 --format jsonl"
)
@source_options
@topics_option
@columns_option
@time_option("--start", "The first log time to read")
@time_option("--end", "The last log time to read (inclusive)")
@click.option("--limit", "-n", type=click.IntRange(min=0), help="Stop after this many rows.")
@click.option(
    "--format",
    "fmt",
    type=click.Choice(["table", "jsonl", "csv"]),
    default="table",
    show_default=True,
    help="table for people; jsonl (one object per row: topic, "
    "timestamp, fields) or csv for programs.",
)
@click.option(
    "--order",
    type=click.Choice(["log_time", "file"]),
    default="log_time",
    show_default=True,
    help="log_time: rows in log-time order (ties in file order); file: as the file holds them.",
)
def cat(
    source: str,
    storage_options: dict[str, Any],
    topics: tuple[str, ...],
    columns: tuple[str, ...],
    start: str | None,
    end: str | None,
    limit: int | None,
    fmt: str,
    order: str,
) -> None:
    """Decoded rows of the topics of SOURCE.

    jsonl writes {"topic": ..., "timestamp": ..., "fields": {...}} per row.
    jsonl and csv give the rows of all topics in log-time order (--order file: in the order
    the file holds them); the table shows one topic after the other. --limit counts rows in
    all.

    Timestamps are log times in nanoseconds. In jsonl, bytes are base64 text and NaN and the
    infinities the strings "NaN", "Infinity" and "-Infinity"; in csv and the table structs are
    opened into dotted columns and lists are JSON text.

    A topic lorvex cannot decode (no schema, or an encoding it has no decoder for) is printed
    raw, with a warning: fields log_time, publish_time, sequence and data, the payload bytes as
    base64 text.
    """
    with open_recording(source, storage_options) as recording:
        selection = Selection.of(recording, topics, columns, start, end, decode="auto")
        selection.options = selection.options.replace(order=order)
        # A table shows one topic's columns, so it takes the topics one after the other.
        merged = fmt != "table" and order == "log_time"
        raw = channel_batches(recording, selection, ordered=merged)
        with contextlib.closing(raw):
            _write(fmt, recording, selection, _limited(raw, limit))
        sys.stdout.flush()


def _write(fmt: str, recording: lorvex.McapFile, selection: Selection, batches: _Batches) -> None:
    if fmt == "jsonl":
        _write_jsonl(batches, sys.stdout)
    elif fmt == "csv":
        _write_csv(recording, selection, batches, sys.stdout)
    else:
        _write_table(batches)
