"""open_mcap_file end to end: files written here with the `mcap` writer and ROS 2 payloads from
mcap-ros2-support, read into pyarrow batches and compared with the reference decoders; the
read_bytes protocol, argument errors, cursor lifecycle, the borrow guard and hostile bytes."""

import functools
import gc
import importlib.abc
import io
import json
import signal
import sys
import threading

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402
from lorvex import (  # noqa: E402
    ChannelId,
    CodecError,
    DecodeLimits,
    ErrorCode,
    Projection,
    TimestampSource,
    TopicName,
    open_mcap_file,
)
from ros2_values import ValueMaker, plain  # noqa: E402

LOG = TimestampSource("message_log_time")

SAMPLE_NAME = "lorvex_test/msg/Sample"
SAMPLE_DEFINITION = """\
builtin_interfaces/Time stamp
float64 t_seconds
int64 t_ms
uint32 count
string label
uint8[4] quad
float32[] samples
Inner[] inners
Inner pose
bool flag
================================================================================
MSG: lorvex_test/Inner
float64 x
float64 y
string name
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""

POINT_NAME = "geometry_msgs/msg/Point"
POINT_DEFINITION = "float64 x\nfloat64 y\nfloat64 z\n"

JSON_SCHEMA = json.dumps({
    "type": "object",
    "properties": {"_index": {"type": "integer"}, "name": {"type": "string"}},
}).encode()


def sample_message(i):
    message = ValueMaker(SAMPLE_DEFINITION, seed=i).message()
    message["stamp"] = {"sec": 100 + i, "nanosec": 7 * i}
    message["t_seconds"] = 0.25 * i
    message["t_ms"] = 3 * i
    return message


@functools.lru_cache(maxsize=None)
def build_file(compression="zstd", chunk_size=2048, count=40):
    """Three ROS 2 topics and a JSON topic interleaved; message i of /sample has log time
    1000 + 10 i and publish time 9000 - i, so the two times order rows differently."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=chunk_size,
                    compression={"zstd": CompressionType.ZSTD, "lz4": CompressionType.LZ4,
                                 "none": CompressionType.NONE}[compression])
    writer.start("ros2", "lorvex-tests")
    sample_schema = writer.register_schema(SAMPLE_NAME, "ros2msg", SAMPLE_DEFINITION.encode())
    point_schema = writer.register_schema(POINT_NAME, "ros2msg", POINT_DEFINITION.encode())
    json_schema = writer.register_schema("Named", "jsonschema", JSON_SCHEMA)
    sample = writer.register_channel("/sample", "cdr", sample_schema)
    point_a = writer.register_channel("/point_a", "cdr", point_schema)
    point_b = writer.register_channel("/point_b", "cdr", point_schema)
    named = writer.register_channel("/json", "json", json_schema)
    encode_sample = mcap_ros2.serialize_dynamic(SAMPLE_NAME, SAMPLE_DEFINITION)[SAMPLE_NAME]
    encode_point = mcap_ros2.serialize_dynamic(POINT_NAME, POINT_DEFINITION)[POINT_NAME]
    for i in range(count):
        base = 1000 + 10 * i
        writer.add_message(sample, base, encode_sample(sample_message(i)), 9000 - i, i)
        writer.add_message(point_a, base + 1, encode_point({"x": i, "y": -i, "z": 0.5}), base)
        if i % 3 == 0:
            writer.add_message(point_b, base + 2, encode_point({"x": 1, "y": 2, "z": i}), base)
        writer.add_message(named, base + 3, json.dumps({"_index": i, "name": f"n{i}"}).encode(),
                           base)
    writer.finish()
    return out.getvalue()


class Source:
    """A read_bytes that remembers every call."""

    def __init__(self, data):
        self.data = data
        self.calls = []

    def __call__(self, offset, length):
        assert type(offset) is int and type(length) is int
        self.calls.append((offset, length))
        return self.data[offset:offset + length]


def read(data, **kwargs):
    kwargs.setdefault("timestamp", LOG)
    source = Source(data)
    cursor = open_mcap_file(source, len(data), **kwargs)
    batches = list(cursor)
    for batch in batches:
        batch.validate(full=True)
        assert batch.schema == cursor.schema
    return cursor, batches, source


def rows_of(batches):
    return [row for batch in batches for row in batch.to_pylist()]


@functools.lru_cache(maxsize=None)
def reference(data, topic):
    """(log_time, publish_time, decoded message) in file order, by the reference decoders."""
    out = []
    decoders = {}
    for schema, channel, message in make_reader(io.BytesIO(data)).iter_messages(
            topics=[topic], log_time_order=False):
        if schema.encoding == "jsonschema":
            value = json.loads(message.data)
        else:
            if schema.id not in decoders:
                decoders[schema.id] = mcap_ros2.generate_dynamic(
                    schema.name, schema.data.decode())[schema.name]
            value = plain(decoders[schema.id](message.data))
        out.append((message.log_time, message.publish_time, value))
    return out


def values(row, skip=("_row", "_index")):
    return {k: plain(v) for k, v in row.items() if k not in skip}


# ---- values against the reference decoders ------------------------------------------------------

