"""``lorvex compress``, ``lorvex recover`` and ``lorvex merge``: all of SOURCE rewritten, with
another compression or chunk size, as much of it as is readable into a valid indexed file, or
several recordings into one in log-time order.

Like ``lorvex filter``, the output is written under a temporary name beside it and renamed only
once complete.
"""

from __future__ import annotations

import contextlib
from pathlib import Path
from typing import Any

import click

import lorvex
from lorvex.cli.cli_common import (
    expand_sources,
    open_recording,
    shown,
    source_options,
    sources_options,
    stderr_console,
)
from lorvex.cli.cmd_filter import (
    CODECS,
    COMPRESSION_OPTION,
    FORCE_OPTION,
    OUTPUT_OPTION,
    check_output,
    message_progress,
    report,
)

_CHUNK = click.option(
    "--chunk-mib",
    type=click.FloatRange(min=0.001, max=1024),
    default=1.0,
    show_default=True,
    help="Uncompressed bytes that close a chunk, in MiB.",
)


@click.command(
    name="compress",
    epilog="Examples:\n\n\b\n  lorvex compress raw.mcap -o small.mcap\n  lorvex compress "
    "run.mcap -o fast.mcap --compression lz4 --chunk-mib 4",
)
@source_options
@OUTPUT_OPTION
@COMPRESSION_OPTION
@_CHUNK
@FORCE_OPTION
def compress_command(
    source: str,
    storage_options: dict[str, Any],
    output: Path,
    compression: str,
    chunk_mib: float,
    force: bool,
) -> None:
    """Write all of SOURCE (messages, attachments, metadata) to FILE with another compression
    or chunk size; payloads are copied as they are, never decoded."""
    check_output(source, output, force)
    with open_recording(source, storage_options) as recording, message_progress() as advance:
        result = lorvex.recompress(
            recording,
            output,
            compression=CODECS[compression],
            chunk_size=max(1, int(chunk_mib * (1 << 20))),
            progress=advance,
        )
    report(result, output)


@click.command(
    name="merge",
    epilog="Examples:\n\n\b\n  lorvex merge run_0.mcap run_1.mcap -o run.mcap\n  lorvex merge "
    "'split/*.mcap' -o whole.mcap --compression lz4",
)
@sources_options
@OUTPUT_OPTION
@COMPRESSION_OPTION
@_CHUNK
@click.option("--no-attachments", is_flag=True, help="Leave the attachments out.")
@click.option("--no-metadata", is_flag=True, help="Leave the metadata records out.")
@FORCE_OPTION
def merge_command(
    sources: tuple[str, ...],
    storage_options: dict[str, Any],
    output: Path,
    compression: str,
    chunk_mib: float,
    no_attachments: bool,
    no_metadata: bool,
    force: bool,
) -> None:
    """Write the messages of every SOURCE to FILE in log-time order, with their attachments
    and metadata; payloads are copied as they are, never decoded.

    Channels that agree on topic, message encoding and schema become one channel; messages with
    the same log time keep the order of the sources. SOURCE may be a glob (quote it), expanded in
    sorted order.
    """
    paths = expand_sources(sources, storage_options)
    for path in paths:
        check_output(path, output, force)
    with contextlib.ExitStack() as stack:
        recordings = [stack.enter_context(open_recording(path, storage_options)) for path in paths]
        with message_progress() as advance:
            result = lorvex.merge(
                recordings,
                output,
                attachments=not no_attachments,
                metadata=not no_metadata,
                compression=CODECS[compression],
                chunk_size=max(1, int(chunk_mib * (1 << 20))),
                progress=advance,
            )
    report(result, output)


@click.command(
    name="recover",
    epilog="Example:\n\n\b\n  lorvex recover crashed.mcap -o fixed.mcap",
)
@source_options
@OUTPUT_OPTION
@FORCE_OPTION
def recover_command(
    source: str, storage_options: dict[str, Any], output: Path, force: bool
) -> None:
    """Write everything readable of SOURCE (cut off by a crash, or damaged) to FILE as a valid,
    indexed recording, and say what was lost.

    A cut or damaged file is read front to back up to its first incomplete or damaged record; in
    an indexed file a chunk that fails its checks is left out and the rest kept; an attachment
    whose record is damaged is left out. Exit code 0 when nothing was lost, 1 when something
    was (the output is written either way).
    """
    check_output(source, output, force)
    with open_recording(source, storage_options) as recording, message_progress() as advance:
        result = lorvex.recover(recording, output, progress=advance)
    report(result, output)
    console = stderr_console()
    lost = []
    if result.readable_bytes < result.size:
        lost.append(
            f"the {result.size - result.readable_bytes:,} bytes after byte "
            f"{result.readable_bytes:,} (of {result.size:,})"
        )
    for chunk in result.skipped_chunks:
        per_topic = ", ".join(f"{shown(t, markup=False)} {n}" for t, n in chunk.lost.items())
        lost.append(f"the damaged chunk at byte {chunk.offset:,} (messages: {per_topic})")
    lost += [
        f"the damaged attachment {shown(name, markup=False)}" for name in result.lost_attachments
    ]
    for line in lost:
        console.print(f"lost {line}", markup=False, highlight=False)
    if lost:
        raise SystemExit(1)
