"""Reads 60 new frames from a publisher, checks them and says thanks."""
import sys

import numpy as np
import zelk_core

client = zelk_core.Client()
assert client.wait_open(sys.argv[1], timeout=60), client.last_error  # waits for the publisher
seen = set()
while len(seen) < 60:
    frame = client.wait_for_frame(timeout=5.0)  # sleeps until a newer frame is out
    if frame is None:
        sys.exit("no new frame for 5 seconds")
    seen.add(frame["__metadata__"]["frame_id"])
    # Copy what must outlive the next few publications: the views are live.
    image = np.frombuffer(frame["image"]["data"], np.uint8).reshape(480, 640, 3).copy()
    pose = np.frombuffer(frame["pose"]["data"], np.float64).copy()
    assert (image == int(pose[0]) % 256).all()
client.send_control(zelk_core.TLV_CONTROL_USER, b"thanks")
print("read", len(seen), "frames")
