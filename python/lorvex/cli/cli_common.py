"""What every command shares: the source and its storage options, error reporting and exit
codes, topic and time selection, and the one place that reads batches of several topics."""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import heapq
import json
import re
import sys
import warnings
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import TYPE_CHECKING, Any, TextIO, TypeAlias

import click

import lorvex
from lorvex.cli.cli_rows import timestamp_column
from lorvex.cli.cli_times import parse_time
from lorvex.options import Decode

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow
    from rich.console import Console

# A batch of a read and the channel it is of.
ChannelBatch: TypeAlias = "tuple[lorvex.Channel, pyarrow.RecordBatch]"

__all__ = [
    "LorvexGroup",
    "source_options",
    "open_recording",
    "Selection",
    "channel_batches",
    "fail",
    "shown",
    "field_at",
    "column_at",
]

# Exit codes: 0 success, 1 a problem found or a read that failed, 2 a usage error (click's own).
EXIT_PROBLEM = 1
EXIT_INTERRUPTED = 130


# What must not reach a terminal as is: C0 and C1 controls (escape sequences clear the screen or
# set the window title), DEL, and the invisible marks that reorder or split lines.
_CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")


def _visible(match: re.Match[str], keep: str = "") -> str:
    char = match.group()
    if char in keep:
        return char
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def shown(text: object, *, markup: bool = True, keep: str = "") -> str:
    """Text taken from a recording (a topic, schema or metadata name, an error message quoting
    one) as it may be shown to people: control characters written out visibly (``\\x1b``) and,
    unless ``markup=False`` (plain ``click.echo`` output), escaped for rich markup so that
    ``[left]`` stays text. ``keep`` names controls that stay (``"\\n\\t"`` for a multi-line
    text). JSON, jsonl and CSV output keep the exact text instead."""
    out = _CONTROLS.sub(functools.partial(_visible, keep=keep) if keep else _visible, str(text))
    if markup:
        from rich.markup import escape

        out = escape(out)
    return out


def fail(message: str) -> click.ClickException:
    """An error that ends the command with one line on stderr and exit code 1."""
    return click.ClickException(message)


def describe_error(error: BaseException) -> str:
    """One line for an exception: its text, and for a decoder error the context it carries
    (byte offset, chunk, channel, row) when the text does not say it already."""
    text = str(error) or type(error).__name__
    if isinstance(error, lorvex.CodecError):
        context = []
        for attribute, label in (
            ("file_offset", "offset"),
            ("chunk_ordinal", "chunk"),
            ("channel_id", "channel"),
            ("row_number", "row number"),
        ):
            value = getattr(error, attribute, None)
            if value is not None and f"{label} {value}" not in text:
                context.append(f"{label} {value}")
        if context:
            text += f" [{', '.join(context)}]"
    elif isinstance(error, OSError) and error.filename and error.strerror is not None:
        text = f"{error.filename}: {error.strerror}"
    return " ".join(text.split())


class LorvexGroup(click.Group):
    """The command group: turns every failure below it into one line on stderr and an exit code,
    unless ``--debug`` asks for the traceback."""

    def invoke(self, ctx: click.Context) -> Any:
        try:
            with warnings.catch_warnings():
                # A read's notices (channels read raw, fields a schema lacks) as one line each,
                # the same notice once however many reads of the command give it.
                warnings.simplefilter("once", lorvex.DecodeWarning)
                warnings.showwarning = _show_warning
                return super().invoke(ctx)
        except click.UsageError:
            raise  # click prints the usage and exits with 2
        except click.ClickException as error:
            click.echo(f"lorvex: error: {shown(error.format_message(), markup=False)}", err=True)
            ctx.exit(error.exit_code)
        except (click.exceptions.Exit, click.Abort):
            raise
        except KeyboardInterrupt:
            if ctx.meta.get("lorvex.debug"):
                raise
            click.echo("lorvex: interrupted", err=True)
            ctx.exit(EXIT_INTERRUPTED)
        except BrokenPipeError:
            # The reader of our output went away (`lorvex cat ... | head`): not a failure.
            _silence_stdout()
            ctx.exit(0)
        except Exception as error:  # noqa: BLE001 - every failure becomes one line
            if ctx.meta.get("lorvex.debug"):
                raise
            click.echo(f"lorvex: error: {shown(describe_error(error), markup=False)}", err=True)
            ctx.exit(EXIT_PROBLEM)


