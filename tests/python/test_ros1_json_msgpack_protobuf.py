"""RosCdrCodec for ROS 1, JSON, MessagePack and Protobuf channels, against encoders and decoders
nobody here wrote: genpy (vendored by mcap-ros1-support) and rosbags for ROS 1, the standard json
module, the msgpack package, and descriptor sets built with the protobuf package."""

import array
import dataclasses
import io
import json
import math
import random
import struct

import pytest

import lorvex

# ---- ROS 1 ------------------------------------------------------------------------------------

genpy_dynamic = pytest.importorskip("mcap_ros1._vendor.genpy.dynamic")
genpy = pytest.importorskip("mcap_ros1._vendor.genpy")
from rosbags.typesys import Stores, get_typestore  # noqa: E402

TYPESTORE = get_typestore(Stores.ROS1_NOETIC)
MASK32 = 0xFFFFFFFF

STANDARD_TYPES = [
    "std_msgs/msg/Header",
    "sensor_msgs/msg/Imu",
    "sensor_msgs/msg/PointCloud2",
    "geometry_msgs/msg/PoseArray",
    "sensor_msgs/msg/JointState",
    "nav_msgs/msg/Odometry",
]

CUSTOM_NAME = "lorvex_test/Everything"
CUSTOM_DEFINITION = """\
# comments and constants give no field
int32 LIMIT=7
string GREETING=hello = world
Header header
bool flag
byte b
char c
int8 i8
uint8 u8
int16 i16
uint16 u16
int32 i32
uint32 u32
int64 i64
uint64 u64
float32 f32
float64 f64
string text
time t
duration d
time[2] stamps
duration[] waits
geometry_msgs/Point[2] corners
geometry_msgs/Point[] path
string[3] names
string[] tags
uint8[4] fixed_bytes
uint8[] blob
bool[] flags
int16[] shorts
float32[] floats
================================================================================
MSG: std_msgs/Header
uint32 seq
time stamp
string frame_id
================================================================================
MSG: geometry_msgs/Point
float64 x
float64 y
float64 z
"""

INT_LIMITS = {
    "int8": (-(2**7), 2**7 - 1), "byte": (-(2**7), 2**7 - 1),
    "uint8": (0, 2**8 - 1), "char": (0, 2**8 - 1),
    "int16": (-(2**15), 2**15 - 1), "uint16": (0, 2**16 - 1),
    "int32": (-(2**31), 2**31 - 1), "uint32": (0, 2**32 - 1),
    "int64": (-(2**63), 2**63 - 1), "uint64": (0, 2**64 - 1),
}
TEXTS = ["", "base_link", "ümlaut ✓ 雷", "a" * 70]


def genpy_types(name, definition):
    return genpy_dynamic.generate_dynamic(name, definition)


def make_value(types, slot_type, rng, extremes):
    """A random value of a genpy slot type, as genpy serializes it."""
    if slot_type.endswith("]"):
        base, count = slot_type[:-1].split("[")
        n = int(count) if count else rng.randint(0, 4)
        values = [make_value(types, base, rng, extremes) for _ in range(n)]
        return bytes(values) if base in ("uint8", "char") else values
    if slot_type in INT_LIMITS:
        lo, hi = INT_LIMITS[slot_type]
        return rng.choice([lo, hi, 0]) if extremes and rng.random() < 0.5 else rng.randint(lo, hi)
    if slot_type == "bool":
        return rng.random() < 0.5
    if slot_type == "float64":
        return rng.choice([0.0, -1.5, 1e300, rng.uniform(-1e6, 1e6)])
    if slot_type == "float32":
        return struct.unpack("<f", struct.pack("<f", rng.uniform(-1e3, 1e3)))[0]
    if slot_type == "string":
        return rng.choice(TEXTS)
    if slot_type in ("time", "duration"):
        cls = genpy.Time if slot_type == "time" else genpy.Duration
        lo = -(2**31) if slot_type == "duration" else 0
        return cls(rng.randint(lo, 2**31 - 1), rng.randint(0, 999_999_999))
    message = types[slot_type]()
    for slot, sub in zip(message.__slots__, message._slot_types):
        setattr(message, slot, make_value(types, sub, rng, extremes))
    return message


