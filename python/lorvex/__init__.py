from lorvex import _native
from lorvex._native import (
    ChannelId,
    CodecError,
    DecodeAbort,
    DecodeLimits,
    ErrorCode,
    InternalFault,
    McapCursor,
    McapMultiCursor,
    McapSummary,
    Projection,
    RosCdrCodec,
    TimestampSource,
    TopicName,
    UnsupportedMessage,
    open_mcap_file,
    read_summary,
    recover_summary,
)
from lorvex.file import Channel, Chunk, FileInfo, McapFile, TopicReadError, open

__doc__ = _native.__doc__

__all__ = [
    "Channel",
    "ChannelId",
    "Chunk",
    "CodecError",
    "DecodeAbort",
    "DecodeLimits",
    "ErrorCode",
    "FileInfo",
    "InternalFault",
    "McapCursor",
    "McapFile",
    "McapMultiCursor",
    "McapSummary",
    "Projection",
    "RosCdrCodec",
    "TimestampSource",
    "TopicName",
    "TopicReadError",
    "UnsupportedMessage",
    "open",
    "open_mcap_file",
    "read_summary",
    "recover_summary",
]
