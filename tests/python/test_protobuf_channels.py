"""Protobuf channels read through lorvex.open, cross-checked against mcap-protobuf-support.

Schemas are compiled with protoc at test time; files are written by the mcap Protobuf writer (or
the plain mcap writer where a test needs a payload the schema does not describe). The spec'd
entry points, RosCdrCodec and open_mcap_file, must keep refusing protobuf."""

import math
import shutil
import subprocess
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
descriptor_pb2 = pytest.importorskip("google.protobuf.descriptor_pb2")
descriptor_pool = pytest.importorskip("google.protobuf.descriptor_pool")
message_factory = pytest.importorskip("google.protobuf.message_factory")
mcap_protobuf_writer = pytest.importorskip("mcap_protobuf.writer")
mcap_protobuf_decoder = pytest.importorskip("mcap_protobuf.decoder")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import Writer as RawWriter  # noqa: E402

import lorvex  # noqa: E402

PROTOC = shutil.which("protoc")
pytestmark = pytest.mark.skipif(PROTOC is None, reason="protoc is not installed")

TEST_PROTO = """
syntax = "proto3";
package lvtest;
import "google/protobuf/timestamp.proto";
import "google/protobuf/duration.proto";

enum Mode { MODE_ZERO = 0; MODE_ONE = 1; MODE_NEG = -3; }
message Inner { double x = 1; string label = 2; }
message Scalars {
  int32 i32 = 1; int64 i64 = 2; uint32 u32 = 3; uint64 u64 = 4;
  sint32 s32 = 5; sint64 s64 = 6; fixed32 f32 = 7; fixed64 f64 = 8;
  sfixed32 sf32 = 9; sfixed64 sf64 = 10; float fl = 11; double db = 12;
  bool b = 13; string s = 14; bytes by = 15; Mode mode = 16;
}
message Everything {
  Scalars scalars = 1;
  repeated int32 packed_i32 = 2;
  repeated sint64 unpacked_s64 = 3 [packed = false];
  repeated double packed_d = 4;
  repeated fixed32 unpacked_f32 = 5 [packed = false];
  repeated bool flags = 6;
  repeated string names = 7;
  repeated Inner inners = 8;
  map<string, int32> counts = 9;
  map<int64, Inner> by_id = 10;
  oneof choice { int32 choice_int = 11; string choice_text = 12; Inner choice_inner = 13; }
  optional int32 maybe = 14;
  google.protobuf.Timestamp stamp = 15;
  google.protobuf.Duration span = 16;
  repeated Mode modes = 17;
  repeated uint64 unpacked_u64 = 18 [packed = false];
  uint32 far_number = 100000;
}
message Tree { int32 value = 1; repeated Tree children = 2; Tree left = 3; }
"""

LEGACY_PROTO = """
syntax = "proto2";
package lvlegacy;
message Sub { optional double v = 1; }
message Legacy {
  optional int32 a = 1;
  optional string b = 2 [default = "fallback"];
  required int64 c = 3;
  repeated int32 d = 4;
  optional Sub sub = 5;
  repeated sint32 e = 6 [packed = true];
}
"""

OLD_POSE = """
syntax = "proto3";
package lvpose;
message Pose { double x = 1; double y = 2; }
"""

NEW_POSE = """
syntax = "proto3";
package lvpose;
message Extra { string note = 1; }
message Pose {
  double x = 1; double y = 2;
  string note = 3; repeated int64 ids = 4; Extra extra = 5; fixed64 f64 = 6; fixed32 f32 = 7;
  sint32 z = 8;
}
"""


def compile_proto(tmp_path, name, text):
    """(FileDescriptorSet bytes, pool) for one .proto text and its imports."""
    folder = tmp_path / name.replace(".proto", "")
    folder.mkdir(exist_ok=True)
    (folder / name).write_text(text)
    out = folder / "set.desc"
    includes = [f"-I{folder}"] + (["-I/usr/include"] if Path("/usr/include/google").exists() else [])
    subprocess.run([PROTOC, *includes, "--include_imports", f"--descriptor_set_out={out}", name],
                   check=True, cwd=folder)
    data = out.read_bytes()
    pool = descriptor_pool.DescriptorPool()
    for proto in descriptor_pb2.FileDescriptorSet.FromString(data).file:
        pool.Add(proto)
    return data, pool


