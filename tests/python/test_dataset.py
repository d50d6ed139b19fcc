"""Many recordings as one dataset: fragments planned from summaries alone, read anywhere, on
Ray Data and Dask, from local paths and fsspec memory://."""

import io
import pickle
import subprocess
import sys

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.writer import CompressionType, Writer  # noqa: E402

import lorvex  # noqa: E402
from lorvex.dataset import FragmentReadError, plan_fragments  # noqa: E402
from lorvex.sources import LocalFileSource  # noqa: E402

POSE = "float64 x\nfloat64 y\n"
POSE_WITH_SEQ = "float64 x\nfloat64 y\nint32 seq\n"  # a newer writer added a field


def recording(index, count=300, definition=POSE):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1024, compression=CompressionType.ZSTD)
    writer.start("ros2", "lorvex-tests")
    pose = writer.register_schema("p/msg/Pose", "ros2msg", definition.encode())
    name = writer.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    pose_channel = writer.register_channel("/pose", "cdr", pose)
    name_channel = writer.register_channel("/name", "cdr", name)
    encode = mcap_ros2.serialize_dynamic("p/msg/Pose", definition)["p/msg/Pose"]
    encode_name = mcap_ros2.serialize_dynamic("std_msgs/msg/String", "string data\n")[
        "std_msgs/msg/String"]
    base = 1_000_000 * index
    for i in range(count):
        value = {"x": float(i), "y": float(index)}
        if "seq" in definition:
            value["seq"] = i
        writer.add_message(pose_channel, base + 10 * i, encode(value), base + 10 * i)
        if i % 10 == 0:
            writer.add_message(name_channel, base + 10 * i + 1, encode_name({"data": f"n{i}"}),
                               base + 10 * i + 1)
    writer.finish()
    return out.getvalue()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fleet")
    paths = []
    for index, definition in enumerate([POSE, POSE, POSE_WITH_SEQ]):
        path = folder / f"run{index}.mcap"
        path.write_bytes(recording(index, definition=definition))
        paths.append(path)
    return paths


def expected(paths, topic="/pose"):
    """Each file's single-process read, laid out as the dataset's schema."""
    tables = []
    for path in paths:
        with lorvex.open(path) as f:
            table = f.read_table(topic)
        labels = pa.array([str(path)])
        file_column = pa.DictionaryArray.from_arrays(pa.array([0] * table.num_rows, pa.int32()),
                                                     labels)
        tables.append(table.add_column(0, "_file", file_column))
    return pa.concat_tables(tables, promote_options="default")


def as_rows(table):
    return sorted(table.to_pylist(), key=lambda r: (r["_file"], r["_row"]))


def test_fragments_cover_every_row_and_unify_schemas(files):
    plan = plan_fragments([str(p) for p in files], topics=["/pose", "/name"], target_rows=64)
    schema = plan.schemas["/pose"]
    assert schema.names == ["_file", "_row", "_time", "x", "y", "seq"]
    fragments = plan.fragments["/pose"]
    assert len(fragments) > len(files)  # several chunks per fragment, several per file
    for fragment in fragments:
        assert 64 <= fragment.num_rows or fragment is fragments[-1] or \
            fragments[fragments.index(fragment) + 1].source != fragment.source
        assert fragment.rows[1] - fragment.rows[0] == fragment.num_rows
    table = pa.concat_tables(f.read() for f in fragments)
    table.validate(full=True)
    assert table.schema == schema
    assert as_rows(table) == as_rows(expected(files))
    assert plan.num_rows("/name") == 3 * 30


def test_a_fragment_reads_nothing_but_its_chunks(files, monkeypatch):
    calls = []
    real = LocalFileSource.read_bytes

    def counting(self, offset, length):
        calls.append((offset, length))
        return real(self, offset, length)

    plan = plan_fragments(str(files[0]), topics="/pose", target_rows=64,
                          time_window=(1000, 1500))
    monkeypatch.setattr(LocalFileSource, "read_bytes", counting)
    for fragment in plan.fragments["/pose"]:
        calls.clear()
        table = fragment.read()
        assert calls == list(fragment.chunk_ranges)
        assert all(1000 <= t <= 1500 for t in table.column("_time").to_pylist())
    rows = sum(f.read().num_rows for f in plan.fragments["/pose"])
    assert rows == 51
    everything = plan_fragments(str(files[0]), topics="/pose", target_rows=64)
    assert sum(len(f.chunk_ranges) for f in plan.fragments["/pose"]) < sum(
        len(f.chunk_ranges) for f in everything.fragments["/pose"])


