"""The frames the stress publisher sends: every byte derives from frame_id."""

import struct

PATTERN = bytes(i % 251 for i in range(64 * 1024 + 256))
IMAGE, POSE, ODD, ACKS = 1, 2, 3, 4
STREAMS = [
    {"id": IMAGE, "name": "image", "dtype_code": 3, "components": 3, "bytes_per_elem": 3},
    {"id": POSE, "name": "pose", "dtype_code": 13, "components": 7, "bytes_per_elem": 56},
    {"id": ODD, "name": "odd", "dtype_code": 3, "components": 1, "bytes_per_elem": 1},
    {"id": ACKS, "name": "acks", "dtype_code": 3, "components": 1, "bytes_per_elem": 1},
]
FRAME_BYTES_CAP = 48 * 1024


def frame_records(frame_id: int) -> dict:
    """name -> (stream id, data) for the frame published with this id."""
    n = 20_000 + (frame_id * 7919) % 20_000
    start = frame_id % 251
    image = struct.pack("<Q", frame_id) + PATTERN[start : start + n - 8]
    pose = struct.pack("<7d", *(frame_id + k / 8 for k in range(7)))
    out = {"image": (IMAGE, image), "pose": (POSE, pose)}
    if frame_id % 3 == 0:
        out["odd"] = (ODD, PATTERN[: frame_id % 100])
    return out
