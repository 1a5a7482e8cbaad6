"""Who may write what: one writer per control ring, entries that outlive their
claimers, handles that lost their slot, republished frames, forked consumers
and the connected count across re-creations."""

import gc
import multiprocessing
import os
import random
import struct
import subprocess
import sys
import threading
import time
import zlib
from collections import Counter

import pytest

import zelk_core
from conftest import poke, read_entry, read_header

PROCS = os.path.join(os.path.dirname(__file__), "procs")


def spawn(script, *args):
    return subprocess.Popen(
        [sys.executable, os.path.join(PROCS, script), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=PROCS,
    )


def held_entries(server):
    return [r for r in server.snapshot_readers() if r["in_use"]]


# --- one writer per ring ---------------------------------------------------------------


def parse_message(data: bytes):
    """(sender, seq) of a well-formed message, or None for a malformed one."""
    if len(data) < 16 or zlib.crc32(data[:-4]) != struct.unpack_from("<I", data, len(data) - 4)[0]:
        return None
    sender, seq = struct.unpack_from("<IQ", data)
    if len(data) != 16 + 12 * (seq % 5) or data[12:-4] != bytes([seq & 0xFF]) * (len(data) - 16):
        return None
    return sender, seq


def test_ring_has_one_writer_while_the_publisher_reaps(name):
    """One entry, three senders, the publisher reaping every entry at every pass:
    every accepted message arrives exactly once and whole."""
    server = zelk_core.Server()
    assert server.create(name, reader_slots=1, control_per_reader=1024)
    senders = [spawn("ring_sender.py", name, i, 3.0) for i in range(3)]
    received = []

    def drain():
        got = server.poll_control(4096)
        received.extend(m["data"] for m in got)
        return got

    while any(p.poll() is None for p in senders):
        drain()
        server.reap_stale_readers(time.monotonic_ns(), 0)
    accepted = []
    for p in senders:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        accepted.append(int(out))
    while drain():
        pass

    parsed = [parse_message(d) for d in received]
    malformed = sum(m is None for m in parsed)
    counts = Counter(m for m in parsed if m is not None)
    duplicated = sum(c - 1 for c in counts.values() if c > 1)
    unknown = [m for m in counts if m[0] >= 3 or m[1] >= accepted[m[0]]]
    lost = sum(n for n in accepted) - len(counts)
    assert sum(accepted) > 1000, accepted  # the senders did get through
    assert (malformed, duplicated, unknown, lost) == (0, 0, [], 0)


def test_ring_lock_of_a_writer_that_died_holding_it_is_broken(name):
    server = zelk_core.Server()
    assert server.create(name, reader_slots=1)
    client = zelk_core.Client()
    assert client.open(name) and client.send_control_empty(1)
    dead = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True
    )
    lock = read_header(name)["readers_offset"] + 0x20
    poke(name, lock, "Q", (int(dead.stdout) << 32) | 1)  # its pid, in the middle of a write
    assert not client.send_control_empty(2)
    t0 = time.monotonic_ns()
    assert server.reap_stale_readers(t0, 10**9) == 0
    assert not client.send_control_empty(3)  # not yet longer than the timeout
    server.reap_stale_readers(t0 + 10**9 + 1, 10**9)
    assert client.send_control_empty(4)
    assert [m["type"] for m in server.poll_control()] == [1, 4]


def test_ring_lock_of_a_live_writer_is_kept(name):
    server = zelk_core.Server()
    assert server.create(name, reader_slots=1)
    client = zelk_core.Client()
    assert client.open(name)
    lock = read_header(name)["readers_offset"] + 0x20
    poke(name, lock, "Q", (os.getpid() << 32) | 0xFFFFFFFF)  # alive, maybe stopped mid-write
    t0 = time.monotonic_ns()
    server.reap_stale_readers(t0, 0)
    server.reap_stale_readers(t0 + 10**12, 0)
    assert not client.send_control_empty(4)
    poke(name, lock, "Q", 0)
    assert client.send_control_empty(4)


# --- entries whose claimer died --------------------------------------------------------


