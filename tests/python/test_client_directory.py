import pytest

import zelk_core
from conftest import dir_record, poke, read_header, write_directory_bytes

STREAM_KEYS = ["id", "name", "dtype", "dtype_code", "components", "layout", "bytes_per_elem"]


def make_region(name, streams=(), **kw):
    s = zelk_core.Server()
    assert s.create(name, streams=list(streams), **kw)
    return s


def listing(name):
    c = zelk_core.Client()
    assert c.open(name)
    return c.get_streams_info()


def test_stream_dicts(name):
    s = make_region(
        name,
        [
            {
                "id": 3,
                "name": "pose",
                "dtype_code": 13,
                "components": 7,
                "bytes_per_elem": 56,
                "layout_code": 1,
                "extra": b"\x00meta",
            },
            {
                "id": 4,
                "name": "odd",
                "dtype_code": 42,
                "components": 1,
                "bytes_per_elem": 1,
                "layout_code": 7,
            },
            {"id": 4, "name": "twin", "dtype_code": 0, "components": 0, "bytes_per_elem": 0},
        ],
    )
    got = listing(name)
    assert [list(d) for d in got] == [STREAM_KEYS + ["extra"], STREAM_KEYS, STREAM_KEYS]
    assert got[0] == {
        "id": 3,
        "name": "pose",
        "dtype": "float64",
        "dtype_code": 13,
        "components": 7,
        "layout": "vector",
        "bytes_per_elem": 56,
        "extra": b"\x00meta",
    }
    assert (got[1]["dtype"], got[1]["layout"]) == ("unknown", "unknown")
    assert (got[2]["id"], got[2]["name"], got[2]["layout"]) == (4, "twin", "scalar")
    del s


@pytest.mark.parametrize(
    "records,names",
    [
        (
            [dir_record(name=b"a"), dir_record(rtype=0x7000, name=b"x"), dir_record(name=b"b")],
            ["a", "b"],
        ),
        ([dir_record(name=b"a"), dir_record(length=31, name=b""), dir_record(name=b"b")], ["a"]),
        ([dir_record(name=b"a"), dir_record(name=b"bb", name_len=3), dir_record(name=b"c")], ["a"]),
        ([dir_record(name=b"a", extra=b"e", extra_len=9)], []),
        ([], []),
    ],
)
def test_directory_walk(name, records, names):
    make_region(name, static_bytes_cap=1024)
    write_directory_bytes(name, b"".join(records))
    c = zelk_core.Client()
    assert c.open(name)
    assert c.refresh_static() is True
    assert [d["name"] for d in c.get_streams_info()] == names


def client_streams(name, server):
    c = zelk_core.Client()
    assert c.open(name)
    return c.get_streams_info()


def client_frame(name, server):
    c = zelk_core.Client()
    assert c.open(name)
    f = server.begin_frame()
    assert server.append_stream(f, 1, b"v", 1)
    assert server.publish_frame(f, 0.0)
    return c.get_latest_frame()  # keyed by the stream's name


def inspection(name, server):
    i = zelk_core.Inspector()
    assert i.open(name)
    return i.inspect()


# Every role that turns a stream name into str refuses one that is not UTF-8.
@pytest.mark.parametrize(
    "read,bad",
    [
        (client_streams, b"\xff\xfe"),
        (client_frame, b"\xff"),
        (inspection, b"\xc3"),  # a sequence cut short
    ],
)
def test_name_that_is_not_utf8(name, read, bad):
    # Written as another writer of the format would: this one refuses such names.
    s = make_region(
        name, [{"id": 1, "name": "ok", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}]
    )
    write_directory_bytes(name, dir_record(sid=1, dtype=1, comps=1, bpe=1, name=bad))
    with pytest.raises(UnicodeDecodeError):
        read(name, s)


def test_never_attached():
    c = zelk_core.Client()
    assert c.get_streams_info() == []
    assert c.refresh_static() is False


def test_cache_survives_close_and_reloads_on_request(region_name):
    name = region_name()
    s = make_region(
        name, [{"id": 1, "name": "old", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}]
    )
    c = zelk_core.Client()
    assert c.open(name)
    assert [d["name"] for d in c.get_streams_info()] == ["old"]
    # Re-created under the same name: the cache stays until refreshed.
    assert s.create(
        name,
        streams=[{"id": 2, "name": "new", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}],
    )
    assert [d["name"] for d in c.get_streams_info()] == ["old"]
    assert c.refresh_static()
    assert [d["name"] for d in c.get_streams_info()] == ["new"]
    c.close()
    assert c.refresh_static() is False
    assert [d["name"] for d in c.get_streams_info()] == ["new"]


