"""Writes seed inputs for the fuzz targets, one directory per target, from the shared recordings,
the core test fixtures' writer and a few hand-made inputs.

Usage: make_fuzz_seeds.py OUTPUT_DIR [TESTDATA_DIR]

The seeds are a starting point; `make fuzz-merge` keeps the ones that add coverage in
fuzz/corpus/<target>/. Recordings are read, never copied: a seed is one of them prefixed with the
target's control bytes, and only files under 64 KiB are used.
"""

import io
import json
import sys
from pathlib import Path

from mcap.reader import make_reader
from mcap.writer import CompressionType, IndexType, Writer

MAX_FILE = 64 << 10


def write(out: Path, target: str, name: str, data: bytes) -> None:
    d = out / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def small_file(compression, schema_encoding: str, schema: bytes, message_encoding: str,
               payloads: list[bytes], chunk_size: int = 256) -> bytes:
    buf = io.BytesIO()
    w = Writer(buf, compression=compression, chunk_size=chunk_size)
    w.start("fuzz", "seeds")
    sid = w.register_schema("f/Root", schema_encoding, schema)
    a = w.register_channel("/a", message_encoding, sid)
    b = w.register_channel("/b", message_encoding, sid)
    for i, p in enumerate(payloads):
        w.add_message(a if i % 3 else b, log_time=i, publish_time=i, data=p, sequence=i)
    w.finish()
    return buf.getvalue()


def protobuf_schema() -> bytes:
    """A FileDescriptorSet for f.Root { int32 a = 1; string s = 2; repeated double v = 3;
    Inner in = 4; } with Inner { int32 x = 1; }."""
    from google.protobuf import descriptor_pb2

    F = descriptor_pb2.FieldDescriptorProto
    file = descriptor_pb2.FileDescriptorProto(name="f.proto", package="f", syntax="proto3")
    inner = file.message_type.add(name="Inner")
    inner.field.add(name="x", number=1, type=F.TYPE_INT32, label=F.LABEL_OPTIONAL)
    root = file.message_type.add(name="Root")
    for name, number, kind, label, type_name in (
            ("a", 1, F.TYPE_INT32, F.LABEL_OPTIONAL, None),
            ("s", 2, F.TYPE_STRING, F.LABEL_OPTIONAL, None),
            ("v", 3, F.TYPE_DOUBLE, F.LABEL_REPEATED, None),
            ("in", 4, F.TYPE_MESSAGE, F.LABEL_OPTIONAL, ".f.Inner")):
        field = root.field.add(name=name, number=number, type=kind, label=label)
        if type_name:
            field.type_name = type_name
    return descriptor_pb2.FileDescriptorSet(file=[file]).SerializeToString()


