"""Reads around damaged chunks (on_damage="skip"), recordings left out of a dataset
(on_error="skip"), and the cap on batches held across topics."""

import io
import json
import warnings

import pytest

pa = pytest.importorskip("pyarrow")
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402
from lorvex.damage import METADATA_KEY  # noqa: E402
from lorvex.dataset import FragmentReadError  # noqa: E402

DAMAGED = 3  # the chunk (by ordinal) the tests damage


def recording(compression=CompressionType.ZSTD, messages=600):
    """Two string topics interleaved over many small chunks (with CRCs)."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1024, compression=compression)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    channels = [writer.register_channel(t, "cdr", schema) for t in ("/a", "/b")]
    for i in range(messages):
        word = f"message {i:05d}".encode() + b"\0"
        payload = b"\0\1\0\0" + len(word).to_bytes(4, "little") + word
        writer.add_message(channels[i % 3 == 0], 1_000 + i, payload, 1_000 + i)
    writer.finish()
    return out.getvalue()


def damage(data):
    """`data` with one byte flipped in the middle of chunk DAMAGED, and that chunk's message
    counts by topic."""
    with lorvex.open(data) as f:
        chunk = f.chunks[DAMAGED]
        lost = {f.channel(i).topic: n for i, n in chunk.message_counts.items()}
        at = chunk.offset + chunk.length // 2
    broken = bytearray(data)
    broken[at] ^= 0x5A
    return bytes(broken), lost


def without_damaged_chunk(data, topic):
    """The intact file's table of `topic` without the rows chunk DAMAGED held."""
    with lorvex.open(data) as f:
        chunk = f.chunks[DAMAGED]
        channel = f.channel(topic).id
        first = chunk.first_rows[channel]
        gone = range(first, first + chunk.message_counts[channel])
        table = f.read_table(topic)
    keep = pa.array([r not in gone for r in table.column("_row").to_pylist()])
    return table.filter(keep)


READS = {
    "read_table": lambda f, **kw: {"/a": f.read_table("/a", **kw)},
    "read_table threaded": lambda f, **kw: {"/a": f.read_table("/a", threads=2, **kw)},
    "read_tables": lambda f, **kw: f.read_tables(["/a", "/b"], **kw),
    "iter_batches": lambda f, **kw: {
        topic: pa.Table.from_batches([b for t, b in batches if t == topic])
        for batches in [list(f.iter_batches(["/a", "/b"], **kw))]
        for topic in ("/a", "/b")
    },
}


@pytest.mark.parametrize("compression", [CompressionType.ZSTD, CompressionType.NONE])
@pytest.mark.parametrize("read", list(READS))
def test_skipping_a_damaged_chunk_keeps_every_other_row(monkeypatch, compression, read):
    monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
    intact = recording(compression)
    data, lost = damage(intact)
    with lorvex.open(data) as f:
        assert f.indexed and not f.recovered
        with pytest.raises(lorvex.CodecError) as failed:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                READS[read](f)
        assert failed.value.code == "corrupt_input"
        assert failed.value.chunk_ordinal == DAMAGED

        with pytest.warns(lorvex.DamageWarning, match=r"skipped 1 damaged chunk\(s\)") as caught:
            tables = READS[read](f, on_damage="skip")
    (warning,) = [w.message for w in caught if isinstance(w.message, lorvex.DamageWarning)]
    (skipped,) = warning.skipped
    assert skipped.chunk_ordinal == DAMAGED
    assert skipped.error.code == "corrupt_input"
    assert {t: n for t, n in skipped.lost.items()} == {t: lost[t] for t in skipped.lost}
    assert "/a" in skipped.lost
    for topic, table in tables.items():
        want = without_damaged_chunk(intact, topic)
        assert table.select(want.column_names).to_pylist() == want.to_pylist(), topic
        if read != "iter_batches":
            noted = json.loads(table.schema.metadata[METADATA_KEY])
            assert [n["chunk_ordinal"] for n in noted] == [DAMAGED]


