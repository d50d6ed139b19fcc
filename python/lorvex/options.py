"""``ReadOptions``: what a read takes of a recording, checked and normalised once.

Every read path (``McapFile.read`` and its table and batch forms, dataset fragments, Ray, Dask,
the CLI) takes its options as one ``ReadOptions``. Users may still pass loose values (a dotted
path as a str, a list of them, a ``(start, None)`` window, ``"publish_time"`` or a field path for
the timestamp); they are validated and turned into canonical, immutable types here, with errors
that name the option, and nowhere else. ``ReadOptions.request`` then turns the options into the
native ``ReadRequest`` of one channel, which the binding converts into the core's request.

New read options (raw payloads, time ordering, extra time columns, ...) are added here, to the
native ``ReadRequest`` and to the core's request, and to the code that uses them.
"""

from __future__ import annotations

import dataclasses
import datetime
import operator
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, TypeAlias, get_args

from lorvex._native import ChannelId, DecodeLimits, Projection, ReadRequest, TimestampSource

__all__ = ["FieldPath", "FromStart", "ReadOptions", "TopicPaths", "read_options"]

# The timestamp column of every read through ReadOptions; the sans-IO entry points keep "_index".
TIMESTAMP_COLUMN = "_time"

FieldPath: TypeAlias = tuple[str, ...]
Paths: TypeAlias = tuple[FieldPath, ...]
TimestampKind: TypeAlias = Literal["log_time", "publish_time"]
TimestampUnit: TypeAlias = Literal["s", "ms", "us", "ns"]
TimestampType: TypeAlias = Literal["int64", "timestamp"]
OnError: TypeAlias = Literal["raise", "skip"]
# What a read does with a chunk that fails its checks (its CRC, its decompression, its records):
# fail the topics reading it, or skip it and report it (lorvex.DamageWarning).
OnDamage: TypeAlias = Literal["raise", "skip"]
# "log_time": each topic's rows in log-time order (stable); "file": as the file holds them.
Order: TypeAlias = Literal["log_time", "file"]
# How a channel without a schema whose payloads describe themselves gets its columns.
Infer: TypeAlias = Literal["sample", "scan"]
# True: decode every channel (refusing those that cannot be); False: every channel's payloads as
# recorded; "auto": decode what can be, the rest raw.
Decode: TypeAlias = bool | Literal["auto"]

_NATIVE_KINDS: dict[str, Literal["message_log_time", "message_publish_time"]] = {
    "log_time": "message_log_time",
    "publish_time": "message_publish_time",
}
_KIND_NAMES = {native: name for name, native in _NATIVE_KINDS.items()}


def _path(value: object, name: str) -> FieldPath:
    if isinstance(value, str):
        parts = tuple(value.split("."))
    elif isinstance(value, Sequence) and all(isinstance(p, str) for p in value):
        parts = tuple(value)
    else:
        raise TypeError(
            f"{name} takes field paths as dotted str (or sequences of str), not "
            f"{type(value).__name__}"
        )
    if not parts or any(not p for p in parts):
        raise ValueError(f"{name}: {'.'.join(parts)!r} is not a field path (an empty name)")
    return parts


def _paths(value: object, name: str) -> Paths | None:
    if value is None:
        return None
    if isinstance(value, str):
        # A str is iterable too: refused rather than read as one path per character.
        raise TypeError(f"{name} takes a list of dotted paths; wrap a single path in a list")
    if not isinstance(value, Iterable):
        raise TypeError(f"{name} takes a list of dotted paths, not {type(value).__name__}")
    return tuple(_path(item, name) for item in value)


@dataclasses.dataclass(frozen=True)
class TopicPaths:
    """Field paths chosen per topic (``columns={"/imu": [...], "/gps": [...]}``) for reads of
    several topics; a topic it does not name reads every field."""

    by_topic: tuple[tuple[str, Paths | None], ...]

    def get(self, topic: str) -> Paths | None:
        for name, paths in self.by_topic:
            if name == topic:
                return paths
        return None


