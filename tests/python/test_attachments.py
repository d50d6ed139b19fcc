"""Attachments and metadata records: listed from the summary or the data section, read back with
their CRC checked, and shown by the ``attachments`` and ``metadata`` commands."""

from __future__ import annotations

import io
import json
import struct
import subprocess
import sys

import pytest
from mcap.writer import IndexType, Writer

import lorvex

# (name, media type, log time, create time, data)
ATTACHMENTS = [
    ("calibration.yaml", "application/yaml", 10, 5, b"camera_matrix: [1, 0, 0]\n"),
    ("empty", "application/octet-stream", 11, 0, b""),
    ("[bold]x[/]", "text/[red]plain", 12, 7, bytes(range(256)) * 40),
    ("calibration.yaml", "application/yaml", 13, 6, b"second"),
]
# Two records share a name, as the format allows.
METADATA = [
    ("robot", {"serial": "A-17", "[b]k[/b]": "[i]v"}),
    ("rosbag2", {"serialized_bag_info": "version: 8"}),
    ("robot", {"serial": "A-18", "site": "lab"}),
]


def write_file(index_types=IndexType.ALL, summary=True):
    buffer = io.BytesIO()
    writer = Writer(buffer, index_types=index_types, use_summary_offsets=summary)
    writer.start(profile="", library="test")
    channel = writer.register_channel("/t", "json", 0)
    for name, media_type, log_time, create_time, data in ATTACHMENTS:
        writer.add_message(channel, log_time, b"{}", log_time)
        writer.add_attachment(create_time, log_time, name, media_type, data)
    for name, data in METADATA:
        writer.add_metadata(name, data)
    writer.finish()
    return buffer.getvalue()


def summary_start(data):
    return struct.unpack_from("<Q", data, len(data) - 8 - 20)[0]


def cut_summary(data):
    """The file up to its summary: what a writer that crashed after its data section leaves."""
    return data[: summary_start(data)]


def check_listing(recording):
    got = [
        (a.name, a.media_type, a.log_time, a.create_time, a.read()) for a in recording.attachments
    ]
    assert got == ATTACHMENTS
    assert [a.size for a in recording.attachments] == [len(a[4]) for a in ATTACHMENTS]
    assert [(m.name, m.metadata) for m in recording.metadata] == METADATA
    assert recording.metadata_named("robot") == {
        "serial": "A-18",
        "[b]k[/b]": "[i]v",
        "site": "lab",
    }
    with pytest.raises(KeyError):
        recording.metadata_named("absent")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(write_file, id="indexed"),
        pytest.param(lambda: cut_summary(write_file()), id="no-summary"),
        # A summary without AttachmentIndex and MetadataIndex records, whose Statistics record
        # still counts them: the data section is read to find them.
        pytest.param(lambda: write_file(IndexType.CHUNK | IndexType.MESSAGE), id="not-indexed"),
    ],
)
def test_attachments_and_metadata_read_back(make):
    data = make()
    with lorvex.open(data) as recording:
        check_listing(recording)
        offsets = [a.offset for a in recording.attachments]
        assert offsets == sorted(offsets)
        assert data[offsets[0]] == 0x09


def test_metadata_is_fetched_once_and_only_when_asked():
    data = write_file()
    seen = []

    def read_bytes(offset, length):
        seen.append(offset)
        return data[offset : offset + length]

    with lorvex.open((read_bytes, len(data))) as recording:
        before = len(seen)
        assert len(recording.attachments) == 4
        assert len(seen) == before  # the listing needs no fetch
        first = recording.metadata
        fetched = len(seen) - before
        assert recording.metadata is first
        assert len(seen) - before == fetched


def test_a_damaged_attachment_fails_its_crc_check_with_its_offset():
    data = bytearray(write_file())
    with lorvex.open(bytes(data)) as recording:
        attachment = recording.attachments[2]
    at = bytes(data).index(bytes(range(256)), attachment.offset)
    data[at + 100] ^= 0x01
    with lorvex.open(bytes(data)) as recording:
        damaged = recording.attachments[2]
        with pytest.raises(lorvex.CodecError) as caught:
            damaged.read()
        assert caught.value.code == lorvex.ErrorCode.CORRUPT_INPUT
        assert caught.value.file_offset == attachment.offset
        assert "CRC" in str(caught.value)
        # The others are whole.
        assert recording.attachments[0].read() == ATTACHMENTS[0][4]


