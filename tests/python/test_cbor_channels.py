"""CBOR channels (a JSON Schema over "cbor" messages) through every read path, checked value for
value against the cbor2 package's own decoding, and against the same values written as JSON and
MessagePack."""

import array
import datetime
import decimal
import io
import json
import random
import subprocess
import sys

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
cbor2 = pytest.importorskip("cbor2")
msgpack = pytest.importorskip("msgpack")
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402

SCHEMA = {"type": "object", "properties": {
    "i": {"type": "integer"},
    "f": {"type": "number"},
    "s": {"type": "string"},
    "b": {"type": "boolean"},
    "ids": {"type": "array", "items": {"type": "integer"}},
    "pose": {"type": "object", "properties": {
        "x": {"type": "number"}, "tags": {"type": "array", "items": {"type": "string"}}}},
    "pts": {"type": "array", "items": {"type": "object", "properties": {
        "v": {"type": "number"}}}},
}}
FIELDS = list(SCHEMA["properties"])
START = 1_700_000_000_000_000_000


def value_of(i):
    value = {"i": [i, -i, 2**63 - 1, -(2**63)][i % 4], "f": [i / 3, float(i), 1e300][i % 3],
             "s": f"n{i}" + "é" * (i % 3), "b": i % 2 == 0, "ids": [i, i + 1, -i],
             "pose": {"x": i * 0.5, "tags": ["a", "ü"][: i % 3]},
             "pts": [{"v": k + 0.25} for k in range(i % 4)]}
    if i % 5 == 0:
        del value["pose"]
    if i % 7 == 0:
        value["s"] = None
    return value


def cbor_payload(i):
    # Canonical encoding writes floats in their shortest exact width (half, single), the default
    # as doubles; maps alternate between definite and indefinite length.
    value = value_of(i)
    if i % 3 == 0:
        encoder = io.BytesIO()
        cbor2.CBOREncoder(encoder).encode(value)
        raw = encoder.getvalue()
        body = raw[1:]  # the map head is one byte for these few members
        assert raw[0] & 0xE0 == 0xA0 and raw[0] & 0x1F < 24
        return b"\xbf" + body + b"\xff"
    return cbor2.dumps(value, canonical=i % 2 == 0)


def write_file(encodings=("cbor",), count=300, chunk_size=1024):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=chunk_size, compression=CompressionType.ZSTD)
    writer.start()
    sid = writer.register_schema("T", "jsonschema", json.dumps(SCHEMA).encode())
    channels = {e: writer.register_channel(f"/{e}", e, sid) for e in encodings}
    encode = {"cbor": cbor_payload, "json": lambda i: json.dumps(value_of(i)).encode(),
              "msgpack": lambda i: msgpack.packb(value_of(i))}
    for i in range(count):
        for e, cid in channels.items():
            writer.add_message(cid, START + i, encode[e](i), START + i)
    writer.finish()
    return out.getvalue()


def expected_column(name, count=300, rows=None):
    rows = range(count) if rows is None else rows
    return [cbor2.loads(cbor_payload(i)).get(name) for i in rows]


def assert_values(table, rows=None, fields=FIELDS):
    table.validate(full=True)
    for name in fields:
        assert table.column(name).to_pylist() == expected_column(name, rows=rows), name


def test_cbor_tables_match_cbor2_through_every_read_path():
    data = write_file()
    with lorvex.open(data) as rec:
        assert_values(rec.read_table("/cbor"))
        assert_values(rec.read_table("/cbor", threads=2))
        assert_values(rec.read_tables(["/cbor"])["/cbor"])
        batches = [b for _, b in rec.iter_batches(["/cbor"])]
        assert len(batches) >= 1
        assert_values(pa.Table.from_batches(batches))
        projected = rec.read_table("/cbor", columns=["i", "pose.x"])
        assert projected.column("i").to_pylist() == expected_column("i")
        assert projected.column("pose").to_pylist() == [
            None if p is None else {"x": p["x"]} for p in expected_column("pose")]
        window = rec.read_table("/cbor", time_window=(START + 100, START + 150))
        assert_values(window, rows=range(100, 151))
        assert pa.types.is_int64(rec.read_table("/cbor").column("ids").type.value_type)