def test_entry_of_a_claimer_killed_mid_claim_is_freed_after_the_timeout(name):
    """in_use 1 with no reader_id is what a consumer killed inside its claim leaves."""
    server = zelk_core.Server()
    assert server.create(name, reader_slots=1)
    entry0 = read_header(name)["readers_offset"]
    killed = subprocess.run(
        [
            sys.executable,
            "-c",
            f"""
import os, signal, struct
with open('/dev/shm/{name}', 'r+b') as f:
    f.seek({entry0} + 0x18); f.write(struct.pack('<I', 1)); f.flush()
os.kill(os.getpid(), signal.SIGKILL)
""",
        ]
    )
    assert killed.returncode == -9
    client = zelk_core.Client()
    assert client.open(name) and not client.send_control_empty(7)  # nothing free

    t0 = time.monotonic_ns()
    second = 1_000_000_000
    assert server.reap_stale_readers(t0, second) == 0  # first seen: could be a claim in progress
    assert server.reap_stale_readers(t0 + second, second) == 0  # not longer than the timeout
    assert read_entry(name, 0)["in_use"] == 1
    assert server.reap_stale_readers(t0 + second + 1, second) == 1
    assert read_entry(name, 0)["in_use"] == 0
    assert read_header(name)["readers_connected"] == 0
    assert client.send_control_empty(7)  # the entry serves again
    assert [r["in_use"] for r in server.snapshot_readers()] == [True]


def test_consumers_killed_at_any_point_never_keep_an_entry(name):
    """Open/close loops SIGKILLed at random moments; reaping recovers every entry."""
    server = zelk_core.Server()
    assert server.create(name, reader_slots=2)
    rng = random.Random(12)
    for _ in range(8):
        victims = [spawn("open_close.py", name, 60.0) for _ in range(2)]
        time.sleep(rng.uniform(0.15, 0.3))
        for p in victims:
            p.kill()
            p.wait()
        timeout = 10_000_000
        server.reap_stale_readers(time.monotonic_ns(), timeout)
        time.sleep(0.02)
        server.reap_stale_readers(time.monotonic_ns(), timeout)
        assert held_entries(server) == []
    # A victim killed inside a send leaves the ring locked: broken after a second.
    server.reap_stale_readers(time.monotonic_ns(), timeout)
    time.sleep(1.1)
    server.reap_stale_readers(time.monotonic_ns(), timeout)
    while server.poll_control(4096):
        pass
    clients = [zelk_core.Client() for _ in range(2)]
    for i, client in enumerate(clients):
        assert client.open(name) and client.send_control_empty(1)
        assert read_entry(name, i)["in_use"] == 1


def test_claim_in_progress_is_never_freed_by_a_short_timeout(name):
    """An entry seen half-claimed once and then completed is left to its claimer."""
    server = zelk_core.Server()
    assert server.create(name, reader_slots=1)
    entry0 = read_header(name)["readers_offset"]
    poke(name, entry0 + 0x18, "I", 1)
    t0 = time.monotonic_ns()
    assert server.reap_stale_readers(t0, 10) == 0
    # The claimer completes: reader_id and heartbeat appear.
    poke(name, entry0, "QQ", 0x1234, time.monotonic_ns())
    assert server.reap_stale_readers(t0 + 20, 10**12) == 0
    assert read_entry(name, 0)["reader_id"] == 0x1234


# --- republication ---------------------------------------------------------------------


def test_republished_handle_never_mixes_metadata(name):
    """One handle published again and again, sim_time = the frame_id it gets."""
    size = 1 << 20
    server = zelk_core.Server()
    assert server.create(name, slots=2, frame_bytes_cap=size + 64)
    frame = server.begin_frame()
    assert server.append_stream(frame, 1, bytes(size), 1)
    assert server.publish_frame(frame, 1.0)
    reader = spawn("metadata_reader.py", name, 3.0)
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        next_id = server.get_header_info()["frame_seq"] + 1
        assert server.publish_frame(frame, float(next_id))
        time.sleep(0.002)  # quiet gaps, so that the reader also gets whole frames
    out, err = reader.communicate(timeout=60)
    assert reader.returncode == 0, err
    reads, mixed = map(int, out.split())
    assert reads > 0 and mixed == 0, (reads, mixed)


def test_in_order_publishing_gives_every_frame(name):
    server = zelk_core.Server()
    assert server.create(name, slots=2)
    client = zelk_core.Client()
    assert client.open(name)
    for i in range(1, 200):
        frame = server.begin_frame()
        assert server.append_stream(frame, 1, b"x" * i, 1)
        assert server.publish_frame(frame, float(i))
        meta = client.get_latest_frame()["__metadata__"]
        assert (meta["frame_id"], meta["sim_time"]) == (i, float(i))


# --- handles that lost their slot ------------------------------------------------------


def test_handle_whose_slot_was_begun_again_writes_nothing(name):
    server = zelk_core.Server()
    assert server.create(name, slots=2)
    client = zelk_core.Client()
    assert client.open(name)
    a, b, c = server.begin_frame(), server.begin_frame(), server.begin_frame()  # c in a's slot
    assert server.append_stream(c, 3, b"ccc", 1)
    assert not server.append_stream(a, 1, b"aaa", 1)
    assert not server.append_buffer(a, 1, bytearray(b"aaa"), 1)
    assert server.loan_stream(a, 1, 3, 1) is None
    assert server.append_stream(b, 2, b"bbb", 1)
    assert server.publish_frame(c, 3.0)
    seq = read_header(name)["frame_seq"]
    assert not server.publish_frame(a, 1.0)
    assert read_header(name)["frame_seq"] == seq  # nothing written, no number taken
    got = client.get_latest_frame()
    assert bytes(got["stream_3"]["data"]) == b"ccc"
    assert server.publish_frame(b, 2.0)
    assert bytes(client.get_latest_frame()["stream_2"]["data"]) == b"bbb"


