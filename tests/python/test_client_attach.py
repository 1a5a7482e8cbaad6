import os
import subprocess
import sys
import textwrap

import pytest

import zelk_core
from conftest import poke, read_entry, read_header, shm_path


@pytest.fixture
def region(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=4)
    yield name, s


def test_open_close(region):
    name, s = region
    c = zelk_core.Client()
    assert not c.is_open() and c.get_header_info() == {}
    assert c.open(name) is True
    assert c.is_open()
    assert c.get_header_info() == s.get_header_info()
    assert s.get_header_info()["readers_connected"] == 1
    e = read_entry(name, 0)
    assert e["in_use"] == 1 and e["reader_id"] != 0 and e["heartbeat"] != 0
    c.close()
    assert not c.is_open() and c.get_header_info() == {}
    assert read_entry(name, 0) == dict(reader_id=0, heartbeat=0, last_frame_seen=0, in_use=0)
    c.close()  # the second close touches nothing
    assert s.get_header_info()["readers_connected"] == 0


def test_names(region):
    name, _ = region
    for n in (name, "/" + name, name.encode(), bytearray(("/" + name).encode())):
        c = zelk_core.Client()
        assert c.open(n), n
    for bad in ("", "/", "zelk_no_such_region_x", name + "\0"):
        c = zelk_core.Client()
        assert not c.open(bad)
        assert not c.is_open() and c.get_header_info() == {}
    with pytest.raises(TypeError):
        zelk_core.Client().open(5)


@pytest.mark.parametrize(
    "offset,fmt,value",
    [
        (0x0C, "I", 1),  # version 2.1
        (0x08, "I", 3),  # version 3.0
        (0x00, "Q", 0x1234),  # magic
        (0x10, "I", 0x04030201),  # endian tag
        (0x3C, "I", 0),  # slots 0
        (0x40, "I", 0xFFFFFFFF),  # declared size beyond 4 GiB
        (0x44, "I", 0xFFFFFFFF),  # declared size past the object's end
    ],
)
def test_refused_headers(region, offset, fmt, value):
    name, _ = region
    poke(name, offset, fmt, value)
    c = zelk_core.Client()
    assert not c.open(name)
    assert not c.is_open()
    assert read_header(name)["readers_connected"] == 0


SURVIVES = textwrap.dedent("""
    import sys, zelk_core
    c = zelk_core.Client()
    print(c.open(sys.argv[1]), c.is_open(), c.get_header_info(), c.get_streams_info())
""")


@pytest.mark.parametrize("keep", [0, 64, 127, 128, 4096])
def test_truncated_objects_are_refused(region, keep):
    name, _ = region
    os.truncate(shm_path(name), keep)
    r = subprocess.run([sys.executable, "-c", SURVIVES, name], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False False {} []"


def test_full_reader_table(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=1)
    a, b = zelk_core.Client(), zelk_core.Client()
    assert a.open(name)
    assert b.open(name)  # attached without an entry
    assert s.get_header_info()["readers_connected"] == 1
    b.close()
    assert s.get_header_info()["readers_connected"] == 1
    assert read_entry(name, 0)["in_use"] == 1


def test_no_reader_slots(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=0)
    c = zelk_core.Client()
    assert c.open(name)
    assert s.get_header_info()["readers_connected"] == 0


def test_claims_take_the_lowest_free_entry(region):
    name, s = region
    a, b, c = zelk_core.Client(), zelk_core.Client(), zelk_core.Client()
    assert a.open(name) and b.open(name)
    ids = [read_entry(name, i)["reader_id"] for i in (0, 1)]
    assert 0 not in ids and ids[0] != ids[1]
    a.close()
    assert c.open(name)
    assert read_entry(name, 0)["in_use"] == 1
    assert read_entry(name, 0)["reader_id"] not in ids
    assert s.get_header_info()["readers_connected"] == 2


def test_deallocation_releases_the_entry(region):
    name, s = region
    c = zelk_core.Client()
    assert c.open(name)
    del c
    assert read_entry(name, 0)["in_use"] == 0
    assert s.get_header_info()["readers_connected"] == 0


def test_reopen_releases_first_even_when_it_fails(region):
    name, s = region
    c = zelk_core.Client()
    assert c.open(name)
    assert not c.open("zelk_no_such_region_y")
    assert s.get_header_info()["readers_connected"] == 0
    assert read_entry(name, 0)["in_use"] == 0
    assert c.open(name) and c.open(name)
    assert s.get_header_info()["readers_connected"] == 1


def test_release_of_a_reaped_entry_does_not_free_the_new_holder(region):
    name, s = region
    a = zelk_core.Client()
    assert a.open(name)
    # Another process took over entry 0 (the publisher reaped a's claim and a
    # new consumer claimed it): a's close must leave it alone.
    poke(name, read_header(name)["readers_offset"], "Q", 0xABCDEF)
    a.close()
    e = read_entry(name, 0)
    assert e["in_use"] == 1 and e["reader_id"] == 0xABCDEF
    assert s.get_header_info()["readers_connected"] == 1


def test_forged_reader_table_is_bounded(region):
    name, _ = region
    # Billions of aliased entries, all held: the claim must give up quickly.
    h = read_header(name)
    for i in range(4):
        poke(name, h["readers_offset"] + 64 * i + 0x18, "I", 1)
    poke(name, 0x4C, "I", 0x80000000)  # reader_slots
    c = zelk_core.Client()
    assert c.open(name)
    poke(name, 0x50, "I", 0)  # reader_stride 0
    assert c.open(name)
    poke(name, 0x50, "I", 8)
    assert c.open(name)


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("let_go", ["close", "reopen"])
def test_views_kept_after_letting_go_hold_no_descriptor(name, let_go):
    s = zelk_core.Server()
    assert s.create(name)
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"kept", 1)
    assert s.publish_frame(f, 0.0)
    c = zelk_core.Client()
    views = []
    before = open_descriptors()
    for _ in range(300):
        assert c.open(name)
        views.append(c.get_latest_frame()["stream_1"]["data"])
        if let_go == "close":
            c.close()
    c.close()
    # Every mapping is still there, behind its view; no descriptor is.
    assert open_descriptors() <= before
    assert all(v.tobytes() == b"kept" for v in views)


# Anything else put under a region's name (here a FIFO, whose plain open
# would sleep until a writer came) is refused at once by every role, and
# left as it is.
@pytest.mark.parametrize(
    "attempt,role,words",
    [
        (lambda o, n: o.open(n), zelk_core.Client, "is not a region"),
        (lambda o, n: o.open(n), zelk_core.Inspector, "is not a region"),
        (lambda o, n: o.create(n), zelk_core.Server, "names no plain shared-memory object"),
    ],
)
def test_a_fifo_under_the_name_is_refused(name, attempt, role, words):
    os.mkfifo(shm_path(name), 0o600)
    o = role()
    assert attempt(o, name) is False
    assert words in o.last_error
    assert os.path.exists(shm_path(name)) and os.stat(shm_path(name)).st_size == 0
