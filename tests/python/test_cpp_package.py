"""The C++ package: installed by `cmake --install`, used by a CMake project of
its own (examples/cpp) exactly as a user's project would, and exchanging
frames and control messages with Python in both directions."""

import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import zelk_core

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CMAKE = shutil.which("cmake")
NINJA = shutil.which("ninja") or shutil.which("ninja", path=os.path.dirname(sys.executable))

pytestmark = pytest.mark.skipif(CMAKE is None, reason="cmake is not installed")

# The synthetic camera of examples/cpp/synthetic_camera.hpp.
WIDTH, HEIGHT, RATE = 640, 480, 30
STREAMS = [
    {
        "id": 1,
        "name": "image",
        "dtype_code": zelk_core.DT_U8,
        "components": 3,
        "bytes_per_elem": 3,
        "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
    },
    {
        "id": 2,
        "name": "pose",
        "dtype_code": zelk_core.DT_F64,
        "components": 7,
        "bytes_per_elem": 56,
        "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
    },
]
GRADIENT = (
    (
        np.arange(WIDTH)[None, :, None]
        + 2 * np.arange(HEIGHT)[:, None, None]
        + 3 * np.arange(3)[None, None, :]
    )
    % 256
).astype(np.uint8)


def image(i: int) -> bytes:
    return (GRADIENT + np.uint8(i % 256)).tobytes()  # uint8 arithmetic wraps like the C++


def pose(i: int) -> bytes:
    return np.array([0.01 * i, -0.02 * i, 1.5, 0, 0, 0, 1], dtype=np.float64).tobytes()


def cmake(*args):
    done = subprocess.run([CMAKE, *args], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"cmake {' '.join(args)}\n{done.stdout}\n{done.stderr}"


@pytest.fixture(scope="module")
def examples(tmp_path_factory):
    """Builds and installs the package into a fresh prefix, then builds
    examples/cpp against that prefix alone; returns the examples' build dir."""
    tmp = tmp_path_factory.mktemp("cpp_package")
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}"] if NINJA else []
    build, prefix, examples = tmp / "build", tmp / "prefix", tmp / "examples"
    cmake("-S", ROOT, "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Release")
    cmake("--build", str(build), "--parallel", "4")
    cmake("--install", str(build), "--prefix", str(prefix))
    include = prefix / "include" / "zelk_core"
    headers = set(os.listdir(include))
    assert {"server.hpp", "client.hpp", "inspector.hpp"} <= headers
    for header in sorted(headers):  # each installed header finds what it includes
        text = (include / header).read_text()
        missing = set(re.findall(r'^#include "([^"]+)"', text, re.M)) - headers
        assert not missing, f"{header} includes {missing}, which are not installed"
    cmake(
        "-S",
        os.path.join(ROOT, "examples", "cpp"),
        "-B",
        str(examples),
        *generator,
        f"-DCMAKE_PREFIX_PATH={prefix}",
    )
    cmake("--build", str(examples))
    return examples


def test_cpp_examples_exchange_frames_with_python(examples, region_name):
    deadline = time.monotonic() + 60

    # A C++ publisher, read and checked byte for byte by the Python Client.
    name = region_name("cpp_pub")
    publisher = subprocess.Popen(
        [str(examples / "camera_publisher"), name, "3000"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        client = zelk_core.Client()
        while not client.open(name):
            assert time.monotonic() < deadline and publisher.poll() is None
            time.sleep(0.05)
        assert [s["name"] for s in client.get_streams_info()] == ["image", "pose"]
        checked = set()
        while len(checked) < 20:
            assert time.monotonic() < deadline
            frame = client.get_latest_frame()
            if frame is None or frame["__metadata__"]["frame_id"] in checked:
                time.sleep(0.002)
                continue
            frame_id = frame["__metadata__"]["frame_id"]
            got_image, got_pose = bytes(frame["image"]["data"]), bytes(frame["pose"]["data"])
            header = client.get_header_info()
            if header["frame_seq"] - frame_id + 2 > header["slots"]:
                continue  # the slot may have been rewritten while it was copied
            i = round(frame["__metadata__"]["sim_time"] * RATE)
            assert got_image == image(i) and got_pose == pose(i), f"frame {frame_id}"
            assert frame["image"]["elem_count"] == WIDTH * HEIGHT
            checked.add(frame_id)
        assert client.send_control(zelk_core.TLV_CONTROL_USER, b"stop")
        out, err = publisher.communicate(timeout=30)
        assert publisher.returncode == 0, err
        assert "control 12288 stop" in out
        client.close()
    finally:
        publisher.kill()
        publisher.wait()

    # A Python Server, read and checked byte for byte by the C++ consumer.
    name = region_name("cpp_con")
    server = zelk_core.Server()
    assert server.create(name, slots=4, frame_bytes_cap=1 << 20, streams=STREAMS)
    consumer = subprocess.Popen(
        [str(examples / "camera_consumer"), name, "20"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        messages, i = [], 0
        while consumer.poll() is None:
            assert time.monotonic() < deadline
            frame = server.begin_frame()
            assert server.append_stream(frame, 1, image(i), WIDTH * HEIGHT)
            assert server.append_stream(frame, 2, pose(i), 1)
            assert server.publish_frame(frame, i / RATE)
            messages += server.poll_control()
            i += 1
            time.sleep(1 / 60)
        messages += server.poll_control()
        out, err = consumer.communicate(timeout=30)
        assert consumer.returncode == 0, out + err
        assert out.startswith("read 20 frames,") and out.strip().endswith(" 0 wrong")
        assert [(m["type"], m["data"]) for m in messages] == [
            (zelk_core.TLV_CONTROL_USER, b"thanks")
        ]
    finally:
        consumer.kill()
        consumer.wait()
        server.destroy()