def plain(value):
    """Values of every decoder as dicts, lists and numbers; times as unsigned sec/nsec words."""
    if isinstance(value, (genpy.Time, genpy.Duration)):
        return {"sec": value.secs & MASK32, "nsec": value.nsecs & MASK32}
    if hasattr(value, "_slot_types"):
        return {k: plain(getattr(value, k)) for k in value.__slots__}
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)
                  if not f.name.startswith("_")}
        if set(fields) == {"sec", "nanosec"}:
            return {"sec": fields["sec"] & MASK32, "nsec": fields["nanosec"]}
        return {k: plain(v) for k, v in fields.items() if not k.isupper()}
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, array.array, bytes, bytearray)):
        return [plain(v) for v in value]
    if hasattr(value, "tolist"):
        return plain(value.tolist())
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


def ros1_cases():
    for name in STANDARD_TYPES:
        text, _ = TYPESTORE.generate_msgdef(name, ros_version=1)
        yield name.replace("/msg/", "/"), text, name
    yield CUSTOM_NAME, CUSTOM_DEFINITION, None


@pytest.mark.parametrize("name,definition,rosbags_name",
                         [pytest.param(*c, id=c[0]) for c in ros1_cases()])
def test_ros1_values_match_genpy_and_rosbags(name, definition, rosbags_name):
    types = genpy_types(name, definition)
    codec = lorvex.RosCdrCodec("ros1msg", "ros1", definition.encode(), name)
    for seed in range(10):
        rng = random.Random(seed)
        message = make_value(types, name, rng, extremes=seed % 2 == 1)
        buffer = io.BytesIO()
        message.serialize(buffer)
        payload = buffer.getvalue()
        ours = plain(codec.decode(payload))
        again = types[name]()
        again.deserialize(payload)
        assert ours == plain(again), f"seed {seed}"
        if rosbags_name is not None:
            assert ours == plain(TYPESTORE.deserialize_ros1(payload, rosbags_name)), f"seed {seed}"


def test_ros1_header_seq_numeric_arrays_and_selection():
    text, _ = TYPESTORE.generate_msgdef("sensor_msgs/msg/PointCloud2", ros_version=1)
    types = genpy_types("sensor_msgs/PointCloud2", text)
    message = make_value(types, "sensor_msgs/PointCloud2", random.Random(1), False)
    message.header.seq = 4_000_000_000
    message.data = bytes(range(256)) * 3
    buffer = io.BytesIO()
    message.serialize(buffer)
    codec = lorvex.RosCdrCodec("ros1msg", "ros1", text.encode(), "sensor_msgs/PointCloud2")
    value = codec.decode(buffer.getvalue())
    assert value["header"]["seq"] == 4_000_000_000
    assert value["data"].typecode == "B" and value["data"].tobytes() == bytes(range(256)) * 3
    assert codec.decode_fields(buffer.getvalue(), ["header.seq", "width"]) == {
        "header": {"seq": 4_000_000_000}, "width": message.width}


def test_ros1_truncation_and_garbage_fail_cleanly():
    text, _ = TYPESTORE.generate_msgdef("sensor_msgs/msg/Imu", ros_version=1)
    codec = lorvex.RosCdrCodec("ros1msg", "ros1", text.encode(), "sensor_msgs/Imu")
    types = genpy_types("sensor_msgs/Imu", text)
    buffer = io.BytesIO()
    make_value(types, "sensor_msgs/Imu", random.Random(2), False).serialize(buffer)
    payload = buffer.getvalue()
    # The Python sink is lenient: a payload cut short is a message whose trailing fields are
    # absent, but a cut inside the frame id's bytes loses the rest.
    value = codec.decode(payload[:20])
    assert value["header"]["seq"] == int.from_bytes(payload[:4], "little")
    assert "orientation" not in value
    assert codec.decode(payload + b"trailing") == codec.decode(payload)
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.RosCdrCodec("ros1msg", "ros1", b"uint8[] data\n", "T").decode(b"\xff\xff\xff\xff")
    assert info.value.code is lorvex.ErrorCode.CORRUPT_INPUT
    assert str(info.value) == ("corrupt_input: decode failed: Decode error: array 'data' length "
                               "4294967295 > remaining 0 bytes \u2014 decoder lost sync")
    rng = random.Random(3)
    for _ in range(300):
        garbage = bytes(rng.randrange(256) for _ in range(rng.randrange(80)))
        try:
            codec.decode(garbage)
        except lorvex.CodecError:
            pass


