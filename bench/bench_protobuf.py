"""Protobuf channel into a pyarrow.Table, as a ratio against the path a user would otherwise take,
both in this run: a pose-with-timestamp topic (foxglove.PoseInFrame) x N in zstd chunks, read
(a) by lorvex.open(...).read_table and (b) by the `mcap` reader with mcap-protobuf-support
decoding, the messages turned into dicts and Table.from_pylist.

    .venv/bin/python bench/bench_protobuf.py [--messages N] [--repeat R]
"""

import argparse
import io
import time

import pyarrow as pa
from foxglove_schemas_protobuf.PoseInFrame_pb2 import PoseInFrame
from mcap.reader import make_reader
from mcap.writer import CompressionType
from mcap_protobuf.decoder import DecoderFactory
from mcap_protobuf.writer import Writer

import lorvex


def make_file(count):
    stream = io.BytesIO()
    with Writer(stream, chunk_size=1 << 20, compression=CompressionType.ZSTD) as writer:
        for i in range(count):
            t = 1_700_000_000_000_000_000 + i * 5_000_000
            m = PoseInFrame(frame_id="map")
            m.timestamp.seconds, m.timestamp.nanos = t // 10**9, t % 10**9
            p = m.pose
            p.position.x, p.position.y, p.position.z = i * 0.01, -i * 0.02, 0.5
            p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w = 0, 0, i * 1e-4, 1
            writer.write_message("/pose", m, log_time=t, publish_time=t)
    return stream.getvalue()


def read_lorvex(data):
    with lorvex.open(data) as f:
        return f.read_table("/pose")


def to_plain(message):
    """The message as nested dicts, present members only where presence is tracked."""
    out = {}
    for field in message.DESCRIPTOR.fields:
        if field.message_type is not None:  # PoseInFrame has no repeated members
            out[field.name] = to_plain(getattr(message, field.name)) \
                if message.HasField(field.name) else None
        else:
            out[field.name] = getattr(message, field.name)
    return out


def read_reference(data):
    reader = make_reader(io.BytesIO(data), decoder_factories=[DecoderFactory()])
    return pa.Table.from_pylist([to_plain(m) for _, _, _, m in reader.iter_decoded_messages()])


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
    assert ours.column("pose").to_pylist()[-1] == ref.column("pose").to_pylist()[-1]
    print(f"file: {len(data):,} bytes, {args.messages:,} foxglove.PoseInFrame messages, zstd "
          f"chunks; best of {args.repeat} rounds, the sides in turns")
    print(f"lorvex open().read_table             {ours_s * 1e3:9.1f} ms "
          f"{args.messages / ours_s:12,.0f} rows/s")
    print(f"mcap + mcap-protobuf + from_pylist   {ref_s * 1e3:9.1f} ms "
          f"{args.messages / ref_s:12,.0f} rows/s")
    print(f"speed-up: {ref_s / ours_s:.1f}x (goal >= 20x)")


if __name__ == "__main__":
    main()
