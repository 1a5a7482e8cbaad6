"""Publishes a 640x480 RGB image and a pose vector 30 times a second for 5 s."""
import sys
import time

import numpy as np
import zelk_core

server = zelk_core.Server()
streams = [{"id": 1, "name": "image", "dtype_code": zelk_core.DT_U8, "components": 3,
            "bytes_per_elem": 3, "layout_code": zelk_core.LAYOUT_AOS_VECTOR},
           {"id": 2, "name": "pose", "dtype_code": zelk_core.DT_F64, "components": 7,
            "bytes_per_elem": 56, "layout_code": zelk_core.LAYOUT_AOS_VECTOR}]
assert server.create(sys.argv[1], frame_bytes_cap=1 << 20, streams=streams)
for i in range(150):
    frame = server.begin_frame()
    # The image is drawn straight into shared memory: no copy at all.
    image = np.asarray(server.loan_stream(frame, 1, 480 * 640 * 3, 480 * 640))
    image.reshape(480, 640, 3)[:] = i % 256
    # Any numpy array goes in with one copy, checksummed as it is copied.
    server.append_buffer(frame, 2, np.array([i, 0, 0, 0, 0, 0, 1.0]), 1)
    server.publish_frame(frame, time.monotonic())
    for message in server.poll_control():
        print("control", message["type"], message["data"])
    time.sleep(1 / 30)
server.destroy()
