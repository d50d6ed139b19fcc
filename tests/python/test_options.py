"""ReadOptions: loose values normalised once with clear errors, and the same options honoured by
every read path; the native ReadRequest that carries a request to McapSummary; the facts the core
exports (each chunk's first rows, the reserved column keys)."""

import pickle

import pytest

pa = pytest.importorskip("pyarrow")
pytest.importorskip("mcap_ros2._dynamic")

import lorvex  # noqa: E402
import lorvex.file  # noqa: E402
from lorvex import DecodeLimits, ReadOptions, TimestampSource  # noqa: E402
from lorvex.dataset import plan_fragments  # noqa: E402
from lorvex.reserved_columns import row_number_column, timestamp_column  # noqa: E402
from test_read_tables import several_topics  # noqa: E402


@pytest.fixture(scope="module")
def three_topics():
    return several_topics(messages=1500)


@pytest.mark.parametrize("given,attribute,canonical", [
    ({"columns": ["header.stamp"]}, "columns", (("header", "stamp"),)),
    ({"columns": ["x", "a.b", ("c", "d")]}, "columns", (("x",), ("a", "b"), ("c", "d"))),
    ({"exclude": ()}, "exclude", ()),
    ({"time_window": [5, None]}, "time_window", (5, None)),
    ({"rows": [0, 10]}, "rows", (0, 10)),
    ({"timestamp": "publish_time"}, "timestamp", "publish_time"),
    ({"timestamp": "header.stamp"}, "timestamp", ("header", "stamp")),
    ({"timestamp": ["header", "stamp"]}, "timestamp", ("header", "stamp")),
    ({"timestamp": TimestampSource("message_publish_time")}, "timestamp", "publish_time"),
    ({"timestamp": TimestampSource("schema_field", ["t"], "ms")}, "timestamp", ("t",)),
])
def test_loose_values_become_canonical(given, attribute, canonical):
    options = ReadOptions(**given)
    assert getattr(options, attribute) == canonical
    # Canonical values are valid input, and give the same options again.
    assert options.replace(**{attribute: canonical}) == options


@pytest.mark.parametrize("given,error,text", [
    ({"columns": 3}, TypeError, "columns takes a list of dotted paths, not int"),
    ({"exclude": "a.b"}, TypeError, "exclude takes a list of dotted paths; wrap a single path"),
    ({"columns": [3]}, TypeError, "columns takes field paths as dotted str"),
    ({"exclude": ["a..b"]}, ValueError, "exclude: 'a..b' is not a field path"),
    ({"columns": {"/a": [1]}}, TypeError, "columns['/a'] takes field paths"),
    ({"time_window": (1, 2, 3)}, TypeError, "time_window is a (start, end) pair"),
    ({"time_window": (1.5, None)}, TypeError, "time_window takes int values, not float"),
    ({"rows": (-1, 4)}, ValueError, "rows takes values of at least 0, not -1"),
    ({"rows": "ab"}, TypeError, "rows is a (start, end) pair"),
    ({"timestamp": 3}, TypeError, "timestamp is 'log_time', 'publish_time', a dotted field"),
    ({"timestamp_unit": "min"}, ValueError, "timestamp_unit is one of s, ms, us, ns"),
    ({"timestamp_type": "datetime"}, ValueError, "timestamp_type is 'int64' or 'timestamp'"),
    ({"on_error": "ignore"}, ValueError, "on_error is 'raise' or 'skip', not 'ignore'"),
    ({"threads": 0}, ValueError, "threads takes values of at least 1, not 0"),
    ({"threads": True}, TypeError, "threads takes int values, not bool"),
    ({"prefetch": "yes"}, TypeError, "prefetch is a bool, not str"),
    ({"limits": {"max_batch_rows": 3}}, TypeError, "limits is a DecodeLimits, not dict"),
    ({"colums": ["x"]}, TypeError, "colums"),
])
def test_bad_values_fail_with_the_option_named(given, error, text):
    with pytest.raises(error) as raised:
        ReadOptions(**given)
    assert text in str(raised.value)


def test_options_are_immutable_and_pickle_with_their_limits():
    options = ReadOptions(columns={"/a": ["x"], "/b": None}, time_window=(1, None),
                          limits=DecodeLimits(max_batch_rows=7), on_error="skip")
    with pytest.raises(AttributeError):
        options.columns = None
    again = pickle.loads(pickle.dumps(options))
    assert again == options and again.limits.max_batch_rows == 7
    assert again.columns_of("/a") == (("x",),) and again.columns_of("/c") is None
    with pytest.raises(TypeError, match="ReadOptions has no option 'window'"):
        options.replace(window=(1, 2))


