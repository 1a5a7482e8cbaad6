"""Forcing the checksum onto one path: every path this CPU runs gives the
frames every other reader computes, and a path it cannot run is refused."""

import os
import subprocess
import sys

import numpy as np
import pytest

import zelk_core
from conftest import fnv1a64, fold32, read_slot

PATHS = zelk_core.checksum_paths()
RUNS = [name for name, runs in PATHS.items() if runs]
LACKS = [name for name, runs in PATHS.items() if not runs]
CHOSEN = zelk_core.checksum_path()


@pytest.fixture(autouse=True)
def chosen_path_afterwards():
    yield
    zelk_core.set_checksum_path(None)
    zelk_core.set_checksum_threads(1)


def test_the_named_paths_are_there():
    assert {"plain", "avx2", "avx512"} <= PATHS.keys() and PATHS["plain"]


# Payload sizes below and above the kernels' thresholds, one not a whole
# block, and one the checksum threads take.
SIZES = [1, 100, 193, 4096 + 7, (256 << 10) + 3]


@pytest.mark.parametrize("path", RUNS)
@pytest.mark.parametrize("threads", [1, 3])
def test_every_path_publishes_and_verifies_the_format_checksum(name, path, threads):
    assert zelk_core.set_checksum_path(path) == CHOSEN
    assert zelk_core.checksum_path() == path
    zelk_core.set_checksum_threads(threads)
    s = zelk_core.Server()
    assert s.create(name, slots=1, frame_bytes_cap=(300 << 10))
    c = zelk_core.Client()
    assert c.open(name)
    for size in SIZES:
        data = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8)
        f = s.begin_frame()
        assert s.append_buffer(f, 1, data, size) and s.publish_frame(f, 0.0)
        slot = read_slot(name, 0)
        assert slot["checksum"] == fold32(fnv1a64(slot["payload"])), (path, size)
        assert bytes(c.get_latest_frame()["stream_1"]["data"]) == data.tobytes()
        assert bytes(c.copy_latest_frame()["stream_1"]["data"]) == data.tobytes()
    assert zelk_core.checksum_path() == path


def test_a_path_the_cpu_lacks_or_no_path_has_is_refused():
    zelk_core.set_checksum_path("plain")
    for name in LACKS:
        with pytest.raises(ValueError, match=f"this CPU cannot run the {name} checksum path"):
            zelk_core.set_checksum_path(name)
    with pytest.raises(ValueError, match='no checksum path is named "avx1024"'):
        zelk_core.set_checksum_path("avx1024")
    assert zelk_core.checksum_path() == "plain"  # nothing changed
    assert zelk_core.set_checksum_path(None) == "plain"
    assert zelk_core.checksum_path() == CHOSEN


def path_in_a_process(value):
    env = dict(os.environ, ZELK_CHECKSUM_PATH=value)
    r = subprocess.run(
        [sys.executable, "-c", "import zelk_core; print(zelk_core.checksum_path())"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    return r.stdout.strip(), r.stderr


@pytest.mark.parametrize("path", RUNS)
def test_the_environment_forces_a_path_from_the_start(path):
    assert path_in_a_process(path) == (path, "")


@pytest.mark.parametrize("value", ["avx1024", *LACKS])
def test_the_environment_cannot_force_what_would_be_refused(value):
    path, err = path_in_a_process(value)
    assert path == CHOSEN
    assert f"ZELK_CHECKSUM_PATH={value} ignored" in err
