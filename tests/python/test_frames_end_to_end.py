import gc

import pytest

import zelk_core
from conftest import fnv1a64, fold32, poke, read_entry, read_header, slot_offset

STREAMS = [
    {"id": 1, "name": "image", "dtype_code": 3, "components": 3, "bytes_per_elem": 3},
    {"id": 2, "name": "pose", "dtype_code": 13, "components": 7, "bytes_per_elem": 56},
]


@pytest.fixture
def pair(name):
    s = zelk_core.Server()
    assert s.create(name, slots=3, frame_bytes_cap=4096, streams=STREAMS)
    c = zelk_core.Client()
    assert c.open(name)
    return s, c


def publish(s, records, sim_time=0.0):
    f = s.begin_frame()
    for sid, data, count in records:
        assert s.append_stream(f, sid, data, count)
    assert s.publish_frame(f, sim_time)


def test_frame_dict(name, pair):
    s, c = pair
    assert c.get_latest_frame() is None
    publish(s, [(1, b"rgbrgb", 2), (2, b"p" * 56, 1), (9, b"?", 1)], sim_time=2.5)
    fr = c.get_latest_frame()
    assert list(fr) == ["__metadata__", "image", "pose", "stream_9"]
    assert fr["__metadata__"] == {
        "frame_id": 1,
        "sim_time": 2.5,
        "payload_bytes": 32 + 80 + 32,
        "tlv_count": 3,
    }
    assert list(fr["__metadata__"]) == ["frame_id", "sim_time", "payload_bytes", "tlv_count"]
    img = fr["image"]
    assert list(img) == ["data", "elem_count", "bytes"]
    assert (img["elem_count"], img["bytes"]) == (2, 6)
    mv = img["data"]
    assert isinstance(mv, memoryview)
    assert (mv.format, mv.ndim, mv.itemsize, mv.readonly, mv.nbytes) == ("B", 1, 1, False, 6)
    assert mv.tobytes() == b"rgbrgb"
    assert fr["stream_9"]["data"].tobytes() == b"?"


def test_heartbeat_and_last_frame_seen(name, pair):
    s, c = pair
    before = read_entry(name, 0)
    assert c.get_latest_frame() is None
    assert read_entry(name, 0)["heartbeat"] == before["heartbeat"]  # nothing published
    publish(s, [(1, b"x", 1)])
    a, b = c.get_latest_frame(), c.get_latest_frame()
    assert a["__metadata__"]["frame_id"] == b["__metadata__"]["frame_id"] == 1
    e = read_entry(name, 0)
    assert e["last_frame_seen"] == 1 and e["heartbeat"] > before["heartbeat"]


def test_latest_of_three_in_two_slots(region_name):
    name = region_name()
    s = zelk_core.Server()
    assert s.create(name, slots=2, frame_bytes_cap=256)
    c = zelk_core.Client()
    assert c.open(name)
    for i in range(3):
        publish(s, [(1, bytes([i]), 1)])
    fr = c.get_latest_frame()
    assert fr["__metadata__"]["frame_id"] == 3
    assert fr["stream_1"]["data"].tobytes() == b"\x02"
    assert read_header(name)["last_frame_number"] == 3  # slot (3 - 1) mod 2 = 0


def test_write_through_a_view_breaks_the_checksum(name, pair):
    s, c = pair
    publish(s, [(1, b"abc", 1)])
    fr = c.get_latest_frame()
    fr["image"]["data"][0] = ord("X")
    poke(name, read_header(name)["readers_offset"] + 0x10, "Q", 0)  # clear last_frame_seen
    assert c.get_latest_frame() is None
    assert read_entry(name, 0)["last_frame_seen"] == 1  # stamped before the comparison


def test_keys_follow_the_directory(name):
    s = zelk_core.Server()
    assert s.create(name, static_bytes_cap=1024, streams=STREAMS[:1])
    c = zelk_core.Client()
    assert c.open(name)
    publish(s, [(2, b"p", 1)])
    assert "stream_2" in c.get_latest_frame()
    # A new directory with the same geometry, as a restarted publisher writes it.
    s2 = zelk_core.Server()
    assert s2.create(name, static_bytes_cap=1024, streams=STREAMS)
    publish(s2, [(2, b"p", 1)])
    assert "pose" in c.get_latest_frame()  # a new session brings its directory along
    assert c.refresh_static()
    assert "pose" in c.get_latest_frame()


@pytest.mark.parametrize(
    "stream_name,key",
    [
        ("", ""),
        ("cut\0here", "cut"),
        ("__metadata__", "__metadata__"),
        ("naïve", "naïve"),
    ],
)
def test_key_forms(name, stream_name, key):
    s = zelk_core.Server()
    assert s.create(
        name,
        streams=[
            {"id": 5, "name": stream_name, "dtype_code": 1, "components": 1, "bytes_per_elem": 1}
        ],
    )
    c = zelk_core.Client()
    assert c.open(name)
    publish(s, [(5, b"v", 1)])
    fr = c.get_latest_frame()
    assert fr[key]["data"].tobytes() == b"v"
    if key == "__metadata__":
        assert list(fr) == ["__metadata__"]  # the record replaced the metadata in place


