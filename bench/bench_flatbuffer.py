"""FlatBuffers channel into a pyarrow.Table, as a ratio against the path a user would otherwise
take, both in this run: a GPS topic (foxglove.LocationFix with a timestamp, frame id, position,
covariance and its type, a color and two metadata entries) x N in zstd chunks, read (a) by
lorvex.open(...).read_table and (b) by the `mcap` reader with the `flatbuffers` package's
generated accessors (foxglove-schemas-flatbuffer), the messages turned into dicts and
Table.from_pylist.

    .venv/bin/python bench/bench_flatbuffer.py [--messages N] [--repeat R]
"""

import argparse
import io
import time

import flatbuffers
import pyarrow as pa
from foxglove_schemas_flatbuffer import Color, KeyValuePair, LocationFix, Time, get_schema
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer

import lorvex


def payload(i):
    b = flatbuffers.Builder(256)
    frame = b.CreateString("gps")
    entries = []
    for key, value in (("fix", "rtk"), ("sats", str(i % 20))):
        k, v = b.CreateString(key), b.CreateString(value)
        KeyValuePair.Start(b)
        KeyValuePair.AddKey(b, k)
        KeyValuePair.AddValue(b, v)
        entries.append(KeyValuePair.End(b))
    LocationFix.StartMetadataVector(b, len(entries))
    for e in reversed(entries):
        b.PrependUOffsetTRelative(e)
    metadata = b.EndVector()
    LocationFix.StartPositionCovarianceVector(b, 9)
    for k in reversed(range(9)):
        b.PrependFloat64(0.1 * k if k % 4 == 0 else 0.0)
    covariance = b.EndVector()
    Color.Start(b)
    Color.AddR(b, 1.0)
    Color.AddA(b, 1.0)
    color = Color.End(b)
    t = 1_700_000_000_000_000_000 + i * 5_000_000
    LocationFix.Start(b)
    LocationFix.AddTimestamp(b, Time.CreateTime(b, t // 10**9, t % 10**9))
    LocationFix.AddFrameId(b, frame)
    LocationFix.AddLatitude(b, 48.1 + i * 1e-6)
    LocationFix.AddLongitude(b, 11.5 - i * 1e-6)
    LocationFix.AddAltitude(b, 520.0)
    LocationFix.AddPositionCovariance(b, covariance)
    LocationFix.AddPositionCovarianceType(b, 2)
    LocationFix.AddColor(b, color)
    LocationFix.AddMetadata(b, metadata)
    b.Finish(LocationFix.End(b))
    return bytes(b.Output())


def make_file(count):
    stream = io.BytesIO()
    writer = Writer(stream, chunk_size=1 << 20, compression=CompressionType.ZSTD)
    writer.start()
    schema = writer.register_schema("foxglove.LocationFix", "flatbuffer", get_schema("LocationFix"))
    channel = writer.register_channel("/gps", "flatbuffer", schema)
    for i in range(count):
        t = 1_700_000_000_000_000_000 + i * 5_000_000
        writer.add_message(channel, log_time=t, data=payload(i), publish_time=t)
    writer.finish()
    return stream.getvalue()


def read_lorvex(data):
    with lorvex.open(data) as f:
        return f.read_table("/gps")


def text(b):
    return None if b is None else b.decode()


def to_plain(data):
    """The message as nested dicts through the generated accessors, as lorvex columns hold it."""
    m = LocationFix.LocationFix.GetRootAs(data, 0)
    ts, color, velocity = m.Timestamp(), m.Color(), m.Velocity()
    return {
        "timestamp": None if ts is None else {"sec": ts.Sec(), "nsec": ts.Nsec()},
        "frame_id": text(m.FrameId()),
        "latitude": m.Latitude(),
        "longitude": m.Longitude(),
        "altitude": m.Altitude(),
        "position_covariance": None if m.PositionCovarianceIsNone() else [
            m.PositionCovariance(j) for j in range(m.PositionCovarianceLength())],
        "position_covariance_type": m.PositionCovarianceType(),
        "color": None if color is None else {
            "r": color.R(), "g": color.G(), "b": color.B(), "a": color.A()},
        "metadata": None if m.MetadataIsNone() else [
            {"key": text(m.Metadata(j).Key()), "value": text(m.Metadata(j).Value())}
            for j in range(m.MetadataLength())],
        "heading": m.Heading(),
        "velocity": None if velocity is None else {
            "x": velocity.X(), "y": velocity.Y(), "z": velocity.Z()},
    }


def read_reference(data):
    reader = make_reader(io.BytesIO(data))
    return pa.Table.from_pylist([to_plain(m.data) for _, _, m in reader.iter_messages()])


def timed(fn, data):
    started = time.perf_counter()
    table = fn(data)
    return table, time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3, help="reads of each side")
    args = parser.parse_args()
    data = make_file(args.messages)
    read_lorvex(make_file(10))  # imports and first-call setup, outside the measurement
    ours_s = ref_s = float("inf")
    for _ in range(args.repeat):  # the two sides in turns, so both see the same machine
        ours, t = timed(read_lorvex, data)
        ours_s = min(ours_s, t)
        ref, t = timed(read_reference, data)
        ref_s = min(ref_s, t)
    assert ours.num_rows == ref.num_rows == args.messages
    for name in ("timestamp", "latitude", "position_covariance", "metadata", "color"):
        assert ours.column(name).to_pylist()[-1] == ref.column(name).to_pylist()[-1], name
    print(f"file: {len(data):,} bytes, {args.messages:,} foxglove.LocationFix messages, zstd "
          f"chunks; best of {args.repeat} rounds, the sides in turns")
    print(f"lorvex open().read_table                 {ours_s * 1e3:9.1f} ms "
          f"{args.messages / ours_s:12,.0f} rows/s")
    print(f"mcap + flatbuffers accessors + from_pylist {ref_s * 1e3:9.1f} ms "
          f"{args.messages / ref_s:12,.0f} rows/s")
    print(f"speed-up: {ref_s / ours_s:.1f}x (goal >= 20x)")


if __name__ == "__main__":
    main()
