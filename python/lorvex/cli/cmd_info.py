"""``lorvex info``: what a recording holds, from its summary alone."""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

import click

from lorvex.cli.cli_common import open_recording, shown, source_options, stdout_console
from lorvex.cli.cli_times import format_time

if TYPE_CHECKING:
    from rich.console import JustifyMethod

    import lorvex


def _size(n: int) -> str:
    scaled: float = n
    for unit in ("B", "KiB", "MiB", "GiB"):
        if scaled < 1024 or unit == "GiB":
            return f"{n:,} {unit}" if unit == "B" else f"{scaled:,.1f} {unit}"
        scaled /= 1024
    raise AssertionError  # pragma: no cover


def describe(recording: lorvex.McapFile) -> dict[str, Any]:
    """The listing as plain values: what ``--json`` prints and the table shows."""
    info = recording.info
    out = {
        "source": recording.source.name,
        "size": recording.source.size,
        "profile": info.profile,
        "library": info.library,
        "message_count": info.message_count,
        "start_time": info.start_time,
        "end_time": info.end_time,
        "duration_ns": info.duration_ns,
        "chunk_count": info.chunk_count,
        "compressions": dict(info.compressions),
        "compressed_bytes": info.compressed_bytes,
        "uncompressed_bytes": info.uncompressed_bytes,
        "attachments": list(info.attachment_names),
        "metadata": list(info.metadata_names),
        "channels": [
            {
                "id": c.id,
                "topic": c.topic,
                "schema_name": c.schema_name,
                "schema_encoding": c.schema_encoding,
                "message_encoding": c.message_encoding,
                "message_count": c.message_count,
                "rate_hz": c.rate_hz,
                "first_log_time": c.first_log_time,
                "last_log_time": c.last_log_time,
                "metadata": dict(c.metadata),
            }
            for c in recording.channels
        ],
    }
    if getattr(recording, "recovered", False):
        out["recovered"] = True
        out["readable_bytes"] = getattr(recording, "readable_bytes", None)
    return out


@click.command(epilog="Example: lorvex info run.mcap --json | jq '.channels[].topic'")
@source_options
@click.option("--json", "as_json", is_flag=True, help="Print the listing as one JSON object.")
def info(source: str, storage_options: dict[str, Any], as_json: bool) -> None:
    """The profile, writer, time span, chunks and channels of SOURCE (a path or a URL).

    Reads only the summary at the end of the file.
    """
    with open_recording(source, storage_options) as recording:
        listing = describe(recording)
    if as_json:
        click.echo(json.dumps(listing, indent=2))
        return

    from rich.table import Table
    from rich.text import Text

    console = stdout_console()
    duration = listing["duration_ns"]
    lines = [
        ("source", f"{shown(listing['source'])} ({_size(listing['size'])})"),
        ("profile", shown(listing["profile"] or "-")),
        ("library", shown(listing["library"] or "-")),
        ("messages", "-" if listing["message_count"] is None else f"{listing['message_count']:,}"),
        ("start", format_time(listing["start_time"])),
        ("end", format_time(listing["end_time"])),
        ("duration", "-" if duration is None else f"{duration / 1e9:,.3f} s"),
        (
            "chunks",
            f"{listing['chunk_count']:,} ("
            + (
                ", ".join(
                    f"{shown(name or 'none')}: {n:,}" for name, n in listing["compressions"].items()
                )
                or "no chunks"
            )
            + f"), {_size(listing['compressed_bytes'])} compressed, "
            f"{_size(listing['uncompressed_bytes'])} uncompressed",
        ),
        ("attachments", f"{len(listing['attachments']):,}"),
        ("metadata", f"{len(listing['metadata']):,}"),
    ]
    if listing.get("recovered"):
        lines.append(("recovered", f"unfinished file; {listing['readable_bytes']:,} bytes read"))
    summary = Table.grid(padding=(0, 2))
    summary.add_column(style="bold")
    summary.add_column()
    # Texts from the file (writer, topics, schema names) are Text, never markup.
    for key, value in lines:
        summary.add_row(key, Text(value))
    console.print(summary)

    channels = Table(title="channels", title_justify="left")
    columns: tuple[tuple[str, JustifyMethod], ...] = (
        ("id", "right"),
        ("topic", "left"),
        ("schema", "left"),
        ("encoding", "left"),
        ("messages", "right"),
        ("rate", "right"),
    )
    for name, justify in columns:
        channels.add_column(name, justify=justify, overflow="fold")
    for c in listing["channels"]:
        encoding = shown(f"{c['schema_encoding'] or '-'} / {c['message_encoding']}")
        count = "-" if c["message_count"] is None else f"{c['message_count']:,}"
        rate = "-" if c["rate_hz"] is None else f"{c['rate_hz']:,.2f} Hz"
        channels.add_row(
            str(c["id"]),
            shown(c["topic"]),
            shown(c["schema_name"] or "-"),
            shown(encoding),
            count,
            rate,
        )
    console.print(channels)
