"""Publishes N frames as fast as it can, draining control messages, and prints
what arrived as JSON."""

import json
import struct
import sys
import time

import zelk_core
from frames import ACKS, FRAME_BYTES_CAP, STREAMS, frame_records

name, frames, consumers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = zelk_core.Server()
assert s.create(name, slots=2, frame_bytes_cap=FRAME_BYTES_CAP, streams=STREAMS)
print("ready", flush=True)

messages = []


def drain():
    for m in s.poll_control(1024):
        index, seq = struct.unpack("<II", m["data"][:8])
        messages.append((m["reader_id"], m["type"], index, seq, m["data"][8:].decode()))


deadline = time.monotonic() + 30
while s.get_header_info()["readers_connected"] < consumers and time.monotonic() < deadline:
    time.sleep(0.005)
held = [r["reader_id"] for r in s.snapshot_readers() if r["in_use"]]

for frame_id in range(1, frames + 1):
    f = s.begin_frame()
    for sid, data in frame_records(frame_id).values():
        assert s.append_stream(f, sid, data, len(data))
    assert s.publish_frame(f, frame_id / 1000.0)
    if frame_id % 32 == 0:
        drain()

# Acknowledge each consumer's last message in frames after the last one, so
# that no consumer lets go of its entry before its messages were taken.
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    drain()
    done = sorted({m[2] for m in messages if m[4] == "done"})
    f = s.begin_frame()
    s.append_stream(f, ACKS, bytes(done), len(done))
    s.publish_frame(f, 0.0)
    if len(done) == consumers:
        break
    time.sleep(0.001)
print(json.dumps({"messages": messages, "held": held, "published": frames}), flush=True)
