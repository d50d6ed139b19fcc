"""``lorvex filter``: a new recording with part of SOURCE's topics, time and records.

The output is written under a temporary name beside it and renamed only once complete, so an
interrupted filter leaves no half file under the output's name.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import click

import lorvex
from lorvex.cli.cli_common import (
    Selection,
    _split,
    fail,
    open_recording,
    source_options,
    stderr_console,
    time_option,
    topics_option,
)
from lorvex.writer import Compression

CODECS: dict[str, Compression] = {"zstd": "zstd", "lz4": "lz4", "none": None}

# The options every command that writes a recording takes.
OUTPUT_OPTION = click.option(
    "--output",
    "-o",
    "output",
    required=True,
    metavar="FILE",
    type=click.Path(dir_okay=False, path_type=Path),
    help="The recording to write.",
)
COMPRESSION_OPTION = click.option(
    "--compression",
    type=click.Choice(list(CODECS)),
    default="zstd",
    show_default=True,
    help="Compression of the output's chunks.",
)
FORCE_OPTION = click.option("--force", is_flag=True, help="Replace the output if it exists.")


@click.command(
    name="filter",
    epilog="Examples:\n\n\b\n  lorvex filter run.mcap -o imu.mcap -t /imu\n  lorvex filter "
    "run.mcap -o short.mcap -x /camera/image --start +10 --end +20",
)
@source_options
@OUTPUT_OPTION
@topics_option
@click.option(
    "--exclude-topics",
    "-x",
    multiple=True,
    metavar="TOPIC",
    help="A topic to leave out (repeatable, or comma-separated).",
)
@time_option("--start", "The first log time to keep")
@time_option("--end", "The last log time to keep (inclusive)")
@click.option("--no-attachments", is_flag=True, help="Leave the attachments out.")
@click.option("--no-metadata", is_flag=True, help="Leave the metadata records out.")
@COMPRESSION_OPTION
@FORCE_OPTION
def filter_command(
    source: str,
    storage_options: dict[str, Any],
    output: Path,
    topics: tuple[str, ...],
    exclude_topics: tuple[str, ...],
    start: str | None,
    end: str | None,
    no_attachments: bool,
    no_metadata: bool,
    compression: str,
    force: bool,
) -> None:
    """Write the messages of SOURCE on the chosen topics and times to FILE, as recorded.

    Schemas, channels, attachments (those logged inside --start/--end) and metadata records are
    copied; payloads are copied as they are, never decoded.
    """
    check_output(source, output, force)
    with open_recording(source, storage_options) as recording:
        window = Selection.of(recording, (), (), start, end, decode=False).time_window
        wanted = _split(topics)
        with message_progress() as advance:
            result = lorvex.filter(
                recording,
                output,
                topics=wanted or None,
                exclude_topics=_split(exclude_topics),
                time_window=window,
                attachments=not no_attachments,
                metadata=not no_metadata,
                compression=CODECS[compression],
                progress=advance,
            )
    report(result, output)


def check_output(source: str, output: Path, force: bool) -> None:
    """Refuses an output that exists (unless ``force``) or that is the source itself."""
    if output.exists():
        if not force:
            raise fail(f"{output} already exists; pass --force to replace it")
        if os.path.exists(source) and os.path.samefile(source, output):
            raise fail(f"{output} is SOURCE itself; write to another file")


@contextlib.contextmanager
def message_progress() -> Iterator[Callable[[int], None]]:
    """A count of the messages written on the terminal; yields what advances it."""
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TimeElapsedColumn

    console = stderr_console()
    with Progress(
        "{task.description}",
        BarColumn(),
        MofNCompleteColumn(),
        TimeElapsedColumn(),
        console=console,
        disable=not console.is_terminal,
    ) as progress:
        task = progress.add_task("messages", total=None)
        yield lambda n: progress.advance(task, n)


def report(result: lorvex.FilterResult, output: Path) -> None:
    stderr_console().print(
        f"wrote {result.messages} messages on {result.channels} channels, "
        f"{result.attachments} attachments and {result.metadata} metadata records to {output}",
        markup=False,
        highlight=False,
    )