def message_class(pool, full_name):
    desc = pool.FindMessageTypeByName(full_name)
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)


@pytest.fixture(scope="module")
def protos(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("protos")
    return {name: compile_proto(tmp, name + ".proto", text)
            for name, text in [("lvtest", TEST_PROTO), ("lvlegacy", LEGACY_PROTO),
                               ("old_pose", OLD_POSE), ("new_pose", NEW_POSE)]}


def write_protobuf(path, messages, topic="/t"):
    with open(path, "wb") as f, mcap_protobuf_writer.Writer(f) as writer:
        for i, m in enumerate(messages):
            writer.write_message(topic=topic, message=m, log_time=i, publish_time=i)


def write_raw(path, schema_name, schema_data, payloads, topic="/t"):
    with open(path, "wb") as f:
        writer = RawWriter(f)
        writer.start()
        schema_id = writer.register_schema(name=schema_name, encoding="protobuf", data=schema_data)
        channel_id = writer.register_channel(topic=topic, message_encoding="protobuf",
                                             schema_id=schema_id)
        for i, payload in enumerate(payloads):
            writer.add_message(channel_id=channel_id, log_time=i, data=payload, publish_time=i)
        writer.finish()


def is_repeated(field):
    flag = getattr(field, "is_repeated", None)  # newer protobuf releases drop `label`
    if flag is not None:
        return flag() if callable(flag) else flag
    return field.label == field.LABEL_REPEATED


def row_of(message):
    """The row the mapping promises for a decoded protobuf message."""
    out = {}
    for field in message.DESCRIPTOR.fields:
        value = getattr(message, field.name)
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            value_field = field.message_type.fields_by_name["value"]
            out[field.name] = sorted(({"key": k, "value": value_of(value_field, v)}
                                      for k, v in value.items()), key=lambda e: e["key"])
        elif is_repeated(field):
            out[field.name] = [value_of(field, v) for v in value]
        elif field.has_presence and not message.HasField(field.name):
            out[field.name] = None
        else:
            out[field.name] = value_of(field, value)
    return out


def value_of(field, value):
    if field.message_type is not None:
        return row_of(value)
    return value


def reference_rows(path, topic="/t"):
    with open(path, "rb") as f:
        reader = make_reader(f, decoder_factories=[mcap_protobuf_decoder.DecoderFactory()])
        return [row_of(m) for _, _, _, m in reader.iter_decoded_messages(topics=[topic])]


def lorvex_rows(path, topic="/t", **kwargs):
    """Every batch validated in full; the rows without the index columns, maps sorted by key."""
    with lorvex.open(str(path)) as f:
        with f.read(topic, **kwargs) as cursor:
            batches = list(cursor)
    rows = []
    for batch in batches:
        batch.validate(full=True)
        rows.extend(batch.to_pylist())
    for row in rows:
        row.pop("_row", None)
        row.pop("_time", None)
    return rows


def sort_maps(rows, names):
    for row in rows:
        for name in names:
            if row.get(name) is not None:
                row[name] = sorted(row[name], key=lambda e: e["key"])
    return rows


def everything_messages(pool):
    Everything = message_class(pool, "lvtest.Everything")
    Scalars = message_class(pool, "lvtest.Scalars")
    Inner = message_class(pool, "lvtest.Inner")
    low = Scalars(i32=-2**31, i64=-2**63, u32=0, u64=0, s32=-2**31, s64=-2**63, f32=0, f64=0,
                  sf32=-2**31, sf64=-2**63, fl=-3.4028234663852886e38, db=-1.7976931348623157e308,
                  b=False, s="", by=b"", mode=-3)
    high = Scalars(i32=2**31 - 1, i64=2**63 - 1, u32=2**32 - 1, u64=2**64 - 1, s32=2**31 - 1,
                   s64=2**63 - 1, f32=2**32 - 1, f64=2**64 - 1, sf32=2**31 - 1, sf64=2**63 - 1,
                   fl=math.inf, db=5e-324, b=True, s="h\u00e9llo \u2713", by=b"\x00\xff\x80",
                   mode=1)
    minus_one = Scalars(i32=-1, i64=-1, s32=-1, s64=-1, mode=-3)
    full = Everything(
        scalars=high,
        packed_i32=[-1, 0, 2**31 - 1, -2**31], unpacked_s64=[-2**63, -1, 0, 2**63 - 1],
        packed_d=[0.5, -2.25], unpacked_f32=[1, 2**32 - 1], flags=[True, False, True],
        names=["a", "", "\u00fc"], inners=[Inner(x=1.5, label="one"), Inner()],
        counts={"a": 1, "b": -2}, by_id={-5: Inner(x=3), 7: Inner(label="seven")},
        choice_inner=Inner(x=9, label="nine"), maybe=0, modes=[0, 1, -3],
        unpacked_u64=[2**64 - 1, 0], far_number=77)
    full.stamp.seconds, full.stamp.nanos = 1_700_000_000, 123_456_789
    full.span.seconds, full.span.nanos = -5, -500
    return [
        full,
        Everything(scalars=low, choice_int=0, packed_i32=[5]),
        Everything(scalars=minus_one, choice_text="text", maybe=-7),
        Everything(),  # everything absent: defaults, nulls and empty lists
    ]


def test_everything_matches_the_reference_decoder(protos, tmp_path):
    _, pool = protos["lvtest"]
    path = tmp_path / "everything.mcap"
    write_protobuf(path, everything_messages(pool))
    ours = sort_maps(lorvex_rows(path), ["counts", "by_id"])
    assert ours == reference_rows(path)
    # Presence as promised, whatever the reference says: absent members with presence are null,
    # the others their defaults.
    empty = ours[-1]
    assert empty["scalars"] is None and empty["stamp"] is None and empty["maybe"] is None
    assert empty["choice_int"] is None and empty["choice_text"] is None
    assert empty["packed_i32"] == [] and empty["counts"] == [] and empty["far_number"] == 0
    assert ours[0]["maybe"] == 0 and ours[1]["choice_int"] == 0


def test_arrow_types_follow_the_mapping(protos, tmp_path):
    _, pool = protos["lvtest"]
    path = tmp_path / "types.mcap"
    write_protobuf(path, everything_messages(pool)[:1])
    with lorvex.open(str(path)) as f:
        schema = f.schema("/t")
    scalars = schema.field("scalars").type
    expected = {"i32": pa.int32(), "i64": pa.int64(), "u32": pa.uint32(), "u64": pa.uint64(),
                "s32": pa.int32(), "s64": pa.int64(), "f32": pa.uint32(), "f64": pa.uint64(),
                "sf32": pa.int32(), "sf64": pa.int64(), "fl": pa.float32(), "db": pa.float64(),
                "b": pa.bool_(), "s": pa.utf8(), "by": pa.binary(), "mode": pa.int32()}
    assert {scalars.field(i).name: scalars.field(i).type for i in range(scalars.num_fields)} == \
        expected
    assert schema.field("packed_i32").type == pa.list_(pa.field("item", pa.int32()))
    assert schema.field("counts").type == pa.list_(pa.field("item", pa.struct(
        [("key", pa.utf8()), ("value", pa.int32())])))
    assert schema.field("stamp").type == pa.struct([("seconds", pa.int64()),
                                                    ("nanos", pa.int32())])


def test_timestamp_member_is_a_schema_field_timestamp(protos, tmp_path):
    _, pool = protos["lvtest"]
    path = tmp_path / "stamped.mcap"
    write_protobuf(path, everything_messages(pool))
    with lorvex.open(str(path)) as f:
        table = f.read_table("/t", timestamp="stamp", columns=["maybe"])
    assert table.column("_time").to_pylist() == [1_700_000_000_123_456_789, None, None, None]


def test_proto2_presence_and_required(protos, tmp_path):
    _, pool = protos["lvlegacy"]
    Legacy = message_class(pool, "lvlegacy.Legacy")
    Sub = message_class(pool, "lvlegacy.Sub")
    messages = [Legacy(a=0, b="set", c=-1, d=[1, 2], sub=Sub(v=2.5), e=[-1, 1]),
                Legacy(c=3), Legacy(c=0, sub=Sub())]
    path = tmp_path / "legacy.mcap"
    write_protobuf(path, messages)
    ours = lorvex_rows(path)
    assert ours == reference_rows(path)
    # Absent proto2 optionals are null, not their declared default.
    assert ours[1]["b"] is None and ours[1]["a"] is None and ours[1]["sub"] is None
    assert ours[2]["sub"] == {"v": None}


def test_unknown_fields_from_a_newer_writer_are_skipped(protos, tmp_path):
    old_data, old_pool = protos["old_pose"]
    _, new_pool = protos["new_pose"]
    NewPose = message_class(new_pool, "lvpose.Pose")
    Extra = message_class(new_pool, "lvpose.Extra")
    payloads = [NewPose(x=1, y=2, note="n", ids=[1, -1], extra=Extra(note="e"), f64=9, f32=8,
                        z=-4).SerializeToString(),
                NewPose(y=-3).SerializeToString()]
    path = tmp_path / "newer.mcap"
    write_raw(path, "lvpose.Pose", old_data, payloads)
    assert lorvex_rows(path) == reference_rows(path) == [{"x": 1.0, "y": 2.0},
                                                         {"x": 0.0, "y": -3.0}]


def test_a_message_field_that_occurs_again_is_merged(protos, tmp_path):
    """Protobuf merges a non-repeated message field met twice (as when two serialized messages
    are concatenated): later members override earlier ones, repeated members extend them."""
    data, pool = protos["lvtest"]
    Everything = message_class(pool, "lvtest.Everything")
    Scalars = message_class(pool, "lvtest.Scalars")
    Inner = message_class(pool, "lvtest.Inner")
    first = Everything(scalars=Scalars(i32=1, s="a"), choice_inner=Inner(x=1.5), packed_i32=[1])
    first.stamp.seconds = 5
    second = Everything(scalars=Scalars(s="b", db=2.5), choice_inner=Inner(label="l"))
    second.stamp.nanos = 7
    payloads = [first.SerializeToString() + second.SerializeToString(),
                first.SerializeToString() * 3]
    path = tmp_path / "merged.mcap"
    write_raw(path, "lvtest.Everything", data, payloads)
    rows = lorvex_rows(path)
    assert rows == sort_maps(reference_rows(path), ["counts", "by_id"])
    assert rows[0]["scalars"]["i32"] == 1 and rows[0]["scalars"]["s"] == "b"
    assert rows[0]["stamp"] == {"seconds": 5, "nanos": 7}
    assert rows[0]["choice_inner"] == {"x": 1.5, "label": "l"}


def test_a_map_key_met_again_keeps_its_last_value(protos, tmp_path):
    """Concatenated messages repeat map keys: one entry per key, in the order keys first occur,
    with the value of the key's last entry (the reference decoder agrees on the values)."""
    data, pool = protos["lvtest"]
    Everything = message_class(pool, "lvtest.Everything")
    Inner = message_class(pool, "lvtest.Inner")
    parts = [Everything(counts={"b": 1}, by_id={7: Inner(x=1.5)}),
             Everything(counts={"a": 2}, by_id={-5: Inner(x=2)}),
             Everything(counts={"b": 3}, by_id={7: Inner(label="l")}),
             Everything(counts={"b": 4})]
    path = tmp_path / "maps.mcap"
    write_raw(path, "lvtest.Everything", data, [b"".join(p.SerializeToString() for p in parts)])
    rows = lorvex_rows(path)
    assert rows[0]["counts"] == [{"key": "b", "value": 4}, {"key": "a", "value": 2}]
    assert [e["key"] for e in rows[0]["by_id"]] == [7, -5]
    assert sort_maps(rows, ["counts", "by_id"]) == sort_maps(reference_rows(path),
                                                             ["counts", "by_id"])


def test_the_oneof_member_met_last_is_the_one_set(protos, tmp_path):
    """Setting a oneof member clears the others, also across concatenated messages; a message
    member met again after another member starts over instead of merging the earlier bytes."""
    data, pool = protos["lvtest"]
    Everything = message_class(pool, "lvtest.Everything")
    Inner = message_class(pool, "lvtest.Inner")

    def wire(**kw):
        return Everything(**kw).SerializeToString()

    payloads = [
        wire(choice_int=5) + wire(choice_text="t"),
        wire(choice_text="t") + wire(choice_int=0),
        wire(choice_inner=Inner(x=1.5)) + wire(choice_int=2) + wire(choice_inner=Inner(label="l")),
        wire(choice_inner=Inner(x=1.5)) + wire(choice_inner=Inner(label="l")),
    ]
    path = tmp_path / "oneof.mcap"
    write_raw(path, "lvtest.Everything", data, payloads)
    rows = lorvex_rows(path, columns=["choice_int", "choice_text", "choice_inner"])
    expected = [{k: r[k] for k in ("choice_int", "choice_text", "choice_inner")}
                for r in reference_rows(path)]
    assert rows == expected
    assert [tuple(k for k, v in r.items() if v is not None) for r in rows] == [
        ("choice_text",), ("choice_int",), ("choice_inner",), ("choice_inner",)]
    assert rows[2]["choice_inner"] == {"x": 0.0, "label": "l"}
    assert rows[3]["choice_inner"] == {"x": 1.5, "label": "l"}


def test_recursion_is_cut_into_raw_bytes(protos, tmp_path):
    _, pool = protos["lvtest"]
    Tree = message_class(pool, "lvtest.Tree")
    deep = Tree(value=5, left=Tree(value=6))
    for value in (4, 3, 2, 1):
        deep = Tree(value=value, left=deep, children=[Tree(value=10 * value)])
    path = tmp_path / "tree.mcap"
    write_protobuf(path, [deep])
    (row,) = lorvex_rows(path)
    # Tree encloses Tree four times at most: at the fourth level, its Tree members are the nested
    # messages' bytes.
    at, source = row, deep
    for value in (1, 2, 3):
        assert at["value"] == value and at["children"][0]["value"] == 10 * value
        at, source = at["left"], source.left
    assert at["value"] == 4
    assert at["left"] == source.left.SerializeToString()
    assert at["children"] == [source.children[0].SerializeToString()]


def foxglove_messages():
    fox = pytest.importorskip("foxglove_schemas_protobuf")
    from foxglove_schemas_protobuf.CompressedImage_pb2 import CompressedImage
    from foxglove_schemas_protobuf.FrameTransform_pb2 import FrameTransform
    from foxglove_schemas_protobuf.LocationFix_pb2 import LocationFix
    from foxglove_schemas_protobuf.Log_pb2 import Log
    from foxglove_schemas_protobuf.PointCloud_pb2 import PointCloud
    from foxglove_schemas_protobuf.PoseInFrame_pb2 import PoseInFrame
    from foxglove_schemas_protobuf.SceneUpdate_pb2 import SceneUpdate

    assert fox is not None
    pose = PoseInFrame(frame_id="map")
    pose.timestamp.seconds, pose.timestamp.nanos = 12, 34
    pose.pose.position.x, pose.pose.orientation.w = 1.5, 1.0
    transform = FrameTransform(parent_frame_id="a", child_frame_id="b")
    transform.translation.z = -2
    cloud = PointCloud(frame_id="lidar", point_stride=12, data=bytes(range(24)))
    cloud.fields.add(name="x", offset=0, type=7)
    cloud.fields.add(name="y", offset=4, type=7)
    image = CompressedImage(frame_id="cam", format="jpeg", data=b"\xff\xd8\xff")
    log = Log(level=2, message="hello", name="node", file="a.cpp", line=3)
    fix = LocationFix(latitude=48.1, longitude=11.5, altitude=500,
                      position_covariance=[1.0] * 9, position_covariance_type=2)
    scene = SceneUpdate()
    entity = scene.entities.add(id="e", frame_id="map")
    entity.cubes.add().size.x = 2
    entity.metadata.add(key="k", value="v")
    entity.lifetime.seconds = 3
    return {"/pose": [pose], "/tf": [transform], "/cloud": [cloud], "/image": [image],
            "/log": [log], "/fix": [fix], "/scene": [scene]}


def test_standard_visualisation_schemas(tmp_path):
    messages = foxglove_messages()
    path = tmp_path / "foxglove.mcap"
    with open(path, "wb") as f, mcap_protobuf_writer.Writer(f) as writer:
        for topic, items in messages.items():
            for i, m in enumerate(items):
                writer.write_message(topic=topic, message=m, log_time=i, publish_time=i)
    for topic in messages:
        assert lorvex_rows(path, topic) == reference_rows(path, topic), topic


def bad_payloads():
    """(payload, substring of the error) for a Pose {double x = 1; double y = 2;} channel, and
    an Everything channel where the member types matter."""
    return [
        (b"\x09\x00\x00", "protobuf field 'x': a fixed-width value runs past the end"),
        (b"\x08\x01", "protobuf field 'x': has wire type varint, expected 64-bit"),
        (b"\x0b\x0c", "groups are not supported"),
        (b"\x2a\x05ab", "a length of 5 runs past the end"),
        (b"\x28" + b"\xff" * 11, "a varint is cut off or overlong"),
        (b"\x28\xff", "a varint is cut off or overlong"),
        (b"\x80", "a field key is a cut-off or overlong varint"),
        (b"\x0e", "invalid wire type 6"),
        (b"\x00", "field number 0 is out of range"),
    ]


@pytest.mark.parametrize("payload,text", bad_payloads())
def test_corrupt_payloads_fail_with_the_field_path(protos, tmp_path, payload, text):
    data, _ = protos["old_pose"]
    path = tmp_path / "bad.mcap"
    write_raw(path, "lvpose.Pose", data, [b"\x09" + bytes(8), payload])
    with pytest.raises(lorvex.CodecError) as info:
        lorvex_rows(path)
    assert info.value.code is lorvex.ErrorCode.CORRUPT_INPUT
    assert text in str(info.value)


@pytest.mark.parametrize("payload,text", [
    (b"\x0a\x02\x08\x96", "protobuf field 'scalars.i32': a varint is cut off"),
    (b"\x22\x05" + bytes(5), "protobuf field 'packed_d': a packed run of 5 bytes"),
    (b"\x42\x03\x0a\x01\x00", "protobuf field 'inners.x': has wire type length-delimited"),
])
def test_corrupt_nested_payloads_name_the_nested_member(protos, tmp_path, payload, text):
    data, _ = protos["lvtest"]
    path = tmp_path / "bad_nested.mcap"
    write_raw(path, "lvtest.Everything", data, [payload])
    with pytest.raises(lorvex.CodecError) as info:
        lorvex_rows(path)
    assert info.value.code is lorvex.ErrorCode.CORRUPT_INPUT
    assert text in str(info.value)


def test_truncations_of_a_real_payload_never_crash(protos, tmp_path):
    data, pool = protos["lvtest"]
    payload = everything_messages(pool)[0].SerializeToString()
    for cut in range(1, len(payload), 7):
        path = tmp_path / f"cut{cut}.mcap"
        write_raw(path, "lvtest.Everything", data, [payload[:cut]])
        try:
            lorvex_rows(path)
        except lorvex.CodecError as e:
            assert e.code is lorvex.ErrorCode.CORRUPT_INPUT and "protobuf field" in str(e)


def test_spec_entry_points_still_refuse_protobuf(protos, tmp_path):
    data, pool = protos["old_pose"]
    path = tmp_path / "pose.mcap"
    write_protobuf(path, [message_class(pool, "lvpose.Pose")(x=1)])
    blob = path.read_bytes()
    read_bytes = lambda offset, length: blob[offset:offset + length]  # noqa: E731
    with pytest.raises(lorvex.CodecError) as info:
        lorvex.open_mcap_file(read_bytes, len(blob),
                              timestamp=lorvex.TimestampSource("message_log_time"))
    assert info.value.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert "schema parse failed: Unsupported schema encoding: protobuf" in str(info.value)

    codec = lorvex.RosCdrCodec("protobuf", "protobuf", data, "lvpose.Pose")
    with pytest.raises(lorvex.CodecError) as info:
        codec.decode(b"\x09" + bytes(8))
    assert info.value.code is lorvex.ErrorCode.UNSUPPORTED_ENCODING
    assert ("this decoder computes only numeric statistics; it does not decode messages into "
            "values") in str(info.value)

    # The same file through the file API decodes.
    assert lorvex_rows(path) == [{"x": 1.0, "y": 0.0}]
