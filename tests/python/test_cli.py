"""The `lorvex` command line, run as a real subprocess (`python -m lorvex`) on recordings made
here and on the public ones in ../shared/testdata: what each command prints against what the
Python API reads, exit codes, and the files export and plot leave behind."""

import base64
import functools
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import time
import zlib

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("click")
pytest.importorskip("rich")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.writer import CompressionType, IndexType, Writer  # noqa: E402

import lorvex  # noqa: E402
from lorvex.cli.cli_times import parse_time  # noqa: E402

START = 1_700_000_000_000_000_000
POINT = "float64 x\nfloat64 y\nfloat64 z\n"
SPECIAL = [math.nan, math.inf, -math.inf]


def run(*args, check=None):
    """`python -m lorvex ARGS`; with `check`, asserts that exit code."""
    done = subprocess.run([sys.executable, "-m", "lorvex", *map(str, args)],
                          capture_output=True, text=True, timeout=300)
    if check is not None:
        assert done.returncode == check, (done.stdout, done.stderr)
    return done


def write_recording(path, compression=CompressionType.ZSTD, chunk_size=2048):
    """/point (ROS 2, with NaN and infinities), /chatter (ROS 2 strings) and /image (protobuf,
    bytes), interleaved in time over several chunks."""
    from foxglove_schemas_protobuf.CompressedImage_pb2 import CompressedImage
    from mcap_protobuf.schema import build_file_descriptor_set

    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=chunk_size, compression=compression)
        writer.start("ros2", "lorvex-cli-tests")
        point = writer.register_schema("geometry_msgs/msg/Point", "ros2msg", POINT.encode())
        text = writer.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
        image = writer.register_schema(
            CompressedImage.DESCRIPTOR.full_name, "protobuf",
            build_file_descriptor_set(CompressedImage).SerializeToString())
        channels = {
            "/point": writer.register_channel("/point", "cdr", point, {"qos": "reliable"}),
            "/chatter": writer.register_channel("/chatter", "cdr", text),
            "/image": writer.register_channel("/image", "protobuf", image),
        }
        encode_point = mcap_ros2.serialize_dynamic("geometry_msgs/msg/Point", POINT)[
            "geometry_msgs/msg/Point"]
        encode_text = mcap_ros2.serialize_dynamic("std_msgs/msg/String", "string data\n")[
            "std_msgs/msg/String"]
        for i in range(300):
            t = START + i * 10_000_000
            writer.add_message(channels["/point"], t, encode_point(
                {"x": SPECIAL[i % 3] if i % 50 == 7 else i * 0.5, "y": -i, "z": 1.0}), t)
            if i % 3 == 0:
                writer.add_message(channels["/chatter"], t + 1, encode_text({"data": f"m{i}"}),
                                   t + 1)
            if i % 10 == 0:
                frame = CompressedImage(frame_id="cam", format="jpeg",
                                        data=bytes([0xFF, 0xD8, i % 256, 0]))
                writer.add_message(channels["/image"], t + 2, frame.SerializeToString(), t + 2)
        writer.finish()
    return path


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    pytest.importorskip("foxglove_schemas_protobuf")
    pytest.importorskip("mcap_protobuf")
    return write_recording(tmp_path_factory.mktemp("cli") / "rec.mcap")


def expected_rows(path, topic, **kwargs):
    """The Python API's rows: (timestamp, fields) per message."""
    with lorvex.open(path) as rec:
        rows = rec.read_table(topic, **kwargs).to_pylist()
    return [(row.pop("_time"), {k: v for k, v in row.items() if k != "_row"}) for row in rows]


def assert_same_table(got, expected):
    """Tables equal in schema and values, NaN equal to NaN (which Table.equals denies)."""
    assert got.schema.equals(expected.schema, check_metadata=False)
    canon = functools.partial(json.dumps, default=bytes.hex)
    assert canon(got.to_pylist()) == canon(expected.to_pylist())


def same_json(value, got):
    """Whether a JSON value is the text form of a decoded value: bytes as base64, NaN and the
    infinities as strings."""
    if isinstance(value, bytes):
        return base64.b64decode(got) == value
    if isinstance(value, float) and not math.isfinite(value):
        return got == ("NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity")
    if isinstance(value, dict):
        return value.keys() == got.keys() and all(same_json(value[k], got[k]) for k in value)
    if isinstance(value, list):
        return len(value) == len(got) and all(same_json(v, g) for v, g in zip(value, got))
    return value == got


# ---- info and schema ---------------------------------------------------------------------------


def check_info_json_is_the_listing(path):
    listing = json.loads(run("info", path, "--json", check=0).stdout)
    with lorvex.open(path) as rec:
        assert listing["message_count"] == rec.info.message_count
        assert listing["chunk_count"] == rec.info.chunk_count == len(rec.chunks)
        assert listing["start_time"] == rec.info.start_time
        assert [(c["id"], c["topic"], c["schema_name"], c["message_encoding"], c["message_count"])
                for c in listing["channels"]] == [
            (c.id, c.topic, c.schema_name, c.message_encoding, c.message_count)
            for c in rec.channels]
    table = run("info", path, check=0).stdout
    for channel in listing["channels"]:
        assert channel["topic"] in table


