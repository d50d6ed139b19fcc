"""Writers of hostile MCAP files for the memory tests: each is an indexed file whose records are
framed by hand, so that a declared length, count or size can say anything.

`HOSTILE` maps a name to a function of the test limits (a dict of DecodeLimits fields) that returns
(file bytes, channel id to read).
"""

import struct

import zstandard

MAGIC = b"\x89MCAP0\r\n"


def rec(op, body):
    return bytes([op]) + struct.pack("<Q", len(body)) + body


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return struct.pack("<I", len(data)) + data


def schema(sid, name, encoding, data, declared=None):
    size = len(data) if declared is None else declared
    return rec(0x03, struct.pack("<H", sid) + text(name) + text(encoding)
               + struct.pack("<I", size) + data)


def channel(cid, sid, topic, encoding="cdr"):
    return rec(0x04, struct.pack("<HH", cid, sid) + text(topic) + text(encoding)
               + struct.pack("<I", 0))


def message(cid, seq, t, data):
    return rec(0x05, struct.pack("<HIQQ", cid, seq, t, t) + data)


def chunk(records, compression="", uncompressed_size=None, payload=None):
    """The Chunk record and its compressed size."""
    if payload is None:
        payload = zstandard.ZstdCompressor().compress(records) if compression == "zstd" else records
    size = len(records) if uncompressed_size is None else uncompressed_size
    return rec(0x06, struct.pack("<QQQI", 0, 100, size, 0) + text(compression)
               + struct.pack("<Q", len(payload)) + payload), len(payload)


def message_index(cid, entries):
    body = b"".join(struct.pack("<QQ", t, off) for t, off in entries)
    return rec(0x07, struct.pack("<H", cid) + struct.pack("<I", len(body)) + body)


def chunk_index(chunk_offset, chunk_length, index_offsets, index_length, compression,
                compressed_size, uncompressed_size):
    offsets = b"".join(struct.pack("<HQ", c, o) for c, o in index_offsets.items())
    return rec(0x08, struct.pack("<QQQQ", 0, 100, chunk_offset, chunk_length)
               + struct.pack("<I", len(offsets)) + offsets + struct.pack("<Q", index_length)
               + text(compression) + struct.pack("<QQ", compressed_size, uncompressed_size))


def build(schemas, channels, chunks, extra_summary=b""):
    """chunks: list of (chunk record bytes, {channel: message index record bytes}, compression,
    compressed size, uncompressed size)."""
    out = bytearray(MAGIC + rec(0x01, text("") + text("hostile")))
    indexes = []
    for record, per_channel, compression, compressed, uncompressed in chunks:
        start = len(out)
        out += record
        index_offsets, index_start = {}, len(out)
        for cid, index in per_channel.items():
            index_offsets[cid] = len(out)
            out += index
        indexes.append(chunk_index(start, len(record), index_offsets, len(out) - index_start,
                                   compression, compressed, uncompressed))
    out += rec(0x0F, struct.pack("<I", 0))
    summary_start = len(out)
    out += b"".join(schemas) + b"".join(channels) + b"".join(indexes) + extra_summary
    out += rec(0x02, struct.pack("<QQI", summary_start, 0, 0)) + MAGIC
    return bytes(out)


BYTES_SCHEMA = b"uint8[] data\n"


def one_channel(payloads, compression="", schema_data=BYTES_SCHEMA, uncompressed_size=None,
                payload=None, index_entries=None):
    records = b"".join(message(1, i, i, p) for i, p in enumerate(payloads))
    body, compressed = chunk(records, compression, uncompressed_size, payload)
    entries = index_entries if index_entries is not None else [(i, 0) for i in range(len(payloads))]
    return build([schema(1, "pkg/msg/T", "ros2msg", schema_data)], [channel(1, 1, "/t")],
                 [(body, {1: message_index(1, entries)}, compression, compressed,
                   uncompressed_size if uncompressed_size is not None else len(records))])


def cdr_bytes(n):
    return b"\x00\x01\x00\x00" + struct.pack("<I", n) + bytes(n)


