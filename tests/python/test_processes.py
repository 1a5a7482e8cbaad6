"""Frames and control messages between real processes."""

import json
import os
import signal
import subprocess
import sys
import time
from collections import defaultdict

import zelk_core

PROCS = os.path.join(os.path.dirname(__file__), "procs")


def spawn(script, *args):
    return subprocess.Popen(
        [sys.executable, os.path.join(PROCS, script), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=PROCS,
    )


def test_stream_to_four_consumers(name):
    frames, consumers = 10_000, 4
    pub = spawn("stress_publisher.py", name, frames, consumers)
    assert pub.stdout.readline().strip() == "ready"
    subs = [spawn("stress_consumer.py", name, i, frames) for i in range(consumers)]
    results = []
    for p in subs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    out, err = pub.communicate(timeout=60)
    assert pub.returncode == 0, err
    summary = json.loads(out)
    assert summary["published"] == frames

    for r in results:
        assert r["errors"] == [], f"consumer {r['index']} got torn or mixed frames"
        assert r["distinct"] >= 10, r

    by_index = defaultdict(list)
    for reader_id, mtype, index, seq, text in summary["messages"]:
        assert mtype == 0x3000 + index
        by_index[index].append((reader_id, seq, text))
    for r in results:
        got = by_index[r["index"]]
        # Every message, in send order, with one reader_id: the sender's entry.
        assert [seq for _, seq, _ in got] == list(range(r["sent"] + 1))
        assert [t for _, _, t in got] == ["msg"] * r["sent"] + ["done"]
        assert len({rid for rid, _, _ in got}) == 1
        assert got[0][0] in summary["held"]
    assert len({got[0][0] for got in by_index.values()}) == consumers


def test_killed_consumer_is_reaped(name):
    s = zelk_core.Server()
    assert s.create(name)
    p = spawn("poll_forever.py", name)
    try:
        assert p.stdout.readline().strip() == "attached"
        assert s.get_header_info()["readers_connected"] == 1
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=10)
        time.sleep(0.05)
        assert s.reap_stale_readers(time.monotonic_ns(), 20_000_000) == 1
        assert s.get_header_info()["readers_connected"] == 0
        assert not any(r["in_use"] for r in s.snapshot_readers())
    finally:
        if p.poll() is None:
            p.kill()
        p.communicate()


def test_live_consumer_is_not_reaped(name):
    s = zelk_core.Server()
    assert s.create(name)
    p = spawn("poll_forever.py", name)
    try:
        assert p.stdout.readline().strip() == "attached"
        # Polling is a sign of life once there is a frame to check.
        f = s.begin_frame()
        s.append_stream(f, 1, b"x", 1)
        s.publish_frame(f, 0.0)
        time.sleep(0.2)
        assert s.reap_stale_readers(time.monotonic_ns(), 150_000_000) == 0
        assert s.get_header_info()["readers_connected"] == 1
    finally:
        p.kill()
        p.communicate()
