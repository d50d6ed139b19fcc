"""``lorvex schema``: the Arrow schema a read of a topic produces, and the channel's message
definition as the recording carries it."""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

import click

from lorvex.cli.cli_common import _split, columns_option, open_recording, shown, source_options

if TYPE_CHECKING:
    import pyarrow as pa

    import lorvex


def field_json(field: pa.Field[Any]) -> dict[str, Any]:
    """One Arrow field as JSON: name, type, nullability, metadata and children."""
    import pyarrow as pa

    out: dict[str, Any] = {
        "name": field.name,
        "type": _type_name(field.type),
        "nullable": field.nullable,
    }
    if field.metadata:
        out["metadata"] = {
            k.decode(errors="replace"): v.decode(errors="replace")
            for k, v in field.metadata.items()
        }
    t = field.type
    if isinstance(t, pa.StructType):
        out["children"] = [field_json(t.field(i)) for i in range(t.num_fields)]
    elif isinstance(t, pa.FixedSizeListType):
        out["list_size"] = t.list_size
        out["children"] = [field_json(t.value_field)]
    elif isinstance(t, (pa.ListType, pa.LargeListType)):
        out["children"] = [field_json(t.value_field)]
    elif isinstance(t, pa.MapType):
        out["children"] = [field_json(t.key_field), field_json(t.item_field)]
    return out


def _type_name(t: pa.DataType) -> str:
    import pyarrow as pa

    if pa.types.is_struct(t):
        return "struct"
    if pa.types.is_fixed_size_list(t):
        return "fixed_size_list"
    if pa.types.is_large_list(t):
        return "large_list"
    if pa.types.is_list(t):
        return "list"
    if pa.types.is_map(t):
        return "map"
    return str(t)


def schema_json(schema: pa.Schema) -> dict[str, Any]:
    out: dict[str, Any] = {"fields": [field_json(f) for f in schema]}
    if schema.metadata:
        out["metadata"] = {
            k.decode(errors="replace"): v.decode(errors="replace")
            for k, v in schema.metadata.items()
        }
    return out


def definition_text(channel: lorvex.Channel) -> str | None:
    """The schema data as text, or ``None`` for a binary one (a protobuf descriptor set)."""
    try:
        return channel.schema_data.decode("utf-8")
    except UnicodeDecodeError:
        return None


@click.command(epilog="Example: lorvex schema run.mcap /imu --json")
@source_options
@click.argument("topic")
@columns_option
@click.option("--json", "as_json", is_flag=True, help="Print the Arrow schema as JSON.")
def schema(
    source: str,
    storage_options: dict[str, Any],
    topic: str,
    columns: tuple[str, ...],
    as_json: bool,
) -> None:
    """The Arrow schema of a read of TOPIC in SOURCE, and its message definition."""
    with open_recording(source, storage_options) as recording:
        channel = recording.channel(topic)
        arrow_schema = recording.schema(channel.id, columns=_split(columns) or None)
    definition = definition_text(channel)
    if as_json:
        click.echo(
            json.dumps(
                {
                    "topic": channel.topic,
                    "channel_id": channel.id,
                    "schema_name": channel.schema_name,
                    "schema_encoding": channel.schema_encoding,
                    "message_encoding": channel.message_encoding,
                    "arrow_schema": schema_json(arrow_schema),
                    "definition": definition,
                },
                indent=2,
            )
        )
        return
    click.echo(
        shown(
            f"# {channel.topic} (channel {channel.id}): {channel.schema_name or '-'}, "
            f"{channel.schema_encoding or '-'} / {channel.message_encoding}",
            markup=False,
        )
    )
    click.echo("\n## Arrow schema\n")
    click.echo(shown(arrow_schema.to_string(show_schema_metadata=False), markup=False, keep="\n"))
    encoding = shown(channel.schema_encoding or "no schema", markup=False)
    click.echo(f"\n## Message definition ({encoding})\n")
    if definition is None:
        click.echo(f"<{len(channel.schema_data):,} bytes of binary schema data>")
    else:
        click.echo(shown(definition.rstrip("\n"), markup=False, keep="\n\t") or "<empty>")
