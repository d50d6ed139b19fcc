"""Flat reads (``flatten=True``): one column per leaf field, named by its dotted path.

Struct columns are opened level by level with Arrow's own struct flattening, which hands the
children's buffers over as they are (a struct's own nulls are folded into its children, the one
case that computes new validity bitmaps); lists, lists of structs among them, stay one column.
The reserved columns (row number, timestamp) keep their field metadata, so they are still found
by it.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from lorvex._native import McapCursor
from lorvex.cursor_wrapper import WrappedCursor

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["FlatCursor", "flatten_batch", "flatten_schema", "flatten_table"]


def _opens(field: pyarrow.Field[Any]) -> bool:
    import pyarrow as pa

    # A struct without fields has no leaf to stand for it: it stays a column of its own.
    return pa.types.is_struct(field.type) and field.type.num_fields > 0


def _metadata(schema: pyarrow.Schema) -> dict[bytes | str, bytes | str] | None:
    return None if schema.metadata is None else dict(schema.metadata.items())


def _child(parent: pyarrow.Field[Any], child: pyarrow.Field[Any]) -> pyarrow.Field[Any]:
    return child.with_name(f"{parent.name}.{child.name}").with_nullable(
        child.nullable or parent.nullable
    )


def flatten_schema(schema: pyarrow.Schema) -> pyarrow.Schema:
    """The schema of a flat read of ``schema``."""
    import pyarrow as pa

    fields: list[pyarrow.Field[Any]] = []

    def walk(field: pyarrow.Field[Any]) -> None:
        if _opens(field):
            for child in field.type:
                walk(_child(field, child))
        else:
            fields.append(field)

    for field in schema:
        walk(field)
    return pa.schema(fields, metadata=_metadata(schema))


def _columns(names: list[pyarrow.Field[Any]], arrays: list[Any]) -> tuple[list[Any], list[Any]]:
    fields: list[pyarrow.Field[Any]] = []
    columns: list[Any] = []

    def walk(field: pyarrow.Field[Any], array: Any) -> None:
        if _opens(field):
            for child, values in zip(field.type, array.flatten(), strict=True):
                walk(_child(field, child), values)
        else:
            fields.append(field)
            columns.append(array)

    for field, array in zip(names, arrays, strict=True):
        walk(field, array)
    return fields, columns


def flatten_batch(batch: pyarrow.RecordBatch) -> pyarrow.RecordBatch:
    """``batch`` with every struct column opened into dotted leaf columns."""
    import pyarrow as pa

    if not any(_opens(field) for field in batch.schema):
        return batch
    fields, columns = _columns(list(batch.schema), list(batch.columns))
    return pa.RecordBatch.from_arrays(
        columns, schema=pa.schema(fields, metadata=_metadata(batch.schema))
    )


def flatten_table(table: pyarrow.Table) -> pyarrow.Table:
    """``table`` with every struct column opened into dotted leaf columns."""
    import pyarrow as pa

    if not any(_opens(field) for field in table.schema):
        return table
    fields, columns = _columns(list(table.schema), list(table.columns))
    return pa.Table.from_arrays(columns, schema=pa.schema(fields, metadata=_metadata(table.schema)))


class FlatCursor(WrappedCursor):
    """A read's cursor whose batches come flattened: what ``McapFile.read`` returns under
    ``flatten=True``. It has the native cursor's surface (iteration, ``schema``,
    ``channel_schema``, ``chunk_ranges``, ``close``, the context manager, the Arrow PyCapsule
    stream and ``to_record_batch_reader``); each stream starts over from the beginning of the
    read, as the native cursor's do."""

    def __init__(self, cursor: McapCursor) -> None:
        super().__init__(cursor)
        self._schema = flatten_schema(cursor.schema)

    @property
    def schema(self) -> pyarrow.Schema:
        return self._schema

    @property
    def channel_schema(self) -> pyarrow.Schema:
        """The message's own fields, flattened as the read's are."""
        return flatten_schema(self._cursor.channel_schema)

    def __next__(self) -> pyarrow.RecordBatch:
        return flatten_batch(next(self._cursor))

    def to_record_batch_reader(self) -> pyarrow.RecordBatchReader:
        import pyarrow as pa

        # A stream of its own, as the native cursor's streams are: iterating this cursor goes
        # on from where it stood.
        stream = pa.RecordBatchReader.from_stream(self._cursor)
        batches: Iterator[pyarrow.RecordBatch] = (flatten_batch(b) for b in stream)
        return pa.RecordBatchReader.from_batches(self._schema, batches)

    def __repr__(self) -> str:
        return f"<FlatCursor over {self._cursor!r}>"
