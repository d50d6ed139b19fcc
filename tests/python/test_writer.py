"""lorvex.McapWriter seen from programs: what it writes opens in the format's own reader (indexed
and streamed) and in lorvex with exactly the records given, in every compression, across many
chunks and with messages larger than a chunk; raw tables round-trip through write_table; a path
target never shows a half-written file under its final name; and faults are clear errors."""

from __future__ import annotations

import io
import os
import struct

import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")
mcap_reader = pytest.importorskip("mcap.reader")
mcap_stream = pytest.importorskip("mcap.stream_reader")

import lorvex  # noqa: E402

INT32_SCHEMA = b"int32 data"


def _payload(i: int) -> bytes:
    return struct.pack("<i", i)


def _write_sample(target, **options) -> list[tuple[int, int, int, int, bytes]]:
    """Writes two topics (one message far larger than the chunk), an attachment and metadata;
    returns the messages as (channel_id, log_time, publish_time, sequence, data)."""
    written = []
    with lorvex.McapWriter(target, profile="ros1", **options) as w:
        schema = w.add_schema("std_msgs/Int32", "ros1msg", INT32_SCHEMA)
        ints = w.add_channel("/ints", "ros1", schema, {"callerid": "/node"})
        blobs = w.add_channel("/blobs", "ros1", schema)
        for i in range(300):
            channel = blobs if i % 50 == 7 else ints
            data = _payload(i) + (b"\xab" * 200_000 if i == 107 else b"")
            # Log times go backwards now and then, as real recordings do.
            log_time = 1_000 + i * 10 - (15 if i % 9 == 0 else 0)
            w.write_message(channel, log_time, data, publish_time=log_time + 1, sequence=i)
            written.append((channel, log_time, log_time + 1, i, data))
        w.add_attachment("calib.yaml", b"k: 1\n", media_type="text/yaml", log_time=5,
                         create_time=4)
        w.add_metadata("run", {"robot": "r2", "site": "lab"})
    return written


@pytest.mark.parametrize("compression", ["zstd", "lz4", None])
def test_written_file_reads_back_everywhere(tmp_path, compression):
    path = tmp_path / "out.mcap"
    written = _write_sample(path, compression=compression, chunk_size=1024)

    # The format's indexed reader, with every CRC checked.
    with open(path, "rb") as f:
        reader = mcap_reader.make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        assert reader.get_header().profile == "ros1"
        assert len(summary.chunk_indexes) > 8
        assert {c.compression for c in summary.chunk_indexes} == {compression or ""}
        assert summary.statistics.message_count == 300
        assert summary.statistics.channel_message_counts == {1: 294, 2: 6}
        assert {c.topic: (c.schema_id, c.metadata) for c in summary.channels.values()} == {
            "/ints": (1, {"callerid": "/node"}), "/blobs": (1, {})}
        got = [(c.id, m.log_time, m.publish_time, m.sequence, m.data)
               for _, c, m in reader.iter_messages(log_time_order=False)]
        assert sorted(got, key=lambda m: m[3]) == written
        attachments = [(a.name, a.media_type, a.log_time, a.create_time, a.data)
                       for a in reader.iter_attachments()]
        assert attachments == [("calib.yaml", "text/yaml", 5, 4, b"k: 1\n")]
        assert [(m.name, m.metadata) for m in reader.iter_metadata()] == [
            ("run", {"robot": "r2", "site": "lab"})]

    # The format's streamed reader sees the same records in the data section.
    with open(path, "rb") as f:
        records = list(mcap_stream.StreamReader(f, skip_magic=False).records)
    streamed = [(r.channel_id, r.log_time, r.publish_time, r.sequence, r.data)
                for r in records if type(r).__name__ == "Message"]
    assert streamed == written
    assert sum(type(r).__name__ == "Attachment" for r in records) == 1

    # lorvex: indexed, nothing recovered, raw and decoded reads exact.
    with lorvex.open(path) as f:
        assert f.indexed and not f.recovered
        assert f.topics == ["/blobs", "/ints"] or sorted(f.topics) == ["/blobs", "/ints"]
        for topic, channel in (("/ints", 1), ("/blobs", 2)):
            raw = f.read_table(topic, decode=False)
            rows = sorted(zip(*(raw.column(n).to_pylist() for n in
                                ("log_time", "publish_time", "sequence", "data")), strict=True),
                          key=lambda r: r[2])
            assert rows == [m[1:] for m in written if m[0] == channel]
        decoded = f.read_table("/ints")
        assert sorted(decoded.column("data").to_pylist()) == [
            m[3] for m in written if m[0] == 1]
        assert [(a.name, a.read()) for a in f.attachments] == [("calib.yaml", b"k: 1\n")]
        assert f.metadata_named("run") == {"robot": "r2", "site": "lab"}