def test_directory_past_the_mapping_fails_the_load(name):
    make_region(
        name, [{"id": 1, "name": "a", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}]
    )
    c = zelk_core.Client()
    assert c.open(name)
    poke(name, 0x38, "I", 0xFFFFFF00)  # static_size
    assert c.refresh_static() is False
    assert [d["name"] for d in c.get_streams_info()] == ["a"]  # loads again, fails, keeps the cache


def test_generation_zero_directory_is_empty(name):
    # A consumer that attached before the directory was stored sees none.
    make_region(
        name, [{"id": 1, "name": "a", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}]
    )
    poke(name, 0x38, "I", 0)
    poke(name, 0x20, "I", 0)
    c = zelk_core.Client()
    assert c.open(name)
    assert c.get_streams_info() == []


def test_layout_test_blocks_the_load(name):
    make_region(
        name, [{"id": 1, "name": "a", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}]
    )
    c = zelk_core.Client()
    assert c.open(name)
    poke(name, 0x54, "I", 0)  # readers_offset 0 fails the layout test
    assert c.refresh_static() is False
    assert [d["name"] for d in c.get_streams_info()] == ["a"]


# Every read that returns a frame names and types its records by the directory
# of the frame's own creation: after a creation in place with another
# directory, and after an open that met a directory still being written.
def stream(sid, sname, dtype=3, comps=1, bpe=1):
    return {
        "id": sid,
        "name": sname,
        "dtype_code": dtype,
        "components": comps,
        "bytes_per_elem": bpe,
    }


def publish(server, records):
    f = server.begin_frame()
    for sid, data in records:
        assert server.append_stream(f, sid, data, 1)
    assert server.publish_frame(f, 0.0)


def names_swapped(name, s, c):
    assert s.create(name, streams=[stream(1, "right"), stream(2, "left")])  # same size
    publish(s, [(1, b"R" * 8), (2, b"L" * 8)])
    return {"left": b"L" * 8, "right": b"R" * 8}, {"left": "B", "right": "B"}


def dtype_changed(name, s, c):
    assert s.create(name, streams=[stream(1, "left", 3, 12, 12), stream(2, "right")])
    publish(s, [(1, bytes(range(12)))])
    return {"left": bytes(range(12))}, {"left": "B"}


def opened_mid_write(name, s, c):
    publish(s, [(2, b"r" * 4)])
    return {"right": b"r" * 4}, {"right": "B"}


READS = {
    "wait": lambda c: c.wait_for_frame(timeout=10),
    "poll after wait": lambda c: c.wait_for_frame(timeout=10) and c.get_latest_frame(),
    "arrays after wait": lambda c: c.wait_for_frame(timeout=10) and c.get_latest_arrays(),
    "copy after wait": lambda c: c.wait_for_frame(timeout=10) and c.copy_latest_frame(),
    "wait for a copy": lambda c: c.wait_for_frame_copy(timeout=10),
    "wait for arrays": lambda c: c.wait_for_arrays(timeout=10),
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("change", [names_swapped, dtype_changed, opened_mid_write])
def test_frames_come_with_their_own_directory(name, change, read):
    s = make_region(name, [stream(1, "left", 12, 3, 12), stream(2, "right")])
    size = read_header(name)["static_size"]
    if change is opened_mid_write:  # the creator has not stored the directory yet
        poke(name, 0x20, "II", 0, 0)  # static_gen, reserved
        poke(name, 0x38, "I", 0)  # static_size
    c = zelk_core.Client()
    assert c.open(name)
    if change is opened_mid_write:
        assert c.get_streams_info() == []
        poke(name, 0x38, "I", size)
        poke(name, 0x20, "I", 1)  # finished
    else:
        publish(s, [(1, b"\0" * 12)])
        assert c.wait_for_frame(timeout=10) is not None  # returned: the next one is new
    expected, formats = change(name, s, c)
    frame = read(c)
    assert frame is not None, c.last_error
    got = {k: v["data"].tobytes() for k, v in frame.items() if k != "__metadata__"}
    assert got == expected
    assert {k: frame[k]["data"].format for k in expected} == formats
