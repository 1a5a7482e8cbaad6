"""Another process truncating a live region: every role fails its call and
detaches instead of dying by SIGBUS; any other SIGBUS still ends the process."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import zelk_core
from conftest import default_signals, shm_path

PROCS = os.path.join(os.path.dirname(__file__), "procs")
TOOL = os.path.join(os.path.dirname(sys.executable), "zelk-inspect")

FAILED = {
    "get_latest_frame": [None, False, None],
    "inspect": [{}, [], {}],
    "publish": [False, False, {}],
    "send_control": [False, False],
    "poll": [[], [], {}],
    "client_reports": [False, False, {}],
    "wait_for_frame": [None, False, None],
    "latest_frame_id": [0, False],
    "view": [0, "00000000"],  # the pages past the new end read as zeros
}


# Operations that read only the header, the directory and the reader table.
FIRST_PAGES_ONLY = {"inspect", "client_reports"}


# Cut to nothing, or to 8 KiB: the header, directory and reader table stay,
# the control rings and frame slots are cut.
@pytest.mark.parametrize("size", [0, 8192])
@pytest.mark.parametrize("operation", list(FAILED))
def test_every_role_survives_a_truncation(name, operation, size):
    if size and operation in FIRST_PAGES_ONLY:
        pytest.skip("nothing this operation reads is cut")
    p = subprocess.Popen(
        [
            sys.executable,
            "-X",
            "faulthandler",
            os.path.join(PROCS, "shrunk_region.py"),
            name,
            operation,
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert p.stdout.readline() == "ready\n"
        os.truncate(shm_path(name), size)
        out, err = p.communicate("go\n", timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    assert (p.returncode, err) == (0, "")
    assert json.loads(out) == FAILED[operation]


def test_the_region_can_be_created_and_read_again_afterwards(name):
    s, c = zelk_core.Server(), zelk_core.Client()
    assert s.create(name) and c.open(name)
    assert s.publish_frame(s.begin_frame(), 1.0)
    os.truncate(shm_path(name), 0)
    assert c.get_latest_frame() is None and not c.is_open()
    assert s.begin_frame() is not None and s.get_header_info() == {}
    assert s.create(name) and c.open(name)  # a fresh mapping of the re-grown object
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"back", 1) and s.publish_frame(f, 2.0)
    assert c.get_latest_frame()["stream_1"]["data"].tobytes() == b"back"


def test_watch_survives_an_object_that_keeps_shrinking(name):
    s = zelk_core.Server()
    assert s.create(name)
    watch = subprocess.Popen(
        [TOOL, "--watch", "--json", name],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=default_signals,  # it is ended by SIGINT below
    )
    stop = threading.Event()

    def shrink_and_grow():
        # The object is cut to nothing and grown back over and over, so that
        # reports meet it both whole and cut, also in the middle of a reading.
        fd = os.open(shm_path(name), os.O_RDWR)
        size = os.fstat(fd).st_size
        while not stop.is_set():
            os.ftruncate(fd, 0)
            os.ftruncate(fd, size)
        os.close(fd)

    shrinker = threading.Thread(target=shrink_and_grow)
    try:
        assert watch.stdout.readline()  # a first report
        shrinker.start()
        time.sleep(4)
    finally:
        stop.set()
        if shrinker.is_alive():
            shrinker.join()
    assert s.create(name)  # whole again
    deadline = time.monotonic() + 20
    report = None
    while time.monotonic() < deadline:
        line = watch.stdout.readline()
        report = json.loads(line) if line else None
        if report and report["session_id"] == s.get_header_info()["session_id"]:
            break
    watch.send_signal(signal.SIGINT)
    _, err = watch.communicate(timeout=10)
    assert watch.returncode == 0, err  # not killed by a signal
    assert report["session_id"] == s.get_header_info()["session_id"]
    for line in err.splitlines():
        assert line.startswith(f"/{name} ")  # each failed report says why


# A SIGBUS that is not a fault inside a region mapping (here: a truncated
# file mapped by Python's own mmap module) still reaches the handler that was
# there before: Python's faulthandler, or the default action.
@pytest.mark.parametrize("faulthandler", [True, False])
def test_other_faults_reach_the_previous_handler(name, tmp_path, faulthandler):
    script = textwrap.dedent(f"""
        import mmap, os, sys
        import zelk_core
        s = zelk_core.Server()
        assert s.create({name!r})  # the region's fault handler is in place from here on
        with open({str(tmp_path / "f")!r}, "w+b") as f:
            f.truncate(2 * mmap.PAGESIZE)
            m = mmap.mmap(f.fileno(), 2 * mmap.PAGESIZE)
            os.ftruncate(f.fileno(), 0)
            print("touching", flush=True)
            m[mmap.PAGESIZE]
        print("survived", flush=True)
    """)
    flags = ["-X", "faulthandler"] if faulthandler else []
    r = subprocess.run(
        [sys.executable, *flags, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert r.stdout == "touching\n"
    assert r.returncode == -signal.SIGBUS
    assert ("Fatal Python error: Bus error" in r.stderr) == faulthandler


def test_every_role_in_a_loop_survives_an_object_that_keeps_shrinking(name):
    script = textwrap.dedent(f"""
        import sys, time
        import zelk_core
        name = {name!r}
        s, c, i = zelk_core.Server(), zelk_core.Client(), zelk_core.Inspector()
        assert s.create(name, frame_bytes_cap=1 << 20)
        print("ready", flush=True)
        views, failed, end = [], 0, time.monotonic() + 3
        while time.monotonic() < end:
            if not s.get_header_info():
                s.create(name, frame_bytes_cap=1 << 20)
            f = s.begin_frame()
            s.append_stream(f, 1, b"x" * 500_000, 1)
            s.publish_frame(f, 0.0)
            c.is_open() or c.open(name)
            frame = c.get_latest_frame()
            failed += frame is None
            if frame:
                views = views[-50:] + [frame["stream_1"]["data"]]
            c.send_control(0x3000, b"m" * 100)
            s.poll_control()
            i.open(name) and i.inspect()
            sum(v[-1] for v in views)  # views handed out may be cut at any moment
        print(failed > 0, flush=True)
    """)
    p = subprocess.Popen(
        [sys.executable, "-X", "faulthandler", "-c", script],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert p.stdout.readline() == "ready\n"
        fd = os.open(shm_path(name), os.O_RDWR)
        while p.poll() is None:
            os.ftruncate(fd, 0)
            time.sleep(0.001)
            os.ftruncate(fd, os.fstat(fd).st_size or 8 << 20)
            time.sleep(0.002)
        os.close(fd)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    assert (p.returncode, err) == (0, "")
    assert out == "True\n"  # some calls met the cut object, and failed cleanly
