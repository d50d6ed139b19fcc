"""What a read with ``on_damage="skip"`` left out: the damaged chunks and the messages lost.

A chunk that fails its checks (its CRC, its decompression, its records) is skipped by the core
and listed by the cursor (``skipped_chunks``). Here those entries become :class:`SkippedChunk`
values keyed by topic, reported in one :class:`DamageWarning` per read and, for tables, in the
schema metadata under ``lorvex.skipped_chunks`` (JSON), so that the loss travels with the data.
"""

from __future__ import annotations

import dataclasses
import json
import warnings
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING

from lorvex._native import CodecError

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow

__all__ = ["DamageWarning", "SkippedChunk"]

METADATA_KEY = b"lorvex.skipped_chunks"

# A cursor's entry: (chunk ordinal, offset, length, the damage, {channel position: messages lost}).
RawSkipped = tuple[int, int, int, CodecError, dict[int, int]]


@dataclasses.dataclass(frozen=True)
class SkippedChunk:
    """A chunk a read left out as damaged: where it is, why, and the messages of each topic it
    held (as the file's index counts them, before any time window or row range)."""

    chunk_ordinal: int
    offset: int
    length: int
    error: CodecError
    lost: dict[str, int]

    def as_json(self) -> dict[str, object]:
        return {
            "chunk_ordinal": self.chunk_ordinal,
            "offset": self.offset,
            "length": self.length,
            "error": str(self.error),
            "lost": self.lost,
        }


class DamageWarning(UserWarning):
    """A read skipped damaged chunks (``on_damage="skip"``); ``skipped`` lists them."""

    def __init__(self, message: str, skipped: Sequence[SkippedChunk]):
        super().__init__(message)
        self.skipped = tuple(skipped)


def collect(entries: Iterable[RawSkipped], topics: Sequence[str]) -> list[SkippedChunk]:
    """The cursors' entries (of one read, maybe of several parts) as values, one per chunk, in
    file order; ``topics`` names each channel position of the read."""
    by_ordinal: dict[int, SkippedChunk] = {}
    for ordinal, offset, length, error, lost in entries:
        named: dict[str, int] = {}
        for position, count in lost.items():
            topic = topics[position]
            named[topic] = named.get(topic, 0) + count
        seen = by_ordinal.get(ordinal)
        if seen is not None:
            # Two parts of a split read met the same chunk: each lost its own channels' rows.
            for topic, count in named.items():
                seen.lost[topic] = seen.lost.get(topic, 0) + count
            continue
        by_ordinal[ordinal] = SkippedChunk(ordinal, offset, length, error, named)
    return [by_ordinal[k] for k in sorted(by_ordinal)]


def warn(source: str, skipped: Sequence[SkippedChunk], stacklevel: int) -> None:
    if not skipped:
        return
    lost: dict[str, int] = {}
    for chunk in skipped:
        for topic, count in chunk.lost.items():
            lost[topic] = lost.get(topic, 0) + count
    where = ", ".join(f"{c.offset}+{c.length}" for c in skipped[:5])
    if len(skipped) > 5:
        where += f" and {len(skipped) - 5} more"
    per_topic = ", ".join(f"{topic!r}: {count}" for topic, count in lost.items())
    warnings.warn(
        DamageWarning(
            f"{source}: skipped {len(skipped)} damaged chunk(s) at {where} "
            f"(messages lost per topic: {per_topic}); the first: {skipped[0].error}",
            skipped,
        ),
        stacklevel=stacklevel + 1,
    )


def mark(table: pyarrow.Table, skipped: Sequence[SkippedChunk], topic: str | None) -> pyarrow.Table:
    """``table`` with the skipped chunks (those that held ``topic``, when given) in its schema
    metadata; the table itself when none."""
    mine = [c for c in skipped if topic is None or topic in c.lost]
    if not mine:
        return table
    metadata = dict(table.schema.metadata or {})
    metadata[METADATA_KEY] = json.dumps([c.as_json() for c in mine]).encode()
    return table.replace_schema_metadata(metadata)
