"""Every ```python block of README.md and docs/**/*.md runs, page by page.

The blocks of one page run in order in one namespace (a later block may use what an earlier one
defined), in a temporary folder where the fixture has written the recordings the examples name.
A block whose first line is a `# docs: skip (reason)` comment is not run; the reason says why.
"""

from __future__ import annotations

import json
import math
import re
import shutil
import textwrap
import warnings
from pathlib import Path

import pytest

import lorvex

ROOT = Path(__file__).resolve().parents[2]
SKIP_MARKER = "# docs: skip"
FENCE = re.compile(r"^(?P<indent>[ ]*)```(?P<lang>[A-Za-z0-9_+-]*)[^\n]*$")

# Nanoseconds of the first message of the generated recordings.
START_NS = 1_700_000_000_000_000_000


def pages() -> list[Path]:
    found = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
    return [p for p in found if p.exists()]


def python_blocks(text: str) -> list[tuple[int, str]]:
    """(first line number, source) of each ```python block of a Markdown text, fences nested in
    admonitions (indented) included, in page order."""
    blocks: list[tuple[int, str]] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if opened is None:
            i += 1
            continue
        indent = opened["indent"]
        body: list[str] = []
        j = i + 1
        while j < len(lines) and lines[j].strip() != "```":
            body.append(lines[j][len(indent) :] if lines[j].startswith(indent) else lines[j])
            j += 1
        if j == len(lines):
            raise ValueError(f"line {i + 1}: a code block that never closes")
        if opened["lang"] in ("python", "py"):
            blocks.append((i + 2, textwrap.dedent("\n".join(body)) + "\n"))
        i = j + 1
    return blocks


def runnable(blocks: list[tuple[int, str]]) -> list[tuple[int, str]]:
    kept = []
    for line, source in blocks:
        first = source.lstrip().splitlines()[0] if source.strip() else ""
        if first.startswith(SKIP_MARKER):
            # An opt-out says why, so a reader of the page and of this test knows.
            assert first[len(SKIP_MARKER) :].strip(" :()-"), f"line {line}: a skip without reason"
            continue
        kept.append((line, source))
    return kept


# ---- the recordings the examples name ---------------------------------------------------------


def _definition(typestore: object, name: str) -> str:
    text, _ = typestore.generate_msgdef(name, ros_version=2)  # type: ignore[attr-defined]
    return str(text)


