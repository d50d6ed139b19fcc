"""``lorvex doctor``: a read-only check of a whole recording.

Opening the file checks the magic, the footer and the summary. The chunk indexes are then
checked against the file and each other, the statistics counts against the counts the chunk
indexes give, and every channel is read through in full: the reader verifies each chunk's CRC,
its record structure and its message index counts as it goes, and decodes every message.
"""

from __future__ import annotations

import dataclasses

import click

import lorvex
from lorvex.cli.cli_common import describe_error, open_recording, source_options, stderr_console

# A channel lorvex cannot decode is not a damaged file: it is reported, not counted as a problem.
_UNSUPPORTED = {"unsupported_encoding", "unsupported_materialization", "unsupported_mcap_layout"}


@dataclasses.dataclass
class Finding:
    offset: int | None
    text: str

    def line(self) -> str:
        where = "summary" if self.offset is None else f"offset {self.offset}"
        return f"{where}: {self.text}"


def _error_offset(error: BaseException, recording=None) -> int | None:
    """Where in the file an error lies: its own offset, else the start of its chunk."""
    offset = getattr(error, "file_offset", None)
    ordinal = getattr(error, "chunk_ordinal", None)
    if offset is None and ordinal is not None and recording is not None:
        for chunk in recording.chunks:
            if chunk.ordinal == ordinal:
                return chunk.offset
    return offset


def check_chunks(recording) -> list[Finding]:
    """The chunk indexes against the file's size and each other."""
    found = []
    size = recording.source.size
    known = {c.id for c in recording.channels}
    previous = None
    for chunk in sorted(recording.chunks, key=lambda c: c.offset):
        name = f"chunk {chunk.ordinal}"
        if chunk.offset + chunk.length > size:
            found.append(Finding(chunk.offset, f"{name} ({chunk.length:,} bytes) runs past the "
                                               f"end of the file ({size:,} bytes)"))
        if chunk.compressed_size > chunk.length:
            found.append(Finding(chunk.offset, f"{name}: compressed size "
                                               f"{chunk.compressed_size:,} exceeds the record "
                                               f"length {chunk.length:,}"))
        if chunk.message_start_time > chunk.message_end_time:
            found.append(Finding(chunk.offset, f"{name}: message start time "
                                               f"{chunk.message_start_time} is after its end "
                                               f"time {chunk.message_end_time}"))
        if previous is not None and chunk.offset < previous.offset + previous.length:
            found.append(Finding(chunk.offset, f"{name} overlaps chunk {previous.ordinal} at "
                                               f"offset {previous.offset}"))
        for channel_id in chunk.message_counts:
            if channel_id not in known:
                found.append(Finding(chunk.offset, f"{name} indexes messages of channel "
                                                   f"{channel_id}, which the summary does not "
                                                   "list"))
        previous = chunk
    return found


def check_counts(recording) -> list[Finding]:
    """Statistics counts against the sums of the chunk indexes' per-channel counts."""
    found = []
    indexed: dict = {}
    for chunk in recording.chunks:
        for channel_id, count in chunk.message_counts.items():
            indexed[channel_id] = indexed.get(channel_id, 0) + count
    for channel in recording.channels:
        count = indexed.get(channel.id, 0)
        if channel.message_count is not None and channel.message_count != count:
            found.append(Finding(None, f"channel {channel.id} ({channel.topic}): the statistics "
                                       f"count {channel.message_count:,} messages, the chunk "
                                       f"indexes {count:,}"))
    total = recording.info.message_count
    if total is not None and total != sum(indexed.values()):
        found.append(Finding(None, f"the statistics count {total:,} messages in all, the chunk "
                                   f"indexes {sum(indexed.values()):,}"))
    if recording.info.chunk_count != len(recording.chunks):
        found.append(Finding(None, f"the statistics count {recording.info.chunk_count:,} chunks, "
                                   f"the chunk indexes {len(recording.chunks):,}"))
    return found


def read_channel(recording, channel, on_rows) -> tuple:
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


def check_reads(recording, on_rows) -> tuple[list[Finding], list[Finding]]:
    """Reads every channel in full: (problems, notes). A damaged chunk stops the read of each
    channel it holds; it is reported once, naming those channels."""
    failures: dict = {}
    unsupported: dict = {}
    problems = []
    for channel in recording.channels:
        rows, error = read_channel(recording, channel, on_rows)
        label = f"{channel.id} {channel.topic}"
        if error is not None:
            code = getattr(error.code, "value", None)
            key = (_error_offset(error, recording), describe_error(error))
            (unsupported if code in _UNSUPPORTED else failures).setdefault(key, []).append(label)
            continue
        indexed = sum(c.message_counts.get(channel.id, 0) for c in recording.chunks)
        if rows != indexed:
            problems.append(Finding(None, f"channel {label}: read {rows:,} messages, the chunk "
                                          f"indexes count {indexed:,}"))
    for (offset, text), labels in failures.items():
        problems.append(Finding(offset, f"{text} (reading channel {', '.join(labels)})"))
    notes = [Finding(offset, f"channel {', '.join(labels)} not checked: {text}")
             for (offset, text), labels in unsupported.items()]
    return problems, notes


@click.command(epilog="Example: lorvex doctor run.mcap && echo healthy")
@source_options
def doctor(source: str, storage_options: dict) -> None:
    """Check SOURCE end to end without changing it; exit 1 on any problem.

    Checks the magic, footer and summary; the chunk indexes against the file; the statistics
    against the chunk indexes; and reads every channel in full, which verifies every chunk's CRC,
    record structure and message index and decodes every message. Prints each problem with its
    byte offset. A channel whose encoding lorvex cannot decode is reported but is no problem.
    """
    problems: list[Finding] = []
    notes: list[Finding] = []
    try:
        recording = open_recording(source, storage_options, recover=False)
    except (lorvex.CodecError, EOFError) as error:
        # The summary is unusable: say why, then check what a front-to-back read recovers.
        problems.append(Finding(_error_offset(error),
                                f"summary: cannot open: {describe_error(error)}"))
        try:
            recording = open_recording(source, storage_options)
        except (lorvex.CodecError, EOFError) as again:
            for finding in problems + [Finding(_error_offset(again),
                                               f"cannot open: {describe_error(again)}")]:
                click.echo(finding.line())
            raise SystemExit(1) from None
    with recording:
        if recording.recovered and recording.readable_bytes < recording.source.size:
            readable = recording.readable_bytes
            problems.append(Finding(readable, "the file is unfinished: only the first "
                                              f"{readable} bytes are readable"))
        problems += check_chunks(recording)
        problems += check_counts(recording)

        from rich.progress import Progress

        console = stderr_console()
        total = sum(sum(c.message_counts.values()) for c in recording.chunks)
        with Progress(console=console, disable=not console.is_terminal,
                      transient=True) as progress:
            task = progress.add_task("reading", total=total)
            found, noted = check_reads(recording, lambda n: progress.advance(task, n))
            problems += found
            notes += noted
        unread = [c for c in recording.chunks if not sum(c.message_counts.values())]
        if unread:
            notes.append(Finding(None, f"{len(unread)} chunk(s) index no messages and were not "
                                       "read"))
        channels, chunks = len(recording.channels), len(recording.chunks)

    for finding in sorted(problems, key=lambda f: (f.offset is None, f.offset or 0)):
        click.echo(finding.line())
    for finding in notes:
        click.echo(f"note: {finding.text}")
    if problems:
        click.echo(f"{len(problems)} problem(s) in {source}")
        raise SystemExit(1)
    click.echo(f"ok: {source}: {channels} channel(s), {chunks} chunk(s), {total:,} messages")