def test_info_json_is_the_listing(recording):
    check_info_json_is_the_listing(recording)


def test_info_json_is_the_listing_of_shared_recordings(rosbag2_recording):
    check_info_json_is_the_listing(rosbag2_recording)


def test_schema_prints_the_read_schema_and_the_definition(recording):
    out = json.loads(run("schema", recording, "/point", "--json", check=0).stdout)
    with lorvex.open(recording) as rec:
        schema = rec.schema("/point")
    assert [f["name"] for f in out["arrow_schema"]["fields"]] == schema.names
    assert out["arrow_schema"]["fields"][2] == {"name": "x", "type": "double", "nullable": True}
    assert out["definition"] == POINT
    # A protobuf schema is a binary descriptor set: said so, not printed.
    text = run("schema", recording, "/image", check=0).stdout
    assert "data: binary" in text and "bytes of binary schema data" in text


# ---- cat ---------------------------------------------------------------------------------------


def test_cat_jsonl_rows_equal_the_python_reads(recording):
    lines = run("cat", recording, "--format", "jsonl", check=0).stdout.splitlines()
    rows = [json.loads(line) for line in lines]
    # Every topic's rows in the order the API reads them, interleaved by log time.
    assert [r["timestamp"] for r in rows] == sorted(r["timestamp"] for r in rows)
    for topic in ("/point", "/chatter", "/image"):
        got = [r for r in rows if r["topic"] == topic]
        expected = expected_rows(recording, topic)
        assert len(got) == len(expected)
        for row, (timestamp, fields) in zip(got, expected):
            assert (row["topic"], row["timestamp"]) == (topic, timestamp)
            assert same_json(fields, row["fields"]), (fields, row)
    texts = "\n".join(lines)
    assert '"x": "NaN"' in texts and '"x": "Infinity"' in texts and '"x": "-Infinity"' in texts
    assert '"data": "/9gAAA=="' in texts  # b"\xff\xd8\x00\x00", base64


def test_cat_selects_topics_fields_times_and_rows(recording):
    first = START + 1_000_000_000
    args = ["cat", recording, "-t", "/point,/chatter", "-c", "y,data", "--start", "+1",
            "--end", "1700000001.5", "--format", "jsonl"]
    rows = [json.loads(line) for line in run(*args, check=0).stdout.splitlines()]
    assert {r["topic"] for r in rows} == {"/point", "/chatter"}
    assert all(first <= r["timestamp"] <= first + 500_000_000 for r in rows)
    # Each topic keeps the asked-for fields it has.
    assert all(set(r["fields"]) == {"y" if r["topic"] == "/point" else "data"} for r in rows)
    expected = expected_rows(recording, "/point", columns=["y"], time_window=(first, first + 500_000_000))
    assert [r["fields"]["y"] for r in rows if r["topic"] == "/point"] == [
        f["y"] for _, f in expected]

    limited = run(*args, "--limit", "7", check=0).stdout.splitlines()
    assert [json.loads(line) for line in limited] == rows[:7]

    csv_lines = run("cat", recording, "-t", "/point", "--format", "csv", "-n", "3",
                    check=0).stdout.splitlines()
    assert csv_lines == ["topic,timestamp,x,y,z", f"/point,{START},0.0,0.0,1.0",
                         f"/point,{START + 10_000_000},0.5,-1.0,1.0",
                         f"/point,{START + 20_000_000},1.0,-2.0,1.0"]
    table = run("cat", recording, "-t", "/chatter", "-n", "2", check=0).stdout
    assert "m0" in table and "m3" in table and "m6" not in table


@pytest.mark.parametrize("text, expected", [
    ("1700000000123456789", 1_700_000_000_123_456_789),
    ("1700000000.5", 1_700_000_000_500_000_000),
    ("1700000000.000000001", 1_700_000_000_000_000_001),
    (".25", 250_000_000),
    ("2023-11-14T22:13:20Z", START),
    ("2023-11-14T22:13:20.123456789Z", START + 123_456_789),
    ("2023-11-14 22:13:20.5", START + 500_000_000),  # no offset: UTC
    ("2023-11-15T00:13:20+02:00", START),
    ("2023-11-14T17:13:20.25-0500", START + 250_000_000),
    ("2023-11-14", START - (22 * 3600 + 13 * 60 + 20) * 10**9),
    ("+0", START),
    ("+2.5", START + 2_500_000_000),
])
def test_times_parse_to_nanoseconds(text, expected):
    assert parse_time(text, START) == expected


@pytest.mark.parametrize("text", ["yesterday", "2023-13-01T00:00:00Z", "2023-02-30",
                                  "1700000000.0000000001", "1.2.3", "+x", "-5"])
def test_times_that_are_not_times_are_refused(text):
    with pytest.raises(ValueError, match="is not a time.*nanoseconds"):
        parse_time(text, START)


