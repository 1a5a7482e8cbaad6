"""Takes `copies` owned copies of the frames of flat_out_publisher.py, pausing
at random between calls, checks that each holds one frame_id in every word,
and prints its counts as JSON."""

import json
import random
import sys
import time

import numpy as np

import zelk_core

name, mode, form, copies, threads = (
    sys.argv[1],
    sys.argv[2],
    sys.argv[3],
    int(sys.argv[4]),
    int(sys.argv[5]),
)
zelk_core.set_checksum_threads(threads)
c = zelk_core.Client()
assert c.wait_open(name, 30)
c.set_verification(mode)
rng = random.Random(hash((mode, form)))
out = None
got = errors = views_writable = 0
deadline = time.monotonic() + 60
while got < copies and time.monotonic() < deadline:
    if form == "out" and out is None:
        fr = c.copy_latest_frame()
        if fr is None:
            continue
        out = {"ids": np.empty_like(np.asarray(fr["ids"]["data"]))}
    if form == "wait":
        fr = c.wait_for_frame_copy(timeout=5, out=out)
    else:
        fr = c.copy_latest_frame(out=out)
    if fr is None:
        continue
    words = np.asarray(fr["ids"]["data"])
    frame_id = fr["__metadata__"]["frame_id"]
    got += 1
    if not (words == frame_id).all() or fr["__metadata__"]["sim_time"] != float(frame_id):
        errors += 1
    if rng.random() < 0.3:
        time.sleep(rng.random() * 0.002)  # descheduled between calls
    elif rng.random() < 0.3:
        view = c.get_latest_frame()
        if view is not None and not view["ids"]["data"].readonly:
            views_writable += 1
print(json.dumps({"copies": got, "errors": errors, "views_writable": views_writable}), flush=True)
