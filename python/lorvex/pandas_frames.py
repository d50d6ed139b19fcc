"""Arrow tables of reads as pandas DataFrames without silent changes of type or value.

pandas' own conversion turns nested columns into object columns of dicts and lists (which Dask
then turns into their text), integers with nulls into floats (losing every value above 2**53)
and booleans with nulls into objects. Those columns become Arrow-backed (``pd.ArrowDtype``)
here; every other column converts as pandas converts it (numpy dtypes, strings as objects).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["arrow_backed", "dtype_mapper", "to_pandas"]


def _nested_or_binary(t: pyarrow.DataType) -> bool:
    import pyarrow as pa

    return bool(
        pa.types.is_nested(t)
        or pa.types.is_binary(t)
        or pa.types.is_large_binary(t)
        or pa.types.is_fixed_size_binary(t)
    )


def arrow_backed(t: pyarrow.DataType, *, may_hold_nulls: bool) -> Any:
    """The ``pd.ArrowDtype`` a column of type ``t`` converts to, or ``None`` for pandas' own
    conversion: nested and binary columns always; integers and booleans when the column may hold
    nulls (a schema alone cannot tell, so Dask's dtypes ask with ``may_hold_nulls=True``)."""
    import pandas as pd
    import pyarrow as pa

    if _nested_or_binary(t):
        return pd.ArrowDtype(t)
    if may_hold_nulls and (pa.types.is_integer(t) or pa.types.is_boolean(t)):
        return pd.ArrowDtype(t)
    return None


def dtype_mapper(dtype: Any) -> Callable[[pyarrow.DataType], Any]:
    return lambda _t: dtype


def to_pandas(table: pyarrow.Table) -> Any:
    """``table`` as a ``pandas.DataFrame``: Arrow-backed where pandas would change a column's
    values or type (see the module), pandas' own conversion elsewhere."""
    import pandas as pd

    columns = {}
    for field, column in zip(table.schema, table.columns, strict=True):
        dtype = arrow_backed(field.type, may_hold_nulls=column.null_count > 0)
        columns[field.name] = column.to_pandas(
            types_mapper=None if dtype is None else dtype_mapper(dtype)
        )
    return pd.DataFrame(columns, index=pd.RangeIndex(table.num_rows), copy=False)
