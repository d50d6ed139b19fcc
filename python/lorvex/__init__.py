from lorvex import _native
from lorvex._native import (
    ROW_NUMBER_METADATA_KEY,
    TIMESTAMP_METADATA_KEY,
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
    ReadRequest,
    RosCdrCodec,
    SummaryFinding,
    TimestampSource,
    TopicName,
    UnsupportedMessage,
    inspect_summary,
    open_mcap_file,
    parse_attachment,
    parse_metadata,
    read_summary,
    recover_summary,
)
from lorvex._version import __version__ as __version__
from lorvex.attachments import Attachment, Metadata
from lorvex.damage import DamageWarning, SkippedChunk
from lorvex.file import Channel, Chunk, DecodeWarning, FileInfo, McapFile, TopicReadError, open
from lorvex.flatten import FlatCursor
from lorvex.merging import merge
from lorvex.options import FromStart, ReadOptions
from lorvex.rewrite import FilterResult, RecoverResult, filter, recompress, recover
from lorvex.writer import McapWriter

__doc__ = _native.__doc__

__all__ = [
    "ROW_NUMBER_METADATA_KEY",
    "TIMESTAMP_METADATA_KEY",
    "Attachment",
    "Channel",
    "ChannelId",
    "Chunk",
    "CodecError",
    "DamageWarning",
    "DecodeAbort",
    "DecodeLimits",
    "DecodeWarning",
    "ErrorCode",
    "FileInfo",
    "FilterResult",
    "FlatCursor",
    "FromStart",
    "InternalFault",
    "McapCursor",
    "McapFile",
    "McapMultiCursor",
    "McapSummary",
    "McapWriter",
    "Metadata",
    "Projection",
    "ReadOptions",
    "ReadRequest",
    "RecoverResult",
    "RosCdrCodec",
    "SkippedChunk",
    "SummaryFinding",
    "TimestampSource",
    "TopicName",
    "TopicReadError",
    "UnsupportedMessage",
    "inspect_summary",
    "filter",
    "merge",
    "recompress",
    "recover",
    "open",
    "open_mcap_file",
    "parse_attachment",
    "parse_metadata",
    "read_summary",
    "recover_summary",
]