# What users may pass: field paths, each dotted or already split; for several topics one list
# for all or a dict by topic.
PathsLike: TypeAlias = Iterable[str | Sequence[str]]
ColumnsLike: TypeAlias = PathsLike | Mapping[str, PathsLike | None] | TopicPaths | None
TimestampLike: TypeAlias = str | Sequence[str] | TimestampSource
# An end of a time window as users write it: nanoseconds since the epoch (any integer, numpy's
# too), a datetime (naive is UTC), a pandas Timestamp or numpy datetime64, or a timedelta (also
# pandas' or numpy's) counted from the recording's start. Any: pandas and numpy stay optional.
TimeLike: TypeAlias = Any
WindowLike: TypeAlias = tuple[TimeLike | None, TimeLike | None] | Sequence[TimeLike | None]


def _columns(value: object, name: str) -> Paths | TopicPaths | None:
    if isinstance(value, TopicPaths):
        return value
    if isinstance(value, Mapping):
        pairs = []
        for topic, paths in value.items():
            if not isinstance(topic, str):
                raise TypeError(f"{name} by topic takes topics as str, not {type(topic).__name__}")
            pairs.append((topic, _paths(paths, f"{name}[{topic!r}]")))
        return TopicPaths(tuple(pairs))
    return _paths(value, name)


def _int(value: object, name: str, *, minimum: int | None = None) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} takes int values, not {type(value).__name__}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} takes values of at least {minimum}, not {value}")
    return value


def _pair(value: object, name: str) -> tuple[object, object]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or len(value) != 2:
        raise TypeError(f"{name} is a (start, end) pair, not {value!r}")
    return value[0], value[1]


@dataclasses.dataclass(frozen=True)
class FromStart:
    """A time ``ns`` nanoseconds after the start of the recording read (its first message's log
    time): what a ``timedelta`` end of a ``time_window`` becomes until a read of one recording
    resolves it."""

    ns: int

    def __repr__(self) -> str:
        return f"FromStart({self.ns})"


WindowEnd: TypeAlias = int | FromStart | None
_NS = 1_000_000_000
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def _delta_ns(delta: datetime.timedelta) -> int:
    # Integer arithmetic throughout: total_seconds() would round past 2**53 nanoseconds.
    return (delta.days * 86_400 + delta.seconds) * _NS + delta.microseconds * 1_000


def _numpy_ns(value: Any, kind: str) -> int:
    ns = value.astype(f"{kind}[ns]").astype("int64")
    if value != value:  # NaT
        raise ValueError("time_window takes times, not NaT")
    return int(ns)


def _time(value: object) -> WindowEnd:
    """One end of a time window in its canonical form: nanoseconds since the epoch, or a
    ``FromStart`` for a duration. pandas and numpy values are recognised by their module, so
    neither is imported for a window that holds none of their types."""
    if value is None or isinstance(value, FromStart):
        return value
    module = type(value).__module__.split(".")[0]
    if module == "pandas":
        # Timestamp and Timedelta hold nanoseconds in `value` (UTC for an aware Timestamp; a
        # naive one is read as UTC, as a naive datetime is).
        if value != value:  # NaT
            raise ValueError("time_window takes times, not NaT")
        if isinstance(value, datetime.timedelta):
            return FromStart(int(value.value))  # type: ignore[attr-defined]
        if isinstance(value, datetime.datetime):
            return int(value.value)  # type: ignore[attr-defined]
    if module == "numpy":
        name = type(value).__name__
        if name == "datetime64":
            return _numpy_ns(value, "datetime64")
        if name == "timedelta64":
            return FromStart(_numpy_ns(value, "timedelta64"))
    if isinstance(value, datetime.datetime):
        aware = value if value.tzinfo is not None else value.replace(tzinfo=datetime.timezone.utc)
        return _delta_ns(aware - _EPOCH)
    if isinstance(value, datetime.timedelta):
        return FromStart(_delta_ns(value))
    if isinstance(value, bool) or isinstance(value, float) or not hasattr(value, "__index__"):
        raise TypeError(
            f"time_window takes int values, not {type(value).__name__}: integer nanoseconds "
            "since the epoch, datetimes (naive ones are UTC), pandas Timestamps, numpy "
            "datetime64, or timedeltas from the recording's start"
        )
    return operator.index(value)


