"""lorvex.open: recordings from every kind of source, their listing, topic reads over one summary
read, the errors a newcomer meets, and the Arrow stream protocol with real consumers."""

import io
import mmap
import pickle

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import Writer  # noqa: E402

import lorvex  # noqa: E402
from many_topics import Counting, recording  # noqa: E402


def reference_table(data, topic, **kwargs):
    """The sans-IO reader's table, its timestamp column named as McapFile reads name it."""
    cursor = lorvex.open_mcap_file(lambda o, n: data[o:o + n], len(data),
                                   timestamp=lorvex.TimestampSource("message_log_time"),
                                   channel=lorvex.TopicName(topic),
                                   timestamp_column_base="_time", **kwargs)
    return cursor.to_record_batch_reader().read_all()


# ---- sources -----------------------------------------------------------------------------------


def fsspec_memory(path, data):
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    fs.pipe_file("/lorvex-open/rec.mcap", data)
    return ("memory:///lorvex-open/rec.mcap",)


def obstore_memory(path, data):
    pytest.importorskip("obstore")
    import obstore
    from obstore.store import MemoryStore

    store = MemoryStore()
    obstore.put(store, "rec.mcap", data)
    return (store, "rec.mcap")


def obstore_local(path, data):
    pytest.importorskip("obstore")
    from obstore.store import LocalStore

    return (LocalStore(str(path.parent)), path.name)


def arrow_local(path, data):
    fs = pytest.importorskip("pyarrow.fs")
    return (fs.LocalFileSystem(), str(path))


SOURCES = {
    "path": lambda p, d: (str(p),),
    "fsspec memory://": fsspec_memory,
    "fsspec file://": lambda p, d: (pytest.importorskip("fsspec") and "file://" + str(p),),
    "pyarrow LocalFileSystem": arrow_local,
    "obstore MemoryStore": obstore_memory,
    "obstore LocalStore": obstore_local,
    "bytes": lambda p, d: (d,),
    "(read_bytes, size)": lambda p, d: ((lambda o, n: d[o:o + n], len(d)),),
    # Any contiguous buffer is an answer, not only bytes.
    "(read_bytes -> bytearray, size)": lambda p, d: ((lambda o, n: bytearray(d[o:o + n]), len(d)),),
    "(read_bytes -> memoryview, size)": lambda p, d: ((lambda o, n: memoryview(d)[o:o + n], len(d)),),
}


@pytest.mark.parametrize("kind", SOURCES)
def test_every_source_reads_the_same_batches(kind, tmp_path):
    data = recording(12)
    path = tmp_path / "rec.mcap"
    path.write_bytes(data)
    with lorvex.open(*SOURCES[kind](path, data)) as f:
        assert len(f.channels) == 12
        for topic in ("/robot/t000", "/robot/t004", "/robot/t011"):
            table = f.read_table(topic)
            table.validate(full=True)
            assert table.equals(reference_table(data, topic))


def test_mmap_source(tmp_path):
    data = recording(12)
    path = tmp_path / "rec.mcap"
    path.write_bytes(data)
    with open(path, "rb") as raw, mmap.mmap(raw.fileno(), 0, access=mmap.ACCESS_READ) as m:
        with lorvex.open(m) as f:
            assert f.read_table("/robot/t005").equals(reference_table(data, "/robot/t005"))


# ---- the listing -------------------------------------------------------------------------------


def test_listing_of_a_hundred_channels_is_exact():
    data = recording(100)
    summary = make_reader(io.BytesIO(data)).get_summary()
    with lorvex.open(data) as f:
        assert [c.id for c in f.channels] == sorted(summary.channels)
        for c in f.channels:
            mcap_channel = summary.channels[c.id]
            assert c.topic == mcap_channel.topic
            assert c.metadata == mcap_channel.metadata
            assert c.schema_name == summary.schemas[mcap_channel.schema_id].name
            assert c.schema_encoding == "ros2msg" and c.message_encoding == "cdr"
            assert c.message_count == summary.statistics.channel_message_counts[c.id]
            assert c.chunk_count >= 1
            assert c.first_log_time <= c.last_log_time
        assert f.topics == [f"/robot/t{c:03d}" for c in range(100)]
        assert f.info.library == "lorvex-tests" and f.info.profile == "ros2"
        assert f.info.message_count == summary.statistics.message_count
        assert f.info.chunk_count == len(summary.chunk_indexes)
        assert f.info.compressions == {"zstd": len(summary.chunk_indexes)}
        assert len(f.chunks) == len(summary.chunk_indexes)
        for c in f.channels:
            holding = f.chunks_of(c.id)
            assert len(holding) == c.chunk_count
            assert sum(chunk.message_counts[c.id] for chunk in holding) == c.message_count
            assert holding[0].message_start_time <= c.first_log_time
        table = f.channels_table()
        assert table.num_rows == 100
        assert table.column("message_count").to_pylist() == [c.message_count for c in f.channels]
        assert "Channel(id=" in repr(f.channels[0]) and "schema_data" not in repr(f.channels[0])