# --- fork ------------------------------------------------------------------------------


# The module's checksum workers make the test process multi-threaded; forking it is the point here.
forking = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


def run_in_fork(child):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child()
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


@forking
def test_forked_child_leaves_the_parents_entry_alone(name):
    server = zelk_core.Server()
    assert server.create(name, reader_slots=4)
    client = zelk_core.Client()
    assert client.open(name)
    mine = held_entries(server)
    assert len(mine) == 1

    frame = server.begin_frame()
    assert server.append_stream(frame, 1, b"x", 1) and server.publish_frame(frame, 1.0)

    def child():
        assert client.get_latest_frame() is not None  # stamps an entry of its own
        assert client.send_control(5, b"from the child")
        client.close()
        del globals_holder[:]

    globals_holder = [client]
    run_in_fork(child)
    assert held_entries(server) == mine  # the child released only its own entry
    assert read_header(name)["readers_connected"] == 1
    msgs = server.poll_control()
    assert [m["data"] for m in msgs] == [b"from the child"]
    assert msgs[0]["reader_id"] != mine[0]["reader_id"]
    assert client.send_control(6, b"parent")
    assert [m["reader_id"] for m in server.poll_control()] == [mine[0]["reader_id"]]


@forking
def test_forked_child_dropping_the_client_keeps_the_parent_attached(name):
    server = zelk_core.Server()
    assert server.create(name)
    client = zelk_core.Client()
    assert client.open(name)
    before = server.snapshot_readers()

    def child():
        nonlocal client
        client = None
        gc.collect()

    run_in_fork(child)
    assert server.snapshot_readers() == before


def fork_sender(name, client, sender, count):
    sent = 0
    while sent < count:
        if client.send_control(0x3000, struct.pack("<IQ", sender, sent)):
            sent += 1


@forking
def test_parent_and_forked_children_send_at_once(name):
    server = zelk_core.Server()
    assert server.create(name, reader_slots=4, control_per_reader=256)
    client = zelk_core.Client()
    assert client.open(name)
    count = 2000
    ctx = multiprocessing.get_context("fork")
    children = [ctx.Process(target=fork_sender, args=(name, client, i, count)) for i in (1, 2)]
    for p in children:
        p.start()
    received = []
    parent = threading.Thread(target=fork_sender, args=(name, client, 0, count))
    parent.start()
    while parent.is_alive() or any(p.is_alive() for p in children):
        received += [m["data"] for m in server.poll_control(4096)]
    parent.join()
    for p in children:
        p.join()
        assert p.exitcode == 0
    received += [m["data"] for m in server.poll_control(4096)]
    got = Counter(struct.unpack("<IQ", d) for d in received)
    assert sorted(got) == [(s, i) for s in range(3) for i in range(count)]
    assert set(got.values()) == {1}


# --- the connected count ---------------------------------------------------------------


def test_connected_count_survives_re_creation_while_consumers_come_and_go(name):
    server = zelk_core.Server()
    assert server.create(name, reader_slots=4)
    workers = [spawn("open_close.py", name, 3.0) for _ in range(3)]
    while any(p.poll() is None for p in workers):
        assert server.create(name, reader_slots=4)
    for p in workers:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
    assert held_entries(server) == []
    assert read_header(name)["readers_connected"] == 0


def test_consumers_opening_during_a_creation_leave_no_count_behind(name, children):
    # Consumers try to open in a busy loop while the region is created; the
    # directory is large, so that its writing takes a while.  None of them
    # may find the region before it is whole, or its claim is wiped after.
    opener = os.path.join(os.path.dirname(__file__), "procs", "open_at_once.py")
    openers = [
        children(
            [sys.executable, opener, name], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        for _ in range(3)
    ]
    for p in openers:
        assert p.stdout.readline() == "trying\n"
    big = {"id": 1, "name": "big", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}
    server = zelk_core.Server()
    assert server.create(
        name, static_bytes_cap=0, control_per_reader=0, streams=[dict(big, extra=b"x" * (16 << 20))]
    )
    for p in openers:
        assert p.stdout.readline() == "opened\n"
    for p in openers:  # each closes now, after the creation
        p.stdin.close()
        assert p.wait(timeout=30) == 0
    assert held_entries(server) == []
    assert read_header(name)["readers_connected"] == 0
