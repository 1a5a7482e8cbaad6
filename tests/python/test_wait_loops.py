"""Waits inside event loops and on several regions: the client's descriptor,
wait_any, the awaitable waits and the typed wait."""

import asyncio
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import zelk_core
from conftest import default_signals

PROCS = os.path.join(os.path.dirname(__file__), "procs")
STREAMS = [{"id": 1, "name": "s", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]


@pytest.fixture
def spawn(children):
    """Starts a child script of procs/ (killed when the test ends)."""

    def start(script, *args, env=None):
        return children(
            [sys.executable, os.path.join(PROCS, script), *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, **(env or {})},
            preexec_fn=default_signals,  # SIGINT raises KeyboardInterrupt there
        )

    return start


def readline(p, timeout=10.0):
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    assert ready, "the process printed nothing"
    return p.stdout.readline().strip()


def publish(server, data=b"frame", count=None):
    f = server.begin_frame()
    assert server.append_stream(f, 1, data, len(data) if count is None else count)
    assert server.publish_frame(f, 0.0)


def until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.002)


def readable(fd, timeout):
    return select.select([fd], [], [], timeout)[0] == [fd]


def waiting_count(name):
    i = zelk_core.Inspector()
    assert i.open(name)
    return i.inspect()["waiting_consumers"]


@pytest.fixture
def pair(name):
    s, c = zelk_core.Server(), zelk_core.Client()
    assert s.create(name, streams=STREAMS)
    assert c.open(name)
    yield s, c
    c.close()


# The consumer in another process, waiting on three regions with wait_any or
# with select() on the descriptors, with FUTEX_WAITV and with its fallback.
@pytest.mark.parametrize("how", ["any", "fd"])
@pytest.mark.parametrize("waitv", ["1", "0"])
def test_several_regions_across_processes(region_name, spawn, how, waitv):
    names = [region_name(f"r{i}") for i in range(3)]
    servers = [zelk_core.Server() for _ in names]
    for s, n in zip(servers, names):
        assert s.create(n, streams=STREAMS)
    p = spawn("wait_many.py", *names, env={"ZELK_FUTEX_WAITV": waitv})
    assert readline(p) == "ready"
    cases = [  # regions published to (before the wait, during it), answer
        ((), (1,), "1"),
        ((0, 2), (), "0 2"),
        ((), (), "none"),
        ((2,), (0,), "2"),  # the wait ends with the first one found
        ((), (0,), "0"),  # the frame left unread above
    ]
    for before, during, expected in cases:
        for i in before:
            publish(servers[i])
        time.sleep(0.05)  # every descriptor of those regions is readable by now
        p.stdin.write(f"{how} {0.3 if expected == 'none' else 10}\n")
        p.stdin.flush()
        if during:
            time.sleep(0.05)
            for i in during:
                publish(servers[i])
        assert readline(p) == expected, (before, during)


def test_descriptor_follows_reads_and_counts_the_client(pair, name):
    s, c = pair
    fd = c.fileno()
    assert c.fileno() == fd
    assert not readable(fd, 0.05)
    assert waiting_count(name) == 1  # the publisher wakes the watcher
    publish(s)
    assert readable(fd, 10)
    assert readable(fd, 0)  # level: until the client reads
    assert c.get_latest_arrays() is not None
    assert not readable(fd, 0.05)
    publish(s)
    assert readable(fd, 10)
    assert c.copy_latest_frame() is not None  # an owned copy is a read too
    assert not readable(fd, 0.05)
    publish(s)
    assert readable(fd, 10)
    c.close()  # the loops that watch it look, and find the client closed
    assert readable(fd, 0)
    assert waiting_count(name) == 0


def test_descriptor_of_a_region_created_anew(name):
    s = zelk_core.Server()
    assert s.create(name, streams=STREAMS)
    c = zelk_core.Client()
    assert c.open(name)
    fd = c.fileno()
    os.unlink("/dev/shm/" + name)
    s2 = zelk_core.Server()
    assert s2.create(name, streams=STREAMS)
    publish(s2, b"anew")
    # The name now leads to another object: the descriptor says to look,
    # until a read has followed it there.
    deadline = time.monotonic() + 10
    frame = None
    while frame is None:
        assert time.monotonic() < deadline
        assert readable(fd, 10)
        frame = c.get_latest_frame()
    assert bytes(frame["s"]["data"]) == b"anew"
    c.close()


def test_wait_any_ends_when_a_client_closes(pair):
    s, c = pair
    threading.Timer(0.1, c.close).start()
    assert zelk_core.wait_any([c, c], None) == []
    assert zelk_core.wait_any([c, zelk_core.Client()], None) == []  # none open: at once
    with pytest.raises(TypeError):
        zelk_core.wait_any([c, "not a client"], 0)


