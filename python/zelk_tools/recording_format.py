"""How a recording keeps a region in an MCAP file, shared by the writer and the
reader.

- One channel per stream, topic = the stream's name, under a schema of its
  own: schema name ``zelk_core.Record``, encoding ``zelk_core.record.v1``, data
  the stream's descriptor as JSON (the keys ``Server.create`` takes, ``extra``
  in hex, plus the names of its dtype and layout and its shape keys).
- Each record of a frame is one message on its stream's channel: a 40-byte
  head (little-endian u64 frame_id, f64 sim_time, u32 elem_count, u32 flags,
  u32 payload_bytes, u32 tlv_count, u32 index of the record in the frame,
  u32 records of the frame) and then the record's bytes exactly.
  ``log_time`` and ``publish_time`` are when the recorder took the frame (ns
  since the epoch); ``sequence`` counts the recorded frames, so the
  messages of one frame share it.
- A record of an image stream of exactly one image's bytes is also a
  ``foxglove.RawImage`` on the channel ``<name>/image``, written just before
  its head; the head then has ``FLAG_DATA_IN_IMAGE`` and no bytes of its own:
  the image's ``data`` are the record's bytes, rows of ``step`` bytes.
- One metadata record ``zelk_core.region`` keeps the region's name and
  capacities, so that a replay creates the same region.
"""

import json
import struct

SCHEMA_NAME = "zelk_core.Record"
ENCODING = "zelk_core.record.v1"
REGION_METADATA = "zelk_core.region"
IMAGE_TOPIC_SUFFIX = "/image"
IMAGE_SCHEMA = "foxglove.RawImage"

HEAD = struct.Struct("<QdIIIIII")
FLAG_DATA_IN_IMAGE = 1

# The keys of a stream as Server.create takes them, with their types.
DESCRIPTOR_KEYS = ("id", "name", "dtype_code", "components", "layout_code", "bytes_per_elem")
REGION_KEYS = ("slots", "reader_slots", "frame_bytes_cap", "control_per_reader")


class RecordingError(Exception):
    """The recording cannot be read on from `offset` (bytes from its start)."""

    def __init__(self, path, offset, reason):
        super().__init__(f"{path}: damaged at offset {offset}: {reason}")
        self.path, self.offset, self.reason = path, offset, reason


def stream_schema(info):
    """The schema data of a stream listed by get_streams_info() (or a stream
    of frames that the directory does not list: id and name only)."""
    doc = {k: info.get(k, 0) for k in DESCRIPTOR_KEYS}
    doc["name"] = info["name"]
    doc["layout_code"] = {"scalar": 0, "vector": 1}.get(
        info.get("layout"), info.get("layout_code", 0)
    )
    doc["extra"] = info.get("extra", b"").hex()
    doc["listed"] = info.get("listed", True)
    for k in ("dtype", "layout", "shape", "encoding", "row_stride"):
        if k in info:
            doc[k] = list(info[k]) if k == "shape" else info[k]
    doc["message"] = (
        "head <QdIIIIII: frame_id sim_time elem_count flags payload_bytes tlv_count"
        " index count; then the record's bytes"
    )
    return json.dumps(doc).encode()


def _u32(doc, key):
    v = doc.get(key)
    if type(v) is not int or not 0 <= v < 2**32:
        raise ValueError(f"the stream's {key} is not a 32-bit unsigned int")
    return v


def stream_from_schema(data):
    """The stream dict (create()'s keys, extra as bytes, "listed", and the
    shape and encoding it was listed with) of schema data; ValueError when it
    is not one."""
    doc = json.loads(data)
    if not isinstance(doc, dict) or not isinstance(doc.get("name"), str):
        raise ValueError("the stream schema has no name")
    stream = {k: _u32(doc, k) for k in DESCRIPTOR_KEYS if k != "name"}
    stream["name"] = doc["name"]
    extra = doc.get("extra", "")
    if not isinstance(extra, str):
        raise ValueError("the stream's extra is not hex")
    stream["extra"] = bytes.fromhex(extra)
    stream["listed"] = doc.get("listed", True) is True
    if isinstance(doc.get("shape"), list):  # for summaries; the extra bytes hold it
        stream["shape"] = tuple(doc["shape"])
        stream["encoding"] = doc.get("encoding")
    return stream


def region_metadata(name, header):
    return {"name": name, **{k: str(header[k]) for k in REGION_KEYS}}


def region_from_metadata(data):
    """The region's name and capacities; ValueError when they are not numbers."""
    region = {"name": data.get("name", "")}
    for k in REGION_KEYS:
        v = data.get(k, "")
        if not v.isdigit() or int(v) >= 2**32:
            raise ValueError(f"the region's {k} is not a 32-bit unsigned int")
        region[k] = int(v)
    return region


def create_args(stream):
    """The dict Server.create takes for a stream of the recording."""
    args = {k: stream[k] for k in DESCRIPTOR_KEYS}
    if stream["extra"]:
        args["extra"] = stream["extra"]
    return args
