"""Bulk numeric payloads (point clouds, images, float runs) read through lorvex.open: every byte
the `mcap` reader sees comes back in the table, in either CDR byte order, across batches and
chunks, with empty and odd-sized runs."""

import io
import struct

import pytest

pa = pytest.importorskip("pyarrow")
mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.reader import make_reader  # noqa: E402
from mcap.writer import CompressionType, Writer  # noqa: E402
from mcap_ros2.writer import Writer as Ros2Writer  # noqa: E402

import lorvex  # noqa: E402

POINT_CLOUD2 = """std_msgs/Header header
uint32 height
uint32 width
PointField[] fields
bool is_bigendian
uint32 point_step
uint32 row_step
uint8[] data
bool is_dense
================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
================================================================================
MSG: sensor_msgs/PointField
string name
uint32 offset
uint8 datatype
uint32 count
"""


def cloud(i):
    points = (i * 37) % 1500 if i % 9 else 0  # some clouds are empty
    data = bytes((i + k * 13) % 256 for k in range(points * 16 + i % 3))  # odd sizes too
    return {
        "header": {"stamp": {"sec": i, "nanosec": 7}, "frame_id": "lidar"},
        "height": 1, "width": points,
        "fields": [{"name": c, "offset": 4 * k, "datatype": 7, "count": 1}
                   for k, c in enumerate("xyzi")],
        "is_bigendian": False, "point_step": 16, "row_step": 16 * points,
        "data": data, "is_dense": bool(i % 2),
    }


def point_cloud_file(count, chunk_size):
    out = io.BytesIO()
    writer = Ros2Writer(out, chunk_size=chunk_size, compression=CompressionType.ZSTD)
    schema = writer.register_msgdef("sensor_msgs/msg/PointCloud2", POINT_CLOUD2)
    for i in range(count):
        writer.write_message("/points", schema, cloud(i), log_time=i, publish_time=i)
    writer.finish()
    return out.getvalue()


@pytest.mark.parametrize("batch_bytes", [None, 40_000])
def test_point_clouds_come_back_byte_for_byte(batch_bytes):
    data = point_cloud_file(120, chunk_size=64 * 1024)
    reader = make_reader(io.BytesIO(data))
    expected = [m.data for _, _, m in reader.iter_messages(topics=["/points"])]
    decoder = mcap_ros2.generate_dynamic("sensor_msgs/msg/PointCloud2", POINT_CLOUD2)
    clouds = [decoder["sensor_msgs/msg/PointCloud2"](payload) for payload in expected]
    kwargs = {} if batch_bytes is None else {"limits": lorvex.DecodeLimits(max_batch_bytes=batch_bytes)}
    with lorvex.open(data) as f:
        table = f.read_table("/points", **kwargs)
    if batch_bytes is not None:
        assert table.column("data").num_chunks > 1
    for batch in table.to_batches():
        batch.validate(full=True)
    assert table.num_rows == len(clouds)
    assert table.column("data").type == pa.list_(pa.field("item", pa.uint8()))
    got = table.column("data").to_pylist()
    for i, (row, want) in enumerate(zip(got, clouds)):
        assert bytes(row) == bytes(want.data), i
    assert table.column("width").to_pylist() == [c.width for c in clouds]
    assert table.column("is_dense").to_pylist() == [c.is_dense for c in clouds]


FLOATS = "float64[] values\nuint8 odd\nfloat32[] samples\nint16[3] triple\nuint8[] raw\n"


def cdr(big_endian, row):
    """A hand-written XCDR1 message of FLOATS in either byte order."""
    order = ">" if big_endian else "<"
    body = bytearray()

    def put(fmt, *values):
        size = struct.calcsize(order + fmt.lstrip("0123456789"))
        body.extend(b"\0" * (-len(body) % size))
        body.extend(struct.pack(order + fmt, *values))

    values, odd, samples, triple, raw = row
    put("I", len(values))
    if values:
        put(f"{len(values)}d", *values)
    put("B", odd)
    put("I", len(samples))
    if samples:
        put(f"{len(samples)}f", *samples)
    put("3h", *triple)
    put("I", len(raw))
    body.extend(raw)
    return (b"\x00\x00" if big_endian else b"\x00\x01") + b"\0\0" + bytes(body)


def float_rows(count):
    return [([i * 0.5 - k for k in range(i % 6)], i % 256, [float(k) for k in range(i % 4)],
             (i, -i, 7), bytes(range(i % 11))) for i in range(count)]


@pytest.mark.parametrize("big_endian", [False, True], ids=["little", "big"])
def test_numeric_runs_in_either_byte_order(big_endian):
    rows = float_rows(50)
    out = io.BytesIO()
    writer = Writer(out, chunk_size=2048, compression=CompressionType.ZSTD)
    writer.start("ros2", "lorvex-tests")
    schema = writer.register_schema("pkg/msg/Runs", "ros2msg", FLOATS.encode())
    channel = writer.register_channel("/runs", "cdr", schema)
    for i, row in enumerate(rows):
        writer.add_message(channel, i, cdr(big_endian, row), i)
    writer.finish()
    # The reference decoder reads the same bytes.
    reference = mcap_ros2.generate_dynamic("pkg/msg/Runs", FLOATS)["pkg/msg/Runs"]
    with lorvex.open(out.getvalue()) as f:
        table = f.read_table("/runs")
    assert table.column("values").type == pa.list_(pa.field("item", pa.float64()))
    for i, row in enumerate(rows):
        want = reference(cdr(big_endian, row))
        assert table.column("values")[i].as_py() == list(want.values) == row[0]
        assert table.column("samples")[i].as_py() == list(want.samples)
        assert tuple(table.column("triple")[i].as_py()) == tuple(want.triple) == row[3]
        assert bytes(table.column("raw")[i].as_py()) == bytes(want.raw) == row[4]
        assert table.column("odd")[i].as_py() == row[1]