def test_a_pickled_fragment_reads_the_same_in_a_fresh_process(files):
    fragment = plan_fragments([str(p) for p in files], topics="/pose").fragments["/pose"][-1]
    code = ("import pickle, sys\n"
            "table = pickle.loads(sys.stdin.buffer.read()).read()\n"
            "sys.stdout.buffer.write(pickle.dumps(table))\n")
    done = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(fragment),
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    assert pickle.loads(done.stdout).equals(fragment.read())


def test_memory_urls_and_globs(files):
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    for path in files:
        fs.pipe_file(f"/fleet/{path.name}", path.read_bytes())
    plan = plan_fragments("memory:///fleet/run*.mcap", topics="/pose")
    table = pa.concat_tables(f.read() for f in plan.fragments["/pose"])
    assert table.num_rows == 900
    assert set(table.column("_file").to_pylist()) == {f"memory:///fleet/{p.name}" for p in files}
    local = plan_fragments(str(files[0].parent / "run*.mcap"), topics="/pose")
    assert len({f.source.path for f in local.fragments["/pose"]}) == 3


def test_planning_errors(files, tmp_path):
    other = tmp_path / "other.mcap"
    other.write_bytes(recording(9, definition="string x\nfloat64 y\n"))
    with pytest.raises(ValueError, match=r"schemas of .*run0.mcap and .*other.mcap do not unify"):
        plan_fragments([str(files[0]), str(other)], topics="/pose")
    with pytest.raises(ValueError, match="no recording of the 3 holds topic '/nope'"):
        plan_fragments([str(p) for p in files], topics="/nope")
    with pytest.raises(FileNotFoundError):
        plan_fragments(str(tmp_path / "none*.mcap"), topics="/pose")
    # A recording whose writer died before the summary: no fragment can be planned for it.
    crashed = tmp_path / "crashed.mcap"
    crashed.write_bytes(files[0].read_bytes()[:-100])
    with pytest.raises(FragmentReadError, match=r"crashed.mcap: corrupt_input"):
        plan_fragments([str(files[1]), str(crashed)], topics="/pose")


def damaged(files, tmp_path):
    data = bytearray(files[1].read_bytes())
    with lorvex.open(bytes(data)) as f:
        offset, length = f.read("/pose").chunk_ranges[-1]
    data[offset + length // 2] ^= 0xFF
    path = tmp_path / "damaged.mcap"
    path.write_bytes(bytes(data))
    return path


def test_a_damaged_file_fails_its_fragment_with_the_file_named(files, tmp_path):
    path = damaged(files, tmp_path)
    plan = plan_fragments([str(files[0]), str(path)], topics="/pose")
    with pytest.raises(FragmentReadError, match=r"damaged.mcap, topic '/pose'.*(corrupt_input|"
                                                r"resource_limit)"):
        for fragment in plan.fragments["/pose"]:
            fragment.read()


# ---- Dask --------------------------------------------------------------------------------------


@pytest.mark.parametrize("scheduler", ["threads", "processes"])
def test_dask_dataframe(files, scheduler):
    pytest.importorskip("dask.dataframe")
    import lorvex.dask

    frame = lorvex.dask.read_mcap([str(p) for p in files], topic="/pose", target_rows=100)
    assert frame.known_divisions and frame.npartitions >= 3
    result = frame.compute(scheduler=scheduler)
    want = expected(files).to_pandas()
    assert len(result) == len(want) == 900
    assert list(result.columns) == ["_file", "_row", "_time", "x", "y", "seq"]
    assert result["x"].tolist() == want["x"].tolist()
    assert result["seq"].isna().sum() == 600
    assert result.index.is_monotonic_increasing


def test_dask_missing_extra_names_it(monkeypatch):
    import builtins

    import lorvex.dask

    real = builtins.__import__

    def no_dask(name, *args, **kwargs):
        if name.startswith("dask"):
            raise ImportError("No module named 'dask'")
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_dask)
    with pytest.raises(ImportError, match=r"orvane-lorvex\[dask\]"):
        lorvex.dask.read_mcap("x.mcap", topic="/pose")


# ---- Ray ---------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ray_instance():
    ray = pytest.importorskip("ray")
    pytest.importorskip("ray.data")
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, ignore_reinit_error=True)
    yield ray
    ray.shutdown()


def test_ray_dataset(files, ray_instance, tmp_path):
    import lorvex.ray

    datasets = lorvex.ray.read_mcap([str(p) for p in files], topic=["/pose", "/name"],
                                    target_rows=100)
    pose = datasets["/pose"]
    assert pose.schema().names == ["_file", "_row", "_time", "x", "y", "seq"]
    rows = sorted(pose.take_all(), key=lambda r: (r["_file"], r["_row"]))
    assert rows == as_rows(expected(files))
    assert datasets["/name"].count() == 90

    bad = damaged(files, tmp_path)
    with pytest.raises(Exception, match=r"damaged.mcap, topic '/pose'"):
        lorvex.ray.read_mcap([str(files[0]), str(bad)], topic="/pose").materialize()


