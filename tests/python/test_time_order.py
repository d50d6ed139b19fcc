"""Reads in log-time order: files whose chunks overlap in time or hold messages out of order read
back sorted (ties in file order) on every read path, with row numbers still counting file
positions; order="file" gives the file's own order."""

from __future__ import annotations

import io
import json
import random

import pyarrow as pa
import pyarrow.parquet
import pytest
from mcap.writer import CompressionType, Writer

import lorvex
import lorvex.file

SCHEMA = json.dumps({"type": "object", "properties": {"v": {"type": "integer"}}}).encode()


def write(times_by_topic: dict[str, list[int]], chunk_size: int, order: list[str] | None = None):
    """A JSON recording: message i of a topic has payload {"v": i} and log time times[i]; the
    topics' messages interleave in ``order`` (topic names, one per message), and publish times
    run backwards."""
    buf = io.BytesIO()
    w = Writer(buf, chunk_size=chunk_size, compression=CompressionType.NONE)
    w.start()
    sid = w.register_schema(name="V", encoding="jsonschema", data=SCHEMA)
    ids = {t: w.register_channel(topic=t, message_encoding="json", schema_id=sid)
           for t in times_by_topic}
    if order is None:
        order = [t for t, times in times_by_topic.items() for _ in times]
    at = dict.fromkeys(times_by_topic, 0)
    for n, topic in enumerate(order):
        i = at[topic]
        at[topic] += 1
        w.add_message(channel_id=ids[topic], log_time=times_by_topic[topic][i],
                      publish_time=10**6 - n, sequence=i, data=json.dumps({"v": i}).encode())
    w.finish()
    return buf.getvalue()


def expected(times: list[int], window=None, rows=None) -> list[int]:
    """The file positions of a topic's rows in log-time order (a stable sort)."""
    keep = range(len(times)) if rows is None else range(rows[0], min(rows[1], len(times)))
    if window is not None:
        keep = [i for i in keep if window[0] <= times[i] <= window[1]]
    return sorted(keep, key=lambda i: times[i])


def positions(table: pa.Table) -> list[int]:
    rows, values = table.column("_row").to_pylist(), table.column("v").to_pylist()
    assert rows == values  # _row is still the message's position in the file
    return values