@pytest.mark.parametrize("compression", ["zstd", "lz4", "none"])
@pytest.mark.parametrize("chunk_size", [256, 1 << 20])
@pytest.mark.parametrize("topic", ["/sample", "/point_a", "/point_b"])
def test_batches_equal_the_reference_decoder(compression, chunk_size, topic):
    data = build_file(compression, chunk_size)
    cursor, batches, source = read(data, channel=TopicName(topic))
    expected = reference(data, topic)
    rows = rows_of(batches)
    assert [r["_row"] for r in rows] == list(range(len(expected)))
    assert [r["_index"] for r in rows] == [log for log, _, _ in expected]
    assert [values(r) for r in rows] == [value for _, _, value in expected]
    schema = cursor.schema
    assert schema.names[:2] == ["_row", "_index"]
    assert schema.field("_row").type == pa.uint64() and not schema.field("_row").nullable
    assert schema.field("_row").metadata == {b"orvane.topic_data.row_number": b"true"}
    assert schema.field("_index").type == pa.int64() and schema.field("_index").nullable
    assert schema.field("_index").metadata == {b"orvane.topic_data.timestamp": b"true"}
    assert cursor.channel_schema.names == schema.names[2:]
    if chunk_size == 256:
        assert len(cursor.chunk_ranges) > 10


def test_arrow_types_of_the_sample_schema():
    cursor, _, _ = read(build_file(), channel=TopicName("/sample"),
                        row_number_range=(0, 0))
    inner = pa.struct([("x", pa.float64()), ("y", pa.float64()), ("name", pa.string())])
    assert cursor.channel_schema == pa.schema([
        ("stamp", pa.struct([("sec", pa.int32()), ("nanosec", pa.uint32())])),
        ("t_seconds", pa.float64()),
        ("t_ms", pa.int64()),
        ("count", pa.uint32()),
        ("label", pa.string()),
        ("quad", pa.list_(pa.field("item", pa.uint8()), 4)),
        ("samples", pa.list_(pa.field("item", pa.float32()))),
        ("inners", pa.list_(pa.field("item", inner))),
        ("pose", inner),
        ("flag", pa.bool_()),
    ])


def test_json_channel_and_the_index_column_name():
    """A value column named `_index` pushes the timestamp column to `_index_`; a row number base
    equal to the timestamp name gains two underscores."""
    data = build_file()
    cursor, batches, _ = read(data, channel=TopicName("/json"), row_number_column_base="_index")
    assert cursor.schema.names == ["_index__", "_index_", "_index", "name"]
    rows = rows_of(batches)
    expected = reference(data, "/json")
    assert [(r["_index_"], r["_index"], r["name"]) for r in rows] == [
        (log, value["_index"], value["name"]) for log, _, value in expected]
    assert [r["_index__"] for r in rows] == list(range(len(expected)))


@pytest.mark.parametrize("channel,code,text", [
    (None, ErrorCode.AMBIGUOUS_CHANNEL,
     "the file defines 4 channels, so the request must select one"),
    (ChannelId(99), ErrorCode.UNKNOWN_CHANNEL, "the file defines no channel 99"),
    (TopicName("/sample", "other/msg/Type"), ErrorCode.UNKNOWN_CHANNEL, None),
    (TopicName("/nope"), ErrorCode.UNKNOWN_CHANNEL, None),
])
def test_channel_selection_errors(channel, code, text):
    data = build_file()
    with pytest.raises(CodecError) as info:
        read(data, channel=channel)
    assert info.value.code is code
    if text is not None:
        assert str(info.value).endswith(text)


def test_channel_selection_by_topic_and_schema_name():
    data = build_file()
    cursor, batches, _ = read(data, channel=TopicName("/point_b", POINT_NAME))
    assert sum(b.num_rows for b in batches) == len(reference(data, "/point_b"))


# ---- projections ----------------------------------------------------------------------------

def project(value, include=None, exclude=()):
    """The reference of a projection over a plain dict: longest path wins, exclude over include."""
    def keep(path):
        best, verdict = -1, include is None
        for p in include or ():
            if path[:len(p)] == list(p) and len(p) > best:
                best, verdict = len(p), True
        for p in exclude:
            if path[:len(p)] == list(p) and len(p) >= best:
                best, verdict = len(p), False
        return verdict

    def walk(node, path):
        out = {}
        for key, item in node.items():
            sub = path + [key]
            below = isinstance(item, dict)
            if below and not keep(sub):
                inner = walk(item, sub)
                if inner:
                    out[key] = inner
            elif keep(sub):
                out[key] = walk(item, sub) if below else item
        return out
    return walk(value, [])


@pytest.mark.parametrize("include,exclude,names", [
    ([["label"], ["count"]], [], ["count", "label"]),
    ([], [], []),
    (None, [["inners"], ["pose", "name"], ["stamp"]],
     ["t_seconds", "t_ms", "count", "label", "quad", "samples", "pose", "flag"]),
    ([["pose", "y"], ["stamp", "nanosec"]], [], ["stamp", "pose"]),
    ([["pose"]], [["pose", "x"], ["pose", "y"]], ["pose"]),
    (None, [["no_such_field"], ["label", "deeper"]], None),
])
def test_projections(include, exclude, names):
    data = build_file()
    cursor, batches, _ = read(data, channel=TopicName("/sample"),
                              projection=Projection(include=include, exclude=exclude))
    if names is not None:
        assert cursor.schema.names[2:] == names
    expected = [project(v, include, exclude) for _, _, v in reference(data, "/sample")]
    assert [values(r) for r in rows_of(batches)] == expected


