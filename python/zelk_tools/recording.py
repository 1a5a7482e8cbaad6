"""Reading a recording: its region, its streams and its frames, as the same
dicts and typed arrays that reads of the live region return.

    from zelk_tools.recording import Recording
    rec = Recording("run.mcap")
    for frame in rec.frames():          # typed like Client.get_latest_arrays()
        image = np.asarray(frame["image"]["data"])

A recording cut short (its recorder was killed) is read up to its last whole
frame in a finished chunk; `cut_at` then gives the offset where it ends.  A
damaged or hostile file raises RecordingError, naming the offset of the
record that could not be read, once the frames before it are read.
"""

import os

import numpy as np
from foxglove_schemas_protobuf.RawImage_pb2 import RawImage
from google.protobuf.message import DecodeError
from mcap.records import Channel, Chunk, DataEnd, Message, Metadata, Schema
from mcap.stream_reader import StreamReader, breakup_chunk

import zelk_core

from . import recording_format as fmt
from .recording_format import RecordingError

# No chunk of a recording holds more than this once decompressed.
MAX_CHUNK_BYTES = 1 << 32

# What the bytes of a damaged record make the reading of its content raise.
_DAMAGE = (ValueError, KeyError, TypeError, DecodeError)


class _Cut(Exception):
    pass


class _ExactFile:
    """The file for the MCAP reader: a read of more bytes than remain raises
    _Cut instead of returning fewer, and never allocates more than the file
    holds."""

    def __init__(self, f):
        self._f = f
        self.size = os.fstat(f.fileno()).st_size
        self.pos = 0

    def read(self, n=-1):
        if n < 0 or n > self.size - self.pos:
            raise _Cut()
        data = self._f.read(n)
        if len(data) != n:
            raise _Cut()
        self.pos += n
        return data


class RecordedFrame:
    """One frame: when it was recorded (ns since the epoch), its metadata
    (frame_id, sim_time, payload_bytes, tlv_count) and its records, each
    (stream, bytes, elem_count) in the frame's order."""

    def __init__(self, log_time, meta, records):
        self.log_time, self.meta, self.records = log_time, meta, records


class Recording:
    """A recording in an MCAP file.  `region` (name and capacities) and
    `streams` (create()'s dicts, each with "listed" False for records the
    directory did not list) are known once it is opened."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.region = None
        self.streams = []
        self.cut_at = None
        self._scan_head()

    def frames(self, typed=True):
        """Every frame as a dict like Client.get_latest_arrays() returns
        (typed=False: like get_latest_frame(), the data read-only)."""
        for frame in self.recorded_frames():
            yield frame_dict(frame, typed)

    def recorded_frames(self):
        """Every frame as a RecordedFrame."""
        state = _ReadState(self)
        for offset, record in self._records():
            try:
                frame = state.take(record)
            except _DAMAGE as e:
                raise RecordingError(self.path, offset, e) from None
            if frame is not None:
                yield frame

    def _scan_head(self):
        state = _ReadState(self)
        for offset, record in self._records():
            if isinstance(record, Message):
                break
            try:
                state.take(record)
            except _DAMAGE as e:
                raise RecordingError(self.path, offset, e) from None
        if self.region is None:
            raise RecordingError(self.path, 0, "no region metadata: not a recording of a region")

    def _records(self):
        """(offset, record) of every record of the data section, with the
        records of each chunk; stops at the data's end or where it is cut."""
        try:
            f = open(self.path, "rb")
        except OSError as e:
            raise RecordingError(self.path, 0, e.strerror) from None
        with f:
            exact = _ExactFile(f)
            reader = StreamReader(exact, emit_chunks=True)
            start = 0
            records = reader.records
            self.cut_at = None
            while True:
                try:
                    record = next(records)
                    inner = _chunk_records(record) if isinstance(record, Chunk) else [record]
                except StopIteration:
                    return
                except _Cut:
                    if _record_end(f, start) <= exact.size:
                        raise RecordingError(
                            self.path, start, "a field reaches past the end of its record"
                        ) from None
                    self.cut_at = start
                    return
                except Exception as e:  # anything the file's bytes make the reader raise
                    raise RecordingError(self.path, start, _reason(e)) from None
                for r in inner:
                    yield start, r
                if isinstance(record, DataEnd):
                    return
                start = exact.pos