@pytest.mark.parametrize("options", [
    {"use_chunks": False},
    {"message_indexes": False, "chunk_indexes": False},
    {"statistics": False, "summary_offsets": False, "repeat_schemas": False},
    {"chunk_crcs": False, "data_section_crc": False, "summary_crc": False},
], ids=["unchunked", "unindexed", "bare-summary", "no-crcs"])
def test_layout_options_still_give_valid_files(tmp_path, options):
    path = tmp_path / "out.mcap"
    written = _write_sample(path, chunk_size=4096, **options)
    with open(path, "rb") as f:
        records = list(mcap_stream.StreamReader(f, skip_magic=False).records)
    messages = [(r.channel_id, r.log_time, r.publish_time, r.sequence, r.data)
                for r in records if type(r).__name__ == "Message"]
    assert messages == written
    with open(path, "rb") as f:
        kinds = {type(r).__name__
                 for r in mcap_stream.StreamReader(f, skip_magic=False, emit_chunks=True).records}
    chunked = options.get("use_chunks", True)
    assert ("Chunk" in kinds) == chunked
    assert ("MessageIndex" in kinds) == (chunked and options.get("message_indexes", True))
    assert ("ChunkIndex" in kinds) == (chunked and options.get("chunk_indexes", True))
    assert ("Statistics" in kinds) == options.get("statistics", True)
    # Whatever the layout, lorvex reads every message back.
    with lorvex.open(path) as f:
        assert not f.recovered
        got = sum(f.read_table(t, decode=False).num_rows for t in f.topics)
        assert got == len(written)


def test_write_table_round_trip_keeps_every_row_exact(tmp_path):
    source = tmp_path / "source.mcap"
    written = _write_sample(source, chunk_size=2048)
    with lorvex.open(source) as f:
        raw = f.read_table("/ints", decode=False)
    # Filtered in Arrow, then in pandas and polars: the frames users will hand over.
    kept = raw.filter(pc.less(raw["sequence"], 250))
    pd = pytest.importorskip("pandas")
    polars = pytest.importorskip("polars")
    frames = {
        "table": kept,
        "batch": kept.combine_chunks().to_batches()[0],
        "pandas": kept.to_pandas(),
        "polars": polars.from_arrow(kept),
    }
    assert isinstance(frames["pandas"], pd.DataFrame)
    want = [m[1:] for m in written if m[0] == 1 and m[3] < 250]
    for kind, frame in frames.items():
        out = tmp_path / f"{kind}.mcap"
        with lorvex.McapWriter(out, compression="lz4", chunk_size=1024) as w:
            channel = w.add_channel("/ints", "ros1", w.add_schema(
                "std_msgs/Int32", "ros1msg", INT32_SCHEMA))
            w.write_table(channel, frame)
        with lorvex.open(out) as f:
            back = f.read_table("/ints", decode=False)
        rows = list(zip(*(back.column(n).to_pylist() for n in
                          ("log_time", "publish_time", "sequence", "data")), strict=True))
        assert sorted(rows, key=lambda r: r[2]) == want, kind


