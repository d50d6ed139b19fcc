"""The native module: the core's services as a CPython extension.

Every type here reports ``__module__ == "lorvex"`` and is re-exported by the package; import it
from ``lorvex``. The summary, channel and chunk dicts are typed as ``TypedDict`` so that a
misspelt key is a type error; at run time they are plain ``dict`` values.
"""

import enum
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Final, Literal, TypedDict, final

import pyarrow
from _typeshed import structseq
from typing_extensions import Buffer, Self

# Where a row's timestamp comes from, and the unit of a numeric schema field holding it.
_TimestampKind = Literal["message_log_time", "message_publish_time", "schema_field"]
_TimestampUnit = Literal["s", "ms", "us", "ns"]

# `read_bytes(offset, length)`: exactly `length` bytes of the file from `offset`, as `bytes` or
# another contiguous buffer (copied once).
_ReadBytes = Callable[[int, int], bytes]

class ErrorCode(str, enum.Enum):
    # A str mix-in enum takes its member's value, as `enum.StrEnum` does.
    def __new__(cls, value: str) -> Self: ...
    INVALID_CONFIGURATION = "invalid_configuration"
    INVALID_PROJECTION = "invalid_projection"
    INVALID_SCHEMA_DIMENSION = "invalid_schema_dimension"
    UNSUPPORTED_ENCODING = "unsupported_encoding"
    UNSUPPORTED_MCAP_LAYOUT = "unsupported_mcap_layout"
    UNSUPPORTED_MATERIALIZATION = "unsupported_materialization"
    INVALID_TIMESTAMP = "invalid_timestamp"
    CORRUPT_INPUT = "corrupt_input"
    INVALID_INPUT = "invalid_input"
    INPUT_ANSWER_MISMATCH = "input_answer_mismatch"
    RESOURCE_LIMIT = "resource_limit"
    INVALID_STATE = "invalid_state"
    CANCELLED = "cancelled"
    RESERVED_COLUMN_METADATA = "reserved_column_metadata"
    UNKNOWN_CHANNEL = "unknown_channel"
    AMBIGUOUS_CHANNEL = "ambiguous_channel"

@final
class DecodeAbort:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def resource(self) -> str: ...
    @property
    def limit(self) -> int: ...
    @property
    def required(self) -> int | None: ...

class CodecError(ValueError):
    code: ErrorCode | None
    row_number: int | None
    chunk_ordinal: int | None
    file_offset: int | None
    channel_id: int | None
    schema_id: int | None
    field_path: list[str] | None
    decode_abort: DecodeAbort | None

class UnsupportedMessage(CodecError): ...
class InternalFault(BaseException): ...

@final
class RosCdrCodec:
    # The encodings stay `str`: they come from a file's schema and channel records, and one the
    # decoder does not know raises `CodecError` (`unsupported_encoding`).
    def __new__(
        cls, schema_encoding: str, message_encoding: str, schema_data: bytes, schema_name: str
    ) -> Self: ...
    def decode(self, payload: bytes) -> dict[str, Any]: ...
    def decode_fields(self, payload: bytes, paths: Sequence[str]) -> dict[str, Any]: ...

@final
class TimestampSource:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls,
        kind: _TimestampKind,
        path: Sequence[str] | None = None,
        unit: _TimestampUnit | None = None,
    ) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def kind(self) -> _TimestampKind: ...
    @property
    def path(self) -> list[str] | None: ...
    @property
    def unit(self) -> _TimestampUnit | None: ...

@final
class Projection:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls,
        *,
        include: Sequence[Sequence[str]] | None = None,
        exclude: Sequence[Sequence[str]] | None = None,
    ) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def include(self) -> list[list[str]] | None: ...
    @property
    def exclude(self) -> list[list[str]]: ...

@final
class ChannelId:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, channel_id: int) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def channel_id(self) -> int: ...

@final
class TopicName:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, topic_name: str, schema_name: str | None = None) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def topic_name(self) -> str: ...
    @property
    def schema_name(self) -> str | None: ...

