"""OMG IDL schemas through RosCdrCodec, against pycdr2 (Cyclone DDS's standalone IDL/CDR
encoder): each IDL text below describes the same type as a pycdr2 class, pycdr2 serialises a
value, and lorvex must decode the bytes to what pycdr2 itself reads back.

What pycdr2 writes: XCDR1 as CDR_LE/CDR_BE (0x0001/0x0000) for final types only (appendable,
mutable and optional members it writes in XCDR2 alone, so XCDR1 parameter lists and optional
member headers are covered by the core tests instead); XCDR2 as CDR2 (0x0006/0x0007) for final, D_CDR2
(0x0008/0x0009) for appendable and PL_CDR2 (0x000a/0x000b) for mutable root types, with DHEADERs
and EMHEADERs inside.
"""

import array
import dataclasses
import logging
import struct
from enum import Enum
from typing import Optional

import pytest
from pycdr2 import IdlEnum, IdlStruct, IdlUnion
from pycdr2._support import Endianness
from pycdr2.annotations import (
    appendable,
    autoid,
    final,
    key,
    member_id,
    must_understand,
    mutable,
)
from pycdr2.types import (
    array as idl_array,
    bounded_str,
    case,
    default,
    float32,
    float64,
    int8,
    int16,
    int32,
    int64,
    sequence,
    typedef,
    uint8,
    uint16,
    uint32,
    uint64,
)

import lorvex

# ---- the types, once as pycdr2 classes and once as IDL text ----------------------------------

IDL = b"""
// One schema for every type below, as a channel would carry it.
#include "builtin.idl"
module demo {
  enum Color { RED, GREEN, BLUE };
  enum Mode { OFF, ON, AUTO };
  typedef double Vec3[3];
  typedef sequence<short, 5> Shorts;

  @final struct Basics {
    Vec3 vec;                     /* 8-byte members first: see test_xcdr2_aligns_8_byte_values */
    int64 big;
    unsigned long long ubig;
    @key long id;
    octet u8;
    int8 i8;
    short i16;
    unsigned short u16;
    unsigned long u32;
    boolean flag;
    float f;
    Color color;
    string name;
    string<8> label;
    long grid[2][3];
    Shorts seq;
    sequence<long, 4> bseq;
    uint8 octets[3];
  };

  @final union IntU switch (long) {
    case 1: case 2: short small;
    case -0x10: string text;
    default: long other;
  };
  @final union EnumU switch (Mode) {
    case Mode::ON: long level;
    case demo::Mode::AUTO: string name;
  };
  @final union BoolU switch (boolean) {
    case TRUE: float yes;
  };
  @final struct Unions { IntU i; EnumU e; BoolU b; };

  @appendable struct Inner { long a; string s; };
  @appendable union AppU switch (int8) { case 3: Inner inner; default: unsigned short code; };
  @final struct Nested { Inner inner; AppU u; short tail; };

  @final struct Opt { @optional long a; @optional string b; short c; };

  @mutable struct Mut {
    int8 b;
    @must_understand short h;
    @id(20) long i;
    long long l;
    string s;
    Inner inner;
    sequence<octet> octets;
    sequence<long> ints;
    sequence<long long> longs;
    sequence<short> shorts;
    @optional long maybe;
    @optional string absent;
  };

  @mutable @autoid(HASH) struct Hashed { long a; long b; };
};
"""


class Color(IdlEnum, typename="demo::Color"):
    RED = 0
    GREEN = 1
    BLUE = 2


class Mode(IdlEnum, typename="demo::Mode"):
    OFF = 0
    ON = 1
    AUTO = 2


Vec3 = typedef["demo::Vec3", idl_array[float64, 3]]
Shorts = typedef["demo::Shorts", sequence[int16, 5]]


@dataclasses.dataclass
@final
class Basics(IdlStruct, typename="demo::Basics"):
    vec: Vec3
    big: int64
    ubig: uint64
    id: int32
    u8: uint8
    i8: int8
    i16: int16
    u16: uint16
    u32: uint32
    flag: bool
    f: float32
    color: Color
    name: str
    label: bounded_str[8]
    grid: idl_array[idl_array[int32, 3], 2]
    seq: Shorts
    bseq: sequence[int32, 4]
    octets: idl_array[uint8, 3]
    key("id")


