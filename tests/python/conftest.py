"""Where the suite's shared test data lives, and the fixtures over it.

The recordings made by the ROS 2 tools and the MCAP conformance files sit outside the repository,
in ``shared/testdata`` beside it (``../shared/testdata`` from the repository root). A test that
needs them asks for a fixture here and is skipped, not failed, where they are absent:

- ``testdata``: the folder itself;
- ``rosbag2_recordings``: every ``.mcap`` under ``rosbag2/``, sorted by path;
- ``rosbag2_recording``: a parameter, one test per such recording (its id the path below
  ``rosbag2/``);
- ``conformance_file``: a parameter, one test per name in ``conformance/indexed_files.txt``, as
  its path;
- ``conformance_variant``: a parameter, one test per ``.mcap`` of the whole conformance suite
  (every layout the format's own writer produces), as its path.
"""

from __future__ import annotations

from pathlib import Path

import pytest

TESTDATA = Path(__file__).resolve().parents[2].parent / "shared" / "testdata"
ROSBAG2 = TESTDATA / "rosbag2"
CONFORMANCE = TESTDATA / "conformance"


def _rosbag2_paths() -> list[Path]:
    return sorted(ROSBAG2.rglob("*.mcap")) if ROSBAG2.is_dir() else []


def _conformance_paths() -> list[Path]:
    listing = CONFORMANCE / "indexed_files.txt"
    return [CONFORMANCE / name for name in listing.read_text().split()] if listing.is_file() else []


def _conformance_variants() -> list[Path]:
    return sorted(CONFORMANCE.glob("*/*.mcap")) if CONFORMANCE.is_dir() else []


def _absent(reason: str) -> list[object]:
    """One skipped case, so that a parametrized test says why it did not run."""
    return [pytest.param(None, marks=pytest.mark.skip(reason=reason))]


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "rosbag2_recording" in metafunc.fixturenames:
        paths = _rosbag2_paths()
        if paths:
            metafunc.parametrize("rosbag2_recording", paths,
                                 ids=[str(p.relative_to(ROSBAG2)) for p in paths])
        else:
            metafunc.parametrize("rosbag2_recording", _absent(f"no recordings in {ROSBAG2}"))
    if "conformance_file" in metafunc.fixturenames:
        paths = _conformance_paths()
        if paths:
            metafunc.parametrize("conformance_file", paths,
                                 ids=[str(p.relative_to(CONFORMANCE)) for p in paths])
        else:
            metafunc.parametrize("conformance_file", _absent(f"no conformance files in "
                                                             f"{CONFORMANCE}"))
    if "conformance_variant" in metafunc.fixturenames:
        paths = _conformance_variants()
        metafunc.parametrize(
            "conformance_variant",
            paths or _absent(f"no conformance files in {CONFORMANCE}"),
            ids=[p.stem for p in paths] or None)


@pytest.fixture(scope="session")
def testdata() -> Path:
    if not TESTDATA.is_dir():
        pytest.skip(f"the shared test data is absent ({TESTDATA})")
    return TESTDATA


@pytest.fixture(scope="session")
def rosbag2_recordings() -> list[Path]:
    paths = _rosbag2_paths()
    if not paths:
        pytest.skip(f"no recordings in {ROSBAG2}")
    return paths


@pytest.fixture
def exact_asks(monkeypatch: pytest.MonkeyPatch) -> None:
    """The reads' own asks of a remote source, one request each: no speculative fetch of the
    file's ends and no coalescing of neighbouring chunks (test_sources.py checks those)."""
    import lorvex.sources

    monkeypatch.setattr(lorvex.sources, "SPECULATIVE_HEAD_BYTES", 0)
    monkeypatch.setattr(lorvex.sources, "SPECULATIVE_TAIL_BYTES", 0)
    monkeypatch.setattr(lorvex.sources, "COALESCE_GAP_BYTES", -1)