def write_run(path: Path, seconds: float = 5.0) -> None:
    """A small robot recording: IMU at 200 Hz, odometry, a point cloud and a JSON status topic in
    zstd chunks, with a calibration attachment and two metadata records."""
    from mcap.writer import CompressionType
    from mcap_ros2.writer import Writer as Ros2Writer
    from rosbags.typesys import Stores, get_typestore

    typestore = get_typestore(Stores.ROS2_HUMBLE)
    with path.open("wb") as stream:
        writer = Ros2Writer(stream, chunk_size=64 * 1024, compression=CompressionType.ZSTD)
        imu = writer.register_msgdef(
            "sensor_msgs/msg/Imu", _definition(typestore, "sensor_msgs/msg/Imu")
        )
        odom = writer.register_msgdef(
            "nav_msgs/msg/Odometry", _definition(typestore, "nav_msgs/msg/Odometry")
        )
        cloud = writer.register_msgdef(
            "sensor_msgs/msg/PointCloud2", _definition(typestore, "sensor_msgs/msg/PointCloud2")
        )
        raw = writer._writer  # the ROS 2 writer wraps a plain MCAP writer
        status_schema = raw.register_schema(
            name="robot/Status",
            encoding="jsonschema",
            data=json.dumps(
                {
                    "type": "object",
                    "properties": {"battery": {"type": "number"}, "mode": {"type": "string"}},
                }
            ).encode(),
        )
        status = raw.register_channel(
            topic="/status", message_encoding="json", schema_id=status_schema
        )
        raw.add_attachment(
            create_time=START_NS,
            log_time=START_NS,
            name="calibration.yaml",
            media_type="text/yaml",
            data=b"imu_to_base: [0, 0, 0.1]\n",
        )
        raw.add_metadata("rosbag2", {"storage_identifier": "mcap", "duration": str(seconds)})
        raw.add_metadata("run", {"robot": "r2", "site": "lab"})
        for tick in range(int(seconds * 200)):
            t_ns = START_NS + tick * 5_000_000
            stamp = {"sec": t_ns // 1_000_000_000, "nanosec": t_ns % 1_000_000_000}
            angle = tick / 200.0
            imu_msg = {
                "header": {"stamp": stamp, "frame_id": "imu_link"},
                "orientation": {
                    "x": 0.0,
                    "y": 0.0,
                    "z": math.sin(angle / 2),
                    "w": math.cos(angle / 2),
                },
                "orientation_covariance": [0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01],
                "angular_velocity": {"x": 0.0, "y": 0.0, "z": 0.5},
                "angular_velocity_covariance": [0.0] * 9,
                "linear_acceleration": {"x": 0.1 * math.cos(angle), "y": 0.0, "z": 9.81},
                "linear_acceleration_covariance": [0.0] * 9,
            }
            writer.write_message("/imu", imu, imu_msg, log_time=t_ns, publish_time=t_ns)
            if tick % 4 == 0:
                odom_msg = {
                    "header": {"stamp": stamp, "frame_id": "odom"},
                    "child_frame_id": "base_link",
                    "pose": {
                        "pose": {
                            "position": {"x": angle, "y": 0.0, "z": 0.0},
                            "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0},
                        },
                        "covariance": [0.0] * 36,
                    },
                    "twist": {
                        "twist": {
                            "linear": {"x": 1.0, "y": 0.0, "z": 0.0},
                            "angular": {"x": 0.0, "y": 0.0, "z": 0.5},
                        },
                        "covariance": [0.0] * 36,
                    },
                }
                writer.write_message("/odom", odom, odom_msg, log_time=t_ns, publish_time=t_ns)
            if tick % 20 == 0:
                cloud_msg = {
                    "header": {"stamp": stamp, "frame_id": "lidar"},
                    "height": 1,
                    "width": 64,
                    "fields": [
                        {"name": c, "offset": 4 * i, "datatype": 7, "count": 1}
                        for i, c in enumerate("xyz")
                    ],
                    "is_bigendian": False,
                    "point_step": 12,
                    "row_step": 12 * 64,
                    "data": bytes((tick + i) % 256 for i in range(12 * 64)),
                    "is_dense": True,
                }
                writer.write_message("/points", cloud, cloud_msg, log_time=t_ns, publish_time=t_ns)
                payload = json.dumps({"battery": 100 - tick / 100, "mode": "auto"}).encode()
                raw.add_message(status, log_time=t_ns, publish_time=t_ns, data=payload)
        writer.finish()


def write_damaged(source: Path, target: Path) -> None:
    """A copy of `source` with bytes in the middle of its second chunk overwritten."""
    data = bytearray(source.read_bytes())
    with lorvex.open(source) as rec:
        chunks = sorted(
            {c.offset: c for c in rec.chunks_of("/imu")}.values(), key=lambda c: c.offset
        )
    middle = chunks[1].offset + chunks[1].length // 2
    data[middle : middle + 16] = bytes(b ^ 0xFF for b in data[middle : middle + 16])
    target.write_bytes(bytes(data))


@pytest.fixture(scope="module")
def recordings(tmp_path_factory: pytest.TempPathFactory) -> Path:
    pytest.importorskip("mcap_ros2.writer")
    pytest.importorskip("rosbags.typesys")
    folder = tmp_path_factory.mktemp("docs-recordings")
    run = folder / "run.mcap"
    write_run(run)
    shutil.copy(run, folder / "in.mcap")
    # A writer that crashed: the file stops in the middle of its data section.
    data = run.read_bytes()
    (folder / "crashed.mcap").write_bytes(data[: len(data) * 3 // 5])
    write_damaged(run, folder / "damaged.mcap")
    (folder / "runs").mkdir()
    for name in ("a.mcap", "b.mcap"):
        shutil.copy(run, folder / "runs" / name)
    return folder


# ---- the tests --------------------------------------------------------------------------------


@pytest.mark.parametrize("page", pages(), ids=lambda p: str(p.relative_to(ROOT)))
def test_examples_of_page_run(
    page: Path, recordings: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    blocks = runnable(python_blocks(page.read_text(encoding="utf-8")))
    if not blocks:
        pytest.skip(f"{page.name} has no Python example to run")
    work = tmp_path / "work"
    shutil.copytree(recordings, work)
    monkeypatch.chdir(work)
    namespace: dict[str, object] = {"__name__": "__docs_example__"}
    for line, source in blocks:
        code = compile(source, f"{page.relative_to(ROOT)}:{line}", "exec")
        with warnings.catch_warnings():
            # The damage and raw-read examples show warnings on purpose.
            warnings.simplefilter("ignore", lorvex.DamageWarning)
            warnings.simplefilter("ignore", lorvex.DecodeWarning)
            try:
                exec(code, namespace)
            except Exception as error:
                pytest.fail(
                    f"the example at {page.relative_to(ROOT)} line {line} failed: "
                    f"{type(error).__name__}: {error}\n{source}"
                )


@pytest.mark.parametrize(
    "text, expected",
    [
        ("no code here\n", []),
        ("```python\nx = 1\n```\n", [(2, "x = 1\n")]),
        ("```sh\nls\n```\n```py\ny = 2\n```\n", [(5, "y = 2\n")]),
        # Inside an admonition: the fence and its code are indented together.
        (
            "!!! note\n    ```python\n    if x:\n        y = 1\n    ```\n",
            [(3, "if x:\n    y = 1\n")],
        ),
        ('```python title="a.py"\nz = 3\n```\n', [(2, "z = 3\n")]),
    ],
)
def test_python_blocks_are_found_with_their_lines(
    text: str, expected: list[tuple[int, str]]
) -> None:
    assert python_blocks(text) == expected


def test_unclosed_block_and_reasonless_skip_are_refused() -> None:
    with pytest.raises(ValueError, match="never closes"):
        python_blocks("```python\nx = 1\n")
    with pytest.raises(AssertionError, match="without reason"):
        runnable([(1, "# docs: skip\nx = 1\n")])
    assert runnable([(1, "# docs: skip (needs a Ray cluster)\nx = 1\n"), (5, "y = 1\n")]) == [
        (5, "y = 1\n")
    ]


def test_the_api_reference_names_every_public_name() -> None:
    # mkdocstrings renders what the page asks for: a public name missing from it is undocumented.
    site = ROOT / "build" / "site" / "api" / "index.html"
    if not site.exists():
        pytest.skip("the site is not built (make docs)")
    html = site.read_text(encoding="utf-8")
    missing = [name for name in lorvex.__all__ if f'id="lorvex.{name}"' not in html]
    assert not missing, f"not in the API reference: {missing}"
