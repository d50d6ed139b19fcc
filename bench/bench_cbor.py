"""CBOR channel read speed, as a ratio against a baseline measured in the same run: 100,000 CBOR
messages of a pose-like JSON Schema read into one table by `read_table`, against `cbor2.loads`
on every payload followed by `pyarrow.Table.from_pylist` building the same columns.

    .venv/bin/python bench/bench_cbor.py [--quick]
"""

import io
import json
import sys

import cbor2
import pyarrow as pa
from mcap.writer import CompressionType, Writer

import lorvex
from bench_decode import best_times, report

SCHEMA = {
    "type": "object",
    "properties": {
        "stamp": {"type": "object", "properties": {"sec": {"type": "integer"},
                                                   "nsec": {"type": "integer"}}},
        "frame_id": {"type": "string"},
        "position": {"type": "object", "properties": {
            "x": {"type": "number"}, "y": {"type": "number"}, "z": {"type": "number"}}},
        "covariance": {"type": "array", "items": {"type": "number"}},
        "ok": {"type": "boolean"},
    },
}
FIELDS = list(SCHEMA["properties"])


def message(i):
    return {"stamp": {"sec": 1_700_000_000 + i // 100, "nsec": i * 1000},
            "frame_id": "base_link", "position": {"x": i * 0.5, "y": -i * 0.25, "z": 0.0},
            "covariance": [0.01 * k for k in range(9)], "ok": i % 2 == 0}


def recording(count):
    out = io.BytesIO()
    writer = Writer(out, compression=CompressionType.NONE)
    writer.start()
    sid = writer.register_schema("Pose", "jsonschema", json.dumps(SCHEMA).encode())
    cid = writer.register_channel("/pose", "cbor", sid)
    payloads = []
    for i in range(count):
        payload = cbor2.dumps(message(i))
        payloads.append(payload)
        writer.add_message(cid, i, payload, i)
    writer.finish()
    return out.getvalue(), payloads


def main():
    count = 10_000 if "--quick" in sys.argv else 100_000
    data, payloads = recording(count)
    rec = lorvex.open(data)

    def with_lorvex(_):
        return rec.read_table("/pose", threads=1)

    def with_cbor2(_):
        return pa.Table.from_pylist([cbor2.loads(p) for p in payloads])

    lorvex_table = with_lorvex(None).select(FIELDS)
    reference = with_cbor2(None).select(FIELDS)
    assert lorvex_table.column("position").to_pylist() == reference.column("position").to_pylist()
    rows = best_times([
        ("lorvex read_table", with_lorvex, (None,), 1),
        ("cbor2.loads + Table.from_pylist", with_cbor2, (None,), 1),
    ], rounds=3)
    report(f"{count} CBOR messages into one table", [(label, t / count) for label, t in rows],
           "lorvex read_table")
    print("\nGoals")
    print(f"  CBOR: {rows[1][1] / rows[0][1]:.2f}x faster than cbor2.loads (goal >= 5x)")
    rec.close()


if __name__ == "__main__":
    main()