def test_listing_of_shared_recordings_matches_their_statistics(rosbag2_recording):
    path = rosbag2_recording
    with open(path, "rb") as raw:
        summary = make_reader(raw).get_summary()
    if summary is None or summary.statistics is None:
        pytest.skip("no summary statistics to compare with")
    with lorvex.open(path) as f:
        assert {c.id: c.topic for c in f.channels} == {
            i: ch.topic for i, ch in summary.channels.items()}
        counts = summary.statistics.channel_message_counts
        assert {c.id: c.message_count for c in f.channels} == {
            i: counts.get(i, 0) for i in summary.channels}


def test_channel_times_are_their_own_messages_times(rosbag2_recording):
    data = rosbag2_recording.read_bytes()
    want = {}
    for _, channel, message in make_reader(io.BytesIO(data)).iter_messages(log_time_order=False):
        first, last = want.get(channel.id, (message.log_time, message.log_time))
        want[channel.id] = (min(first, message.log_time), max(last, message.log_time))
    source = Counting(data)
    with lorvex.open(source) as f:
        opened = len(source.calls)
        got = {c.id: (c.first_log_time, c.last_log_time) for c in f.channels}
        fetched = len(source.calls) - opened
        # Each chunk's message indexes are read at most once, and only where a time can be.
        assert fetched <= len(f.chunks)
        listing = f.channels_table()
        copied = pickle.loads(pickle.dumps(f.channels))
    assert got == {c: want.get(c, (None, None)) for c in got}
    assert listing.column("first_log_time").to_pylist() == [got[c][0] for c in got]
    assert {c.id: (c.first_log_time, c.last_log_time) for c in copied} == got
    # A file read front to back saw every message: the same times without any index.
    footer = len(data) - 37
    summary_start = int.from_bytes(data[footer + 9:footer + 17], "little")
    assert summary_start
    with lorvex.open(data[:summary_start]) as cut:
        assert not cut.indexed
        scanned = {c.id: (c.first_log_time, c.last_log_time) for c in cut.channels}
    # (A channel without messages may be defined in the summary alone.)
    assert scanned == {c: got[c] for c in scanned} and set(want) <= set(scanned)


def test_shared_recordings_read_alike_from_a_path_a_buffer_and_memory_url(rosbag2_recording):
    path = rosbag2_recording
    fsspec = pytest.importorskip("fsspec")
    data = path.read_bytes()
    fsspec.filesystem("memory").pipe_file(f"/shared/{path.name}", data)
    with lorvex.open(path) as by_path, lorvex.open(data) as by_bytes, \
            lorvex.open(f"memory:///shared/{path.name}") as by_url:
        for channel in by_path.channels:
            try:
                want = by_path.read_table(channel.id)
            except lorvex.CodecError as e:  # encodings lorvex does not read fail alike
                for other in (by_bytes, by_url):
                    with pytest.raises(lorvex.CodecError) as again:
                        other.read_table(channel.id)
                    assert str(again.value) == str(e)
                continue
            assert by_bytes.read_table(channel.id).equals(want)
            assert by_url.read_table(channel.id).equals(want)


