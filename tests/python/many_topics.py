"""A recording of many topics over three ROS 2 message types, and a source that counts its reads:
shared by the tests of `lorvex.open` and of whole-recording reads."""

import functools
import io

import pytest

mcap_ros2 = pytest.importorskip("mcap_ros2._dynamic")
from mcap.writer import CompressionType, Writer  # noqa: E402

from lorvex.sources import Source  # noqa: E402

TYPES = {
    "geometry_msgs/msg/Point": "float64 x\nfloat64 y\nfloat64 z\n",
    "std_msgs/msg/String": "string data\n",
    "std_msgs/msg/Int32MultiArray": "int32[] data\n",
}


def message_of(type_name, i):
    if type_name == "geometry_msgs/msg/Point":
        return {"x": float(i), "y": -float(i), "z": 0.5}
    if type_name == "std_msgs/msg/String":
        return {"data": f"m{i}"}
    return {"data": list(range(i % 5))}


@functools.lru_cache(maxsize=None)
def recording(channels=100, per_channel=lambda c: 1 + c % 7, chunk_size=4096):
    """`channels` topics over three message types; channel c carries 1 + c % 7 messages."""
    out = io.BytesIO()
    writer = Writer(out, chunk_size=chunk_size, compression=CompressionType.ZSTD)
    writer.start("ros2", "lorvex-tests")
    encoders, ids = {}, []
    for name, text in TYPES.items():
        schema = writer.register_schema(name, "ros2msg", text.encode())
        encoders[name] = (schema, mcap_ros2.serialize_dynamic(name, text)[name])
    for c in range(channels):
        name = list(TYPES)[c % len(TYPES)]
        ids.append((writer.register_channel(f"/robot/t{c:03d}", "cdr", encoders[name][0],
                                            {"qos": str(c)}), name))
    t = 0
    for round_ in range(7):
        for c, (channel, name) in enumerate(ids):
            if round_ < per_channel(c):
                t += 1
                writer.add_message(channel, 1000 + t, encoders[name][1](message_of(name, t)),
                                   1000 + t)
    writer.finish()
    return out.getvalue()


class Counting(Source):
    """A remote-looking source that records every read."""

    remote = True

    def __init__(self, data):
        super().__init__("counting", len(data))
        self.data = data
        self.calls = []

    def read_bytes(self, offset, length):
        self.calls.append((offset, length))
        return self.data[offset:offset + length]
