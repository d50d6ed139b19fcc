"""Merging recordings: every message of every input, in log-time order, one channel per
distinct (topic, encoding, schema), attachments and metadata kept; the output read whole by the
`mcap` package's indexed and streaming readers."""

import io

import pytest

pa = pytest.importorskip("pyarrow")
from mcap.reader import make_reader  # noqa: E402
from mcap.stream_reader import StreamReader  # noqa: E402
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402

STRING = ("std_msgs/msg/String", "ros2msg", b"string data\n")
OTHER = ("std_msgs/msg/String", "ros2msg", b"# another definition\nstring data\n")


def recording(name, times, channels, attachment=None, compression=CompressionType.ZSTD):
    """A recording whose i-th message is on channels[i % len] at times[i]; a channel is
    (topic, schema or None). Small chunks, and times out of order, so that chunks overlap."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=512, compression=compression)
    writer.start("ros2", "tests")
    schemas = {}
    ids = []
    for topic, schema in channels:
        schema_id = 0
        if schema is not None:
            if schema not in schemas:
                schemas[schema] = writer.register_schema(*schema)
            schema_id = schemas[schema]
        encoding = "cdr" if schema is not None else "json"
        ids.append(writer.register_channel(topic, encoding, schema_id, {"from": name}))
    for i, t in enumerate(times):
        payload = f"{name}:{i}".encode()
        writer.add_message(ids[i % len(ids)], t, payload, t + 1, sequence=i)
    if attachment:
        writer.add_attachment(times[0], 3, attachment, "text/plain", name.encode())
    writer.add_metadata("source", {"name": name})
    writer.finish()
    return out.getvalue()


def file_order(data):
    """(input-independent key) every message in file order, with its channel's position."""
    reader = make_reader(io.BytesIO(data))
    order = {c: i for i, c in enumerate(sorted(reader.get_summary().channels))}
    return [
        (m.log_time, order[c.id], (c.topic, c.message_encoding, s.data if s else None),
         m.publish_time, m.sequence, m.data)
        for s, c, m in reader.iter_messages(log_time_order=False)
    ]


def test_merge_interleaves_inputs_in_log_time_order(tmp_path):
    a = recording("a", [5, 1, 9, 3, 3, 7, 2] * 30, [("/imu", STRING), ("/log", None)],
                  attachment="a.txt")
    b = recording("b", [4, 3, 8, 0, 6] * 40, [("/imu", STRING), ("/imu", OTHER), ("/gps", STRING)],
                  attachment="b.txt", compression=CompressionType.LZ4)
    c = recording("c", [], [("/imu", STRING)])
    with lorvex.open(c) as empty:  # no chunk at all, and no chunk index: nothing to read
        assert empty.read_table("/imu").num_rows == 0
    out = tmp_path / "merged.mcap"
    result = lorvex.merge([a, b, c], out, chunk_size=700)

    # Ties keep input order, then channel order, then file order: a stable sort of the inputs'
    # messages, taken input by input, each input's by channel and file order.
    expected = []
    for data in (a, b, c):
        rows = file_order(data)
        expected += sorted(rows, key=lambda r: r[1])
    expected.sort(key=lambda r: r[0])
    written = out.read_bytes()
    reader = make_reader(io.BytesIO(written), validate_crcs=True)
    got = [
        (m.log_time, (c.topic, c.message_encoding, s.data if s else None), m.publish_time,
         m.sequence, m.data)
        for s, c, m in reader.iter_messages(log_time_order=False)
    ]
    assert got == [(r[0], *r[2:]) for r in expected]

    summary = reader.get_summary()
    channels = sorted((c.topic, c.message_encoding, c.schema_id) for c in summary.channels.values())
    # /imu with STRING in a, b and c is one channel; /imu with OTHER another; STRING once.
    assert [t for t, _, _ in channels] == ["/gps", "/imu", "/imu", "/log"]
    assert sorted(s.data for s in summary.schemas.values()) == sorted([STRING[2], OTHER[2]])
    assert [c.metadata for c in summary.channels.values() if c.topic == "/log"] == [{"from": "a"}]
    assert sorted((x.name, x.data) for x in reader.iter_attachments()) == [
        ("a.txt", b"a"), ("b.txt", b"b")]
    assert [m.metadata for m in reader.iter_metadata()] == [
        {"name": "a"}, {"name": "b"}, {"name": "c"}]
    assert (result.channels, result.messages, result.attachments, result.metadata) == (
        4, len(expected), 2, 3)
    assert reader.get_header().profile == "ros2"

    streamed = [r for r in StreamReader(io.BytesIO(written)).records
                if type(r).__name__ == "Message"]
    assert len(streamed) == len(expected)
    with lorvex.open(written) as merged:
        assert merged.indexed and not merged.recovered
        table = merged.read_table("/log", decode=False)
        assert table.column("data").to_pylist() == [r[5] for r in expected if r[2][0] == "/log"]


