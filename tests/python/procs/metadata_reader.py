"""Polls for a while; prints the frames read and those whose sim_time is not their frame_id
(the publisher gives each publication the frame_id it will get as its sim_time)."""

import sys
import time

import zelk_core

client = zelk_core.Client()
assert client.open(sys.argv[1])
reads = mixed = 0
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    frame = client.get_latest_frame()
    if frame is not None:
        meta = frame["__metadata__"]
        reads += 1
        mixed += meta["sim_time"] != float(meta["frame_id"])
print(reads, mixed)
