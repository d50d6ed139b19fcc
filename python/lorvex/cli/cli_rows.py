"""Rows of a read as text: JSON values, and flat columns for tables and CSV.

Every read carries two reserved columns, marked by field metadata (see
``lorvex.reserved_columns``): the row number and the timestamp. The CLI shows the timestamp as
``timestamp`` and leaves the row number out.
"""

from __future__ import annotations

import base64
import json
import math
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from lorvex.reserved_columns import field_columns, timestamp_column

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["timestamp_column", "field_columns", "jsonable", "json_rows", "flat_columns", "cell"]


def jsonable(value: Any) -> Any:
    """A decoded value as JSON can hold it: bytes as base64 text, NaN and the infinities as the
    strings "NaN", "Infinity" and "-Infinity" (JSON has no literal for them)."""
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if hasattr(value, "isoformat"):
        return value.isoformat()
    return value


def json_rows(topic: str, batch: pa.RecordBatch) -> Iterator[str]:
    """One JSON object per row: ``{"topic": ..., "timestamp": ..., "fields": {...}}``. The
    fields have an object of their own since messages often have a ``timestamp`` field too."""
    ts = batch.column(timestamp_column(batch.schema)).to_pylist()
    names = [batch.schema.field(i).name for i in field_columns(batch.schema)]
    columns = [batch.column(i).to_pylist() for i in field_columns(batch.schema)]
    for row, t in enumerate(ts):
        fields = {name: jsonable(column[row]) for name, column in zip(names, columns, strict=True)}
        yield json.dumps(
            {"topic": topic, "timestamp": t, "fields": fields}, ensure_ascii=False, allow_nan=False
        )


def flat_names(schema: pa.Schema) -> list[str]:
    """Dotted names of the leaf columns a struct-flattened read has, in order."""
    import pyarrow as pa

    out: list[str] = []

    def walk(prefix: str, t: pa.DataType) -> None:
        if pa.types.is_struct(t) and t.num_fields:
            for child in t:
                walk(f"{prefix}.{child.name}", child.type)
        else:
            out.append(prefix)

    for i in field_columns(schema):
        walk(schema.field(i).name, schema.field(i).type)
    return out


def flat_columns(batch: pa.RecordBatch) -> dict[str, list[Any]]:
    """The batch's fields with structs opened into dotted leaf columns, as Python lists."""
    import pyarrow as pa

    out: dict[str, list[Any]] = {}

    def walk(prefix: str, array: pa.Array[Any]) -> None:
        if isinstance(array, pa.StructArray) and array.type.num_fields:
            # flatten() folds the struct's own nulls into its children.
            for child, values in zip(array.type, array.flatten(), strict=True):
                walk(f"{prefix}.{child.name}", values)
        else:
            out[prefix] = array.to_pylist()

    for i in field_columns(batch.schema):
        walk(batch.schema.field(i).name, batch.column(i))
    return out


def reserved_names(names: list[str], wanted: tuple[str, ...]) -> list[str]:
    """Header names for the CLI's own columns (``topic``, ``timestamp``) that no field's name
    takes: an underscore goes in front until they are free."""
    taken = set(names)
    out = []
    for name in wanted:
        while name in taken:
            name = "_" + name
        taken.add(name)
        out.append(name)
    return out


def cell(value: Any) -> str:
    """One value as the text of a table or CSV cell; lists and maps as JSON."""
    if value is None:
        return ""
    if isinstance(value, (list, tuple, dict)):
        return json.dumps(jsonable(value), ensure_ascii=False, allow_nan=False)
    value = jsonable(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)
