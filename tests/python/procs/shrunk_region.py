"""Sets up every role on a region, waits until the test process has truncated
the object, then runs one operation and prints its results as JSON.

usage: shrunk_region.py NAME OPERATION
"""

import json
import sys

import zelk_core

name, operation = sys.argv[1:3]
server = zelk_core.Server()
assert server.create(
    name,
    frame_bytes_cap=256 * 1024,
    streams=[{"id": 1, "name": "s", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}],
)
client = zelk_core.Client()
assert client.open(name)
frame = server.begin_frame()
assert server.append_stream(frame, 1, b"\x07" * 200_000, 200_000)
assert server.publish_frame(frame, 1.0)
view = client.get_latest_frame()["s"]["data"]
inspector = zelk_core.Inspector()
assert inspector.open(name)

print("ready", flush=True)
sys.stdin.readline()  # the object has been truncated by now

if operation == "get_latest_frame":
    out = [client.get_latest_frame(), client.is_open(), client.get_latest_frame()]
elif operation == "inspect":
    out = [inspector.inspect(), inspector.get_readers_info(), inspector.get_header_info()]
elif operation == "publish":
    frame = server.begin_frame()
    out = [
        server.append_stream(frame, 1, b"\x01" * 100_000, 1),
        server.publish_frame(frame, 2.0),
        server.get_header_info(),
    ]
elif operation == "send_control":
    out = [client.send_control(0x3000, b"m" * 3000), client.is_open()]
elif operation == "poll":
    out = [server.poll_control(), server.snapshot_readers(), server.get_header_info()]
elif operation == "client_reports":
    out = [client.refresh_static(), client.is_open(), client.get_header_info()]
elif operation == "wait_for_frame":
    out = [client.wait_for_frame(5), client.is_open(), client.wait_for_frame(0)]
elif operation == "latest_frame_id":
    out = [client.latest_frame_id(), client.is_open()]
elif operation == "view":
    out = [view[-1], view[:4].hex()]  # a view handed out before the object shrank
else:
    raise SystemExit("unknown operation " + operation)
print(json.dumps(out), flush=True)