def zstd_bomb(limits, over):
    # One message of zeros that decompresses to just under (or just over) the chunk limit.
    size = limits["max_decompressed_chunk_bytes"] - 64 + (128 if over else 0)
    payload = cdr_bytes(size - 9 - 22 - 8)
    return one_channel([payload], "zstd")


def lying_bomb(limits):
    # The chunk says it is small; its frame says nothing and inflates far past the limit.
    records = message(1, 0, 0, cdr_bytes(4 * limits["max_decompressed_chunk_bytes"]))
    frame = zstandard.ZstdCompressor(write_content_size=False).compress(records)
    return one_channel([b""], "zstd", uncompressed_size=1000, payload=frame)


def schema_near_limit(limits, over):
    size = limits["max_schema_bytes"] + (1 if over else -64)
    data = b"uint8[] data\n#" + b"x" * (size - 15) + b"\n"
    return one_channel([cdr_bytes(4)], schema_data=data)


def schema_length_lie(limits):
    # The Schema's data length says 200 MB; the file holds a few bytes of it.
    s = schema(1, "pkg/msg/T", "ros2msg", BYTES_SCHEMA, declared=200_000_000)
    return build([s], [channel(1, 1, "/t")], [])


def record_length_lie(limits):
    # A summary record that declares the outer record limit, and a file that ends long before.
    head = bytes([0x80]) + struct.pack("<Q", limits["max_outer_record_bytes"] - 9)
    return build([schema(1, "pkg/msg/T", "ros2msg", BYTES_SCHEMA)], [channel(1, 1, "/t")], [],
                 extra_summary=head + bytes(1000))


def many_channels(limits):
    chans = [channel(c, 1, f"/c{c}") for c in range(1, 65536)]
    records = message(1, 0, 0, cdr_bytes(4))
    body, compressed = chunk(records)
    return build([schema(1, "pkg/msg/T", "ros2msg", BYTES_SCHEMA)], chans,
                 [(body, {1: message_index(1, [(0, 0)])}, "", compressed, len(records))])


def million_chunk_indexes(limits):
    one = chunk_index(8, 10, {}, 0, "", 10, 10)
    return build([schema(1, "pkg/msg/T", "ros2msg", BYTES_SCHEMA)], [channel(1, 1, "/t")], [],
                 extra_summary=one * 1_000_000)


def index_claims_more(limits):
    return one_channel([cdr_bytes(4)], index_entries=[(i, 0) for i in range(1_000_000)])


def deep_schema(limits):
    depth = limits["max_schema_depth"] - 1  # nested levels below the root
    sections = ["pkg/L0 next\n"]
    for level in range(depth):
        field = f"pkg/L{level + 1} next\n" if level + 1 < depth else "uint8 leaf\n"
        sections.append("=" * 80 + f"\nMSG: pkg/L{level}\n" + field)
    data = "".join(sections).encode()
    return one_channel([b"\x00\x01\x00\x00\x01"] * 4, schema_data=data)


def wide_schema(limits):
    fields = limits["max_schema_fields"] - 1
    data = "".join(f"uint8 f{i}\n" for i in range(fields)).encode()
    return one_channel([b"\x00\x01\x00\x00" + bytes(fields)] * 4, schema_data=data)


def rows_at_byte_limit(limits):
    n = limits["max_materialized_row_bytes"] - 64 - 40
    count = limits["max_decompressed_chunk_bytes"] // n
    return one_channel([cdr_bytes(n)] * count, "zstd")


HOSTILE = {
    "zstd bomb under the chunk limit": lambda l: zstd_bomb(l, over=False),
    "zstd bomb over the chunk limit": lambda l: zstd_bomb(l, over=True),
    "zstd frame larger than its chunk says": lying_bomb,
    "schema just under max_schema_bytes": lambda l: schema_near_limit(l, over=False),
    "schema just over max_schema_bytes": lambda l: schema_near_limit(l, over=True),
    "schema data length far past the file": schema_length_lie,
    "record length at the outer limit": record_length_lie,
    "65,535 channels": many_channels,
    "a million chunk indexes": million_chunk_indexes,
    "message index claims a million messages": index_claims_more,
    "schema at the depth limit": deep_schema,
    "schema at the width limit": wide_schema,
    "rows at the row-byte limit": rows_at_byte_limit,
}
