"""A user's script, checked by `mypy --strict` in `make lint` and never run.

A misspelt keyword must be a type error, not a silent `Any`: each call that must fail carries a
`type: ignore[code]`, and mypy (strict, so warning of unused ignores) fails the check when such a
call passes or fails for another reason. The calls spelled right must pass as they are.
"""

import pyarrow
from typing_extensions import assert_type

import lorvex


def read(path: str) -> None:
    with lorvex.open(path) as rec:
        assert_type(rec.read_table("/imu", columns=["x"]), pyarrow.Table)
        rec.read_table("/imu", colums=["x"])  # type: ignore[call-arg]
        assert_type(rec.read_tables(["/imu"]), dict[str, pyarrow.Table])
        rec.read_tables(["/imu"], colums={"/imu": ["x"]})  # type: ignore[call-arg]
        for topic, batch in rec.iter_batches(["/imu"]):
            assert_type(topic, str)
            assert_type(batch, pyarrow.RecordBatch)
        assert_type(rec.read("/imu"), lorvex.McapCursor)
        rec.read("/imu", colums=["x"])  # type: ignore[call-arg]
        rec.read_tables(decode="auto")
        rec.read_table("/imu", decode=False, columns=["data"])
        rec.read("/imu", decode="raw")  # type: ignore[arg-type]


def native(data: bytes) -> None:
    def read_bytes(offset: int, length: int) -> bytes:
        return data[offset : offset + length]

    summary = lorvex.read_summary(read_bytes, len(data))
    assert_type(summary.info()["message_count"], int | None)
    summary.info()["message_cout"]  # type: ignore[typeddict-item]
    log_time = lorvex.TimestampSource("message_log_time")
    cursor = summary.open(read_bytes, lorvex.ReadRequest(timestamp=log_time))
    assert_type(next(cursor), pyarrow.RecordBatch)
    lorvex.TimestampSource("log_time")  # type: ignore[arg-type]
    lorvex.ReadRequest(timestamp=log_time, colums=[])  # type: ignore[call-arg]
    assert_type(lorvex.ReadRequest(timestamp=log_time, raw=True).raw, bool)