def test_reading_every_topic_reads_the_summary_once(exact_asks):
    data = recording(30)
    source = Counting(data)
    with lorvex.open(source) as f:
        summary_calls = len(source.calls)
        chunk_calls = []
        for topic in f.topics:
            before = len(source.calls)
            cursor = f.read(topic, prefetch=False)
            expected_ranges = list(cursor.chunk_ranges)
            list(cursor)
            chunk_calls.append(source.calls[before:] == expected_ranges)
        assert all(chunk_calls), "each read asks for its own chunks and nothing else"
        assert source.calls[:2] == [(0, 8), (8, 9)]
        assert summary_calls < 10


def test_remote_reads_fetch_the_summary_and_the_selected_chunks_only(exact_asks):
    data = recording(30, chunk_size=1024)
    source = Counting(data)
    with lorvex.open(source) as f:
        summary_bytes = sum(n for _, n in source.calls)
        cursor = f.read("/robot/t007")
        ranges = list(cursor.chunk_ranges)
        table = pa.Table.from_batches(list(cursor), schema=cursor.schema)
    fetched = sum(n for _, n in source.calls) - summary_bytes
    assert fetched == sum(n for _, n in ranges)
    assert table.equals(reference_table(data, "/robot/t007"))


def test_schema_reads_no_chunk():
    data = recording(6)
    source = Counting(data)
    with lorvex.open(source) as f:
        calls = len(source.calls)
        schema = f.schema("/robot/t001", columns=["data"])
        assert len(source.calls) == calls
    assert schema.names == ["_row", "_time", "data"]


def test_read_arguments():
    data = recording(6)
    topic = "/robot/t003"  # geometry_msgs/msg/Point, four messages
    with lorvex.open(data) as f:
        ref = reference_table(data, topic)
        assert f.read_table(topic, columns=["x", "y"]).column_names == ["_row", "_time", "x", "y"]
        assert f.read_table(topic, exclude=["z"]).column_names == ["_row", "_time", "x", "y"]
        assert f.read_table(topic, rows=(1, 3)).column("_row").to_pylist() == [1, 2]
        times = ref.column("_time").to_pylist()
        window = f.read_table(topic, time_window=(times[2], None))
        assert window.column("_time").to_pylist() == times[2:]
        stamped = f.read_table(topic, timestamp_type="timestamp")
        assert stamped.schema.field("_time").type == pa.timestamp("ns")
        assert stamped.column("_time").cast(pa.int64()).equals(ref.column("_time"))
        channel_id = f.channel(topic).id
        assert f.read_table(channel_id).equals(ref)
        assert f.read_table(lorvex.ChannelId(channel_id)).equals(ref)
        with pytest.raises(TypeError, match="list of dotted paths"):
            f.read(topic, columns="x")


# ---- errors ------------------------------------------------------------------------------------


def test_unknown_and_ambiguous_topics_say_what_the_file_has():
    small = recording(5)
    with lorvex.open(small) as f, pytest.raises(ValueError) as info:
        f.read("/robot/t9")
    assert "its topics are: /robot/t000, /robot/t001" in str(info.value)
    with lorvex.open(recording(100)) as f, pytest.raises(ValueError) as info:
        f.read("/robot/t05")
    assert "of its 100 topics the closest are: /robot/t050" in str(info.value)

    out = io.BytesIO()
    writer = Writer(out)
    writer.start("", "")
    a = writer.register_schema("p/msg/A", "ros2msg", b"int32 a")
    b = writer.register_schema("p/msg/B", "ros2msg", b"int32 b")
    for schema in (a, b):
        writer.add_message(writer.register_channel("/same", "cdr", schema), 1,
                           b"\0\1\0\0\1\0\0\0", 1)
    writer.finish()
    with lorvex.open(out.getvalue()) as f, pytest.raises(ValueError) as info:
        f.read("/same")
    text = str(info.value)
    assert "carried by 2 channels: 1 (p/msg/A), 2 (p/msg/B)" in text and "TopicName(" in text
    with lorvex.open(out.getvalue()) as f:
        assert f.read_table(lorvex.TopicName("/same", "p/msg/B")).column("b").to_pylist() == [1]


def test_open_mcap_file_refuses_what_is_not_read_bytes(tmp_path):
    path = tmp_path / "rec.mcap"
    path.write_bytes(recording(3))
    for bad in (str(path), path, open(path, "rb"), b"bytes"):
        with pytest.raises(TypeError, match=r"read_bytes\(offset, length\) callable.*lorvex\.open"):
            lorvex.open_mcap_file(bad, 100, timestamp=lorvex.TimestampSource("message_log_time"))


