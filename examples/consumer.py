"""Reads 60 new frames from a publisher, checks them and says thanks."""
import sys
import time

import numpy as np
import zelk_core

client = zelk_core.Client()
assert client.wait_open(sys.argv[1], timeout=60), client.last_error  # waits for the publisher
seen = set()
while len(seen) < 60:
    frame = client.get_latest_arrays()
    if frame is None or frame["__metadata__"]["frame_id"] in seen:
        time.sleep(0.001)
        continue
    seen.add(frame["__metadata__"]["frame_id"])
    # Typed, read-only arrays over shared memory.  Copy what must outlive the
    # next few publications: the views are live.
    image = np.asarray(frame["image"]["data"]).reshape(480, 640, 3).copy()
    pose = np.asarray(frame["pose"]["data"])[0].copy()
    assert (image == int(pose[0]) % 256).all()
client.send_control(zelk_core.TLV_CONTROL_USER, b"thanks")
print("read", len(seen), "frames")