def test_cbor_json_and_msgpack_channels_of_one_schema_give_equal_tables():
    data = write_file(("json", "msgpack", "cbor"), count=120)
    with lorvex.open(data) as rec:
        tables = rec.read_tables()
    reference = tables["/json"].select(FIELDS)
    for topic in ("/msgpack", "/cbor"):
        assert tables[topic].select(FIELDS).equals(reference), topic


def test_cbor_codec_values_match_cbor2():
    codec = lorvex.RosCdrCodec("jsonschema", "cbor", json.dumps(SCHEMA).encode(), "T")
    rng = random.Random(3)

    def listed(v):
        if isinstance(v, dict):
            return {k: listed(x) for k, x in v.items()}
        if isinstance(v, (list, array.array)):
            return [listed(x) for x in v]
        return v

    def expected(v):
        # The Python sink leaves null members out; integers beyond 64 bits are floats.
        if isinstance(v, dict):
            return {str(k): expected(x) for k, x in v.items() if x is not None}
        if isinstance(v, list):
            return [expected(x) for x in v]
        if isinstance(v, int) and not isinstance(v, bool) and not -(2**63) <= v < 2**64:
            return float(v)
        if isinstance(v, decimal.Decimal):
            return float(v)
        if isinstance(v, datetime.datetime):
            return v.isoformat().replace("+00:00", "Z")
        return v

    for seed in range(200):
        value = value_of(seed)
        value[rng.choice([7, -3, 2**40])] = "integer key"
        value["big"] = rng.choice([2**64 + 5, -(2**64) - 5, 2**100, 2**64 - 1, -(2**63) - 1])
        value["raw"] = bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
        value["nested"] = [[1, None], {"a": rng.random()}, True]
        payload = cbor2.dumps(value, canonical=seed % 2 == 0)
        assert listed(codec.decode(payload)) == expected(cbor2.loads(payload)), value
    # Tags: date/time strings and epoch times read as their inner value, decimal fractions as
    # floats, and unknown tags as the item they wrap.
    stamp = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    payload = cbor2.dumps({"t": stamp, "d": decimal.Decimal("273.15"),
                           "u": cbor2.CBORTag(32, "http://x"), "e": cbor2.CBORTag(1, 1.5)})
    assert codec.decode(payload) == {"t": "2024-05-06T07:08:09Z", "d": 273.15, "u": "http://x",
                                     "e": 1.5}
    # Text that is not UTF-8 is bytes; undefined and other simple values are null.
    assert codec.decode(b"\xa2\x61s\x62\xc3\x28\x61u\xf7") == {"s": b"\xc3\x28"}
    with pytest.raises(lorvex.CodecError) as info:
        codec.decode(b"\x81\x01")
    assert str(info.value) == ("corrupt_input: decode failed: Decode error: CBOR message root is "
                               "not a map")
    for bad in (b"", b"\xa1\x61", b"\x1c", b"\xa1\x61a" + b"\x81" * 2000):
        with pytest.raises(lorvex.CodecError) as info:
            codec.decode(bad)
        assert "invalid CBOR message: " in str(info.value)
        assert info.value.code is lorvex.ErrorCode.CORRUPT_INPUT


def test_cbor_corrupt_message_fails_the_read_with_its_row():
    out = io.BytesIO()
    writer = Writer(out)
    writer.start()
    sid = writer.register_schema("T", "jsonschema", json.dumps(SCHEMA).encode())
    cid = writer.register_channel("/c", "cbor", sid)
    for i, payload in enumerate([cbor2.dumps({"i": 1}), b"\xa1\x61i\x19\x01", b"\x80"]):
        writer.add_message(cid, i, payload, i)
    writer.finish()
    with lorvex.open(out.getvalue()) as rec:
        with pytest.raises(lorvex.CodecError) as info:
            rec.read_table("/c")
    assert "invalid CBOR message: the item is cut short at offset 5" in str(info.value)


def test_cli_export_of_a_cbor_channel_equals_read_table(tmp_path):
    pytest.importorskip("click")
    path = tmp_path / "rec.mcap"
    path.write_bytes(write_file(count=50))
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "lorvex", "export", str(path), "-o", str(out),
                           "--format", "parquet"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    got = pq.read_table(out / "cbor.parquet")
    with lorvex.open(path) as rec:
        assert got.select(FIELDS).equals(rec.read_table("/cbor").select(FIELDS))
    assert got.column("f").to_pylist() == expected_column("f", 50)


# ---- channels without a schema ------------------------------------------------------------------


