"""lorvex.filter and `lorvex filter`: the new recording holds exactly the chosen topics' messages
inside the window, payloads as recorded, with the schemas, channels, attachments and metadata
copied; a bad choice fails before anything is written."""

from __future__ import annotations

import subprocess
import sys

import pytest

pytest.importorskip("pyarrow")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402


def _source(path):
    """/a and /b (one schema) and a schemaless /c, interleaved over several chunks; two
    attachments (one at time 50, one at 500) and one metadata record. Returns the messages as
    (topic, log_time, publish_time, sequence, data)."""
    messages = []
    with open(path, "wb") as f:
        w = Writer(f, chunk_size=512, compression=CompressionType.LZ4)
        w.start("ros1", "test")
        schema = w.register_schema("std_msgs/String", "ros1msg", b"string data")
        ids = {
            "/a": w.register_channel("/a", "ros1", schema, {"callerid": "/x"}),
            "/b": w.register_channel("/b", "ros1", schema),
            "/c": w.register_channel("/c", "json", 0),
        }
        for i in range(120):
            topic = "/" + "abc"[i % 3]
            data = (b"{}" if topic == "/c" else i.to_bytes(4, "little") + b"xyz"[: i % 4])
            w.add_message(ids[topic], log_time=i * 10, publish_time=i * 10 + 1, data=data,
                          sequence=i)
            messages.append((topic, i * 10, i * 10 + 1, i, data))
        w.add_attachment(create_time=1, log_time=50, name="early", media_type="text/plain",
                         data=b"e")
        w.add_attachment(create_time=2, log_time=500, name="late", media_type="text/plain",
                         data=b"l")
        w.add_metadata("run", {"robot": "r2"})
        w.finish()
    return messages


def _read(path):
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        messages = sorted(((c.topic, m.log_time, m.publish_time, m.sequence, m.data)
                           for _, c, m in reader.iter_messages(log_time_order=False)),
                          key=lambda m: m[3])
        channels = {c.topic: (c.message_encoding, c.metadata,
                              reader.get_summary().schemas.get(c.schema_id))
                    for c in reader.get_summary().channels.values()}
        attachments = [a.name for a in reader.iter_attachments()]
        metadata = [(m.name, m.metadata) for m in reader.iter_metadata()]
        return reader.get_header().profile, messages, channels, attachments, metadata


@pytest.mark.parametrize(("options", "keep"), [
    ({}, lambda m: True),
    ({"topics": ["/a", "/c"]}, lambda m: m[0] in ("/a", "/c")),
    ({"exclude_topics": ["/b"]}, lambda m: m[0] != "/b"),
    ({"time_window": (100, 400)}, lambda m: 100 <= m[1] <= 400),
    ({"topics": ["/b"], "time_window": (None, 300)}, lambda m: m[0] == "/b" and m[1] <= 300),
    # The source's compression: chunks kept whole are copied, the others read and rewritten.
    ({"compression": "lz4"}, lambda m: True),
    ({"compression": "lz4", "time_window": (100, 400)}, lambda m: 100 <= m[1] <= 400),
], ids=["all", "topics", "exclude", "window", "topic-and-open-window", "copied",
        "copied-and-read"])
def test_filter_keeps_exactly_the_chosen_messages(tmp_path, options, keep):
    src, dst = tmp_path / "src.mcap", tmp_path / "dst.mcap"
    messages = _source(src)
    result = lorvex.filter(src, dst, **options)
    profile, got, channels, attachments, metadata = _read(dst)
    want = [m for m in messages if keep(m)]
    assert profile == "ros1"
    assert got == want
    assert result.messages == len(want)
    topics = {m[0] for m in messages} - set(options.get("exclude_topics", []))
    topics &= set(options.get("topics", topics))
    assert set(channels) == topics
    if "/a" in channels:
        encoding, meta, schema = channels["/a"]
        assert (encoding, meta, schema.name, schema.data) == (
            "ros1", {"callerid": "/x"}, "std_msgs/String", b"string data")
    if "/c" in channels:
        assert channels["/c"][2] is None  # still schemaless
    window = options.get("time_window")
    assert attachments == [name for name, t in (("early", 50), ("late", 500))
                           if window is None or ((window[0] or 0) <= t <= window[1])]
    assert metadata == [("run", {"robot": "r2"})]
    with lorvex.open(dst) as f:
        assert f.indexed and not f.recovered


def test_filter_can_leave_records_out_and_refuses_unknown_topics(tmp_path):
    src, dst = tmp_path / "src.mcap", tmp_path / "dst.mcap"
    _source(src)
    lorvex.filter(src, dst, attachments=False, metadata=False, compression=None)
    _, _, _, attachments, metadata = _read(dst)
    assert (attachments, metadata) == ([], [])
    dst.unlink()
    with pytest.raises(ValueError, match="no topic ./nope"):
        lorvex.filter(src, dst, topics=["/nope"])
    assert not dst.exists()


def test_cli_filter_writes_and_refuses_to_overwrite(tmp_path):
    pytest.importorskip("click")
    pytest.importorskip("rich")
    src, dst = tmp_path / "src.mcap", tmp_path / "dst.mcap"
    messages = _source(src)

    def run(*args):
        return subprocess.run([sys.executable, "-m", "lorvex", "filter", str(src), "-o", str(dst),
                               *args], capture_output=True, text=True, timeout=300)

    done = run("-t", "/a,/b", "-x", "/b", "--end", "200")
    assert done.returncode == 0, done.stderr
    assert _read(dst)[1] == [m for m in messages if m[0] == "/a" and m[1] <= 200]
    again = run()
    assert again.returncode == 1 and "--force" in again.stderr
    assert run("--force", "--compression", "none").returncode == 0
    assert _read(dst)[1] == messages


def test_filter_copies_the_chunks_it_keeps_whole_without_decompressing_them(tmp_path):
    from mcap.records import Chunk
    from mcap.stream_reader import StreamReader

    src, dst = tmp_path / "src.mcap", tmp_path / "dst.mcap"
    with open(src, "wb") as f:
        w = Writer(f, chunk_size=256, compression=CompressionType.ZSTD)
        w.start("", "test")
        ids = {t: w.register_channel(t, "json", 0) for t in ("/a", "/b")}
        for i in range(300):  # runs of /a, then /b, then /a: chunks of one topic, and mixed ones
            w.add_message(ids["/a" if i < 100 or i >= 200 else "/b"], i, b'{"i": %d}' % i, i)
        w.finish()

    def chunks(path):
        with open(path, "rb") as f:
            return [r for r in StreamReader(f, emit_chunks=True).records if isinstance(r, Chunk)]

    with lorvex.open(src) as recording:
        indexed = sorted(recording.chunks, key=lambda c: c.offset)
    records = chunks(src)
    assert len(records) == len(indexed)
    only_a = [r.data for r, c in zip(records, indexed) if set(c.message_counts) == {ids["/a"]}]
    assert only_a and any(len(c.message_counts) > 1 for c in indexed)
    seen = []
    result = lorvex.filter(src, dst, topics=["/a"], progress=seen.append)
    kept = [c.data for c in chunks(dst)]
    assert all(data in kept for data in only_a)
    with open(dst, "rb") as f:
        reader = make_reader(f, validate_crcs=True)
        got = [(c.topic, m.log_time) for _, c, m in reader.iter_messages(log_time_order=False)]
        assert [c.topic for c in reader.get_summary().channels.values()] == ["/a"]
    assert got == [("/a", i) for i in range(300) if i < 100 or i >= 200]
    assert result.messages == sum(seen) == 200
