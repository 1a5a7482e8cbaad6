"""Both ends of a bridged region, as processes of their own.

    bridge_peer.py publish NAME   publishes frames whose every byte derives from
                                  a counter; SIGUSR1 creates the region again
                                  with the other layout, in place; SIGUSR2 does
                                  so after removing the name (another object)
    bridge_peer.py consume NAME TAG
                                  reads frames, checks each against the
                                  publisher's rule, sends control messages

Each runs until SIGTERM (or two minutes) and then prints one JSON line.
"""

import json
import os
import signal
import struct
import sys
import time

import zelk_core

PATTERN = bytes((i * 7) % 253 for i in range(90_000))
MAX_SECONDS = 120

# Two layouts: the stream lists and capacities differ, so the receiving side
# has to create its region anew to follow a change.
LAYOUTS = {
    "a": dict(
        slots=3,
        frame_bytes_cap=16 * 1024,
        control_per_reader=1024,
        streams=[
            {"id": 1, "name": "count", "dtype_code": 9, "components": 1, "bytes_per_elem": 8},
            {"id": 2, "name": "blob", "dtype_code": 3, "components": 1, "bytes_per_elem": 1},
        ],
    ),
    "b": dict(
        slots=5,
        frame_bytes_cap=96 * 1024,
        control_per_reader=2048,
        streams=[
            {"id": 1, "name": "count", "dtype_code": 9, "components": 1, "bytes_per_elem": 8},
            {
                "id": 3,
                "name": "wide",
                "dtype_code": 3,
                "components": 4,
                "bytes_per_elem": 4,
                "layout_code": 1,
                "extra": b"\x01\xff",
            },
            {"id": 4, "name": "tag", "dtype_code": 7, "components": 1, "bytes_per_elem": 4},
        ],
    ),
}


def frame_streams(layout: str, k: int) -> dict:
    """name -> (stream id, data, elem_count) of frame k in a layout."""
    count = struct.pack("<Q", k)
    if layout == "a":
        n = 1000 + (k * 37) % 9000
        blob = PATTERN[k % 251 : k % 251 + n]
        return {"count": (1, count, 1), "blob": (2, blob, n)}
    n = 4 * (5000 + (k * 53) % 15000)
    return {
        "count": (1, count, 1),
        "wide": (3, PATTERN[k % 241 : k % 241 + n], n // 4),
        "tag": (4, struct.pack("<I", k ^ 0xA5A5), 1),
    }


def sim_time(k: int) -> float:
    return 0.25 + k / 1024


stop = False


def on_term(*_):
    global stop
    stop = True


def publish(name: str) -> None:
    layout = "a"
    recreate = None

    def on_usr(signum, _frame):
        nonlocal recreate
        recreate = signum

    signal.signal(signal.SIGUSR1, on_usr)
    signal.signal(signal.SIGUSR2, on_usr)
    server = zelk_core.Server()
    assert server.create(name, **LAYOUTS[layout])
    print("ready", flush=True)
    control: dict = {}
    k = 0
    end = time.monotonic() + MAX_SECONDS
    while not stop and time.monotonic() < end:
        if recreate is not None:
            if recreate == signal.SIGUSR2:
                server.destroy()
                os.unlink("/dev/shm/" + name.lstrip("/"))
            recreate = None
            layout = "b"
            assert server.create(name, **LAYOUTS[layout])
        k += 1
        frame = server.begin_frame()
        for sid, data, elems in frame_streams(layout, k).values():
            assert server.append_stream(frame, sid, data, elems)
        assert server.publish_frame(frame, sim_time(k))
        for m in server.poll_control(64):
            tag = m["data"].split(b":")[0].decode()
            control[tag] = control.get(tag, 0) + 1
        time.sleep(0.002)
    print(json.dumps({"published": k, "control": control}), flush=True)


def consume(name: str, tag: str) -> None:
    client = zelk_core.Client()
    result = {"good": 0, "bad": [], "ks": [], "layouts": [], "reopens": 0, "control_sent": 0}
    session = None
    last_id = None
    next_check = next_control = 0.0
    end = time.monotonic() + MAX_SECONDS
    while not stop and time.monotonic() < end:
        now = time.monotonic()
        if not client.is_open():
            if client.open(name) and client.get_streams_info():
                session = client.get_header_info()["session_id"]
            else:
                client.close()
                time.sleep(0.02)
                continue
        if now >= next_check:
            next_check = now + 0.05
            # The receiving side re-created its region for another layout.
            if client.get_header_info().get("session_id") != session:
                result["reopens"] += 1
                client.close()
                continue
        if now >= next_control:
            next_control = now + 0.02
            if client.send_control(0x3000, f"{tag}:{result['control_sent']}".encode()):
                result["control_sent"] += 1
        # An owned copy proven whole: bytes copied out of a live view after
        # the read could mix two frames once the slot is rewritten.
        frame = client.copy_latest_frame()
        if frame is None or frame["__metadata__"]["frame_id"] == last_id:
            time.sleep(0.001)
            continue
        last_id = frame["__metadata__"]["frame_id"]
        names = sorted(k for k in frame if k != "__metadata__")
        layout = "a" if "blob" in names else "b"
        k = struct.unpack("<Q", bytes(frame["count"]["data"]))[0]
        got = {n: (bytes(frame[n]["data"]), frame[n]["elem_count"]) for n in names}
        want = {n: (data, elems) for n, (_, data, elems) in frame_streams(layout, k).items()}
        if got == want and frame["__metadata__"]["sim_time"] == sim_time(k):
            result["good"] += 1
            result["ks"].append(k)
            if layout not in result["layouts"]:
                result["layouts"].append(layout)
        else:
            result["bad"].append(k)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_term)
    if sys.argv[1] == "publish":
        publish(sys.argv[2])
    else:
        consume(sys.argv[2], sys.argv[3])