def test_typed_wait_returns_the_typed_frame(name):
    s, c = zelk_core.Server(), zelk_core.Client()
    streams = [{"id": 1, "name": "v", "dtype_code": 12, "components": 3, "bytes_per_elem": 12}]
    assert s.create(name, streams=streams)
    assert c.open(name)
    threading.Timer(0.05, lambda: publish(s, bytes(range(24)), 2)).start()
    typed = c.wait_for_arrays(10)
    assert typed is not None
    again = c.get_latest_arrays()
    for frame in (typed, again):
        view = frame["v"]["data"]
        assert (view.format, view.shape, view.readonly) == ("f", (3, 2), True)
    assert bytes(typed["v"]["data"]) == bytes(range(24))
    assert c.wait_for_arrays(0) is None  # nothing newer than the one returned
    c.close()


def threads():
    return len(os.listdir("/proc/self/task"))


def test_many_async_waits_on_one_loop(pair, name):
    s, c = pair

    async def main():
        others = [zelk_core.Client() for _ in range(3)]
        for o in others:
            assert o.open(name)
        before = threads()
        clients = [c, *others] * 30
        # First a wait with newer_than given: its read must not hide the
        # frame from the waits for the next one of the same client.
        waits = [asyncio.ensure_future(c.wait_for_frame_async(10, newer_than=0))]
        waits += [asyncio.ensure_future(x.wait_for_frame_async(10)) for x in clients]
        waits.append(asyncio.ensure_future(c.wait_for_arrays_async(10)))
        waits.append(asyncio.ensure_future(c.wait_for_frame_copy_async(10)))
        await asyncio.sleep(0.05)
        during = threads()
        assert not any(w.done() for w in waits)
        publish(s)
        frames = await asyncio.gather(*waits)
        # One frame for all, and no thread per wait (the watcher, once, at most).
        assert {f["__metadata__"]["frame_id"] for f in frames} == {1}
        copy = frames[-1]["s"]["data"]
        assert not copy.readonly and bytes(copy) == b"frame"  # owned, and writable
        assert during - before <= 1
        for o in others:
            o.close()

    asyncio.run(main())


def test_async_wait_timeout_cancel_and_close(pair):
    s, c = pair

    async def main():
        assert await c.wait_for_frame_async(0.05) is None  # the publisher stalls
        task = asyncio.ensure_future(c.wait_for_frame_async())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 5)  # ends at once, not after the timeout
        # A cancelled wait leaves no reader behind: the next ones still work.
        later = asyncio.ensure_future(c.wait_for_frame_async(10))
        await asyncio.sleep(0.05)
        publish(s)
        assert (await later)["__metadata__"]["frame_id"] == 1
        pending = asyncio.ensure_future(c.wait_for_frame_async())
        await asyncio.sleep(0.05)
        c.close()
        assert await asyncio.wait_for(pending, 5) is None
        assert [f async for f in c.frames()] == []

    asyncio.run(main())


def test_async_frames_in_order(pair):
    s, c = pair

    async def main():
        got = []
        async for frame in c.frames(timeout=0.5, typed=True):
            got.append(frame["__metadata__"]["frame_id"])
            if len(got) < 3:
                threading.Timer(0.01, publish, args=(s,)).start()
        return got

    publish(s)
    assert asyncio.run(main()) == [1, 2, 3]


# Ctrl-C reaches a program whose only task awaits a frame that never comes,
# or that waits in wait_any; a program exits cleanly with waits pending in
# loops and threads.
@pytest.mark.parametrize("mode", ["sigint", "any", "exit"])
def test_pending_waits_let_the_program_end(pair, name, spawn, mode):
    p = spawn("async_waits.py", name, mode)
    assert readline(p) == "waiting"
    if mode != "exit":
        until(lambda: waiting_count(name) >= 1)  # asleep, not about to be
        p.send_signal(signal.SIGINT)
    p.stdin.close()
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT.
    assert p.wait(timeout=20) == (0 if mode == "exit" else -signal.SIGINT)
    err = p.stderr.read()
    assert ("KeyboardInterrupt" in err) == (mode != "exit"), err
    assert "Fatal" not in err and "Segmentation" not in err, err
    # Whatever the exit left counted goes with the publisher's reaping.
    pair[0].reap_stale_readers(time.monotonic_ns() + 10**9, 0)
    assert waiting_count(name) == 0


def test_forged_frame_is_not_returned_nor_spun_on(pair, name, monkeypatch):
    s, c = pair
    c.fileno()
    publish(s, b"forge-me")
    with open("/dev/shm/" + name, "r+b") as f:  # another process's stray write
        f.seek(f.read().index(b"forge-me"))
        f.write(b"FORGED!!")
    reads = []
    read = zelk_core.Client.wait_for_frame
    monkeypatch.setattr(zelk_core.Client, "wait_for_frame", lambda *a: reads.append(1) or read(*a))

    async def main():
        assert await c.wait_for_frame_async(0.3) is None
        assert len(reads) <= 3  # a failed frame is looked at again only when another comes
        later = asyncio.ensure_future(c.wait_for_frame_async(10))
        await asyncio.sleep(0.05)
        publish(s, b"good")
        return await later

    assert bytes(asyncio.run(main())["s"]["data"]) == b"good"
