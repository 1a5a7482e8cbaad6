"""Consumers that wait for a frame instead of polling."""

import os
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import zelk_core
from conftest import default_signals, fnv1a64, fold32, poke, read_header

PROCS = os.path.join(os.path.dirname(__file__), "procs")


def spawn(script, *args):
    return subprocess.Popen(
        [sys.executable, os.path.join(PROCS, script), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=PROCS,
        preexec_fn=default_signals,  # SIGINT raises KeyboardInterrupt there
    )


def readline(p, timeout=10.0):
    """The next line the process prints; fails instead of hanging."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    assert ready, "the process printed nothing"
    return p.stdout.readline().strip()


def publish(server, data=b"frame", sim_time=0.0):
    f = server.begin_frame()
    assert server.append_stream(f, 1, data, len(data))
    assert server.publish_frame(f, sim_time)


def waiting_count(name):
    i = zelk_core.Inspector()
    assert i.open(name)
    return i.inspect()["waiting_consumers"]


def until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.002)


@pytest.fixture
def pair(name):
    s, c = zelk_core.Server(), zelk_core.Client()
    assert s.create(name)
    assert c.open(name)
    return s, c


# Small frames; and large ones checked on 4 threads at both ends, whose
# workers go to sleep while the consumer waits for the next frame.
@pytest.mark.parametrize(
    "spin,size,threads",
    [(True, 32, 1), (False, 32, 1), (True, 1 << 20, 4), (False, 1 << 20, 4)],
    ids=["spin", "no_spin", "1MiB_4_threads", "1MiB_4_threads_no_spin"],
)
def test_every_frame_of_a_1khz_publisher_once_and_in_order(name, spin, size, threads):
    frames = 1000 if size < 1 << 16 else 200
    before = zelk_core.set_checksum_threads(threads)
    pub = spawn("paced_publisher.py", name, frames, size, threads)
    try:
        assert readline(pub) == "ready"
        c = zelk_core.Client()
        assert c.open(name)
        got = []
        while not got or got[-1] < frames:
            fr = c.wait_for_frame(10, spin=spin)
            assert fr is not None, f"no frame after {got[-1:]}"
            frame_id = fr["__metadata__"]["frame_id"]
            assert bytes(fr["stream_1"]["data"]) == struct.pack("<Q", frame_id) * (size // 8)
            got.append(frame_id)
        assert got == list(range(1, frames + 1))
        assert readline(pub, 30) == "done"
        # Nothing newer: the wait times out rather than hand a frame back again.
        assert c.wait_for_frame(0.05) is None
        assert c.wait_for_frame(0, newer_than=frames - 1)["__metadata__"]["frame_id"] == frames
    finally:
        zelk_core.set_checksum_threads(before)
        pub.stdin.close()
        pub.wait(timeout=30)


def test_latest_frame_id_follows_last_frame_number(name, pair):
    s, c = pair
    assert c.latest_frame_id() == 0 and zelk_core.Client().latest_frame_id() == 0
    publish(s)
    assert c.latest_frame_id() == 1
    # Begun but not published: frame_seq is unchanged and so is the answer.
    f = s.begin_frame()
    s.append_stream(f, 1, b"next", 4)
    assert c.latest_frame_id() == 1
    s.publish_frame(f, 0.0)
    assert c.latest_frame_id() == 2 == s.get_header_info()["frame_seq"]
    # A frame that a read would not look at (empty payload) is none.
    s.publish_frame(s.begin_frame(), 0.0)
    assert c.latest_frame_id() == 0 and c.get_latest_frame() is None


@pytest.mark.parametrize("timeout", [0, 0.0, -1.0, float("nan")])
def test_zero_timeout_only_looks(pair, timeout):
    s, c = pair
    t = time.monotonic()
    assert c.wait_for_frame(timeout) is None
    publish(s)
    assert c.wait_for_frame(timeout)["__metadata__"]["frame_id"] == 1
    assert c.wait_for_frame(timeout) is None  # already returned
    assert time.monotonic() - t < 1.0


def test_timeout_without_publication(pair):
    s, c = pair
    publish(s)
    assert c.get_latest_frame() is not None  # returned: the wait needs a newer one
    for timeout in (0.05, 0.3):
        t = time.monotonic()
        assert c.wait_for_frame(timeout) is None
        elapsed = time.monotonic() - t
        assert timeout <= elapsed < timeout + 1.0


@pytest.mark.parametrize("bad", ["1", b"1", [1]])
def test_wrong_argument_types(pair, bad):
    _, c = pair
    with pytest.raises(TypeError):
        c.wait_for_frame(bad)
    with pytest.raises(TypeError):
        c.wait_for_frame(0, bad)
    with pytest.raises(TypeError):
        c.wait_for_frame(0, -1)


def test_detached_client_returns_none_at_once():
    c = zelk_core.Client()
    t = time.monotonic()
    assert c.wait_for_frame(5) is None
    assert time.monotonic() - t < 1.0


def test_lapped_frame_is_not_returned(pair, name):
    s, c = pair
    publish(s, b"first")
    assert c.get_latest_frame() is not None
    # A publication whose payload no longer matches its checksum, as when the
    # publisher comes round to the slot during the read.
    publish(s, b"second")
    slot = read_header(name)["frames_offset"] + 1 * read_header(name)["slot_stride"]
    poke(name, slot + 64 + 24, "6s", b"SECOND")
    assert c.wait_for_frame(0.2) is None
    publish(s, b"third")
    assert bytes(c.wait_for_frame(5)["stream_1"]["data"]) == b"third"


def test_publisher_that_never_wakes_anyone(pair, name):
    """Frames written as a process that knows only the format would: plain
    stores into the region, no wake-up; the waiter re-checks by itself."""
    _, c = pair
    result = {}
    waiter = threading.Thread(target=lambda: result.update(frame=c.wait_for_frame(30)))
    waiter.start()
    try:
        until(lambda: waiting_count(name) == 1)
        h = read_header(name)
        data = b"from outside"
        record = struct.pack("<IIIIII", 0x2000, 16 + len(data), 7, 1, len(data), 0) + data
        record += b"\0" * (-len(record) % 16)
        slot = h["frames_offset"]
        poke(name, 0x78, "I", 1)  # frame_counter: frame 1 begun
        poke(name, slot + 64, f"{len(record)}s", record)
        poke(name, 0x68, "Q", 1)  # frame_seq
        poke(name, slot, "QQdIII", h["session_id"], 1, 2.5, len(record), 1, fold32(fnv1a64(record)))
        t = time.monotonic()
        poke(name, 0x70, "I", 1)  # last_frame_number
        waiter.join(timeout=10)
        assert not waiter.is_alive()
        assert time.monotonic() - t < 1.0  # nominally a few milliseconds
        fr = result["frame"]
        assert fr["__metadata__"] == {
            "frame_id": 1,
            "sim_time": 2.5,
            "payload_bytes": 48,
            "tlv_count": 1,
        }
        assert bytes(fr["stream_7"]["data"]) == data
        assert waiting_count(name) == 0
    finally:
        c.close()
        waiter.join(timeout=10)


def test_killed_waiter_leaves_no_wake_up_behind(name):
    s = zelk_core.Server()
    assert s.create(name)
    p = spawn("wait_forever.py", name)
    try:
        assert readline(p) == "waiting"
        until(lambda: waiting_count(name) == 1)
        [entry] = [r for r in s.snapshot_readers() if r["in_use"]]
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=10)
        # The dead waiter still counts: every publication makes a wake-up call.
        assert waiting_count(name) == 1
        publish(s)
        time.sleep(0.3)
        # A waiter refreshes its heartbeat while it sleeps; a dead one does not.
        assert s.reap_stale_readers(time.monotonic_ns(), 200_000_000) == 1
        assert waiting_count(name) == 0
        assert entry["reader_id"] not in [r["reader_id"] for r in s.snapshot_readers()]
        publish(s)  # and publishing is back to no wake-up call
        assert waiting_count(name) == 0
    finally:
        if p.poll() is None:
            p.kill()
        p.communicate()


def test_waiting_consumer_is_not_reaped(pair, name):
    s, c = pair
    waiter = threading.Thread(target=c.wait_for_frame, args=(30,))
    waiter.start()
    try:
        until(lambda: waiting_count(name) == 1)
        time.sleep(0.3)
        assert s.reap_stale_readers(time.monotonic_ns(), 200_000_000) == 0
        publish(s)
        waiter.join(timeout=10)
        assert not waiter.is_alive() and waiting_count(name) == 0
    finally:
        c.close()
        waiter.join(timeout=10)


def test_ctrl_c_reaches_a_waiting_consumer(name):
    s = zelk_core.Server()
    assert s.create(name)
    p = spawn("wait_forever.py", name)
    try:
        assert readline(p) == "waiting"
        until(lambda: waiting_count(name) == 1)
        t = time.monotonic()
        p.send_signal(signal.SIGINT)
        assert readline(p) == "interrupted"
        assert time.monotonic() - t < 5.0  # nominally 20 ms
        assert waiting_count(name) == 0  # still attached, no longer waiting
    finally:
        p.stdin.close()
        if p.poll() is None:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()  # still waiting: it ends with the test
                p.wait()


def test_close_from_another_thread_ends_the_wait(pair, name):
    _, c = pair
    result = {}

    def wait():
        t = time.monotonic()
        result["frame"] = c.wait_for_frame(30)
        result["elapsed"] = time.monotonic() - t

    waiter = threading.Thread(target=wait)
    waiter.start()
    until(lambda: waiting_count(name) == 1)
    c.close()
    waiter.join(timeout=10)
    assert not waiter.is_alive()
    assert result["frame"] is None and result["elapsed"] < 5.0
    assert waiting_count(name) == 0
    assert c.wait_for_frame(1) is None and not c.is_open()
    # The client is usable again.
    assert c.open(name) and c.wait_for_frame(0) is None


def test_close_from_another_thread_ends_a_wait_on_a_1khz_publisher(name):
    # The waits learn the publisher's pace and spin through the window where
    # each frame is due; a close lands in one of them, or in a sleep.
    pub = spawn("paced_publisher.py", name, 1000)
    try:
        assert readline(pub) == "ready"
        c = zelk_core.Client()
        assert c.open(name)
        got = []

        def wait():
            while (fr := c.wait_for_frame(10)) is not None:
                got.append(fr["__metadata__"]["frame_id"])

        waiter = threading.Thread(target=wait)
        waiter.start()
        until(lambda: len(got) >= 200)
        c.close()
        waiter.join(timeout=10)
        assert not waiter.is_alive()
        assert got == list(range(1, len(got) + 1))
        assert waiting_count(name) == 0
    finally:
        pub.kill()  # it would wait for the closed consumer at every frame
        pub.communicate(timeout=30)


def test_re_created_region_ends_the_sleep(pair, name):
    s, c = pair
    publish(s)
    assert c.get_latest_frame() is not None
    result = {}
    waiter = threading.Thread(target=lambda: result.update(frame=c.wait_for_frame(30)))
    waiter.start()
    try:
        until(lambda: waiting_count(name) == 1)
        assert s.create(name)  # a new creation: frame ids start again from 1
        publish(s, b"new life")
        waiter.join(timeout=10)
        assert bytes(result["frame"]["stream_1"]["data"]) == b"new life"
        assert result["frame"]["__metadata__"]["frame_id"] == 1
    finally:
        c.close()
        waiter.join(timeout=10)


BIG = 16 << 20


@pytest.fixture
def big(name):
    s, c = zelk_core.Server(), zelk_core.Client()
    assert s.create(name, frame_bytes_cap=BIG + 64)
    assert c.open(name)
    publish(s, os.urandom(BIG))
    return s, c


def test_other_threads_run_during_a_long_checksum(big):
    _, c = big
    t0 = time.monotonic()
    assert c.get_latest_frame() is not None
    alone = time.monotonic() - t0  # one read: about one 16 MiB checksum
    stop = False
    beats = []

    def beat():
        while not stop:
            beats.append(time.monotonic())

    t = threading.Thread(target=beat)
    t.start()
    calls = []
    try:
        for _ in range(5):
            t0 = time.monotonic()
            assert c.get_latest_frame() is not None
            calls.append((t0, time.monotonic()))
    finally:
        stop = True
        t.join()

    def longest_silence(a, b):
        inside = [a] + [x for x in beats if a < x < b] + [b]
        return max(y - x for x, y in zip(inside, inside[1:]))

    # With the interpreter lock held through the checksum, the other thread
    # stands still for a whole checksum in every call.
    silences = [longest_silence(a, b) for a, b in calls]
    assert min(silences) < alone / 2, (alone, silences)


def test_destroy_and_close_wait_for_the_call_in_flight(big):
    s, c = big
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"\1" * (BIG - 32), 1)
    results = []
    workers = [
        threading.Thread(target=lambda: results.extend(s.publish_frame(f, 0.0) for _ in range(4))),
        threading.Thread(
            target=lambda: results.extend(c.get_latest_frame() is not None for _ in range(4))
        ),
    ]
    for w in workers:
        w.start()
    time.sleep(0.03)
    s.destroy()
    c.close()
    for w in workers:
        w.join(timeout=30)
    assert not any(w.is_alive() for w in workers) and len(results) == 8
    assert s.publish_frame(f, 0.0) is False and c.get_latest_frame() is None


def test_threads_hammering_one_client_and_one_server(name):
    """Calls on shared objects from several threads, with reopen, close and
    re-creation among them: results may be None or False, never a crash."""
    size = 256 << 10
    s, c = zelk_core.Server(), zelk_core.Client()
    assert s.create(name, frame_bytes_cap=size + 64)
    assert c.open(name)
    stop = time.monotonic() + 1.5
    errors = []

    def guard(fn):
        def run():
            try:
                while time.monotonic() < stop:
                    fn()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        return run

    payload = os.urandom(size)

    def publisher():
        f = s.begin_frame()
        s.append_stream(f, 1, payload, 1)
        s.publish_frame(f, 0.0)

    def recreator():
        time.sleep(0.2)
        s.destroy()
        s.create(name, frame_bytes_cap=size + 64)

    def reopener():
        time.sleep(0.05)
        c.close()
        c.open(name)

    def reader():
        fr = c.get_latest_frame()
        if fr is not None:
            assert len(fr["stream_1"]["data"]) == size
        c.latest_frame_id()

    def waiter():
        fr = c.wait_for_frame(0.05)
        if fr is not None:
            assert bytes(fr["stream_1"]["data"][:64]) == payload[:64]

    threads = [
        threading.Thread(target=guard(fn))
        for fn in (publisher, publisher, recreator, reopener, reader, waiter, waiter)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads) and errors == []
    c.close()
    assert waiting_count(name) == 0


def test_call_from_a_signal_handler_during_a_wait_is_refused(pair):
    """A handler that runs inside the wait (in its thread) must neither
    deadlock on the client nor unmap the region under the wait."""
    _, c = pair
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        c.close()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(RuntimeError, match="in progress in this thread"):
            c.wait_for_frame(10)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert calls == [signal.SIGALRM]
    assert c.is_open() and c.wait_for_frame(0) is None  # and still usable


# With 4 threads, the checksum workers are joined at exit beside the waits.
@pytest.mark.parametrize("threads", [1, 4])
def test_interpreter_exits_cleanly_while_daemon_threads_wait_and_read(name, threads):
    code = f"""
import os, threading, zelk_core
zelk_core.set_checksum_threads({threads})
s = zelk_core.Server()
assert s.create({name!r}, frame_bytes_cap=(4 << 20) + 64)
data = os.urandom(4 << 20)
def publish():
    f = s.begin_frame(); s.append_stream(f, 1, data, 1); s.publish_frame(f, 0.0)
publish()
def wait_forever():
    c = zelk_core.Client(); assert c.open({name!r})
    while True:
        c.wait_for_frame(None, newer_than=0)
        c.wait_for_frame()
for _ in range(3):
    threading.Thread(target=wait_forever, daemon=True).start()
threading.Thread(target=lambda: [publish() for _ in iter(int, 1)], daemon=True).start()
print("exiting", flush=True)
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr, r.stdout.strip()) == (0, "", "exiting")
