"""FlatBuffers channels read through lorvex.open.

Foxglove's published schemas (the .bfbs files and generated builders of
foxglove-schemas-flatbuffer) are written with the mcap writer and every column is compared with
what the generated Python accessors read. The members Foxglove's schemas lack (unions, deprecated
members, optional scalars, struct arrays, vectors of unions) come from the small schema in
flatbuffer_fixture/, whose payloads are built slot by slot with the flatbuffers Builder."""

import importlib.resources
import subprocess
import sys
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
flatbuffers = pytest.importorskip("flatbuffers")
fox = pytest.importorskip("foxglove_schemas_flatbuffer")
from foxglove_schemas_flatbuffer import (  # noqa: E402
    Color,
    CompressedImage,
    KeyValuePair,
    LocationFix,
    Pose,
    PoseInFrame,
    Quaternion,
    Time,
    Vector3,
)
from mcap.writer import Writer  # noqa: E402

import lorvex  # noqa: E402

FIXTURE = Path(__file__).parent / "flatbuffer_fixture" / "lvfb.bfbs"


def foxglove_schema(name):
    """The package's .bfbs, read without its get_schema (which warns on newer Pythons)."""
    return (importlib.resources.files(fox) / f"{name}.bfbs").read_bytes()


def write_mcap(path, schema_name, schema_data, payloads, topic="/t", message_encoding="flatbuffer"):
    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=4096)
        writer.start()
        schema_id = writer.register_schema(name=schema_name, encoding="flatbuffer",
                                           data=schema_data)
        channel_id = writer.register_channel(topic=topic, message_encoding=message_encoding,
                                             schema_id=schema_id)
        for i, payload in enumerate(payloads):
            writer.add_message(channel_id=channel_id, log_time=i, data=payload, publish_time=i)
        writer.finish()


def lorvex_rows(path, topic="/t", **kwargs):
    """Every batch validated in full; the rows without the index columns."""
    with lorvex.open(str(path)) as f:
        table = f.read_table(topic, **kwargs)
    table.validate(full=True)
    rows = table.to_pylist()
    for row in rows:
        row.pop("_row", None)
        row.pop("_time", None)
    return rows


def text(b):
    return None if b is None else b.decode()


# ---- Foxglove schemas, checked against the generated accessors -------------------------------


def build_location_fix(i, full):
    b = flatbuffers.Builder(0)
    frame = b.CreateString(f"gps{i}")
    entries = []
    if full:
        for k in range(i % 3 + 1):
            key, value = b.CreateString(f"k{k}"), b.CreateString(f"v{i}.{k}")
            KeyValuePair.Start(b)
            KeyValuePair.AddKey(b, key)
            KeyValuePair.AddValue(b, value)
            entries.append(KeyValuePair.End(b))
        LocationFix.StartMetadataVector(b, len(entries))
        for e in reversed(entries):
            b.PrependUOffsetTRelative(e)
        metadata = b.EndVector()
        LocationFix.StartPositionCovarianceVector(b, 9)
        for k in reversed(range(9)):
            b.PrependFloat64(i + k / 10)
        covariance = b.EndVector()
        Color.Start(b)
        Color.AddR(b, 0.5)
        Color.AddA(b, 1.0)
        color = Color.End(b)
        Vector3.Start(b)
        Vector3.AddX(b, 1.5)
        Vector3.AddZ(b, -i)
        velocity = Vector3.End(b)
    LocationFix.Start(b)
    LocationFix.AddTimestamp(b, Time.CreateTime(b, 1_700_000_000 + i, 1000 * i))
    LocationFix.AddFrameId(b, frame)
    LocationFix.AddLatitude(b, 48.1 + i)
    LocationFix.AddLongitude(b, 11.5 - i)
    if full:
        LocationFix.AddAltitude(b, 500.25)
        LocationFix.AddPositionCovariance(b, covariance)
        LocationFix.AddPositionCovarianceType(b, 2)
        LocationFix.AddColor(b, color)
        LocationFix.AddMetadata(b, metadata)
        LocationFix.AddHeading(b, 0.0)  # an optional member set to its zero
        LocationFix.AddVelocity(b, velocity)
    b.Finish(LocationFix.End(b))
    return bytes(b.Output())


