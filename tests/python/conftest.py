import os
import struct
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


HEADER_FORMAT = "<QIIIIQIIQ" + "I" * 14 + "QIIII"
HEADER_FIELDS = (
    "magic version_major version_minor endian_tag reserved_14 session_id static_gen "
    "reserved_24 static_hash static_offset static_bytes_cap static_size slots slot_stride "
    "frames_offset frame_bytes_cap reader_slots reader_stride readers_offset control_offset "
    "control_per_reader control_stride reserved_64 frame_seq last_frame_number "
    "readers_connected frame_counter reserved_7c"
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
