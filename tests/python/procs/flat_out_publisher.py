"""Publishes frames flat out until its stdin closes: one record of
`frame_bytes` bytes, every 4-byte word of it the frame_id, into `slots` slots."""

import sys
import threading
import time

import numpy as np

import zelk_core

name, slots, frame_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
STREAM = {
    "id": 1,
    "name": "ids",
    "dtype_code": zelk_core.DT_U32,
    "components": 1,
    "bytes_per_elem": 4,
}
s = zelk_core.Server()
assert s.create(name, slots=slots, frame_bytes_cap=frame_bytes + 64, streams=[STREAM])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("ready", flush=True)

words = np.empty(frame_bytes // 4, np.uint32)
deadline = time.monotonic() + 120
frame_id = 0
while not done.is_set() and time.monotonic() < deadline:
    frame_id += 1
    words.fill(frame_id)
    f = s.begin_frame()
    assert s.append_buffer(f, 1, words, len(words))
    assert s.publish_frame(f, float(frame_id))
print(frame_id, flush=True)
