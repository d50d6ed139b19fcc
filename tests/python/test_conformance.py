"""The format's conformance suite: every layout its own writer produces (chunked or not, with or
without each index, repeated definitions, statistics, summary offsets, records padded with the
fields later versions add), each with the records it holds. Every file must open and give back
exactly those records: schemas, channels, every message's bytes and times, attachments, metadata
and statistics. The format's indexed readers run only the fully indexed variants; lorvex reads
them all, indexed or not."""

from __future__ import annotations

import json

import pytest

pytest.importorskip("pyarrow")

import lorvex  # noqa: E402


def _value(value):
    """A field as the suite writes it: integers as decimal text, bytes as lists of them."""
    if isinstance(value, str):
        return int(value) if value.isdigit() else value
    if isinstance(value, list):
        return bytes(int(v) for v in value)
    return value


def _expected(path):
    """The suite's records by type, each as a dict of its fields."""
    records = json.loads(path.with_suffix(".json").read_text())["records"]
    by_type: dict[str, list[dict]] = {}
    for record in records:
        fields = {name: value for name, value in record["fields"]}
        for name, value in fields.items():
            if name not in ("name", "topic", "encoding", "message_encoding", "media_type",
                            "metadata", "profile", "library", "channel_message_counts"):
                fields[name] = _value(value)
        by_type.setdefault(record["type"], []).append(fields)
    return by_type


def test_every_layout_reads_its_records_exactly(conformance_variant):
    want = _expected(conformance_variant)
    with lorvex.open(conformance_variant) as f:
        # Intact files all: whatever their layout, nothing is recovered.
        assert not f.recovered
        assert f.readable_bytes == conformance_variant.stat().st_size

        schemas = {s["id"]: s for s in want.get("Schema", [])}
        channels = {c["id"]: c for c in want.get("Channel", [])}
        assert {c.id for c in f.channels} == set(channels)
        for c in f.channels:
            spec = channels[c.id]
            assert (c.topic, c.message_encoding, c.schema_id, c.metadata) == (
                spec["topic"], spec["message_encoding"], spec["schema_id"], spec["metadata"])
            schema = schemas.get(c.schema_id)
            if schema is None:
                assert c.schema_id == 0 and c.schema_name is None and c.schema_data == b""
            else:
                assert (c.schema_name, c.schema_encoding, c.schema_data) == (
                    schema["name"], schema["encoding"], schema["data"])

        # Every message, in log-time order (stably: the suite's ties keep file order).
        got = []
        for c in f.channels:
            table = f.read_table(c.id, decode=False)
            got += [(c.id, *row) for row in zip(
                *(table.column(n).to_pylist() for n in ("log_time", "publish_time", "sequence",
                                                        "data")), strict=True)]
        messages = [(m["channel_id"], m["log_time"], m["publish_time"], m["sequence"], m["data"])
                    for m in want.get("Message", [])]
        assert sorted(got, key=lambda m: m[1]) == sorted(messages, key=lambda m: m[1])
        for c in f.channels:
            times = [m[1] for m in messages if m[0] == c.id]
            assert c.message_count == len(times)
            assert (c.first_log_time, c.last_log_time) == (
                (min(times), max(times)) if times else (None, None))

        attachments = [(a.name, a.media_type, a.log_time, a.create_time, a.read())
                       for a in f.attachments]
        assert attachments == [(a["name"], a["media_type"], a["log_time"], a["create_time"],
                                a["data"]) for a in want.get("Attachment", [])]
        metadata = [(m.name, dict(m.metadata)) for m in f.metadata]
        assert metadata == [(m["name"], m["metadata"]) for m in want.get("Metadata", [])]

        for stats in want.get("Statistics", []):
            assert f.info.message_count == stats["message_count"]
            assert {c.id: c.message_count for c in f.channels if c.message_count} == {
                int(k): int(v) for k, v in stats["channel_message_counts"].items()}
            assert f.info.chunk_count == stats["chunk_count"]
            assert len(f.attachments) == stats["attachment_count"]
            assert len(f.metadata) == stats["metadata_count"]
            if stats["message_count"]:
                assert (f.info.start_time, f.info.end_time) == (
                    stats["message_start_time"], stats["message_end_time"])
