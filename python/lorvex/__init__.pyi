# The native types and functions are stubbed once, in _native.pyi; the package re-exports them
# (they report `__module__ == "lorvex"`), so `lorvex.McapCursor` and `lorvex._native.McapCursor`
# are one type to a type checker too.
from lorvex._native import ROW_NUMBER_METADATA_KEY as ROW_NUMBER_METADATA_KEY
from lorvex._native import TIMESTAMP_METADATA_KEY as TIMESTAMP_METADATA_KEY
from lorvex._native import ChannelId as ChannelId
from lorvex._native import CodecError as CodecError
from lorvex._native import DecodeAbort as DecodeAbort
from lorvex._native import DecodeLimits as DecodeLimits
from lorvex._native import ErrorCode as ErrorCode
from lorvex._native import InternalFault as InternalFault
from lorvex._native import McapCursor as McapCursor
from lorvex._native import McapMultiCursor as McapMultiCursor
from lorvex._native import McapSummary as McapSummary
from lorvex._native import Projection as Projection
from lorvex._native import ReadRequest as ReadRequest
from lorvex._native import RosCdrCodec as RosCdrCodec
from lorvex._native import SummaryFinding as SummaryFinding
from lorvex._native import TimestampSource as TimestampSource
from lorvex._native import TopicName as TopicName
from lorvex._native import UnsupportedMessage as UnsupportedMessage
from lorvex._native import inspect_summary as inspect_summary
from lorvex._native import open_mcap_file as open_mcap_file
from lorvex._native import parse_attachment as parse_attachment
from lorvex._native import parse_metadata as parse_metadata
from lorvex._native import read_summary as read_summary
from lorvex._native import recover_summary as recover_summary
from lorvex._version import __version__ as __version__
from lorvex.attachments import Attachment as Attachment
from lorvex.attachments import Metadata as Metadata
from lorvex.damage import DamageWarning as DamageWarning
from lorvex.damage import SkippedChunk as SkippedChunk
from lorvex.file import Channel as Channel
from lorvex.file import Chunk as Chunk
from lorvex.file import DecodeWarning as DecodeWarning
from lorvex.file import FileInfo as FileInfo
from lorvex.file import McapFile as McapFile
from lorvex.file import TopicReadError as TopicReadError
from lorvex.file import open as open
from lorvex.flatten import FlatCursor as FlatCursor
from lorvex.merging import merge as merge
from lorvex.options import FromStart as FromStart
from lorvex.options import ReadOptions as ReadOptions
from lorvex.rewrite import FilterResult as FilterResult
from lorvex.rewrite import RecoverResult as RecoverResult
from lorvex.rewrite import filter as filter
from lorvex.rewrite import recompress as recompress
from lorvex.rewrite import recover as recover
from lorvex.writer import McapWriter as McapWriter

__all__ = [
    "ROW_NUMBER_METADATA_KEY",
    "TIMESTAMP_METADATA_KEY",
    "Channel",
    "ChannelId",
    "Chunk",
    "CodecError",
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
    "Projection",
    "ReadOptions",
    "ReadRequest",
    "RosCdrCodec",
    "TimestampSource",
    "TopicName",
    "TopicReadError",
    "UnsupportedMessage",
    "filter",
    "merge",
    "recompress",
    "recover",
    "RecoverResult",
    "open",
    "open_mcap_file",
    "read_summary",
    "recover_summary",
    "SummaryFinding",
    "inspect_summary",
    "Attachment",
    "Metadata",
    "parse_attachment",
    "parse_metadata",
    "DamageWarning",
    "SkippedChunk",
]
