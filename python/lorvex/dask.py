"""Dask: typed MCAP topics as a ``dask.dataframe.DataFrame``, one partition per fragment.

The index is each row's position in the whole dataset (files in order, then row numbers), so
the divisions come from the fragments' row ranges without reading anything.
"""

from __future__ import annotations

import functools
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from lorvex._native import DecodeLimits
from lorvex.dataset import DEFAULT_TARGET_ROWS, Fragment, plan_fragments
from lorvex.options import (
    ColumnsLike,
    Decode,
    OnDamage,
    OnError,
    Order,
    ReadOptions,
    TimestampLike,
    WindowLike,
    read_options,
)
from lorvex.pandas_frames import arrow_backed, dtype_mapper
from lorvex.reserved_columns import row_number_column

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["read_mcap"]


def _dask_dataframe() -> Any:
    try:
        import dask.dataframe
    except ImportError:
        raise ImportError(
            "lorvex.dask needs Dask's DataFrame; install it with "
            "`pip install 'orvane-lorvex[dask]'`"
        ) from None
    return dask.dataframe


def _pandas(table: pyarrow.Table, partial: frozenset[str] = frozenset()) -> Any:
    """The table as pandas, binary, struct and list columns Arrow-backed: Dask turns object
    columns into text (its ``dataframe.convert-string``), which would make every nested value the
    text of a Python dict or list, and garble (or fail on) bytes that are not UTF-8. Integer and
    boolean columns some file lacks (``partial``) are Arrow-backed too: that file's nulls would
    otherwise make them floats in its partitions only. Every partition converts alike, whatever
    nulls it holds, so each matches the frame's dtypes."""
    import pandas as pd

    frame = table.to_pandas(types_mapper=lambda t: arrow_backed(t, may_hold_nulls=False))
    for name in partial.intersection(table.column_names):
        dtype = arrow_backed(table.schema.field(name).type, may_hold_nulls=True)
        if dtype is not None and frame[name].dtype != dtype:
            frame[name] = pd.Series(
                table.column(name).to_pandas(types_mapper=dtype_mapper(dtype)),
                index=frame.index,
            )
    return frame


def _to_pandas(table: pyarrow.Table, fragment: Fragment, partial: frozenset[str]) -> Any:
    import pandas as pd

    frame = _pandas(table, partial)
    positions: Any
    try:
        rows = table.column(row_number_column(table.schema)).to_numpy()
        positions = rows - fragment.rows[0] + fragment.row_offset
    except ValueError:  # a schema that lost the reserved column's marking: rows are in order
        positions = range(fragment.row_offset, fragment.row_offset + table.num_rows)
    frame.index = pd.Index(positions, dtype="int64")
    return frame


def _read_partition(fragment: Fragment, partial: frozenset[str] = frozenset()) -> Any:
    return _to_pandas(fragment.read(), fragment, partial)


def read_mcap(
    sources: Any,
    *,
    topic: str | Sequence[str],
    columns: ColumnsLike = None,
    exclude: ColumnsLike = None,
    time_window: WindowLike | None = None,
    timestamp: TimestampLike | None = None,
    target_rows: int = DEFAULT_TARGET_ROWS,
    filesystem: Any = None,
    storage_options: dict[str, Any] | None = None,
    file_column: bool | None = None,
    limits: DecodeLimits | None = None,
    decode: Decode | None = None,
    on_error: OnError | None = None,
    on_damage: OnDamage | None = None,
    flatten: bool | None = None,
    order: Order | None = None,
    options: ReadOptions | None = None,
) -> Any:
    """Reads a topic of many recordings into a ``dask.dataframe.DataFrame``; the arguments are
    ``lorvex.ray.read_mcap``'s. Given several topics, returns a dict of DataFrames."""
    dd = _dask_dataframe()
    topics = [topic] if isinstance(topic, str) else list(topic)
    opts = read_options(
        options,
        columns=columns,
        exclude=exclude,
        time_window=time_window,
        timestamp=timestamp,
        limits=limits,
        decode=decode,
        on_error=on_error,
        on_damage=on_damage,
        flatten=flatten,
        order=order,
    )
    plan = plan_fragments(
        sources,
        topics=topics,
        target_rows=target_rows,
        filesystem=filesystem,
        storage_options=storage_options,
        # Always there, one file or many, so a frame's columns do not depend on the glob.
        file_column=True if file_column is None else file_column,
        options=opts,
    )
    frames = {}
    for t in topics:
        fragments = plan.fragments[t]
        empty = plan.schemas[t].empty_table()
        meta = _pandas(empty, plan.partial[t])
        meta.index = meta.index.astype("int64")
        divisions = [f.row_offset for f in fragments]
        last = fragments[-1]
        divisions.append(last.row_offset + max(last.num_rows - 1, 0))
        frames[t] = dd.from_map(
            functools.partial(_read_partition, partial=plan.partial[t]),
            fragments,
            meta=meta,
            divisions=tuple(divisions),
            enforce_metadata=False,
        )
    return frames[topic] if isinstance(topic, str) else frames
