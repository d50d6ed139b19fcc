"""Opening a channel whose schema has many top-level fields: seconds for open_mcap_file to return
its first batch, by field count. The plan build must stay linear; 65,535 fields open in well
under a second.

    .venv/bin/python bench/bench_wide_schema.py [--fields 10000 20000 40000 65535]
"""

import argparse
import io
import struct
import time

from mcap.writer import CompressionType, Writer

from lorvex import TimestampSource, TopicName, open_mcap_file


def make_file(fields):
    schema = "".join(f"int32 f{i}\n" for i in range(fields)).encode()
    stream = io.BytesIO()
    w = Writer(stream, compression=CompressionType.NONE)
    w.start("", "bench")
    sid = w.register_schema("pkg/msg/Wide", "ros2msg", schema)
    cid = w.register_channel("/wide", "cdr", sid)
    payload = b"\x00\x01\x00\x00" + struct.pack(f"<{fields}i", *range(fields))
    for t in range(2):
        w.add_message(cid, log_time=t, publish_time=t, data=payload)
    w.finish()
    return stream.getvalue()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fields", type=int, nargs="+", default=[10000, 20000, 40000, 65535])
    args = parser.parse_args()
    for fields in args.fields:
        data = make_file(fields)
        start = time.perf_counter()
        cursor = open_mcap_file(lambda offset, length: data[offset:offset + length], len(data),
                                timestamp=TimestampSource("message_log_time"),
                                channel=TopicName("/wide"))
        batches = list(cursor)
        elapsed = time.perf_counter() - start
        print(f"{fields:6d} fields: {elapsed:.3f} s, {sum(b.num_rows for b in batches)} rows")


if __name__ == "__main__":
    main()