# ---- JSON -------------------------------------------------------------------------------------

JSON_SCHEMA = {
    "type": "object",
    "properties": {
        "pose": {"type": "object", "properties": {
            "position": {"type": "object", "properties": {
                "x": {"type": "number"}, "y": {"type": "number"}}},
            "covariance": {"type": "array", "items": {"type": "number"}}}},
        "ids": {"type": "array", "items": {"type": "integer"}},
        "name": {"type": "string"},
        "points": {"type": "array", "items": {"type": "object", "properties": {
            "v": {"type": "array", "items": {"type": "number"}}}}},
    },
}


def random_json(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([0, -1, 2**63 - 1, -(2**63), 2**64 - 1, rng.randint(-10**6, 10**6)])
    if kind == 1:
        return rng.choice([0.5, -1e300, 1e-300, rng.uniform(-1e3, 1e3)])
    if kind == 2:
        return rng.choice(["", "text", "ümlaut ✓ 雷", "quote \" and \\ and \n"])
    if kind == 3:
        return rng.random() < 0.5
    if kind == 4:
        return None
    if kind == 5:
        return [rng.randint(-5, 5) for _ in range(rng.randrange(5))]
    if kind == 6:
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(["a", "z", "é", "€", "key", "pose", "ids"]): random_json(rng, depth + 1)
            for _ in range(rng.randrange(4))}