def test_list_items_projection_keeps_the_other_members():
    data = build_file()
    _, batches, _ = read(data, channel=TopicName("/sample"),
                         projection=Projection(include=[["inners", "name"]]))
    rows = rows_of(batches)
    expected = [[{"name": inner["name"]} for inner in v["inners"]]
                for _, _, v in reference(data, "/sample")]
    assert [r["inners"] for r in rows] == expected


def test_projection_errors_at_open():
    data = build_file()
    source = Source(data)
    with pytest.raises(CodecError) as info:
        open_mcap_file(source, len(data), timestamp=LOG, channel=TopicName("/sample"),
                       projection=Projection(include=[["pose", "nope"]]))
    assert info.value.code is ErrorCode.INVALID_PROJECTION
    assert str(info.value).endswith(
        'projected path "pose.nope" is not a field of the message schema')
    assert all(offset >= len(data) - 37 or offset == 0 or length <= 65536
               for offset, length in source.calls)
    with pytest.raises(CodecError) as info:
        open_mcap_file(source, len(data), timestamp=LOG, channel=TopicName("/sample"),
                       projection=Projection(include=[["label", ""]]))
    assert info.value.code is ErrorCode.INVALID_PROJECTION


# ---- timestamps, windows and ranges ---------------------------------------------------------

def stamp_ns(value):
    return value["stamp"]["sec"] * 1_000_000_000 + value["stamp"]["nanosec"]


TIMESTAMPS = [
    (LOG, lambda log, pub, v: log),
    (TimestampSource("message_publish_time"), lambda log, pub, v: pub),
    (TimestampSource("schema_field", ["stamp"]), lambda log, pub, v: stamp_ns(v)),
    (TimestampSource("schema_field", ["t_seconds"], "s"),
     lambda log, pub, v: int(v["t_seconds"] * 1_000_000_000)),
    (TimestampSource("schema_field", ["t_ms"], "ms"), lambda log, pub, v: v["t_ms"] * 1_000_000),
    (TimestampSource("schema_field", ["t_ms"], "us"), lambda log, pub, v: v["t_ms"] * 1_000),
    (TimestampSource("schema_field", ["count"]), lambda log, pub, v: v["count"]),
]


