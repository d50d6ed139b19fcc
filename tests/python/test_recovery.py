"""Recordings without a usable summary: cut off by a crash, or written without one. lorvex.open
reads their data section and returns every message that is whole before the cut, as the `mcap`
package's stream reader does, and nothing after it."""

import io
import logging
import subprocess
import sys

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.reader import make_reader  # noqa: E402
from mcap.stream_reader import StreamReader  # noqa: E402
from mcap.writer import CompressionType, IndexType, Writer  # noqa: E402

import lorvex  # noqa: E402

TOPICS = ("/a", "/b", "/c")


def write(compression, chunked=True, summary=True):
    out = io.BytesIO()
    options = {} if summary else {"index_types": IndexType.NONE, "use_summary_offsets": False,
                                  "use_statistics": False, "repeat_channels": False,
                                  "repeat_schemas": False}
    w = Writer(out, compression=compression, chunk_size=300, use_chunking=chunked, **options)
    w.start("ros2", "lorvex-tests")
    schema = w.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    encode = mcap_ros2.serialize_dynamic("std_msgs/msg/String", "string data\n")[
        "std_msgs/msg/String"]
    channels = [w.register_channel(t, "cdr", schema) for t in TOPICS]
    for i in range(60):
        w.add_message(channels[i % 3 if i % 5 else 0], 1000 + i, encode({"data": f"m{i}" * (i % 4)}),
                      1000 + i)
    w.finish()
    return out.getvalue()


def rows_of(data):
    """topic -> [(log_time, text)] through lorvex.open."""
    out = {}
    with lorvex.open(data) as f:
        for topic in f.topics:
            table = f.read_table(topic)
            out[topic] = list(zip(table.column(1).to_pylist(), table.column("data").to_pylist()))
    return {t: rows for t, rows in out.items() if rows}


def stream_rows(data):
    """What the `mcap` stream reader gets out of the same bytes before it stops."""
    channels, out = {}, {}
    try:
        for record in StreamReader(io.BytesIO(data), skip_magic=False).records:
            if record.__class__.__name__ == "Channel":
                channels[record.id] = record.topic
            elif record.__class__.__name__ == "Message":
                out.setdefault(channels[record.channel_id], []).append(record.log_time)
    except Exception:  # the reader's way of saying the bytes end or break here
        pass
    return out


@pytest.mark.parametrize("compression", [CompressionType.ZSTD, CompressionType.LZ4,
                                         CompressionType.NONE])
@pytest.mark.parametrize("chunked", [True, False])
def test_every_cut_gives_the_whole_messages_before_it(compression, chunked, caplog):
    whole = write(compression, chunked)
    reference = {}
    with open_reader(whole) as reader:
        for _, channel, message in reader:
            reference.setdefault(channel.topic, []).append(message.log_time)
    full = rows_of(whole)
    assert {t: [r[0] for r in rows] for t, rows in full.items()} == reference
    texts = {t: dict(rows) for t, rows in full.items()}
    # Inside the leading magic, inside records and chunks throughout, inside the trailing magic.
    cuts = sorted({0, 3, 8, 9, 20, *range(30, len(whole), 41), len(whole) - 30, len(whole) - 4})
    for cut in cuts:
        data = whole[:cut]
        if cut < 8:
            # Without the whole magic the bytes are not taken for a recording.
            with pytest.raises(lorvex.CodecError):
                rows_of(data)
            continue
        got = rows_of(data)
        assert {t: [r[0] for r in rows] for t, rows in got.items()} == stream_rows(data), cut
        for topic, rows in got.items():
            assert rows == [(t, texts[topic][t]) for t, _ in rows]  # payloads decode exactly
            assert [t for t, _ in rows] == reference[topic][:len(rows)]


def open_reader(data):
    class Reader:
        def __enter__(self):
            return make_reader(io.BytesIO(data)).iter_messages()

        def __exit__(self, *exc):
            return False
    return Reader()


def test_recovered_file_says_so_and_how_much_is_readable(caplog):
    whole = write(CompressionType.ZSTD)
    cut = whole[:len(whole) * 2 // 3]
    with caplog.at_level(logging.WARNING, logger="lorvex"):
        f = lorvex.open(cut)
    assert f.recovered and 8 < f.readable_bytes < len(cut)
    assert str(f.readable_bytes) in caplog.text
    with lorvex.open(whole) as intact:
        assert not intact.recovered and intact.readable_bytes == len(whole)
    # A time window still selects exactly; chunks outside it are skipped by their counted times.
    table = f.read_table("/a", time_window=(1010, 1020))
    assert table.column(1).to_pylist() == [t for t in range(1010, 1021) if
                                           t in [r[0] for r in rows_of(cut)["/a"]]]
    with pytest.raises(lorvex.CodecError) as failure:
        lorvex.open(cut, recover=False)
    assert failure.value.code is lorvex.ErrorCode.CORRUPT_INPUT


def test_unindexed_file_reads_whole_and_open_mcap_file_still_refuses_it(caplog):
    whole = write(CompressionType.LZ4, summary=False)
    with caplog.at_level(logging.WARNING, logger="lorvex"), lorvex.open(whole) as f:
        # Nothing was lost: the file was only written without a summary.
        assert not f.recovered and not f.indexed and f.readable_bytes == len(whole)
    assert not caplog.records
    with lorvex.open(write(CompressionType.LZ4)) as f:
        assert f.indexed and not f.recovered
    assert rows_of(whole) == rows_of(write(CompressionType.LZ4))
    with pytest.raises(lorvex.CodecError) as failure:
        cursor = lorvex.open_mcap_file(lambda o, n: whole[o:o + n], len(whole),
                                       timestamp=lorvex.TimestampSource("message_log_time"),
                                       channel=lorvex.ChannelId(1))
        cursor.schema  # noqa: B018
    assert failure.value.code is lorvex.ErrorCode.UNSUPPORTED_MCAP_LAYOUT


@pytest.mark.parametrize("data", [b"", b"\x89MCA", b"not a recording at all" * 3],
                         ids=["empty", "cut-in-magic", "text"])
def test_not_an_mcap_file_is_refused(data, tmp_path):
    with pytest.raises(lorvex.CodecError) as failure:
        lorvex.open(data)
    assert failure.value.code is lorvex.ErrorCode.CORRUPT_INPUT
    path = tmp_path / "in.mcap"
    path.write_bytes(data)
    done = subprocess.run([sys.executable, "-m", "lorvex", "export", str(path), "-o",
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, (done.stdout, done.stderr)