def location_fix_row(payload):
    m = LocationFix.LocationFix.GetRootAs(payload, 0)
    ts, color, velocity = m.Timestamp(), m.Color(), m.Velocity()
    return {
        "timestamp": None if ts is None else {"sec": ts.Sec(), "nsec": ts.Nsec()},
        "frame_id": text(m.FrameId()),
        "latitude": m.Latitude(),
        "longitude": m.Longitude(),
        "altitude": m.Altitude(),
        "position_covariance": None if m.PositionCovarianceIsNone() else [
            m.PositionCovariance(j) for j in range(m.PositionCovarianceLength())],
        "position_covariance_type": m.PositionCovarianceType(),
        "color": None if color is None else {
            "r": color.R(), "g": color.G(), "b": color.B(), "a": color.A()},
        "metadata": None if m.MetadataIsNone() else [
            {"key": text(m.Metadata(j).Key()), "value": text(m.Metadata(j).Value())}
            for j in range(m.MetadataLength())],
        "heading": m.Heading(),
        "velocity": None if velocity is None else {
            "x": velocity.X(), "y": velocity.Y(), "z": velocity.Z()},
    }


def build_pose_in_frame(i):
    b = flatbuffers.Builder(0)
    frame = b.CreateString("map")
    Vector3.Start(b)
    Vector3.AddX(b, i)
    Vector3.AddY(b, 2.0)
    position = Vector3.End(b)
    Quaternion.Start(b)
    Quaternion.AddW(b, 1.0)
    orientation = Quaternion.End(b)
    Pose.Start(b)
    Pose.AddPosition(b, position)
    if i % 2 == 0:
        Pose.AddOrientation(b, orientation)
    pose = Pose.End(b)
    PoseInFrame.Start(b)
    PoseInFrame.AddTimestamp(b, Time.CreateTime(b, i, 7))
    PoseInFrame.AddFrameId(b, frame)
    PoseInFrame.AddPose(b, pose)
    b.Finish(PoseInFrame.End(b))
    return bytes(b.Output())


def pose_in_frame_row(payload):
    m = PoseInFrame.PoseInFrame.GetRootAs(payload, 0)
    pose = m.Pose()
    p, q = pose.Position(), pose.Orientation()
    return {
        "timestamp": {"sec": m.Timestamp().Sec(), "nsec": m.Timestamp().Nsec()},
        "frame_id": text(m.FrameId()),
        "pose": {
            "position": {"x": p.X(), "y": p.Y(), "z": p.Z()},
            "orientation": None if q is None else {"x": q.X(), "y": q.Y(), "z": q.Z(), "w": q.W()},
        },
    }


def build_compressed_image(i):
    b = flatbuffers.Builder(0)
    data = b.CreateByteVector(bytes(range(i % 7, i % 7 + 40)))
    frame, fmt = b.CreateString("cam"), b.CreateString("jpeg")
    CompressedImage.Start(b)
    CompressedImage.AddTimestamp(b, Time.CreateTime(b, i, 0))
    CompressedImage.AddFrameId(b, frame)
    CompressedImage.AddData(b, data)
    CompressedImage.AddFormat(b, fmt)
    b.Finish(CompressedImage.End(b))
    return bytes(b.Output())


def compressed_image_row(payload):
    m = CompressedImage.CompressedImage.GetRootAs(payload, 0)
    return {
        "timestamp": {"sec": m.Timestamp().Sec(), "nsec": m.Timestamp().Nsec()},
        "frame_id": text(m.FrameId()),
        "data": [m.Data(j) for j in range(m.DataLength())],
        "format": text(m.Format()),
    }


