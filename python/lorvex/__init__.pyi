import enum
from collections.abc import Sequence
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
