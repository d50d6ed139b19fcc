"""``lorvex cat``: decoded rows of one or more topics of one or more recordings as a table, JSON
lines or CSV (raw payloads for a topic lorvex cannot decode)."""

from __future__ import annotations

import contextlib
import csv
import dataclasses
import json
import sys
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any, TextIO

import click

from lorvex.cli.cli_common import (
    SOURCE_META,
    Selection,
    channel_batches,
    columns_option,
    expand_sources,
    open_recording,
    shown,
    sources_options,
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
    from rich.console import Console

    import lorvex

    # (channel, one of its batches), as channel_batches gives them.
    _Batches = Iterable[tuple[lorvex.Channel, pa.RecordBatch]]

# A table is printed in pieces of at most this many rows, so a long read streams.
_TABLE_ROWS = 500
# The table view: floats to this many significant digits, lists cut after this many items.
_FLOAT_DIGITS = 6
_LIST_ITEMS = 8
# Columns of the table view take at least this many characters each, plus 3 for the rule and
# padding; a topic whose columns do not fit the console's width is shown one row at a time.
_MIN_COLUMN = 8


@dataclasses.dataclass
class _Part:
    """One recording of the command: its label, the recording and what to read of it."""

    label: str
    recording: lorvex.McapFile
    selection: Selection


class _Budget:
    """What is left of --limit over every file's rows."""

    def __init__(self, limit: int | None) -> None:
        self.left = limit


def _limited(batches: _Batches, budget: _Budget) -> Iterator[tuple[lorvex.Channel, pa.RecordBatch]]:
    """The batches cut to what is left of the budget; stops reading once it is spent."""
    for channel, batch in batches:
        if budget.left is not None:
            if budget.left <= 0:
                return
            if batch.num_rows > budget.left:
                batch = batch.slice(0, budget.left)
            budget.left -= batch.num_rows
        yield channel, batch


def _write_jsonl(batches: _Batches, out: TextIO, file: str | None) -> None:
    for channel, batch in batches:
        lines = json_rows(channel.topic, batch)
        if file is not None:
            # The file first, as the topic is: the fields keep their own object.
            prefix = '{"file": ' + json.dumps(file, ensure_ascii=False) + ", "
            lines = (prefix + line[1:] for line in lines)
        out.write("".join(line + "\n" for line in lines))


def _csv_names(parts: list[_Part]) -> list[str]:
    # One header for every topic of every file: the union of their flat columns, read from the
    # schemas (no chunk is read for that); a topic's row leaves the others' columns empty.
    names: list[str] = []
    for part in parts:
        for channel in part.selection.channels:
            for name in flat_names(part.selection.schema(part.recording, channel)):
                if name not in names:
                    names.append(name)
    return names


def _write_csv(names: list[str], batches: _Batches, writer: Any, file: str | None) -> None:
    lead = [] if file is None else [file]
    for channel, batch in batches:
        columns = flat_columns(batch)
        ts = batch.column(timestamp_column(batch.schema)).to_pylist()
        blank = [""] * batch.num_rows
        cells = [[cell(v) for v in columns[name]] if name in columns else blank for name in names]
        writer.writerows(
            [*lead, channel.topic, t, *row] for t, *row in zip(ts, *cells, strict=True)
        )


def short(value: Any) -> str:
    """One value as a table cell for people: floats to 6 significant digits, long lists cut
    (with their length), everything else as CSV shows it."""
    if isinstance(value, float):
        return f"{value:.{_FLOAT_DIGITS}g}"
    if isinstance(value, (list, tuple)):
        items = ", ".join(short(v) for v in value[:_LIST_ITEMS])
        more = f", … ({len(value)} items)" if len(value) > _LIST_ITEMS else ""
        return f"[{items}{more}]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {short(v)}" for k, v in value.items()) + "}"
    return cell(value)


def _fits(console: Console, header: list[str], rows: list[list[str]]) -> bool:
    """Whether the columns fit the console's width side by side: each as wide as its header or
    its widest cell, but no narrower than a few characters."""
    total = 0
    for i, name in enumerate(header):
        widest = max([len(name), *(len(row[i]) for row in rows[:50])])
        total += max(min(widest, 24), _MIN_COLUMN) + 3
    return total <= console.width


