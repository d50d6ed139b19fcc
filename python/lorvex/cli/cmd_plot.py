"""``lorvex plot``: numeric fields of one topic against seconds from the recording's start."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

import click

from lorvex.cli.cli_common import (
    Selection,
    column_at,
    fail,
    field_at,
    open_recording,
    source_options,
    time_option,
)
from lorvex.cli.cli_rows import timestamp_column

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow


def _numeric(t: pyarrow.DataType) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_boolean(t))


def _size(ctx: click.Context, param: click.Parameter, value: str) -> tuple[int, int]:
    try:
        width, height = (int(v) for v in value.lower().split("x"))
    except ValueError:
        raise click.BadParameter(
            f"{value!r} is not WIDTHxHEIGHT in pixels, e.g. 1200x600"
        ) from None
    if not (16 <= width <= 20000 and 16 <= height <= 20000):
        raise click.BadParameter(f"{value!r}: each side is 16 to 20000 pixels")
    return width, height


@click.command(
    epilog="Example: lorvex plot run.mcap /imu angular_velocity.z linear_acceleration.x -o imu.png"
)
@source_options
@click.argument("topic")
@click.argument("fields", nargs=-1, required=True, metavar="FIELD...")
@click.option(
    "--output",
    "-o",
    "output",
    required=True,
    metavar="FILE",
    type=click.Path(dir_okay=False, path_type=Path),
    help="The image to write; its suffix picks the format (.png, .svg, .pdf).",
)
@click.option(
    "--size",
    default="1200x600",
    show_default=True,
    callback=_size,
    metavar="WxH",
    help="The image size in pixels.",
)
@time_option("--start", "The first log time to plot")
@time_option("--end", "The last log time to plot (inclusive)")
def plot(
    source: str,
    storage_options: dict[str, Any],
    topic: str,
    fields: tuple[str, ...],
    output: Path,
    size: tuple[int, int],
    start: str | None,
    end: str | None,
) -> None:
    """Plot numeric FIELDs of TOPIC against log time, in seconds from the recording's start.

    One line per field; a field is a dotted path (pose.position.x). Needs matplotlib, from the
    plot extra.
    """
    try:
        import matplotlib
    except ImportError:
        raise fail(
            "plot needs matplotlib; install it with `pip install 'orvane-lorvex[plot]'`"
        ) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    import pyarrow as pa

    with open_recording(source, storage_options) as recording:
        channel = recording.channel(topic)
        full = recording.schema(channel.id)
        for name in fields:
            found = field_at(full, name)
            if found is None or found.in_list:
                raise fail(f"{topic} has no field {name!r}; see `lorvex schema SOURCE {topic}`")
            if not _numeric(found.field.type):
                raise fail(
                    f"field {name!r} of {topic} is {found.field.type}, not a number; plot "
                    "takes integer, floating-point or boolean fields"
                )
        selection = Selection.of(recording, (topic,), fields, start, end)
        origin = recording.info.start_time or 0
        times: list[Any] = []
        values: list[list[Any]] = [[] for _ in fields]
        with selection.read(recording, channel) as cursor:
            for batch in cursor:
                ts = batch.column(timestamp_column(batch.schema)).to_numpy(zero_copy_only=False)
                times.append((ts - origin) / 1e9)
                for out, name in zip(values, fields, strict=True):
                    column = column_at(batch, name)
                    out.append(column.cast(pa.float64()).to_numpy(zero_copy_only=False))

    seconds = np.concatenate(times) if times else np.empty(0)
    width, height = size
    dpi = 100
    figure, axes = plt.subplots(figsize=(width / dpi, height / dpi), dpi=dpi)
    try:
        for name, parts in zip(fields, values, strict=True):
            axes.plot(
                seconds, np.concatenate(parts) if parts else np.empty(0), label=name, linewidth=1
            )
        axes.set_title(f"{topic} ({channel.schema_name or channel.message_encoding})")
        axes.set_xlabel("time since the recording's start (s)")
        axes.set_ylabel(fields[0] if len(fields) == 1 else "value")
        axes.grid(True, alpha=0.3)
        if len(fields) > 1:
            axes.legend()
        figure.tight_layout()
        output.parent.mkdir(parents=True, exist_ok=True)
        temporary = output.with_name(f".{output.name}.partial{output.suffix}")
        try:
            figure.savefig(temporary, dpi=dpi)
            temporary.replace(output)
        except BaseException:
            temporary.unlink(missing_ok=True)
            raise
    finally:
        plt.close(figure)
    click.echo(f"{output}: {len(seconds):,} points of {len(fields)} field(s)", err=True)
