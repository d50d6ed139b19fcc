"""RosCdrCodec against decoders nobody here wrote: payloads encoded by mcap-ros2-support (and
rosbags) decode to the same values as the reference decoders give."""


import pytest

mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from rosbags.typesys import Stores, get_typestore  # noqa: E402

import lorvex  # noqa: E402
from ros2_values import ValueMaker, plain  # noqa: E402

TYPESTORE = get_typestore(Stores.ROS2_HUMBLE)

STANDARD_TYPES = [
    "std_msgs/msg/Header",
    "geometry_msgs/msg/PoseStamped",
    "sensor_msgs/msg/Imu",
    "sensor_msgs/msg/PointCloud2",
    "sensor_msgs/msg/Image",
    "tf2_msgs/msg/TFMessage",
    "sensor_msgs/msg/JointState",
    "nav_msgs/msg/Odometry",
    "diagnostic_msgs/msg/DiagnosticArray",
]

# A definition the way ROS tools write one: comments, constants, defaults, bounded strings and
# sequences, every integer width, byte/char, fixed arrays of strings and nested sequences of
# structs.
CUSTOM_NAME = "lorvex_test/msg/Everything"
CUSTOM_DEFINITION = """\
# Every field kind, with comments the parser must ignore
int8 CONSTANT_A = -3   # constants give no field
string CONSTANT_S="x = y"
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
float32 f32 1.5    # a ROS 2 default value
float64 f64
string text
string<=10 bounded_text
string[3] names
string<=5[<=4] short_names
int16[] shorts
uint64[2] big_pair
bool[] flags
float32[<=5] few_floats
Inner inner
Inner[] inners
Inner[2] inner_pair
builtin_interfaces/Time stamp
================================================================================
MSG: lorvex_test/Inner
# nested, with its own nested sequence
geometry_msgs/Point[] points
string label
uint8[] blob
================================================================================
MSG: geometry_msgs/msg/Point
float64 x
float64 y
float64 z
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""


def definition(type_name):
    text, _ = TYPESTORE.generate_msgdef(type_name, ros_version=2)
    return text


def cases():
    for name in STANDARD_TYPES:
        yield name, definition(name)
    yield CUSTOM_NAME, CUSTOM_DEFINITION


@pytest.mark.parametrize("type_name,schema", [pytest.param(*c, id=c[0]) for c in cases()])
def test_values_match_reference_decoder(type_name, schema):
    encode = mcap_ros2.serialize_dynamic(type_name, schema)[type_name]
    reference = mcap_ros2.generate_dynamic(type_name, schema)[type_name]
    codec = lorvex.RosCdrCodec("ros2msg", "cdr", schema.encode(), type_name)
    for seed in range(12):
        message = ValueMaker(schema, seed=seed, extremes=seed % 2 == 1).message()
        payload = encode(message)
        ours = codec.decode(payload)
        assert plain(ours) == plain(reference(payload)), f"seed {seed}"
        assert plain(ours) == plain(message)


@pytest.mark.parametrize("type_name", ["sensor_msgs/msg/Imu", "sensor_msgs/msg/PointCloud2",
                                       "tf2_msgs/msg/TFMessage"])
def test_rosbags_payloads_little_and_big_endian(type_name):
    """rosbags writes both byte orders; the big-endian form must give the same values."""
    schema = definition(type_name)
    encode = mcap_ros2.serialize_dynamic(type_name, schema)[type_name]
    codec = lorvex.RosCdrCodec("ros2msg", "cdr", schema.encode(), type_name)
    for seed in range(4):
        payload = encode(ValueMaker(schema, seed=seed).message())
        message = TYPESTORE.deserialize_cdr(payload, type_name)
        expected = plain(codec.decode(payload))
        assert plain(message) == expected
        for little in (True, False):
            again = bytes(TYPESTORE.serialize_cdr(message, type_name, little_endian=little))
            assert plain(codec.decode(again)) == expected


def test_numeric_arrays_come_back_as_typed_arrays():
    schema = definition("sensor_msgs/msg/PointCloud2")
    encode = mcap_ros2.serialize_dynamic("sensor_msgs/msg/PointCloud2", schema)[
        "sensor_msgs/msg/PointCloud2"]
    message = ValueMaker(schema, seed=3).message()
    message["data"] = list(range(256)) * 4
    value = lorvex.RosCdrCodec("ros2msg", "cdr", schema.encode(), "x").decode(encode(message))
    assert value["data"].typecode == "B"
    assert value["data"].tobytes() == bytes(range(256)) * 4


def test_real_recordings_match_reference(rosbag2_recording):
    """Recordings made by the ROS 2 tools, decoded message by message."""
    path = rosbag2_recording
    from mcap.reader import make_reader

    checked = 0
    with path.open("rb") as stream:
        reader = make_reader(stream)
        codecs, references = {}, {}
        for schema, channel, message in reader.iter_messages():
            if schema is None or schema.encoding != "ros2msg" or channel.message_encoding != "cdr":
                continue
            if schema.id not in codecs:
                codecs[schema.id] = lorvex.RosCdrCodec(
                    schema.encoding, channel.message_encoding, schema.data, schema.name)
                try:
                    references[schema.id] = mcap_ros2.generate_dynamic(
                        schema.name, schema.data.decode())[schema.name]
                except Exception:  # schemas the reference cannot parse (service events)
                    references[schema.id] = None
            if references[schema.id] is None:
                # The recorder stored a schema that does not describe these payloads; they
                # must fail cleanly or decode, never crash.
                try:
                    codecs[schema.id].decode(message.data)
                except lorvex.CodecError:
                    pass
                continue
            ours = codecs[schema.id].decode(message.data)
            assert plain(ours) == plain(references[schema.id](message.data))
            checked += 1
    if checked == 0:
        pytest.skip("no ros2msg/cdr messages in this recording")
