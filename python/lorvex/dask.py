"""Dask: typed MCAP topics as a ``dask.dataframe.DataFrame``, one partition per fragment.

The index is each row's position in the whole dataset (files in order, then row numbers), so
the divisions come from the fragments' row ranges without reading anything.
"""

from __future__ import annotations

from typing import Any, Sequence

from lorvex.dataset import DEFAULT_TARGET_ROWS, Fragment, plan_fragments

__all__ = ["read_mcap"]


def _dask_dataframe() -> Any:
    try:
        import dask.dataframe
    except ImportError:
        raise ImportError("lorvex.dask needs Dask's DataFrame; install it with "
                          "`pip install 'orvane-lorvex[dask]'`") from None
    return dask.dataframe


def _to_pandas(table: Any, fragment: Fragment) -> Any:
    import pandas as pd

    frame = table.to_pandas()
    positions = table.column("_row").to_numpy() - fragment.rows[0] + fragment.row_offset \
        if "_row" in table.column_names else range(fragment.row_offset,
                                                   fragment.row_offset + table.num_rows)
    frame.index = pd.Index(positions, dtype="int64")
    return frame


def _read_partition(fragment: Fragment) -> Any:
    return _to_pandas(fragment.read(), fragment)


def read_mcap(sources: Any, *, topic: str | Sequence[str], columns: Sequence[str] | None = None,
              exclude: Sequence[str] | None = None, time_window: tuple | None = None,
              timestamp: Any = "log_time", target_rows: int = DEFAULT_TARGET_ROWS,
              filesystem: Any = None, storage_options: dict | None = None,
              file_column: bool | None = None, limits: Any = None) -> Any:
    """Reads a topic of many recordings into a ``dask.dataframe.DataFrame``; the arguments are
    ``lorvex.ray.read_mcap``'s. Given several topics, returns a dict of DataFrames."""
    dd = _dask_dataframe()
    topics = [topic] if isinstance(topic, str) else list(topic)
    plan = plan_fragments(sources, topics=topics, columns=columns, exclude=exclude,
                          time_window=time_window, timestamp=timestamp, target_rows=target_rows,
                          filesystem=filesystem, storage_options=storage_options,
                          file_column=file_column, limits=limits)
    frames = {}
    for t in topics:
        fragments = plan.fragments[t]
        empty = plan.schemas[t].empty_table()
        meta = empty.to_pandas()
        meta.index = meta.index.astype("int64")
        divisions = [f.row_offset for f in fragments]
        last = fragments[-1]
        divisions.append(last.row_offset + max(last.num_rows - 1, 0))
        frames[t] = dd.from_map(_read_partition, fragments, meta=meta,
                                divisions=tuple(divisions), enforce_metadata=False)
    return frames[topic] if isinstance(topic, str) else frames