def test_write_table_slices_and_defaults(tmp_path):
    """A sliced table (buffers with an offset, several chunks) writes just its rows; a table
    without publish_time or sequence gets log_time and 0."""
    data = pa.chunked_array([pa.array([b"a", b"bb", b""], pa.binary()),
                             pa.array([b"cccc", b"d"], pa.binary())])
    table = pa.table({"log_time": pa.chunked_array([[1, 2, 3], [4, 5]], pa.int64()),
                      "data": data, "extra": pa.chunked_array([["x"] * 3, ["y"] * 2])})
    buffer = io.BytesIO()
    with lorvex.McapWriter(buffer) as w:
        channel = w.add_channel("/t", "application/octet-stream")
        w.write_table(channel, table.slice(1, 3))
    buffer.seek(0)
    messages = [(r.log_time, r.publish_time, r.sequence, r.data)
                for r in mcap_stream.StreamReader(buffer, skip_magic=False).records
                if type(r).__name__ == "Message"]
    assert messages == [(2, 2, 0, b"bb"), (3, 3, 0, b""), (4, 4, 0, b"cccc")]


def test_path_target_is_whole_or_absent(tmp_path):
    path = tmp_path / "out.mcap"
    with pytest.raises(RuntimeError, match="stop"), lorvex.McapWriter(path) as w:
        w.add_channel("/t", "json")
        raise RuntimeError("stop")
    assert os.listdir(tmp_path) == []

    path.write_bytes(b"old")
    writer = lorvex.McapWriter(path)
    writer.write_message(writer.add_channel("/t", "json"), 1, b"{}")
    assert path.read_bytes() == b"old"  # the final name changes only at close
    writer.close()
    writer.close()
    assert os.listdir(tmp_path) == ["out.mcap"]
    umask = os.umask(0o022)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask  # as any new file, not 0600
    with lorvex.open(path) as f:
        assert f.read_table("/t", decode=False).column("data").to_pylist() == [b"{}"]


def test_faults_are_clear_errors(tmp_path):
    buffer = io.BytesIO()
    w = lorvex.McapWriter(buffer)
    with pytest.raises(lorvex.CodecError, match="channel 9.*not added") as error:
        w.write_message(9, 1, b"")
    assert error.value.code == lorvex.ErrorCode.UNKNOWN_CHANNEL
    with pytest.raises(lorvex.CodecError, match="schema 4, which was not added"):
        w.add_channel("/t", "json", schema_id=4)
    channel = w.add_channel("/t", "json")
    with pytest.raises(ValueError, match="'data' column"):
        w.write_table(channel, pa.table({"log_time": [1]}))
    with pytest.raises(ValueError, match="'log_time' holds 1 nulls"):
        w.write_table(channel, pa.table({"log_time": [1, None], "data": [b"", b""]}))
    with pytest.raises(ValueError, match="'log_time'.*cannot be written"):
        w.write_table(channel, pa.table({"log_time": [-1], "data": [b""]}))
    with pytest.raises(OverflowError):
        w.write_message(channel, 1, b"", sequence=1 << 32)
    with pytest.raises(ValueError, match="compression"):
        lorvex.McapWriter(io.BytesIO(), compression="gzip")  # type: ignore[arg-type]
    w.close()
    with pytest.raises(ValueError, match="closed"):
        w.write_message(channel, 1, b"")


