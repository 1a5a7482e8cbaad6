import ctypes
import datetime

import pytest

import zelk_core
from conftest import fnv1a64, fold32, parse_records, poke, read_header, read_slot


@pytest.fixture
def server(name):
    s = zelk_core.Server()
    assert s.create(name, slots=3, frame_bytes_cap=4096)
    return s


def test_publication_stamps_the_slot(name, server):
    f = server.begin_frame()
    assert server.append_stream(f, 7, b"abcdefgh", 2)
    assert server.append_stream(frame_handle=f, stream_id=9, data=b"", elem_count=0)
    assert server.publish_frame(f, 1.5)
    slot = read_slot(name, 0)
    h = read_header(name)
    assert (slot["frame_id"], slot["sim_time"], slot["tlv_count"]) == (1, 1.5, 2)
    assert slot["session_id"] == h["session_id"]
    # An empty append is a 32-byte record with data_bytes 0.
    assert slot["payload_bytes"] == 32 + 32
    assert slot["checksum"] == fold32(fnv1a64(slot["payload"]))
    assert parse_records(slot["payload"]) == [(7, 2, b"abcdefgh"), (9, 0, b"")]
    assert (h["frame_seq"], h["last_frame_number"], h["frame_counter"]) == (1, 1, 1)


def test_capacity_of_a_slot(region_name):
    s = zelk_core.Server()
    assert s.create(region_name(), frame_bytes_cap=64)
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"x" * 8, 1)
    assert s.append_stream(f, 1, b"x" * 8, 1)
    assert not s.append_stream(f, 1, b"", 0)
    assert s.publish_frame(f, 0.0)

    big = region_name()
    assert s.create(big, frame_bytes_cap=65536)
    f = s.begin_frame()
    assert not s.append_stream(f, 1, b"\0" * 65513, 1)
    assert s.append_stream(f, 1, b"\0" * 65512, 1)
    assert s.publish_frame(f, 0.0)
    assert read_slot(big, 0)["payload_bytes"] == 65536


def test_publication_without_records(name, server):
    f = server.begin_frame()
    assert server.publish_frame(f, 2.0)
    slot = read_slot(name, 0)
    assert (slot["payload_bytes"], slot["checksum"], slot["frame_id"]) == (0, 0x67F80C33, 1)


def test_out_of_order_publication(name, server):
    a, b = server.begin_frame(), server.begin_frame()
    server.append_stream(a, 1, b"a", 1)
    server.append_stream(b, 1, b"b", 1)
    assert server.publish_frame(b, 0.0)
    assert server.publish_frame(a, 0.0)
    h = read_header(name)
    assert h["last_frame_number"] == 1  # the first frame is the latest
    assert (read_slot(name, 0)["frame_id"], read_slot(name, 1)["frame_id"]) == (2, 1)


def test_publishing_twice_takes_two_ids(name, server):
    f = server.begin_frame()
    server.append_stream(f, 1, b"one", 1)
    assert server.publish_frame(f, 0.0)
    # Appends after a publication stay invisible until the next one.
    server.append_stream(f, 2, b"two", 1)
    assert parse_records(read_slot(name, 0)["payload"]) == [(1, 1, b"one")]
    assert server.publish_frame(f, 0.0)
    assert read_header(name)["frame_seq"] == 2
    slot = read_slot(name, 0)
    assert slot["frame_id"] == 2 and slot["tlv_count"] == 2


def test_frame_number_wraps(name, server):
    poke(name, 0x78, "I", 0xFFFFFFFE)  # frame_counter
    f = server.begin_frame()  # c = 2^32 - 2: slot 2, number 2^32 - 1
    server.append_stream(f, 1, b"last", 1)
    assert server.publish_frame(f, 0.0)
    assert read_header(name)["last_frame_number"] == 0xFFFFFFFF
    assert read_slot(name, (0xFFFFFFFF - 1) % 3)["tlv_count"] == 1

    f = server.begin_frame()  # the 2^32nd frame: number 0, reads as no frame
    assert server.publish_frame(f, 0.0)
    assert read_header(name)["last_frame_number"] == 0
    f = server.begin_frame()  # c = 0: slot 0, number 1
    server.append_stream(f, 5, b"first", 1)
    assert server.publish_frame(f, 0.0)
    assert read_header(name)["last_frame_number"] == 1
    assert parse_records(read_slot(name, 0)["payload"]) == [(5, 1, b"first")]


def test_handles_without_a_region(region_name):
    s = zelk_core.Server()
    f = s.begin_frame()
    assert not s.append_stream(f, 1, b"x", 1)
    assert not s.publish_frame(f, 0.0)


@pytest.mark.parametrize("release", ["destroy", "create_again", "create_other", "dealloc"])
def test_stale_handles_write_nothing(region_name, release):
    name = region_name()
    s = zelk_core.Server()
    assert s.create(name, frame_bytes_cap=256)
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"x", 1)
    if release == "destroy":
        s.destroy()
    elif release == "create_again":
        assert s.create(name, frame_bytes_cap=256)
    elif release == "create_other":
        assert s.create(region_name(), frame_bytes_cap=256)
    else:
        del s
        s = zelk_core.Server()
        assert s.create(name, frame_bytes_cap=256)
    before = read_header(name)
    assert not s.append_stream(f, 1, b"y", 1)
    assert not s.publish_frame(f, 0.0)
    assert read_header(name)["frame_seq"] == before["frame_seq"]
    assert read_slot(name, 0)["frame_id"] == 0


def test_foreign_handles_write_nothing(name):
    a, b = zelk_core.Server(), zelk_core.Server()
    assert a.create(name) and b.create(name)  # same region, different publishers
    f = a.begin_frame()
    assert not b.append_stream(f, 1, b"x", 1)
    assert not b.publish_frame(f, 0.0)
    assert read_header(name)["frame_seq"] == 0


def unnamed_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.c_void_p(1), None, None)


@pytest.mark.parametrize(
    "bad", [None, 5, b"x", object(), datetime.datetime_CAPI, unnamed_capsule()]
)
def test_objects_that_are_not_frame_handles(name, server, bad):
    with pytest.raises(TypeError):
        server.append_stream(bad, 1, b"x", 1)
    with pytest.raises(TypeError):
        server.publish_frame(bad, 0.0)
    assert read_header(name)["frame_seq"] == 0


@pytest.mark.parametrize(
    "args",
    [
        (1, bytearray(b"x"), 1),
        (1, memoryview(b"x"), 1),
        (-1, b"x", 1),
        (1, b"x", 2**32),
        (1.0, b"x", 1),
    ],
)
def test_append_argument_types(server, args):
    f = server.begin_frame()
    with pytest.raises(TypeError):
        server.append_stream(f, *args)


def test_sim_time_takes_ints(name, server):
    f = server.begin_frame()
    assert server.publish_frame(f, 3)
    assert read_slot(name, 0)["sim_time"] == 3.0
    with pytest.raises(TypeError):
        server.publish_frame(f, "3")
