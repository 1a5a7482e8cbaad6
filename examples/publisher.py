"""Publishes a 640x480 RGB image and a pose vector 30 times a second for 5 s."""
import sys
import time

import numpy as np
import zelk_core

server = zelk_core.Server()
streams = [{"id": 1, "name": "image", "dtype_code": zelk_core.DT_U8, "components": 3,
            "bytes_per_elem": 3, "layout_code": zelk_core.LAYOUT_AOS_VECTOR},
           {"id": 2, "name": "pose", "dtype_code": zelk_core.DT_F64, "components": 7,
            "bytes_per_elem": 56}]
assert server.create(sys.argv[1], frame_bytes_cap=1 << 20, streams=streams)
image = np.zeros((480, 640, 3), dtype=np.uint8)
for i in range(150):
    image[:] = i % 256
    frame = server.begin_frame()
    server.append_stream(frame, 1, image.tobytes(), 480 * 640)
    server.append_stream(frame, 2, np.array([i, 0, 0, 0, 0, 0, 1.0]).tobytes(), 1)
    server.publish_frame(frame, time.monotonic())
    for message in server.poll_control():
        print("control", message["type"], message["data"])
    time.sleep(1 / 30)
server.destroy()
