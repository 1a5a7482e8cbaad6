"""Many consumers waiting on one publisher, each in its own process: every
one gets every frame, whether the publisher wakes them (two, who pass the
wake-up on) or wakes nobody."""

import json
import os
import select
import struct
import subprocess
import sys
import time

import zelk_core
from conftest import fnv1a64, fold32, poke, read_header

PROCS = os.path.join(os.path.dirname(__file__), "procs")
CONSUMERS = 16


def waiting_count(name):
    i = zelk_core.Inspector()
    assert i.open(name)
    return i.inspect()["waiting_consumers"]


def until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.002)


def start_consumers(children, name, frames):
    consumers = [
        children(
            [sys.executable, os.path.join(PROCS, "wait_frames.py"), name, str(frames)],
            stdout=subprocess.PIPE,
            text=True,
            cwd=PROCS,
        )
        for _ in range(CONSUMERS)
    ]
    for p in consumers:
        ready, _, _ = select.select([p.stdout], [], [], 20)
        assert ready and p.stdout.readline().strip() == "waiting"
    return consumers


def results(consumers):
    return [json.loads(p.communicate(timeout=60)[0]) for p in consumers]


def publish(server, text):
    f = server.begin_frame()
    data = text.encode()
    assert server.append_stream(f, 1, data, len(data))
    assert server.publish_frame(f, 0.0)


def publish_as_outsider(name, number, text):
    """Frame `number` written as a process that knows only the byte format
    would: plain stores into the region, and no wake-up."""
    h = read_header(name)
    data = text.encode()
    record = struct.pack("<IIIIII", 0x2000, 16 + len(data), 1, 1, len(data), 0) + data
    record += b"\0" * (-len(record) % 16)
    slot = h["frames_offset"] + ((number - 1) % h["slots"]) * h["slot_stride"]
    poke(name, 0x78, "I", number)  # frame_counter
    poke(name, slot + 64, f"{len(record)}s", record)
    poke(name, 0x68, "Q", number)  # frame_seq
    poke(
        name, slot, "QQdIII", h["session_id"], number, 0.0, len(record), 1, fold32(fnv1a64(record))
    )
    poke(name, 0x70, "I", number)  # last_frame_number, last


def test_every_waiting_consumer_gets_every_frame(name, children):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=CONSUMERS + 2)
    frames = [f"frame {i}" for i in range(6)]
    consumers = start_consumers(children, name, len(frames))
    for text in frames:
        # All of them asleep and counted: the publisher wakes two.
        until(lambda: waiting_count(name) == CONSUMERS)
        time.sleep(0.01)
        publish(s, text)
    assert results(consumers) == [frames] * CONSUMERS
    assert waiting_count(name) == 0


def test_publisher_that_wakes_nobody_reaches_every_waiting_consumer(name, children):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=CONSUMERS + 2)
    frames = [f"outside {i}" for i in range(1, 4)]
    consumers = start_consumers(children, name, len(frames))
    for number, text in enumerate(frames, start=1):
        until(lambda: waiting_count(name) == CONSUMERS)
        time.sleep(0.01)
        publish_as_outsider(name, number, text)
    assert results(consumers) == [frames] * CONSUMERS