def expected_json(value):
    """json.loads' value as the codec gives it: numbers beyond 64 bits as floats, no null member
    in a dict (the Python sink leaves them out), arrays as lists."""
    if isinstance(value, dict):
        return {k: expected_json(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [expected_json(v) for v in value]
    if isinstance(value, int) and not isinstance(value, bool):
        return value if -(2**63) <= value < 2**64 else float(value)
    return value


def listed(value):
    if isinstance(value, dict):
        return {k: listed(v) for k, v in value.items()}
    if isinstance(value, (list, array.array)):
        return [listed(v) for v in value]
    return value


@pytest.mark.parametrize("schema", [json.dumps(JSON_SCHEMA).encode(), b""], ids=["schema", "none"])
def test_json_matches_json_loads(schema):
    codec = lorvex.RosCdrCodec("jsonschema", "json", schema, "T")
    rng = random.Random(7)
    for seed in range(200):
        value = {"pose": {"position": {"x": 1, "y": 2.5}, "covariance": [1, 2.5, -3]},
                 "ids": [1, 2, 3], "name": "n", "points": [{"v": [1.5]}, {"v": []}]}
        extra = random_json(rng)
        if seed % 2 and isinstance(extra, dict):
            value.update(extra)
        for k in range(rng.randrange(4)):
            value[f"extra{k}"] = random_json(rng)
        text = json.dumps(value, ensure_ascii=seed % 3 == 0)
        assert listed(codec.decode(text.encode())) == expected_json(json.loads(text)), text


def test_json_numeric_arrays_big_integers_duplicates_and_order():
    codec = lorvex.RosCdrCodec("json", "json", json.dumps(JSON_SCHEMA).encode(), "T")
    value = codec.decode(b'{"ids": [1, 2, 3], "name": "a", "name": "b", "z": 1, "a": '
                         b'123456789012345678901234567890, "u": 18446744073709551615, '
                         b'"pose": {"covariance": [1, 2.5]}, "points": [{"v": [1, 2]}]}')
    assert value["ids"].typecode == "q" and list(value["ids"]) == [1, 2, 3]
    assert value["pose"]["covariance"].typecode == "d"
    assert value["points"][0]["v"].typecode == "d"
    assert value["name"] == "b"
    assert value["a"] == 1.2345678901234568e29 and value["u"] == 2**64 - 1
    assert list(value) == sorted(value)
    mixed = codec.decode(b'{"ids": [1, 2.5, "x"]}')["ids"]
    assert mixed == [1, 2.5, "x"]
    for bad, text in [(b'{"a": 1} x', None), (b"", None), (b"[1]", "JSON message root is not "
                                                               "an object")]:
        with pytest.raises(lorvex.CodecError) as info:
            codec.decode(bad)
        assert info.value.code is lorvex.ErrorCode.CORRUPT_INPUT
        if text:
            assert str(info.value) == "corrupt_input: decode failed: Decode error: " + text
        else:
            assert str(info.value).startswith(
                "corrupt_input: decode failed: Decode error: invalid JSON message: ")
    with pytest.raises(lorvex.CodecError):
        codec.decode(b"[" * 5000 + b"]" * 5000)


def test_json_whole_floats_fill_integer_columns():
    """Writers emit integers as 3.0 or 1e3; an integer column takes them when they fit exactly,
    and leaves fractions and values beyond its range null."""
    from mcap.writer import Writer

    schema = {"type": "object", "properties": {
        "n": {"type": "integer"}, "ns": {"type": "array", "items": {"type": "integer"}}}}
    payloads = [b'{"n": 3.0, "ns": [1.0, 2e3]}', b'{"n": 1e3, "ns": [-4.0]}',
                b'{"n": 3.5, "ns": [1.5]}', b'{"n": 1e300, "ns": [9.3e18]}', b'{"n": -0.0}']
    out = io.BytesIO()
    writer = Writer(out)
    writer.start()
    sid = writer.register_schema("T", "jsonschema", json.dumps(schema).encode())
    cid = writer.register_channel("/t", "json", sid)
    for i, payload in enumerate(payloads):
        writer.add_message(cid, i, payload, i)
    writer.finish()
    with lorvex.open(out.getvalue()) as rec:
        table = rec.read_table("/t")
    table.validate(full=True)
    assert table.column("n").type == "int64"
    assert table.column("n").to_pylist() == [3, 1000, None, None, 0]
    # An element that does not fit is a null element, as any other value that does not fit.
    assert table.column("ns").to_pylist() == [[1, 2000], [-4], [None], [None], None]


# ---- MessagePack --------------------------------------------------------------------------------

msgpack = pytest.importorskip("msgpack")


def expected_msgpack(value):
    if isinstance(value, dict):
        return {str(k): expected_msgpack(v) for k, v in value.items() if v is not None}
    if isinstance(value, msgpack.ExtType):  # a tuple too
        return value.data
    if isinstance(value, (list, tuple)):
        return [expected_msgpack(v) for v in value]
    return value


def test_msgpack_matches_the_msgpack_package():
    codec = lorvex.RosCdrCodec("jsonschema", "msgpack", json.dumps(JSON_SCHEMA).encode(), "T")
    rng = random.Random(11)
    for seed in range(200):
        value = random_json(rng)
        value = value if isinstance(value, dict) else {"v": value}
        value[rng.choice([7, -3, 2**40])] = "integer key"
        value["ext"] = msgpack.ExtType(5, b"\x01\x02")
        value["bin"] = b"\x00\xff"
        value["ids"] = [1, 2, 2**64 - 1] if seed % 2 else [1, 2, 3]
        payload = msgpack.packb(value)
        reference = msgpack.unpackb(payload, strict_map_key=False)
        assert listed(codec.decode(payload)) == expected_msgpack(reference), value
    single = {"f": 1.5, "g": [0.25, -2.0]}
    assert listed(codec.decode(msgpack.packb(single, use_single_float=True))) == single
    # Integer arrays in one piece, keys that are neither text nor integers left out, invalid UTF-8
    # as bytes, bytes after the root map ignored.
    payload = (b"\x84\xa3ids\x93\x01\x02\x03\xc3\x01\xa1s\xa2\xc3\x28\x07\xa1x" + b"junk")
    value = codec.decode(payload)
    assert value["ids"].typecode == "q" and list(value["ids"]) == [1, 2, 3]
    assert value == {"ids": value["ids"], "s": b"\xc3\x28", "7": "x"}
    with pytest.raises(lorvex.CodecError) as info:
        codec.decode(b"\x91\x01")
    assert str(info.value) == ("corrupt_input: decode failed: Decode error: MessagePack message "
                               "root is not a map")
    for bad in (b"", b"\x82\xa1a", b"\xc1", b"\x81\xa1a" + b"\x91" * 2000):
        with pytest.raises(lorvex.CodecError) as info:
            codec.decode(bad)
        assert "invalid MessagePack message: " in str(info.value)


# ---- Protobuf ---------------------------------------------------------------------------------

descriptor_pb2 = pytest.importorskip("google.protobuf.descriptor_pb2")
descriptor_pool = pytest.importorskip("google.protobuf.descriptor_pool")


def descriptor_set():
    """common.proto (package geo: Point with a nested Meta, enum Unit) and robot.proto
    (package robot: Pose importing geo.Point, service Driver), with the importer first."""
    F = descriptor_pb2.FieldDescriptorProto
    common = descriptor_pb2.FileDescriptorProto(name="geo/common.proto", package="geo",
                                                syntax="proto3")
    point = common.message_type.add(name="Point")
    point.field.add(name="x", number=1, type=F.TYPE_DOUBLE, label=F.LABEL_OPTIONAL)
    point.field.add(name="meta", number=2, type=F.TYPE_MESSAGE, label=F.LABEL_OPTIONAL,
                    type_name=".geo.Point.Meta")
    point.nested_type.add(name="Meta").field.add(name="tag", number=1, type=F.TYPE_STRING,
                                                  label=F.LABEL_OPTIONAL)
    unit = common.enum_type.add(name="Unit")
    unit.value.add(name="METERS", number=0)
    robot = descriptor_pb2.FileDescriptorProto(name="robot/pose.proto", package="robot",
                                               syntax="proto3", dependency=["geo/common.proto"])
    pose = robot.message_type.add(name="Pose")
    pose.field.add(name="position", number=1, type=F.TYPE_MESSAGE, label=F.LABEL_OPTIONAL,
                   type_name=".geo.Point")
    pose.field.add(name="unit", number=2, type=F.TYPE_ENUM, label=F.LABEL_OPTIONAL,
                   type_name=".geo.Unit")
    pose.field.add(name="ids", number=3, type=F.TYPE_INT32, label=F.LABEL_REPEATED)
    robot.message_type.add(name="Empty")
    service = robot.service.add(name="Driver")
    service.method.add(name="Drive", input_type=".robot.Pose", output_type=".robot.Empty")
    return descriptor_pb2.FileDescriptorSet(file=[robot, common])


def test_protobuf_codec_builds_and_refuses_to_decode():
    fds = descriptor_set()
    data = fds.SerializeToString()
    # The protobuf package itself accepts the set (its files added dependency first).
    pool = descriptor_pool.DescriptorPool()
    for proto in reversed(fds.file):
        pool.Add(proto)
    assert pool.FindMessageTypeByName("robot.Pose").fields_by_name["position"].message_type \
        .full_name == "geo.Point"
    for name in ("robot.Pose", "robot/Pose", "geo/Point/Meta"):
        codec = lorvex.RosCdrCodec("protobuf", "protobuf", data, name)
        for payload in (b"", b"\x0a\x00"):
            with pytest.raises(lorvex.CodecError) as info:
                codec.decode(payload)
            assert info.value.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
            assert str(info.value) == (
                "unsupported_encoding: this decoder computes only numeric statistics; it does "
                "not decode messages into values")


@pytest.mark.parametrize("name", ["geo.Unit", "robot.Driver", "Pose", "robot.Missing"])
def test_protobuf_unknown_names_list_every_message(name):
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.RosCdrCodec("protobuf", "protobuf", descriptor_set().SerializeToString(), name)
    assert info.value.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert str(info.value) == (
        "unsupported_encoding: schema parse failed: Decode error: Message type '" + name +
        "' (normalised: '" + name + "') not found in FileDescriptorSet. Available: "
        '["geo.Point", "geo.Point.Meta", "robot.Pose", "robot.Empty"]')


def test_protobuf_broken_sets_fail_construction():
    fds = descriptor_set()
    del fds.file[1]  # the import is missing
    for data in (fds.SerializeToString(), b"\xff\xff"):
        with pytest.raises(lorvex.CodecError) as info:
            lorvex.RosCdrCodec("protobuf", "protobuf", data, "robot.Pose")
        assert str(info.value).startswith(
            "unsupported_encoding: schema parse failed: Decode error: Failed to build "
            "descriptor pool: ")
