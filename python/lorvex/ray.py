"""Ray Data: typed MCAP topics as a ``ray.data.Dataset``, one read task per fragment.

lorvex plans (one summary read per file, fragments of whole chunks) and decodes; Ray schedules.
Every read task carries its row count, size estimate and schema, so Ray plans without reading.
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

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["read_mcap"]


def _ray() -> Any:
    try:
        import ray.data
    except ImportError:
        raise ImportError(
            "lorvex.ray needs Ray Data; install it with `pip install 'orvane-lorvex[ray]'`"
        ) from None
    return ray


def _read_fragment(fragment: Fragment) -> list[pyarrow.Table]:
    return [fragment.read()]


@functools.cache
def _datasource_class() -> type:
    ray = _ray()
    from ray.data.block import BlockMetadata

    class McapTopicDatasource(ray.data.Datasource):  # type: ignore[misc,name-defined]
        """One topic over many recordings: a read task per lorvex fragment."""

        def __init__(self, fragments: list[Fragment], schema: Any, exact: bool) -> None:
            self._fragments = fragments
            self._schema = schema
            self._exact = exact

        def estimate_inmemory_data_size(self) -> int:
            return sum(f.size_bytes for f in self._fragments)

        def get_read_tasks(
            self, parallelism: int, per_task_row_limit: int | None = None, data_context: Any = None
        ) -> list[Any]:
            tasks = []
            for fragment in self._fragments:
                metadata = BlockMetadata(
                    num_rows=fragment.num_rows if self._exact else None,
                    size_bytes=fragment.size_bytes,
                    exec_stats=None,
                    input_files=(fragment.source.label,),
                )
                tasks.append(
                    ray.data.ReadTask(
                        functools.partial(_read_fragment, fragment),
                        metadata,
                        schema=self._schema,
                        per_task_row_limit=per_task_row_limit,
                    )
                )
            return tasks

        def get_name(self) -> str:
            return "LorvexMcap"

    return McapTopicDatasource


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
    ray_remote_args: dict[str, Any] | None = None,
    limits: DecodeLimits | None = None,
    decode: Decode | None = None,
    on_error: OnError | None = None,
    on_damage: OnDamage | None = None,
    flatten: bool | None = None,
    order: Order | None = None,
    options: ReadOptions | None = None,
) -> Any:
    """Reads a topic of many recordings into a ``ray.data.Dataset`` of typed columns.

    ``sources`` are paths, globs or URLs (with ``storage_options``), or paths on ``filesystem``.
    Given several topics, returns a dict of Datasets, one per topic, from one planning pass.
    The other arguments are ``McapFile.read``'s (or ``options``, a ``ReadOptions``);
    ``target_rows`` sizes the read tasks. ``on_error="skip"`` leaves out, with a warning naming
    it, a file that cannot be read (its summary at planning, or its rows in a read task);
    ``on_damage="skip"`` reads around damaged chunks inside each file.
    """
    ray = _ray()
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
    datasource = _datasource_class()
    datasets = {
        t: ray.data.read_datasource(
            datasource(plan.fragments[t], plan.schemas[t], exact=opts.time_window is None),
            ray_remote_args=ray_remote_args or {},
        )
        for t in topics
    }
    return datasets[topic] if isinstance(topic, str) else datasets