@final
class DecodeLimits:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    # Each keyword replaces one field of the native preset; an unknown one raises `TypeError`.
    def __new__(
        cls,
        *,
        max_byte_response_bytes: int = ...,
        max_outer_record_bytes: int = ...,
        max_inner_record_body_bytes: int = ...,
        max_schema_bytes: int = ...,
        max_metadata_bytes: int = ...,
        max_metadata_records: int = ...,
        max_chunk_indexes: int = ...,
        max_message_index_entries: int = ...,
        max_decompressed_chunk_bytes: int = ...,
        max_materialized_row_bytes: int = ...,
        max_materialized_row_items: int = ...,
        max_batch_bytes: int = ...,
        max_batch_rows: int = ...,
        max_schema_depth: int = ...,
        max_schema_fields: int = ...,
        max_fixed_items: int = ...,
        max_message_value_visits: int = ...,
        zstd_window_log: int = ...,
        max_channels: int = ...,
        max_held_batch_bytes: int = ...,
    ) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @classmethod
    def native(cls) -> DecodeLimits: ...
    @property
    def max_byte_response_bytes(self) -> int: ...
    @property
    def max_outer_record_bytes(self) -> int: ...
    @property
    def max_inner_record_body_bytes(self) -> int: ...
    @property
    def max_schema_bytes(self) -> int: ...
    @property
    def max_metadata_bytes(self) -> int: ...
    @property
    def max_metadata_records(self) -> int: ...
    @property
    def max_chunk_indexes(self) -> int: ...
    @property
    def max_message_index_entries(self) -> int: ...
    @property
    def max_decompressed_chunk_bytes(self) -> int: ...
    @property
    def max_materialized_row_bytes(self) -> int: ...
    @property
    def max_materialized_row_items(self) -> int: ...
    @property
    def max_batch_bytes(self) -> int: ...
    @property
    def max_batch_rows(self) -> int: ...
    @property
    def max_schema_depth(self) -> int: ...
    @property
    def max_schema_fields(self) -> int: ...
    @property
    def max_fixed_items(self) -> int: ...
    @property
    def max_message_value_visits(self) -> int: ...
    @property
    def zstd_window_log(self) -> int: ...
    @property
    def max_channels(self) -> int: ...
    @property
    def max_held_batch_bytes(self) -> int: ...

@final
class McapCursor:
    @property
    def schema(self) -> pyarrow.Schema: ...
    @property
    def channel_schema(self) -> pyarrow.Schema: ...
    @property
    def chunk_ranges(self) -> list[tuple[int, int]]: ...
    @property
    def skipped_chunks(self) -> list[tuple[int, int, int, CodecError, dict[int, int]]]: ...
    def __iter__(self) -> Self: ...
    def __next__(self) -> pyarrow.RecordBatch: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    # Never swallows the exception of the `with` block.
    def __exit__(
        self, _exc_type: object = None, _exc_value: object = None, _traceback: object = None
    ) -> Literal[False]: ...
    def to_record_batch_reader(self) -> pyarrow.RecordBatchReader: ...
    # Arrow PyCapsule interface: both return a PyCapsule.
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

@final
class McapMultiCursor:
    # One entry per request of `open_many`, in its order: `None` where that read failed.
    @property
    def schemas(self) -> list[pyarrow.Schema | None]: ...
    # Known once iteration is exhausted (before that, `CodecError` with `invalid_state`).
    @property
    def errors(self) -> list[CodecError | None]: ...
    @property
    def chunk_ranges(self) -> list[tuple[int, int]]: ...
    @property
    def skipped_chunks(self) -> list[tuple[int, int, int, CodecError, dict[int, int]]]: ...
    def __iter__(self) -> Self: ...
    # (position of the request in `open_many`'s `requests`, one of its batches)
    def __next__(self) -> tuple[int, pyarrow.RecordBatch]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self, _exc_type: object = None, _exc_value: object = None, _traceback: object = None
    ) -> Literal[False]: ...

class _FileInfo(TypedDict):
    profile: str | None
    library: str | None
    message_count: int | None
    message_start_time: int | None
    message_end_time: int | None
    chunk_count: int
    # Chunks per compression; uncompressed chunks count under "none".
    compressions: dict[str, int]
    compressed_bytes: int
    uncompressed_bytes: int
    attachment_names: list[str]
    metadata_names: list[str]
    # The Statistics record's counts; None without one.
    statistics_attachment_count: int | None
    statistics_metadata_count: int | None
    file_size: int
    # Made by reading the data section (recover_summary), not from the file's own summary.
    recovered: bool
    readable_bytes: int
    recovery_stop: str
    # Why reads cannot start from this intact summary (the data section must be read instead);
    # empty when they can.
    index_gap: str