def _show_warning(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: TextIO | None = None,
    line: str | None = None,
) -> None:
    if issubclass(category, lorvex.DecodeWarning):
        click.echo(f"lorvex: warning: {message}", err=True)
    else:
        sys.stderr.write(warnings.formatwarning(message, category, filename, lineno, line))


def _silence_stdout() -> None:
    import os

    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())


def _storage_option(
    ctx: click.Context, param: click.Parameter, values: Sequence[str]
) -> dict[str, Any]:
    options = {}
    for item in values:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise click.BadParameter(f"{item!r} is not KEY=VALUE", ctx, param)
        options[key.strip()] = _option_value(value)
    return options


def _option_value(value: str) -> Any:
    """true/false become booleans and a JSON object or list is parsed (``client_kwargs={...}``);
    anything else stays text, so a secret made of digits is not turned into a number."""
    lowered = value.strip().lower()
    if lowered in ("true", "false"):
        return lowered == "true"
    if value.lstrip().startswith(("{", "[")):
        try:
            return json.loads(value)
        except json.JSONDecodeError:
            pass
    return value


def _debug(ctx: click.Context, param: click.Parameter, value: bool) -> bool:
    if value:
        ctx.meta["lorvex.debug"] = True
    return value


def source_options(command: Callable[..., Any]) -> Callable[..., Any]:
    """The SOURCE argument and the options every command takes."""
    command = click.option(
        "--debug",
        is_flag=True,
        expose_value=False,
        is_eager=True,
        callback=_debug,
        help="Show the traceback of a failure.",
    )(command)
    command = click.option(
        "--storage-option",
        "storage_options",
        multiple=True,
        metavar="KEY=VALUE",
        callback=_storage_option,
        help="Passed to the file system of a URL source (repeatable), e.g. anon=true.",
    )(command)
    return click.argument("source", metavar="SOURCE")(command)


def open_recording(
    source: str, storage_options: dict[str, Any], recover: bool = True
) -> lorvex.McapFile:
    """Opens SOURCE, a path or a URL, as ``lorvex.open`` does (a recording without a usable
    summary read front to back unless ``recover`` is false)."""
    return lorvex.open(source, storage_options=storage_options or None, recover=recover)


# ---- selections ---------------------------------------------------------------------------------


def time_option(name: str, what: str) -> Callable[..., Any]:
    return click.option(
        name,
        metavar="TIME",
        help=f"{what}; TIME is nanoseconds, seconds.fraction, ISO-8601 (UTC "
        "by default) or +seconds from the recording's start.",
    )


def topics_option(command: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--topics",
        "-t",
        multiple=True,
        metavar="TOPIC",
        help="A topic to read (repeatable, or comma-separated); all when omitted.",
    )(command)


def columns_option(command: Callable[..., Any]) -> Callable[..., Any]:
    return click.option(
        "--columns",
        "-c",
        multiple=True,
        metavar="FIELD",
        help="A dotted field path to keep, e.g. pose.position.x (repeatable, or "
        "comma-separated); every field when omitted.",
    )(command)


def _split(values: Sequence[str]) -> list[str]:
    return [part.strip() for value in values for part in value.split(",") if part.strip()]


@dataclasses.dataclass(frozen=True)
class FieldAt:
    """Where a dotted field path leads in a read's schema: the field, and whether the way there
    goes through the items of a list (so the path names one value per item, not per row)."""

    field: pyarrow.Field[Any]
    in_list: bool