def test_repeated_stream_replaces_in_place(name, pair):
    s, c = pair
    publish(s, [(1, b"a", 1), (2, b"p", 1), (1, b"b", 1)])
    fr = c.get_latest_frame()
    assert list(fr) == ["__metadata__", "image", "pose"]
    assert fr["image"]["data"].tobytes() == b"b"


@pytest.mark.parametrize("n", [1, 7])
def test_tiny_payload_has_no_records(name, pair, n):
    s, c = pair
    publish(s, [(1, b"0123456789", 1)])
    off = slot_offset(name, 0)
    with open(f"/dev/shm/{name}", "rb") as f:
        f.seek(off + 64)
        payload = f.read(n)
    poke(name, off + 0x18, "I", n)
    poke(name, off + 0x20, "I", fold32(fnv1a64(payload)))
    fr = c.get_latest_frame()
    assert list(fr) == ["__metadata__"]
    assert fr["__metadata__"]["payload_bytes"] == n


@pytest.mark.parametrize(
    "forge",
    [
        ("payload_bytes", 0x18, "I", 0),
        ("payload_bytes", 0x18, "I", 4097),
        ("session_id", 0x00, "Q", 1),
        ("checksum", 0x20, "I", 0),
    ],
)
def test_refused_slots(name, pair, forge):
    s, c = pair
    publish(s, [(1, b"x", 1)])
    _, off, fmt, value = forge
    poke(name, slot_offset(name, 0) + off, fmt, value)
    assert c.get_latest_frame() is None


def test_empty_publication_hides_the_previous_frame(name, pair):
    s, c = pair
    publish(s, [(1, b"x", 1)])
    publish(s, [])
    assert c.get_latest_frame() is None


def test_no_frame_while_its_slot_is_being_rewritten(region_name):
    name = region_name()
    s = zelk_core.Server()
    assert s.create(name, slots=1, frame_bytes_cap=256)
    c = zelk_core.Client()
    assert c.open(name)
    publish(s, [(1, b"one", 1)])
    assert c.get_latest_frame() is not None
    f = s.begin_frame()  # the only slot is now being rewritten
    assert c.get_latest_frame() is None
    s.append_stream(f, 1, b"two", 1)
    s.publish_frame(f, 0.0)
    assert c.get_latest_frame()["stream_1"]["data"].tobytes() == b"two"

    name3 = region_name()
    assert s.create(name3, slots=3, frame_bytes_cap=256)
    assert c.open(name3)
    publish(s, [(1, b"one", 1)])
    s.begin_frame()  # another slot: the latest frame stays readable
    assert c.get_latest_frame()["stream_1"]["data"].tobytes() == b"one"


def test_client_without_entry_reads_and_writes_nothing(name):
    s = zelk_core.Server()
    assert s.create(name, reader_slots=1)
    holder, c = zelk_core.Client(), zelk_core.Client()
    assert holder.open(name) and c.open(name)
    before = read_entry(name, 0)
    publish(s, [(1, b"x", 1)])
    assert c.get_latest_frame()["stream_1"]["data"].tobytes() == b"x"
    assert read_entry(name, 0) == before


@pytest.mark.parametrize("detach", ["close", "reopen", "dealloc"])
def test_views_outlive_the_client(region_name, detach):
    name = region_name()
    s = zelk_core.Server()
    assert s.create(name)
    c = zelk_core.Client()
    assert c.open(name)
    publish(s, [(1, b"kept", 1)])
    mv = c.get_latest_frame()["stream_1"]["data"]
    if detach == "close":
        c.close()
    elif detach == "reopen":
        other = region_name()
        assert zelk_core.Server().create(other)
        assert c.open(other)
    else:
        del c
        gc.collect()
    s.destroy()
    assert s.get_header_info() == {}
    assert mv.tobytes() == b"kept"  # still mapped: stale bytes, never a fault
    mv[0] = ord("K")
    assert bytes(mv) == b"Kept"
    assert read_header(name)["readers_connected"] == 0  # the entry was released at once


def test_region_recreated_larger_is_mapped_again(region_name):
    name = region_name()
    small = zelk_core.Server()
    assert small.create(name, slots=1, frame_bytes_cap=64)
    c = zelk_core.Client()
    assert c.open(name)
    publish(small, [(1, b"old", 1)])
    old = c.get_latest_frame()["stream_1"]["data"]
    big = zelk_core.Server()
    assert big.create(name, slots=4, frame_bytes_cap=1 << 20)
    for i in range(4):  # the latest slot lies past the client's first mapping
        publish(big, [(1, bytes([i]) * 1000, 1)])
    assert old.tobytes() in (b"old", b"\0\0\0")  # the old mapping lives on for its views
    assert c.get_latest_frame()["stream_1"]["data"].tobytes() == b"\x03" * 1000
