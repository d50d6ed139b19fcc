import enum
from collections.abc import Callable, Sequence
from typing import Any

class ErrorCode(str, enum.Enum):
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

class DecodeAbort:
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

class RosCdrCodec:
    def __init__(
        self, schema_encoding: str, message_encoding: str, schema_data: bytes, schema_name: str
    ) -> None: ...
    def decode(self, payload: bytes) -> dict[str, Any]: ...
    def decode_fields(self, payload: bytes, paths: Sequence[str]) -> dict[str, Any]: ...

class InternalFault(BaseException): ...

class TimestampSource:
    def __init__(self, kind: str, path: Sequence[str] | None = None, unit: str | None = None) -> None: ...
    @property
    def kind(self) -> str: ...
    @property
    def path(self) -> list[str] | None: ...
    @property
    def unit(self) -> str | None: ...

class Projection:
    def __init__(
        self,
        *,
        include: Sequence[Sequence[str]] | None = None,
        exclude: Sequence[Sequence[str]] | None = None,
    ) -> None: ...
    @property
    def include(self) -> list[list[str]] | None: ...
    @property
    def exclude(self) -> list[list[str]]: ...

class ChannelId:
    def __init__(self, channel_id: int) -> None: ...
    @property
    def channel_id(self) -> int: ...

class TopicName:
    def __init__(self, topic_name: str, schema_name: str | None = None) -> None: ...
    @property
    def topic_name(self) -> str: ...
    @property
    def schema_name(self) -> str | None: ...

class DecodeLimits:
    def __init__(self, **limits: int) -> None: ...
    @staticmethod
    def native() -> DecodeLimits: ...
    max_byte_response_bytes: int
    max_outer_record_bytes: int
    max_inner_record_body_bytes: int
    max_schema_bytes: int
    max_metadata_bytes: int
    max_metadata_records: int
    max_chunk_indexes: int
    max_message_index_entries: int
    max_decompressed_chunk_bytes: int
    max_materialized_row_bytes: int
    max_materialized_row_items: int
    max_batch_bytes: int
    max_batch_rows: int
    max_schema_depth: int
    max_schema_fields: int
    max_fixed_items: int
    max_message_value_visits: int
    zstd_window_log: int
    max_channels: int

class McapCursor:
    @property
    def schema(self) -> Any: ...
    @property
    def channel_schema(self) -> Any: ...
    @property
    def chunk_ranges(self) -> list[tuple[int, int]]: ...
    def __iter__(self) -> McapCursor: ...
    def __next__(self) -> Any: ...
    def close(self) -> None: ...
    def __enter__(self) -> McapCursor: ...
    def __exit__(self, _exc_type: Any = None, _exc_value: Any = None, _traceback: Any = None) -> bool: ...
    def to_record_batch_reader(self) -> Any: ...

def open_mcap_file(
    read_bytes: Callable[[int, int], bytes],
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