class _AttachmentInfo(TypedDict):
    # offset and length locate the whole record, its 9-byte prefix included.
    offset: int
    length: int
    log_time: int
    create_time: int
    data_size: int
    name: str
    media_type: str

class _MetadataIndexInfo(TypedDict):
    offset: int
    length: int
    name: str

class _AttachmentContent(TypedDict):
    log_time: int
    create_time: int
    name: str
    media_type: str
    data: bytes

class _MetadataContent(TypedDict):
    name: str
    metadata: dict[str, str]

class _ChannelInfo(TypedDict):
    id: int
    topic: str
    # None (and empty `schema_data`) for a channel without a schema.
    schema_name: str | None
    schema_encoding: str | None
    message_encoding: str
    message_count: int | None
    chunk_count: int
    # Exact when `exact_times` (a scanned file); else the bounds of the chunks holding it.
    first_log_time: int | None
    last_log_time: int | None
    exact_times: bool
    schema_id: int
    metadata: dict[str, str]
    schema_data: bytes

class _ChunkInfo(TypedDict):
    ordinal: int
    offset: int
    length: int
    compression: str
    compressed_size: int
    uncompressed_size: int
    message_start_time: int
    message_end_time: int
    # Messages per channel id.
    message_counts: dict[int, int]
    # The row number of each channel's first message in this chunk (channel id -> row).
    first_rows: dict[int, int]
    # The MessageIndex records right after the chunk (0 for a scanned file).
    message_index_length: int

# The field metadata keys (each with the value b"true") that mark the row number and the
# timestamp column of every read.
ROW_NUMBER_METADATA_KEY: bytes
TIMESTAMP_METADATA_KEY: bytes

# One read of one channel, converted once: `open_mcap_file`'s keywords (types checked here,
# values when a cursor opens), `decode_protobuf` and `raw` (payloads as recorded, nothing decoded).
@final
class ReadRequest:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls,
        *,
        timestamp: TimestampSource,
        projection: Projection | None = None,
        channel: ChannelId | TopicName | None = None,
        time_window: tuple[int | None, int | None] | None = None,
        row_number_range: tuple[int, int] | None = None,
        timestamp_offset_ns: int = 0,
        limits: DecodeLimits | None = None,
        timestamp_column_base: str = "_index",
        row_number_column_base: str = "_row",
        decode_protobuf: bool = False,
        raw: bool = False,
        skip_damaged_chunks: bool = False,
        batch_per_chunk: bool = False,
        inference_sample: Sequence[bytes] | None = None,
    ) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def decode_protobuf(self) -> bool: ...
    @property
    def raw(self) -> bool: ...
    @property
    def skip_damaged_chunks(self) -> bool: ...
    @property
    def batch_per_chunk(self) -> bool: ...

# One integrity finding about a file's summary, a struct sequence (an immutable named tuple):
# the rule broken (a stable name such as "chunk_overlap"), the error a read raises for it, and
# the context that error carries.
@final
class SummaryFinding(
    structseq[Any], tuple[str, ErrorCode, str, bool, int | None, int | None, int | None, int | None]
):
    __match_args__: Final = (
        "kind",
        "code",
        "message",
        "refuses_reads",
        "file_offset",
        "chunk_ordinal",
        "channel_id",
        "schema_id",
    )
    @property
    def kind(self) -> str: ...
    @property
    def code(self) -> ErrorCode: ...
    @property
    def message(self) -> str: ...
    @property
    def refuses_reads(self) -> bool: ...
    @property
    def file_offset(self) -> int | None: ...
    @property
    def chunk_ordinal(self) -> int | None: ...
    @property
    def channel_id(self) -> int | None: ...
    @property
    def schema_id(self) -> int | None: ...