@pytest.mark.parametrize("source,expected_of", TIMESTAMPS, ids=lambda x: repr(x)[:60])
def test_timestamp_kinds_with_windows(source, expected_of):
    data = build_file("lz4", 512)
    messages = reference(data, "/sample")
    stamps = [expected_of(log, pub, v) for log, pub, v in messages]
    offset = -7
    shifted = sorted(t + offset for t in stamps)
    low, high = shifted[len(shifted) // 4], shifted[3 * len(shifted) // 4]
    for window in [None, (low, high), (None, high), (low, None), (high, high)]:
        _, batches, _ = read(data, channel=TopicName("/sample"), timestamp=source,
                             timestamp_offset_ns=offset, time_window=window,
                             projection=Projection(include=[["label"]]))
        rows = rows_of(batches)
        expected = [
            (row, t + offset) for row, t in enumerate(stamps)
            if window is None or ((window[0] is None or t + offset >= window[0])
                                  and (window[1] is None or t + offset <= window[1]))]
        assert [(r["_row"], r["_index"]) for r in rows] == expected, window
        assert [r["label"] for r in rows] == [messages[row][2]["label"] for row, _ in expected]


def test_absent_timestamp_field_is_null_and_fails_every_window():
    out = io.BytesIO()
    writer = Writer(out, chunk_size=200, compression=CompressionType.ZSTD)
    writer.start("json", "lorvex-tests")
    schema = writer.register_schema("T", "jsonschema", json.dumps({
        "type": "object",
        "properties": {"t": {"type": "integer"}, "v": {"type": "string"}}}).encode())
    channel = writer.register_channel("/j", "json", schema)
    for i in range(10):
        message = {"v": f"m{i}"}
        if i % 3:
            message["t"] = i * 10
        writer.add_message(channel, i, json.dumps(message).encode(), i)
    writer.finish()
    data = out.getvalue()
    source = TimestampSource("schema_field", ["t"], "us")
    for window, expected in [
        (None, [(0, None), (1, 10_000), (2, 20_000), (3, None), (4, 40_000), (5, 50_000),
                (6, None), (7, 70_000), (8, 80_000), (9, None)]),
        ((None, None), [(1, 10_000), (2, 20_000), (4, 40_000), (5, 50_000), (7, 70_000),
                        (8, 80_000)]),
        ((20_000, 70_000), [(2, 20_000), (4, 40_000), (5, 50_000), (7, 70_000)]),
    ]:
        _, batches, _ = read(data, timestamp=source, time_window=window,
                             projection=Projection(exclude=[["t"]]))
        rows = rows_of(batches)
        assert [(r["_row"], r["_index"]) for r in rows] == expected
        assert all(set(r) == {"_row", "_index", "v"} for r in rows)


def test_log_time_window_and_row_range_skip_chunks():
    data = build_file("zstd", 256)
    messages = reference(data, "/sample")
    whole, _, _ = read(data, channel=TopicName("/sample"))
    all_ranges = whole.chunk_ranges
    cursor, batches, source = read(data, channel=TopicName("/sample"), row_number_range=(10, 14))
    assert [r["_row"] for r in rows_of(batches)] == [10, 11, 12, 13]
    assert 0 < len(cursor.chunk_ranges) < len(all_ranges)
    assert source.calls[-len(cursor.chunk_ranges):] == cursor.chunk_ranges
    assert set(cursor.chunk_ranges) <= set(all_ranges)

    low, high = messages[20][0], messages[22][0]
    cursor, batches, source = read(data, channel=TopicName("/sample"), time_window=(low, high))
    assert [r["_row"] for r in rows_of(batches)] == [20, 21, 22]
    assert 0 < len(cursor.chunk_ranges) < len(all_ranges)
    assert source.calls[-len(cursor.chunk_ranges):] == cursor.chunk_ranges

    with pytest.raises(CodecError) as info:
        read(data, channel=TopicName("/sample"), row_number_range=(0, len(messages) + 1))
    assert info.value.code is ErrorCode.INVALID_INPUT


def test_empty_row_range_completes_at_once():
    data = build_file()
    cursor, batches, source = read(data, channel=TopicName("/sample"), row_number_range=(5, 5))
    assert batches == [] and cursor.chunk_ranges == []
    calls = len(source.calls)
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(cursor)
    assert cursor.close() is None
    assert len(source.calls) == calls


# ---- batch cutting ----------------------------------------------------------------------------

@pytest.mark.parametrize("limits,check", [
    (DecodeLimits(max_batch_rows=7), lambda sizes: set(sizes[:-1]) == {7} and sizes[-1] <= 7),
    (DecodeLimits(max_batch_rows=1), lambda sizes: set(sizes) == {1}),
    (DecodeLimits(max_batch_bytes=1), lambda sizes: set(sizes) == {1}),
    (DecodeLimits(max_batch_bytes=600), lambda sizes: len(set(sizes)) >= 1 and max(sizes) < 40),
])
def test_batch_cutting(limits, check):
    data = build_file("zstd", 512)
    _, whole, _ = read(data, channel=TopicName("/sample"))
    assert len(whole) == 1
    _, batches, _ = read(data, channel=TopicName("/sample"), limits=limits)
    sizes = [b.num_rows for b in batches]
    assert check(sizes), sizes
    assert pa.Table.from_batches(batches).equals(pa.Table.from_batches(whole))


# ---- the read_bytes protocol -------------------------------------------------------------------

def test_read_bytes_calls_in_order():
    data = build_file("zstd", 256, count=1000)  # a summary larger than one piece
    cursor, batches, source = read(data, channel=ChannelId(1))
    size = len(data)
    assert source.calls[0] == (0, 8)
    assert source.calls[1] == (size - 37, 37)
    ranges = cursor.chunk_ranges
    summary = source.calls[2:len(source.calls) - len(ranges)]
    assert len(summary) >= 2
    assert all(length <= 65536 for _, length in summary)
    for (offset, length), (next_offset, _) in zip(summary, summary[1:]):
        assert offset + length == next_offset
    assert summary[-1][0] + summary[-1][1] == size - 37
    assert source.calls[len(source.calls) - len(ranges):] == ranges
    assert ranges == sorted(ranges)


class Bytes2(bytes):
    pass


@pytest.mark.parametrize("answer", [bytearray, memoryview, Bytes2])
def test_chunk_answers_may_be_any_contiguous_buffer(answer):
    data = build_file()
    expected = list(open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG,
                                   channel=TopicName("/sample")))
    got = list(open_mcap_file(lambda o, n: answer(data[o:o + n]), len(data), timestamp=LOG,
                              channel=TopicName("/sample")))
    assert [b.to_pylist() for b in got] == [b.to_pylist() for b in expected] and expected


@pytest.mark.parametrize("answer,error,message", [
    (lambda d: None, TypeError, "read_bytes must return bytes, not NoneType"),
    (lambda d: ChannelId(1), TypeError, "read_bytes must return bytes, not ChannelId"),
    (lambda d: d[:-1], CodecError, "the answer carries"),
    (lambda d: d + b"x", CodecError, "the answer carries"),
])
def test_bad_chunk_answers(answer, error, message):
    data = build_file()
    ranges = []

    def read_bytes(offset, length):
        chunk = data[offset:offset + length]
        return answer(chunk) if (offset, length) in ranges else chunk

    cursor = open_mcap_file(read_bytes, len(data), timestamp=LOG, channel=TopicName("/sample"))
    ranges.extend(cursor.chunk_ranges)
    with pytest.raises(error) as info:
        next(cursor)
    if error is TypeError:
        assert str(info.value) == message
    else:
        assert info.value.code is ErrorCode.INPUT_ANSWER_MISMATCH
        assert message in str(info.value)
    # close() after the failure does not turn it into a cancellation.
    cursor.close()
    with pytest.raises(CodecError) as info:
        next(cursor)
    if error is TypeError:
        assert info.value.code is ErrorCode.CANCELLED
    else:
        assert info.value.code is ErrorCode.INVALID_STATE
        assert str(info.value).endswith("the cursor failed; start a new cursor to read again")