def test_merge_leaves_out_what_is_turned_off_and_refuses_no_input(tmp_path):
    a = recording("a", [1, 2, 3], [("/x", STRING)], attachment="a.txt")
    out = tmp_path / "m.mcap"
    result = lorvex.merge([a, a], out, attachments=False, metadata=False, compression=None)
    reader = make_reader(io.BytesIO(out.read_bytes()))
    assert [m.log_time for _, _, m in reader.iter_messages()] == [1, 1, 2, 2, 3, 3]
    assert list(reader.iter_attachments()) == [] and list(reader.iter_metadata()) == []
    assert (result.channels, result.messages) == (1, 6)
    with pytest.raises(ValueError, match="at least one"):
        lorvex.merge([], tmp_path / "none.mcap")
    assert not (tmp_path / "none.mcap").exists()


def test_write_table_with_a_channel_column_writes_rows_of_several_channels(tmp_path):
    out = tmp_path / "w.mcap"
    with lorvex.McapWriter(out) as writer:
        x = writer.add_channel("/x", "json")
        y = writer.add_channel("/y", "json")
        writer.write_table(None, pa.table({
            "channel_id": pa.array([x, y, x], pa.uint16()),
            "log_time": [1, 2, 3],
            "data": [b"1", b"2", b"3"],
        }))
        with pytest.raises(ValueError, match="channel_id"):
            writer.write_table(None, pa.table({"log_time": [4], "data": [b"4"]}))
        with pytest.raises(lorvex.CodecError, match="not added"):
            writer.write_table(None, pa.table({
                "channel_id": pa.array([x, 9], pa.uint16()), "log_time": [4, 5],
                "data": [b"4", b"5"]}))
    reader = make_reader(io.BytesIO(out.read_bytes()))
    assert [(c.topic, m.data) for _, c, m in reader.iter_messages()] == [
        ("/x", b"1"), ("/y", b"2"), ("/x", b"3")]


def test_cli_merge(tmp_path):
    pytest.importorskip("click")
    from click.testing import CliRunner

    from lorvex.cli import cli

    for name, times in (("r0", [1, 4]), ("r1", [2, 3])):
        (tmp_path / f"{name}.mcap").write_bytes(recording(name, times, [("/x", STRING)]))
    out = tmp_path / "whole.mcap"
    run = CliRunner().invoke(cli, ["merge", str(tmp_path / "r*.mcap"), "-o", str(out)])
    assert run.exit_code == 0, run.output
    assert "wrote 4 messages on 1 channels" in run.output
    reader = make_reader(io.BytesIO(out.read_bytes()))
    assert [m.data for _, _, m in reader.iter_messages()] == [b"r0:0", b"r1:0", b"r1:1", b"r0:1"]
    again = CliRunner().invoke(cli, ["merge", str(tmp_path / "r0.mcap"), "-o", str(out)])
    assert again.exit_code != 0 and "--force" in again.output