def test_every_read_path_honours_the_same_options(three_topics, tmp_path):
    options = ReadOptions(columns=["x", "frame"], time_window=(1_100, 2_000),
                          timestamp="publish_time", timestamp_type="timestamp", threads=1)
    path = tmp_path / "three.mcap"
    path.write_bytes(three_topics)
    with lorvex.open(str(path)) as rec:
        expected = rec.read_table("/a", columns=["x", "frame"], time_window=(1_100, 2_000),
                                  timestamp="publish_time", timestamp_type="timestamp",
                                  threads=1)
        assert expected.num_rows and expected.schema.field(1).type == pa.timestamp("ns")
        assert rec.read_table("/a", options=options).equals(expected)
        assert rec.read_tables(["/a", "/b"], options=options)["/a"].equals(expected)
        streamed = [b for t, b in rec.iter_batches(["/a", "/b"], options=options) if t == "/a"]
        as_int64 = expected.set_column(1, expected.schema.field(1).with_type(pa.int64()),
                                       expected.column(1).cast(pa.int64()))
        assert pa.Table.from_batches(streamed).equals(as_int64)
        with rec.read("/a", options=options) as cursor:
            assert pa.Table.from_batches(list(cursor)).equals(as_int64)
        # A keyword given beside options replaces the option.
        assert rec.read_table("/a", options=options, columns=["y"]).column_names[2:] == ["y"]
        with pytest.raises(ValueError, match="rows is a row range of one topic"):
            rec.read_tables(options=ReadOptions(rows=(0, 1)))
        with pytest.raises(TypeError):
            rec.read_table("/a", colums=["x"])  # a typo is no silent full read

    plan = plan_fragments([str(path)], topics="/a", target_rows=100,
                          options=options.replace(timestamp_type="int64"))
    fragments = plan.fragments["/a"]
    assert len(fragments) > 1
    whole = pa.concat_tables([pickle.loads(pickle.dumps(f)).read() for f in fragments])
    assert whole.to_pydict() == as_int64.to_pydict()


def test_chunks_carry_the_cores_first_rows(three_topics):
    with lorvex.open(three_topics) as rec:
        assert len(rec.chunks) > 3
        for channel in rec.channels:
            seen = 0
            for chunk in rec.chunks:
                count = chunk.message_counts.get(channel.id)
                if count is None:
                    assert channel.id not in chunk.first_rows
                    continue
                assert chunk.first_rows[channel.id] == seen
                table = rec.read_table(channel.id, rows=(seen, seen + count), threads=1)
                rows = table.column(row_number_column(table.schema)).to_pylist()
                assert rows == list(range(seen, seen + count))
                seen += count
            assert seen == channel.message_count


def test_row_parts_split_along_the_cores_row_numbers(three_topics, monkeypatch):
    monkeypatch.setattr(lorvex.file, "_PARALLEL_MIN_BYTES", 0)
    with lorvex.open(three_topics) as rec:
        ids = [c.id for c in rec.channels]
        parts = rec._row_parts(ids, 3, None)
        assert len(parts) >= 2
        for i, channel in zip(ids, rec.channels, strict=True):
            ranges = [part[i] for part in parts]
            assert ranges[0][0] == 0 and ranges[-1][1] == channel.message_count
            assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:], strict=False))


def test_reserved_columns_are_found_by_their_marks_not_their_names(three_topics):
    assert lorvex.ROW_NUMBER_METADATA_KEY == b"orvane.topic_data.row_number"
    assert lorvex.TIMESTAMP_METADATA_KEY == b"orvane.topic_data.timestamp"
    with lorvex.open(three_topics) as rec:
        summary = rec._summary
        request = lorvex.ReadRequest(timestamp=TimestampSource("message_log_time"),
                                     channel=lorvex.ChannelId(rec.channels[0].id),
                                     timestamp_column_base="when", row_number_column_base="n")
        with summary.open(rec.source.read_bytes, request) as cursor:
            schema = cursor.schema
        assert schema.field(row_number_column(schema)).name == "n"
        assert schema.field(timestamp_column(schema)).name == "when"


def test_native_request_errors_name_the_function_called(three_topics):
    log = TimestampSource("message_log_time")
    with pytest.raises(TypeError, match=r"^ReadRequest\(\) missing required keyword-only "
                                        r"argument: 'timestamp'$"):
        lorvex.ReadRequest()
    with pytest.raises(TypeError, match=r"^argument 'time_window': must be tuple, not list$"):
        lorvex.ReadRequest(timestamp=log, time_window=[1, 2])
    # CPython's own wording of an unknown keyword changed in 3.13.
    with pytest.raises(TypeError,
                       match=r"'colums' is an invalid keyword argument for ReadRequest\(\)|"
                             r"ReadRequest\(\) got an unexpected keyword argument 'colums'"):
        lorvex.ReadRequest(timestamp=log, colums=None)
    assert lorvex.ReadRequest(timestamp=log) == lorvex.ReadRequest(timestamp=log)
    assert lorvex.ReadRequest(timestamp=log) != lorvex.ReadRequest(timestamp=log,
                                                                   decode_protobuf=True)
    with lorvex.open(three_topics) as rec:
        summary, read_bytes = rec._summary, rec.source.read_bytes
        with pytest.raises(TypeError, match=r"^McapSummary.open\(\) argument 'request' must be "
                                            r"ReadRequest, not dict$"):
            summary.open(read_bytes, {"timestamp": log})
        with pytest.raises(TypeError, match=r"^McapSummary.open_many\(\) argument 'requests' "
                                            r"must be ReadRequest, not dict$"):
            summary.open_many(read_bytes, [{"timestamp": log}])
        with pytest.raises(TypeError, match=r"^McapSummary.open\(\) argument 'read_bytes' must "
                                            r"be a read_bytes\(offset, length\) callable"):
            summary.open(None, lorvex.ReadRequest(timestamp=log))
        with pytest.raises(TypeError, match=r"McapSummary.open\(\) takes exactly 2 arguments"):
            summary.open(read_bytes)