def test_chunk_added_whole_reads_back_as_written(tmp_path):
    """A chunk copied from one file into another (still compressed, with its index entries)
    gives the same messages; the copy never decompresses it."""
    source = tmp_path / "source.mcap"
    written = _write_sample(source, compression="zstd", chunk_size=1024)
    with open(source, "rb") as f:
        records = list(mcap_stream.StreamReader(f, skip_magic=False, emit_chunks=True).records)
    pieces: list[bytes] = []
    copy = lorvex._native.NativeMcapWriter(pieces.append, compression="lz4")
    copy.add_schema(1, "std_msgs/Int32", "ros1msg", INT32_SCHEMA)
    copy.add_channel(1, 1, "/ints", "ros1", {"callerid": "/node"})
    copy.add_channel(2, 1, "/blobs", "ros1", {})
    chunk, indexes = None, {}
    for record in records + [None]:
        if type(record).__name__ == "MessageIndex":
            indexes[record.channel_id] = list(record.records)
            continue
        if chunk is not None:
            copy.add_chunk(chunk.message_start_time, chunk.message_end_time,
                           chunk.uncompressed_size, chunk.uncompressed_crc, chunk.compression,
                           chunk.data, indexes)
            chunk, indexes = None, {}
        if type(record).__name__ == "Chunk":
            chunk = record
    copy.finish()
    out = tmp_path / "copy.mcap"
    out.write_bytes(b"".join(pieces))
    with open(out, "rb") as f:
        reader = mcap_reader.make_reader(f, validate_crcs=True)
        summary = reader.get_summary()
        # Every chunk as it was; the definitions went into the data section, not a chunk.
        assert {c.compression for c in summary.chunk_indexes} == {"zstd"}
        assert summary.statistics.message_count == len(written)
        got = [(c.id, m.log_time, m.publish_time, m.sequence, m.data)
               for _, c, m in reader.iter_messages(log_time_order=False)]
    assert sorted(got, key=lambda m: m[3]) == written
    with lorvex.open(out) as f:
        assert f.indexed and not f.recovered
        assert f.read_table("/blobs", decode=False).num_rows == 6


def test_channels_without_messages_stay_indexed(tmp_path):
    """Definitions with no message after them close no chunk of their own: an indexed reader
    could not tell such a chunk from one whose messages nothing locates."""
    path = tmp_path / "out.mcap"
    with lorvex.McapWriter(path, chunk_size=64) as w:
        schema = w.add_schema("std_msgs/Int32", "ros1msg", INT32_SCHEMA)
        first = w.add_channel("/first", "ros1", schema)
        w.write_message(first, 1, _payload(1) + b"\0" * 100)  # fills and closes its chunk
        w.add_channel("/late", "ros1", schema)
    with lorvex.open(path) as f:
        assert f.indexed and not f.recovered
        assert {c.topic: c.message_count for c in f.channels} == {"/first": 1, "/late": 0}
    with open(path, "rb") as f:
        assert len(mcap_reader.make_reader(f).get_summary().chunk_indexes) == 1


def test_write_table_goes_out_in_pieces(tmp_path):
    """A table of many MiB is written a piece at a time (the sink never gets it whole), and
    every row lands exactly, the sliced table's first row included."""
    rows = 48
    payloads = [bytes([i]) * (150_000 + i) for i in range(rows)]
    table = pa.table({"log_time": pa.array(range(rows), pa.uint64()),
                      "sequence": pa.array(range(rows), pa.uint32()),
                      "data": pa.array(payloads, pa.large_binary())}).slice(3)

    class Sink(io.BytesIO):
        def __init__(self):
            super().__init__()
            self.sizes = []

        def write(self, b):
            self.sizes.append(len(b))
            return super().write(b)

    sink = Sink()
    with lorvex.McapWriter(sink, compression=None, chunk_size=1 << 20) as w:
        w.write_table(w.add_channel("/big", "application/octet-stream"), table)
    assert sum(sink.sizes) > 6 << 20
    assert max(sink.sizes) < 4 << 20
    sink.seek(0)
    got = [(r.log_time, r.sequence, r.data)
           for r in mcap_stream.StreamReader(sink, skip_magic=False).records
           if type(r).__name__ == "Message"]
    assert got == [(i, i, payloads[i]) for i in range(3, rows)]