def _window(value: object) -> tuple[WindowEnd, WindowEnd] | None:
    if value is None:
        return None
    start, end = _pair(value, "time_window")
    return _time(start), _time(end)


def _rows(value: object) -> tuple[int, int] | None:
    if value is None:
        return None
    start, end = _pair(value, "rows")
    return _int(start, "rows", minimum=0), _int(end, "rows", minimum=0)


def _timestamp(
    value: object, unit: object
) -> tuple[TimestampKind | FieldPath, TimestampUnit | None]:
    if unit is not None and unit not in get_args(TimestampUnit):
        raise ValueError(
            f"timestamp_unit is one of {', '.join(get_args(TimestampUnit))}, not {unit!r}"
        )
    if isinstance(value, TimestampSource):
        if value.kind == "schema_field":
            return tuple(value.path or ()), value.unit or unit  # type: ignore[return-value]
        return _KIND_NAMES[value.kind], value.unit or unit  # type: ignore[return-value]
    if value == "log_time" or value == "publish_time":
        return value, unit  # type: ignore[return-value]
    if isinstance(value, (str, Sequence)):
        try:
            return _path(value, "timestamp"), unit  # type: ignore[return-value]
        except TypeError:
            pass
    raise TypeError(
        "timestamp is 'log_time', 'publish_time', a dotted field path or a "
        f"TimestampSource, not {type(value).__name__}"
    )


def _decode(value: object, timestamp: TimestampKind | FieldPath) -> Decode:
    if value is not True and value is not False and value != "auto":
        raise ValueError(f"decode is True, False or 'auto', not {value!r}")
    if value is False and isinstance(timestamp, tuple):
        raise ValueError(
            "a raw read (decode=False) has no fields: timestamp is 'log_time' or "
            f"'publish_time', not the field path {'.'.join(timestamp)!r}"
        )
    return value


def _choice(value: object, name: str, choices: tuple[str, ...]) -> Any:
    if value not in choices:
        raise ValueError(f"{name} is " + " or ".join(repr(c) for c in choices) + f", not {value!r}")
    return value