# ---- export ------------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt, read", [
    ("parquet", pq.read_table),
    ("feather", lambda p: pa.ipc.open_file(p).read_all()),
    ("arrow", lambda p: pa.ipc.open_stream(p).read_all()),
])
def test_export_files_equal_read_table_with_the_channel_metadata(recording, tmp_path, fmt, read):
    out = tmp_path / "out"
    run("export", recording, "-o", out, "--format", fmt, check=0)
    suffix = {"parquet": ".parquet", "feather": ".feather", "arrow": ".arrows"}[fmt]
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [*(f"{name}{suffix}" for name in ("point", "chatter", "image")), "topics.json"])
    with lorvex.open(recording) as rec:
        for channel in rec.channels:
            got = read(out / f"{channel.topic.strip('/')}{suffix}")
            assert_same_table(got, rec.read_table(channel.topic))
            meta = got.schema.metadata
            assert meta[b"topic"] == channel.topic.encode()
            assert meta[b"schema_name"] == channel.schema_name.encode()
            assert meta[b"schema_encoding"] == channel.schema_encoding.encode()
            assert meta[b"message_encoding"] == channel.message_encoding.encode()
            assert int(meta[b"channel_id"]) == channel.id
    assert json.loads(pq.read_schema(out / "point.parquet").metadata[b"channel_metadata"]) == {
        "qos": "reliable"} if fmt == "parquet" else True


def test_export_parquet_row_groups_follow_batches(tmp_path):
    pytest.importorskip("foxglove_schemas_protobuf")
    path = write_recording(tmp_path / "rec.mcap")
    limits = lorvex.DecodeLimits(max_batch_rows=64)
    with lorvex.open(path, limits=limits) as rec:
        batches = [b.num_rows for b in rec.read("/point")]
    assert len(batches) > 1
    # The batch size is the reader's; the CLI takes its default, so compare with that read.
    run("export", path, "-o", tmp_path / "out", "-t", "/point", check=0)
    meta = pq.ParquetFile(tmp_path / "out" / "point.parquet").metadata
    with lorvex.open(path) as rec:
        default_batches = [b.num_rows for b in rec.read("/point")]
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == default_batches


def test_export_refuses_to_overwrite_without_force(recording, tmp_path):
    out = tmp_path / "out"
    run("export", recording, "-o", out, "-t", "/chatter", "--end", "+1", check=0)
    before = (out / "chatter.parquet").read_bytes()
    refused = run("export", recording, "-o", out, "-t", "/chatter", check=1)
    assert "chatter.parquet" in refused.stderr and "--force" in refused.stderr
    assert (out / "chatter.parquet").read_bytes() == before
    run("export", recording, "-o", out, "-t", "/chatter", "--force", check=0)
    assert pq.read_table(out / "chatter.parquet").num_rows == 100
    # No temporary left behind; the name map beside the file.
    assert sorted(p.name for p in out.iterdir()) == ["chatter.parquet", "topics.json"]


def test_export_csv_flattens_structs(recording, tmp_path):
    run("export", recording, "-o", tmp_path, "--format", "csv", "-t", "/image", check=0)
    lines = (tmp_path / "image.csv").read_text().splitlines()
    assert lines[0] == "timestamp,timestamp.seconds,timestamp.nanos,frame_id,data,format"
    # The message's own `timestamp` is a struct, so the log time keeps the plain name.
    assert len(lines) == 1 + 30
    assert lines[1] == f"{START + 2},,,cam,/9gAAA==,jpeg"


def test_a_failed_export_leaves_no_file(recording, tmp_path):
    data = bytearray(recording.read_bytes())
    with lorvex.open(recording) as rec:
        last = max(rec.chunks, key=lambda c: c.offset)
    data[last.offset + last.length // 2] ^= 0xFF
    damaged = tmp_path / "damaged.mcap"
    damaged.write_bytes(bytes(data))
    out = tmp_path / "out"
    failed = run("export", damaged, "-o", out, check=1)
    assert failed.stderr.startswith("lorvex: error: ") and "Traceback" not in failed.stderr
    assert list(out.iterdir()) == []


def test_ctrl_c_stops_an_export_and_leaves_no_file(tmp_path):
    blob = bytes(range(256)) * 1024
    cdr = b"\0\1\0\0" + struct.pack("<I", len(blob)) + blob
    path = tmp_path / "big.mcap"
    with open(path, "wb") as f:
        writer = Writer(f, chunk_size=1 << 20, compression=CompressionType.NONE)
        writer.start("ros2", "lorvex-cli-tests")
        schema = writer.register_schema("x/msg/Blob", "ros2msg", b"uint8[] data\n")
        channel = writer.register_channel("/blob", "cdr", schema)
        for i in range(400):  # 100 MiB
            writer.add_message(channel, i, cdr, i)
        writer.finish()
    out = tmp_path / "out"
    # Shells start background jobs (CI runners among them) with SIGINT ignored, and an ignored
    # signal stays ignored across exec: the child would never see the interrupt. A handled one
    # is reset to the default, which CPython turns into KeyboardInterrupt as a terminal would.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        child = subprocess.Popen([sys.executable, "-m", "lorvex", "export", path, "-o", out,
                                  "--batch-mib", "1"], stderr=subprocess.PIPE, text=True)
    finally:
        if previous is not None:  # None: a handler set outside Python, which cannot be put back
            signal.signal(signal.SIGINT, previous)
    deadline = time.monotonic() + 60
    while not (out.is_dir() and any(out.iterdir())) and time.monotonic() < deadline:
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=60)
    if child.returncode == 0:
        pytest.skip("the export finished before the interrupt arrived")
    assert stderr == "lorvex: interrupted\n"
    # 130 from the command; CPython 3.13 now and then ends the process by SIGINT instead, after
    # the command has cleaned up and exited. A shell shows 130 for both.
    assert child.returncode in (130, -signal.SIGINT)
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("name", ["cdr_test_0.mcap", "talker.mcap"])
def test_export_of_public_recordings_round_trips(tmp_path, name, rosbag2_recordings):
    path = next(p for p in rosbag2_recordings if p.name == name)
    done = run("export", path, "-o", tmp_path, check=0)
    with lorvex.open(path) as rec:
        for channel in rec.channels:
            got = pq.read_table(tmp_path / f"{channel.topic.strip('/').replace('/', '__')}.parquet")
            expected = rec.read_table(channel.id)
            # Parquet has no struct without fields: such a field is left out, and said so.
            empty = [f.name for f in expected.schema if f.type in (
                pa.list_(pa.struct([]), 3), pa.struct([]))]
            if empty:
                assert f"{channel.topic}: left out {', '.join(empty)}" in done.stderr
                expected = expected.drop_columns(empty)
            assert_same_table(got, expected)


