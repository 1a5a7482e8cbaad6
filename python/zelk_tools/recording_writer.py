"""Writes frames of a region into an MCAP file (layout in recording_format)."""

import time

from foxglove_schemas_protobuf.RawImage_pb2 import RawImage
from google.protobuf import descriptor_pb2
from mcap.writer import CompressionType, Writer

import zelk_core

from . import recording_format as fmt

COMPRESSIONS = {
    "none": CompressionType.NONE,
    "zstd": CompressionType.ZSTD,
    "lz4": CompressionType.LZ4,
}


def _descriptor_set(descriptor):
    """The FileDescriptorSet of a protobuf message type and everything it imports."""
    files = descriptor_pb2.FileDescriptorSet()
    seen = set()

    def add(fd):
        if fd.name in seen:
            return
        seen.add(fd.name)
        for dep in fd.dependencies:
            add(dep)
        fd.CopyToProto(files.file.add())

    add(descriptor.file)
    return files.SerializeToString()


# The key of RawImage's data field: its number, and wire type 2 (length-delimited).
_DATA_TAG = bytes([RawImage.DESCRIPTOR.fields_by_name["data"].number << 3 | 2])


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


class _Channel:
    def __init__(self, channel_id, stream, schema_data, image_id=None):
        self.id = channel_id
        self.stream = stream
        self.schema_data = schema_data
        self.image_id = image_id
        if image_id is not None:
            self.image_bytes = stream["shape"][0] * stream["row_stride"]


class RecordingWriter:
    """One recording being written.  Records are packed from the owned copies
    the recorder takes (wait_for_frame_copy), each proven to be one whole
    frame, and then committed."""

    def __init__(self, out, compression="none", chunk_size=4 << 20, flush_interval=1.0):
        self._writer = Writer(out, chunk_size=chunk_size, compression=COMPRESSIONS[compression])
        self._writer.start(profile="", library=f"zelk_core {zelk_core.__version__}")
        self._channels = {}
        self._image_schema = None
        self._flush_interval = flush_interval
        self._last_flush = time.monotonic()
        self.frames = 0
        self.bytes = 0

    def add_region(self, name, header):
        self._writer.add_metadata(fmt.REGION_METADATA, fmt.region_metadata(name, header))

    def ensure_stream(self, key, info):
        """A channel for the stream `key` of frames, as get_streams_info() lists it
        (or {"id": n, "listed": False} for records the directory does not list);
        a new one when the stream's description changed."""
        ch = self._channels.get(key)
        if ch is not None and ch.source is info:
            return
        source, info = info, dict(info, name=key)
        schema_data = fmt.stream_schema(info)
        if ch is not None and ch.schema_data == schema_data:
            ch.source = source
            return
        schema = self._writer.register_schema(fmt.SCHEMA_NAME, fmt.ENCODING, schema_data)
        channel_id = self._writer.register_channel(
            key, fmt.ENCODING, schema, metadata={"stream_id": str(info["id"])}
        )
        image_id = None
        if info.get("encoding"):
            if self._image_schema is None:
                self._image_schema = self._writer.register_schema(
                    fmt.IMAGE_SCHEMA, "protobuf", _descriptor_set(RawImage.DESCRIPTOR)
                )
            image_id = self._writer.register_channel(
                key + fmt.IMAGE_TOPIC_SUFFIX, "protobuf", self._image_schema
            )
        self._channels[key] = _Channel(channel_id, info, schema_data, image_id)
        self._channels[key].source = source

    def pack(self, meta, records, log_time):
        """The messages of one frame: records are (key, bytes as a flat
        buffer, elem_count) in the frame's order, meta its "__metadata__"."""
        messages = []
        count = len(records)
        for index, (key, data, elem_count) in enumerate(records):
            ch = self._channels[key]
            flags = 0
            if ch.image_id is not None and data.nbytes == ch.image_bytes:
                messages.append((ch.image_id, self._raw_image(ch.stream, data, log_time)))
                flags = fmt.FLAG_DATA_IN_IMAGE
            head = fmt.HEAD.pack(
                meta["frame_id"],
                meta["sim_time"],
                elem_count,
                flags,
                meta["payload_bytes"],
                meta["tlv_count"],
                index,
                count,
            )
            messages.append((ch.id, head if flags else b"".join((head, data))))
        return messages

    @staticmethod
    def _raw_image(stream, data, log_time):
        height, width = stream["shape"][:2]
        image = RawImage(
            frame_id=stream["name"],
            width=width,
            height=height,
            encoding=stream["encoding"],
            step=stream["row_stride"],
        )
        image.timestamp.FromNanoseconds(log_time)
        # A serialized protobuf message followed by one more encoded field is
        # that message with the field set: the image's bytes are appended
        # once, not copied into a message and out again.
        head = image.SerializeToString() + _DATA_TAG + _varint(data.nbytes)
        return b"".join((head, data))

    def commit(self, messages, log_time):
        """Adds a packed frame.  Chunks are finished by size and by time, so
        that a recorder killed loses little."""
        sequence = self.frames & 0xFFFFFFFF
        for channel_id, data in messages:
            self._writer.add_message(channel_id, log_time, data, log_time, sequence)
            self.bytes += len(data)
        self.frames += 1
        self.flush_if_due()

    def flush_if_due(self):
        """Finishes the chunk in progress once flush_interval seconds passed
        since the last one: called after each frame and while none comes."""
        now = time.monotonic()
        if now - self._last_flush >= self._flush_interval:
            self._writer.flush()
            self._last_flush = now

    def finish(self):
        self._writer.finish()
