"""Reads 60 new frames from a publisher, checks them and says thanks."""
import sys

import numpy as np
import zelk_core

client = zelk_core.Client()
# Waits until the region exists and a live publisher holds it.
assert client.wait_open(sys.argv[1], timeout=60, live=True), client.last_error
seen = set()
while len(seen) < 60:
    # Sleeps until a newer frame is out, and copies it out of shared memory in
    # the pass that verifies it: the arrays are one whole frame, yours to keep.
    frame = client.wait_for_frame_copy(timeout=5.0)
    if frame is None:
        sys.exit("no new frame for 5 seconds")
    seen.add(frame["__metadata__"]["frame_id"])
    image = np.asarray(frame["image"]["data"]).reshape(480, 640, 3)
    pose = np.asarray(frame["pose"]["data"]).ravel()
    assert (image == int(pose[0]) % 256).all()
client.send_control(zelk_core.TLV_CONTROL_USER, b"thanks")
print("read", len(seen), "frames")
