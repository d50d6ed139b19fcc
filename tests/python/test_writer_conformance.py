"""The format's writer conformance: given the records of a conformance file and the layout its
name spells, the writer must produce that file byte for byte. The suite's writer puts everything
in one uncompressed chunk, leaves the Header's profile and library empty and sets every CRC;
variants whose records carry the padding later versions may append are read-only cases."""

from __future__ import annotations

import json

import pytest

from lorvex import _native

# Name flag -> writer option; every option not named is off.
_FLAGS = {
    "ch": "use_chunks",
    "mx": "message_indexes",
    "chx": "chunk_indexes",
    "st": "statistics",
    "rsh": "repeat_schemas",
    "rch": "repeat_channels",
    "ax": "attachment_indexes",
    "mdx": "metadata_indexes",
    "sum": "summary_offsets",
}


def _fields(record: dict) -> dict:
    fields = {}
    for name, value in record["fields"]:
        if isinstance(value, list):
            value = bytes(int(v) for v in value)
        elif isinstance(value, str) and value.isdigit() and name not in ("name", "topic"):
            value = int(value)
        fields[name] = value
    return fields


def _write(records: list[dict], flags: set[str]) -> bytes:
    pieces: list[bytes] = []
    options = {option: flag in flags for flag, option in _FLAGS.items()}
    writer = _native.NativeMcapWriter(
        pieces.append, compression="none", chunk_size=1 << 40, **options
    )
    for record in records:
        f = _fields(record)
        kind = record["type"]
        if kind == "DataEnd":
            break  # the summary after it repeats records the writer adds on its own
        if kind == "Schema":
            writer.add_schema(f["id"], f["name"], f["encoding"], f["data"])
        elif kind == "Channel":
            writer.add_channel(
                f["id"], f["schema_id"], f["topic"], f["message_encoding"], f["metadata"]
            )
        elif kind == "Message":
            writer.write_message(
                f["channel_id"], f["sequence"], f["log_time"], f["publish_time"], f["data"]
            )
        elif kind == "Attachment":
            writer.add_attachment(
                f["log_time"], f["create_time"], f["name"], f["media_type"], f["data"]
            )
        elif kind == "Metadata":
            writer.add_metadata(f["name"], f["metadata"])
    writer.finish()
    return b"".join(pieces)


def test_writer_reproduces_every_unpadded_layout(conformance_variant):
    flags = set(conformance_variant.stem.split("-")[1:])
    if "pad" in flags:
        pytest.skip("padded records are a reader case")
    records = json.loads(conformance_variant.with_suffix(".json").read_text())["records"]
    want = conformance_variant.read_bytes()
    got = _write(records, flags)
    if got != want:
        # The first differing byte says which record went wrong.
        first = next(
            (i for i, (a, b) in enumerate(zip(got, want, strict=False)) if a != b),
            min(len(got), len(want)),
        )
        pytest.fail(
            f"{len(got)} bytes written, {len(want)} expected; first difference at byte {first}: "
            f"written {got[first : first + 24].hex()}, expected {want[first : first + 24].hex()}"
        )
