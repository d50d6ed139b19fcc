"""Whole recordings: every topic in one pass (read_tables, iter_batches), a failing topic that
stops alone, and reads split over threads that equal the sequential read."""

import io
import struct
import warnings

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402
import lorvex.file  # noqa: E402
from many_topics import Counting, recording  # noqa: E402

IMU = "float64 x\nfloat64 y\nstring frame\nint32[] data\n"


def imu_payload(i):
    frame = f"f{i % 13}".encode() + b"\0"
    data = struct.pack(f"<{i % 4}i", *range(i % 4))
    body = struct.pack("<dd", i * 0.5, -i * 0.25) + struct.pack("<I", len(frame)) + frame
    body += b"\0" * (-len(body) % 4) + struct.pack("<I", i % 4) + data
    return b"\0\1\0\0" + body


def several_topics(messages=3000, chunk_size=16_384, broken=(), compression=CompressionType.ZSTD):
    """Three topics interleaved over many chunks; messages of "/b" whose index is in `broken`
    are cut short."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=chunk_size, compression=compression)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema("p/msg/Imu", "ros2msg", IMU.encode())
    text = writer.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    channels = {
        "/a": writer.register_channel("/a", "cdr", schema),
        "/b": writer.register_channel("/b", "cdr", schema),
        "/s": writer.register_channel("/s", "cdr", text),
    }
    counts = dict.fromkeys(channels, 0)
    for i in range(messages):
        topic = "/a" if i % 3 == 0 else "/b" if i % 3 == 1 else "/s"
        if topic == "/s" and i % 2:
            continue
        if topic == "/s":
            word = f"status {i}".encode() + b"\0"
            payload = b"\0\1\0\0" + struct.pack("<I", len(word)) + word
        else:
            payload = imu_payload(i)
            if topic == "/b" and counts["/b"] in broken:
                payload = payload[:9]
        counts[topic] += 1
        writer.add_message(channels[topic], 1_000 + i, payload, 1_000 + i)
    writer.finish()
    return out.getvalue()


@pytest.fixture(scope="module")
def three_topics():
    return several_topics()


def single_tables(rec, topics, **kwargs):
    return {t: rec.read_table(t, threads=1, **kwargs) for t in topics}


@pytest.mark.parametrize("kwargs", [
    {},
    {"time_window": (1_500, 2_200)},
    {"columns": {"/a": ["x"], "/b": ["frame", "data"], "/s": None}},
    {"timestamp": "publish_time", "timestamp_type": "timestamp"},
])
def test_one_pass_equals_each_topic_read_alone(three_topics, kwargs):
    with lorvex.open(three_topics) as rec:
        tables = rec.read_tables(threads=1, **kwargs)
        assert list(tables) == ["/a", "/b", "/s"]
        for topic, table in tables.items():
            own = {k: v for k, v in kwargs.items() if k != "columns"}
            if "columns" in kwargs:
                own["columns"] = kwargs["columns"][topic]
            assert table.equals(rec.read_table(topic, threads=1, **own)), topic
            table.validate(full=True)


def test_one_pass_fetches_each_chunk_once(three_topics, exact_asks):
    source = Counting(three_topics)
    with lorvex.open(source) as rec:
        source.calls.clear()
        tables = rec.read_tables(["/s", "/a"], threads=1, prefetch=False)
        chunk_offsets = [c.offset for c in rec.chunks]
        fetched = [offset for offset, _ in source.calls if offset in chunk_offsets]
        assert sorted(fetched) == chunk_offsets
        assert list(tables) == ["/s", "/a"]
        assert tables["/a"].equals(rec.read_table("/a", threads=1))


def test_iter_batches_streams_every_topic_in_file_order(three_topics):
    with lorvex.open(three_topics, limits=lorvex.DecodeLimits(max_batch_rows=100)) as rec:
        seen = {}
        order = []
        for topic, batch in rec.iter_batches(["/a", "/b", "/s"]):
            assert batch.num_rows <= 100
            seen.setdefault(topic, []).append(batch)
            order.append((topic, batch.column(0)[0].as_py()))
        for topic, batches in seen.items():
            assert pa.Table.from_batches(batches).equals(rec.read_table(topic, threads=1))
        # Full batches leave as they fill, so the topics interleave rather than follow one
        # another.
        assert [t for t, _ in order[:6]] != ["/a"] * 6
        assert list(rec.iter_batches([])) == []


def test_a_failing_topic_stops_alone_and_is_named():
    data = several_topics(messages=900, broken={40})
    with lorvex.open(data) as rec:
        with pytest.raises(lorvex.CodecError) as single:
            rec.read_table("/b", threads=1)
        with pytest.raises(lorvex.TopicReadError, match=r"topic '/b': ") as raised:
            rec.read_tables(threads=1)
        error = raised.value
        assert error.topic == "/b" and list(error.errors) == ["/b"]
        assert str(error.__cause__) == str(single.value)
        assert error.row_number == single.value.row_number == 40
        assert error.code == single.value.code
        assert error.tables["/a"].equals(rec.read_table("/a", threads=1))

        with pytest.warns(RuntimeWarning, match="skipped topic '/b'"):
            tables = rec.read_tables(on_error="skip", threads=1)
        assert sorted(tables) == ["/a", "/s"]

        streamed = []
        with pytest.raises(lorvex.TopicReadError):
            for topic, batch in rec.iter_batches():
                streamed.append(topic)
        assert "/s" in streamed and "/a" in streamed


@pytest.mark.parametrize("compression", [CompressionType.ZSTD, CompressionType.NONE])
def test_threaded_reads_equal_sequential_ones(monkeypatch, compression):
    monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
    data = several_topics(messages=6000, compression=compression)
    with lorvex.open(data) as rec:
        assert len(rec.chunks) > 8
        for kwargs in ({}, {"rows": (7, 1500)}, {"time_window": (2_000, 4_000)},
                       {"columns": ["frame"]}):
            sequential = rec.read_table("/b", threads=1, **kwargs)
            threaded = rec.read_table("/b", threads=3, **kwargs)
            assert threaded.equals(sequential), kwargs
        assert rec.read_tables(threads=2) == rec.read_tables(threads=1)


def test_threaded_reads_raise_the_first_error_in_row_order(monkeypatch):
    monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
    data = several_topics(messages=6000, broken={30, 1900})
    with lorvex.open(data) as rec:
        errors = []
        for threads in (1, 4):
            with pytest.raises(lorvex.CodecError) as raised:
                rec.read_table("/b", threads=threads)
            errors.append((str(raised.value), raised.value.row_number))
        assert errors[0] == errors[1] and errors[0][1] == 30
        with pytest.raises(lorvex.TopicReadError) as many:
            rec.read_tables(threads=3)
        assert many.value.row_number == 30
        with pytest.raises(ValueError, match="threads"):
            rec.read_table("/a", threads=0)


def test_shared_recordings_read_whole_alike(rosbag2_recordings):
    for path in rosbag2_recordings:
        with lorvex.open(str(path)) as rec:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                tables = rec.read_tables(on_error="skip", threads=1)
            for topic, table in tables.items():
                assert table.equals(rec.read_table(topic, threads=1)), (path, topic)


def test_many_channels_in_one_pass():
    data = recording()
    with lorvex.open(data) as rec:
        tables = rec.read_tables()
        assert len(tables) == 100
        assert all(tables[c.topic].num_rows == c.message_count for c in rec.channels)


def test_recovered_recordings_read_whole_and_threaded(monkeypatch, caplog):
    monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
    data = several_topics(messages=6000)
    with lorvex.open(data[:len(data) // 2]) as rec:
        assert rec.recovered
        tables = rec.read_tables(threads=1)
        assert tables == rec.read_tables(threads=2)
        for topic, table in tables.items():
            assert 0 < table.num_rows
            assert table.equals(rec.read_table(topic, threads=3))
