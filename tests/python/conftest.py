import os
import signal
import struct
import subprocess
import uuid

import pytest


def unique_region_name(tag: str = "t") -> str:
    return f"zelk_pytest_{os.getpid()}_{tag}_{uuid.uuid4().hex[:12]}"


def shm_path(name: str) -> str:
    return "/dev/shm/" + name.lstrip("/")


def remove_region(name: str) -> None:
    try:
        os.unlink(shm_path(name))
    except FileNotFoundError:
        pass


@pytest.fixture
def region_name():
    """A region name unique to this test, removed from /dev/shm afterwards."""
    names = []

    def make(tag="t"):
        n = unique_region_name(tag)
        names.append(n)
        return n

    yield make
    for n in names:
        remove_region(n)


@pytest.fixture
def name(region_name):
    return region_name()


def default_signals():
    """For Popen(preexec_fn=...): SIGINT and SIGTERM with their default
    actions in the child, whatever the test run has (a run started in the
    background ignores SIGINT, and children inherit that).  A Python child
    then turns SIGINT into KeyboardInterrupt."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


@pytest.fixture
def children():
    """Starts child processes (the arguments of subprocess.Popen) with the
    default signal actions; each is killed and reaped when the test ends,
    whatever its outcome."""
    started = []

    def start(*args, **kw):
        kw.setdefault("preexec_fn", default_signals)
        started.append(subprocess.Popen(*args, **kw))
        return started[-1]

    yield start
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait()
        for pipe in (p.stdin, p.stdout, p.stderr):
            if pipe is not None:
                pipe.close()


HEADER_FORMAT = "<QIIIIQIIQ" + "I" * 14 + "QIIII"
HEADER_FIELDS = (
    "magic version_major version_minor endian_tag reserved_14 session_id static_gen "
    "reserved_24 static_hash static_offset static_bytes_cap static_size slots slot_stride "
    "frames_offset frame_bytes_cap reader_slots reader_stride readers_offset control_offset "
    "control_per_reader control_stride relayed_origin frame_seq last_frame_number "
    "readers_connected frame_counter waiting_consumers"
).split()
assert struct.calcsize(HEADER_FORMAT) == 128


def region_bytes(name: str) -> bytes:
    with open(shm_path(name), "rb") as f:
        return f.read()


def read_header(name: str) -> dict:
    raw = region_bytes(name)[:128]
    return dict(zip(HEADER_FIELDS, struct.unpack(HEADER_FORMAT, raw)))


def poke(name: str, offset: int, fmt: str, *values) -> None:
    """Writes into the region's bytes as another process would."""
    with open(shm_path(name), "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<" + fmt, *values))


SLOT_FORMAT = "<QQdIII"


def fnv1a64(data: bytes, h: int = 0x14650FB0739D0383) -> int:
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def fold32(h: int) -> int:
    return (h >> 32) ^ (h & 0xFFFFFFFF)


def slot_offset(name: str, index: int) -> int:
    h = read_header(name)
    return h["frames_offset"] + index * h["slot_stride"]


def read_slot(name: str, index: int) -> dict:
    """The slot header and payload bytes of frame slot `index`."""
    raw = region_bytes(name)
    off = slot_offset(name, index)
    session_id, frame_id, sim_time, payload_bytes, tlv_count, checksum = struct.unpack_from(
        SLOT_FORMAT, raw, off
    )
    cap = read_header(name)["frame_bytes_cap"]
    return dict(
        session_id=session_id,
        frame_id=frame_id,
        sim_time=sim_time,
        payload_bytes=payload_bytes,
        tlv_count=tlv_count,
        checksum=checksum,
        payload=raw[off + 64 : off + 64 + min(payload_bytes, cap)],
    )


def parse_records(payload: bytes) -> list:
    """(stream_id, elem_count, data) of each frame stream record."""
    out, pos = [], 0
    while len(payload) - pos >= 8:
        rtype, length = struct.unpack_from("<II", payload, pos)
        if pos + 8 + length > len(payload):
            break
        if rtype == 0x2000:
            sid, count, n = struct.unpack_from("<III", payload, pos + 8)
            out.append((sid, count, payload[pos + 24 : pos + 24 + n]))
        pos += (8 + length + 15) & ~15
    return out


def read_entry(name: str, index: int) -> dict:
    h = read_header(name)
    off = h["readers_offset"] + index * h["reader_stride"]
    reader_id, heartbeat, last_frame_seen, in_use = struct.unpack_from(
        "<QQQI", region_bytes(name), off
    )
    return dict(
        reader_id=reader_id, heartbeat=heartbeat, last_frame_seen=last_frame_seen, in_use=in_use
    )


def dir_record(
    rtype=0x1000,
    sid=1,
    dtype=12,
    comps=3,
    layout=0,
    bpe=12,
    name=b"s",
    extra=b"",
    length=None,
    name_len=None,
    extra_len=None,
) -> bytes:
    """One raw directory record, with any field forged."""
    value_len = 32 + len(name) + len(extra) if length is None else length
    body = (
        struct.pack(
            "<IIIIIIII",
            sid,
            dtype,
            comps,
            layout,
            bpe,
            0,
            len(name) if name_len is None else name_len,
            len(extra) if extra_len is None else extra_len,
        )
        + name
        + extra
    )
    rec = struct.pack("<II", rtype, value_len) + body
    size = (8 + value_len + 15) & ~15
    return (rec + b"\0" * max(0, size - len(rec)))[: max(size, 8)]


def write_directory_bytes(name: str, raw: bytes) -> None:
    """Replaces the directory of a region (created with room for it)."""
    poke(name, 128, f"{len(raw)}s", raw)
    poke(name, 0x38, "I", len(raw))
