"""The argument classes of open_mcap_file: construction, attributes, representation, equality."""

import inspect

import pytest

import lorvex
from lorvex import ChannelId, DecodeLimits, Projection, TimestampSource, TopicName

LIMIT_NAMES = [
    "max_byte_response_bytes", "max_outer_record_bytes", "max_inner_record_body_bytes",
    "max_schema_bytes", "max_metadata_bytes", "max_metadata_records", "max_chunk_indexes",
    "max_message_index_entries", "max_decompressed_chunk_bytes", "max_materialized_row_bytes",
    "max_materialized_row_items", "max_batch_bytes", "max_batch_rows", "max_schema_depth",
    "max_schema_fields", "max_fixed_items", "max_message_value_visits", "zstd_window_log",
    "max_channels", "max_held_batch_bytes",
]


@pytest.mark.parametrize(
    "cls,signature",
    [
        (TimestampSource, "(kind, path=None, unit=None)"),
        (Projection, "(*, include=None, exclude=None)"),
        (ChannelId, "(channel_id)"),
        (TopicName, "(topic_name, schema_name=None)"),
        (DecodeLimits, "(**limits)"),
    ],
)
def test_signatures_and_module(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert cls.__module__ == "lorvex"


@pytest.mark.parametrize(
    "make,text,attrs",
    [
        (lambda: TimestampSource("message_log_time"), 'TimestampSource("message_log_time")',
         {"kind": "message_log_time", "path": None, "unit": None}),
        (lambda: TimestampSource("message_publish_time", None),
         'TimestampSource("message_publish_time")', {"path": None}),
        (lambda: TimestampSource("schema_field", ("header", "t\"x"), "ms"),
         'TimestampSource("schema_field", path=["header", "t\\"x"], unit="ms")',
         {"path": ["header", 't"x'], "unit": "ms"}),
        (lambda: TimestampSource("schema_field", ["stamp"]),
         'TimestampSource("schema_field", path=["stamp"])', {"unit": None}),
        (lambda: Projection(), "Projection()", {"include": None, "exclude": []}),
        (lambda: Projection(include=[]), "Projection(include=[])", {"include": [], "exclude": []}),
        (lambda: Projection(include=[["a", "b"], [""]], exclude=(("c",),)),
         'Projection(include=[["a", "b"], [""]], exclude=[["c"]])',
         {"include": [["a", "b"], [""]], "exclude": [["c"]]}),
        (lambda: ChannelId(65535), "ChannelId(65535)", {"channel_id": 65535}),
        (lambda: TopicName(""), 'TopicName("")', {"topic_name": "", "schema_name": None}),
        (lambda: TopicName("/imu", "sensor_msgs/msg/Imu"),
         'TopicName("/imu", schema_name="sensor_msgs/msg/Imu")', {"schema_name": "sensor_msgs/msg/Imu"}),
    ],
)
def test_values(make, text, attrs):
    value = make()
    assert repr(value) == text
    for name, expected in attrs.items():
        assert getattr(value, name) == expected
        with pytest.raises(AttributeError):
            setattr(value, name, expected)
    assert value == make() and not value != make()
    with pytest.raises(TypeError):
        hash(value)
    with pytest.raises(TypeError):
        value < make()  # noqa: B015


def test_equality_is_by_class_and_value():
    assert ChannelId(3) == ChannelId(3) and ChannelId(3) != ChannelId(4)
    assert ChannelId(3) != 3 and not (ChannelId(3) == 3)
    assert TopicName("a") != TopicName("a", "s")
    assert Projection(include=[]) != Projection()
    assert TimestampSource("schema_field", ["a"], "s") != TimestampSource("schema_field", ["a"])


@pytest.mark.parametrize(
    "args,message",
    [
        (("schema_field",), "a schema_field timestamp needs a path with no empty component"),
        (("schema_field", ["a", ""]), "a schema_field timestamp needs a path with no empty component"),
        (("message_log_time", []), "a message_log_time timestamp takes no path"),
        (("wall_clock",), 'timestamp kind "wall_clock" is not one of'),
        (("schema_field", ["a"], "min"), 'timestamp unit "min" is not one of'),
        (("message_log_time", None, "ns"), "a message_log_time timestamp is always in nanoseconds"),
    ],
)
def test_timestamp_source_content_errors(args, message):
    with pytest.raises(lorvex.CodecError) as info:
        TimestampSource(*args)
    assert info.value.code is lorvex.ErrorCode.INVALID_CONFIGURATION
    assert str(info.value).startswith("invalid_configuration: " + message)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: TimestampSource(1), TypeError, "argument 'kind': "),
        (lambda: TimestampSource("schema_field", "ab"), TypeError, "argument 'path': "),
        (lambda: TimestampSource("schema_field", [1]), TypeError, "argument 'path': "),
        (lambda: Projection(include="a"), TypeError, "argument 'include': "),
        (lambda: Projection(exclude=["ab"]), TypeError, "argument 'exclude': "),
        (lambda: Projection([["a"]]), TypeError, "positional"),
        (lambda: ChannelId("3"), TypeError, "argument 'channel_id': "),
        (lambda: ChannelId(65536), OverflowError, ""),
        (lambda: ChannelId(-1), OverflowError, ""),
        (lambda: TopicName(None), TypeError, "argument 'topic_name': "),
        (lambda: DecodeLimits(1), TypeError, ""),
        (lambda: DecodeLimits(max_rows=1), TypeError, 'unexpected keyword argument "max_rows"'),
        (lambda: DecodeLimits(max_batch_rows=-1), OverflowError, ""),
        (lambda: DecodeLimits(max_batch_rows=2**64), OverflowError, ""),
        (lambda: DecodeLimits(zstd_window_log=2**32), OverflowError, ""),
        (lambda: DecodeLimits(max_batch_rows="1"), TypeError, ""),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: TimestampSource(1), "argument 'kind': must be str, not int"),
        (lambda: TopicName("t", b"s"), "argument 'schema_name': must be str, not bytes"),
        (lambda: TimestampSource("schema_field", 3),
         "argument 'path': must be a sequence of str, not int"),
        (lambda: Projection(include=[3]), "argument 'include': must be a sequence of str, not int"),
        (lambda: lorvex.open_mcap_file(None, 1, timestamp=TimestampSource("message_log_time"),
                                       timestamp_column_base=1),
         "argument 'timestamp_column_base': must be str, not int"),
        (lambda: lorvex.open_mcap_file(None, 1, timestamp=TimestampSource("message_log_time"),
                                       time_window=[1, 2]),
         "argument 'time_window': must be tuple, not list"),
        (lambda: lorvex.RosCdrCodec(1, "cdr", b"", "n"),
         "RosCdrCodec() argument 'schema_encoding' must be str, not int"),
        (lambda: lorvex.RosCdrCodec("ros2msg", "cdr", 1, "n"),
         "RosCdrCodec() argument 'schema_data' must be bytes, not int"),
    ],
)
def test_a_wrong_type_is_worded_alike_everywhere(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_decode_limits():
    native = DecodeLimits.native()
    assert DecodeLimits() == native
    assert repr(native).startswith("DecodeLimits(max_byte_response_bytes=268435456, ")
    assert [part.split("=")[0] for part in repr(native)[13:-1].split(", ")] == LIMIT_NAMES
    assert native.max_batch_rows == 65536 and native.zstd_window_log == 27
    assert native.max_channels == 65535
    ten = DecodeLimits(max_batch_rows=10)
    assert ten.max_batch_rows == 10 and ten != native
    for name in LIMIT_NAMES:
        if name != "max_batch_rows":
            assert getattr(ten, name) == getattr(native, name)
    # Out of range values are kept here and refused when a cursor opens.
    assert DecodeLimits(max_batch_rows=0).max_batch_rows == 0
