"""What the benchmarks share: the peers' decoded messages as plain values for Table.from_pylist."""


def to_plain(value):
    """A message decoded by mcap-ros2-support (objects with __slots__) as nested dicts and lists."""
    if hasattr(value, "__slots__"):
        return {k: to_plain(getattr(value, k)) for k in value.__slots__}
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    return value