@final
class IntU(IdlUnion, discriminator=int32, typename="demo::IntU"):
    small: case[[1, 2], int16]
    text: case[-16, str]
    other: default[int32]


@final
class EnumU(IdlUnion, discriminator=Mode, typename="demo::EnumU"):
    level: case[Mode.ON, int32]
    name: case[Mode.AUTO, str]


@final
class BoolU(IdlUnion, discriminator=bool, typename="demo::BoolU"):
    yes: case[True, float32]


@dataclasses.dataclass
@final
class Unions(IdlStruct, typename="demo::Unions"):
    i: IntU
    e: EnumU
    b: BoolU


@dataclasses.dataclass
@appendable
class Inner(IdlStruct, typename="demo::Inner"):
    a: int32
    s: str


@appendable
class AppU(IdlUnion, discriminator=int8, typename="demo::AppU"):
    inner: case[3, Inner]
    code: default[uint16]


@dataclasses.dataclass
@final
class Nested(IdlStruct, typename="demo::Nested"):
    inner: Inner
    u: AppU
    tail: int16


@dataclasses.dataclass
@final
class Opt(IdlStruct, typename="demo::Opt"):
    a: Optional[int32]
    b: Optional[str]
    c: int16


@dataclasses.dataclass
@mutable
class Mut(IdlStruct, typename="demo::Mut"):
    b: int8
    h: int16
    i: int32
    l: int64  # noqa: E741
    s: str
    inner: Inner
    octets: sequence[uint8]
    ints: sequence[int32]
    longs: sequence[int64]
    shorts: sequence[int16]
    maybe: Optional[int32]
    absent: Optional[str]
    must_understand("h")
    member_id("i", 20)


@dataclasses.dataclass
@mutable
@autoid("hash")
class Hashed(IdlStruct, typename="demo::Hashed"):
    a: int32
    b: int32


# ---- helpers ----------------------------------------------------------------------------------

def codec(name, schema=IDL, encoding="omgidl"):
    return lorvex.RosCdrCodec(encoding, "cdr", schema, name)


