"""``lorvex attachments``: list a recording's attachments, or write one's bytes out."""

from __future__ import annotations

import json
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import click

from lorvex.cli.cli_common import (
    fail,
    open_recording,
    shown,
    source_options,
    stderr_console,
    stdout_console,
)
from lorvex.cli.cli_times import format_time

if TYPE_CHECKING:
    from lorvex.attachments import Attachment


def _listing(attachments: Sequence[Attachment]) -> list[dict[str, Any]]:
    return [
        {
            "name": a.name,
            "media_type": a.media_type,
            "log_time": a.log_time,
            "create_time": a.create_time,
            "size": a.size,
            "offset": a.offset,
        }
        for a in attachments
    ]


@click.command(
    epilog="Examples: lorvex attachments run.mcap; "
    "lorvex attachments run.mcap --extract calibration.yaml -o calibration.yaml"
)
@source_options
@click.option("--json", "as_json", is_flag=True, help="Print the listing as a JSON array.")
@click.option(
    "--extract",
    "name",
    metavar="NAME",
    help="Write the data of the attachment called NAME (the first, when several share it).",
)
@click.option(
    "--output",
    "-o",
    metavar="PATH",
    help="Where --extract writes the data; '-' for standard output.",
)
def attachments(
    source: str,
    storage_options: dict[str, Any],
    as_json: bool,
    name: str | None,
    output: str | None,
) -> None:
    """The attachments of SOURCE (a path or a URL): name, media type, times and size.

    With --extract NAME -o PATH, writes that attachment's data to PATH after checking its CRC.
    """
    if name is None and output is not None:
        raise click.UsageError("-o/--output goes with --extract NAME")
    if name is not None and output is None:
        raise click.UsageError("--extract NAME needs -o PATH (or -o - for standard output)")
    with open_recording(source, storage_options) as recording:
        found = recording.attachments
        if name is not None:
            assert output is not None
            _extract(found, name, output)
            return
    listing = _listing(found)
    if as_json:
        click.echo(json.dumps(listing, indent=2))
        return

    from rich.table import Table
    from rich.text import Text

    table = Table(title="attachments", title_justify="left")
    for column, justify in (
        ("name", "left"),
        ("media type", "left"),
        ("log time", "left"),
        ("create time", "left"),
        ("size", "right"),
    ):
        table.add_column(column, justify=justify, overflow="fold")  # type: ignore[arg-type]
    # Names and media types come from the file: Text, never markup.
    for a in listing:
        table.add_row(
            Text(shown(a["name"], markup=False)),
            Text(shown(a["media_type"], markup=False)),
            format_time(a["log_time"]),
            format_time(a["create_time"]) if a["create_time"] else "-",
            f"{a['size']:,}",
        )
    console = stdout_console()
    if not listing:
        console.print(Text("no attachments"))
        return
    console.print(table)


def _extract(found: Sequence[Attachment], name: str, output: str) -> None:
    matching = [a for a in found if a.name == name]
    if not matching:
        names = ", ".join(repr(a.name) for a in found) or "none"
        raise fail(f"no attachment is named {name!r}; the attachments are: {names}")
    chosen = matching[0]
    if len(matching) > 1:
        from rich.text import Text

        stderr_console().print(
            Text(
                f"{len(matching)} attachments are named {name!r} (at offsets "
                + ", ".join(str(a.offset) for a in matching)
                + f"); extracting the first, at offset {chosen.offset}"
            )
        )
    data = chosen.read()
    if output == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    with open(output, "wb") as out:
        out.write(data)
