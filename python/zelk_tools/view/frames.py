"""What the viewer reads from the frames of one region: thumbnails of its
image streams and the latest values of its small numeric streams.

It reads as a consumer that never waits and never sends anything, a few
times a second: the publisher neither waits for it nor wakes it.  Each read
is an owned copy that the module proves to be exactly one publication; a
frame that cannot be proven whole shows nothing new (the previous
thumbnails stay)."""

import base64
import math

import numpy as np

import zelk_core

from . import images

MOST_VALUES = 16  # a stream of at most this many numbers is shown as its values
THUMB_WIDTH = 320


def values(stream: dict, array: np.ndarray) -> list | None:
    """The numbers of a small numeric stream's record, or None for another stream."""
    if stream.get("encoding") or array.size > MOST_VALUES or array.dtype.kind not in "biuf":
        return None
    if stream["dtype"] == "bfloat16":  # its raw 16 bits: the top half of a float32
        array = (array.astype(np.uint32) << 16).view(np.float32)
    numbers = array.ravel().tolist()
    return [v if not isinstance(v, float) or math.isfinite(v) else str(v) for v in numbers]


def show(stream: dict, array: np.ndarray) -> dict | None:
    """The page's item for one record: a JPEG, the values, or None."""
    image = images.pixels(stream, array, THUMB_WIDTH)
    if image is not None:
        jpeg, span = images.to_jpeg(stream["encoding"], image)
        return {
            "jpeg": base64.b64encode(jpeg).decode(),
            "width": image.shape[1],
            "height": image.shape[0],
            "range": span,
        }
    numbers = values(stream, array)
    return None if numbers is None else {"values": numbers}


class FrameReader:
    """The consumer of one region; it opens the name again when the region
    there is another one (another session)."""

    def __init__(self, name: str):
        self.name = name
        self.client = zelk_core.Client()
        self.session_id = None
        self.last_frame_id = 0

    def close(self) -> None:
        self.client.close()
        self.session_id = None

    def _attach(self, session_id) -> bool:
        if self.client.is_open() and self.session_id == session_id:
            return True
        self.client.close()
        self.session_id = session_id if self.client.open(self.name) else None
        self.last_frame_id = 0
        return self.session_id is not None

    def read(self, session_id) -> dict | None:
        """The streams shown from the latest frame, by stream id, or None when
        there is no new frame proven whole."""
        if not self._attach(session_id) or self.client.latest_frame_id() == self.last_frame_id:
            return None
        frame = self.client.copy_latest_frame()
        if frame is None:
            return None
        meta = frame["__metadata__"]
        self.last_frame_id = meta["frame_id"]
        shown = {}
        for stream in self.client.get_streams_info():
            record = frame.get(stream["name"])
            item = record and show(stream, np.asarray(record["data"]))
            if item:
                shown[str(stream["id"])] = item
        return {"frame_id": meta["frame_id"], "sim_time": meta["sim_time"], "streams": shown}
