"""Publishes frames 1..N at 1 kHz.  Before each frame it waits (a few seconds
at most) until the consumer in reader entry 0 has read the one before, so that
a consumer that keeps up, as a waiting one does, must see every frame.

    paced_publisher.py NAME FRAMES [BYTES [CHECKSUM_THREADS]]

Frame k holds k as 8 little-endian bytes, BYTES / 8 times (32 bytes unless
told)."""

import struct
import sys
import time

import zelk_core

name, frames = sys.argv[1], int(sys.argv[2])
size = int(sys.argv[3]) if len(sys.argv) > 3 else 32
zelk_core.set_checksum_threads(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
s = zelk_core.Server()
assert s.create(name, slots=3, frame_bytes_cap=max(1 << 16, size + 64))
print("ready", flush=True)
deadline = time.monotonic() + 30
while s.get_header_info()["readers_connected"] < 1 and time.monotonic() < deadline:
    time.sleep(0.001)

period = 0.001
start = time.monotonic()
for frame_id in range(1, frames + 1):
    behind = time.monotonic() + 5
    while s.snapshot_readers()[0]["last_frame_seen"] < frame_id - 1 and time.monotonic() < behind:
        time.sleep(0.0002)
    delay = start + frame_id * period - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    f = s.begin_frame()
    s.append_stream(f, 1, struct.pack("<Q", frame_id) * (size // 8), size // 8)
    assert s.publish_frame(f, frame_id / 1000.0)
print("done", flush=True)
sys.stdin.read()  # keep the region's publisher alive until told to go
