"""Owned copies of the latest frame, proven whole, and verification by sequence."""

import gc
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from test_arrays import ELEMS, MISFITS, sample, typed_cases

import zelk_core

PROCS = os.path.join(os.path.dirname(__file__), "procs")


@pytest.fixture
def spawn():
    """Starts child scripts of procs/; each is killed at the end of the test."""
    started = []

    def start(script, *args):
        p = subprocess.Popen(
            [sys.executable, os.path.join(PROCS, script), *map(str, args)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            cwd=PROCS,
        )
        started.append(p)
        return p

    yield start
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait()
        for pipe in (p.stdin, p.stdout, p.stderr):
            pipe.close()


def publish(server, records, sim_time=0.0):
    f = server.begin_frame()
    for sid, data, count in records:
        assert server.append_buffer(f, sid, data, count)
    assert server.publish_frame(f, sim_time)


@pytest.mark.parametrize("mode", ["checksum", "sequence"])
def test_copies_are_typed_owned_and_equal_the_views(name, mode):
    cases = typed_cases()
    s = zelk_core.Server()
    streams = [c[0] for c in cases] + [m[0] for m in MISFITS]
    assert s.create(name, frame_bytes_cap=1 << 16, static_bytes_cap=1 << 16, streams=streams)
    records = [(st["id"], a, a.shape[0] if st["layout_code"] else ELEMS) for st, a, _ in cases]
    publish(s, records + [(st["id"], d, n) for st, d, n in MISFITS] + [(999, b"\x09" * 4, 1)])
    c = zelk_core.Client()
    assert c.open(name)
    c.set_verification(mode)
    views, copy = c.get_latest_arrays(), c.copy_latest_frame()
    assert copy.keys() == views.keys() and copy["__metadata__"] == views["__metadata__"]
    for key in views.keys() - {"__metadata__"}:
        view, owned = views[key]["data"], copy[key]["data"]
        assert (owned.format, owned.shape) == (view.format, view.shape), key
        assert not owned.readonly and owned.tobytes() == view.tobytes(), key
        owned_array = np.asarray(owned)
        owned_array.flat[0:1] = 0  # a copy: writing it changes nothing shared
    assert c.get_latest_frame() is not None  # still verifies: nothing shared was written
    # The copies outlive the client, the server and their mapping.
    kept = {st["name"]: np.asarray(copy[st["name"]]["data"]) for st, _, _ in cases[:4]}
    c.close()
    s.destroy()
    del c, s, copy, views
    gc.collect()
    for st, array, _ in cases[:4]:
        assert (kept[st["name"]].ravel()[1:] == array.ravel()[1:]).all()


# Record sizes around the copy kernels' thresholds and a 64-byte block, and
# one taken by the checksum threads.
SIZES = [0, 1, 7, 63, 64, 65, 159, 160, 511, 4097, (300 << 10) + 3]


@pytest.mark.parametrize("threads", [1, 3])
def test_copies_into_out_buffers_at_every_alignment(name, threads):
    previous = zelk_core.set_checksum_threads(threads)
    try:
        s = zelk_core.Server()
        streams = [
            {
                "id": i + 1,
                "name": f"r{i}",
                "dtype_code": zelk_core.DT_U8,
                "components": 1,
                "bytes_per_elem": 1,
            }
            for i in range(len(SIZES))
        ]
        assert s.create(name, frame_bytes_cap=1 << 20, streams=streams)
        c = zelk_core.Client()
        assert c.open(name)
        for shift in range(16):  # the destinations at every offset from a 16-byte boundary
            data = [sample(np.uint8, (n,), 7 * shift + n) for n in SIZES]
            publish(s, [(i + 1, d, len(d)) for i, d in enumerate(data)])
            arena = bytearray(sum(SIZES) + 16 * len(SIZES) + 16)
            out, at = {}, shift
            for i, n in enumerate(SIZES):
                out[f"r{i}"] = memoryview(arena)[at : at + n]
                at += n + 16
            got = c.copy_latest_frame(out=out)
            assert got is not None, c.last_error
            for i, d in enumerate(data):
                assert got[f"r{i}"]["data"] is out[f"r{i}"]
                assert bytes(out[f"r{i}"]) == d.tobytes(), (shift, SIZES[i])
    finally:
        zelk_core.set_checksum_threads(previous)


IMAGE = {
    "id": 1,
    "name": "image",
    "dtype_code": zelk_core.DT_U8,
    "components": 3,
    "bytes_per_elem": 3,
    "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
}
CLOUD = {
    "id": 2,
    "name": "cloud",
    "dtype_code": zelk_core.DT_F32,
    "components": 3,
    "bytes_per_elem": 12,
    "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
}


@pytest.fixture
def pair(name):
    s = zelk_core.Server()
    assert s.create(name, slots=2, frame_bytes_cap=1 << 16, streams=[IMAGE, CLOUD])
    c = zelk_core.Client()
    assert c.open(name)
    publish(s, [(1, sample(np.uint8, (100, 3), 1), 100), (2, sample(np.float32, (10, 3), 2), 10)])
    return s, c


SENTINEL = 0x5A


def image_buffer(n=300):
    return np.full(n, SENTINEL, np.uint8)


# out= arguments refused before the slot is touched: (out, exception).
BAD_TYPES = [
    ([image_buffer()], TypeError),  # not a dict
    ({1: image_buffer()}, TypeError),  # not a stream name
    ({"image": bytes(300)}, TypeError),  # read-only
    ({"image": np.zeros((300, 2), np.uint8)[:, 0]}, TypeError),  # not contiguous
    ({"image": 300}, TypeError),  # no buffer at all
]


@pytest.mark.parametrize("out,error", BAD_TYPES)
@pytest.mark.parametrize("wait", [False, True])
def test_out_of_the_wrong_type_raises(pair, out, error, wait):
    _, c = pair
    with pytest.raises(error):
        c.wait_for_frame_copy(timeout=0, out=out) if wait else c.copy_latest_frame(out=out)


def test_a_refused_out_gives_back_the_buffers_taken_before_it(pair):
    _, c = pair
    taken = bytearray(300)
    with pytest.raises(TypeError):
        c.copy_latest_frame(out={"image": taken, "cloud": bytes(120)})
    taken.extend(b"x")  # a bytearray still exported could not be resized


def overlapping():
    arena = image_buffer(600)
    return {"image": arena[:300], "cloud": arena[200:320].view(np.float32)}


# Buffers refused by the frame: (make out, words of last_error).
REFUSED = [
    (lambda c: {"image": image_buffer(299)}, "not the size of its record (300 bytes)"),
    (lambda c: {"image": image_buffer(301)}, "not the size of its record (300 bytes)"),
    (lambda c: {"cloud": image_buffer(300)}, "stream 'cloud' is not the size"),
    (lambda c: overlapping(), "overlaps another"),
    (lambda c: {"image": c.get_latest_frame()["image"]["data"]}, "lies inside the region"),
]


@pytest.mark.parametrize("make,words", REFUSED)
@pytest.mark.parametrize("wait", [False, True])
def test_out_buffers_that_do_not_fit_are_refused_with_nothing_written(pair, make, words, wait):
    _, c = pair
    out = make(c)
    before = {k: bytes(v) for k, v in out.items()}
    got = (
        c.wait_for_frame_copy(timeout=30, newer_than=0, out=out)
        if wait
        else c.copy_latest_frame(out=out)
    )
    assert got is None and words in c.last_error
    assert {k: bytes(v) for k, v in out.items()} == before
    assert c.copy_latest_frame() is not None and c.last_error is None


def test_streams_not_named_in_out_get_buffers_of_their_own(pair):
    s, c = pair
    cloud = np.empty((10, 3), np.float32)
    first = c.copy_latest_frame(out={"cloud": cloud, "absent": image_buffer()})
    assert first["cloud"]["data"] is cloud and first["image"]["data"].shape == (100, 3)
    image = sample(np.uint8, (100, 3), 9)
    publish(s, [(1, image, 100)])
    second = c.wait_for_frame_copy(timeout=30, out={"cloud": cloud})
    assert second.keys() == {"__metadata__", "image"}
    assert (np.asarray(second["image"]["data"]) == image).all()
    assert (np.asarray(first["image"]["data"]) == sample(np.uint8, (100, 3), 1)).all()


def corrupt_latest_slot(name, client):
    """Flips a data byte of the latest slot as a careless consumer would."""
    fr = client.get_latest_frame()
    fr["image"]["data"][0] ^= 0xFF


def test_sequence_mode_trusts_the_order_and_checksum_mode_the_bytes(pair, name):
    _, c = pair
    assert c.verification() == "checksum"
    assert c.set_verification("sequence") == "checksum"
    views = c.get_latest_frame()
    for entry in (views["image"], views["cloud"]):
        assert entry["data"].readonly
        with pytest.raises(TypeError):
            entry["data"][0] = 1
    c.set_verification("checksum")
    corrupt_latest_slot(name, c)
    assert c.get_latest_frame() is None and c.copy_latest_frame() is None
    assert "did not verify" in c.last_error
    # What sequence mode does not see, as the README says.
    c.set_verification("sequence")
    assert c.copy_latest_frame() is not None and c.get_latest_arrays() is not None
    with pytest.raises(ValueError):
        c.set_verification("none")
    assert c.verification() == "sequence"


@pytest.mark.parametrize("slots", [2, 3])
def test_every_copy_is_one_frame_under_a_publisher_flat_out(name, spawn, slots):
    pub = spawn("flat_out_publisher.py", name, slots, 1 << 20)
    assert pub.stdout.readline().strip() == "ready"
    consumers = [
        spawn("copy_consumer.py", name, mode, form, 300, threads)
        for mode, form, threads in [
            ("checksum", "owned", 1),
            ("checksum", "wait", 2),
            ("checksum", "out", 1),
            ("sequence", "owned", 1),
            ("sequence", "out", 1),
            ("sequence", "wait", 1),
        ]
    ]
    results = []
    for p in consumers:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    pub.stdin.close()
    published = int(pub.stdout.read().split()[-1])
    assert pub.wait(timeout=30) == 0
    assert published > 300
    for r in results:
        assert r["copies"] == 300 and r["errors"] == 0, r
    assert all(r["views_writable"] == 0 for r in results[3:])


def test_of_records_with_one_key_the_last_takes_the_out_buffer(pair):
    s, c = pair
    first, last = sample(np.uint8, (100, 3), 3), sample(np.uint8, (100, 3), 4)
    publish(s, [(1, first, 100), (1, last, 100)])
    image = image_buffer()
    got = c.copy_latest_frame(out={"image": image})
    assert got is not None, c.last_error
    assert got["image"]["data"] is image and (image == last.ravel()).all()