def main() -> None:
    out = Path(sys.argv[1])
    testdata = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).parents[1] / "../shared/testdata"
    files = sorted(p for p in testdata.rglob("*.mcap") if p.stat().st_size <= MAX_FILE)

    # Whole files, for the targets that read a file after a few control bytes.
    for i, path in enumerate(files):
        data = path.read_bytes()
        stem = f"{i:03d}-{path.stem}"[:60]
        write(out, "fuzz_summary_scan", stem, bytes([3, 0]) + data)
        write(out, "fuzz_summary_read", stem, bytes([3, 0]) + data)
        write(out, "fuzz_cursor", stem, bytes([i % 7 + 1, 0x3A, i % 64]) + data)

    # Schemas and small payloads from the recordings, for the parsers and decoders.
    seen = set()
    for path in files:
        try:
            with path.open("rb") as f:
                for schema, channel, message in make_reader(f).iter_messages():
                    if schema is None:
                        continue
                    key = (schema.encoding, schema.name, channel.message_encoding)
                    if key in seen or len(message.data) > 255:
                        continue
                    seen.add(key)
                    tag = f"{len(seen):03d}"
                    if schema.encoding in ("ros1msg", "ros2msg"):
                        write(out, "fuzz_ros_msg", tag,
                              bytes([schema.encoding == "ros1msg"]) + schema.data)
                    target = {"cdr": "fuzz_cdr", "ros1": "fuzz_ros1"}.get(channel.message_encoding)
                    if target:
                        # Flag 4: the schema part is the definition text itself. The payload is
                        # padded to a length with that bit set; both decoders ignore the excess.
                        size = len(message.data)
                        while not size & 4:
                            size += 1
                        if size <= 255:
                            payload = message.data + bytes(size - len(message.data))
                            write(out, target, tag, bytes([size]) + payload + schema.data)
                    if schema.encoding == "jsonschema":
                        write(out, "fuzz_json_schema", tag, schema.data)
        except Exception:  # a recording the reader refuses is no seed
            continue

    # Grammar-made schemas (see fuzz/ros_grammar.hpp): a few field counts and types, empty and
    # short payloads.
    for target in ("fuzz_cdr", "fuzz_ros1"):
        header = b"\x00\x01\x00\x00" if target == "fuzz_cdr" else b""
        payload = header + bytes(range(1, 40))
        write(out, target, "grammar-scalars", bytes([len(payload) & ~4]) + payload[: len(payload) & ~4]
              + bytes([5, 0x00, 0x05, 0x0B, 0x1B, 0x2A, 1]))
        write(out, target, "grammar-nested", bytes([8]) + payload[:8]
              + bytes([3, 0x0E, 0x1F, 0x03, 2, 0x05, 0x2B, 2, 1, 0x06]))

    # ROS definitions with constants, comments, defaults, bounded types and sections.
    defs = [
        b"int32 A=1\nstring NAME=\"x\"\n# comment\nuint8[] data\nstring<=5 s\nfloat64[3] v\n",
        b"Header header\n====\nMSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n",
        b"pkg/Sub[<=3] subs\nint64 x 42\n" + b"=" * 80 + b"\nMSG: pkg/Sub\nbool b\n",
    ]
    for i, d in enumerate(defs):
        write(out, "fuzz_ros_msg", f"hand-{i}-ros2", b"\x00" + d)
        write(out, "fuzz_ros_msg", f"hand-{i}-ros1", b"\x01" + d)

    schemas = [
        {"type": "object", "properties": {"a": {"type": "integer"}, "v": {"type": "array",
         "items": {"type": "number"}}, "o": {"type": "object", "properties": {"s": {"type": "string"}}}}},
        {"oneOf": [{"properties": {"x": {"const": 1}}}, {"properties": {"y": {"enum": ["a", "b"]}}}],
         "allOf": [{"properties": {"z": {"type": "boolean"}}}]},
        {"type": "object", "properties": {"l": {"type": "array", "items": {"type": "array",
         "items": {"type": "integer"}}}}},
    ]
    for i, s in enumerate(schemas):
        text = json.dumps(s).encode()
        write(out, "fuzz_json_schema", f"hand-{i}", text)
        if len(text) <= 255:
            write(out, "fuzz_json", f"schema-{i}", bytes([len(text)]) + text + b'{"a": 1, "v": [1, 2.5]}')

    json_payloads = [b'{"a": 1, "b": 2.5, "s": "x", "t": true, "v": [1, 2, 3], "n": {"x": 1, "l": [{"y": "z"}]}, "e": 2}',
                     b'{"v": [1, "x"], "n": null, "zz": {"q": [[]]}}', b"{}", b"[1]"]
    for i, p in enumerate(json_payloads):
        write(out, "fuzz_json", f"fixed-{i}", b"\x00" + p)
    mp = [b"\x87\xa1a\x01\xa1b\xcb\x40\x04\x00\x00\x00\x00\x00\x00\xa1s\xa1x\xa1t\xc3\xa1v\x93\x01\x02\x03"
          b"\xa1n\x82\xa1x\x01\xa1l\x91\x81\xa1y\xa1z\xa1e\x02",
          b"\x82\x01\xc4\x02ab\xa1v\x92\x01\xa1x", b"\x80", b"\x91\x00", b"\x81\xa1a\xd6\x01abcd"]
    for i, p in enumerate(mp):
        write(out, "fuzz_msgpack", f"fixed-{i}", b"\x00" + p)

    cb = [b"\xa7\x61a\x01\x61b\xfb\x40\x04\x00\x00\x00\x00\x00\x00\x61s\x61x\x61t\xf5\x61v\x83\x01\xf9\x3c\x00"
          b"\xfa\x3f\xc0\x00\x00\x61n\xa2\x61x\x01\x61l\x81\xa1\x61y\x61z\x61e\x02",
          b"\xbf\x01\x42ab\x61v\x9f\x01\x61x\xff\x7f\x61k\x61y\xff\xf6\xff",
          b"\xa3\x61a\xc2\x49\x01" + b"\x00" * 8 + b"\x61b\xc4\x82\x21\x19\x6a\xb3\x61s\xc0\x64\x32\x30\x31\x33",
          b"\xa0", b"\x81\x00", b"\xd9\xd9\xf7\xa1\x61a\x5f\x41\x01\xff"]
    for i, p in enumerate(cb):
        write(out, "fuzz_cbor", f"fixed-{i}", b"\x00" + p)

    write(out, "fuzz_idl", "small", b"\x04\x00\x01\x00\x00S\nstruct S { long a; sequence<S> kids; };")
    write(out, "fuzz_idl", "union", b"\x08\x00\x01\x00\x00\x01\x00\x00\x00U\n"
          b"union U switch (long) { case 1: long a; };")
    write(out, "fuzz_idl", "plain", b"\x10\x00\x01\x00\x00\x07\x00\x00\x00\x02\x00\x00\x00\x01\x00"
          b"\x02\x00P\nstruct P { long a; sequence<short> q; };")
    write(out, "fuzz_idl", "modules", b"\x08\x00\x01\x00\x00\x01\x00\x00\x00m::T\n"
          b"module m { enum E { A, B }; @mutable struct T { @key long a; @optional E e; }; };")

    # Files the fixtures' writer makes: every compression, JSON and MessagePack channels.
    ros2 = b"int32 a\nstring s\nfloat64[] v\n"
    cdr = [b"\x00\x01\x00\x00" + i.to_bytes(4, "little") + b"\x02\x00\x00\x00x\x00\x00\x00"
           + b"\x01\x00\x00\x00" + b"\x00" * 4 + b"\x00\x00\x00\x00\x00\x00\xf0\x3f" for i in range(6)]
    for name, comp in (("none", CompressionType.NONE), ("zstd", CompressionType.ZSTD),
                       ("lz4", CompressionType.LZ4)):
        f = small_file(comp, "ros2msg", ros2, "cdr", cdr)
        write(out, "fuzz_cursor", f"writer-cdr-{name}", bytes([2, 0x10, 1]) + f)
        write(out, "fuzz_summary_read", f"writer-cdr-{name}", bytes([1, 7]) + f)
        write(out, "fuzz_summary_scan", f"writer-cdr-{name}", bytes([1, 7]) + f)
    js = json.dumps(schemas[0]).encode()
    f = small_file(CompressionType.NONE, "jsonschema", js, "json",
                   [b'{"a": %d, "v": [1, 2], "o": {"s": "q"}}' % i for i in range(5)])
    write(out, "fuzz_cursor", "writer-json", bytes([3, 0x20, 0]) + f)
    f = small_file(CompressionType.ZSTD, "jsonschema", js, "msgpack",
                   [b"\x82\xa1a" + bytes([i]) + b"\xa1v\x92\x01\x02" for i in range(5)])
    write(out, "fuzz_cursor", "writer-msgpack", bytes([3, 0x20, 1]) + f)
    ros1 = b"int32 a\nstring s\ntime t\n"
    f = small_file(CompressionType.LZ4, "ros1msg", ros1, "ros1",
                   [i.to_bytes(4, "little") + b"\x01\x00\x00\x00x" + b"\x00" * 8 for i in range(5)])
    write(out, "fuzz_cursor", "writer-ros1", bytes([2, 0x20, 4]) + f)
    # A Protobuf channel, read with the Protobuf decoder on (flag bit 6).
    f = small_file(CompressionType.ZSTD, "protobuf", protobuf_schema(), "protobuf",
                   [b"\x08" + bytes([i]) + b"\x12\x01x\x1a\x10" + b"\x00" * 15 + b"\x3f"
                    + b"\x22\x02\x08\x01" for i in range(5)])
    write(out, "fuzz_cursor", "writer-protobuf", bytes([3, 0x20, 64]) + f)
    write(out, "fuzz_multi_read", "writer-protobuf", bytes([3, 0x20, 64]) + f)
    # The chunk target takes the bytes of one Chunk record.
    for name, comp in (("none", CompressionType.NONE), ("zstd", CompressionType.ZSTD),
                       ("lz4", CompressionType.LZ4)):
        f = small_file(comp, "ros2msg", ros2, "cdr", cdr, chunk_size=1 << 20)
        at = f.find(b"\x06", 8)
        while at >= 0:
            length = int.from_bytes(f[at + 1: at + 9], "little")
            if at + 9 + length <= len(f) and length > 40:
                write(out, "fuzz_chunk_input", f"chunk-{name}", bytes([1, 0x0F, 3, 1])
                      + f[at: at + 9 + length])
                break
            at = f.find(b"\x06", at + 1)
    # The recovery scan takes whole files: cut inside a chunk, inside a message, inside the
    # trailing magic, and one written without chunks or summary.
    for name, comp in (("none", CompressionType.NONE), ("zstd", CompressionType.ZSTD),
                       ("lz4", CompressionType.LZ4)):
        f = small_file(comp, "ros2msg", ros2, "cdr", cdr, chunk_size=96)
        for cut in (len(f) * 2 // 5, len(f) * 3 // 4, len(f) - 3):
            write(out, "fuzz_recovery_scan", f"cut-{name}-{cut}", bytes([3, 0]) + f[:cut])
    buf = io.BytesIO()
    w = Writer(buf, use_chunking=False, use_summary_offsets=False, index_types=IndexType.NONE,
               repeat_channels=False, repeat_schemas=False, use_statistics=False)
    w.start("fuzz", "seeds")
    sid = w.register_schema("f/Root", "ros2msg", ros2)
    a = w.register_channel("/a", "cdr", sid)
    for i, p in enumerate(cdr):
        w.add_message(a, log_time=i, publish_time=i, data=p, sequence=i)
    w.finish()
    write(out, "fuzz_recovery_scan", "unchunked", bytes([0x81, 16]) + buf.getvalue())
    flatbuffer_seeds(out)


def flatbuffer_seeds(out: Path) -> None:
    """Payloads of the fixture schema (lvfb.Everything) for fuzz_flatbuffer; schemas with a
    payload each (the fixture, Foxglove's LocationFix) for fuzz_flatbuffer_schema, and a
    FlatBuffers channel for fuzz_cursor."""
    try:
        import flatbuffers
        from foxglove_schemas_flatbuffer import LocationFix, Time, get_schema
    except ImportError:  # the test extra's packages
        return
    fixture = (Path(__file__).parents[1] / "tests/python/flatbuffer_fixture/lvfb.bfbs").read_bytes()

    def everything(tag: int) -> bytes:
        b = flatbuffers.Builder(0)
        text = b.CreateString("seed")
        blob = b.CreateByteVector(b"\x01\x02\x03")
        b.StartObject(2)
        b.PrependFloat64Slot(0, 2.5, 1.5)
        circle = b.EndObject()
        tags = b.CreateByteVector(bytes([tag, 1]))
        b.StartVector(4, 2, 4)
        b.PrependUOffsetTRelative(circle)
        b.PrependUOffsetTRelative(circle)
        shapes = b.EndVector()
        b.StartObject(27)
        b.PrependInt32Slot(5, tag, -100000)
        b.PrependUOffsetTRelativeSlot(14, text, 0)
        b.PrependUOffsetTRelativeSlot(15, blob, 0)
        b.PrependUint8Slot(22, 1, 0)
        b.PrependUOffsetTRelativeSlot(23, circle, 0)
        b.PrependUOffsetTRelativeSlot(24, tags, 0)
        b.PrependUOffsetTRelativeSlot(25, shapes, 0)
        b.Prep(4, 24)
        b.Pad(24)
        b.PrependStructSlot(21, b.Offset(), 0)
        b.Finish(b.EndObject())
        return bytes(b.Output())

    def location_fix(i: int) -> bytes:
        b = flatbuffers.Builder(0)
        frame = b.CreateString("gps")
        LocationFix.StartPositionCovarianceVector(b, 3)
        for k in range(3):
            b.PrependFloat64(k)
        covariance = b.EndVector()
        LocationFix.Start(b)
        LocationFix.AddTimestamp(b, Time.CreateTime(b, i, i))
        LocationFix.AddFrameId(b, frame)
        LocationFix.AddLatitude(b, 1.0 + i)
        LocationFix.AddPositionCovariance(b, covariance)
        b.Finish(LocationFix.End(b))
        return bytes(b.Output())

    for tag in (0, 1, 2):
        write(out, "fuzz_flatbuffer", f"everything-{tag}", bytes([tag]) + everything(tag))
    write(out, "fuzz_flatbuffer", "empty", bytes([0]))
    fix = location_fix(1)
    for name, schema, payload in (("fixture", fixture, everything(2)),
                                  ("location-fix", get_schema("LocationFix"), fix)):
        write(out, "fuzz_flatbuffer_schema", name, bytes([len(payload)]) + payload + schema)
    f = small_file(CompressionType.ZSTD, "flatbuffer", get_schema("LocationFix"), "flatbuffer",
                   [location_fix(i) for i in range(5)])
    write(out, "fuzz_cursor", "writer-flatbuffer", bytes([3, 0x20, 4]) + f)


if __name__ == "__main__":
    main()
