from lorvex import _native
from lorvex._native import (
    ChannelId,
    CodecError,
    DecodeAbort,
    DecodeLimits,
    ErrorCode,
    InternalFault,
    McapCursor,
    Projection,
    RosCdrCodec,
    TimestampSource,
    TopicName,
    UnsupportedMessage,
    open_mcap_file,
)

__doc__ = _native.__doc__

__all__ = [
    "ChannelId",
    "CodecError",
    "DecodeAbort",
    "DecodeLimits",
    "ErrorCode",
    "InternalFault",
    "McapCursor",
    "Projection",
    "RosCdrCodec",
    "TimestampSource",
    "TopicName",
    "UnsupportedMessage",
    "open_mcap_file",
]
