from lorvex import _native
from lorvex._native import (
    CodecError,
    DecodeAbort,
    ErrorCode,
    RosCdrCodec,
    UnsupportedMessage,
)

__doc__ = _native.__doc__

__all__ = [
    "CodecError",
    "DecodeAbort",
    "ErrorCode",
    "RosCdrCodec",
    "UnsupportedMessage",
]