def schemaless_file(count=60):
    """/json, /msgpack and /cbor without a schema carrying the same values, and /text, whose
    encoding does not describe itself."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=512, compression=CompressionType.ZSTD)
    writer.start()
    encode = {"json": lambda v: json.dumps(v).encode(), "msgpack": msgpack.packb,
              "cbor": cbor2.dumps}
    channels = {e: writer.register_channel(f"/{e}", e, 0) for e in encode}
    text = writer.register_channel("/text", "text", 0)
    for i in range(count):
        value = value_of(i)
        for e, cid in channels.items():
            writer.add_message(cid, START + i, encode[e](value), START + i)
        writer.add_message(text, START + i, b"hello", START + i)
    writer.finish()
    return out.getvalue()


def test_schemaless_self_describing_channels_read_into_inferred_columns():
    data = schemaless_file()
    with lorvex.open(data) as rec:
        tables = rec.read_tables(["/json", "/msgpack", "/cbor"])
        for topic, table in tables.items():
            table.validate(full=True)
            assert table.column("b").to_pylist() == [i % 2 == 0 for i in range(60)], topic
            assert table.column("i").type == pa.int64()
            assert table.column("f").type == pa.float64()
            assert table.column("pose").to_pylist() == expected_column("pose", 60)
            assert table.column("ids").to_pylist() == expected_column("ids", 60)
        # The three encodings of one value infer one schema; JSON's members arrive in byte order,
        # the others' in the order written.
        for name in FIELDS:
            assert (tables["/json"].column(name).to_pylist()
                    == tables["/cbor"].column(name).to_pylist()), name
        assert tables["/msgpack"].select(FIELDS).equals(tables["/cbor"].select(FIELDS))
        # The first message lacks "pose": it comes last, where it was first seen.
        assert tables["/cbor"].column_names[2:] == ["i", "f", "s", "b", "ids", "pts", "pose"]
        # Every read path lays out the same columns.
        single = rec.read_table("/cbor", threads=2)
        assert single.equals(tables["/cbor"])
        window = rec.read_table("/cbor", time_window=(START + 10, START + 19), columns=["i"])
        assert window.column("i").to_pylist() == expected_column("i", rows=range(10, 20))
        # A channel whose encoding does not describe itself is still refused.
        with pytest.raises(lorvex.CodecError, match="names schema 0"):
            rec.read_table("/text")


def test_fragments_of_a_schemaless_channel_read_its_inferred_columns(tmp_path):
    from lorvex.dataset import plan_fragments

    path = tmp_path / "schemaless.mcap"
    path.write_bytes(schemaless_file(count=200))
    plan = plan_fragments([str(path)], topics=["/cbor"], target_rows=40)
    fragments = plan.fragments["/cbor"]
    assert len(fragments) > 1
    table = pa.concat_tables(f.read() for f in fragments)
    table.validate(full=True)
    assert table.schema == plan.schemas["/cbor"]
    with lorvex.open(path) as rec:
        whole = rec.read_table("/cbor")
    assert table.select(FIELDS).equals(whole.select(FIELDS))


def test_a_full_scan_sees_what_the_sample_missed():
    """The sample is the first 1,000 messages: a member that appears later has no column, and
    a float after integers is null, unless infer="scan" reads every message first."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=4096)
    writer.start()
    cid = writer.register_channel("/late", "cbor", 0)
    for i in range(1200):
        value = {"n": i} if i < 1100 else {"n": i + 0.5, "late": "x"}
        writer.add_message(cid, START + i, cbor2.dumps(value), START + i)
    writer.finish()
    with lorvex.open(out.getvalue()) as rec:
        sampled = rec.read_table("/late")
        assert sampled.column_names[2:] == ["n"]
        assert sampled.column("n").type == pa.int64()
        assert sampled.column("n").to_pylist() == list(range(1100)) + [None] * 100
        scanned = rec.read_table("/late", options=lorvex.ReadOptions(infer="scan"))
        assert scanned.column_names[2:] == ["n", "late"]
        assert scanned.column("n").to_pylist() == list(range(1100)) + [
            i + 0.5 for i in range(1100, 1200)]
        assert scanned.column("late").to_pylist() == [None] * 1100 + ["x"] * 100
    with pytest.raises(ValueError, match="infer"):
        lorvex.ReadOptions(infer="all")