def test_the_cursor_lists_what_it_skipped():
    data, lost = damage(recording())
    with lorvex.open(data) as f, f.read("/b", on_damage="skip") as cursor:
        rows = sum(batch.num_rows for batch in cursor)
        ((ordinal, offset, length, error, by_position),) = cursor.skipped_chunks
        assert ordinal == DAMAGED and offset == f.chunks[DAMAGED].offset
        assert by_position == {0: lost["/b"]}
        assert rows == f.channel("/b").message_count - lost["/b"]
        assert isinstance(error, lorvex.CodecError)


def test_on_damage_is_checked():
    with pytest.raises(ValueError, match="on_damage is 'raise' or 'skip', not 'ignore'"):
        lorvex.ReadOptions(on_damage="ignore")


# ---- datasets: a recording left out ------------------------------------------------------------


@pytest.fixture
def fleet(tmp_path):
    paths = []
    for index in range(3):
        path = tmp_path / f"run{index}.mcap"
        path.write_bytes(recording())
        paths.append(path)
    return paths


def test_dask_leaves_out_what_cannot_be_read(fleet, tmp_path):
    pytest.importorskip("dask.dataframe")
    import dask

    import lorvex.dask

    garbage = tmp_path / "garbage.mcap"
    garbage.write_bytes(b"not a recording at all" * 10)
    damaged = tmp_path / "damaged.mcap"
    damaged.write_bytes(damage(recording())[0])
    sources = [str(p) for p in fleet] + [str(garbage), str(damaged)]
    with pytest.raises(FragmentReadError, match="garbage.mcap"):
        lorvex.dask.read_mcap(sources, topic="/a")

    per_file = len(without_damaged_chunk(recording(), "/a"))
    whole = lorvex.open(recording()).channel("/a").message_count
    with dask.config.set(scheduler="synchronous"):
        with pytest.warns(RuntimeWarning, match=r"skipped 1 of 5 recording\(s\).*garbage.mcap"):
            frame = lorvex.dask.read_mcap(sources, topic="/a", on_error="skip", target_rows=50)
        with pytest.warns(RuntimeWarning, match=r"skipped .*damaged.mcap, topic '/a'"):
            skipped_file = frame.compute()
        with pytest.warns(RuntimeWarning, match="garbage.mcap"):
            frame = lorvex.dask.read_mcap(
                sources, topic="/a", on_error="skip", on_damage="skip", target_rows=50
            )
        with pytest.warns(lorvex.DamageWarning, match="damaged.mcap"):
            salvaged = frame.compute()
    assert len(salvaged) == 3 * whole + per_file
    # Only the fragment holding the damaged chunk is left out of the damaged file.
    assert 3 * whole <= len(skipped_file) < 3 * whole + per_file


# ---- batches held across topics ----------------------------------------------------------------


def test_held_batches_are_published_early_under_their_limit():
    # Sixteen topics of 64 KiB payloads: each topic's batch would hold its whole run.
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    writer.start("x", "lorvex-tests")
    channels = [writer.register_channel(f"/t{i}", "raw", 0) for i in range(16)]
    for i in range(16 * 20):
        writer.add_message(channels[i % 16], i, bytes([i % 251]) * 65536, i)
    writer.finish()
    limits = lorvex.DecodeLimits(max_held_batch_bytes=1 << 20)
    with lorvex.open(out.getvalue()) as f:
        batches = list(f.iter_batches(decode=False, limits=limits))
        wide = list(f.iter_batches(decode=False))
    assert len(wide) == 16
    assert len(batches) > 16
    assert all(b.nbytes <= 2 << 20 for _, b in batches)
    for topic in {t for t, _ in wide}:
        rows = [r for t, b in batches if t == topic for r in b.column("_row").to_pylist()]
        assert rows == list(range(20))