def _record_end(f, start):
    """Where the record at `start` ends by its own length (past the file
    when the length itself is cut)."""
    head = os.pread(f.fileno(), 9, start)
    if len(head) < 9:
        return float("inf")
    return start + 9 + int.from_bytes(head[1:], "little")


def _chunk_records(chunk):
    if chunk.uncompressed_size > MAX_CHUNK_BYTES:
        raise ValueError(f"a chunk claims {chunk.uncompressed_size} bytes")
    return breakup_chunk(chunk, validate_crc=True)


def _reason(e):
    text = str(e)
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


class _ReadState:
    """What the records read so far say: schemas, channels, and the frame
    being gathered."""

    def __init__(self, recording):
        self.rec = recording
        self.schemas = {}
        self.channels = {}  # channel id -> stream dict
        self.images = {}  # image channel id -> stream channel id
        self.pending_image = {}  # stream channel id -> image bytes of the frame
        self.frame = None
        self.sequence = None

    def take(self, record):
        if isinstance(record, Schema):
            self.schemas[record.id] = record
        elif isinstance(record, Channel):
            self._channel(record)
        elif isinstance(record, Metadata) and record.name == fmt.REGION_METADATA:
            self.rec.region = fmt.region_from_metadata(record.metadata)
        elif isinstance(record, Message):
            return self._message(record)
        return None

    def _channel(self, ch):
        schema = self.schemas.get(ch.schema_id)
        if schema is None:
            raise ValueError(f"channel {ch.id} names schema {ch.schema_id}, which is not defined")
        if schema.name == fmt.SCHEMA_NAME and ch.message_encoding == fmt.ENCODING:
            stream = fmt.stream_from_schema(schema.data)
            self.channels[ch.id] = stream
            if not any(s["name"] == stream["name"] for s in self.rec.streams):
                self.rec.streams.append(stream)
        elif schema.name == fmt.IMAGE_SCHEMA and ch.topic.endswith(fmt.IMAGE_TOPIC_SUFFIX):
            topic = ch.topic[: -len(fmt.IMAGE_TOPIC_SUFFIX)]
            owner = [i for i, s in self.channels.items() if s["name"] == topic]
            if owner:
                self.images[ch.id] = owner[-1]

    def _message(self, m):
        if m.channel_id in self.images:
            self.pending_image[self.images[m.channel_id]] = RawImage.FromString(m.data).data
            return None
        stream = self.channels.get(m.channel_id)
        if stream is None:
            return None  # a channel of another kind: not ours
        if len(m.data) < fmt.HEAD.size:
            raise ValueError(f"a message of {stream['name']} is shorter than its head")
        frame_id, sim_time, elem_count, flags, payload, tlvs, index, count = fmt.HEAD.unpack_from(
            m.data
        )
        if flags & fmt.FLAG_DATA_IN_IMAGE:
            data = self.pending_image.pop(m.channel_id, None)
            if data is None:
                raise ValueError(f"a record of {stream['name']} has no image before it")
        else:
            data = m.data[fmt.HEAD.size :]
        if index == 0:
            meta = dict(frame_id=frame_id, sim_time=sim_time, payload_bytes=payload, tlv_count=tlvs)
            self.frame, self.sequence = RecordedFrame(m.log_time, meta, []), m.sequence
        elif self.frame is None or m.sequence != self.sequence or index != len(self.frame.records):
            self.frame = None  # the frame's first records were not kept: skip it
            return None
        self.frame.records.append((stream, data, elem_count))
        if len(self.frame.records) == count:
            frame, self.frame = self.frame, None
            return frame
        return None


def frame_dict(frame, typed=True):
    """A RecordedFrame as the dict reads of a region return."""
    out = {"__metadata__": dict(frame.meta)}
    for stream, data, elem_count in frame.records:
        view = memoryview(data)
        if typed and stream["listed"]:
            layout = zelk_core.record_layout(fmt.create_args(stream), elem_count, len(data))
            if layout is not None:
                form, shape, strides = layout
                array = np.ndarray(shape, np.dtype(form), buffer=data, strides=strides)
                view = memoryview(array)
        out[stream["name"]] = {"data": view, "elem_count": elem_count, "bytes": len(data)}
    return out
