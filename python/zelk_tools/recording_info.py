"""The summary of a recording that `zelk-record --info FILE` prints."""

import sys

import zelk_core

from .recording import Recording, RecordingError


def summarise(path):
    """The region, streams, frames, duration, rate and bytes of a recording;
    RecordingError when it cannot be read to its end."""
    rec = Recording(path)
    frames, data_bytes, first, last = 0, 0, None, None
    per_stream = {}
    for frame in rec.recorded_frames():
        frames += 1
        first = frame.log_time if first is None else first
        last = frame.log_time
        for stream, data, _ in frame.records:
            per_stream[stream["name"]] = per_stream.get(stream["name"], 0) + 1
            data_bytes += len(data)
    duration = 0.0 if first is None else (last - first) / 1e9
    return {
        "region": rec.region,
        "streams": rec.streams,
        "records": per_stream,
        "frames": frames,
        "duration": duration,
        "rate": (frames - 1) / duration if duration > 0 else 0.0,
        "bytes": data_bytes,
        "cut_at": rec.cut_at,
    }


def _stream_line(stream, count):
    dtype = zelk_core.dtype_to_string(stream["dtype_code"])
    layout = zelk_core.layout_to_string(stream["layout_code"])
    line = (
        f"  {stream['name']}  id {stream['id']}  {dtype} x{stream['components']} {layout}"
        f"  {count} records"
    )
    if "shape" in stream:
        line += f"  shape {tuple(stream['shape'])}"
        if stream.get("encoding"):
            line += f" {stream['encoding']}"
    if not stream["listed"]:
        line += "  (not in the directory)"
    return line


def print_info(path, prog):
    try:
        s = summarise(path)
    except RecordingError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    r = s["region"]
    print(
        f"recording of /{r['name'].lstrip('/')}: slots {r['slots']}, "
        f"frame_bytes_cap {r['frame_bytes_cap']}, reader_slots {r['reader_slots']}, "
        f"control_per_reader {r['control_per_reader']}"
    )
    print(
        f"frames {s['frames']}  duration {s['duration']:.3f} s  rate {s['rate']:.2f} Hz  "
        f"data {s['bytes'] / 1e6:.1f} MB"
    )
    print(f"streams: {len(s['streams'])}")
    for stream in s["streams"]:
        print(_stream_line(stream, s["records"].get(stream["name"], 0)))
    if s["cut_at"] is not None:
        print(
            f"cut short at offset {s['cut_at']}: the recorder did not finish the file; "
            "the frames before it are read"
        )
    return 0
