import os

import pytest

import zelk_core
from conftest import dir_record, poke, read_header, shm_path, write_directory_bytes

STREAM = {"id": 3, "name": "pose", "dtype_code": 13, "components": 7, "bytes_per_elem": 56}


def test_closed_inspector_reports_nothing():
    i = zelk_core.Inspector()
    assert i.get_header_info() == {} and i.inspect() == {}
    assert i.get_streams_info() == [] and i.get_readers_info() == []
    i.close()
    i.close()


def test_report_of_a_live_region(name):
    s = zelk_core.Server()
    assert s.create(name, streams=[STREAM, dict(STREAM, id=4, name="tag", extra=b"\x01")])
    c = zelk_core.Client()
    assert c.open(name)
    i = zelk_core.Inspector()
    assert i.open(name) is True
    assert s.get_header_info()["readers_connected"] == 1  # the inspector claimed nothing
    assert i.get_header_info() == s.get_header_info()
    report = i.inspect()
    assert list(report) == [
        "session_id",
        "static_gen",
        "frame_seq",
        "readers_connected",
        "streams",
        "readers",
        "waiting_consumers",
        "publisher_alive",
    ]
    assert report["publisher_alive"] is True and i.publisher_alive() is True
    assert report["streams"] == c.get_streams_info() == i.get_streams_info()
    assert "layout_code" not in report["streams"][0] and "extra" not in report["streams"][0]
    assert report["streams"][1]["extra"] == b"\x01"
    assert report["readers"] == s.snapshot_readers() == i.get_readers_info()
    assert len(report["readers"]) == 16 and report["readers"][0]["in_use"]
    assert (report["static_gen"], report["readers_connected"]) == (1, 1)


def test_defaults_without_streams(name):
    assert zelk_core.Server().create(name)
    i = zelk_core.Inspector()
    assert i.open("/" + name)
    r = i.inspect()
    assert (r["static_gen"], r["streams"]) == (0, [])
    assert (
        r["readers"]
        == [dict(reader_id=0, heartbeat=0, last_frame_seen=0, in_use=False, alive=None)] * 16
    )


@pytest.mark.parametrize("offset,fmt,value", [(0x0C, "I", 1), (0x3C, "I", 0)])
def test_refused_regions(region_name, offset, fmt, value):
    good, bad = region_name(), region_name()
    assert zelk_core.Server().create(good) and zelk_core.Server().create(bad)
    poke(bad, offset, fmt, value)
    i = zelk_core.Inspector()
    assert i.open(good)
    assert not i.open(bad)  # the old mapping is let go first
    assert i.get_header_info() == {} and i.inspect() == {}
    assert not i.open("zelk_no_such_region_z")


def test_truncated_object(name):
    assert zelk_core.Server().create(name)
    os.truncate(shm_path(name), 4096)
    assert not zelk_core.Inspector().open(name)


def test_reports_after_destroy(name):
    s = zelk_core.Server()
    assert s.create(name)
    c = zelk_core.Client()
    assert c.open(name)
    i = zelk_core.Inspector()
    assert i.open(name)
    before = i.inspect()
    s.destroy()
    assert i.inspect() == dict(before, publisher_alive=False)
    assert i.get_header_info()["readers_connected"] == 1


def test_directory_reaching_past_the_mapping_is_cut(name):
    s = zelk_core.Server()
    assert s.create(name, slots=1, reader_slots=0, static_bytes_cap=1024, frame_bytes_cap=64)
    write_directory_bytes(name, dir_record(name=b"a") + dir_record(name=b"b"))
    poke(name, 0x38, "I", 0xFFFFFFF0)
    i = zelk_core.Inspector()
    assert i.open(name)
    assert [d["name"] for d in i.get_streams_info()] == ["a", "b"]


def test_forged_reader_table_is_bounded(name):
    assert zelk_core.Server().create(name)
    i = zelk_core.Inspector()
    assert i.open(name)
    poke(name, 0x4C, "I", 0xFFFFFFFF)
    assert len(i.get_readers_info()) <= 267584 // 64
    poke(name, 0x50, "I", 0)
    assert i.get_readers_info() == []
    poke(name, 0x54, "I", 0xFFFFFFC0)
    assert i.get_readers_info() == []


SPARSE = 256 << 20


def sparse_forgery(name, next_areas_at_end):
    """A region whose header was rewritten to claim 0xFFFFFFFF reader slots in
    a 256 MiB object, grown sparse to match; optionally with the control rings
    and frame slots moved to its far end, so that only the object's own
    unwritten pages tell where the table really ends."""
    assert zelk_core.Server().create(name)
    h = read_header(name)
    frames = SPARSE - 4096 if next_areas_at_end else h["frames_offset"]
    poke(name, 0x3C, "I", 1)  # slots
    poke(name, 0x40, "I", SPARSE - frames)  # slot_stride: the header declares 256 MiB
    poke(name, 0x44, "I", frames)
    if next_areas_at_end:
        poke(name, 0x58, "I", frames)  # control_offset
    poke(name, 0x4C, "I", 0xFFFFFFFF)  # reader_slots
    os.truncate(shm_path(name), SPARSE)


@pytest.mark.parametrize("next_areas_at_end", [False, True])
def test_forged_reader_slots_in_a_sparse_object(name, next_areas_at_end):
    sparse_forgery(name, next_areas_at_end)
    before = os.stat(shm_path(name)).st_blocks
    i = zelk_core.Inspector()
    assert i.open(name)
    report = i.inspect()
    readers = i.get_readers_info()
    assert report["readers"] == readers
    # The 16 entries made, or those that fit in the pages the creation wrote;
    # never millions, and no page of the sparse object is made real.
    assert len(readers) == 16 if not next_areas_at_end else 16 <= len(readers) < 5000
    assert report["readers_cut"] is True
    assert list(report)[:6] == [
        "session_id",
        "static_gen",
        "frame_seq",
        "readers_connected",
        "streams",
        "readers",
    ]
    assert os.stat(shm_path(name)).st_blocks == before


def test_no_cut_no_key(name):
    assert zelk_core.Server().create(name, reader_slots=3)
    i = zelk_core.Inspector()
    assert i.open(name)
    assert "readers_cut" not in i.inspect() and len(i.get_readers_info()) == 3