def test_short_answer_during_open():
    data = build_file()
    with pytest.raises(CodecError) as info:
        open_mcap_file(lambda o, n: data[o:o + n - 1] if n == 37 else data[o:o + n], len(data),
                       timestamp=LOG)
    assert info.value.code is ErrorCode.INPUT_ANSWER_MISMATCH
    assert info.value.file_offset == len(data) - 37


def test_bytes_subclass_is_accepted():
    data = build_file()
    cursor = open_mcap_file(lambda o, n: Bytes2(data[o:o + n]), len(data), timestamp=LOG,
                            channel=TopicName("/point_b"))
    assert sum(b.num_rows for b in cursor) == len(reference(data, "/point_b"))


def test_read_bytes_exception_propagates_and_cancels():
    data = build_file()
    error = OSError("disk gone")
    state = {"fail": False}

    def read_bytes(offset, length):
        if state["fail"]:
            raise error
        return data[offset:offset + length]

    cursor = open_mcap_file(read_bytes, len(data), timestamp=LOG, channel=TopicName("/sample"))
    state["fail"] = True
    with pytest.raises(OSError) as info:
        next(cursor)
    assert info.value is error
    with pytest.raises(CodecError) as info:
        next(cursor)
    assert info.value.code is ErrorCode.CANCELLED
    assert str(info.value).endswith("the cursor was cancelled")


def test_read_bytes_exception_during_open_propagates():
    error = KeyError("boom")

    def read_bytes(offset, length):
        raise error

    with pytest.raises(KeyError) as info:
        open_mcap_file(read_bytes, 1000, timestamp=LOG)
    assert info.value is error


# ---- the borrow guard and threads -----------------------------------------------------------

def test_reentrant_calls_from_read_bytes():
    data = build_file()
    seen = {}
    holder = {}

    def read_bytes(offset, length):
        cursor = holder.get("cursor")
        if cursor is not None and not seen:
            for name, call in [("next", lambda: next(cursor)), ("schema", lambda: cursor.schema),
                               ("channel_schema", lambda: cursor.channel_schema),
                               ("chunk_ranges", lambda: cursor.chunk_ranges),
                               ("close", cursor.close), ("iter", lambda: iter(cursor)),
                               ("reader", cursor.to_record_batch_reader)]:
                try:
                    call()
                    seen[name] = None
                except RuntimeError as e:
                    seen[name] = str(e)
        return data[offset:offset + length]

    cursor = open_mcap_file(read_bytes, len(data), timestamp=LOG, channel=TopicName("/sample"))
    holder["cursor"] = cursor
    batch = next(cursor)
    assert seen == {
        "next": "Already borrowed", "close": "Already borrowed",
        "schema": "Already mutably borrowed", "channel_schema": "Already mutably borrowed",
        "chunk_ranges": "Already mutably borrowed", "iter": "Already mutably borrowed",
        "reader": "Already mutably borrowed",
    }
    batch.validate(full=True)
    assert batch.num_rows == len(reference(data, "/sample"))


def test_second_thread_is_refused_while_a_read_runs():
    data = build_file()
    entered, release = threading.Event(), threading.Event()
    holder = {}

    def read_bytes(offset, length):
        if holder.get("block"):
            holder["block"] = False
            entered.set()
            release.wait(10)
        return data[offset:offset + length]

    cursor = open_mcap_file(read_bytes, len(data), timestamp=LOG, channel=TopicName("/sample"))
    holder["block"] = True
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("batch", next(cursor)))
    worker.start()
    assert entered.wait(10)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        next(cursor)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        cursor.schema
    release.set()
    worker.join(10)
    assert result["batch"].num_rows == len(reference(data, "/sample"))
    assert cursor.schema == result["batch"].schema


class Interrupted(Exception):
    pass


