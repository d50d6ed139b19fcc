"""Reads as dataframe users write them: time windows in any common time type, flat columns,
pandas frames that keep types and values, and results that never drop a channel."""

import datetime
import io
import subprocess
import sys

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402

START = 1_749_315_330_000_000_000  # 2025-06-07T16:55:30Z
STEP = 100_000_000  # 10 Hz
COUNT = 40
BIG = 2**63 + 5  # a uint64 no float holds

STAMPED = """std_msgs/Header header
uint64 big
int32[] counts
geometry_msgs/Point[] points
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
================================================================================
MSG: geometry_msgs/Point
float64 x
float64 y
float64 z
"""


def stamped_value(i):
    t = START + i * STEP
    return {
        "header": {"stamp": {"sec": t // 10**9, "nanosec": t % 10**9}, "frame_id": f"f{i}"},
        "big": BIG + i,
        "counts": list(range(i % 3)),
        "points": [{"x": float(i), "y": float(k), "z": -1.0} for k in range(i % 2 + 1)],
    }


def write_recording(shared_topic=True):
    """/stamped (nested, lists of structs), and /shared carried by two channels of different
    schemas: a topic several writers (or schema versions) publish on."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=2048, compression=CompressionType.ZSTD)
    writer.start("ros2", "lorvex-tests")
    stamped = writer.register_schema("t/msg/Stamped", "ros2msg", STAMPED.encode())
    text = writer.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    number = writer.register_schema("std_msgs/msg/Int32", "ros2msg", b"int32 data\n")
    stamped_channel = writer.register_channel("/stamped", "cdr", stamped)
    text_channel = writer.register_channel("/shared", "cdr", text)
    number_channel = writer.register_channel("/shared" if shared_topic else "/number", "cdr",
                                             number)
    encode = mcap_ros2.serialize_dynamic("t/msg/Stamped", STAMPED)["t/msg/Stamped"]
    encode_text = mcap_ros2.serialize_dynamic("std_msgs/msg/String", "string data\n")[
        "std_msgs/msg/String"]
    encode_number = mcap_ros2.serialize_dynamic("std_msgs/msg/Int32", "int32 data\n")[
        "std_msgs/msg/Int32"]
    for i in range(COUNT):
        t = START + i * STEP
        writer.add_message(stamped_channel, t, encode(stamped_value(i)), t)
        if i % 4 == 0:
            writer.add_message(text_channel, t + 1, encode_text({"data": f"t{i}"}), t + 1)
        if i % 5 == 0:
            writer.add_message(number_channel, t + 2, encode_number({"data": i}), t + 2)
    writer.finish()
    return out.getvalue()


@pytest.fixture(scope="module")
def data():
    return write_recording()


# ---- time windows ------------------------------------------------------------------------------

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

LO, HI = START + 5 * STEP, START + 12 * STEP  # rows 5..12
UTC = datetime.timezone.utc
PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))


def as_datetime(ns, tz=None):
    seconds, frac = divmod(ns, 10**9)
    value = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds,
                                                               microseconds=frac // 1000)
    return value if tz is None else value.replace(tzinfo=UTC).astimezone(tz)


WINDOWS = {
    "int": (LO, HI),
    "numpy int64": (np.int64(LO), np.uint64(HI)),
    "naive datetime is UTC": (as_datetime(LO), as_datetime(HI)),
    "aware datetime": (as_datetime(LO, PLUS_TWO), as_datetime(HI, UTC)),
    "pandas Timestamp": (pd.Timestamp(LO, unit="ns", tz="Europe/Paris"),
                         pd.Timestamp(HI, unit="ns")),
    "numpy datetime64": (np.datetime64(LO, "ns"), np.datetime64(HI // 1000, "us")),
    "timedelta from the start": (datetime.timedelta(milliseconds=500),
                                 datetime.timedelta(seconds=1.2)),
    "pandas Timedelta": (pd.Timedelta(500, "ms"), pd.Timedelta("1.2s")),
    "numpy timedelta64": (np.timedelta64(500, "ms"), np.timedelta64(1_200_000, "us")),
    "mixed, open end": (as_datetime(LO), None),
}


@pytest.mark.parametrize("window", WINDOWS.values(), ids=WINDOWS.keys())
def test_time_windows_in_every_time_type_select_the_same_rows(data, window):
    with lorvex.open(data) as rec:
        table = rec.read_table("/stamped", time_window=window)
        times = table.column("_time").to_pylist()
        last = HI if window[1] is not None else START + (COUNT - 1) * STEP
        assert times == list(range(LO, last + 1, STEP))
        # The several-topic reads resolve durations from the same start.
        assert rec.read_tables(["/stamped"], time_window=window)["/stamped"].equals(table)
        streamed = [b for _, b in rec.iter_batches("/stamped", time_window=window)]
        assert pa.Table.from_batches(streamed).equals(table)


@pytest.mark.parametrize(("window", "error", "match"), [
    ((1.5e18, None), TypeError, "time_window takes int values, not float"),
    ((True, None), TypeError, "not bool"),
    (("2025-06-07", None), TypeError, "not str"),
    ((pd.NaT, None), ValueError, "not NaT"),
    ((np.datetime64("NaT"), None), ValueError, "not NaT"),
])
def test_time_windows_refuse_what_is_not_a_time(window, error, match):
    with pytest.raises(error, match=match):
        lorvex.ReadOptions(time_window=window)


def test_durations_wait_for_a_recording_and_pickle_as_markers(data):
    import pickle

    opts = lorvex.ReadOptions(time_window=(datetime.timedelta(seconds=1), None))
    assert opts.time_window == (lorvex.FromStart(10**9), None)
    assert pickle.loads(pickle.dumps(opts)) == opts
    with pytest.raises(ValueError, match="duration from the recording's start"):
        opts.request(1, "/stamped")
    with lorvex.open(data) as rec:
        assert rec.read_table("/stamped", options=opts).column("_time")[0].as_py() == \
            START + 10**9


def test_windows_of_datetimes_import_neither_pandas_nor_numpy():
    code = (
        "import sys, datetime, lorvex\n"
        "before = {'pandas', 'numpy'} & set(sys.modules)\n"
        "o = lorvex.ReadOptions(time_window=(datetime.datetime(2025, 1, 1),"
        " datetime.timedelta(seconds=3)))\n"
        "assert o.time_window == (1735689600 * 10**9, lorvex.FromStart(3 * 10**9)), o\n"
        "print(sorted(({'pandas', 'numpy'} & set(sys.modules)) - before))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# ---- flat reads and pandas ---------------------------------------------------------------------

FLAT = ["_row", "_time", "header.stamp.sec", "header.stamp.nanosec", "header.frame_id", "big",
        "counts", "points"]


def test_flat_reads_on_every_path_give_one_column_per_leaf(data):
    with lorvex.open(data) as rec:
        nested = rec.read_table("/stamped")
        flat = rec.read_table("/stamped", flatten=True)
        flat.validate(full=True)
        assert flat.column_names == FLAT
        # Lists stay lists, lists of structs too.
        assert flat.schema.field("points").type == nested.schema.field("points").type
        assert flat.column("header.stamp.sec").to_pylist() == \
            [v["header"]["stamp"]["sec"] for v in map(stamped_value, range(COUNT))]
        # The leaves are the nested columns' own buffers, not copies.
        opened = lorvex.flatten.flatten_table(nested)
        assert opened.equals(flat)
        leaf = nested.column("header").chunks[0].field("stamp").field("sec")
        assert opened.column("header.stamp.sec").chunks[0].buffers()[1].address == \
            leaf.buffers()[1].address
        # The reserved columns are still found by their marking.
        assert lorvex.reserved_columns.timestamp_column(flat.schema) == 1

        with rec.read("/stamped", flatten=True) as cursor:
            assert cursor.schema == flat.schema
            assert pa.table(cursor).equals(flat)
            assert pa.Table.from_batches(list(cursor), schema=cursor.schema).equals(flat)
        assert rec.schema("/stamped", flatten=True) == flat.schema
        opts = lorvex.ReadOptions(flatten=True, columns=["header.stamp"])
        assert rec.read_tables(["/stamped"], options=opts)["/stamped"].column_names == \
            ["_row", "_time", "header.stamp.sec", "header.stamp.nanosec"]
        for _, batch in rec.iter_batches("/stamped", flatten=True):
            assert batch.schema.names == FLAT


def test_flat_struct_nulls_fold_into_their_leaves():
    from lorvex.flatten import flatten_table

    inner = pa.array([{"a": 1, "b": [1]}, None, {"a": None, "b": None}],
                     pa.struct([("a", pa.int8()), ("b", pa.list_(pa.int8()))]))
    table = pa.table({"s": pa.StructArray.from_arrays([inner], ["t"]), "e": pa.array(
        [{}, {}, {}], pa.struct([]))})
    flat = flatten_table(table)
    assert flat.column_names == ["s.t.a", "s.t.b", "e"]  # a struct without fields stays
    assert flat.column("s.t.a").to_pylist() == [1, None, None]
    assert flat.column("s.t.b").to_pylist() == [[1], None, None]


def test_read_pandas_keeps_widths_exact_values_and_lists(data):
    with lorvex.open(data) as rec:
        frame = rec.read_pandas("/stamped")
        nested = rec.read_pandas("/stamped", flatten=False)
    assert list(frame.columns) == FLAT
    assert frame["header.stamp.sec"].dtype == np.int32
    assert frame["header.stamp.nanosec"].dtype == np.uint32
    assert frame["big"].dtype == np.uint64 and int(frame["big"].iloc[3]) == BIG + 3
    assert frame["points"].dtype == pd.ArrowDtype(pa.list_(pa.struct(
        [("x", pa.float64()), ("y", pa.float64()), ("z", pa.float64())])))
    assert frame["points"].iloc[1] == [{"x": 1.0, "y": 0.0, "z": -1.0},
                                       {"x": 1.0, "y": 1.0, "z": -1.0}]
    assert isinstance(nested["header"].dtype, pd.ArrowDtype)
    assert nested["header"].iloc[2]["frame_id"] == "f2"


def test_pandas_columns_with_nulls_keep_their_integers():
    from lorvex.pandas_frames import to_pandas

    exact = 2**60 + 1  # a float64 makes it 2**60
    frame = to_pandas(pa.table({
        "wide": pa.array([exact, None], pa.int64()),
        "small": pa.array([1, None], pa.uint8()),
        "flag": pa.array([True, None]),
        "dense": pa.array([exact, 2], pa.int64()),
        "bytes": pa.array([b"\xff", None]),
    }))
    assert frame["wide"].dtype == pd.ArrowDtype(pa.int64()) and frame["wide"].iloc[0] == exact
    assert frame["small"].dtype == pd.ArrowDtype(pa.uint8())
    assert frame["flag"].dtype == pd.ArrowDtype(pa.bool_())
    assert frame["dense"].dtype == np.int64
    assert frame["bytes"].iloc[0] == b"\xff"


# ---- channels that share a topic ---------------------------------------------------------------


def test_channels_sharing_a_topic_each_keep_their_table(data):
    with lorvex.open(data) as rec:
        ids = [c.id for c in rec.channels_on("/shared")]
        keys = [f"/shared#{i}" for i in ids]
        tables = rec.read_tables()
        assert sorted(tables) == sorted(["/stamped", *keys])
        assert [tables[k].num_rows for k in keys] == [COUNT // 4, COUNT // 5]
        for key, channel_id in zip(keys, ids, strict=True):
            assert tables[key].equals(rec.read_table(channel_id))
        # Naming the topic reads every channel on it.
        assert sorted(rec.read_tables("/shared")) == sorted(keys)
        # One channel of it alone is keyed by its topic, as a topic on one channel is.
        assert list(rec.read_tables([ids[1]])) == ["/shared"]
        rows = {}
        for key, batch in rec.iter_batches():
            rows[key] = rows.get(key, 0) + batch.num_rows
        assert rows == {k: t.num_rows for k, t in tables.items()}
