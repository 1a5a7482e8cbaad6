"""Publishes a known synthetic picture in each image encoding the viewer
shows, and a small numeric stream, at RATE frames per second until its
standard input closes (or, with a count, for FRAMES frames and then waits).

    image_publisher.py NAME RATE [WIDTH HEIGHT [FRAMES]]

The picture (see picture()) has four flat quadrants; the mono16 stream holds
a left-to-right ramp over 1000..5000; the numeric stream "pose" holds the
frame number and two constants as float64."""

import sys
import threading
import time

import numpy as np

import zelk_core

QUADRANTS = [(230, 30, 30), (30, 200, 40), (40, 60, 220), (240, 240, 240)]  # TL TR BL BR


def picture(height: int, width: int) -> np.ndarray:
    a = np.empty((height, width, 3), np.uint8)
    h, w = height // 2, width // 2
    a[:h, :w], a[:h, w:], a[h:, :w], a[h:, w:] = QUADRANTS
    return a


def streams(height: int, width: int) -> list[dict]:
    def image(sid, name, code, bpe, shape, encoding):
        return dict(
            id=sid,
            name=name,
            dtype_code=code,
            components=1,
            bytes_per_elem=bpe,
            shape=shape,
            encoding=encoding,
        )

    u8, u16 = zelk_core.DT_U8, zelk_core.DT_U16
    return [
        image(1, "rgb", u8, 1, (height, width, 3), "rgb8"),
        image(2, "bgr", u8, 1, (height, width, 3), "bgr8"),
        image(3, "gray", u8, 1, (height, width), "mono8"),
        image(4, "depth", u16, 2, (height, width), "mono16"),
        dict(id=5, name="pose", dtype_code=zelk_core.DT_F64, components=1, bytes_per_elem=8),
    ]


def records(height: int, width: int) -> dict[int, np.ndarray]:
    rgb = picture(height, width)
    ramp = np.linspace(1000, 5000, width).astype(np.uint16)
    return {
        1: rgb,
        2: np.ascontiguousarray(rgb[:, :, ::-1]),
        3: rgb[:, :, 1].copy(),
        4: np.ascontiguousarray(np.broadcast_to(ramp, (height, width))),
    }


def main() -> None:
    name, rate = sys.argv[1], float(sys.argv[2])
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (64, 48)
    frames = int(sys.argv[5]) if len(sys.argv) > 5 else None
    data = records(height, width)
    size = sum(a.nbytes for a in data.values()) + 4096
    s = zelk_core.Server()
    assert s.create(name, frame_bytes_cap=size, streams=streams(height, width)), s.last_error
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print("ready", flush=True)
    start, n = time.monotonic(), 0
    while not stop.is_set() and (frames is None or n < frames):
        n += 1
        f = s.begin_frame()
        for sid, a in data.items():
            assert s.append_buffer(f, sid, a, a.size)
        assert s.append_buffer(f, 5, np.array([n, 1.5, -2.0]), 3)
        assert s.publish_frame(f, n / rate)
        delay = start + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print("published", n, flush=True)
    stop.wait()


if __name__ == "__main__":
    main()