FOXGLOVE = {
    "LocationFix": (lambda i: build_location_fix(i, full=i % 3 != 1), location_fix_row),
    "PoseInFrame": (build_pose_in_frame, pose_in_frame_row),
    "CompressedImage": (build_compressed_image, compressed_image_row),
}


@pytest.mark.parametrize("name", sorted(FOXGLOVE))
def test_foxglove_schemas_match_the_generated_accessors(tmp_path, name):
    build, reference = FOXGLOVE[name]
    payloads = [build(i) for i in range(30)]
    path = tmp_path / f"{name}.mcap"
    write_mcap(path, f"foxglove.{name}", foxglove_schema(name), payloads)
    assert lorvex_rows(path) == [reference(p) for p in payloads]


def test_foxglove_arrow_types(tmp_path):
    path = tmp_path / "fix.mcap"
    write_mcap(path, "foxglove.LocationFix", foxglove_schema("LocationFix"),
               [build_location_fix(0, True)])
    with lorvex.open(str(path)) as f:
        schema = f.read_table("/t").schema
    time = pa.struct([("sec", pa.uint32()), ("nsec", pa.uint32())])
    assert schema.field("timestamp").type == time
    assert schema.field("frame_id").type == pa.string()
    assert schema.field("position_covariance").type == pa.list_(pa.float64())
    assert schema.field("position_covariance_type").type == pa.uint8()  # an enum: its integer
    assert schema.field("metadata").type == pa.list_(
        pa.struct([("key", pa.string()), ("value", pa.string())]))
    assert schema.field("heading").type == pa.float64()


def test_read_paths_projection_window_threads_and_engines(tmp_path):
    payloads = [build_location_fix(i, True) for i in range(300)]
    path = tmp_path / "fix.mcap"
    write_mcap(path, "foxglove.LocationFix", foxglove_schema("LocationFix"), payloads)
    expected = [location_fix_row(p) for p in payloads]
    with lorvex.open(str(path)) as f:
        projected = f.read_table("/t", columns=["latitude", "timestamp.sec", "metadata"])
        windowed = f.read_table("/t", time_window=(100, 109))
        threaded = f.read_table("/t", threads=2)
        sequential = f.read_table("/t", threads=1)
    assert projected.column_names[2:] == ["timestamp", "latitude", "metadata"]
    assert projected.column("latitude").to_pylist() == [r["latitude"] for r in expected]
    assert projected.column("timestamp").to_pylist() == [
        {"sec": r["timestamp"]["sec"]} for r in expected]
    assert windowed.column("latitude").to_pylist() == [r["latitude"] for r in expected[100:110]]
    assert threaded.equals(sequential)

    dask = pytest.importorskip("lorvex.dask")
    pytest.importorskip("dask.dataframe")
    frame = dask.read_mcap([str(path)], topic="/t", columns=["longitude"], target_rows=64)
    assert list(frame.compute()["longitude"]) == [r["longitude"] for r in expected]


