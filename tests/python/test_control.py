import time

import pytest

import zelk_core
from conftest import poke, read_entry, read_header, region_bytes

READER_KEYS = ["reader_id", "heartbeat", "last_frame_seen", "in_use", "alive"]


@pytest.fixture
def server(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=4)
    return s


def clients(name, n):
    out = [zelk_core.Client() for _ in range(n)]
    for c in out:
        assert c.open(name)
    return out


def test_nothing_mapped():
    s = zelk_core.Server()
    assert s.poll_control() == [] and s.snapshot_readers() == []
    assert s.reap_stale_readers(100, 10) == 0
    c = zelk_core.Client()
    assert c.send_control(1, b"x") is False and c.send_control_empty(1) is False


def test_message_shape(name, server):
    (c,) = clients(name, 1)
    assert c.send_control_empty(7)
    assert c.send_control(type=0x3000, data=b"hello")
    msgs = server.poll_control()
    rid = read_entry(name, 0)["reader_id"]
    assert msgs == [
        {"reader_id": rid, "type": 7, "data": b""},
        {"reader_id": rid, "type": 0x3000, "data": b"hello"},
    ]
    assert [list(m) for m in msgs] == [["reader_id", "type", "data"]] * 2
    assert server.poll_control() == []


def test_empty_data_and_send_control_empty_store_the_same_bytes(name, server):
    (c,) = clients(name, 1)
    h = read_header(name)
    ring = h["control_offset"]
    assert c.send_control(9, b"")
    first = region_bytes(name)[ring + 16 : ring + 32]
    assert c.send_control_empty(9)
    assert region_bytes(name)[ring + 32 : ring + 48] == first


def test_order_across_rings(name, server):
    a, b, c, d = clients(name, 4)
    assert d.send_control(1, b"d1") and b.send_control(1, b"b1") and d.send_control(1, b"d2")
    assert [m["data"] for m in server.poll_control()] == [b"b1", b"d1", b"d2"]


def test_budget(name, server):
    a, b = clients(name, 2)
    assert a.send_control(1, b"1") and a.send_control(1, b"2") and b.send_control(1, b"3")
    assert server.poll_control(max_messages=0) == []
    assert [m["data"] for m in server.poll_control(2)] == [b"1", b"2"]
    assert [m["data"] for m in server.poll_control(2)] == [b"3"]


def test_full_ring_until_drained(name, server):
    (c,) = clients(name, 1)
    for i in range(255):
        assert c.send_control_empty(1), i
    hb = read_entry(name, 0)["heartbeat"]
    time.sleep(0.001)
    assert c.send_control_empty(1) is False
    assert read_entry(name, 0)["heartbeat"] > hb  # a refused send is still a sign of life
    assert len(server.poll_control(1000)) == 255
    assert c.send_control_empty(1)


def test_type_zero_is_refused_and_writes_nothing(name, server):
    (c,) = clients(name, 1)
    before = region_bytes(name)
    assert c.send_control(0, b"pad?") is False
    assert c.last_error == "message type 0 is reserved (the rings' padding)"
    assert c.send_control_empty(0) is False
    assert region_bytes(name) == before
    assert c.send_control_empty(5) and c.last_error is None
    assert [m["type"] for m in server.poll_control()] == [5]


def test_message_of_a_closed_client(name, server):
    (c,) = clients(name, 1)
    assert c.send_control(1, b"bye")
    c.close()
    assert server.poll_control() == [{"reader_id": 0, "type": 1, "data": b"bye"}]


def test_no_control_area(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=2, control_per_reader=0)
    c = zelk_core.Client()
    assert c.open(name)
    c2 = zelk_core.Client()
    assert c2.open(name)
    c3 = zelk_core.Client()
    assert c3.open(name)  # without an entry
    assert c3.send_control_empty(1) is False
    assert s.get_header_info()["readers_connected"] == 2
    assert s.poll_control() == []


@pytest.mark.parametrize("size", [16, 31])
def test_rings_too_small_for_any_record(name, size):
    s = zelk_core.Server()
    assert s.create(name, control_per_reader=size)
    (c,) = clients(name, 1)
    assert c.send_control_empty(1) is False
    assert s.poll_control() == []


def test_send_claims_an_entry_when_one_frees_up(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=1)
    holder, c = clients(name, 2)
    assert c.send_control_empty(1) is False
    holder.close()
    assert s.get_header_info()["readers_connected"] == 0
    assert c.send_control_empty(1) is True
    assert s.get_header_info()["readers_connected"] == 1
    assert s.poll_control()[0]["reader_id"] == read_entry(name, 0)["reader_id"] != 0


