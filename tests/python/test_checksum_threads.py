"""The checksum on several threads: the setting, its environment default, the
worker threads it starts (none at 1), frames across processes hashed with
different settings on each side, fork() and interpreter exit."""

import os
import subprocess
import sys
import textwrap

import pytest

import zelk_core
from conftest import read_slot

BIG = 3 * 1024 * 1024 + 4321  # well above the size from which threads are used
STREAMS = [{"id": 1, "name": "blob", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, env=None, timeout=120):
    full_env = dict(os.environ)
    full_env.pop("ZELK_CHECKSUM_THREADS", None)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
        cwd=HERE,
    )


@pytest.fixture
def threads():
    """Sets the checksum threads for the test and restores the setting after."""
    before = zelk_core.set_checksum_threads(1)
    yield zelk_core.set_checksum_threads
    zelk_core.set_checksum_threads(before)


def make_server(name, cap=BIG + 4096):
    s = zelk_core.Server()
    assert s.create(name, slots=2, frame_bytes_cap=cap, streams=STREAMS)
    return s


def publish(s, data):
    f = s.begin_frame()
    assert s.append_stream(f, 1, data, len(data))
    assert s.publish_frame(f, 1.0)


def test_setting_returns_the_previous_value(threads):
    assert threads(4) == 1
    assert threads(8) == 4
    assert threads(64) == 8
    assert threads(1) == 64


@pytest.mark.parametrize(
    "bad,error",
    [
        (0, ValueError),
        (-3, ValueError),
        (65, ValueError),
        (2**70, TypeError),
        (2.0, TypeError),
        ("2", TypeError),
        (None, TypeError),
    ],
)
def test_setting_refuses_bad_values(threads, bad, error):
    threads(3)
    with pytest.raises(error):
        zelk_core.set_checksum_threads(bad)
    assert zelk_core.set_checksum_threads(3) == 3


@pytest.mark.parametrize(
    "value,expected",
    [
        ("3", 3),
        ("64", 64),
        ("1", 1),
        ("0", 1),
        ("65", 1),
        ("-2", 1),
        ("four", 1),
        ("4x", 1),
        ("", 1),
    ],
)
def test_environment_gives_the_default(value, expected):
    r = run_python(
        "import zelk_core; print(zelk_core.set_checksum_threads(1))",
        env={"ZELK_CHECKSUM_THREADS": value},
    )
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == expected


def test_threads_start_only_when_set_above_one(name):
    code = f"""
        import os, zelk_core
        def tasks(): return len(os.listdir("/proc/self/task"))
        s = zelk_core.Server()
        assert s.create({name!r}, slots=2, frame_bytes_cap={BIG + 4096},
                        streams=[dict(id=1, name="blob", dtype_code=3, components=1,
                                      bytes_per_elem=1)])
        c = zelk_core.Client(); assert c.open({name!r})
        data = os.urandom({BIG})
        start = tasks()
        for threads in (1, 4, 1, 3):
            zelk_core.set_checksum_threads(threads)
            f = s.begin_frame(); assert s.append_stream(f, 1, data, len(data))
            assert s.publish_frame(f, 0.0)
            assert c.get_latest_frame()["blob"]["data"] == data
            print(tasks() - start)
    """
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    # None at 1; three workers at 4, kept asleep afterwards and reused.
    assert r.stdout.split() == ["0", "3", "3", "3"]


@pytest.mark.parametrize("size", [BIG, 256 * 1024, 256 * 1024 - 1, 1024 * 1024 + 1])
def test_same_checksum_on_any_number_of_threads(region_name, threads, size):
    data = os.urandom(size)
    sums = set()
    for n in (1, 2, 3, 4, 8, 16):
        threads(n)
        region = region_name()
        publish(make_server(region), data)
        sums.add(read_slot(region, 0)["checksum"])
    assert len(sums) == 1


# A consumer in another process with its own setting reads what a publisher
# hashed with another: the frame checks out, byte for byte.
CONSUMER = """
    import hashlib, sys, zelk_core
    zelk_core.set_checksum_threads(int(sys.argv[2]))
    c = zelk_core.Client(); assert c.open(sys.argv[1])
    fr = c.get_latest_frame()
    print(hashlib.sha256(fr["blob"]["data"]).hexdigest() if fr else "none")
"""


@pytest.mark.parametrize("publisher,consumer", [(4, 1), (1, 4), (4, 4), (8, 3)])
def test_frames_across_processes(name, threads, publisher, consumer):
    import hashlib

    threads(publisher)
    data = os.urandom(BIG)
    s = make_server(name)
    publish(s, data)
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CONSUMER), name, str(consumer)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == hashlib.sha256(data).hexdigest()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_makes_its_own_workers(region_name, threads):
    threads(4)
    data = os.urandom(BIG)
    first, second = region_name(), region_name()
    publish(make_server(first), data)  # the parent's workers exist now
    expected = read_slot(first, 0)["checksum"]
    pid = os.fork()
    if pid == 0:
        ok = False
        try:
            s = make_server(second)
            publish(s, data)
            c = zelk_core.Client()
            ok = (
                c.open(second)
                and c.get_latest_frame()["blob"]["data"] == data
                and read_slot(second, 0)["checksum"] == expected
            )
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    publish(make_server(region_name()), data)  # and the parent's still work


def test_interpreter_exits_cleanly_while_threads_hash(name):
    # Daemon threads keep reading large frames while the interpreter exits;
    # the workers are joined and the process ends normally.
    code = f"""
        import os, threading, zelk_core
        zelk_core.set_checksum_threads(8)
        s = zelk_core.Server()
        assert s.create({name!r}, slots=2, frame_bytes_cap={BIG + 4096},
                        streams=[dict(id=1, name="blob", dtype_code=3, components=1,
                                      bytes_per_elem=1)])
        data = os.urandom({BIG})
        f = s.begin_frame(); assert s.append_stream(f, 1, data, len(data))
        assert s.publish_frame(f, 0.0)
        def read_forever():
            c = zelk_core.Client(); assert c.open({name!r})
            while True:
                assert c.get_latest_frame()["blob"]["data"] == data
        for _ in range(3):
            threading.Thread(target=read_forever, daemon=True).start()
        print("exiting", flush=True)
    """
    r = run_python(code, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "exiting"