def test_signal_during_a_long_read_cancels_the_cursor():
    """A signal handler that raises while the cursor works (between steps, or inside
    read_bytes) ends next() with its exception and cancels the cursor."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=64 << 20, compression=CompressionType.NONE)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema(POINT_NAME, "ros2msg", POINT_DEFINITION.encode())
    channel = writer.register_channel("/p", "cdr", schema)
    payload = mcap_ros2.serialize_dynamic(POINT_NAME, POINT_DEFINITION)[POINT_NAME](
        {"x": 1.0, "y": 2.0, "z": 3.0})
    for i in range(200_000):
        writer.add_message(channel, i, payload, i)
    writer.finish()
    data = out.getvalue()

    def handler(signum, frame):
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise Interrupted

    def read_bytes(offset, length):
        if length > 1 << 20:  # the chunk: start interrupting
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        return data[offset:offset + length]

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        cursor = open_mcap_file(read_bytes, len(data), timestamp=LOG,
                                limits=DecodeLimits(max_batch_rows=1 << 20))
        with pytest.raises(Interrupted):
            next(cursor)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    with pytest.raises(CodecError) as info:
        next(cursor)
    assert info.value.code is ErrorCode.CANCELLED


# ---- lifecycle ----------------------------------------------------------------------------------

def open_sample(data, **kwargs):
    return open_mcap_file(Source(data), len(data), timestamp=LOG, channel=TopicName("/sample"),
                          **kwargs)


def test_close_and_with():
    data = build_file("zstd", 256)
    cursor = open_sample(data)
    assert cursor.close() is None and cursor.close() is None
    with pytest.raises(CodecError) as info:
        next(cursor)
    assert info.value.code is ErrorCode.CANCELLED

    with open_sample(data, limits=DecodeLimits(max_batch_rows=3)) as cursor:
        first = next(cursor)
    with pytest.raises(CodecError) as info:
        next(cursor)
    assert info.value.code is ErrorCode.CANCELLED
    first.validate(full=True)

    with open_sample(data) as cursor:
        batches = list(cursor)
    assert len(batches) == 1
    with pytest.raises(StopIteration):
        next(cursor)
    assert cursor.close() is None

    with pytest.raises(ZeroDivisionError):
        with open_sample(data) as cursor:
            1 / 0
    with pytest.raises(CodecError):
        next(cursor)
    assert cursor.__exit__() is False


def test_record_batch_reader_reads_the_remaining_batches():
    data = build_file("zstd", 256)
    cursor = open_sample(data, limits=DecodeLimits(max_batch_rows=4))
    first = next(cursor)
    reader = cursor.to_record_batch_reader()
    assert reader.schema == cursor.schema
    table = reader.read_all()
    rows = first.to_pylist() + table.to_pylist()
    assert [r["_row"] for r in rows] == list(range(len(reference(data, "/sample"))))
    with pytest.raises(StopIteration):
        next(cursor)


def test_batches_outlive_their_cursor():
    data = build_file("lz4", 256)
    cursor = open_sample(data, limits=DecodeLimits(max_batch_rows=5))
    batches = [next(cursor), next(cursor)]
    schema = cursor.schema
    cursor.close()
    del cursor
    gc.collect()
    for batch in batches:
        batch.validate(full=True)
        assert batch.schema == schema
    expected = reference(data, "/sample")[:10]
    assert [values(r) for r in rows_of(batches)] == [v for _, _, v in expected]


def test_internal_fault_is_not_an_exception():
    assert issubclass(lorvex.InternalFault, BaseException)
    assert not issubclass(lorvex.InternalFault, Exception)


def test_cursor_type_and_signatures():
    import inspect
    with pytest.raises(TypeError):
        lorvex.McapCursor()
    assert str(inspect.signature(open_mcap_file)) == (
        "(read_bytes, file_size, *, timestamp, projection=None, channel=None, time_window=None, "
        "row_number_range=None, timestamp_offset_ns=0, limits=None, "
        "timestamp_column_base='_index', row_number_column_base='_row')")
    assert str(inspect.signature(lorvex.McapCursor.__exit__)) == (
        "(self, /, _exc_type=None, _exc_value=None, _traceback=None)")
    assert lorvex.McapCursor.schema.__doc__ == (
        "The `pyarrow.Schema` of every batch this cursor yields.")


# ---- argument conversion ----------------------------------------------------------------------

def never_called(offset, length):
    raise AssertionError("read_bytes was called")


@pytest.mark.parametrize("args,kwargs,error,message", [
    ((never_called, -1), {"timestamp": LOG}, OverflowError, None),
    ((never_called, 2**64), {"timestamp": LOG}, OverflowError, None),
    ((never_called, "9"), {"timestamp": None}, TypeError, "argument 'file_size': "),
    ((never_called, 9), {}, TypeError, "timestamp"),
    ((never_called, 9), {"timestamp": None}, TypeError,
     "argument 'timestamp': 'None' is not an instance of 'TimestampSource'"),
    ((never_called, 9), {"timestamp": "message_log_time"}, TypeError,
     "argument 'timestamp': 'str' object is not an instance of 'TimestampSource'"),
    ((never_called, 9), {"timestamp": LOG, "projection": [["a"]]}, TypeError,
     "argument 'projection': 'list' object is not an instance of 'Projection'"),
    ((never_called, 9), {"timestamp": LOG, "projection": Projection(), "time_window": [1, 2]},
     TypeError, "argument 'time_window': "),
    ((never_called, 9), {"timestamp": LOG, "time_window": (1, 2, 3)}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ((never_called, 9), {"timestamp": LOG, "time_window": (1, "2")}, TypeError,
     "argument 'time_window': "),
    ((never_called, 9), {"timestamp": LOG, "time_window": (None, 2**63)}, OverflowError, None),
    ((never_called, 9), {"timestamp": LOG, "row_number_range": (None, 2)}, TypeError,
     "argument 'row_number_range': "),
    ((never_called, 9), {"timestamp": LOG, "row_number_range": (0,)}, ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    ((never_called, 9), {"timestamp": LOG, "row_number_range": (-1, 2)}, OverflowError, None),
    ((never_called, 9), {"timestamp": LOG, "timestamp_offset_ns": 2**63}, OverflowError, None),
    ((never_called, 9), {"timestamp": LOG, "timestamp_offset_ns": 1.0}, TypeError,
     "argument 'timestamp_offset_ns': "),
    ((never_called, 9), {"timestamp": LOG, "limits": 3}, TypeError,
     "argument 'limits': 'int' object is not an instance of 'DecodeLimits'"),
    ((never_called, 9), {"timestamp": LOG, "timestamp_column_base": b"x"}, TypeError,
     "argument 'timestamp_column_base': "),
    ((never_called, 9), {"timestamp": LOG, "row_number_column_base": None}, TypeError,
     "argument 'row_number_column_base': "),
    ((never_called, 9, LOG), {}, TypeError, None),
    ((never_called, 9), {"timestamp": LOG, "chanel": None}, TypeError, "chanel"),
    # `channel` is checked after the other arguments, before the request.
    ((never_called, 9), {"timestamp": LOG, "channel": 3, "limits": DecodeLimits(max_batch_rows=0)},
     TypeError, "channel must be a ChannelId, a TopicName or None, not int"),
    ((never_called, 9), {"timestamp": LOG, "channel": Projection()}, TypeError,
     "channel must be a ChannelId, a TopicName or None, not Projection"),
    ((never_called, 9), {"timestamp": LOG, "channel": ChannelId(1), "time_window": (5, 4)},
     CodecError, "invalid_input: the time window 5..=4 ends before it starts"),
    ((never_called, 0), {"timestamp": LOG}, CodecError,
     "invalid_configuration: a file of zero bytes carries no MCAP magic"),
    ((never_called, 9), {"timestamp": LOG, "limits": DecodeLimits(max_channels=0),
                         "timestamp_column_base": ""}, CodecError, "max_channels must be positive"),
    ((never_called, 9), {"timestamp": LOG, "timestamp_column_base": "",
                         "projection": Projection(include=[[]])}, CodecError,
     "the timestamp column base name is empty"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        open_mcap_file(*args, **kwargs)
    if message is not None:
        assert message in str(info.value)
    if error is TypeError and message and message.startswith("argument"):
        assert str(info.value).startswith(message)


class BlockPyArrow(importlib.abc.MetaPathFinder):
    def __init__(self, exc):
        self.exc = exc

    def find_spec(self, name, path=None, target=None):
        if name == "pyarrow":
            raise self.exc
        return None


@pytest.mark.parametrize("how", ["none_in_modules", "finder"])
def test_missing_pyarrow(monkeypatch, how):
    if how == "none_in_modules":
        monkeypatch.setitem(sys.modules, "pyarrow", None)
    else:
        monkeypatch.delitem(sys.modules, "pyarrow")
        monkeypatch.setattr(sys, "meta_path",
                            [BlockPyArrow(ModuleNotFoundError("no", name="pyarrow"))]
                            + sys.meta_path)
    with pytest.raises(ImportError) as info:
        # The channel is wrong too, but the import comes first.
        open_mcap_file(never_called, 100, timestamp=LOG, channel=3)
    assert type(info.value) is ImportError
    assert str(info.value) == (
        "open_mcap_file returns pyarrow.RecordBatch values and needs PyArrow, which the "
        "orvane-lorvex[pyarrow] extra installs")
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert info.value.__cause__.name == "pyarrow"
    # Argument errors still come first.
    with pytest.raises(TypeError, match="argument 'file_size'"):
        open_mcap_file(never_called, "x", timestamp=LOG)


@pytest.mark.parametrize("exc", [ModuleNotFoundError("inner", name="numpy"),
                                 RuntimeError("broken install")])
def test_other_import_failures_propagate(monkeypatch, exc):
    monkeypatch.delitem(sys.modules, "pyarrow")
    monkeypatch.setattr(sys, "meta_path", [BlockPyArrow(exc)] + sys.meta_path)
    with pytest.raises(type(exc)) as info:
        open_mcap_file(never_called, 100, timestamp=LOG)
    assert info.value is exc


# ---- hostile bytes --------------------------------------------------------------------------

def drain(data, size=None, **kwargs):
    cursor = open_mcap_file(lambda o, n: data[o:o + n], len(data) if size is None else size,
                            timestamp=LOG, **kwargs)
    return [b for b in cursor]


def test_truncated_files_raise_codec_error():
    data = build_file("zstd", 512)
    for size in [1, 8, 44, 45, 100, len(data) // 2, len(data) - 37, len(data) - 1]:
        cut = data[:size]
        with pytest.raises(CodecError):
            drain(cut, channel=TopicName("/sample"))
    # The caller claiming more bytes than it can give: short answers.
    with pytest.raises(CodecError) as info:
        drain(data[:-5], size=len(data), channel=TopicName("/sample"))
    assert info.value.code is ErrorCode.INPUT_ANSWER_MISMATCH


@pytest.mark.parametrize("compression", ["zstd", "lz4", "none"])
def test_flipped_chunk_bytes_raise_codec_error(compression):
    data = build_file(compression, 512)
    cursor = open_mcap_file(lambda o, n: data[o:o + n], len(data), timestamp=LOG,
                            channel=TopicName("/sample"))
    offset, length = cursor.chunk_ranges[1]
    clean = rows_of(drain(data, channel=TopicName("/sample")))
    for at in range(offset + 9, offset + length, max(1, length // 97)):
        bad = bytearray(data)
        bad[at] ^= 0x41
        bad = bytes(bad)
        try:
            rows = rows_of(drain(bad, channel=TopicName("/sample"),
                                 limits=DecodeLimits(max_batch_rows=1)))
        except CodecError as e:
            assert e.code in (ErrorCode.CORRUPT_INPUT, ErrorCode.RESOURCE_LIMIT,
                              ErrorCode.UNSUPPORTED_MCAP_LAYOUT, ErrorCode.INVALID_SCHEMA_DIMENSION,
                              ErrorCode.UNSUPPORTED_ENCODING), str(e)
            assert e.chunk_ordinal is not None, str(e)
        else:
            # Only the chunk header's time fields may change without failing the read.
            assert len(rows) == len(clean), at


# ---- real recordings and conformance files ----------------------------------------------------


def test_real_recordings(rosbag2_recording):
    data = rosbag2_recording.read_bytes()
    summary = make_reader(io.BytesIO(data)).get_summary()
    if summary is None or not summary.chunk_indexes:
        with pytest.raises(CodecError) as info:
            drain(data)
        assert info.value.code in (ErrorCode.UNSUPPORTED_MCAP_LAYOUT, ErrorCode.UNKNOWN_CHANNEL,
                                   ErrorCode.AMBIGUOUS_CHANNEL, ErrorCode.CORRUPT_INPUT), str(info.value)
        pytest.skip("not an indexed recording")
    checked = 0
    for channel_id, channel in sorted(summary.channels.items()):
        schema = summary.schemas.get(channel.schema_id)
        if schema is None or schema.encoding != "ros2msg" or channel.message_encoding != "cdr":
            continue
        try:
            decode = mcap_ros2.generate_dynamic(schema.name, schema.data.decode())[schema.name]
        except Exception:  # schemas the reference cannot parse (service events)
            decode = None
        try:
            _, batches, _ = read(data, channel=ChannelId(channel_id))
        except CodecError as e:
            assert decode is None, f"channel {channel_id}: {e}"
            continue
        expected = [(m.log_time, m.data) for _, c, m in make_reader(io.BytesIO(data)).iter_messages(
            log_time_order=False) if c.id == channel_id]
        rows = rows_of(batches)
        assert [r["_index"] for r in rows] == [t for t, _ in expected]
        if decode is not None:
            assert [values(r) for r in rows] == [plain(decode(d)) for _, d in expected]
            checked += 1
    if checked == 0:
        pytest.skip("no ros2msg/cdr channel the reference decodes")


def test_conformance_files_fail_cleanly(conformance_file):
    """Their encodings are placeholders, so none reads; each fails at the first thing it lacks:
    channels in the summary, a schema in the summary, MessageIndex records without trailing
    bytes, then an encoding lorvex decodes."""
    flags = set(conformance_file.stem.split("-")[1:])
    data = conformance_file.read_bytes()
    with pytest.raises(CodecError) as info:
        drain(data)
    if "rch" not in flags:
        expected = ErrorCode.UNKNOWN_CHANNEL
    elif conformance_file.name.startswith("OneSchemalessMessage") or "rsh" not in flags:
        expected = ErrorCode.UNSUPPORTED_MCAP_LAYOUT
    elif "pad" in flags:
        expected = ErrorCode.CORRUPT_INPUT
    else:
        expected = ErrorCode.UNSUPPORTED_ENCODING
    assert info.value.code is expected, str(info.value)


@pytest.mark.parametrize("compression", ["zstd", "none"])
def test_answers_are_read_in_place_and_given_back(compression):
    """The cursor keeps the bytes objects read_bytes returns instead of copying them, and lets
    each go once its chunk is read, whether the read ends, stops halfway or is closed."""
    data = build_file(compression, chunk_size=512, count=60)
    answers = []

    def read_bytes(offset, length):
        answers.append(data[offset:offset + length])
        return answers[-1]

    def held():
        # The list, the loop variable and the argument hold three references.
        return [a for a in answers if sys.getrefcount(a) > 3]

    limits = DecodeLimits(max_batch_rows=5)
    for finish in ("exhaust", "drop", "close"):
        answers.clear()
        cursor = open_mcap_file(read_bytes, len(data), timestamp=LOG, limits=limits,
                                channel=TopicName("/sample"))
        first = next(cursor)
        assert first.num_rows == 5
        # Mid-chunk: the chunk's answer is in use.
        assert len(held()) == 1 and held()[0][0] == 0x06
        if finish == "exhaust":
            rows = [first] + list(cursor)
            assert sum(b.num_rows for b in rows) == 60
        elif finish == "close":
            cursor.close()
        del cursor, first
        gc.collect()
        assert held() == [], finish
