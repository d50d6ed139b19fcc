"""The reserved columns of every read: the row number and the timestamp, found by the field
metadata the core marks them with (``ROW_NUMBER_METADATA_KEY``, ``TIMESTAMP_METADATA_KEY``), never
by name or position, which the column base names and a projection may change."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from lorvex._native import ROW_NUMBER_METADATA_KEY, TIMESTAMP_METADATA_KEY

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["field_columns", "row_number_column", "timestamp_column"]


def _marked(field: pyarrow.Field[Any], key: bytes) -> bool:
    metadata = field.metadata
    return metadata is not None and metadata.get(key) == b"true"


def _find(schema: pyarrow.Schema, key: bytes, what: str) -> int:
    for i, field in enumerate(schema):
        if _marked(field, key):
            return i
    raise ValueError(f"the read has no {what} column")


def timestamp_column(schema: pyarrow.Schema) -> int:
    """The index of the read's timestamp column."""
    return _find(schema, TIMESTAMP_METADATA_KEY, "timestamp")


def row_number_column(schema: pyarrow.Schema) -> int:
    """The index of the read's row number column."""
    return _find(schema, ROW_NUMBER_METADATA_KEY, "row number")


def field_columns(schema: pyarrow.Schema) -> list[int]:
    """The indexes of the message's own fields: every column but the reserved ones."""
    return [
        i
        for i, field in enumerate(schema)
        if not (_marked(field, TIMESTAMP_METADATA_KEY) or _marked(field, ROW_NUMBER_METADATA_KEY))
    ]
