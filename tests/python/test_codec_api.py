"""What RosCdrCodec, the exception family and the module look like from Python."""

import gc
import inspect
import os
import struct
import subprocess
import sys
import weakref

import pytest

import lorvex

INT32_X = b"int32 x\n"


def codec(definition, encoding="ros2msg"):
    return lorvex.RosCdrCodec(encoding, "cdr", definition, "test/Msg")


def test_module_surface():
    assert lorvex.__doc__.startswith("Decode MCAP messages: `RosCdrCodec` decodes one message")
    for name in ("RosCdrCodec", "CodecError", "UnsupportedMessage", "ErrorCode", "DecodeAbort"):
        assert getattr(lorvex, name).__module__ == "lorvex", name
    assert str(inspect.signature(lorvex.RosCdrCodec)) == (
        "(schema_encoding, message_encoding, schema_data, schema_name)")
    assert str(inspect.signature(lorvex.RosCdrCodec.decode)) == "(self, /, payload)"
    assert str(inspect.signature(lorvex.RosCdrCodec.decode_fields)) == "(self, /, payload, paths)"


def test_decode_smallest_message():
    assert codec(INT32_X).decode(bytes.fromhex("0001000005000000")) == {"x": 5}
    assert codec(INT32_X).decode(payload=bytes.fromhex("0001000005000000")) == {"x": 5}


def test_values_of_every_kind():
    definition = b"""\
uint8[] blob
builtin_interfaces/Time stamp
time t
float32 f
bool ok
string s
====
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""
    body = struct.pack("<I3s", 3, b"abc") + b"\0" + struct.pack("<iI", -2, 7)
    body += struct.pack("<II", 2**32 - 1, 9)
    body += struct.pack("<f?", 0.5, True) + b"\0\0\0" + struct.pack("<I", 3) + b"hi\0"
    value = codec(definition).decode(b"\0\1\0\0" + body)
    assert value["blob"].typecode == "B" and value["blob"].tobytes() == b"abc"
    assert value["stamp"] == {"sec": -2, "nanosec": 7}
    assert value["f"] == 0.5 and value["ok"] is True and value["s"] == "hi"
    assert value["t"] == {"sec": 2**32 - 1, "nsec": 9}


@pytest.mark.parametrize(
    "paths,expected",
    [
        (["x"], {"x": 1}),
        ([], {}),
        (("pose",), {"pose": {"position": {"x": 2.0, "y": 3.0}, "w": 4.0}}),
        (["pose.position.y", "z"], {"pose": {"position": {"y": 3.0}}, "z": "zz"}),
        (["nope", "pose.nope"], {"pose": {}}),
    ],
)
def test_decode_fields(paths, expected):
    definition = b"""\
