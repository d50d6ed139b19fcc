"""Recompressing and recovering recordings: every message, attachment and metadata record
that the source holds (or that is readable of it) in a valid, indexed file that the `mcap`
package's readers read whole."""

import io

import pytest

pa = pytest.importorskip("pyarrow")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402


def source(compression=CompressionType.NONE, messages=400):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=2048, compression=compression)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    channels = [writer.register_channel(t, "cdr", schema, {"k": t}) for t in ("/a", "/b")]
    for i in range(messages):
        word = f"message {i:05d}".encode() + b"\0"
        payload = b"\0\1\0\0" + len(word).to_bytes(4, "little") + word
        writer.add_message(channels[i % 3 == 0], 1_000 + i, payload, 2_000 + i, sequence=i)
        if i == messages // 2:
            writer.add_attachment(1_000 + i, 5, "calib.yaml", "text/yaml", b"k: 1\n")
            writer.add_metadata("run", {"site": "yard"})
    writer.finish()
    return out.getvalue()


def messages_of(data):
    """(topic, log time, publish time, sequence, payload) of every message, as the `mcap`
    package's indexed reader (checking CRCs) gives them."""
    reader = make_reader(io.BytesIO(data), validate_crcs=True)
    return [(c.topic, m.log_time, m.publish_time, m.sequence, m.data)
            for _, c, m in reader.iter_messages(log_time_order=True)]


def records_of(data):
    reader = make_reader(io.BytesIO(data))
    return ([(a.name, a.media_type, a.data) for a in reader.iter_attachments()],
            [(m.name, m.metadata) for m in reader.iter_metadata()])


@pytest.mark.parametrize("compression", ["zstd", "lz4", None])
def test_recompress_keeps_everything(tmp_path, compression):
    data = source()
    out = tmp_path / "out.mcap"
    result = lorvex.recompress(data, out, compression=compression, chunk_size=4096)
    written = out.read_bytes()
    assert messages_of(written) == messages_of(data)
    assert records_of(written) == records_of(data)
    assert (result.messages, result.attachments, result.metadata) == (400, 1, 1)
    with lorvex.open(written) as f:
        assert f.indexed and not f.recovered
        assert set(f.info.compressions) == {compression or "none"}
        assert [c.metadata for c in f.channels] == [{"k": "/a"}, {"k": "/b"}]


# Cuts in the data section lose its tail; one in the summary loses nothing the summary does
# not repeat.
@pytest.mark.parametrize("cut,complete", [(0.3, False), (0.55, False), (0.8, False), (0.97, True)])
def test_recover_a_cut_file_keeps_every_message_lorvex_recovers(tmp_path, cut, complete):
    data = source(CompressionType.ZSTD)
    cut_off = data[: int(len(data) * cut)]
    with lorvex.open(cut_off) as f:
        assert f.recovered
        readable = {t: f.read_table(t, decode=False).num_rows for t in f.topics}
        out = tmp_path / "fixed.mcap"
        result = lorvex.recover(f, out)
    assert result.complete == complete and result.size == len(cut_off)
    assert (result.readable_bytes < result.size) != complete
    written = out.read_bytes()
    got = messages_of(written)  # the indexed reader reads the output whole
    assert len(got) == result.messages == sum(readable.values())
    assert got == [m for m in messages_of(data) if m in set(got)]  # a prefix of each topic
    with lorvex.open(written) as fixed:
        assert fixed.indexed and not fixed.recovered


def test_recover_leaves_out_a_damaged_chunk_and_says_so(tmp_path):
    data = bytearray(source())
    with lorvex.open(bytes(data)) as f:
        chunk = f.chunks[2]
        lost = sum(chunk.message_counts.values())
    data[chunk.offset + chunk.length // 2] ^= 0x40
    out = tmp_path / "fixed.mcap"
    with pytest.warns(lorvex.DamageWarning):
        result = lorvex.recover(bytes(data), out)
    assert [c.chunk_ordinal for c in result.skipped_chunks] == [2]
    assert result.messages == 400 - lost and not result.complete
    assert len(messages_of(out.read_bytes())) == 400 - lost
    assert records_of(out.read_bytes()) == records_of(bytes(data))


def test_cli_compress_and_recover(tmp_path):
    pytest.importorskip("click")
    from click.testing import CliRunner

    from lorvex.cli import cli

    whole = tmp_path / "whole.mcap"
    whole.write_bytes(source())
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(whole.read_bytes()[:-3000])
    runner = CliRunner()
    small = tmp_path / "small.mcap"
    done = runner.invoke(cli, ["compress", str(whole), "-o", str(small), "--compression", "zstd"])
    assert done.exit_code == 0, done.output
    assert messages_of(small.read_bytes()) == messages_of(whole.read_bytes())
    again = runner.invoke(cli, ["compress", str(whole), "-o", str(small)])
    assert again.exit_code == 1 and "--force" in again.output
    fixed = tmp_path / "fixed.mcap"
    done = runner.invoke(cli, ["recover", str(cut), "-o", str(fixed)])
    assert done.exit_code == 1, done.output  # something was lost, and said
    assert "lost the " in done.output and "bytes after byte" in done.output
    assert messages_of(fixed.read_bytes())
    done = runner.invoke(cli, ["recover", str(whole), "-o", str(tmp_path / "same.mcap")])
    assert done.exit_code == 0, done.output


def test_read_ahead_passes_errors_on_and_stops_when_left():
    from lorvex.read_ahead import read_ahead

    def failing():
        yield from range(3)
        raise KeyError("broken source")

    got = []
    with pytest.raises(KeyError, match="broken source"):
        for item in read_ahead(failing()):
            got.append(item)
    assert got == [0, 1, 2]

    pulled, closed = [], []

    def endless():
        try:
            for i in range(10**9):
                pulled.append(i)
                yield i
        finally:
            closed.append(True)

    ahead = read_ahead(endless(), depth=2)
    assert next(ahead) == 0
    ahead.close()
    # The worker stopped a few items ahead, and the source was closed once it had.
    assert closed == [True] and len(pulled) <= 5
