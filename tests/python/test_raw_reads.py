"""Raw reads: every channel's payloads as recorded (decode=False), decode="auto" reading raw only
what lorvex cannot decode, and the CLI exporting a file that holds such a channel."""

import base64
import io
import json
import struct
import subprocess
import sys
import warnings
from collections import defaultdict

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402
import lorvex.file  # noqa: E402
from lorvex.dataset import plan_fragments  # noqa: E402

RAW = ["log_time", "publish_time", "sequence", "data"]
POINT = b"float64 x\nfloat64 y\n"


def point(i):
    return b"\0\1\0\0" + struct.pack("<dd", i * 0.5, -i)


def exotic_recording(messages=600, chunk_size=2048, broken=()):
    """/point (ROS 2, decodable), /text (no schema, "text" messages) and /flat (a schema and a
    message encoding lorvex has no decoder for), interleaved over many chunks. Payloads of
    /point whose index is in `broken` are cut short."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=chunk_size, compression=CompressionType.ZSTD)
    writer.start("x", "lorvex-tests")
    schema = writer.register_schema("geometry_msgs/msg/Point", "ros2msg", POINT)
    flat_schema = writer.register_schema("my.Table", "flatbuffer", b"\x10\0\0\0bfbs")
    channels = {
        "/point": writer.register_channel("/point", "cdr", schema),
        "/text": writer.register_channel("/text", "text", 0),
        "/flat": writer.register_channel("/flat", "my-encoding", flat_schema),
    }
    for i in range(messages):
        topic = ("/point", "/text", "/flat")[i % 3]
        if topic == "/point":
            payload = point(i)[:7] if i // 3 in broken else point(i)
        elif topic == "/text":
            payload = f"line {i}".encode()
        else:
            payload = bytes(range(i % 50)) * (1 + i % 5)  # empty ones too
        writer.add_message(channels[topic], 1_000 + i, payload, 5_000 + 2 * i, sequence=i)
    writer.finish()
    return out.getvalue()


@pytest.fixture(scope="module")
def exotic():
    return exotic_recording()


def reference(data):
    """topic -> [(log_time, publish_time, sequence, data)] in file order, by the mcap package."""
    out = defaultdict(list)
    for _, channel, message in make_reader(io.BytesIO(data)).iter_messages(log_time_order=False):
        out[channel.topic].append(
            (message.log_time, message.publish_time, message.sequence, message.data))
    return out


def rows_of(table):
    return list(zip(*(table.column(name).to_pylist() for name in RAW), strict=True))


def test_raw_rows_equal_the_mcap_reader_on_every_recording(rosbag2_recording):
    data = rosbag2_recording.read_bytes()
    try:
        expected = reference(data)
    except Exception as e:  # noqa: BLE001 - a file the reference cannot index says nothing here
        pytest.skip(f"the mcap reader cannot read it: {e}")
    with lorvex.open(data) as rec:
        for channel in rec.channels:
            table = rec.read_table(channel.id, decode=False, threads=1)
            table.validate(full=True)
            assert table.schema.names == ["_row", "_time", *RAW]
            assert table.schema.field("data").type == pa.binary()
            assert rows_of(table) == expected.get(channel.topic, []), channel.topic
            assert table.column("_row").to_pylist() == list(range(table.num_rows))
            assert table.column("_time").to_pylist() == table.column("log_time").to_pylist()
            try:
                decoded = rec.read_table(channel.id, threads=1)
            except lorvex.CodecError:
                continue  # the raw read is what such a channel gives
            assert decoded.column("_row").equals(table.column("_row"))
            assert decoded.column("_time").equals(table.column("_time"))


def test_exotic_channels_refused_decoded_read_raw(exotic):
    expected = reference(exotic)
    with lorvex.open(exotic) as rec:
        for topic, code in (("/text", "unsupported_mcap_layout"), ("/flat", "unsupported_encoding")):
            with pytest.raises(lorvex.CodecError) as refused:
                rec.read_table(topic)
            assert refused.value.code.value == code
            table = rec.read_table(topic, decode=False)
            table.validate(full=True)
            assert rows_of(table) == expected[topic]
            assert rec.schema(topic, decode=False) == table.schema
        # The native request alone, on a schemaless channel.
        text = rec.channel("/text")
        request = lorvex.ReadRequest(timestamp=lorvex.TimestampSource("message_log_time"),
                                     channel=lorvex.ChannelId(text.id), raw=True)
        assert request.raw and request != lorvex.ReadRequest(
            timestamp=lorvex.TimestampSource("message_log_time"), channel=lorvex.ChannelId(text.id))
        with rec._summary.open(rec.source.read_bytes, request) as cursor:
            assert cursor.schema.names == ["_row", "_index", *RAW]
            assert sum(b.num_rows for b in cursor) == len(expected["/text"])


@pytest.mark.parametrize(("options", "names"), [
    ({"columns": ["data"]}, ["data"]),
    ({"columns": ["sequence", "log_time"]}, ["log_time", "sequence"]),
    ({"exclude": ["data", "publish_time"]}, ["log_time", "sequence"]),
    ({"columns": []}, []),
])
def test_raw_columns_pick_among_the_four(exotic, options, names):
    with lorvex.open(exotic) as rec:
        whole = rec.read_table("/flat", decode=False)
        table = rec.read_table("/flat", decode=False, **options)
        assert table.schema.names == ["_row", "_time", *names]
        for name in names:
            assert table.column(name).equals(whole.column(name))


@pytest.mark.parametrize("columns", [["nope"], ["data.x"]])
def test_unknown_raw_column_is_a_projection_error(exotic, columns):
    with lorvex.open(exotic) as rec, pytest.raises(lorvex.CodecError) as refused:
        rec.read_table("/flat", decode=False, columns=columns)
    assert refused.value.code.value == "invalid_projection"
    assert "is not a column of a raw read" in str(refused.value)


def test_raw_timestamp_is_a_message_time(exotic):
    with lorvex.open(exotic) as rec:
        table = rec.read_table("/text", decode=False, timestamp="publish_time")
        assert table.column("_time").to_pylist() == table.column("publish_time").to_pylist()
        with pytest.raises(ValueError, match="raw read .* has no fields"):
            rec.read_table("/text", decode=False, timestamp="header.stamp")
        # The core refuses it too, for a request built by hand.
        request = lorvex.ReadRequest(
            timestamp=lorvex.TimestampSource("schema_field", ["x"]),
            channel=lorvex.ChannelId(rec.channel("/point").id), raw=True)
        with pytest.raises(lorvex.CodecError, match="raw read has no fields"):
            rec._summary.open(rec.source.read_bytes, request)
    with pytest.raises(ValueError, match="decode is True, False or 'auto'"):
        lorvex.ReadOptions(decode="yes")


@pytest.mark.parametrize("kwargs", [
    {"time_window": (1_100, 1_350)},
    {"time_window": (5_400, None), "timestamp": "publish_time"},
    {"rows": (17, 151)},
    {"rows": (0, 1)},
])
def test_raw_windows_and_row_ranges_filter_as_decoded_reads(exotic, kwargs):
    with lorvex.open(exotic) as rec:
        for topic in ("/point", "/text"):
            whole = rec.read_table(topic, decode=False, timestamp=kwargs.get("timestamp"))
            part = rec.read_table(topic, decode=False, **kwargs)
            if "rows" in kwargs:
                start, end = kwargs["rows"]
                assert part.equals(whole.slice(start, end - start))
            else:
                lo, hi = kwargs["time_window"]
                times = whole.column("_time").to_pylist()
                kept = [i for i, t in enumerate(times) if t >= lo and (hi is None or t <= hi)]
                assert part.column("_row").to_pylist() == kept
                assert part.column("data").to_pylist() == [whole.column("data")[i].as_py()
                                                           for i in kept]
            if topic == "/point":  # the decodable channel: the same rows either way
                decoded = rec.read_table(topic, **kwargs)
                assert decoded.column("_row").equals(part.column("_row"))


def test_raw_batches_cut_by_rows_and_bytes(exotic):
    expected = reference(exotic)["/flat"]
    for limits, most in ((lorvex.DecodeLimits(max_batch_rows=7), None),
                         (lorvex.DecodeLimits(max_batch_bytes=600), 600)):
        with lorvex.open(exotic, limits=limits) as rec:
            batches = list(rec.read("/flat", decode=False))
        assert len(batches) > 5
        rows = [r for b in batches for r in rows_of(pa.Table.from_batches([b]))]
        assert rows == expected  # a cut loses and repeats nothing, the waiting row included
        for b in batches:
            b.validate(full=True)
            if most is None:
                assert b.num_rows <= 7
            elif b.num_rows > 1:
                # 17 bytes of row number and timestamp, 24 of header fields and offset a row.
                assert sum(41 + len(d) for d in b.column("data").to_pylist()) <= most


def test_raw_reads_split_over_threads_equal_one_thread(exotic, monkeypatch):
    monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
    with lorvex.open(exotic) as rec:
        assert len(rec.chunks) > 4
        for kwargs in ({}, {"rows": (5, 190)}):
            one = rec.read_table("/flat", decode=False, threads=1, **kwargs)
            many = rec.read_table("/flat", decode=False, threads=4, **kwargs)
            assert many.equals(one)
        with pytest.warns(lorvex.DecodeWarning):
            assert rec.read_tables(decode="auto", threads=4) == rec.read_tables(decode="auto",
                                                                               threads=1)


def test_auto_decodes_what_it_can_and_names_the_rest_once(exotic):
    expected = reference(exotic)
    with lorvex.open(exotic) as rec:
        with pytest.warns(lorvex.DecodeWarning) as caught:
            tables = rec.read_tables(decode="auto")
        assert len(caught) == 1
        text = str(caught[0].message)
        assert "'/text'" in text and "'/flat'" in text and "'/point'" not in text
        assert "no schema" in text and "'flatbuffer'" in text and "'my-encoding'" in text
        assert "unsupported_mcap_layout" in text and "unsupported_encoding" in text
        assert tables["/point"].schema.names == ["_row", "_time", "x", "y"]
        assert tables["/point"].equals(rec.read_table("/point"))
        for topic in ("/text", "/flat"):
            assert rows_of(tables[topic]) == expected[topic]
        with pytest.warns(lorvex.DecodeWarning):
            batches = list(rec.iter_batches(decode="auto"))
        assert {t for t, _ in batches} == {"/point", "/text", "/flat"}
        with pytest.warns(lorvex.DecodeWarning, match="'/text'"):
            assert rec.read_table("/text", decode="auto").equals(tables["/text"])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            rec.read_table("/point", decode="auto")  # decodable: no warning
            assert rec.schema("/flat", decode="auto").names == ["_row", "_time", *RAW]
        # decode=True is as it always was: the exotic topics fail, the others read.
        with pytest.raises(lorvex.TopicReadError) as failed:
            rec.read_tables()
        assert set(failed.value.errors) == {"/text", "/flat"}


def test_auto_still_raises_on_corrupt_payloads():
    data = exotic_recording(broken={40})
    with lorvex.open(data) as rec:
        with pytest.warns(lorvex.DecodeWarning), pytest.raises(lorvex.TopicReadError) as failed:
            rec.read_tables(decode="auto")
        assert set(failed.value.errors) == {"/point"}
        assert failed.value.errors["/point"].code.value == "corrupt_input"
        assert failed.value.errors["/point"].row_number == 40
        assert set(failed.value.tables) == {"/text", "/flat"}
        with pytest.raises(lorvex.CodecError):
            rec.read_table("/point", decode="auto")


def test_json_schema_without_properties_warns_and_points_to_raw():
    out = io.BytesIO()
    writer = Writer(out)
    writer.start("", "lorvex-tests")
    empty = writer.register_schema("Empty", "jsonschema", b'{"type": "object"}')
    channel = writer.register_channel("/empty", "json", empty)
    for i in range(3):
        writer.add_message(channel, i, json.dumps({"a": i}).encode(), i)
    writer.finish()
    with lorvex.open(out.getvalue()) as rec:
        with pytest.warns(lorvex.DecodeWarning, match="without properties.*decode=False") as w:
            table = rec.read_table("/empty")
        assert len(w) == 1 and table.schema.names == ["_row", "_time"] and table.num_rows == 3
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            raw = rec.read_table("/empty", decode=False)
        assert raw.column("data").to_pylist() == [b'{"a": 0}', b'{"a": 1}', b'{"a": 2}']


def test_dataset_fragments_read_raw_under_auto(exotic, tmp_path):
    paths = []
    for k in range(2):
        paths.append(tmp_path / f"run{k}.mcap")
        paths[-1].write_bytes(exotic)
    with pytest.warns(lorvex.DecodeWarning):
        plan = plan_fragments([str(p) for p in paths], topics=["/point", "/flat"],
                              decode="auto", target_rows=50)
    flat = pa.concat_tables([f.read() for f in plan.fragments["/flat"]])
    assert flat.column("data").to_pylist() == [r[3] for r in reference(exotic)["/flat"]] * 2
    point_table = pa.concat_tables([f.read() for f in plan.fragments["/point"]])
    assert "x" in point_table.schema.names
    raw_plan = plan_fragments(str(paths[0]), topics="/point", decode=False, columns=["data"])
    assert raw_plan.schemas["/point"].names == ["_row", "_time", "data"]


def run(*args, check=None):
    done = subprocess.run([sys.executable, "-m", "lorvex", *map(str, args)],
                          capture_output=True, text=True, timeout=300)
    if check is not None:
        assert done.returncode == check, (done.stdout, done.stderr)
    return done


def test_cli_export_and_cat_write_every_topic(exotic, tmp_path):
    path = tmp_path / "exotic.mcap"
    path.write_bytes(exotic)
    expected = reference(exotic)
    done = run("export", path, "-o", tmp_path / "pq", check=0)
    assert done.stderr.count("lorvex: warning:") == 1 and "'/flat'" in done.stderr
    for topic, name in (("/point", "point"), ("/text", "text"), ("/flat", "flat")):
        table = pq.read_table(tmp_path / "pq" / f"{name}.parquet")
        assert table.num_rows == len(expected[topic])
        if topic != "/point":
            assert table.column("data").to_pylist() == [r[3] for r in expected[topic]]
    run("export", path, "-o", tmp_path / "csv", "--format", "csv", "-t", "/flat", check=0)
    lines = (tmp_path / "csv" / "flat.csv").read_text().splitlines()
    assert lines[0] == "timestamp,log_time,publish_time,sequence,data"
    first = expected["/flat"][1]
    assert lines[2].split(",")[4] == base64.b64encode(first[3]).decode()
    done = run("cat", path, "-t", "/text", "--format", "jsonl", "--limit", "2", check=0)
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert [base64.b64decode(r["fields"]["data"]) for r in rows] == [
        r[3] for r in expected["/text"][:2]]


def test_dask_keeps_payloads_as_bytes(tmp_path):
    # Dask's own conversion of object columns to text would fail on bytes that are not UTF-8.
    pytest.importorskip("dask.dataframe")
    import lorvex.dask

    out = io.BytesIO()
    writer = Writer(out)
    writer.start("", "lorvex-tests")
    channel = writer.register_channel("/bin", "custom", 0)
    payloads = [b"\xff\xfe\x00", b"", b"ok"]
    for i, payload in enumerate(payloads):
        writer.add_message(channel, i, payload, i)
    writer.finish()
    path = tmp_path / "bin.mcap"
    path.write_bytes(out.getvalue())
    with pytest.warns(lorvex.DecodeWarning):
        frame = lorvex.dask.read_mcap(str(path), topic="/bin", decode="auto")
    assert list(frame.compute()["data"]) == payloads
