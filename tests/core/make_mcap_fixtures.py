"""Writes MCAP files with the `mcap` package's writer for the core tests.

Usage: make_mcap_fixtures.py OUTPUT_DIR

Each `<name>.mcap` is written next to `<name>.expected`, which lists every message as
"channel log_time hex-data", one per line, in the order the writer received them (file order).
The core tests (McapInputRealFiles.PythonWriterFilesReadBack) read the directory named by the
environment variable LORVEX_MCAP_FIXTURES.
"""

import random
import sys
from pathlib import Path

from mcap.writer import CompressionType, Writer

VARIANTS = [
    # name, compression, chunk size, statistics, CRCs
    ("zstd_small_chunks", CompressionType.ZSTD, 512, True, True),
    ("lz4_small_chunks", CompressionType.LZ4, 700, True, True),
    ("none_small_chunks", CompressionType.NONE, 400, True, False),
    ("zstd_no_statistics", CompressionType.ZSTD, 2048, False, True),
    ("lz4_one_chunk", CompressionType.LZ4, 1 << 20, False, False),
]


def write_variant(out_dir: Path, name: str, compression, chunk_size: int, statistics: bool,
                  crcs: bool) -> None:
    rng = random.Random(name)
    expected = []
    with open(out_dir / f"{name}.mcap", "wb") as f:
        writer = Writer(f, chunk_size=chunk_size, compression=compression,
                        use_statistics=statistics, enable_crcs=crcs)
        writer.start(profile="", library="lorvex core fixtures")
        schema_a = writer.register_schema(name="pkg/msg/A", encoding="ros2msg", data=b"int32 x")
        schema_b = writer.register_schema(name="pkg/msg/B", encoding="ros2msg",
                                          data=b"string s\nuint8[] blob")
        channels = [
            writer.register_channel(topic="/a", message_encoding="cdr", schema_id=schema_a),
            writer.register_channel(topic="/b", message_encoding="cdr", schema_id=schema_b),
            writer.register_channel(topic="/c", message_encoding="cdr", schema_id=schema_a,
                                    metadata={"k": "v"}),
        ]
        # A channel that never gets a message.
        writer.register_channel(topic="/silent", message_encoding="cdr", schema_id=schema_b)
        t = 1_000_000
        for seq in range(600):
            channel = channels[rng.choice([0, 0, 1, 2])]
            t += rng.randint(0, 5_000)  # equal log times happen
            data = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 60)))
            writer.add_message(channel_id=channel, log_time=t, data=data, publish_time=t + 1,
                               sequence=seq)
            expected.append(f"{channel} {t} {data.hex()}")
        writer.finish()
    (out_dir / f"{name}.expected").write_text("\n".join(expected) + "\n")


def main() -> None:
    out_dir = Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    for variant in VARIANTS:
        write_variant(out_dir, *variant)


if __name__ == "__main__":
    main()
