"""What the cursors that rework a native cursor's batches (flattened, put in log-time order)
share: the native cursor's surface, passed through."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

from lorvex._native import CodecError

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow
    from typing_extensions import Self

    from lorvex import _native

__all__ = ["WrappedCursor"]


class WrappedCursor:
    """A cursor over a native ``McapCursor`` whose batches a subclass reworks (``__next__``,
    ``schema``, ``to_record_batch_reader``); iteration, the context manager, the chunk lists and
    the Arrow PyCapsule protocol come from here."""

    def __init__(self, cursor: _native.McapCursor) -> None:
        self._cursor = cursor

    @property
    def schema(self) -> pyarrow.Schema:
        return self._cursor.schema

    @property
    def channel_schema(self) -> pyarrow.Schema:
        return self._cursor.channel_schema

    @property
    def chunk_ranges(self) -> list[tuple[int, int]]:
        return self._cursor.chunk_ranges

    @property
    def skipped_chunks(self) -> list[tuple[int, int, int, CodecError, dict[int, int]]]:
        return self._cursor.skipped_chunks

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> pyarrow.RecordBatch:
        raise NotImplementedError

    def close(self) -> None:
        self._cursor.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        self.close()
        return False

    def to_record_batch_reader(self) -> pyarrow.RecordBatchReader:
        raise NotImplementedError

    def __arrow_c_schema__(self) -> object:
        return self.schema.__arrow_c_schema__()

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        stream: object = self.to_record_batch_reader().__arrow_c_stream__(  # type: ignore[no-untyped-call]
            requested_schema
        )
        return stream