def test_cli_export_decodes_the_channel(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    pytest.importorskip("click")
    pytest.importorskip("rich")
    path = tmp_path / "fix.mcap"
    write_mcap(path, "foxglove.LocationFix", foxglove_schema("LocationFix"),
               [build_location_fix(i, True) for i in range(20)], topic="/gps")
    done = subprocess.run([sys.executable, "-m", "lorvex", "export", str(path), "-o",
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "warning" not in done.stderr.lower()  # decoded, not read raw
    exported = pq.read_table(tmp_path / "out" / "gps.parquet")
    with lorvex.open(str(path)) as f:
        table = f.read_table("/gps")
    assert exported.column("metadata").to_pylist() == table.column("metadata").to_pylist()
    assert exported.column("latitude").to_pylist() == table.column("latitude").to_pylist()


def test_single_message_codec_decodes_flatbuffers():
    codec = lorvex.RosCdrCodec("flatbuffer", "flatbuffer", foxglove_schema("LocationFix"),
                               "foxglove.LocationFix")
    for i in range(3):
        payload = build_location_fix(i, full=i != 1)
        value = codec.decode(payload)
        if "position_covariance" in value:
            value["position_covariance"] = list(value["position_covariance"])
        # The codec leaves absent members out of the dict.
        expected = {k: v for k, v in location_fix_row(payload).items() if v is not None}
        assert value == expected
    with pytest.raises(lorvex.CodecError) as info:
        codec.decode(b"\x04\x00")
    assert "invalid FlatBuffers message: offset outside the buffer" in str(info.value)


# ---- the fixture schema: unions, defaults, deprecated and optional members -------------------

# Field ids of lvfb.Everything, the Builder's slots ("old", id 12, is deprecated).
SLOTS = {name: k for k, name in enumerate(
    "b i8 u8 i16 u16 i32 u32 i64 u64 f32 f64 color old maybe text blob signed_blob flags names "
    "items points segment shape_type shape shapes_type shapes doubles".split())}

DEFAULTS = {
    "b": True, "i8": -3, "u8": 200, "i16": 0, "u16": 65535, "i32": -100000, "u32": 0, "i64": 0,
    "u64": 9 * 10**18, "f32": 0.25, "f64": -2.5, "color": 1, "maybe": None, "text": None,
    "blob": None, "signed_blob": None, "flags": None, "names": None, "items": None,
    "points": None, "segment": None, "shape": {"type": 0, "Circle": None, "Label": None},
    "shapes": None, "doubles": None,
}


def vector_of_offsets(b, offsets):
    b.StartVector(4, len(offsets), 4)
    for o in reversed(offsets):
        b.PrependUOffsetTRelative(o)
    return b.EndVector()


def circle(b, radius=None):
    b.StartObject(1)
    if radius is not None:
        b.PrependFloat64Slot(0, radius, 1.5)
    return b.EndObject()


def label(b, words, size=None):
    s = b.CreateString(words)
    b.StartObject(2)
    b.PrependUOffsetTRelativeSlot(0, s, 0)
    if size is not None:
        b.PrependInt32Slot(1, size, 12)
    return b.EndObject()


def build_everything(kind):
    """(payload, expected row) for one of the fixture's cases."""
    b = flatbuffers.Builder(0)
    if kind == "empty":
        b.StartObject(len(SLOTS))
        b.Finish(b.EndObject())
        return bytes(b.Output()), dict(DEFAULTS)

    text_off = b.CreateString("h\u00e9llo")
    blob = b.CreateByteVector(b"\x00\x01\xfe\xff")
    b.StartVector(1, 3, 1)
    for v in reversed([-1, 0, 127]):
        b.PrependInt8(v)
    signed = b.EndVector()
    b.StartVector(1, 3, 1)
    for v in reversed([True, False, True]):
        b.PrependBool(v)
    flags = b.EndVector()
    names = vector_of_offsets(b, [b.CreateString(s) for s in ["a", "", "ccc"]])
    items = []
    for name, value in [("one", 1), ("dflt", None)]:
        n = b.CreateString(name)
        b.StartObject(2)
        b.PrependUOffsetTRelativeSlot(0, n, 0)
        if value is not None:
            b.PrependInt64Slot(1, value, -7)
        items.append(b.EndObject())
    items_vec = vector_of_offsets(b, items)
    b.StartVector(8, 2, 4)
    for x, y in reversed([(1.0, 2.0), (-3.5, 4.25)]):
        b.Prep(4, 8)
        b.PrependFloat32(y)
        b.PrependFloat32(x)
    points = b.EndVector()
    shape = label(b, "tag", 30)
    shape_values = [circle(b, 2.0), label(b, "z"), circle(b)]
    shape_tags = b.CreateByteVector(bytes([1, 2, 1]))
    shapes = vector_of_offsets(b, shape_values)
    b.StartVector(8, 2, 8)
    b.PrependFloat64(-0.5)
    b.PrependFloat64(1e300)
    doubles = b.EndVector()

    b.StartObject(len(SLOTS))
    b.PrependBoolSlot(SLOTS["b"], False, True)
    b.PrependInt8Slot(SLOTS["i8"], -128, -3)
    b.PrependInt16Slot(SLOTS["i16"], -2, 0)
    b.PrependInt32Slot(SLOTS["old"], 99, 0)  # deprecated: written by an old writer, never read
    b.PrependInt32Slot(SLOTS["maybe"], 0, None)  # optional: present though zero
    b.PrependUint64Slot(SLOTS["u64"], 2**64 - 1, 9 * 10**18)
    b.PrependFloat32Slot(SLOTS["f32"], 1.5, 0.25)
    b.PrependInt8Slot(SLOTS["color"], -2, 1)
    b.PrependUOffsetTRelativeSlot(SLOTS["text"], text_off, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["blob"], blob, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["signed_blob"], signed, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["flags"], flags, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["names"], names, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["items"], items_vec, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["points"], points, 0)
    b.PrependUint8Slot(SLOTS["shape_type"], 2, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["shape"], shape, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["shapes_type"], shape_tags, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["shapes"], shapes, 0)
    b.PrependUOffsetTRelativeSlot(SLOTS["doubles"], doubles, 0)
    # Segment {a: Vec2, b: Vec2, tag: ubyte, weights: [short:3]}: 24 bytes, built back to front.
    b.Prep(4, 24)
    for w in reversed([7, -8, 9]):
        b.PrependInt16(w)
    b.Pad(1)
    b.PrependUint8(42)
    for x, y in reversed([(0.5, 1.5), (2.5, 3.5)]):
        b.PrependFloat32(y)
        b.PrependFloat32(x)
    b.PrependStructSlot(SLOTS["segment"], b.Offset(), 0)
    b.Finish(b.EndObject())

    def union(kind, value):
        out = {"type": kind, "Circle": None, "Label": None}
        if kind:
            out["Circle" if kind == 1 else "Label"] = value
        return out

    row = dict(DEFAULTS)
    row.update({
        "b": False, "i8": -128, "i16": -2, "maybe": 0, "u64": 2**64 - 1, "f32": 1.5, "color": -2,
        "text": "h\u00e9llo", "blob": [0, 1, 254, 255], "signed_blob": [-1, 0, 127],
        "flags": [True, False, True], "names": ["a", "", "ccc"],
        "items": [{"name": "one", "value": 1}, {"name": "dflt", "value": -7}],
        "points": [{"x": 1.0, "y": 2.0}, {"x": -3.5, "y": 4.25}],
        "segment": {"a": {"x": 0.5, "y": 1.5}, "b": {"x": 2.5, "y": 3.5}, "tag": 42,
                    "weights": [7, -8, 9]},
        "shape": union(2, {"text": "tag", "size": 30}),
        "shapes": [union(1, {"radius": 2.0}), union(2, {"text": "z", "size": 12}),
                   union(1, {"radius": 1.5})],
        "doubles": [1e300, -0.5],
    })
    return bytes(b.Output()), row


def test_fixture_members_defaults_unions_and_deprecated(tmp_path):
    cases = [build_everything(k) for k in ("full", "empty", "full")]
    path = tmp_path / "everything.mcap"
    write_mcap(path, "lvfb.Everything", FIXTURE.read_bytes(), [p for p, _ in cases])
    rows = lorvex_rows(path)
    assert rows == [row for _, row in cases]
    assert list(rows[0]) == list(DEFAULTS)  # declaration order, without "old"

    with lorvex.open(str(path)) as f:
        schema = f.read_table("/t").schema
    types = {name: schema.field(name).type for name in DEFAULTS}
    assert types["u64"] == pa.uint64() and types["i8"] == pa.int8()
    assert types["color"] == pa.int8() and types["b"] == pa.bool_()
    assert types["signed_blob"] == pa.list_(pa.int8())
    assert types["segment"].field("weights").type == pa.list_(pa.int16(), 3)
    assert types["shape"] == pa.struct([
        ("type", pa.uint8()),
        ("Circle", pa.struct([("radius", pa.float64())])),
        ("Label", pa.struct([("text", pa.string()), ("size", pa.int32())])),
    ])
    assert types["shapes"] == pa.list_(types["shape"])


def test_union_projection_keeps_the_tag_and_one_variant(tmp_path):
    payload, row = build_everything("full")
    path = tmp_path / "u.mcap"
    write_mcap(path, "lvfb.Everything", FIXTURE.read_bytes(), [payload])
    assert lorvex_rows(path, columns=["shape.type", "shape.Label.size"]) == [
        {"shape": {"type": 2, "Label": {"size": 30}}}]


# ---- refusals ---------------------------------------------------------------------------------


def corrupt(payload, at, data):
    out = bytearray(payload)
    out[at:at + len(data)] = data
    return bytes(out)


def bad_payloads():
    good, _ = build_everything("full")
    root = int.from_bytes(good[:4], "little")
    return [
        (b"", "offset outside the buffer"),
        (b"\x02\x00", "offset outside the buffer"),
        (corrupt(good, 0, (len(good) + 8).to_bytes(4, "little")), "points outside the buffer"),
        (corrupt(good, 0, (root + 2).to_bytes(4, "little")), "table misaligned"),
        (corrupt(good, root, (0x7FFFFFF0).to_bytes(4, "little", signed=True)), "vtable"),
        (good[:len(good) // 2], "outside"),
    ]


@pytest.mark.parametrize("payload,text", bad_payloads())
def test_corrupt_payloads_fail_the_row_cleanly(tmp_path, payload, text):
    good, _ = build_everything("full")
    path = tmp_path / "bad.mcap"
    write_mcap(path, "lvfb.Everything", FIXTURE.read_bytes(), [good, payload])
    with pytest.raises(lorvex.CodecError) as info:
        lorvex_rows(path)
    assert info.value.code is lorvex.ErrorCode.CORRUPT_INPUT
    assert "invalid FlatBuffers message: " in str(info.value) and text in str(info.value)


def test_every_truncation_and_byte_flip_fails_cleanly_or_decodes(tmp_path):
    good, _ = build_everything("full")
    payloads = [good[:cut] for cut in range(0, len(good), 5)]
    payloads += [corrupt(good, k, bytes([good[k] ^ 0x5A])) for k in range(0, len(good), 3)]
    for k, payload in enumerate(payloads):
        path = tmp_path / f"p{k}.mcap"
        write_mcap(path, "lvfb.Everything", FIXTURE.read_bytes(), [payload])
        try:
            lorvex_rows(path)
        except lorvex.CodecError as e:
            assert e.code is lorvex.ErrorCode.CORRUPT_INPUT, str(e)
            assert "invalid FlatBuffers message" in str(e) or "UTF-8" in str(e), str(e)


@pytest.mark.parametrize("schema_name,schema_data,encoding,code,text", [
    ("lvfb.Everything", b"\x10\x00\x00\x00bfbs", "flatbuffer", "UNSUPPORTED_ENCODING",
     "invalid FlatBuffers schema: the bytes are not a binary reflection schema"),
    ("lvfb.Everything", None, "cdr", "UNSUPPORTED_ENCODING",
     "schema encoding \"flatbuffer\" is decoded only from flatbuffer"),
])
def test_bad_schema_and_encoding_mismatch_refused_at_open(tmp_path, schema_name, schema_data,
                                                          encoding, code, text):
    path = tmp_path / "refused.mcap"
    payload, _ = build_everything("empty")
    write_mcap(path, schema_name, schema_data or FIXTURE.read_bytes(), [payload],
               message_encoding=encoding)
    with pytest.raises(lorvex.CodecError) as info:
        lorvex_rows(path)
    assert info.value.code is getattr(lorvex.ErrorCode, code)
    assert text in str(info.value)
