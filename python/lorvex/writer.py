"""``lorvex.McapWriter``: write an MCAP recording from a program.

The native writer builds every record and hands the file's bytes to a sink in pieces; this
module picks the sink (a file object, or a temporary file beside the final path that is renamed
on a clean close), numbers schemas and channels, and turns Arrow tables into column buffers
for one native call per batch.
"""

from __future__ import annotations

import os
import secrets
import time
from collections.abc import Mapping
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Literal

from lorvex import _native

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow
    from typing_extensions import Buffer

__all__ = ["McapWriter"]

Compression = Literal["zstd", "lz4"] | None

_LIBRARY = "lorvex"


class McapWriter:
    """Writes an MCAP file to ``target``: a path, or a binary file object open for writing.

    A path is written under a temporary name in the same folder and renamed on a clean
    :meth:`close`; if the writer is left by an exception (in a ``with`` block) or closed with
    :meth:`abort`, the temporary file is removed and nothing appears under the final name. A
    file object is written in order and left open.

    ``compression`` is ``"zstd"``, ``"lz4"`` or ``None``; chunks close once their uncompressed
    records reach ``chunk_size`` bytes. The layout options (all on by default) choose which
    parts of the format are written: ``use_chunks``, ``message_indexes``, ``chunk_indexes``,
    ``statistics``, ``repeat_schemas``, ``repeat_channels``, ``attachment_indexes``,
    ``metadata_indexes``, ``summary_offsets``, ``chunk_crcs``, ``attachment_crcs``,
    ``data_section_crc``, ``summary_crc``. Errors in the records (an unknown channel or
    schema, a value too long for the format) raise :class:`lorvex.CodecError`.
    """

    def __init__(
        self,
        target: str | os.PathLike[str] | IO[bytes],
        *,
        compression: Compression = "zstd",
        compression_level: int = 0,
        chunk_size: int = 1 << 20,
        profile: str = "",
        library: str = _LIBRARY,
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
    ) -> None:
        if compression not in ("zstd", "lz4", None):
            raise ValueError(f"compression must be 'zstd', 'lz4' or None, not {compression!r}")
        self._path: str | None = None
        self._temp: str | None = None
        self._file: IO[bytes] | None = None
        if isinstance(target, (str, os.PathLike)):
            path = os.path.abspath(os.fspath(target))
            folder, name = os.path.split(path)
            # Not mkstemp: its 0600 would stay on the finished file; this one gets the umask's.
            temp = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.part")
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            self._path, self._temp = path, temp
            self._file = os.fdopen(fd, "wb")
            sink = self._file.write
        else:
            if not callable(getattr(target, "write", None)):
                raise TypeError(
                    f"target must be a path or a binary file object, not {type(target).__name__}"
                )
            sink = target.write
        try:
            self._native = _native.NativeMcapWriter(
                sink,
                profile=profile,
                library=library,
                compression=compression or "none",
                compression_level=compression_level,
                chunk_size=chunk_size,
                use_chunks=use_chunks,
                message_indexes=message_indexes,
                chunk_indexes=chunk_indexes,
                statistics=statistics,
                repeat_schemas=repeat_schemas,
                repeat_channels=repeat_channels,
                attachment_indexes=attachment_indexes,
                metadata_indexes=metadata_indexes,
                summary_offsets=summary_offsets,
                chunk_crcs=chunk_crcs,
                attachment_crcs=attachment_crcs,
                data_section_crc=data_section_crc,
                summary_crc=summary_crc,
            )
        except BaseException:
            self._discard()
            raise
        self._next_schema = 1
        self._next_channel = 1
        self._closed = False

    # ---- records -----------------------------------------------------------------------------

    def add_schema(self, name: str, encoding: str, data: bytes, *, id: int | None = None) -> int:
        """Adds a schema and returns its id: ``id`` if given, else one above the highest so far
        (1, 2, ...)."""
        schema_id = self._next_schema if id is None else id
        self._native.add_schema(schema_id, name, encoding, data)
        self._next_schema = max(self._next_schema, schema_id + 1)
        return schema_id

    def add_channel(
        self,
        topic: str,
        message_encoding: str,
        schema_id: int = 0,
        metadata: Mapping[str, str] | None = None,
        *,
        id: int | None = None,
    ) -> int:
        """Adds a channel and returns its id: ``id`` if given, else one above the highest so
        far (1, 2, ...); ``schema_id`` 0 means no schema."""
        channel_id = self._next_channel if id is None else id
        self._native.add_channel(
            channel_id, schema_id, topic, message_encoding, dict(metadata or {})
        )
        self._next_channel = max(self._next_channel, channel_id + 1)
        return channel_id

    def write_message(
        self,
        channel_id: int,
        log_time: int,
        data: bytes,
        publish_time: int | None = None,
        sequence: int = 0,
    ) -> None:
        """Writes one message; ``publish_time`` defaults to ``log_time``."""
        self._native.write_message(
            channel_id, sequence, log_time, log_time if publish_time is None else publish_time, data
        )

    def write_table(self, channel_id: int | None, table: Any) -> None:
        """Writes every row of a raw table as a message on ``channel_id``, in row order.

        ``table`` is a ``pyarrow.Table`` or ``RecordBatch`` (or anything ``pyarrow.table``
        takes, such as a pandas or polars DataFrame) with the columns of
        ``McapFile.read_table(topic, decode=False)``: ``log_time``, ``data`` and, optionally,
        ``publish_time`` (default: ``log_time``) and ``sequence`` (default: 0). Other columns
        are ignored. With ``channel_id=None`` the table's ``channel_id`` column names each
        row's channel (ids :meth:`add_channel` returned), so rows of several channels, in the
        order they are to appear, go in one call. Each batch is written in one native call
        without the interpreter lock; a batch that fails writes none of its rows.
        """
        import pyarrow as pa

        if isinstance(table, pa.RecordBatch):
            table = pa.Table.from_batches([table])
        elif not isinstance(table, pa.Table):
            table = pa.table(table)
        names = set(table.column_names)
        required_columns = ("log_time", "data") + (("channel_id",) if channel_id is None else ())
        for required in required_columns:
            if required not in names:
                raise ValueError(
                    f"write_table needs a {required!r} column; the table has {sorted(names)}"
                )
        log_time = _column(table, "log_time", pa.uint64())
        publish_time = (
            _column(table, "publish_time", pa.uint64()) if "publish_time" in names else log_time
        )
        sequence = (
            _column(table, "sequence", pa.uint32())
            if "sequence" in names
            else pa.chunked_array([pa.nulls(len(table), pa.uint32()).fill_null(0)])
        )
        data = _column(table, "data", pa.large_binary())
        columns = [log_time, publish_time, sequence, data]
        if channel_id is None:
            columns.append(_column(table, "channel_id", pa.uint16()))
        # Columns chunked differently are cut into aligned batches here, without copying.
        aligned = pa.Table.from_arrays(
            columns,
            names=["log_time", "publish_time", "sequence", "data", "channel_id"][: len(columns)],
        )
        for batch in aligned.to_batches():
            n = batch.num_rows
            if n == 0:
                continue
            payloads = batch.column(3)
            _, offsets, values = payloads.buffers()
            start = payloads.offset * 8
            self._native.write_columns(
                channel_id or 0,
                n,
                _fixed(batch.column(0), 8),
                _fixed(batch.column(1), 8),
                _fixed(batch.column(2), 4),
                _view(offsets)[start : start + (n + 1) * 8],
                _view(values),
                None if channel_id is not None else _fixed(batch.column(4), 2),
            )

    def add_attachment(
        self,
        name: str,
        data: bytes,
        media_type: str = "application/octet-stream",
        log_time: int | None = None,
        create_time: int | None = None,
    ) -> None:
        """Writes an attachment; ``log_time`` defaults to now, ``create_time`` to ``log_time``."""
        if log_time is None:
            log_time = time.time_ns()
        self._native.add_attachment(
            log_time, log_time if create_time is None else create_time, name, media_type, data
        )

    def add_metadata(self, name: str, metadata: Mapping[str, str]) -> None:
        """Writes a metadata record: a name and a map of str to str."""
        self._native.add_metadata(name, dict(metadata))

    def _copy_chunk(
        self, record: Buffer, message_indexes: Buffer, offset: int, counts: dict[int, int]
    ) -> None:
        """A Chunk record (and the MessageIndex records after it) read at ``offset`` of another
        file, copied without decompressing; its channels keep the ids they have there."""
        self._native.copy_chunk(record, message_indexes, offset, counts)

    # ---- closing -----------------------------------------------------------------------------

    def close(self) -> None:
        """Writes the end of the file; a path target then appears under its final name.

        Closing again does nothing. If writing the end fails, the temporary file is removed.
        """
        if self._closed:
            return
        self._closed = True
        try:
            self._native.finish()
            if self._file is not None:
                self._file.flush()
                os.fsync(self._file.fileno())
                self._file.close()
                self._file = None
            if self._temp is not None and self._path is not None:
                os.replace(self._temp, self._path)
                self._temp = None
        except BaseException:
            self._discard()
            raise

    def abort(self) -> None:
        """Stops without writing the end of the file; a path target leaves no file behind."""
        if self._closed:
            return
        self._closed = True
        self._discard()

    def _discard(self) -> None:
        native = getattr(self, "_native", None)
        if native is not None:
            native.abandon()
        if self._file is not None:
            self._file.close()
            self._file = None
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except FileNotFoundError:
                pass
            self._temp = None

    def __enter__(self) -> McapWriter:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if exc_type is None:
            self.close()
        else:
            self.abort()

    def __del__(self) -> None:
        # A writer dropped without close leaves no half file under the final name.
        if not getattr(self, "_closed", True):
            self.abort()


def _column(table: pyarrow.Table, name: str, target: pyarrow.DataType) -> pyarrow.ChunkedArray[Any]:
    import pyarrow as pa

    column = table.column(name)
    if column.null_count:
        raise ValueError(f"column {name!r} holds {column.null_count} nulls")
    if pa.types.is_timestamp(column.type):
        column = column.cast(pa.timestamp("ns")).cast(pa.int64())
    try:
        return column.cast(target)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
        raise ValueError(
            f"column {name!r} of type {column.type} cannot be written: {error}"
        ) from None


def _view(buffer: pyarrow.Buffer | None) -> memoryview:
    """An Arrow buffer's bytes; an absent buffer (a column of empty values) has none."""
    return memoryview(b"") if buffer is None else memoryview(buffer)


def _fixed(array: pyarrow.Array[Any], width: int) -> memoryview:
    """The values of a fixed-width array without nulls, as bytes."""
    start = array.offset * width
    return _view(array.buffers()[1])[start : start + len(array) * width]