# ---- doctor ------------------------------------------------------------------------------------


def bump_statistics(data, channel_id):
    """The file with one channel's Statistics count raised by one and the summary CRC redone."""
    data = bytearray(data)
    footer = len(data) - 8 - 29
    summary_start = struct.unpack_from("<Q", data, footer + 9)[0]
    pos = summary_start
    while data[pos] != 0x0B:
        pos += 9 + struct.unpack_from("<Q", data, pos + 1)[0]
    body = pos + 9
    counts = body + 42 + 4  # past the fixed fields and the map's byte length
    end = counts + struct.unpack_from("<I", data, body + 42)[0]
    while struct.unpack_from("<H", data, counts)[0] != channel_id:
        counts += 10
        assert counts < end
    count = struct.unpack_from("<Q", data, counts + 2)[0]
    struct.pack_into("<Q", data, counts + 2, count + 1)
    struct.pack_into("<I", data, footer + 25, zlib.crc32(data[summary_start:footer + 25]))
    return bytes(data)


def test_doctor_passes_a_clean_recording(recording):
    out = run("doctor", recording, check=0).stdout
    assert out.startswith("ok: ") and "430 messages" in out


def test_doctor_finds_damage_with_its_offset(tmp_path):
    pytest.importorskip("foxglove_schemas_protobuf")
    clean = write_recording(tmp_path / "clean.mcap", compression=CompressionType.NONE)
    data = clean.read_bytes()
    with lorvex.open(clean) as rec:
        chunk = rec.chunks[1]
        point = rec.channel("/point")

    flipped = bytearray(data)
    flipped[chunk.offset + chunk.length // 2] ^= 0x40
    cases = {
        "flipped": (bytes(flipped), [f"offset {chunk.offset}: ", "CRC"]),
        "cut off": (data[:len(data) * 2 // 3], ["summary: cannot open", "offset ",
                                                "the file is unfinished"]),
        # The reader itself refuses Statistics that disagree with the chunk indexes.
        "statistics": (bump_statistics(data, point.id),
                       ["summary: cannot open", f"channel {point.id}", "Statistics",
                        f"{point.message_count + 1}", f"{point.message_count}"]),
    }
    for name, (damaged, texts) in cases.items():
        path = tmp_path / f"{name}.mcap"
        path.write_bytes(damaged)
        done = run("doctor", path)
        assert done.returncode == 1, (name, done.stdout, done.stderr)
        for text in texts:
            assert text in done.stdout, (name, text, done.stdout)
        assert "problem(s)" in done.stdout or "cannot open" in done.stdout


def patch_chunk_index(data, which, **fields):
    """The file with fields of its `which`-th ChunkIndex record (in summary order) set, and the
    summary CRC redone."""
    layout = {"message_start_time": 0, "message_end_time": 8, "chunk_start_offset": 16,
              "chunk_length": 24}
    data = bytearray(data)
    footer = len(data) - 8 - 29
    summary_start = struct.unpack_from("<Q", data, footer + 9)[0]
    pos, seen = summary_start, 0
    while data[pos] != 0x08 or seen < which:
        seen += data[pos] == 0x08
        pos += 9 + struct.unpack_from("<Q", data, pos + 1)[0]
        assert pos < footer
    for name, value in fields.items():
        struct.pack_into("<Q", data, pos + 9 + layout[name], value)
    struct.pack_into("<I", data, footer + 25, zlib.crc32(data[summary_start:footer + 25]))
    return bytes(data)


def test_doctor_reports_what_the_summary_findings_say(tmp_path):
    pytest.importorskip("foxglove_schemas_protobuf")
    clean = write_recording(tmp_path / "clean.mcap", compression=CompressionType.NONE)
    data = clean.read_bytes()
    with lorvex.open(clean) as rec:
        first, second = rec.chunks[:2]
        point = rec.channel("/point")
    cases = {
        # Reads refuse it: the first refusal is why it cannot open, the rest follow.
        "overlap and statistics": (bump_statistics(patch_chunk_index(
            data, 1, chunk_start_offset=second.offset - 1, chunk_length=second.length + 1),
            point.id), ["chunk_overlap", "statistics_channel"]),
        # Reads do not refuse it, so it opens, but the finding is a problem all the same.
        "times out of order": (patch_chunk_index(
            data, 0, message_start_time=first.message_end_time + 1),
            ["chunk_time_order"]),
    }
    for name, (damaged, kinds) in cases.items():
        path = tmp_path / f"{name}.mcap"
        path.write_bytes(damaged)
        findings = lorvex.inspect_summary(
            lambda offset, length, d=damaged: d[offset:offset + length], len(damaged)).findings()
        assert [f.kind for f in findings] == kinds, name
        done = run("doctor", path)
        assert done.returncode == 1, (name, done.stdout, done.stderr)
        lines = done.stdout.splitlines()
        tagged = [line for line in lines if re.search(r"\([a-z_]+\)$", line)]
        assert len(tagged) == len(findings), (name, done.stdout)
        for finding in findings:
            offset = finding.file_offset
            where = "summary: " if offset is None else f"offset {offset}: "
            matching = [line for line in tagged if finding.message in line
                        and line.startswith(where) and line.endswith(f"({finding.kind})")]
            assert len(matching) == 1, (name, finding, done.stdout)
        refusals = [f for f in findings if f.refuses_reads]
        if refusals:
            assert any("summary: cannot open: " in line and refusals[0].message in line
                       for line in lines), (name, done.stdout)
            with pytest.raises(lorvex.CodecError) as refused:
                lorvex.open(path, recover=False)
            assert refused.value.code == refusals[0].code
            assert refused.value.file_offset == refusals[0].file_offset
        else:
            assert "cannot open" not in done.stdout, name
            with lorvex.open(path, recover=False) as rec:
                assert rec._summary.findings() == findings


def test_doctor_on_public_recordings(rosbag2_recordings):
    by_name = {p.name: p for p in rosbag2_recordings}
    for name in ("cdr_test_0.mcap", "talker.mcap", "wbag_0.mcap", "only_topics.mcap"):
        run("doctor", by_name[name], check=0)
    # A channel lorvex cannot decode is noted, not counted as damage.
    done = run("doctor", by_name["wrong_rmw_test_0.mcap"], check=0)
    assert "note: channel" in done.stdout and "unsupported_encoding" in done.stdout


# ---- plot --------------------------------------------------------------------------------------


def test_plot_writes_a_png_of_the_asked_size(recording, tmp_path):
    pytest.importorskip("matplotlib")
    out = tmp_path / "plot.png"
    run("plot", recording, "/point", "y", "z", "-o", out, "--size", "640x360", check=0)
    png = out.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert struct.unpack(">II", png[16:24]) == (640, 360)
    assert [p.name for p in tmp_path.iterdir()] == ["plot.png"]


@pytest.mark.parametrize("field, text", [
    ("frame_id", "field 'frame_id' of /image is string, not a number"),
    ("nope", "/image has no field 'nope'"),
])
def test_plot_refuses_what_it_cannot_draw(recording, tmp_path, field, text):
    pytest.importorskip("matplotlib")
    done = run("plot", recording, "/image", field, "-o", tmp_path / "p.png", check=1)
    assert text in done.stderr
    assert not (tmp_path / "p.png").exists()


# ---- every command -----------------------------------------------------------------------------


@pytest.mark.parametrize("command", ["info", "schema", "cat", "export", "doctor", "plot"])
def test_help_has_an_example(command):
    out = run(command, "--help", check=0).stdout
    assert "Example" in out and "--storage-option" in out and "--debug" in out


@pytest.mark.parametrize("args", [
    ["frobnicate"],
    ["info"],
    ["export", "{rec}"],
    ["cat", "{rec}", "--format", "xml"],
    ["cat", "{rec}", "--start", "noon"],
    ["cat", "{rec}", "--start", "+2", "--end", "+1"],
    ["cat", "{rec}", "--limit", "-1"],
    ["export", "{rec}", "-o", "{tmp}", "--format", "csv", "--compression", "snappy"],
    ["info", "{rec}", "--storage-option", "anon"],
    ["plot", "{rec}", "/point", "x", "-o", "{tmp}/p.png", "--size", "big"],
], ids=lambda a: " ".join(a))
def test_usage_errors_exit_2(recording, tmp_path, args):
    done = run(*[a.format(rec=recording, tmp=tmp_path) for a in args], check=2)
    assert "Usage:" in done.stderr or "Error:" in done.stderr


def test_read_failures_are_one_line_unless_debug(recording, tmp_path):
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(b"no MCAP magic here, " + recording.read_bytes()[8:100])
    cases = [
        (["info", tmp_path / "missing.mcap"], "missing.mcap: No such file or directory"),
        (["schema", recording, "/nope"], "its topics are: /point, /chatter, /image"),
        (["cat", cut], "corrupt_input"),
        (["info", "memory://nothing/here.mcap"], "here.mcap"),
    ]
    for args, text in cases:
        done = run(*args, check=1)
        assert done.stderr.startswith("lorvex: error: "), done.stderr
        assert text in done.stderr and done.stderr.count("\n") == 1, done.stderr
    debug = run("cat", cut, "--debug", check=1)
    assert "Traceback" in debug.stderr and "CodecError" in debug.stderr


def test_storage_options_reach_lorvex_open(recording, monkeypatch):
    from click.testing import CliRunner

    from lorvex.cli import cli

    seen = {}
    real_open = lorvex.open

    def spy(source, *args, storage_options=None, **kwargs):
        seen["options"] = storage_options
        return real_open(source, *args, **kwargs)

    monkeypatch.setattr(lorvex, "open", spy)
    result = CliRunner().invoke(cli, [
        "info", str(recording), "--json", "--storage-option", "anon=true",
        "--storage-option", 'client_kwargs={"region_name": "eu"}',
        "--storage-option", "key=0123", "--storage-option", "token=a=b"])
    assert result.exit_code == 0, result.output
    # true/false and JSON objects are typed; anything else, digits too, stays text.
    assert seen["options"] == {"anon": True, "client_kwargs": {"region_name": "eu"},
                               "key": "0123", "token": "a=b"}


def test_texts_from_the_file_are_never_markup(tmp_path):
    """A topic or a value that looks like rich markup is printed as it is; a stray closing tag
    used to fail the command."""
    path = tmp_path / "markup.mcap"
    with open(path, "wb") as f:
        writer = Writer(f)
        writer.start()
        text = {"type": "object", "properties": {"s": {"type": "string"}}}
        schema = writer.register_schema("[b]T", "jsonschema", json.dumps(text).encode())
        channel = writer.register_channel("[/bold]", "json", schema)
        writer.add_message(channel, 1, json.dumps({"s": "[/x] [red]y"}).encode(), 1)
        writer.finish()
    info_out = run("info", path, check=0).stdout
    assert "[/bold]" in info_out and "[b]T" in info_out
    cat_out = run("cat", path, check=0).stdout
    assert "[/bold]" in cat_out and "[/x] [red]y" in cat_out


# ---- text from the file -----------------------------------------------------------------------

HOSTILE_TOPICS = [
    "/cam[/front]",
    "[left]",
    "[link=https://example.com]click[/link]",
    "/title\x1b]0;pwned\x07\x1b[2J\x9b",
    "/" + "long_" * 60,  # 301 characters
]


def write_hostile_recording(path):
    """A ROS 2 point per topic of HOSTILE_TOPICS, its profile, library and metadata hostile too."""
    encode = mcap_ros2.serialize_dynamic("geometry_msgs/msg/Point", POINT)[
        "geometry_msgs/msg/Point"]
    with open(path, "wb") as f:
        writer = Writer(f, compression=CompressionType.NONE)
        writer.start("ros2[bold]", "lorvex\x1b[31m")
        schema = writer.register_schema("geometry_msgs/msg/Point", "ros2msg", POINT.encode())
        for i, topic in enumerate(HOSTILE_TOPICS):
            channel = writer.register_channel(topic, "cdr", schema, {"[k]": "v\x1b"})
            writer.add_message(channel, START + i, encode({"x": i, "y": 0.0, "z": 0.0}), START + i)
        writer.finish()
    return path


def test_names_from_the_file_are_shown_as_text(tmp_path):
    path = write_hostile_recording(tmp_path / "hostile.mcap")
    visible = [t.replace("\x1b", "\\x1b").replace("\x07", "\\x07").replace("\x9b", "\\x9b")
               for t in HOSTILE_TOPICS]
    for args in (["info", path], ["cat", path], ["doctor", path],
                 ["schema", path, HOSTILE_TOPICS[3]]):
        done = run(*args, check=0)
        out = done.stdout + done.stderr
        assert "\x1b" not in out and "\x07" not in out and "\x9b" not in out, (args, out)
        flat = out.replace("\n", "").replace(" ", "").replace("│", "").replace("┃", "")
        # (The long topic is folded over several lines of its table cell.)
        for topic in {"info": visible[:4], "cat": visible[:4], "schema": visible[3:4]}.get(
                args[0], []):
            assert topic.replace(" ", "") in flat, (args, topic, out)
    # Machine output keeps the exact text.
    listing = json.loads(run("info", path, "--json", check=0).stdout)
    assert [c["topic"] for c in listing["channels"]] == HOSTILE_TOPICS
    assert listing["library"] == "lorvex\x1b[31m" and listing["profile"] == "ros2[bold]"
    assert listing["channels"][0]["metadata"] == {"[k]": "v\x1b"}
    rows = [json.loads(line) for line in run("cat", path, "--format", "jsonl", check=0).stdout
            .splitlines()]
    assert [r["topic"] for r in rows] == HOSTILE_TOPICS
    # Errors quoting a name show it visibly too.
    done = run("schema", path, "/nope\x1b[2J", check=1)
    assert "\x1b" not in done.stderr and "\\x1b" in done.stderr


def test_export_names_are_safe_bounded_and_mapped(tmp_path):
    path = write_hostile_recording(tmp_path / "hostile.mcap")
    out = tmp_path / "out"
    done = run("export", path, "-o", out, check=0)
    assert "\x1b" not in done.stderr
    mapping = json.loads((out / "topics.json").read_text(encoding="utf-8"))
    assert sorted(e["topic"] for e in mapping) == sorted(HOSTILE_TOPICS)
    files = sorted(p.name for p in out.iterdir())
    assert files == sorted([*(e["file"] for e in mapping), "topics.json"])
    for entry in mapping:
        name = entry["file"]
        assert len(name.encode()) <= 120 and re.fullmatch(r"[A-Za-z0-9._-]+", name), name
        table = pq.read_table(out / name)
        assert table.schema.metadata[b"topic"].decode() == entry["topic"]
        assert table.column("x").to_pylist() == [float(HOSTILE_TOPICS.index(entry["topic"]))]
    assert "cam___front_.parquet" in files  # a short topic keeps its readable name
    # Two long topics that differ only past the cut get different names.
    from lorvex.cli.cmd_export import file_stem

    assert file_stem("/a" * 200 + "x") != file_stem("/a" * 200 + "y")
    assert len(file_stem("/a" * 200 + "x")) <= 120


def test_export_removes_what_a_killed_export_left(recording, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    stale = out / f".chatter.parquet.{dead.stdout.strip()}.partial"
    live = out / f".chatter.parquet.{os.getpid()}.partial"  # a running export's: kept
    other = out / f".point.parquet.{dead.stdout.strip()}.partial"  # another target's: kept
    for p in (stale, live, other):
        p.write_bytes(b"half a file")
    run("export", recording, "-o", out, "-t", "/chatter", check=0)
    assert sorted(p.name for p in out.iterdir()) == sorted(
        ["chatter.parquet", "topics.json", live.name, other.name])


# ---- doctor: damage, notes ----------------------------------------------------------------------


def write_doctor_case(path, case):
    """A small recording with one healthy topic and, per case, one that is not."""
    encode = mcap_ros2.serialize_dynamic("geometry_msgs/msg/Point", POINT)[
        "geometry_msgs/msg/Point"]
    point = encode({"x": 1.0, "y": 2.0, "z": 3.0})
    flags = {} if case != "no summary" else dict(
        use_statistics=False, use_summary_offsets=False, repeat_channels=False,
        repeat_schemas=False, index_types=IndexType.NONE)
    with open(path, "wb") as f:
        writer = Writer(f, compression=CompressionType.NONE, **flags)
        writer.start("ros2", "lorvex-cli-tests")
        good = writer.register_schema("geometry_msgs/msg/Point", "ros2msg", POINT.encode())
        channels = [writer.register_channel("/good", "cdr", good)]
        if case == "missing schema":
            channels.append(writer.register_channel("/bad", "cdr", good + 40))
        elif case == "unparsable schema":
            bad = writer.register_schema("pkg/msg/Bad", "ros2msg", b"float64 x\n%%% !!\n")
            channels.append(writer.register_channel("/bad", "cdr", bad))
        elif case == "unsupported encoding":
            other = writer.register_schema("pkg/Other", "mystery", b"?")
            channels.append(writer.register_channel("/bad", "mystery-enc", other))
        for i in range(10):
            for channel in channels:
                writer.add_message(channel, START + i, point, START + i)
        writer.finish()
    return path


@pytest.mark.parametrize("case, code, texts", [
    ("missing schema", 1, ["/bad", "1 problem(s)"]),
    ("unparsable schema", 1, ["/bad", "1 problem(s)"]),
    ("unsupported encoding", 0, ["note: channel", "/bad", "ok: "]),
    ("no summary", 0, ["note: no summary locates the messages", "ok: ", "10 messages"]),
])
def test_doctor_tells_damage_from_what_it_only_notes(tmp_path, case, code, texts):
    path = write_doctor_case(tmp_path / "case.mcap", case)
    done = run("doctor", path)
    assert done.returncode == code, (case, done.stdout, done.stderr)
    for text in texts:
        assert text in done.stdout, (case, text, done.stdout)


# ---- several files, times people type, the table for people, progress --------------------------


@pytest.fixture(scope="module")
def two_recordings(recording, tmp_path_factory):
    """The recording twice, in a folder of its own: a.mcap and b.mcap."""
    folder = tmp_path_factory.mktemp("fleet")
    for name in ("a", "b"):
        (folder / f"{name}.mcap").write_bytes(recording.read_bytes())
    return folder


def test_cat_and_export_take_several_files_and_globs(two_recordings, tmp_path):
    a, b = str(two_recordings / "a.mcap"), str(two_recordings / "b.mcap")
    glob = str(two_recordings / "*.mcap")
    rows = [json.loads(line) for line in run("cat", glob, "-t", "/chatter", "--format",
                                             "jsonl", check=0).stdout.splitlines()]
    assert [r["file"] for r in rows] == [a] * 100 + [b] * 100
    assert rows[0]["fields"] == rows[100]["fields"] == {"data": "m0"}
    # --limit counts rows over every file.
    limited = run("cat", a, b, "-t", "/point", "--format", "csv", "-n", "301", check=0)
    lines = limited.stdout.splitlines()
    assert lines[0] == "file,topic,timestamp,x,y,z"
    assert [line.split(",")[0] for line in lines[1:]] == [a] * 300 + [b]
    # One file keeps the output it always had.
    assert "file" not in json.loads(run("cat", a, "-n", "1", "--format", "jsonl",
                                        check=0).stdout)

    run("export", glob, "-o", tmp_path, "-t", "/point", check=0)
    for name in ("a", "b"):
        assert json.loads((tmp_path / name / "topics.json").read_text())[0]["topic"] == "/point"
        assert pq.read_table(tmp_path / name / "point.parquet").num_rows == 300
    missing = run("cat", str(two_recordings / "none*.mcap"), check=1)
    assert "no recording matches" in missing.stderr


def test_file_errors_name_the_file(recording, tmp_path):
    empty = tmp_path / "empty.mcap"
    empty.write_bytes(b"")
    cases = [
        (["info", tmp_path], f"{tmp_path}: Is a directory"),
        (["cat", recording, tmp_path], f"{tmp_path}: Is a directory"),
        (["export", tmp_path, "-o", tmp_path / "out"], f"{tmp_path}: Is a directory"),
        (["cat", recording, empty], f"{empty}: corrupt_input"),
    ]
    for args, text in cases:
        done = run(*args, check=1)
        assert done.stderr.startswith(f"lorvex: error: {text}"), done.stderr


@pytest.mark.parametrize("text, expected", [
    ("1700000000s", START),
    ("1700000000250ms", START + 250_000_000),
    ("1700000000123456789ns", START + 123_456_789),
    ("+10s", START + 10 * 10**9),
    ("+250ms", START + 250_000_000),
    ("+1.5us", START + 1_500),
    ("1700000000.5 s", START + 500_000_000),
])
def test_times_take_units(text, expected):
    assert parse_time(text, START) == expected


def test_epoch_seconds_without_a_unit_are_refused_with_the_spellings(recording):
    with pytest.raises(ValueError) as refused:
        parse_time("1700000000", START)
    message = str(refused.value)
    for hint in ("1970-01-01T00:00:01.700000000Z", "decades before", "1700000000s",
                 "1700000000ns", "+10s", "ISO-8601"):
        assert hint in message, message
    # Said with a unit, even a time that early is taken; a recording near 0 takes any integer.
    assert parse_time("1700000000ns", START) == 1_700_000_000
    assert parse_time("1700000000", 0) == 1_700_000_000
    done = run("cat", recording, "--start", "1700000000", check=2)
    assert "1700000000s" in done.stderr and done.stdout == ""


def test_the_table_shows_short_floats_and_wide_rows_one_at_a_time(recording, monkeypatch):
    import io

    from click.testing import CliRunner
    from rich.console import Console

    import lorvex.cli.cmd_cat as cmd_cat
    from lorvex.cli import cli

    assert cmd_cat.short(0.1 + 0.2) == "0.3"
    assert cmd_cat.short(1234567.891) == "1.23457e+06"
    assert cmd_cat.short([1 / 3] * 10) == "[" + ", ".join(["0.333333"] * 8) + ", … (10 items)]"
    assert cmd_cat.short({"x": 2 / 3, "n": 7}) == "{x: 0.666667, n: 7}"

    out = io.StringIO()
    monkeypatch.setattr(cmd_cat, "stdout_console",
                        lambda: Console(file=out, width=80, highlight=False))
    done = CliRunner().invoke(cli, ["cat", str(recording), "-t", "/point", "-n", "2"])
    assert done.exit_code == 0, done.output
    narrow = out.getvalue()
    assert "x" in narrow and max(map(len, narrow.splitlines())) <= 80
    out.truncate(0)
    out.seek(0)
    # /image's columns (bytes as base64 among them) do not fit 80 columns side by side.
    done = CliRunner().invoke(cli, ["cat", str(recording), "-t", "/image", "-n", "2"])
    assert done.exit_code == 0, done.output
    wide = out.getvalue().splitlines()
    assert max(map(len, wide)) <= 80
    assert sum("/image" in line and "row" in line for line in wide) == 2
    assert any(line.startswith("frame_id") and "cam" in line for line in wide)


def test_export_progress_follows_the_bytes_read_across_topics(recording, tmp_path, monkeypatch):
    from click.testing import CliRunner

    import lorvex.cli.cmd_export as cmd_export
    from lorvex.cli import cli

    updates = []

    class Recorded:
        console = cmd_export.stderr_console()

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def add_task(self, description, total, **fields):
            updates.append(("add", total, fields))
            return 0

        def update(self, task, **fields):
            updates.append(("update", fields.get("completed"), fields.get("rows")))

    monkeypatch.setattr(cmd_export, "_progress", Recorded)
    done = CliRunner().invoke(cli, ["export", str(recording), "-o", str(tmp_path),
                                    "--batch-mib", "256"])
    assert done.exit_code == 0, done.output
    (_, total, _), *steps = updates
    with lorvex.open(recording) as rec:
        assert total == sum(c.length for c in rec.chunks) and len(rec.chunks) > 3
    byte_steps = [completed for kind, completed, rows in steps if completed is not None]
    # Moving chunk by chunk while every topic's single batch is still filling, then done.
    first_rows = next(i for i, (_, _, rows) in enumerate(steps) if rows)
    before_rows = {c for _, c, _ in steps[:first_rows] if c is not None}
    assert len(before_rows) >= 3 and byte_steps == sorted(byte_steps)
    assert byte_steps[-1] == total
    assert [rows for _, _, rows in steps if rows][-1] == 300 + 100 + 30
