"""What the viewer reads from the frames of one region: thumbnails of its
image streams and the latest values of its small numeric streams.

It reads as a consumer that never waits and never sends anything, a few
times a second: the publisher neither waits for it nor wakes it.  It copies
out only what it shows and then checks that the publisher has not come
round to the frame's slot meanwhile; a frame that fails the checksum or that
check shows nothing new (the previous thumbnails stay)."""

import base64
import math

import numpy as np

import zelk_core

from . import images

MOST_VALUES = 16  # a stream of at most this many numbers is shown as its values
THUMB_WIDTH = 320
DTYPES = {
    n: np.dtype(n)
    for n in (
        "bool int8 uint8 int16 uint16 int32 uint32 int64 uint64 float16 float32 float64"
    ).split()
}


def values(stream: dict, record: memoryview) -> list | None:
    """The numbers of a small numeric stream's record, or None for another stream."""
    dtype = DTYPES.get(stream["dtype"])
    if dtype is None or stream.get("encoding") or len(record) > MOST_VALUES * dtype.itemsize:
        return None
    if len(record) % dtype.itemsize:
        return None
    numbers = np.frombuffer(bytes(record), dtype).tolist()
    return [v if not isinstance(v, float) or math.isfinite(v) else str(v) for v in numbers]


def copy_out(stream: dict, record: memoryview):
    """What is shown of a record, copied out of shared memory: downscaled
    pixels, a list of numbers, or None for a stream that shows nothing."""
    image = images.pixels(stream, record, THUMB_WIDTH)
    return image if image is not None else values(stream, record)


def show(stream: dict, copied) -> dict:
    """The page's item for what copy_out() took: a JPEG or the values."""
    if isinstance(copied, list):
        return {"values": copied}
    jpeg, span = images.to_jpeg(stream["encoding"], copied)
    return {
        "jpeg": base64.b64encode(jpeg).decode(),
        "width": copied.shape[1],
        "height": copied.shape[0],
        "range": span,
    }


class FrameReader:
    """The consumer of one region; open() again follows a region created anew."""

    def __init__(self, name: str):
        self.name = name
        self.client = zelk_core.Client()
        self.session_id = None
        self.last_frame_id = 0

    def close(self) -> None:
        self.client.close()
        self.session_id = None

    def _attach(self, session_id: int) -> bool:
        if self.client.is_open() and self.session_id == session_id:
            return True
        self.client.close()
        self.session_id = session_id if self.client.open(self.name) else None
        self.last_frame_id = 0
        return self.session_id is not None

    def read(self, session_id: int) -> dict | None:
        """The streams shown from the latest frame, by stream id, or None when
        there is no new intact frame."""
        if not self._attach(session_id) or self.client.latest_frame_id() == self.last_frame_id:
            return None
        frame = self.client.get_latest_frame()
        if frame is None:
            return None
        frame_id = frame["__metadata__"]["frame_id"]
        copied = {}
        for stream in self.client.get_streams_info():
            record = frame.get(stream["name"])
            if record is not None:
                copied[stream["id"]] = (stream, copy_out(stream, record["data"]))
        if not self._intact(frame_id):
            return None
        self.last_frame_id = frame_id
        shown = {str(i): show(s, c) for i, (s, c) in copied.items() if c is not None}
        meta = frame["__metadata__"]
        return {"frame_id": frame_id, "sim_time": meta["sim_time"], "streams": shown}

    def _intact(self, frame_id: int) -> bool:
        """Whether the frame's slot can not have been begun again yet: the
        publisher reuses it when it begins the frame `slots` after it, so
        at most slots - 2 newer frames may have been published."""
        slots = self.client.get_header_info().get("slots", 0)
        return self.client.latest_frame_id() - frame_id <= slots - 2
