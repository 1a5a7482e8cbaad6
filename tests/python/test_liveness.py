"""Which reader entries belong to live consumers: each holder locks its
entry's bytes, the kernel drops the lock when the holder dies, and the
publisher frees the entry at its next poll_control."""

import os
import signal
import subprocess
import sys
import time

import pytest

import zelk_core
from conftest import poke, read_header

PROCS = os.path.join(os.path.dirname(__file__), "procs")


@pytest.fixture
def spawn():
    """Starts a child script in a process group of its own and waits for its
    first line; each group (with any child the script forked) is killed at
    the end."""
    children = []

    def start(script, *args):
        p = subprocess.Popen(
            [sys.executable, os.path.join(PROCS, script), *map(str, args)],
            stdout=subprocess.PIPE,
            text=True,
            cwd=PROCS,
            start_new_session=True,
        )
        children.append(p)
        p.first_line = p.stdout.readline().strip()
        return p

    yield start
    for p in children:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.communicate()


def publish(server):
    f = server.begin_frame()
    server.append_stream(f, 1, b"x", 1)
    server.publish_frame(f, 0.0)


def liveness(readers):
    return [r["alive"] for r in readers]


def test_killed_consumers_are_freed_at_the_next_poll(name, spawn):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=4)
    inspector = zelk_core.Inspector()
    assert inspector.open(name)
    kids = [spawn("hold_entry.py", name) for _ in range(4)]  # entries 0 to 3
    pids = [int(k.first_line) for k in kids]
    assert liveness(s.snapshot_readers()) == [True] * 4
    assert liveness(inspector.get_readers_info()) == [True] * 4
    late = zelk_core.Client()
    assert late.open(name)
    assert not late.send_control_empty(1)  # the table is full

    for k in kids[:3]:
        os.kill(k.pid, signal.SIGKILL)
        k.wait()
    # Known dead at once, before anyone frees them; the survivor stays.
    assert liveness(inspector.inspect()["readers"]) == [False, False, False, True]
    ids = [r["reader_id"] for r in s.snapshot_readers()]
    messages = s.poll_control()
    # The dead consumers' last messages come out under their own ids.
    assert [(m["reader_id"], int(m["data"])) for m in messages] == list(zip(ids, pids))
    assert liveness(s.snapshot_readers()) == [None, None, None, True]
    assert s.get_header_info()["readers_connected"] == 1
    assert late.send_control_empty(1)  # and the next consumer gets an entry
    assert liveness(inspector.get_readers_info())[0] is True


@pytest.mark.parametrize("mode", ["fork", "claim"], ids=["idle child", "child that reads"])
def test_a_forked_child_does_not_keep_its_parent_alive(name, spawn, mode):
    s = zelk_core.Server()
    assert s.create(name)
    publish(s)
    holder = spawn("hold_entry.py", name, mode)
    pids = {int(holder.first_line), int(holder.stdout.readline())}
    assert holder.pid in pids
    expected = [True, True] if mode == "claim" else [True, None]
    assert liveness(s.snapshot_readers())[:2] == expected
    os.kill(holder.pid, signal.SIGKILL)
    holder.wait()
    # The child lives on with every descriptor it inherited.
    assert liveness(s.snapshot_readers())[0] is False
    s.poll_control()
    assert liveness(s.snapshot_readers())[:2] == [None] + expected[1:]


# An entry written by a holder of another kind: lock_owner (entry 0x28) as it
# leaves it, and nobody holds the lock over its bytes.
@pytest.mark.parametrize(
    "lock_owner, alive, freed_by_poll",
    [
        (0, None, False),  # a holder that takes no lock: heartbeat reaping only
        (0x1234, False, True),  # it took the lock and died
        (0x9999, None, False),  # a word left over from a former holder
    ],
)
def test_entries_without_a_lock_are_left_to_reaping(name, lock_owner, alive, freed_by_poll):
    s = zelk_core.Server()
    assert s.create(name)
    entry = read_header(name)["readers_offset"]
    hb = time.monotonic_ns()
    poke(name, entry, "QQQIIQQ", 0x1234, hb, 0, 1, 0, 0, lock_owner)
    poke(name, 0x74, "I", 1)  # readers_connected
    assert s.snapshot_readers()[0]["alive"] is alive
    s.poll_control()
    assert s.snapshot_readers()[0]["in_use"] is not freed_by_poll
    if not freed_by_poll:
        assert s.reap_stale_readers(hb + 11, 10) == 1
    assert s.get_header_info()["readers_connected"] == 0


def test_an_entry_reaped_from_a_live_holder_changes_hands_cleanly(name):
    s = zelk_core.Server()
    assert s.create(name)
    first = zelk_core.Client()
    assert first.open(name)
    assert s.reap_stale_readers(time.monotonic_ns() + 1, 0) == 1
    # The reaped holder has not noticed yet and still holds the lock over
    # entry 0: the next holder cannot take it and is left to reaping, never
    # shown alive on the strength of another's lock.
    second = zelk_core.Client()
    assert second.open(name)
    assert liveness(s.snapshot_readers())[:2] == [None, None]
    publish(s)
    assert first.get_latest_frame() is not None  # notices, lets go, claims entry 1
    assert liveness(s.snapshot_readers())[:2] == [None, True]
    second.close()
    assert second.open(name)  # entry 0 again, its lock free now
    assert liveness(s.snapshot_readers())[:2] == [True, True]
    s.poll_control()
    assert s.get_header_info()["readers_connected"] == 2