def field_at(schema: pyarrow.Schema, path: str | Sequence[str]) -> FieldAt | None:
    """The field a dotted path (or a split one) names in a read's schema, through structs and the
    items of lists; ``None`` when there is none. The CLI's one reading of field paths."""
    import pyarrow as pa

    names = path.split(".") if isinstance(path, str) else list(path)
    index = schema.get_field_index(names[0])
    if index < 0:
        return None
    field = schema.field(index)
    in_list = False
    for name in names[1:]:
        t = field.type
        while pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
            t = t.value_type
            in_list = True
        if not pa.types.is_struct(t) or t.get_field_index(name) < 0:
            return None
        field = t.field(t.get_field_index(name))
    return FieldAt(field, in_list)


def column_at(batch: pyarrow.RecordBatch, path: str | Sequence[str]) -> pyarrow.Array[Any]:
    """The values of a path `field_at` found outside lists: the column, then struct children."""
    import pyarrow as pa

    names = path.split(".") if isinstance(path, str) else list(path)
    array = batch.column(batch.schema.get_field_index(names[0]))
    for name in names[1:]:
        if not isinstance(array, pa.StructArray):
            raise ValueError(f"{'.'.join(names)!r} does not lead through structs only")
        array = array.field(name)
    return array


@dataclasses.dataclass
class Selection:
    """The channels, fields and time window a command reads.

    ``columns`` maps a channel id to the fields read from it (``None``: all of them); ``options``
    holds the rest of the read (the time window, the limits). With several topics, each keeps
    the asked-for fields it has; a field that no selected topic has is an error, and so is a
    topic named with --topics that has none of them.
    """

    channels: list[lorvex.Channel]
    columns: dict[int, list[str] | None]
    options: lorvex.ReadOptions = dataclasses.field(default_factory=lorvex.ReadOptions)

    @property
    def time_window(self) -> tuple[int | None, int | None] | None:
        return self.options.time_window

    @property
    def limits(self) -> lorvex.DecodeLimits | None:
        return self.options.limits

    @limits.setter
    def limits(self, limits: lorvex.DecodeLimits | None) -> None:
        self.options = self.options.replace(limits=limits)

    @classmethod
    def of(
        cls,
        recording: lorvex.McapFile,
        topics: Sequence[str] = (),
        columns: Sequence[str] = (),
        start: str | None = None,
        end: str | None = None,
        decode: Decode = True,
    ) -> Selection:
        wanted = _split(topics)
        if wanted:
            channels: list[lorvex.Channel] = []
            for topic in dict.fromkeys(wanted):
                # A topic carried by several channels (one per schema) reads each of them.
                found = recording.channels_on(topic)
                if not found:
                    recording.channel(topic)  # raises with the topics the file has
                channels += found
            channels.sort(key=lambda c: c.id)
        else:
            channels = list(recording.channels)
        fields = _split(columns)
        per_channel: dict[int, list[str] | None] = {c.id: None for c in channels}
        if fields:
            used = set()
            kept = []
            for channel in channels:
                try:
                    schema = recording.schema(channel.id, decode=decode)
                except lorvex.CodecError:
                    if wanted:
                        raise
                    continue  # a channel lorvex cannot read has none of the fields
                mine = [f for f in fields if field_at(schema, f) is not None]
                used.update(mine)
                if mine:
                    kept.append(channel)
                    per_channel[channel.id] = mine
                elif wanted:
                    raise fail(
                        f"topic {channel.topic} has none of the fields "
                        f"{', '.join(fields)}; see `lorvex schema SOURCE {channel.topic}`"
                    )
            missing = [f for f in fields if f not in used]
            if missing:
                raise fail(f"no selected topic has the field(s) {', '.join(missing)}")
            channels = kept
        window = None
        if start is not None or end is not None:
            origin = recording.info.start_time
            try:
                window = (
                    None if start is None else parse_time(start, origin),
                    None if end is None else parse_time(end, origin),
                )
            except ValueError as e:
                raise click.BadParameter(str(e)) from None
            if window[0] is not None and window[1] is not None and window[0] > window[1]:
                raise click.BadParameter(f"--start {start} is after --end {end}")
        return cls(channels, per_channel, lorvex.ReadOptions(time_window=window, decode=decode))

    def read(self, recording: lorvex.McapFile, channel: lorvex.Channel) -> lorvex.McapCursor:
        cursor: lorvex.McapCursor = recording.read(
            channel.id, columns=self.columns.get(channel.id), options=self.options
        )
        return cursor

    def schema(self, recording: lorvex.McapFile, channel: lorvex.Channel) -> pyarrow.Schema:
        return recording.schema(
            channel.id, columns=self.columns.get(channel.id), options=self.options
        )