def plain(value):
    """lorvex values with numeric arrays as lists."""
    if isinstance(value, array.array):
        return value.tolist()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def expected(value):
    """A pycdr2 value in the shape lorvex delivers: structs and unions as dicts (a union as its
    discriminator and the selected arm), enums as their numbers, absent optionals left out."""
    if isinstance(value, IdlUnion):
        discriminator, arm_value = value.get()
        out = {"$discriminator": expected(discriminator)}
        arm = value._IdlUnion__active
        if arm is not None and arm_value is not None:
            out[arm] = expected(arm_value)
        return out
    if isinstance(value, IdlStruct):
        return {
            f.name: expected(getattr(value, f.name))
            for f in dataclasses.fields(value)
            if getattr(value, f.name) is not None
        }
    if isinstance(value, Enum):
        return value.value
    if isinstance(value, (list, tuple)):
        return [expected(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    return value


def round_trip(value, name, version_2, endianness=Endianness.Little):
    data = value.serialize(use_version_2=version_2, endianness=endianness)
    reread = type(value).deserialize(data)
    return data, plain(codec(name).decode(data)), expected(reread)


ENCODINGS = [
    pytest.param(False, Endianness.Little, id="xcdr1-le"),
    pytest.param(False, Endianness.Big, id="xcdr1-be"),
    pytest.param(True, Endianness.Little, id="xcdr2-le"),
    pytest.param(True, Endianness.Big, id="xcdr2-be"),
]


def basics(**changes):
    fields = dict(
        vec=[1.5, -2.25, 1e300], big=-(2**63), ubig=2**64 - 1, id=-7, u8=255, i8=-128,
        i16=-32768, u16=65535, u32=2**32 - 1, flag=True, f=0.5, color=Color.BLUE,
        name="héllo wörld", label="eight ch", grid=[[1, 2, 3], [-4, -5, -6]], seq=[1, -2, 3],
        bseq=[10, 20, 30, 40], octets=bytearray(b"\x00\x7f\xff"),
    )
    fields.update(changes)
    return Basics(**fields)


# ---- round trips --------------------------------------------------------------------------------

@pytest.mark.parametrize("version_2,endianness", ENCODINGS)
@pytest.mark.parametrize(
    "value",
    [
        basics(),
        basics(flag=False, name="", label="", seq=[], bseq=[], color=Color.RED),
    ],
    ids=["full", "empty-collections"],
)
def test_final_struct_of_every_basic_kind(value, version_2, endianness):
    data, got, want = round_trip(value, "demo/Basics", version_2, endianness)
    assert data[1] == (0x07 if version_2 else 0x01) - (endianness == Endianness.Big)
    assert got == want


@pytest.mark.parametrize("version_2,endianness", ENCODINGS)
@pytest.mark.parametrize(
    "value",
    [
        Unions(i=IntU(small=5), e=EnumU(level=-3), b=BoolU(yes=1.25)),
        Unions(i=IntU(discriminator=2, value=-1), e=EnumU(name="auto"), b=BoolU(discriminator=False, value=None)),
        Unions(i=IntU(text="minus sixteen"), e=EnumU(discriminator=Mode.OFF, value=None),
               b=BoolU(yes=0.0)),
        Unions(i=IntU(other=99), e=EnumU(level=0), b=BoolU(yes=-3.5)),
        Unions(i=IntU(discriminator=7, value=123), e=EnumU(level=1), b=BoolU(discriminator=False, value=None)),
    ],
    ids=["first-labels", "second-label", "negative-label-and-no-arm", "default", "default-by-value"],
)
def test_unions_with_integer_enum_and_boolean_discriminators(value, version_2, endianness):
    _, got, want = round_trip(value, "demo/Unions", version_2, endianness)
    assert got == want


@pytest.mark.parametrize("version_2,endianness", ENCODINGS[2:])
@pytest.mark.parametrize(
    "value",
    [
        Nested(inner=Inner(a=1, s="in"), u=AppU(inner=Inner(a=-2, s="arm")), tail=-9),
        Nested(inner=Inner(a=0, s=""), u=AppU(code=65535), tail=3),
    ],
    ids=["struct-arm", "default-arm"],
)
def test_appendable_structs_and_unions(value, version_2, endianness):
    data, got, want = round_trip(value, "demo/Nested", version_2, endianness)
    assert got == want


@pytest.mark.parametrize("endianness", [Endianness.Little, Endianness.Big], ids=["le", "be"])
@pytest.mark.parametrize(
    "value",
    [Opt(a=5, b="here", c=1), Opt(a=None, b=None, c=2), Opt(a=None, b="only b", c=3)],
    ids=["present", "absent", "mixed"],
)
def test_optional_members_in_xcdr2(value, endianness):
    _, got, want = round_trip(value, "demo/Opt", True, endianness)
    assert got == want


def mutable_value(**changes):
    fields = dict(
        b=-1, h=-300, i=70000, l=-(2**40), s="text", inner=Inner(a=4, s="nested"),
        octets=[0, 1, 255], ints=[1, -1, 2**31 - 1], longs=[2**62, -5], shorts=[7, -7, 300],
        maybe=42, absent=None,
    )
    fields.update(changes)
    return Mut(**fields)


def split_members(data):
    """The EMHEADERs and member bytes (NEXTINT included) of a PL_CDR2 root."""
    body = data[4:]
    fmt = "<I" if data[1] & 1 else ">I"
    (size,) = struct.unpack_from(fmt, body, 0)
    at, end, members = 4, 4 + size, []
    while at < end:
        at += -at % 4
        (header,) = struct.unpack_from(fmt, body, at)
        at += 4
        code = (header >> 28) & 7
        if code < 4:
            length = 1 << code
        else:
            (nextint,) = struct.unpack_from(fmt, body, at)
            length = 4 + nextint * {4: 1, 5: 1, 6: 4, 7: 8}[code]
        members.append((header, body[at:at + length]))
        at += length
    return members


def join_members(members, data):
    fmt = "<I" if data[1] & 1 else ">I"
    out = b""
    for header, raw in members:
        out += b"\0" * (-len(out) % 4) + struct.pack(fmt, header) + raw
    return data[:4] + struct.pack(fmt, len(out)) + out


@pytest.mark.parametrize("endianness", [Endianness.Little, Endianness.Big], ids=["le", "be"])
def test_mutable_struct_with_every_length_code(endianness):
    value = mutable_value()
    data, got, want = round_trip(value, "demo/Mut", True, endianness)
    assert data[1] == (0x0B if endianness == Endianness.Little else 0x0A)
    headers = [h for h, _ in split_members(data)]
    assert sorted({(h >> 28) & 7 for h in headers}) == list(range(8))
    assert any(h >> 31 for h in headers)  # must_understand on h
    assert [h & 0x0FFFFFFF for h in headers] == [0, 1, 20, 21, 22, 23, 24, 25, 26, 27, 28]
    assert got == want


def test_mutable_members_in_any_order_and_unknown_ids_ignored():
    value = mutable_value(absent="now present")
    data = value.serialize(use_version_2=True, endianness=Endianness.Little)
    members = split_members(data)
    want = plain(codec("demo/Mut").decode(data))
    assert want == expected(value)

    reversed_data = join_members(list(reversed(members)), data)
    got = plain(codec("demo/Mut").decode(reversed_data))
    assert got == want and list(got) == list(reversed(list(want)))

    unknown = [
        (0x0000_0063 | (2 << 28), struct.pack("<i", 5)),                 # id 99, LC 2
        (0x8000_0064 | (4 << 28), struct.pack("<I", 3) + b"abc"),        # id 100, must understand
        (0x0FFF_FFFF | (3 << 28), b"\xff" * 8),                          # largest id, LC 3
    ]
    mixed = join_members(unknown[:1] + members[:3] + unknown[1:] + members[3:], data)
    assert plain(codec("demo/Mut").decode(mixed)) == want


def test_truncated_mutable_members_are_skipped(caplog):
    value = mutable_value()
    data = value.serialize(use_version_2=True, endianness=Endianness.Little)
    members = split_members(data)
    ids = [h & 0x0FFFFFFF for h, _ in members]
    # The string member (id 22) holds 8 bytes but its length word asks for 100; the sequence of
    # shorts (id 27) holds 6 bytes but counts 5 elements.
    at_s, at_shorts = ids.index(22), ids.index(27)
    members[at_s] = (members[at_s][0], struct.pack("<II", 8, 100) + b"abcd")
    members[at_shorts] = (members[at_shorts][0], struct.pack("<II", 6, 5) + b"\1\0")
    logging.getLogger("dravik").setLevel(logging.DEBUG)
    with caplog.at_level(logging.DEBUG, logger="dravik"):
        got = plain(codec("demo/Mut").decode(join_members(members, data)))
    want = expected(value)
    del want["s"], want["shorts"]
    assert got == want
    skipped = [r.getMessage() for r in caplog.records if r.name == "dravik.decode.wire.cdr"]
    assert len(skipped) == 2
    assert skipped[0].startswith("skipping member id=22: Decode error: unexpected EOF")


def test_hashed_member_ids_are_refused():
    data = Hashed(a=1, b=2).serialize(use_version_2=True)
    with pytest.raises(lorvex.UnsupportedMessage) as info:
        codec("demo/Hashed").decode(data)
    assert "@autoid(HASH)" in str(info.value)
    assert info.value.code == lorvex.ErrorCode.UNSUPPORTED_MATERIALIZATION


def test_xcdr2_sequences_of_strings():
    @dataclasses.dataclass
    @final
    class Names(IdlStruct, typename="demo::Names"):
        names: sequence[str]

    schema = b"module demo { @final struct Names { sequence<string> names; }; };"
    data = Names(names=["a", "bc"]).serialize(use_version_2=True)
    assert codec("demo/Names", schema).decode(data) == {"names": ["a", "bc"]}


def test_xcdr2_aligns_8_byte_values():
    @dataclasses.dataclass
    @final
    class Pair(IdlStruct, typename="demo::Pair"):
        x: int32
        d: float64

    schema = b"module demo { @final struct Pair { long x; double d; }; };"
    data = Pair(x=1, d=2.5).serialize(use_version_2=True)
    assert codec("demo/Pair", schema).decode(data) == {"x": 1, "d": 2.5}


# ---- schema handling --------------------------------------------------------------------------

def test_ros2idl_files_decode_like_their_concatenation():
    outer = (b"module pkg { module msg {\n"
             b"#include \"pkg/msg/Inner.idl\"\n"
             b"  @final struct Outer { pkg::msg::Inner inner; sequence<double> values; };\n"
             b"}; };\n")
    inner = b"module pkg { module msg { @final struct Inner { @key long id; string tag; }; }; };\n"
    joined = (b"IDL: pkg/msg/Outer\n" + outer + b"=" * 80 + b"\nIDL: pkg/msg/Inner\n" + inner)
    payload = (b"\x00\x01\x00\x00" + struct.pack("<iI", 7, 3) + b"ab\0" + b"\0"
               + struct.pack("<I", 2) + struct.pack("<dd", 0.5, -1.0))
    want = {"inner": {"id": 7, "tag": "ab"}, "values": [0.5, -1.0]}
    assert plain(codec("pkg/msg/Outer", joined, "ros2idl").decode(payload)) == want
    assert plain(codec("pkg/msg/Outer", outer + inner, "omgidl").decode(payload)) == want


def test_unresolved_member_warning_reaches_logging(caplog):
    logging.getLogger("dravik").setLevel(logging.DEBUG)
    with caplog.at_level(logging.DEBUG, logger="dravik"):
        # The member's bytes would still be in every payload, so the struct cannot be read.
        with pytest.raises(lorvex.CodecError, match="field 'gone' of 'S' has type 'Missing'"):
            codec("S", b"struct S { Missing gone; @final long kept; };")
        # A struct the root never reaches may lose members freely.
        c = codec("S", b"struct U { Missing gone; }; struct S { @final long kept; };")
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records
               if r.name.startswith("dravik.decode.schema")]
    assert records == [("dravik.decode.schema.idl", logging.WARNING,
                        "IDL: skipping unresolved member 'gone' in 'S'")]
    assert c.decode(b"\x00\x01\x00\x00" + struct.pack("<i", 3)) == {"kept": 3}


@pytest.mark.parametrize(
    "schema,name,text",
    [
        (b"struct S { long a; ", "S", "IDL parse error: line 1, column 20: expected '}'"),
        (b"union U { case 1: long a; };", "U", "IDL parse error: line 1, column 9: expected "
                                              "'switch' after the union name"),
        (b"\x00garbage", "S", "IDL parse error: line 1, column 1: unexpected character"),
        (b"struct S { long a; };", "pkg/T", "IDL root type 'pkg::T' not found"),
        (b"struct S { string s; }; \xc3", "S", "IDL schema not UTF-8"),
    ],
)
def test_schema_failures(schema, name, text):
    with pytest.raises(lorvex.CodecError) as info:
        codec(name, schema)
    assert info.value.code == lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert str(info.value).startswith("unsupported_encoding: schema parse failed: Decode error: "
                                      + text)


@pytest.mark.parametrize(
    "idl,body",
    [
        ("struct M { sequence<sequence<short>> q; long after; };",
         struct.pack("<IIhhIh", 2, 2, 1, 2, 1, 3) + b"\0\0" + struct.pack("<i", 77)),
        ("struct M { sequence<long> a[2]; long after; };",
         struct.pack("<IiIiii", 1, 5, 2, 6, 7, 77)),
    ],
)
def test_fields_after_unselected_nested_collections(idl, body):
    codec = lorvex.RosCdrCodec("omgidl", "cdr", idl.encode(), "M")
    payload = b"\0\1\0\0" + body
    assert codec.decode(payload)["after"] == 77
    assert codec.decode_fields(payload, ["after"]) == {"after": 77}