@dataclasses.dataclass(frozen=True, init=False)
class ReadOptions:
    """What a read takes of each message, and how it runs.

    ``columns`` / ``exclude``: lists of dotted field paths to keep / leave out (for reads of
    several topics, one list for all or a dict by topic); ``time_window``: an inclusive
    ``(start, end)``, either end ``None``, each an integer (nanoseconds since the epoch), a
    ``datetime`` (naive is UTC), a pandas ``Timestamp`` or numpy ``datetime64``, or a
    ``timedelta`` (also pandas' or numpy's) after the recording's start, kept as a
    :class:`FromStart` until a read of one recording resolves it; ``rows``: a half-open
    ``(start, end)`` row range of one topic; ``timestamp``: ``"log_time"``, ``"publish_time"``,
    a dotted field path or a ``TimestampSource``, with ``timestamp_unit`` for a field;
    ``limits``: the ``DecodeLimits`` (default: the file's); ``timestamp_type``: the timestamp
    column as ``"int64"`` or ``"timestamp"`` (``timestamp[ns]``) in tables; ``threads``: for
    table reads (default: the usable CPUs); ``on_error``: for reads of several topics,
    ``"raise"`` or ``"skip"`` a topic that fails; ``prefetch``: fetch a remote source's chunks
    ahead of the read; ``decode``: ``True`` decodes every channel (one that cannot be decoded
    fails), ``False`` reads every channel's payloads as recorded (columns ``log_time``,
    ``publish_time``, ``sequence`` and ``data``, which ``columns``/``exclude`` pick among; the
    timestamp is then ``"log_time"`` or ``"publish_time"``), ``"auto"`` decodes the channels
    that can be and reads the others raw, with one :class:`lorvex.DecodeWarning` naming them;
    ``on_damage``: ``"raise"`` fails the topics reading a chunk that fails its checks (CRC,
    decompression, records), ``"skip"`` leaves that chunk out, keeps every other row with its
    own row number and reports the chunks left out in a :class:`lorvex.DamageWarning`.
    ``flatten``: one column per leaf field, named by its dotted path (``header.stamp.sec``),
    instead of struct columns (lists stay lists, lists of structs too).
    ``order``: ``"log_time"`` gives each topic's rows in log-time order (ties in file order),
    ``"file"`` in the order the file holds them; row numbers count in file order either way.
    ``infer``: the columns of a ``json``, ``msgpack`` or ``cbor`` channel without a schema are
    inferred from its first 1,000 messages (``"sample"``) or from every message, read once
    (``"scan"``).

    The attributes hold the canonical forms: paths as tuples of names, windows and ranges as
    tuples. Options are immutable and picklable; ``replace`` gives a changed copy.
    """

    columns: Paths | TopicPaths | None
    exclude: Paths | TopicPaths | None
    time_window: tuple[WindowEnd, WindowEnd] | None
    rows: tuple[int, int] | None
    timestamp: TimestampKind | FieldPath
    timestamp_unit: TimestampUnit | None
    limits: DecodeLimits | None
    timestamp_type: TimestampType
    threads: int | None
    on_error: OnError
    prefetch: bool
    decode: Decode
    on_damage: OnDamage
    flatten: bool
    order: Order
    infer: Infer

    def __init__(
        self,
        *,
        columns: ColumnsLike = None,
        exclude: ColumnsLike = None,
        time_window: WindowLike | None = None,
        rows: tuple[int, int] | Sequence[int] | None = None,
        timestamp: TimestampLike = "log_time",
        timestamp_unit: TimestampUnit | None = None,
        limits: DecodeLimits | None = None,
        timestamp_type: TimestampType = "int64",
        threads: int | None = None,
        on_error: OnError = "raise",
        prefetch: bool = True,
        decode: Decode = True,
        on_damage: OnDamage = "raise",
        flatten: bool = False,
        order: Order = "log_time",
        infer: Infer = "sample",
    ) -> None:
        if limits is not None and not isinstance(limits, DecodeLimits):
            raise TypeError(f"limits is a DecodeLimits, not {type(limits).__name__}")
        for name, flag in (("prefetch", prefetch), ("flatten", flatten)):
            if not isinstance(flag, bool):
                raise TypeError(f"{name} is a bool, not {type(flag).__name__}")
        kind, unit = _timestamp(timestamp, timestamp_unit)
        values = {
            "columns": _columns(columns, "columns"),
            "exclude": _columns(exclude, "exclude"),
            "time_window": _window(time_window),
            "rows": _rows(rows),
            "timestamp": kind,
            "timestamp_unit": unit,
            "limits": limits,
            "timestamp_type": _choice(timestamp_type, "timestamp_type", get_args(TimestampType)),
            "threads": None if threads is None else _int(threads, "threads", minimum=1),
            "on_error": _choice(on_error, "on_error", get_args(OnError)),
            "prefetch": prefetch,
            "decode": _decode(decode, kind),
            "on_damage": _choice(on_damage, "on_damage", get_args(OnDamage)),
            "flatten": flatten,
            "order": _choice(order, "order", get_args(Order)),
            "infer": _choice(infer, "infer", get_args(Infer)),
        }
        for name, value in values.items():
            object.__setattr__(self, name, value)

    def replace(self, **changes: Any) -> ReadOptions:
        """A copy with ``changes`` (loose values, as the constructor takes them) applied."""
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        unknown = set(changes) - set(fields)
        if unknown:
            raise TypeError(f"ReadOptions has no option {sorted(unknown)[0]!r}")
        return ReadOptions(**{**fields, **changes})

    def __reduce__(self) -> tuple[Any, ...]:
        # DecodeLimits is a native value without pickling: it travels as its fields.
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
        limits = fields.pop("limits")
        return (_rebuild, (fields, None if limits is None else limit_fields(limits)))

    # ---- per topic and per channel ------------------------------------------------------------

    def columns_of(self, topic: str) -> Paths | None:
        """The paths to keep of ``topic``; ``None`` keeps every field."""
        return self.columns.get(topic) if isinstance(self.columns, TopicPaths) else self.columns

    def exclude_of(self, topic: str) -> Paths | None:
        return self.exclude.get(topic) if isinstance(self.exclude, TopicPaths) else self.exclude

    def timestamp_source(self) -> TimestampSource:
        """The native ``TimestampSource`` of ``timestamp``."""
        if isinstance(self.timestamp, tuple):
            return TimestampSource("schema_field", list(self.timestamp), self.timestamp_unit)
        return TimestampSource(_NATIVE_KINDS[self.timestamp], None, self.timestamp_unit)

    def projection_of(self, topic: str) -> Projection | None:
        include, drop = self.columns_of(topic), self.exclude_of(topic)
        if include is None and drop is None:
            return None
        return Projection(
            include=None if include is None else [list(p) for p in include],
            exclude=None if drop is None else [list(p) for p in drop],
        )

    def request(
        self,
        channel_id: int,
        topic: str,
        *,
        rows: tuple[int, int] | None = None,
        limits: DecodeLimits | None = None,
        raw: bool | None = None,
        batch_per_chunk: bool = False,
        inference_sample: Sequence[bytes] | None = None,
    ) -> ReadRequest:
        """The native request of a read of one channel: ``rows`` replaces the options' own row
        range (a part of a split read), ``limits`` applies when the options set none, ``raw``
        (default: ``decode is False``) reads the payloads as recorded, ``batch_per_chunk``
        publishes every channel's batch at each chunk's end, ``inference_sample`` gives the
        payloads a channel without a schema infers its columns from. A window end relative to
        the recording's start must have been resolved (:meth:`resolved`)."""
        window = self.time_window
        if window is not None and any(isinstance(end, FromStart) for end in window):
            raise ValueError(
                "time_window holds a duration from the recording's start; a read of one "
                "recording (McapFile, a dataset fragment) resolves it"
            )
        return ReadRequest(
            timestamp=self.timestamp_source(),
            projection=self.projection_of(topic),
            channel=ChannelId(channel_id),
            time_window=window,  # type: ignore[arg-type]
            row_number_range=rows if rows is not None else self.rows,
            limits=self.limits if self.limits is not None else limits,
            decode_protobuf=True,
            raw=self.decode is False if raw is None else raw,
            skip_damaged_chunks=self.on_damage == "skip",
            batch_per_chunk=batch_per_chunk,
            timestamp_column_base=TIMESTAMP_COLUMN,
            inference_sample=inference_sample,
        )

    def resolved(self, start_ns: int | None, name: str = "the recording") -> ReadOptions:
        """The options with each ``FromStart`` end of ``time_window`` made absolute from
        ``start_ns``, the start of the recording ``name``; ``ValueError`` when one needs a start
        the recording does not tell."""
        window = self.time_window
        if window is None or not any(isinstance(end, FromStart) for end in window):
            return self
        if start_ns is None:
            raise ValueError(
                f"time_window holds a duration from the start, but {name} does not say when it "
                "starts (it has no messages); give absolute times"
            )
        start, end = (start_ns + e.ns if isinstance(e, FromStart) else e for e in window)
        return self.replace(time_window=(start, end))


def limit_fields(limits: DecodeLimits) -> dict[str, int]:
    """Every field of ``limits``, for a ``DecodeLimits(**fields)`` that changes some of them."""
    return {
        name: getattr(limits, name)
        for name in dir(limits)
        if not name.startswith("_") and isinstance(getattr(limits, name), int)
    }


def _rebuild(fields: dict[str, Any], limit_fields: dict[str, int] | None) -> ReadOptions:
    limits = None if limit_fields is None else DecodeLimits(**limit_fields)
    return ReadOptions(**fields, limits=limits)


def read_options(options: ReadOptions | None, **given: Any) -> ReadOptions:
    """``options`` (default: ``ReadOptions()``) with every keyword that was given (not ``None``)
    applied: how a read signature that takes both keywords and ``options=`` combines them."""
    if options is not None and not isinstance(options, ReadOptions):
        raise TypeError(f"options is a ReadOptions, not {type(options).__name__}")
    changes = {name: value for name, value in given.items() if value is not None}
    if options is None:
        return ReadOptions(**changes)
    return options.replace(**changes) if changes else options