@final
class McapSummary:
    def info(self) -> _FileInfo: ...
    def channels(self) -> list[_ChannelInfo]: ...
    def chunks(self) -> list[_ChunkInfo]: ...
    # Those from `read_summary` never refuse reads; `inspect_summary` keeps every finding.
    def findings(self) -> list[SummaryFinding]: ...
    def attachments(self) -> list[_AttachmentInfo]: ...
    def metadata_indexes(self) -> list[_MetadataIndexInfo]: ...
    def open(self, read_bytes: _ReadBytes, request: ReadRequest, /) -> McapCursor: ...
    # One request per channel, all with the same limits.
    def open_many(
        self, read_bytes: _ReadBytes, requests: Sequence[ReadRequest], /
    ) -> McapMultiCursor: ...

@final
class NativeMcapWriter:
    def __new__(
        cls,
        sink: Callable[[bytes], object],
        *,
        profile: str = "",
        library: str = "",
        compression: str = "zstd",
        compression_level: int = 0,
        chunk_size: int = 1048576,
        use_chunks: bool = True,
        message_indexes: bool = True,
        chunk_indexes: bool = True,
        statistics: bool = True,
        repeat_schemas: bool = True,
        repeat_channels: bool = True,
        attachment_indexes: bool = True,
        metadata_indexes: bool = True,
        summary_offsets: bool = True,
        chunk_crcs: bool = True,
        attachment_crcs: bool = True,
        data_section_crc: bool = True,
        summary_crc: bool = True,
    ) -> Self: ...
    @property
    def offset(self) -> int | None: ...
    def add_schema(self, id: int, name: str, encoding: str, data: Buffer, /) -> None: ...
    def add_channel(
        self,
        id: int,
        schema_id: int,
        topic: str,
        message_encoding: str,
        metadata: dict[str, str],
        /,
    ) -> None: ...
    def write_message(
        self, channel_id: int, sequence: int, log_time: int, publish_time: int, data: Buffer, /
    ) -> None: ...
    # Little-endian columns: uint64 times, uint32 sequences, count + 1 int64 offsets into data.
    def write_columns(
        self,
        channel_id: int,
        count: int,
        log_times: Buffer,
        publish_times: Buffer,
        sequences: Buffer,
        data_offsets: Buffer,
        data: Buffer,
        channel_ids: Buffer | None = None,
        /,
    ) -> None: ...
    def add_attachment(
        self, log_time: int, create_time: int, name: str, media_type: str, data: Buffer, /
    ) -> None: ...
    def add_metadata(self, name: str, metadata: dict[str, str], /) -> None: ...
    # indexes: channel id -> [(log_time, offset in the uncompressed records)].
    def add_chunk(
        self,
        message_start_time: int,
        message_end_time: int,
        uncompressed_size: int,
        uncompressed_crc: int,
        compression: str,
        records: Buffer,
        indexes: dict[int, list[tuple[int, int]]],
        /,
    ) -> None: ...
    def copy_chunk(
        self, record: Buffer, message_indexes: Buffer, offset: int, counts: dict[int, int], /
    ) -> None: ...
    def finish(self) -> None: ...
    def abandon(self) -> None: ...

def parse_attachment(
    record: Buffer, *, file_offset: int = 0, max_bytes: int = 4294967296
) -> _AttachmentContent: ...
def parse_metadata(record: Buffer, *, file_offset: int = 0) -> _MetadataContent: ...
def read_summary(
    read_bytes: _ReadBytes, file_size: int, *, limits: DecodeLimits | None = None
) -> McapSummary: ...
def recover_summary(
    read_bytes: _ReadBytes, file_size: int, *, limits: DecodeLimits | None = None
) -> McapSummary: ...
def message_index_times(
    region: bytes | bytearray | memoryview, offset: int, /
) -> dict[int, tuple[int, int, int]]: ...
def inspect_summary(
    read_bytes: _ReadBytes, file_size: int, *, limits: DecodeLimits | None = None
) -> McapSummary: ...
def open_mcap_file(
    read_bytes: _ReadBytes,
    file_size: int,
    *,
    timestamp: TimestampSource,
    projection: Projection | None = None,
    channel: ChannelId | TopicName | None = None,
    time_window: tuple[int | None, int | None] | None = None,
    row_number_range: tuple[int, int] | None = None,
    timestamp_offset_ns: int = 0,
    limits: DecodeLimits | None = None,
    timestamp_column_base: str = "_index",
    row_number_column_base: str = "_row",
) -> McapCursor: ...

# Whether the value sink builds dicts from per-schema templates (off under LORVEX_DICT_TEMPLATES=0).
_dict_templates: bool
