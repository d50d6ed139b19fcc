"""Writes the Protobuf fuzz target's fixed schema (fuzz/protobuf_schema.hpp) and its seeds.

Usage: make_protobuf_fuzz_schema.py HEADER SEED_DIR

The schema is one FileDescriptorSet holding every shape the decoder maps: each scalar type,
an enum, packed and unpacked repeated fields, nested and repeated messages, a map, a oneof,
proto3 `optional`, google.protobuf.Timestamp and a recursive message. The seeds are payloads of
each root type made with the `protobuf` package, prefixed with the target's two control bytes.
"""

import random
import sys
from pathlib import Path

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, timestamp_pb2

F = descriptor_pb2.FieldDescriptorProto
ROOTS = ["fuzz.Root", "fuzz.Node", "google.protobuf.Timestamp"]


def field(name, number, kind, label=F.LABEL_OPTIONAL, type_name=None, **options):
    f = F(name=name, number=number, type=kind, label=label)
    if type_name:
        f.type_name = type_name
    for key, value in options.items():
        setattr(f, key, value)
    return f


def schema():
    ts = descriptor_pb2.FileDescriptorProto()
    timestamp_pb2.Timestamp.DESCRIPTOR.file.CopyToProto(ts)
    f = descriptor_pb2.FileDescriptorProto(name="fuzz.proto", package="fuzz", syntax="proto3",
                                           dependency=[ts.name])
    f.enum_type.add(name="Color").value.extend([
        descriptor_pb2.EnumValueDescriptorProto(name="RED", number=0),
        descriptor_pb2.EnumValueDescriptorProto(name="GREEN", number=1)])
    inner = f.message_type.add(name="Inner")
    inner.field.extend([field("z", 1, F.TYPE_SINT32), field("v", 2, F.TYPE_DOUBLE, F.LABEL_REPEATED),
                        field("s", 3, F.TYPE_STRING)])
    node = f.message_type.add(name="Node")
    node.field.extend([field("value", 1, F.TYPE_INT32),
                       field("child", 2, F.TYPE_MESSAGE, type_name=".fuzz.Node"),
                       field("kids", 3, F.TYPE_MESSAGE, F.LABEL_REPEATED, ".fuzz.Node"),
                       field("blob", 4, F.TYPE_BYTES)])
    root = f.message_type.add(name="Root")
    scalars = [F.TYPE_INT32, F.TYPE_INT64, F.TYPE_UINT32, F.TYPE_UINT64, F.TYPE_SINT32,
               F.TYPE_SINT64, F.TYPE_FIXED32, F.TYPE_FIXED64, F.TYPE_SFIXED32, F.TYPE_SFIXED64,
               F.TYPE_FLOAT, F.TYPE_DOUBLE, F.TYPE_BOOL, F.TYPE_STRING, F.TYPE_BYTES]
    root.field.extend(field(f"s{n}", n, kind) for n, kind in enumerate(scalars, 1))
    entry = root.nested_type.add(name="MEntry", options=descriptor_pb2.MessageOptions(map_entry=True))
    entry.field.extend([field("key", 1, F.TYPE_STRING), field("value", 2, F.TYPE_INT64)])
    root.oneof_decl.add(name="pick")
    root.oneof_decl.add(name="_opt")
    root.field.extend([
        field("color", 16, F.TYPE_ENUM, type_name=".fuzz.Color"),
        field("packed", 17, F.TYPE_INT32, F.LABEL_REPEATED),
        field("names", 18, F.TYPE_STRING, F.LABEL_REPEATED),
        field("inners", 19, F.TYPE_MESSAGE, F.LABEL_REPEATED, ".fuzz.Inner"),
        field("m", 20, F.TYPE_MESSAGE, F.LABEL_REPEATED, ".fuzz.Root.MEntry"),
        field("a", 21, F.TYPE_MESSAGE, type_name=".fuzz.Inner", oneof_index=0),
        field("text", 22, F.TYPE_STRING, oneof_index=0),
        field("opt", 23, F.TYPE_INT32, oneof_index=1, proto3_optional=True),
        field("stamp", 24, F.TYPE_MESSAGE, type_name=".google.protobuf.Timestamp"),
        field("tree", 25, F.TYPE_MESSAGE, type_name=".fuzz.Node"),
    ])
    unpacked = field("zz", 26, F.TYPE_SINT64, F.LABEL_REPEATED)
    unpacked.options.packed = False
    root.field.append(unpacked)
    return descriptor_pb2.FileDescriptorSet(file=[ts, f])


def payloads(fds):
    pool = descriptor_pool.DescriptorPool()
    for file in fds.file:
        pool.Add(file)
    cls = {name: message_factory.GetMessageClass(pool.FindMessageTypeByName(name))
           for name in ROOTS}
    rng = random.Random(7)
    out = []
    for i in range(12):
        r = cls["fuzz.Root"]()
        r.s1, r.s2, r.s3, r.s4 = -i * 1000, -(2**62) + i, i, 2**64 - 1 - i
        r.s5, r.s6, r.s9, r.s10 = -i, -(2**40), -7, i
        r.s11, r.s12, r.s13, r.s14, r.s15 = 0.5 * i, -1e300, bool(i % 2), "é" * i, bytes(i)
        r.color = i % 2
        r.packed.extend(range(-i, i))
        r.names.extend(f"n{k}" for k in range(i % 4))
        for k in range(i % 3):
            r.inners.add(z=-k, v=[k * 0.25] * k, s="x" * k)
        for k in range(i % 3):
            r.m[f"k{k}"] = k * 10
        if i % 3 == 0:
            r.a.z = i
        elif i % 3 == 1:
            r.text = "chosen"
        if i % 2:
            r.opt = 0
        r.stamp.seconds, r.stamp.nanos = 1_700_000_000 + i, i * 1000
        node = r.tree
        for depth in range(i % 7):
            node.value = depth
            node.kids.add(value=-depth, blob=bytes([depth]) * depth)
            node = node.child
        r.zz.extend([-(2**63), 2**63 - 1, 0][: i % 4])
        out.append((0, r.SerializeToString()))
    out.append((1, cls["fuzz.Node"](value=3, child=cls["fuzz.Node"](value=4)).SerializeToString()))
    out.append((2, cls["google.protobuf.Timestamp"](seconds=-5, nanos=999).SerializeToString()))
    out.append((0, bytes(rng.getrandbits(8) for _ in range(40))))
    return out


def main():
    header, seeds = Path(sys.argv[1]), Path(sys.argv[2])
    fds = schema()
    data = fds.SerializeToString()
    lines = [", ".join(f"0x{b:02x}" for b in data[k:k + 16]) for k in range(0, len(data), 16)]
    roots = ", ".join(f'"{r}"' for r in ROOTS)
    header.write_text(
        "// The Protobuf fuzz target's fixed schema: a serialized FileDescriptorSet written by\n"
        "// tools/make_protobuf_fuzz_schema.py (run it again rather than editing this file).\n"
        "#pragma once\n\n#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
        "namespace dravik::fuzz {\n\n"
        f"inline constexpr std::array<std::uint8_t, {len(data)}> kProtobufSchema = {{\n    "
        + ",\n    ".join(lines) + "};\n\n"
        f"inline constexpr std::array<std::string_view, {len(ROOTS)}> kProtobufRoots = {{{roots}}};"
        "\n\n}  // namespace dravik::fuzz\n")
    seeds.mkdir(parents=True, exist_ok=True)
    for n, (root, payload) in enumerate(payloads(fds)):
        (seeds / f"seed-{n:02d}").write_bytes(bytes([n % 4, root]) + payload)


if __name__ == "__main__":
    main()
