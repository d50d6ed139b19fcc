"""Schemas whose structs lost a member (a type the schema does not define, a line without a
name, a type containing itself) must not decode: every later member would be read from the
wrong bytes. Types the root never reaches stay harmless, and IDL comments separate tokens."""

import io
import struct

import pytest

pytest.importorskip("pyarrow")
from mcap.writer import Writer  # noqa: E402

import lorvex  # noqa: E402

CDR_HEADER = b"\x00\x01\x00\x00"
PAYLOAD = CDR_HEADER + struct.pack("<ii", 7, 9)

REFUSED = [
    ("ros2msg", b"pkg/Unknown x\nint32 y", "p/msg/T",
     "field 'x' of 'p/msg/T' has type 'pkg/Unknown', which the schema does not define"),
    ("ros2msg", b"int33 a\nint32 b", "p/msg/T",
     "field 'a' of 'p/msg/T' has type 'int33', which the schema does not define"),
    ("ros2msg", b"invalid", "p/msg/T",
     "line 'invalid' of 'p/msg/T' declares no field: a type and a name are expected"),
    ("ros1msg", b"int32 a\npkg/Missing[] m\nint32 b", "p/T",
     "field 'm' of 'p/T' has type 'pkg/Missing[]', which the schema does not define"),
    # The root's own type, named inside its definition.
    ("ros2msg", b"int32 a\np/A self", "p/msg/A",
     "field 'self' of 'p/msg/A' has type 'p/A', which contains itself"),
    # The root's own type in a sequence: finite, but a definition cannot name its own type.
    ("ros2msg", b"int32 x\np/msg/T[] children", "p/msg/T",
     "field 'children' of 'p/msg/T' has type 'p/msg/T[]', which refers back to the root type"),
    # A nested type that holds itself (through a fixed array) two levels down.
    ("ros2msg", b"p/B b\n====\nMSG: p/B\nint32 v\np/C[2] c\n====\nMSG: p/C\np/B back", "p/msg/A",
     "field 'back' of 'p/C' has type 'p/B', which contains itself"),
    # A member unresolved inside a nested struct.
    ("ros2msg", b"int32 a\np/B b\n====\nMSG: p/B\nfoo/Bar x", "p/msg/A",
     "field 'x' of 'p/B' has type 'foo/Bar', which the schema does not define"),
    ("omgidl", b"module p { struct T { p::Unknown x; long y; }; };", "p/T",
     "field 'x' of 'p::T' has type 'p::Unknown', which the schema does not define"),
    ("omgidl", b"struct T { map<long, long> m; long y; };", "T",
     "field 'm' of 'T' has type 'map<long, long>', which the schema does not define"),
    ("omgidl", b"struct B; struct T { B b; }; struct B { long v; T t; };", "T",
     "field 't' of 'B' has type 'T', which contains itself"),
]


@pytest.mark.parametrize("encoding,schema,name,text", REFUSED)
def test_codec_refuses_structs_that_lost_a_member(encoding, schema, name, text):
    message_encoding = "ros1" if encoding == "ros1msg" else "cdr"
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.RosCdrCodec(encoding, message_encoding, schema, name)
    assert info.value.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert str(info.value) == ("unsupported_encoding: schema parse failed: Decode error: " + text)


def one_message_file(encoding, schema, name, payload):
    out = io.BytesIO()
    writer = Writer(out)
    writer.start("", "lorvex-tests")
    schema_id = writer.register_schema(name, encoding, schema)
    message_encoding = "ros1" if encoding == "ros1msg" else "cdr"
    channel = writer.register_channel("/t", message_encoding, schema_id)
    writer.add_message(channel, 1, payload, 1)
    writer.finish()
    return out.getvalue()


@pytest.mark.parametrize("encoding,schema,name,text", [REFUSED[0], REFUSED[3], REFUSED[7]])
def test_cursor_refuses_structs_that_lost_a_member_at_open(encoding, schema, name, text):
    data = one_message_file(encoding, schema, name, PAYLOAD)
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.open_mcap_file(lambda offset, length: data[offset:offset + length], len(data),
                              timestamp=lorvex.TimestampSource("message_log_time"),
                              channel=lorvex.TopicName("/t"))
    assert info.value.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert text in str(info.value)


# Fields that are not fields (comments, blank lines, constants, separators) and types the root
# never reaches change nothing. A type holding itself through a sequence is finite; Arrow columns
# cannot nest without end, so only the codec reads it.
HARMLESS = [
    ("ros2msg", b"# a comment\n\nint32 K=3\nint32 x\nint32 y\n---\n", "p/msg/T", True),
    ("ros2msg", b"int32 x\nint32 y\n====\nMSG: p/Unused\nfoo/Missing z", "p/msg/T", True),
    ("ros2msg", b"int32 x\nint32 y\np/B[] kids\n====\nMSG: p/B\np/B[] kids", "p/msg/T",
     False),
    ("omgidl", b"struct Unused { foo::Missing z; }; struct T { long x; long y; };", "T", True),
]


@pytest.mark.parametrize("encoding,schema,name,columns", HARMLESS)
def test_unreachable_or_non_field_lines_still_decode(encoding, schema, name, columns):
    codec = lorvex.RosCdrCodec(encoding, "cdr", schema, name)
    value = codec.decode(PAYLOAD + b"\0\0\0\0")
    assert (value["x"], value["y"]) == (7, 9)
    if not columns:
        return
    data = one_message_file(encoding, schema, name, PAYLOAD + b"\0\0\0\0")
    cursor = lorvex.open_mcap_file(lambda offset, length: data[offset:offset + length],
                                   len(data),
                                   timestamp=lorvex.TimestampSource("message_log_time"),
                                   channel=lorvex.TopicName("/t"))
    row = cursor.to_record_batch_reader().read_all().to_pylist()[0]
    assert (row["x"], row["y"]) == (7, 9)


@pytest.mark.parametrize(
    "idl",
    [
        b"struct T { long/* between */x; long y; };",
        b"struct T { long// to the line end\nx; long y; };",
        b"struct/**/T/**/{/**/long x;/**/long/**/y;/**/};",
        b"struct T { @default(/* c */ 5) long x; long y; };",
        b"struct T {\n/* two\nlines */ long x; long y; };",
    ],
)
def test_idl_comments_separate_tokens(idl):
    codec = lorvex.RosCdrCodec("omgidl", "cdr", idl, "T")
    assert codec.decode(PAYLOAD) == {"x": 7, "y": 9}


def test_idl_errors_keep_their_lines_after_block_comments():
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.RosCdrCodec("omgidl", "cdr", b"/* one\ntwo\n*/ struct T { long x }", "T")
    assert "IDL parse error: line 3, column " in str(info.value)
