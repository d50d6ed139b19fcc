"""``lorvex metadata``: a recording's metadata records, name and map each."""

from __future__ import annotations

import json
from typing import Any

import click

from lorvex.cli.cli_common import open_recording, shown, source_options, stdout_console


@click.command(epilog="Example: lorvex metadata run.mcap --json | jq '.[] | .metadata'")
@source_options
@click.option("--json", "as_json", is_flag=True, help="Print the records as a JSON array.")
def metadata(source: str, storage_options: dict[str, Any], as_json: bool) -> None:
    """The metadata records of SOURCE (a path or a URL), in file order: each name and its
    key-value pairs. Several records may share a name (rosbag2 writes one called rosbag2)."""
    with open_recording(source, storage_options) as recording:
        records: list[dict[str, Any]] = [
            {"name": m.name, "metadata": dict(m.metadata)} for m in recording.metadata
        ]
    if as_json:
        click.echo(json.dumps(records, indent=2))
        return

    from rich.table import Table
    from rich.text import Text

    console = stdout_console()
    if not records:
        console.print(Text("no metadata records"))
        return
    # Every text comes from the file: Text, never markup.
    for record in records:
        table = Table(title=Text(shown(record["name"], markup=False)), title_justify="left")
        table.add_column("key", overflow="fold")
        table.add_column("value", overflow="fold")
        for key, value in record["metadata"].items():
            table.add_row(Text(shown(key, markup=False)), Text(shown(value, markup=False)))
        console.print(table)