def test_snapshot(name):
    s = zelk_core.Server()
    assert s.create(name)
    assert len(s.snapshot_readers()) == 16
    (c,) = clients(name, 1)
    snap = s.snapshot_readers()
    assert [list(r) for r in snap] == [READER_KEYS] * 16
    assert [r["in_use"] for r in snap] == [True] + [False] * 15
    assert snap[0]["reader_id"] == read_entry(name, 0)["reader_id"]
    assert snap[1] == dict(reader_id=0, heartbeat=0, last_frame_seen=0, in_use=False, alive=None)
    assert snap[0]["alive"] is True  # the holder's lock over its entry is held


def test_reap_boundaries(name, server):
    (c,) = clients(name, 1)
    hb = server.snapshot_readers()[0]["heartbeat"]
    assert server.reap_stale_readers(hb + 10, 10) == 0  # exactly timeout old: kept
    assert server.reap_stale_readers(hb, 0) == 0  # not older than now
    assert server.reap_stale_readers(hb + 11, 10) == 1
    assert read_entry(name, 0) == dict(reader_id=0, heartbeat=0, last_frame_seen=0, in_use=0)
    assert server.get_header_info()["readers_connected"] == 0


def test_reap_two_in_one_call(name, server):
    a, b = clients(name, 2)
    now = time.monotonic_ns() + 1
    assert server.reap_stale_readers(now_ticks=now, timeout_ticks=0) == 1
    assert server.get_header_info()["readers_connected"] == 0
    assert server.reap_stale_readers(now, 0) == 0
    # The reaped clients' closes free nothing more.
    a.close()
    b.close()
    assert server.get_header_info()["readers_connected"] == 0


def test_reaped_consumer_reappears_when_it_polls(name, server):
    (c,) = clients(name, 1)
    old = read_entry(name, 0)["reader_id"]
    assert server.reap_stale_readers(time.monotonic_ns() + 1, 0) == 1
    other = zelk_core.Client()
    assert other.open(name)  # takes the freed entry 0
    f = server.begin_frame()
    server.append_stream(f, 1, b"x", 1)
    server.publish_frame(f, 0.0)
    assert c.get_latest_frame() is not None
    # c noticed its entry had gone, left entry 0 to its new holder and took entry 1.
    assert read_entry(name, 0)["reader_id"] not in (0, old)
    e1 = read_entry(name, 1)
    assert e1["in_use"] == 1 and e1["reader_id"] not in (0, old) and e1["last_frame_seen"] == 1
    assert server.get_header_info()["readers_connected"] == 2
    assert c.send_control(1, b"back")
    assert server.poll_control()[0]["reader_id"] == e1["reader_id"]


@pytest.mark.parametrize("args", [(-1, 10), (10, -1), (2**64, 1), (1.0, 1)])
def test_reap_argument_types(server, args):
    with pytest.raises(TypeError):
        server.reap_stale_readers(*args)


@pytest.mark.parametrize("bad", [-1, 2**32, 1.5])
def test_poll_argument_types(server, bad):
    with pytest.raises(TypeError):
        server.poll_control(bad)


def test_send_argument_types():
    c = zelk_core.Client()
    for args in [(1, bytearray(b"a")), (1, "a"), (-1, b""), (2**32, b"")]:
        with pytest.raises(TypeError):
            c.send_control(*args)
    with pytest.raises(TypeError):
        c.send_control_empty(-1)


@pytest.mark.parametrize(
    "forge",
    [
        [(0x4C, "I", 0x80000000), (0x50, "I", 0)],  # billions of aliased entries
        [(0x4C, "I", 0x80000000), (0x60, "I", 0)],  # billions of aliased rings
        [(0x4C, "I", 0xFFFFFFFF), (0x5C, "I", 8)],  # rings of capacity 0
        [(0x54, "I", 0xFFFFFF00), (0x58, "I", 0xFFFFFF00)],  # tables past the mapping
    ],
)
def test_forged_geometry_is_bounded(name, server, forge):
    clients(name, 2)[0].send_control_empty(1)
    for off, fmt, value in forge:
        poke(name, off, fmt, value)
    t = time.monotonic()
    server.poll_control(2**32 - 1)
    assert len(server.snapshot_readers()) <= 267584 // 64
    server.reap_stale_readers(2**64 - 1, 0)
    assert time.monotonic() - t < 5


@pytest.mark.parametrize(
    "forge",
    [
        [(0x4C, "I", 0xFFFFFFFF)],  # reader_slots
        [(0x4C, "I", 0xFFFFFFFF), (0x50, "I", 8)],  # and an aliasing stride
        [(0x54, "I", 0x2000), (0x4C, "I", 2)],  # the table moved and shrunk
    ],
)
def test_publisher_lists_the_table_it_created(name, server, forge):
    held = clients(name, 2)
    for off, fmt, value in forge:
        poke(name, off, fmt, value)
    snap = server.snapshot_readers()
    assert len(snap) == 4  # as created
    assert [r["in_use"] for r in snap] == [True, True, False, False]
    assert all(c.is_open() for c in held)
