"""``lorvex doctor``: a read-only check of a whole recording.

Opening the file checks the magic, the footer and the summary. The checks of the chunk indexes
(against the file and each other) and of the statistics counts (against the counts the chunk
indexes give) are the core's own, the ones every read makes: the doctor prints the findings the
core reports (``McapSummary.findings``) rather than checking again, so it cannot disagree with a
read. Every channel is then read through in full: the reader verifies each chunk's CRC, its
record structure and its message index counts as it goes, and decodes every message.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable
from typing import Any

import click

import lorvex
from lorvex.cli.cli_common import (
    describe_error,
    open_recording,
    shown,
    source_options,
    stderr_console,
)
from lorvex.sources import open_source

# A channel lorvex cannot decode is not a damaged file: it is reported, not counted as a problem.
_UNSUPPORTED = {"unsupported_encoding", "unsupported_materialization", "unsupported_mcap_layout"}
# ... unless the schema is in an encoding lorvex reads and its text does not parse: the core
# reports that as unsupported_encoding too, with these failures after "schema parse failed: ".
_BROKEN_SCHEMA = ("Decode error: ", "JSON error: ", "Protobuf decode error: ")


def is_damage(channel: lorvex.Channel, error: lorvex.CodecError) -> bool:
    """Whether the error that stopped a read of ``channel`` is damage to the file rather than
    something lorvex does not read: a channel naming a schema the file does not hold, a schema
    text that does not parse, and every failure but the unsupported ones are damage."""
    if channel.schema_id != 0 and channel.schema_encoding is None:
        return True  # the schema it names is not in the file
    if getattr(error.code, "value", None) not in _UNSUPPORTED:
        return True
    return any(f"schema parse failed: {kind}" in str(error) for kind in _BROKEN_SCHEMA)


@dataclasses.dataclass(frozen=True)
class Finding:
    offset: int | None
    text: str

    def line(self) -> str:
        where = "summary" if self.offset is None else f"offset {self.offset}"
        return f"{where}: {shown(self.text, markup=False)}"


def _error_offset(error: BaseException, recording: lorvex.McapFile | None = None) -> int | None:
    """Where in the file an error lies: its own offset, else the start of its chunk."""
    offset: int | None = getattr(error, "file_offset", None)
    ordinal = getattr(error, "chunk_ordinal", None)
    if offset is None and ordinal is not None and recording is not None:
        for chunk in recording.chunks:
            if chunk.ordinal == ordinal:
                return chunk.offset
    return offset


def summary_problem(finding: lorvex.SummaryFinding) -> Finding:
    """One finding of the core as a problem line: its message, the context it carries that the
    message does not say already, and its kind."""
    context = []
    for value, label in (
        (finding.chunk_ordinal, "chunk"),
        (finding.channel_id, "channel"),
        (finding.schema_id, "schema"),
    ):
        if value is not None and f"{label} {value}" not in finding.message:
            context.append(f"{label} {value}")
    text = finding.message
    if context:
        text += f" [{', '.join(context)}]"
    return Finding(finding.file_offset, f"{text} ({finding.kind})")


def inspect_findings(source: str, storage_options: dict[str, Any]) -> list[lorvex.SummaryFinding]:
    """Every finding of a summary that reads refuse (and so does not open); none when the summary
    cannot be read at all."""
    src, owned = open_source(source, storage_options=storage_options or None)
    try:
        return lorvex.inspect_summary(src.read_bytes, src.size).findings()
    except (lorvex.CodecError, EOFError):
        return []
    finally:
        if owned:
            src.close()


def read_channel(
    recording: lorvex.McapFile, channel: lorvex.Channel, on_rows: Callable[[int], object]
) -> tuple[int, lorvex.CodecError | None]:
    """Reads every message of one channel: (rows read, the error that stopped it or None)."""
    rows = 0
    try:
        with recording.read(channel.id) as cursor:
            for batch in cursor:
                rows += batch.num_rows
                on_rows(batch.num_rows)
    except lorvex.CodecError as error:
        return rows, error
    return rows, None


def check_reads(
    recording: lorvex.McapFile, on_rows: Callable[[int], object]
) -> tuple[list[Finding], list[Finding]]:
    """Reads every channel in full: (problems, notes). A damaged chunk stops the read of each
    channel it holds; it is reported once, naming those channels."""
    failures: dict[tuple[int | None, str], list[str]] = {}
    unsupported: dict[tuple[int | None, str], list[str]] = {}
    problems = []
    for channel in recording.channels:
        rows, error = read_channel(recording, channel, on_rows)
        label = f"{channel.id} {channel.topic}"
        if error is not None:
            key = (_error_offset(error, recording), describe_error(error))
            (failures if is_damage(channel, error) else unsupported).setdefault(key, []).append(
                label
            )
            continue
        indexed = sum(c.message_counts.get(channel.id, 0) for c in recording.chunks)
        if rows != indexed:
            problems.append(
                Finding(
                    None,
                    f"channel {label}: read {rows:,} messages, the chunk indexes count {indexed:,}",
                )
            )
    for (offset, text), labels in failures.items():
        problems.append(Finding(offset, f"{text} (reading channel {', '.join(labels)})"))
    notes = [
        Finding(offset, f"channel {', '.join(labels)} not checked: {text}")
        for (offset, text), labels in unsupported.items()
    ]
    return problems, notes


@click.command(epilog="Example: lorvex doctor run.mcap && echo healthy")
@source_options
def doctor(source: str, storage_options: dict[str, Any]) -> None:
    """Check SOURCE end to end without changing it; exit 1 on any problem.

    Checks the magic, footer and summary; the chunk indexes against the file; the statistics
    against the chunk indexes; and reads every channel in full, which verifies every chunk's CRC,
    record structure and message index and decodes every message. Prints each problem with its
    byte offset. A channel whose encoding lorvex cannot decode, and a file without a summary, are
    noted but are no problem; a channel whose schema is missing or does not parse is one.
    """
    problems: list[Finding] = []
    notes: list[Finding] = []
    try:
        recording = open_recording(source, storage_options, recover=False)
    except (lorvex.CodecError, EOFError) as error:
        # The summary is unusable: say why, then check what a front-to-back read recovers. A
        # summary that reads refuse failed on its first refusing finding; the rest follow it.
        text = describe_error(error)
        findings = inspect_findings(source, storage_options)
        first = next((f for f in findings if f.refuses_reads), None)
        if first is not None:
            text += f" ({first.kind})"
        refused = [Finding(_error_offset(error), f"summary: cannot open: {text}")]
        refused += [summary_problem(f) for f in findings if f is not first]
        try:
            recording = open_recording(source, storage_options)
        except (lorvex.CodecError, EOFError) as again:
            for finding in refused + [
                Finding(_error_offset(again), f"cannot open: {describe_error(again)}")
            ]:
                click.echo(finding.line())
            raise SystemExit(1) from None
        if recording.recovered:
            problems += refused
        else:
            # Nothing was cut or damaged: the writer left out the summary (or its chunk
            # indexes), which the format allows, and the file reads whole front to back.
            notes.append(
                Finding(None, f"no summary locates the messages ({text}); read front to back")
            )
    with recording:
        if recording.recovered and recording.readable_bytes < recording.source.size:
            readable = recording.readable_bytes
            problems.append(
                Finding(
                    readable,
                    f"the file is unfinished: only the first {readable} bytes are readable",
                )
            )
        # The opened summary's own findings: none of them refuses reads, or it would not open.
        problems += [summary_problem(f) for f in recording.findings()]

        from rich.progress import Progress

        console = stderr_console()
        total = sum(sum(c.message_counts.values()) for c in recording.chunks)
        with Progress(console=console, disable=not console.is_terminal, transient=True) as progress:
            task = progress.add_task("reading", total=total)
            found, noted = check_reads(recording, lambda n: progress.advance(task, n))
            problems += found
            notes += noted
        unread = [c for c in recording.chunks if not sum(c.message_counts.values())]
        if unread:
            notes.append(
                Finding(None, f"{len(unread)} chunk(s) index no messages and were not read")
            )
        channels, chunks = len(recording.channels), len(recording.chunks)

    for finding in sorted(problems, key=lambda f: (f.offset is None, f.offset or 0)):
        click.echo(finding.line())
    for finding in notes:
        click.echo(f"note: {shown(finding.text, markup=False)}")
    if problems:
        click.echo(f"{len(problems)} problem(s) in {source}")
        raise SystemExit(1)
    click.echo(f"ok: {source}: {channels} channel(s), {chunks} chunk(s), {total:,} messages")
