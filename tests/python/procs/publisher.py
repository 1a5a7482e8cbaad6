"""A publisher process for the lifecycle tests.

    publisher.py NAME TAG [--unlink-first] [--frame-bytes-cap N] [--fork-child]

Creates NAME and prints "created" (or "refused: <reason>" and exits 2), then
publishes one frame every 10 ms until killed: stream 1 carries TAG and the
frame's counter.  --unlink-first removes the name before creating, as a
publisher that starts afresh does.  --fork-child leaves a child process
behind that holds every descriptor and sleeps, prints its pid after
"created" and exits at once.
"""

import argparse
import os
import struct
import sys
import time

import zelk_core

parser = argparse.ArgumentParser()
parser.add_argument("name")
parser.add_argument("tag")
parser.add_argument("--unlink-first", action="store_true")
parser.add_argument("--frame-bytes-cap", type=int, default=65536)
parser.add_argument("--fork-child", action="store_true")
args = parser.parse_args()

if args.unlink_first:
    try:
        os.unlink("/dev/shm/" + args.name)
    except FileNotFoundError:
        pass
server = zelk_core.Server()
STREAMS = [{"id": 1, "name": "s", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
if not server.create(args.name, frame_bytes_cap=args.frame_bytes_cap, streams=STREAMS):
    print("refused:", server.last_error, flush=True)
    sys.exit(2)
if args.fork_child:
    forked = os.pipe()
    child = os.fork()
    if child == 0:
        os.write(forked[1], b"x")  # the child is past fork(), its handlers run
        time.sleep(60)
        os._exit(0)
    os.read(forked[0], 1)
    print("created", child, flush=True)
    os._exit(0)
print("created", flush=True)
counter = 0
while True:
    counter += 1
    frame = server.begin_frame()
    server.append_stream(frame, 1, args.tag.encode() + struct.pack("<Q", counter), 1)
    server.publish_frame(frame, float(counter))
    time.sleep(0.01)