def _write_table(batches: _Batches, file: str | None) -> None:
    from rich.table import Table

    console = stdout_console()
    table: Table | None = None
    current: int | None = None
    number = 0

    def flush() -> None:
        if table is not None and table.row_count:
            console.print(table)

    for channel, batch in batches:
        columns = flat_columns(batch)
        title = shown(channel.topic if file is None else f"{file} {channel.topic}")
        header = [reserved_names(list(columns), ("timestamp",))[0], *columns]
        ts = batch.column(timestamp_column(batch.schema)).to_pylist()
        rows = [
            [str(t), *(short(values[row]) for values in columns.values())]
            for row, t in enumerate(ts)
        ]
        if channel.id != current:
            number = 0
        if not _fits(console, header, rows):
            # Too wide to read side by side: one row at a time, a field to a line.
            flush()
            table, current = None, channel.id
            for row in rows:
                record = Table.grid(padding=(0, 2))
                record.add_column(style="bold", no_wrap=True)
                record.add_column(overflow="fold")
                for name, value in zip(header, row, strict=True):
                    record.add_row(shown(name), shown(value))
                console.rule(f"{title}  row {number}", align="left", style="dim")
                console.print(record)
                number += 1
            continue
        if table is None or channel.id != current or table.row_count >= _TABLE_ROWS:
            flush()
            current = channel.id
            table = Table(title=title, title_justify="left")
            table.add_column(shown(header[0]), justify="right", no_wrap=True)
            for name in header[1:]:
                table.add_column(shown(name), overflow="fold")
        for row in rows:
            table.add_row(*(shown(v) for v in row))
            number += 1
    flush()


@click.command(
    epilog="Examples:\n\n\b\n  lorvex cat run.mcap -t /odom -c pose.pose.position.x "
    "--limit 10\n  lorvex cat s3://bucket/run.mcap --storage-option anon=true "
    "--start +2 --end +3.5 --format jsonl\n  lorvex cat 'runs/*.mcap' -t /odom --format csv"
)
@sources_options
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
    sources: tuple[str, ...],
    storage_options: dict[str, Any],
    topics: tuple[str, ...],
    columns: tuple[str, ...],
    start: str | None,
    end: str | None,
    limit: int | None,
    fmt: str,
    order: str,
) -> None:
    """Decoded rows of the topics of SOURCE... (paths, URLs or globs such as 'runs/*.mcap').

    jsonl writes {"topic": ..., "timestamp": ..., "fields": {...}} per row.
    jsonl and csv give the rows of all topics in log-time order (--order file: in the order
    the file holds them); the table shows one topic after the other. --limit counts rows in
    all.

    Several files are read one after the other, in the order given (a glob's matches sorted),
    each file's rows in log-time order; every row then names its file: a "file" key first in
    jsonl, a first "file" column in csv, the file before the topic in the table's titles.
    Every file must hold the topics asked for with --topics; --start and --end given as
    +SECONDS count from each file's start.

    Timestamps are log times in nanoseconds. In jsonl, bytes are base64 text and NaN and the
    infinities the strings "NaN", "Infinity" and "-Infinity"; in csv and the table structs are
    opened into dotted columns, and in csv lists are JSON text. The table is for reading:
    floats to 6 significant digits, long lists cut, and a topic too wide for the terminal
    shown one row at a time, a field to a line; jsonl and csv keep every digit.

    A topic lorvex cannot decode (no schema, or an encoding it has no decoder for) is printed
    raw, with a warning: fields log_time, publish_time, sequence and data, the payload bytes as
    base64 text.
    """
    paths = expand_sources(sources, storage_options)
    several = len(paths) > 1
    budget = _Budget(limit)

    @contextlib.contextmanager
    def opened(path: str) -> Iterator[_Part]:
        # Errors from here on are about this file.
        click.get_current_context().meta[SOURCE_META] = path
        with open_recording(path, storage_options) as recording:
            selection = Selection.of(recording, topics, columns, start, end, decode="auto")
            selection.options = selection.options.replace(order=order)
            yield _Part(path, recording, selection)

    writer = None
    names: list[str] = []

    def header() -> Any:
        out = csv.writer(sys.stdout, lineterminator="\n")
        lead = ["file"] if several else []
        out.writerow([*reserved_names(names, (*lead, "topic", "timestamp")), *names])
        return out

    if fmt == "csv" and several:
        # One header over every file: each file's schemas are read first (its summary only),
        # one file open at a time, so a glob of many files holds no more than one open.
        for path in paths:
            with opened(path) as part:
                names += [n for n in _csv_names([part]) if n not in names]
        writer = header()
    for path in paths:
        with opened(path) as part:
            if fmt == "csv" and writer is None:
                names = _csv_names([part])
                writer = header()
            # A table shows one topic's columns, so it takes the topics one after the other.
            merged = fmt != "table" and order == "log_time"
            raw = channel_batches(part.recording, part.selection, ordered=merged)
            with contextlib.closing(raw):
                batches = _limited(raw, budget)
                file = part.label if several else None
                if fmt == "jsonl":
                    _write_jsonl(batches, sys.stdout, file)
                elif fmt == "csv":
                    _write_csv(names, batches, writer, file)
                else:
                    _write_table(batches, file)
        if budget.left is not None and budget.left <= 0:
            break
    sys.stdout.flush()
