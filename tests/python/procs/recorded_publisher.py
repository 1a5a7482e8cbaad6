"""A publisher for the recording tests: every dtype in both layouts, shaped
streams and images, and a record the directory does not list, each filled
from a seed so that a test can tell what any frame held.

    recorded_publisher.py NAME FRAMES INTERVAL_S [IMAGE_HEIGHT]

waits for one consumer, publishes FRAMES frames (0: until killed) and then
stays a second so that the last frame can be read.
"""

import sys
import time

import numpy as np

import zelk_core

DTYPES = [
    (zelk_core.DT_BOOL, np.bool_),
    (zelk_core.DT_I8, np.int8),
    (zelk_core.DT_U8, np.uint8),
    (zelk_core.DT_I16, np.int16),
    (zelk_core.DT_U16, np.uint16),
    (zelk_core.DT_I32, np.int32),
    (zelk_core.DT_U32, np.uint32),
    (zelk_core.DT_I64, np.int64),
    (zelk_core.DT_U64, np.uint64),
    (zelk_core.DT_F16, np.float16),
    (zelk_core.DT_BF16, np.uint16),
    (zelk_core.DT_F32, np.float32),
    (zelk_core.DT_F64, np.float64),
]
UNLISTED = 999
ELEMS = 5


def streams(image_height=24):
    """(stream dict, numpy dtype, elem_count, typed shape) of every stream."""
    out = []
    for code, dtype in DTYPES:
        size = np.dtype(dtype).itemsize
        for layout in (zelk_core.LAYOUT_SOA_SCALAR, zelk_core.LAYOUT_AOS_VECTOR):
            for comps in (1, 3):
                sid = 100 * code + 10 * layout + comps
                s = dict(id=sid, name=f"s{sid}", dtype_code=code, components=comps)
                s.update(bytes_per_elem=comps * size, layout_code=layout)
                vector = layout == zelk_core.LAYOUT_AOS_VECTOR
                shape = (ELEMS, comps) if vector else (ELEMS,) if comps == 1 else (comps, ELEMS)
                out.append((s, dtype, ELEMS, shape))
        s = dict(id=10 * code, name=f"shaped{code}", dtype_code=code, components=1)
        out.append((dict(s, bytes_per_elem=size, shape=(2, 3, 2)), dtype, 12, (2, 3, 2)))
    h = image_height
    for sid, enc, dtype, code, shape, stride in [
        (2001, "rgb8", np.uint8, zelk_core.DT_U8, (h, 2 * h, 3), None),
        (2002, "bgra8", np.uint8, zelk_core.DT_U8, (h, 8, 4), None),
        (2003, "mono16", np.uint16, zelk_core.DT_U16, (h, 10), 32),
        (2004, "32FC1", np.float32, zelk_core.DT_F32, (h, 6), None),
    ]:
        s = dict(id=sid, name=f"image_{enc}", dtype_code=code, components=1, layout_code=1)
        s.update(bytes_per_elem=np.dtype(dtype).itemsize, shape=shape, encoding=enc)
        if stride:
            s["row_stride"] = stride
        out.append((s, dtype, int(np.prod(shape)), shape))
    return out


def record_bytes(stream, dtype, elem_count, shape, i):
    """The bytes of stream's record in frame i (padding of strided rows included)."""
    if "shape" in stream:
        row = int(np.prod(shape[1:])) * np.dtype(dtype).itemsize
        size = shape[0] * stream.get("row_stride", row)
    else:
        size = elem_count * stream["bytes_per_elem"]
    raw = np.random.default_rng([stream["id"], i]).integers(0, 256, size=size, dtype=np.uint8)
    if dtype is np.bool_:
        raw %= 2
    return raw.tobytes()


def unlisted_bytes(i):
    return bytes([i % 256]) * 7


def sim_time(i):
    return i / 7 + 1e-9 * i


def publish_all(name, frames, interval, image_height):
    table = streams(image_height)
    server = zelk_core.Server()
    assert server.create(
        name,
        slots=4,
        frame_bytes_cap=1 << 22,
        static_bytes_cap=1 << 16,
        streams=[s for s, *_ in table],
    ), server.last_error
    while server.get_header_info()["readers_connected"] < 1:
        time.sleep(0.005)
    i = 0
    while frames == 0 or i < frames:
        f = server.begin_frame()
        for s, dtype, count, shape in table:
            assert server.append_buffer(f, s["id"], record_bytes(s, dtype, count, shape, i), count)
        assert server.append_buffer(f, UNLISTED, unlisted_bytes(i), 7)
        assert server.publish_frame(f, sim_time(i))
        i += 1
        time.sleep(interval)
    time.sleep(1.0)


if __name__ == "__main__":
    height = int(sys.argv[4]) if len(sys.argv) > 4 else 24
    publish_all(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), height)