def test_read_bytes_answers_that_are_no_buffer_are_refused():
    data = recording(3)
    log_time = lorvex.TimestampSource("message_log_time")
    for answer in ("text", None, [1, 2]):
        text = f"read_bytes must return bytes, not {type(answer).__name__}"
        read = lambda o, n, a=answer: a  # noqa: E731
        with pytest.raises(TypeError, match=text):  # the summary's reads
            lorvex.open((read, len(data)))
        with pytest.raises(TypeError, match=text):  # a cursor's reads
            lorvex.open_mcap_file(read, len(data), timestamp=log_time,
                                  channel=lorvex.TopicName("/robot/t000"))


def test_a_file_refuses_pickling_clearly():
    with lorvex.open(recording(3)) as f:
        with pytest.raises(TypeError, match="cannot pickle McapFile .*call lorvex.open there"):
            pickle.dumps(f)


def test_missing_timestamp_field_fails_at_open():
    with lorvex.open(recording(3)) as f:
        with pytest.raises(lorvex.CodecError) as info:
            f.read("/robot/t000", timestamp="header.stamp")
        assert info.value.code is lorvex.ErrorCode.INVALID_TIMESTAMP
        assert info.value.field_path == ["header", "stamp"]


def test_closing_releases_what_open_opened(tmp_path):
    path = tmp_path / "rec.mcap"
    path.write_bytes(recording(3))
    f = lorvex.open(path)
    f.close()
    f.close()
    with pytest.raises(ValueError, match="closed"):
        f.read_table("/robot/t000")


# ---- the Arrow stream protocol -----------------------------------------------------------------


def test_arrow_stream_consumers():
    data = recording(6)
    ref = reference_table(data, "/robot/t002")
    with lorvex.open(data) as f:
        cursor = f.read("/robot/t002")
        assert pa.schema(cursor) == ref.schema
        assert pa.table(cursor).equals(ref)
        assert pa.RecordBatchReader.from_stream(cursor).read_all().equals(ref)
        # Each stream starts over from the beginning of the selection.
        assert pa.table(cursor).equals(ref)

        polars = pytest.importorskip("polars")
        assert polars.DataFrame(cursor).shape == (ref.num_rows, ref.num_columns)
        # polars reads any stream as a Series of its row structs.
        assert polars.from_arrow(cursor).struct.unnest().shape == (ref.num_rows, ref.num_columns)

        duckdb = pytest.importorskip("duckdb")
        for _ in range(2):
            assert duckdb.sql("select count(*) from cursor").fetchall() == [(ref.num_rows,)]

        nanoarrow = pytest.importorskip("nanoarrow")
        stream = nanoarrow.c_array_stream(cursor)
        assert sum(array.length for array in stream) == ref.num_rows


def test_stream_errors_carry_the_codec_error_text():
    data = bytearray(recording(6))
    with lorvex.open(bytes(data)) as f:
        ranges = f.read("/robot/t000").chunk_ranges
    offset, length = ranges[-1]
    data[offset + length // 2] ^= 0xFF  # inside the last chunk's compressed bytes
    with lorvex.open(bytes(data)) as f:
        with pytest.raises(pa.ArrowException, match="corrupt_input|resource_limit"):
            pa.table(f.read("/robot/t000"))


def test_streams_released_from_another_thread_or_at_exit():
    import subprocess
    import sys
    import threading

    data = recording(6)
    with lorvex.open(data) as f:
        cursor = f.read("/robot/t002")
        capsules = [cursor.__arrow_c_stream__() for _ in range(3)]
        consumed = pa.RecordBatchReader._import_from_c_capsule(capsules.pop())
        worker = threading.Thread(target=lambda: (capsules.clear(), consumed.read_all()))
        worker.start()
        worker.join()
        assert capsules == []
    # A stream still open when the interpreter ends.
    code = (
        "import lorvex, sys\n"
        f"rec = lorvex.open({data!r})\n"
        "stream = rec.read('/robot/t002').__arrow_c_stream__()\n"
        "half = rec.read('/robot/t001')\n"
        "next(half)\n"
        "sys.exit(0)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