TEN = [0, 2, 1, 3, 3, 5, 4, 7, 8, 9]
rng = random.Random(7)
# Chunks of about four messages whose times overlap the next chunk's, with ties.
OVERLAPPING = [k // 3 * 3 + rng.randrange(8) for k in range(200)]
# Two topics interleaved; one in order, one with overlapping chunks.
TWO = {"/a": OVERLAPPING[:120], "/b": list(range(0, 400, 4))}
TWO_ORDER = ["/a" if rng.random() < 0.55 else "/b" for _ in range(220)]

FILES = {
    "one chunk out of order": ({"/a": TEN}, 1 << 20, None),
    "one message per chunk": ({"/a": TEN}, 1, None),
    "overlapping chunks": ({"/a": OVERLAPPING}, 60, None),
    "in order": ({"/a": list(range(100))}, 80, None),
}


def _two_topics():
    order = []
    counts = {"/a": 0, "/b": 0}
    for t in TWO_ORDER:
        if counts[t] < len(TWO[t]):
            order.append(t)
            counts[t] += 1
    for t in TWO:
        order += [t] * (len(TWO[t]) - counts[t])
    return write(TWO, 70, order)


@pytest.mark.parametrize("name", list(FILES))
def test_single_topic_reads_are_in_log_time_order(name, monkeypatch):
    times_by_topic, chunk_size, order = FILES[name]
    data = write(times_by_topic, chunk_size, order)
    times = times_by_topic["/a"]
    want = expected(times)
    small = lorvex.DecodeLimits(max_batch_rows=3)
    with lorvex.open(data, limits=small) as rec:
        batches = list(rec.read("/a"))
        for b in batches:
            b.validate(full=True)
        assert positions(pa.Table.from_batches(batches)) == want
        assert all(b.num_rows <= 3 for b in batches)
        if times == sorted(times):  # a file in order keeps the batches as the reader cuts them
            assert [b.num_rows for b in batches] == [b.num_rows for b in rec.read("/a",
                                                                                  order="file")]
        # The stream protocol starts over and is ordered too.
        cursor = rec.read("/a")
        next(cursor)
        assert positions(pa.table(cursor)) == want
        assert positions(pa.table(cursor)) == want
        assert positions(rec.read_table("/a")) == want
        assert positions(rec.read_tables(["/a"])["/a"]) == want
        got = pa.Table.from_batches([b for _, b in rec.iter_batches(["/a"])])
        assert positions(got) == want
        # The sort key is the log time whatever the timestamp column shows.
        table = rec.read_table("/a", timestamp="publish_time")
        assert positions(table) == want
        assert positions(pa.table(rec.read("/a", timestamp="publish_time"))) == want
        got = pa.Table.from_batches(
            [b for _, b in rec.iter_batches(["/a"], timestamp="publish_time")])
        assert positions(got) == want
        # File order, on request.
        assert positions(rec.read_table("/a", order="file")) == list(range(len(times)))
        assert positions(pa.table(rec.read("/a", order="file"))) == list(range(len(times)))
        # Windows and row ranges select the rows, then order them.
        window, rows = (2, 7), (2, 9)
        assert positions(rec.read_table("/a", time_window=window)) == expected(times, window)
        assert positions(rec.read_table("/a", rows=rows)) == expected(times, rows=rows)
        assert positions(pa.table(rec.read("/a", rows=rows, time_window=window))) == expected(
            times, window, rows)
        # A read split over threads puts the parts together, then orders them.
        monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
        assert positions(rec.read_table("/a", threads=3)) == want
        assert positions(rec.read_table("/a", threads=3, rows=rows)) == expected(times, rows=rows)
        assert positions(rec.read_tables(threads=3)["/a"]) == want


def test_several_topics_each_in_log_time_order_with_bounded_holding():
    data = _two_topics()
    with lorvex.open(data, limits=lorvex.DecodeLimits(max_batch_rows=4)) as rec:
        per_topic: dict[str, list[pa.RecordBatch]] = {"/a": [], "/b": []}
        for topic, batch in rec.iter_batches():
            per_topic[topic].append(batch)
        in_file_order = [b.num_rows for t, b in rec.iter_batches(order="file") if t == "/b"]
        tables = rec.read_tables()
        for topic, times in TWO.items():
            assert positions(pa.Table.from_batches(per_topic[topic])) == expected(times)
            assert positions(tables[topic]) == expected(times)
        # A topic in order keeps its batches, released as they come, not held to the end.
        assert [b.num_rows for b in per_topic["/b"]] == in_file_order
        assert len(in_file_order) > 5


def test_cat_jsonl_is_in_log_time_order_across_topics(tmp_path):
    pytest.importorskip("click")
    from click.testing import CliRunner

    from lorvex.cli import cli

    path = tmp_path / "two.mcap"
    path.write_bytes(_two_topics())
    result = CliRunner().invoke(cli, ["cat", str(path), "--format", "jsonl"])
    assert result.exit_code == 0, result.output
    rows = [json.loads(line) for line in result.output.splitlines()]
    stamps = [r["timestamp"] for r in rows]
    assert stamps == sorted(stamps) and len(rows) == sum(map(len, TWO.values()))
    # Within a topic, ties keep file order.
    for topic, times in TWO.items():
        assert [r["fields"]["v"] for r in rows if r["topic"] == topic] == expected(times)
    result = CliRunner().invoke(cli, ["cat", str(path), "--format", "jsonl", "--order", "file"])
    assert result.exit_code == 0, result.output
    rows = [json.loads(line) for line in result.output.splitlines()]
    for topic, times in TWO.items():
        assert [r["fields"]["v"] for r in rows if r["topic"] == topic] == list(range(len(times)))


@pytest.mark.parametrize("order", ["log_time", "file"])
def test_export_and_dask_take_the_order(tmp_path, order):
    pytest.importorskip("click")
    from click.testing import CliRunner

    from lorvex.cli import cli

    path = tmp_path / "two.mcap"
    path.write_bytes(_two_topics())
    want = {t: expected(times) if order == "log_time" else list(range(len(times)))
            for t, times in TWO.items()}
    out = tmp_path / "out"
    result = CliRunner().invoke(cli, ["export", str(path), "-o", str(out), "--order", order])
    assert result.exit_code == 0, result.output
    for topic, rows in want.items():
        table = pa.parquet.read_table(out / f"{topic.strip('/')}.parquet")
        assert table.column("v").to_pylist() == rows, topic
    pytest.importorskip("dask.dataframe")
    import lorvex.dask

    frame = lorvex.dask.read_mcap(str(path), topic="/b", order=order).compute()
    assert frame["v"].tolist() == want["/b"]


def test_conformance_ten_messages_in_log_time_order(testdata):
    for path in sorted((testdata / "conformance" / "TenMessages").glob("*.mcap")):
        with lorvex.open(path) as rec:
            for channel in rec.channels:
                table = rec.read_table(channel.id, decode=False)
                times = table.column("log_time").to_pylist()
                assert times == sorted(times), path.name
                rows = table.column("_row").to_pylist()
                # Ties keep file order: rows of equal time ascend.
                assert all(a < b for (a, ta), (b, tb) in zip(
                    zip(rows, times), zip(rows[1:], times[1:])) if ta == tb), path.name
                file_order = rec.read_table(channel.id, decode=False, order="file")
                assert sorted(file_order.column("_row").to_pylist()) == sorted(rows)


@pytest.mark.parametrize("bad", ["time", None, 1])
def test_order_option_is_checked(bad):
    with pytest.raises(ValueError, match="order is 'log_time' or 'file'"):
        lorvex.ReadOptions(order=bad)


def test_fragments_keep_chunks_that_overlap_in_time_together(tmp_path):
    from lorvex.dataset import plan_fragments

    path = tmp_path / "overlapping.mcap"
    path.write_bytes(write({"/a": OVERLAPPING}, 60))
    for timestamp in ("log_time", "publish_time"):
        fragments = plan_fragments(str(path), topics="/a", target_rows=5,
                                   timestamp=timestamp).fragments["/a"]
        assert len(fragments) > 3
        got = pa.concat_tables([f.read() for f in fragments])
        assert positions(got) == expected(OVERLAPPING)
    fragments = plan_fragments(str(path), topics="/a", target_rows=5,
                               order="file").fragments["/a"]
    got = pa.concat_tables([f.read() for f in fragments])
    assert positions(got) == list(range(len(OVERLAPPING)))


def test_a_chunk_index_that_understates_a_chunk_is_reported(caplog):
    import dataclasses

    small = lorvex.DecodeLimits(max_batch_rows=3)
    with lorvex.open(write({"/a": OVERLAPPING}, 60), limits=small) as rec:
        # Start times moved to the end times: rows are released before older ones arrive.
        rec.chunks = tuple(dataclasses.replace(c, message_start_time=c.message_end_time)
                           for c in rec.chunks)
        with caplog.at_level("WARNING", logger="lorvex"):
            got = pa.table(rec.read("/a"))
        assert got.num_rows == len(OVERLAPPING)
        assert "log-time order is not exact" in caplog.text
        caplog.clear()
        rec.chunks = tuple(dataclasses.replace(c, message_start_time=c.message_end_time - 100)
                           for c in rec.chunks)
        with caplog.at_level("WARNING", logger="lorvex"):
            assert positions(pa.table(rec.read("/a"))) == expected(OVERLAPPING)
        assert caplog.text == ""