def channel_batches(
    recording: lorvex.McapFile, selection: Selection, *, ordered: bool
) -> Generator[ChannelBatch, None, None]:
    """``(channel, RecordBatch)`` for every batch of the selected channels.

    Without ``ordered``, in file order from one pass over the recording (each chunk read once),
    one batch under construction per channel. With ``ordered``, rows of all channels in log-time
    order: the batches are cut where another channel's next row comes first, holding one batch
    per channel.
    """
    by_topic = {c.topic: c for c in selection.channels}
    if not ordered and len(by_topic) == len(selection.channels):
        columns = {c.topic: selection.columns.get(c.id) for c in selection.channels}
        batches = recording.iter_batches(
            [c.id for c in selection.channels], columns=columns, options=selection.options
        )
        for topic, batch in batches:
            yield by_topic[topic], batch
            del batch  # before the reader builds the next one
        return
    if not ordered:  # a topic on several channels: channel after channel
        for channel in selection.channels:
            with selection.read(recording, channel) as cursor:
                while True:
                    # Let go of the batch before the next one is built: a consumer that drops
                    # its own reference then holds one batch, not two.
                    item: pyarrow.RecordBatch | None = None
                    item = next(cursor, None)
                    if item is None:
                        break
                    yield channel, item
        return
    with contextlib.ExitStack() as stack:

        def stream(channel: lorvex.Channel) -> Iterator[ChannelBatch]:
            for batch in stack.enter_context(selection.read(recording, channel)):
                yield channel, batch

        yield from merge_by_time([stream(channel) for channel in selection.channels])


def merge_by_time(streams: Sequence[Iterator[ChannelBatch]]) -> Iterator[ChannelBatch]:
    """Merges streams of ``(channel, batch)``, each in time order, into one: a k-way merge
    that yields slices of the batches rather than single rows."""
    heap: list[tuple[int, int, lorvex.Channel, pyarrow.RecordBatch, Any]] = []

    def pull(position: int) -> None:
        for channel, batch in streams[position]:
            if batch.num_rows:
                ts = batch.column(timestamp_column(batch.schema)).to_numpy()
                heapq.heappush(heap, (int(ts[0]), position, channel, batch, ts))
                return

    for position in range(len(streams)):
        pull(position)
    while heap:
        _, position, channel, batch, ts = heapq.heappop(heap)
        if not heap:
            yield channel, batch
            pull(position)
            continue
        # Rows up to the next head of another stream go now; ties go to the earlier stream.
        cut = max(1, int(ts.searchsorted(heap[0][0], side="right")))
        if cut >= batch.num_rows:
            yield channel, batch
            pull(position)
        else:
            yield channel, batch.slice(0, cut)
            heapq.heappush(heap, (int(ts[cut]), position, channel, batch.slice(cut), ts[cut:]))


def stdout_console() -> Console:
    """rich's console for tables on stdout: as wide as the terminal, or wide enough for a table
    when the output goes to a file or a pipe (where rich would assume 80 columns)."""
    from rich.console import Console

    console = Console(highlight=False)
    if not console.is_terminal:
        console = Console(highlight=False, width=240)
    return console


@functools.cache
def stderr_console() -> Console:
    from rich.console import Console

    return Console(stderr=True)