def test_the_read_limit_refuses_before_fetching():
    with lorvex.open(write_file()) as recording:
        big = recording.attachments[2]
        with pytest.raises(lorvex.CodecError) as caught:
            big.read(max_bytes=big.size - 1)
        assert caught.value.code == lorvex.ErrorCode.RESOURCE_LIMIT
        assert caught.value.file_offset == big.offset
        assert big.read(max_bytes=big.size) == ATTACHMENTS[2][4]
        record = recording.source.read_bytes(big.offset, big.length)
    # The core holds the same line for a caller who fetched the record itself.
    with pytest.raises(lorvex.CodecError) as caught:
        lorvex.parse_attachment(record, file_offset=big.offset, max_bytes=10)
    assert caught.value.code == lorvex.ErrorCode.RESOURCE_LIMIT
    # A record cut short, or the bytes of another record.
    for bad in (record[:-1], b"\x0c" + record[1:]):
        with pytest.raises(lorvex.CodecError) as caught:
            lorvex.parse_attachment(bad, file_offset=5)
        assert caught.value.code == lorvex.ErrorCode.CORRUPT_INPUT
        assert caught.value.file_offset == 5


def _conformance_fields(path):
    expected = json.loads(path.with_suffix(".json").read_text())
    for record in expected["records"]:
        if record["type"] in ("Attachment", "Metadata"):
            yield record["type"], dict(record["fields"])


@pytest.mark.parametrize("family", ["OneAttachment", "OneMetadata"])
def test_conformance_variants(testdata, family):
    paths = sorted((testdata / "conformance" / family).glob("*.mcap"))
    if not paths:
        pytest.skip(f"no {family} conformance files")
    for path in paths:
        with lorvex.open(path) as recording:
            got_attachments = [
                {
                    "name": a.name,
                    "media_type": a.media_type,
                    "log_time": str(a.log_time),
                    "create_time": str(a.create_time),
                    "data": [str(b) for b in a.read()],
                }
                for a in recording.attachments
            ]
            got_metadata = [{"name": m.name, "metadata": m.metadata} for m in recording.metadata]
        wanted = list(_conformance_fields(path))
        assert got_attachments == [f for kind, f in wanted if kind == "Attachment"], path.name
        assert got_metadata == [f for kind, f in wanted if kind == "Metadata"], path.name


def test_rosbag2_metadata_reads(rosbag2_recordings):
    named = 0
    for path in rosbag2_recordings:
        with lorvex.open(path) as recording:
            for record in recording.metadata:
                assert all(isinstance(v, str) for v in record.metadata.values())
                if record.name == "rosbag2":
                    named += 1
                    assert "serialized_metadata" in record.metadata
    if not named:
        pytest.skip("no rosbag2 recording here carries a rosbag2 metadata record")


# ---- the commands -------------------------------------------------------------------------------

pytest.importorskip("click")
pytest.importorskip("rich")


def run(*args, check=0):
    done = subprocess.run(
        [sys.executable, "-m", "lorvex", *map(str, args)], capture_output=True, timeout=300
    )
    assert done.returncode == check, (done.stdout, done.stderr)
    return done


@pytest.fixture(scope="module")
def recording_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("attachments") / "run.mcap"
    path.write_bytes(write_file())
    return path


def test_attachments_command_lists_and_prints_json(recording_path):
    table = run("attachments", recording_path).stdout.decode()
    # Names from the file are shown as they are, never read as markup.
    assert "[bold]x[/]" in table and "text/[red]plain" in table
    assert "calibration.yaml" in table and "10,240" in table
    listing = json.loads(run("attachments", recording_path, "--json").stdout)
    assert [(a["name"], a["media_type"], a["log_time"], a["create_time"], a["size"])
            for a in listing] == [(n, m, lt, ct, len(d)) for n, m, lt, ct, d in ATTACHMENTS]


def test_attachments_command_extracts(recording_path, tmp_path):
    out = tmp_path / "x.bin"
    run("attachments", recording_path, "--extract", "[bold]x[/]", "-o", out)
    assert out.read_bytes() == ATTACHMENTS[2][4]
    # Two share this name: the first is written, and the command says so.
    done = run("attachments", recording_path, "--extract", "calibration.yaml", "-o", "-")
    assert done.stdout == ATTACHMENTS[0][4]
    assert b"2 attachments are named" in done.stderr
    missing = run("attachments", recording_path, "--extract", "nope", "-o", out, check=1)
    assert b"no attachment is named 'nope'" in missing.stderr
    run("attachments", recording_path, "--extract", "empty", check=2)


def test_metadata_command(recording_path):
    listing = json.loads(run("metadata", recording_path, "--json").stdout)
    assert listing == [{"name": n, "metadata": m} for n, m in METADATA]
    table = run("metadata", recording_path).stdout.decode()
    assert "[b]k[/b]" in table and "[i]v" in table and "rosbag2" in table
