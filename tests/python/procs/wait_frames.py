"""Waits for COUNT frames, one wait_for_frame each, and prints the data of
every frame it got as one JSON list (null for a wait that timed out)."""

import json
import sys

import zelk_core

name, count = sys.argv[1], int(sys.argv[2])
c = zelk_core.Client()
assert c.open(name)
c.wait_for_frame(0)  # takes whatever is there, so that the next wait waits
print("waiting", flush=True)
got = []
for _ in range(count):
    fr = c.wait_for_frame(20)
    got.append(None if fr is None else bytes(fr["stream_1"]["data"]).decode())
print(json.dumps(got), flush=True)
