from lorvex import _native
from lorvex._native import (
    ChannelId,
    CodecError,
    DecodeAbort,
    DecodeLimits,
    ErrorCode,
    Projection,
    RosCdrCodec,
    TimestampSource,
    TopicName,
    UnsupportedMessage,
)

__doc__ = _native.__doc__

__all__ = [
    "ChannelId",
    "CodecError",
    "DecodeAbort",
    "DecodeLimits",
    "ErrorCode",
    "Projection",
    "RosCdrCodec",
    "TimestampSource",
    "TopicName",
    "UnsupportedMessage",
]