# ---- columns some files lack, the file column, nested columns ----------------------------------


def test_a_column_only_newer_files_have_reads_as_nulls_in_older_ones(files):
    plan = plan_fragments([str(p) for p in files], topics="/pose", columns=["seq", "x"])
    assert plan.schemas["/pose"].names == ["_file", "_row", "_time", "x", "seq"]
    table = pa.concat_tables(f.read() for f in plan.fragments["/pose"])
    by_file = {}
    for row in table.to_pylist():
        by_file.setdefault(row["_file"], []).append(row["seq"])
    assert by_file[str(files[0])] == by_file[str(files[1])] == [None] * 300
    assert by_file[str(files[2])] == list(range(300))
    # A field no file has is still an error, naming it.
    with pytest.raises(ValueError, match=r"field\(s\) nope"):
        plan_fragments([str(p) for p in files], topics="/pose", columns=["seq", "nope"])


def test_durations_count_from_each_files_start(files):
    import datetime

    plan = plan_fragments([str(p) for p in files], topics="/pose",
                          time_window=(datetime.timedelta(microseconds=1), None))
    table = pa.concat_tables(f.read() for f in plan.fragments["/pose"])
    # Each file starts at its own base (1_000_000 * index); 1 µs later drops its first 100 rows.
    assert table.num_rows == 3 * 200
    assert min(table.column("x").to_pylist()) == 100.0


NESTED = "geometry_msgs/Point position\nfloat64[] covariance\n" \
    "================================================================================\n" \
    "MSG: geometry_msgs/Point\nfloat64 x\nfloat64 y\nfloat64 z\n"


def nested_recording(path):
    out = io.BytesIO()
    writer = Writer(out, chunk_size=1024)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema("p/msg/Nested", "ros2msg", NESTED.encode())
    channel = writer.register_channel("/nested", "cdr", schema)
    encode = mcap_ros2.serialize_dynamic("p/msg/Nested", NESTED)["p/msg/Nested"]
    for i in range(20):
        value = {"position": {"x": float(i), "y": 0.5, "z": -1.0}, "covariance": [1.0] * (i % 3)}
        writer.add_message(channel, 1000 + i, encode(value), 1000 + i)
    writer.finish()
    path.write_bytes(out.getvalue())
    return path


def test_dask_keeps_nested_columns_arrow_backed_and_one_file_has_a_file_column(tmp_path):
    pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    import lorvex.dask

    path = nested_recording(tmp_path / "nested.mcap")
    frame = lorvex.dask.read_mcap(str(path), topic="/nested")
    assert list(frame.columns) == ["_file", "_row", "_time", "position", "covariance"]
    result = frame.compute()
    assert isinstance(result["position"].dtype, pd.ArrowDtype)
    assert result["position"].iloc[3] == {"x": 3.0, "y": 0.5, "z": -1.0}
    assert result["covariance"].iloc[2] == [1.0, 1.0]
    assert set(result["_file"]) == {str(path)}
    flat = lorvex.dask.read_mcap(str(path), topic="/nested", flatten=True).compute()
    assert flat["position.x"].tolist() == [float(i) for i in range(20)]
    plan = plan_fragments(str(path), topics="/nested", options=lorvex.ReadOptions(flatten=True))
    assert plan.schemas["/nested"].names == ["_row", "_time", "position.x", "position.y",
                                             "position.z", "covariance"]


def test_ray_reads_columns_older_files_lack_and_always_names_the_file(files, ray_instance):
    import lorvex.ray

    dataset = lorvex.ray.read_mcap([str(p) for p in files], topic="/pose", columns=["seq"])
    assert dataset.schema().names == ["_file", "_row", "_time", "seq"]
    seqs = [row["seq"] for row in dataset.take_all()]
    assert len(seqs) == 900 and seqs.count(None) == 600
    one = lorvex.ray.read_mcap(str(files[0]), topic="/pose")
    assert one.schema().names == ["_file", "_row", "_time", "x", "y"]
    assert {row["_file"] for row in one.take_all()} == {str(files[0])}


def test_dask_integers_some_files_lack_stay_integers(files):
    pytest.importorskip("dask.dataframe")
    pd = pytest.importorskip("pandas")
    import lorvex.dask

    frame = lorvex.dask.read_mcap([str(p) for p in files], topic="/pose", columns=["seq"],
                                  target_rows=100)
    assert frame.dtypes["seq"] == pd.ArrowDtype(pa.int32())
    result = frame.compute()
    # Not float64 in the older files' partitions, as pandas makes integers with nulls.
    assert result["seq"].dtype == pd.ArrowDtype(pa.int32())
    assert result["seq"].isna().sum() == 600
    assert result["seq"].dropna().tolist() == list(range(300))
