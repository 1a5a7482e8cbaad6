"""The curves of one region over the last minutes: frames per second, the
age of the latest frame and each consumer's lag, one point per look."""

import collections


class History:
    """Points of one region, the oldest dropped past `keep` points.

    The frame rate is the growth of frame_seq between two looks at the same
    session.  The latest frame's age is the time since a look first saw the
    current frame_seq: a live stream shows 0, a stalled one grows by the
    interval between looks."""

    def __init__(self, keep: int):
        self.points: collections.deque = collections.deque(maxlen=keep)
        self._last = None  # (session_id, frame_seq, seconds) of the previous look
        self._seen = None  # (session_id, frame_seq, seconds) when frame_seq last changed

    def add(self, seconds: float, report: dict) -> dict:
        """Adds the point of a report read at `seconds` (wall clock) and returns it."""
        header = report["header"]
        now = (header["session_id"], header["frame_seq"], seconds)
        fps = None
        if self._last and self._last[0] == now[0] and now[1] >= self._last[1] > 0:
            if seconds > self._last[2]:
                fps = (now[1] - self._last[1]) / (seconds - self._last[2])
        if self._seen is None or self._seen[:2] != now[:2]:
            self._seen = now
        self._last = now
        point = {
            "t": seconds,
            "fps": fps,
            "age": seconds - self._seen[2] if now[1] else None,
            "lags": {str(c["reader_id"]): c["lag"] for c in report["consumers"]},
        }
        self.points.append(point)
        return point

    def gone(self, seconds: float) -> dict:
        """Adds the point of a look that found the region gone."""
        self._last = None
        point = {"t": seconds, "fps": None, "age": None, "lags": {}}
        self.points.append(point)
        return point
