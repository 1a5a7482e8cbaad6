"""Creation reserves the region's memory: on a /dev/shm too small for it the
creation is refused, and nothing that was created may later die of SIGBUS.

Each case runs in a private mount namespace with an 8 MiB tmpfs on /dev/shm,
so that the machine's own /dev/shm is neither filled nor touched."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SMALL_SHM = "8m"


def small_shm_unavailable():
    if os.geteuid() != 0:
        return "needs root for a private mount namespace with its own /dev/shm"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "needs unshare and mount (util-linux)"
    r = subprocess.run(
        ["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size={SMALL_SHM} tmpfs /dev/shm"],
        capture_output=True,
        text=True,
    )
    if r.returncode != 0:
        return "cannot mount a tmpfs in a private mount namespace: " + r.stderr.strip()
    return None


UNAVAILABLE = small_shm_unavailable()
pytestmark = pytest.mark.skipif(UNAVAILABLE is not None, reason=str(UNAVAILABLE))

PRELUDE = textwrap.dedent("""
    import json, os, subprocess, sys
    import zelk_core

    def exists(name):
        return os.path.exists("/dev/shm/" + name)

    def fill_shm():
        # Another process takes every page left on /dev/shm.
        code = ("f = open('/dev/shm/filler', 'wb', buffering=0)\\n"
                "try:\\n"
                "    while True: f.write(bytes(1 << 16))\\n"
                "except OSError: pass\\n")
        subprocess.run([sys.executable, "-c", code], check=True)
""")


def in_small_shm(body):
    """Runs `body` (Python) in a namespace of its own with a small /dev/shm
    and returns what it printed as JSON."""
    script = PRELUDE + textwrap.dedent(body)
    r = subprocess.run(
        [
            "unshare",
            "-m",
            "sh",
            "-c",
            f'mount -t tmpfs -o size={SMALL_SHM} tmpfs /dev/shm && exec "$0" -',
            sys.executable,
        ],
        input=script,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (r.returncode, r.stderr) == (0, ""), "died or failed"
    return json.loads(r.stdout)


# The arguments of create, as Python source.
@pytest.mark.parametrize(
    "kwargs",
    [
        "frame_bytes_cap=16 << 20",
        "reader_slots=200_000",
        "static_bytes_cap=0, streams=[dict(id=1, name='n' * (16 << 20), dtype_code=3, "
        "components=1, bytes_per_elem=1)]",
    ],
    ids=["frames", "reader_slots", "stream_name"],
)
def test_too_big_is_refused_and_removed(kwargs):
    got = in_small_shm(f"""
        s = zelk_core.Server()
        created = s.create("big", {kwargs})
        reason = s.last_error
        print(json.dumps([created, s.get_header_info(), exists("big"),
                          s.create("fits", frame_bytes_cap=1 << 20), reason]))
    """)
    assert got[:4] == [False, {}, False, True]  # and the room was given back
    assert got[4].startswith("not enough shared memory for /big: ")
    assert got[4].endswith(" bytes needed (No space left on device)")


def test_refused_over_an_existing_region_leaves_it_as_found():
    got = in_small_shm("""
        s = zelk_core.Server()
        assert s.create("r", frame_bytes_cap=1 << 20)
        f = s.begin_frame()
        assert s.append_stream(f, 1, b"old", 1) and s.publish_frame(f, 1.0)
        c = zelk_core.Client()
        assert c.open("r")
        before = os.stat("/dev/shm/r")
        refused = zelk_core.Server().create("r", frame_bytes_cap=16 << 20)
        after = os.stat("/dev/shm/r")
        frame = c.get_latest_frame()
        print(json.dumps([refused, after.st_size == before.st_size, after.st_mode == before.st_mode,
                          bytes(frame["stream_1"]["data"]).decode()]))
    """)
    assert got == [False, True, True, "old"]


def test_roles_keep_working_once_shm_is_full():
    got = in_small_shm("""
        s = zelk_core.Server()
        assert s.create("r", slots=4, frame_bytes_cap=256 << 10)
        c = zelk_core.Client()
        assert c.open("r")
        fill_shm()
        # Every ring byte and every slot byte is touched for the first time now.
        sent = [c.send_control(0x3000, bytes([k]) * 1000) for k in range(4)]
        taken = [m["data"][:1] for m in s.poll_control()]
        frames = []
        for k in range(8):
            f = s.begin_frame()
            frames.append(s.append_stream(f, 1, bytes([k]) * (250 << 10), 1)
                          and s.publish_frame(f, float(k)))
        last = c.get_latest_frame()
        print(json.dumps([sent, [t.hex() for t in taken], frames,
                          last["__metadata__"]["sim_time"], exists("filler"),
                          zelk_core.Server().create("more", frame_bytes_cap=1 << 20)]))
    """)
    assert got == [[True] * 4, ["00", "01", "02", "03"], [True] * 8, 7.0, True, False]