int32 x
Pose pose
string z
====
MSG: geometry_msgs/Pose
Point position
float64 w
====
MSG: geometry_msgs/Point
float64 x
float64 y
"""
    body = struct.pack("<i", 1) + b"\0" * 4 + struct.pack("<ddd", 2.0, 3.0, 4.0)
    body += struct.pack("<I", 3) + b"zz\0"
    payload = b"\0\1\0\0" + body
    c = codec(definition)
    assert c.decode_fields(payload, paths) == expected
    assert c.decode(payload)["z"] == "zz"


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: lorvex.RosCdrCodec(b"ros2msg", "cdr", INT32_X, "n"), "'schema_encoding' must be str"),
        (lambda: lorvex.RosCdrCodec("ros2msg", "cdr", "int32 x", "n"), "'schema_data' must be bytes"),
        (lambda: lorvex.RosCdrCodec("ros2msg", "cdr", INT32_X, None), "'schema_name' must be str"),
        (lambda: codec(INT32_X).decode("00"), "'payload' must be bytes"),
        (lambda: codec(INT32_X).decode_fields(b"", "x"), "'paths' must be a list or tuple"),
        (lambda: codec(INT32_X).decode_fields(b"", [1]), "'paths' must hold str"),
        (lambda: codec(INT32_X).decode(), "exactly one argument"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize(
    "args,message",
    [
        (("X", "cdr", b"", "n"), "schema parse failed: Unsupported schema encoding: X"),
        (("ROS2MSG", "cdr", b"", "n"), "schema parse failed: Unsupported schema encoding: ROS2MSG"),
        (("", "cdr", b"", "n"),
         'schema parse failed: Unsupported schema encoding: "" (self-describing)'),
        (("flatbuffer", "flatbuffer", b"", "n"),
         "schema parse failed: Decode error: invalid FlatBuffers schema: the bytes are not a "
         "binary reflection schema (.bfbs)"),
        (("ros2msg", "cdr", b"int32 x\n\xff", "n"),
         "schema parse failed: Decode error: ROS schema not UTF-8: "),
    ],
)
def test_construction_failures(args, message):
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.RosCdrCodec(*args)
    err = info.value
    assert type(err) is lorvex.CodecError
    assert err.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert str(err) == "unsupported_encoding: " + message or str(err).startswith(
        "unsupported_encoding: " + message)
    assert err.row_number is None and err.field_path is None and err.decode_abort is None


@pytest.mark.parametrize(
    "payload,message",
    [
        (b"\0\1\0", "CDR payload too short for encapsulation header"),
        (b"\0\4\0\0\5\0\0\0", "unknown CDR encapsulation 0x0004"),
        (b"\1\0\0\0\5\0\0\0", "unknown CDR encapsulation 0x0100"),
        (b"\0\1\0\0\5\0\0", "unexpected EOF: needed 4 more bytes at offset 0"),
    ],
)
def test_payload_failures(payload, message):
    with pytest.raises(lorvex.CodecError) as info:
        codec(INT32_X).decode(payload)
    err = info.value
    assert isinstance(err, ValueError)
    assert err.code == "corrupt_input" and err.code is lorvex.ErrorCode.CORRUPT_INPUT
    assert str(err) == "corrupt_input: decode failed: Decode error: " + message


def test_truncations_never_crash():
    definition = b"string[] names\nfloat64[3] v\nPoint p\n====\nMSG: a/Point\nbool ok\nint64 n\n"
    body = struct.pack("<I", 2) + struct.pack("<I", 2) + b"a\0" + b"\0\0" + struct.pack("<I", 1)
    body += b"\0" + b"\0" * 7 + struct.pack("<ddd", 1, 2, 3) + b"\1" + b"\0" * 7
    body += struct.pack("<q", -9)
    full = b"\0\1\0\0" + body
    c = codec(definition)
    assert c.decode(full)["p"] == {"ok": True, "n": -9}
    for cut in range(len(full)):
        with pytest.raises(lorvex.CodecError):
            c.decode(full[:cut])


def test_wstring_is_refused_as_unsupported_message():
    c = codec(b"wstring w\n")
    with pytest.raises(lorvex.UnsupportedMessage) as info:
        c.decode(b"\0\1\0\0\0\0\0\0")
    err = info.value
    assert str(err) == "wstring"
    assert err.code is lorvex.ErrorCode.UNSUPPORTED_MATERIALIZATION
    assert err.row_number is None
    assert isinstance(err, lorvex.CodecError)


def test_self_containing_schema_is_refused_at_construction():
    # No finite payload holds a type that contains itself.
    definition = b"Node next\n====\nMSG: pkg/Node\nNode next\n"
    with pytest.raises(lorvex.CodecError, match="field 'next' of 'pkg/Node' has type 'Node', "
                                                "which contains itself"):
        codec(definition)


def test_error_code_enum():
    members = list(lorvex.ErrorCode)
    assert len(members) == 16
    assert members[0].name == "INVALID_CONFIGURATION" and members[-1].value == "ambiguous_channel"
    member = lorvex.ErrorCode("corrupt_input")
    assert member is lorvex.ErrorCode.CORRUPT_INPUT
    assert str(member) == "corrupt_input" and f"{member}" == "corrupt_input"
    assert member == "corrupt_input" and isinstance(member, str)
    assert lorvex.ErrorCode.__doc__.startswith("The code of a `CodecError`")


def test_exception_classes():
    assert issubclass(lorvex.CodecError, ValueError)
    assert issubclass(lorvex.UnsupportedMessage, lorvex.CodecError)
    for attr in ("code", "row_number", "chunk_ordinal", "file_offset", "channel_id",
                 "schema_id", "field_path", "decode_abort"):
        assert getattr(lorvex.CodecError, attr) is None
    assert lorvex.CodecError("raised by hand").decode_abort is None
    with pytest.raises(TypeError):
        lorvex.DecodeAbort()
    assert lorvex.DecodeAbort.__doc__.startswith("The limit a decoder's sink refused")


def test_codec_is_reusable_and_shares_nothing_between_calls():
    c = codec(b"string s\nint32[] v\n")
    payloads = [b"\0\1\0\0" + struct.pack("<I", 2) + bytes([65 + k]) + b"\0\0\0" +
                struct.pack("<Ii", 1, k) for k in range(50)]
    for k, payload in enumerate(payloads):
        value = c.decode(payload)
        assert value["s"] == chr(65 + k) and list(value["v"]) == [k]


PLAIN = b"""\
Inner[] items
float64[3] v
int16[] w
string s
bool ok
====
MSG: a/Inner
string name
uint32 n
"""


def plain_body(name=b"ab", big_endian=False):
    e = ">" if big_endian else "<"
    body = struct.pack(e + "I", 2)
    for text, n in ((name, 7), (b"", 8)):
        body += struct.pack(e + "I", len(text) + 1) + text + b"\0"
        body += b"\0" * (-len(body) % 4) + struct.pack(e + "I", n)
    body += b"\0" * (-len(body) % 8) + struct.pack(e + "3d", 1.5, -2.0, 3.0)
    body += struct.pack(e + "I2h", 2, -1, 300)
    body += struct.pack(e + "I", 3) + b"hi\0" + b"\1"
    return body


@pytest.mark.parametrize(
    "payload,expected",
    [
        # Plain CDR in both byte orders.
        (b"\0\1\0\0" + plain_body(), ("ab", 1)),
        (b"\0\0\0\0" + plain_body(big_endian=True), ("ab", 1)),
        # Text beyond ASCII, long text, and text that is not UTF-8 (replaced, not refused).
        (b"\0\1\0\0" + plain_body(name="été".encode()), ("été", 1)),
        (b"\0\1\0\0" + plain_body(name=b"x" * 300), ("x" * 300, 1)),
        (b"\0\1\0\0" + plain_body(name=b"a\xffb"), ("a\ufffdb", 1)),
        # A bytearray or memoryview payload decodes like bytes.
        (bytearray(b"\0\1\0\0" + plain_body()), ("ab", 1)),
        (memoryview(b"\0\1\0\0" + plain_body()), ("ab", 1)),
    ],
)
def test_whole_messages_of_plain_schemas(payload, expected):
    value = codec(PLAIN).decode(payload)
    name, ok = expected
    assert value["items"] == [{"name": name, "n": 7}, {"name": "", "n": 8}]
    assert value["v"].typecode == "d" and list(value["v"]) == [1.5, -2.0, 3.0]
    assert value["w"].typecode == "h" and list(value["w"]) == [-1, 300]
    assert value["s"] == "hi" and value["ok"] is bool(ok)
    assert list(value) == ["items", "v", "w", "s", "ok"]


@pytest.mark.parametrize(
    "payload,message",
    [
        # A bool byte above 1, and a sequence count far beyond the payload.
        (b"\0\1\0\0" + plain_body()[:-1] + b"\2", "invalid bool byte 0x02 at offset 71"),
        (b"\0\1\0\0" + struct.pack("<I", 2**32 - 1) + plain_body()[4:],
         "unexpected EOF: needed 1073217536 more bytes at offset 40"),
    ],
)
def test_plain_schema_failures_keep_their_texts(payload, message):
    with pytest.raises(lorvex.CodecError) as info:
        codec(PLAIN).decode(payload)
    assert str(info.value) == "corrupt_input: decode failed: Decode error: " + message


ROS1_STAMPED = b"""\
std_msgs/Header header
time t
float64[] d
Inner[2] pair
====
MSG: std_msgs/Header
uint32 seq
time stamp
string frame_id
====
MSG: a/Inner
string name
uint32 n
"""


def ros1_stamped_payload():
    body = struct.pack("<III", 7, 100, 200) + struct.pack("<I", 3) + b"map"
    body += struct.pack("<II", 5, 6) + struct.pack("<I", 2) + struct.pack("<2d", 0.5, -1.0)
    for name, n in ((b"a", 1), (b"bc", 2)):
        body += struct.pack("<I", len(name)) + name + struct.pack("<I", n)
    return body


def dicts_of(value):
    if isinstance(value, dict):
        yield value
        for item in value.values():
            yield from dicts_of(item)
    elif isinstance(value, list):
        for item in value:
            yield from dicts_of(item)


WHOLE_MESSAGE_CODECS = [
    pytest.param(lambda: (codec(PLAIN), b"\0\1\0\0" + plain_body()), id="cdr"),
    pytest.param(lambda: (lorvex.RosCdrCodec("ros1msg", "ros1", ROS1_STAMPED, "a/Stamped"),
                          ros1_stamped_payload()), id="ros1"),
]


@pytest.mark.parametrize("make", WHOLE_MESSAGE_CODECS)
def test_whole_message_dicts_are_fresh_and_tracked_like_inserted_ones(make):
    c, payload = make()
    first = c.decode(payload)
    # The same value as member-by-member decoding gives, with the collector tracking exactly the
    # dicts that hold containers, as dicts filled by inserting are tracked.
    walked = c.decode_fields(payload, list(first))
    assert first == walked
    assert [gc.is_tracked(d) for d in dicts_of(first)] == [gc.is_tracked(d) for d in dicts_of(walked)]
    assert any(gc.is_tracked(d) for d in dicts_of(first))
    # Every decode builds new dicts: changing one result leaves the next untouched.
    for d in dicts_of(first):
        for key in list(d):
            d[key] = "changed"
        d["extra"] = 1
    second = c.decode(payload)
    assert second == walked
    assert not any(a is b for a in dicts_of(second) for b in dicts_of(walked))
    # Each value made for this result is held by its container alone, so it goes with the result:
    # a reference too many would leak it on every decode. The interpreter's shared objects (None,
    # booleans, small ints, one-character texts) are held elsewhere too and left out.
    def made_here(value):
        return not (value is None or isinstance(value, bool)
                    or (type(value) is int and -5 <= value <= 256)
                    or (isinstance(value, (str, bytes)) and len(value) <= 1))

    counts = [sys.getrefcount(d[key]) for d in dicts_of(second) for key in list(d)
              if made_here(d[key])]
    assert counts and set(counts) == {2}
    # Filling a dict releases the None each entry held before. None is immortal from 3.12 on, so
    # its count shows a leak only before that.
    if sys.version_info < (3, 12):
        before = sys.getrefcount(None)
        for _ in range(1000):
            c.decode(payload)
        assert abs(sys.getrefcount(None) - before) < 50


@pytest.mark.parametrize("make", WHOLE_MESSAGE_CODECS)
def test_cycles_through_decoded_values_are_collected(make):
    c, payload = make()

    class Node:
        pass

    node = Node()
    value = c.decode(payload)
    innermost = list(dicts_of(value))[-1]
    innermost["node"] = node
    node.value = value
    ref = weakref.ref(node)
    del node, value, innermost
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("switch", [None, "0", "1"])
def test_dict_templates_are_used_where_dicts_allow_unless_switched_off(switch):
    """Structs come from dict templates on every interpreter whose dict layout passes the checks
    (3.11 to 3.13), unless LORVEX_DICT_TEMPLATES=0 was set at import."""
    env = {k: v for k, v in os.environ.items() if k != "LORVEX_DICT_TEMPLATES"}
    if switch is not None:
        env["LORVEX_DICT_TEMPLATES"] = switch
    done = subprocess.run([sys.executable, "-c", "import lorvex; print(lorvex._native._dict_templates)"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(switch != "0" and (3, 11) <= sys.version_info < (3, 14))
