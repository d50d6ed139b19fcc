"""Attachments and metadata records of a recording: what they are, and their contents.

A recording's summary indexes its Attachment and Metadata records (``AttachmentIndex`` and
``MetadataIndex``); a file read front to back (``McapFile.indexed`` false) lists those its
data section holds. The listing costs nothing beyond the summary; an attachment's bytes are fetched
only by :meth:`Attachment.read`, and metadata records only on the first access to
``McapFile.metadata``. Parsing and the CRC check happen in the native core.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Iterable

from lorvex import _native
from lorvex._native import CodecError, ErrorCode

__all__ = ["DEFAULT_MAX_ATTACHMENT_BYTES", "Attachment", "Metadata", "metadata_by_name"]

# The longest attachment data `Attachment.read` accepts unless told otherwise.
DEFAULT_MAX_ATTACHMENT_BYTES = 4 << 30
# What an attachment record may hold beyond its data (prefix, times, name, media type, CRC and
# fields of later format revisions) before a fetch of it is refused.
_HEAD_ROOM = 16 << 20

ReadBytes = Callable[[int, int], bytes]


def _limit_error(message: str, offset: int) -> CodecError:
    error = CodecError(message)
    error.code = ErrorCode.RESOURCE_LIMIT
    error.file_offset = offset
    return error


@dataclasses.dataclass(frozen=True)
class Attachment:
    """One attachment of a recording (a calibration file, a URDF, ...), as indexed.

    ``size`` is the length of its data in bytes; ``offset`` and ``length`` locate its whole
    record in the file. Times are nanoseconds; ``create_time`` is 0 when the writer did not know
    it. :meth:`read` fetches the data.
    """

    name: str
    media_type: str
    log_time: int
    create_time: int
    size: int
    offset: int
    length: int
    _read_bytes: ReadBytes = dataclasses.field(repr=False, compare=False)

    def read(self, *, max_bytes: int = DEFAULT_MAX_ATTACHMENT_BYTES) -> bytes:
        """The attachment's data, fetched from the recording's source.

        The record's CRC is checked (unless the writer stored 0, "not computed"). Raises
        ``CodecError``: ``corrupt_input`` when the record is damaged or its CRC differs,
        ``resource_limit`` when the data is longer than ``max_bytes`` (checked before anything is
        fetched); ``file_offset`` is the record's.
        """
        if self.size > max_bytes:
            raise _limit_error(
                f"attachment data of {self.size} bytes exceeds the limit {max_bytes}", self.offset
            )
        if self.length > max_bytes + _HEAD_ROOM:
            raise _limit_error(
                f"attachment record of {self.length} bytes exceeds the limit {max_bytes} "
                f"with {_HEAD_ROOM} bytes for its other fields",
                self.offset,
            )
        record = self._read_bytes(self.offset, self.length)
        content = _native.parse_attachment(record, file_offset=self.offset, max_bytes=max_bytes)
        return content["data"]


@dataclasses.dataclass(frozen=True)
class Metadata:
    """One Metadata record: a name and a string map (``rosbag2`` for the bag's description).

    Several records may share a name; ``McapFile.metadata`` keeps each, in file order.
    """

    name: str
    metadata: dict[str, str] = dataclasses.field(hash=False)
    offset: int = dataclasses.field(default=0, compare=False)


def read_attachments(
    entries: Iterable[_native._AttachmentInfo], read_bytes: ReadBytes
) -> tuple[Attachment, ...]:
    """The attachments a summary lists, reading through ``read_bytes``."""
    return tuple(
        Attachment(
            name=e["name"],
            media_type=e["media_type"],
            log_time=e["log_time"],
            create_time=e["create_time"],
            size=e["data_size"],
            offset=e["offset"],
            length=e["length"],
            _read_bytes=read_bytes,
        )
        for e in entries
    )


def read_metadata(
    entries: Iterable[_native._MetadataIndexInfo], read_bytes: ReadBytes, max_record_bytes: int
) -> tuple[Metadata, ...]:
    """Every metadata record a summary lists, fetched and parsed; a record longer than
    ``max_record_bytes`` is refused (``resource_limit``) before it is fetched."""
    out = []
    for e in entries:
        if e["length"] > max_record_bytes:
            raise _limit_error(
                f"metadata record of {e['length']} bytes exceeds the limit {max_record_bytes}",
                e["offset"],
            )
        parsed = _native.parse_metadata(
            read_bytes(e["offset"], e["length"]), file_offset=e["offset"]
        )
        out.append(Metadata(parsed["name"], parsed["metadata"], e["offset"]))
    return tuple(out)


def metadata_by_name(records: Iterable[Metadata], name: str) -> dict[str, str]:
    """The maps of every record called ``name`` merged in file order (a later record's key wins);
    ``KeyError`` when there is none."""
    merged: dict[str, str] = {}
    found = False
    for record in records:
        if record.name == name:
            merged.update(record.metadata)
            found = True
    if not found:
        raise KeyError(name)
    return merged
