"""Publishing from buffers and loans, and typed read-only arrays for consumers."""

import ctypes
import gc
import hashlib
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import zelk_core
from conftest import fnv1a64, fold32, parse_records, read_slot, region_bytes, shm_path

PROCS = os.path.join(os.path.dirname(__file__), "procs")

# dtype code -> the numpy dtype a consumer gets, and the view's format.
# bfloat16 has no buffer format: its raw 16 bits come as uint16.
DTYPES = [
    (zelk_core.DT_BOOL, np.bool_, "?"),
    (zelk_core.DT_I8, np.int8, "b"),
    (zelk_core.DT_U8, np.uint8, "B"),
    (zelk_core.DT_I16, np.int16, "h"),
    (zelk_core.DT_U16, np.uint16, "H"),
    (zelk_core.DT_I32, np.int32, "i"),
    (zelk_core.DT_U32, np.uint32, "I"),
    (zelk_core.DT_I64, np.int64, "q"),
    (zelk_core.DT_U64, np.uint64, "Q"),
    (zelk_core.DT_F16, np.float16, "e"),
    (zelk_core.DT_BF16, np.uint16, "H"),
    (zelk_core.DT_F32, np.float32, "f"),
    (zelk_core.DT_F64, np.float64, "d"),
]
ELEMS = 5


def sample(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.floating):  # numbers, no NaN: arrays compare equal
        return rng.standard_normal(shape).astype(dtype)
    raw = rng.integers(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize, dtype=np.uint8)
    if dtype is np.bool_:
        raw = raw % 2
    return raw.view(dtype).reshape(shape)


def typed_cases():
    """(stream, array published, shape expected) for every dtype, both layouts,
    one and three components."""
    cases = []
    for i, (code, dtype, _) in enumerate(DTYPES):
        size = np.dtype(dtype).itemsize
        for layout in (zelk_core.LAYOUT_SOA_SCALAR, zelk_core.LAYOUT_AOS_VECTOR):
            for comps in (1, 3):
                sid = 100 * code + 10 * layout + comps
                if layout == zelk_core.LAYOUT_AOS_VECTOR:
                    shape = (ELEMS, comps)
                else:
                    shape = (ELEMS,) if comps == 1 else (comps, ELEMS)
                stream = {
                    "id": sid,
                    "name": f"s{sid}",
                    "dtype_code": code,
                    "components": comps,
                    "bytes_per_elem": comps * size,
                    "layout_code": layout,
                }
                cases.append((stream, sample(dtype, shape, sid), shape))
    return cases


# Records that do not fit their directory entry: (stream, data, elem_count).
MISFITS = [
    # data of one element too few
    (
        {
            "id": 1,
            "name": "short",
            "dtype_code": zelk_core.DT_F32,
            "components": 3,
            "bytes_per_elem": 12,
        },
        b"\x01" * 48,
        5,
    ),
    # bytes_per_elem is not components elements
    (
        {
            "id": 2,
            "name": "padded",
            "dtype_code": zelk_core.DT_F32,
            "components": 3,
            "bytes_per_elem": 16,
        },
        b"\x02" * 32,
        2,
    ),
    (
        {"id": 3, "name": "unknown_dtype", "dtype_code": 42, "components": 1, "bytes_per_elem": 4},
        b"\x03" * 8,
        2,
    ),
    (
        {
            "id": 4,
            "name": "unknown_layout",
            "dtype_code": zelk_core.DT_U8,
            "components": 1,
            "bytes_per_elem": 1,
            "layout_code": 7,
        },
        b"\x04" * 3,
        3,
    ),
    (
        {
            "id": 5,
            "name": "no_components",
            "dtype_code": zelk_core.DT_U8,
            "components": 0,
            "bytes_per_elem": 0,
        },
        b"",
        0,
    ),
]


def read_in_another_process(name):
    r = subprocess.run(
        [sys.executable, os.path.join(PROCS, "read_arrays.py"), name],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_every_dtype_and_layout_round_trips_across_processes(name):
    cases = typed_cases()
    streams = [c[0] for c in cases] + [m[0] for m in MISFITS]
    s = zelk_core.Server()
    assert s.create(name, frame_bytes_cap=1 << 16, static_bytes_cap=1 << 16, streams=streams)
    f = s.begin_frame()
    for stream, array, shape in cases:
        count = shape[0] if stream["layout_code"] else ELEMS
        assert s.append_buffer(f, stream["id"], array, count)
    for stream, data, count in MISFITS:
        assert s.append_buffer(f, stream["id"], data, count)
    assert s.append_buffer(f, 999, b"\x09" * 4, 1)  # not in the directory
    assert s.publish_frame(f, 1.0)

    seen = read_in_another_process(name)
    for stream, array, shape in cases:
        got = seen[stream["name"]]
        code = stream["dtype_code"]
        dtype, fmt = next((d, f) for c, d, f in DTYPES if c == code)
        assert got["format"] == fmt and got["shape"] == list(shape), stream
        assert got["dtype"] == str(np.dtype(dtype)) and got["array_shape"] == list(shape)
        assert got["readonly"] and not got["wrote"]
        assert bytes.fromhex(got["hex"]) == array.tobytes()
    for stream, data, _ in MISFITS:
        got = seen[stream["name"]]
        assert (got["format"], got["shape"], got["dtype"]) == ("B", [len(data)], "uint8")
        assert got["readonly"] and not got["wrote"]
        assert bytes.fromhex(got["hex"]) == data
    assert (seen["stream_999"]["format"], seen["stream_999"]["readonly"]) == ("B", True)


def test_bfloat16_bits_reinterpret_exactly(name):
    values = np.array([1.0, -2.5, 3.140625, 0.0], np.float32)
    bits = (values.view(np.uint32) >> 16).astype(np.uint16)  # exact in bfloat16
    s = zelk_core.Server()
    assert s.create(
        name,
        streams=[
            {
                "id": 1,
                "name": "w",
                "dtype_code": zelk_core.DT_BF16,
                "components": 1,
                "bytes_per_elem": 2,
            }
        ],
    )
    f = s.begin_frame()
    assert s.append_buffer(f, 1, bits, 4) and s.publish_frame(f, 0.0)
    c = zelk_core.Client()
    assert c.open(name)
    raw = np.asarray(c.get_latest_arrays()["w"]["data"])
    assert ((raw.astype(np.uint32) << 16).view(np.float32) == values).all()


STREAMS = [
    {
        "id": 1,
        "name": "image",
        "dtype_code": zelk_core.DT_U8,
        "components": 3,
        "bytes_per_elem": 3,
        "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
    },
    {
        "id": 2,
        "name": "cloud",
        "dtype_code": zelk_core.DT_F32,
        "components": 3,
        "bytes_per_elem": 12,
        "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
    },
]


@pytest.fixture
def pair(name):
    s = zelk_core.Server()
    assert s.create(name, slots=2, frame_bytes_cap=1 << 16, streams=STREAMS)
    c = zelk_core.Client()
    assert c.open(name)
    return s, c


def address(a):
    return a.__array_interface__["data"][0]


def test_typed_array_is_the_shared_memory_and_refuses_writes(pair):
    s, c = pair
    image = sample(np.uint8, (100, 3), 1)
    f = s.begin_frame()
    assert s.append_buffer(f, 1, image, 100) and s.publish_frame(f, 0.0)
    typed = np.asarray(c.get_latest_arrays()["image"]["data"])
    flat = c.get_latest_frame()["image"]["data"]  # writable, over the same bytes
    assert typed.shape == (100, 3) and typed.dtype == np.uint8
    assert address(typed) == address(np.frombuffer(flat, np.uint8))
    flat[0] = 255 - typed[0, 0]  # no copy: the typed array sees it
    assert typed[0, 0] == flat[0]
    image[0, 0] = flat[0]

    view = c.get_latest_arrays()
    assert view is None  # the write above broke the checksum, as it would for anyone
    f = s.begin_frame()
    assert s.append_buffer(f, 1, image, 100) and s.publish_frame(f, 0.0)
    view = c.get_latest_arrays()["image"]["data"]
    typed = np.asarray(view)
    with pytest.raises(ValueError):
        typed[0, 0] = 1
    with pytest.raises(ValueError):
        typed.setflags(write=True)
    with pytest.raises(TypeError):
        view[0, 0] = 1
    with pytest.raises(TypeError):  # wants a writable buffer
        (ctypes.c_char * 300).from_buffer(view)
    # Nor through the exporter behind the view.
    assert memoryview(view.obj).readonly
    # A consumer that asks for plain bytes gets all of them.
    assert hashlib.sha256(view.obj).digest() == hashlib.sha256(image.tobytes()).digest()
    with pytest.raises(TypeError):
        io.BytesIO(b"x" * 300).readinto(view.obj)
    assert (typed == image).all()
    assert c.get_latest_arrays() is not None  # nothing was written


def test_typed_arrays_keep_the_mapping_alive(pair):
    s, c = pair
    cloud = sample(np.float32, (10, 3), 2)
    f = s.begin_frame()
    assert s.append_buffer(f, 2, cloud, 10) and s.publish_frame(f, 0.0)
    typed = np.asarray(c.get_latest_arrays()["cloud"]["data"])
    c.close()
    del c
    s.destroy()
    gc.collect()
    assert (typed == cloud).all()


def payload_checksum_ok(name, index=0):
    slot = read_slot(name, index)
    return slot["checksum"] == fold32(fnv1a64(slot["payload"])), slot


@pytest.mark.parametrize(
    "order",
    [
        ["append", "loan", "append"],
        ["loan", "append", "loan"],
        ["loan"],
        ["append", "append"],
    ],
)
def test_loans_between_appends_publish_what_was_written(region_name, order):
    name = region_name()
    s = zelk_core.Server()
    assert s.create(name, slots=1, frame_bytes_cap=1 << 16, streams=STREAMS)
    f = s.begin_frame()
    expected, loans = [], []
    for i, kind in enumerate(order):
        cloud = sample(np.float32, (50 + 37 * i, 3), 10 + i)
        expected.append((2, len(cloud), cloud.tobytes()))
        if kind == "append":
            assert s.append_buffer(f, 2, cloud, len(cloud))
        else:
            view = s.loan_stream(f, 2, cloud.nbytes, len(cloud))
            assert (view.format, view.shape, view.readonly) == ("f", cloud.shape, False)
            loans.append((view, cloud))
    for view, cloud in loans:  # filled after every record is in place
        np.copyto(np.asarray(view), cloud)
    assert s.publish_frame(f, 0.0)
    ok, slot = payload_checksum_ok(name)
    assert ok
    assert parse_records(slot["payload"]) == expected
    c = zelk_core.Client()
    assert c.open(name)
    fr = c.get_latest_arrays()
    last = np.frombuffer(expected[-1][2], np.float32).reshape(-1, 3)
    assert fr is not None and (np.asarray(fr["cloud"]["data"]) == last).all()


def test_a_loan_written_after_publishing_fails_the_checksum(pair, name):
    s, c = pair
    f = s.begin_frame()
    view = s.loan_stream(f, 1, 30, 10)
    assert view.shape == (10, 3)
    np.asarray(view)[...] = 7
    assert s.publish_frame(f, 0.0)
    assert (np.asarray(c.get_latest_arrays()["image"]["data"]) == 7).all()
    np.asarray(view)[0, 0] = 8  # after publishing: the frame no longer verifies
    assert c.get_latest_arrays() is None
    assert s.publish_frame(f, 0.0)  # publishing again covers it
    assert np.asarray(c.get_latest_arrays()["image"]["data"])[0, 0] == 8


def test_loaned_view_stays_inside_its_record(pair):
    s, c = pair
    f = s.begin_frame()
    first = s.loan_stream(f, 1, 6, 2)
    assert s.append_buffer(f, 2, b"\x01" * 12, 1)
    assert first.nbytes == 6 and np.asarray(first).nbytes == 6
    with pytest.raises(IndexError):
        first[2, 0] = 1
    flat = first.cast("B")
    with pytest.raises(IndexError):
        flat[6] = 1
    with pytest.raises(ValueError):
        flat[4:8] = b"\0\0\0\0"
    assert flat.tobytes() == bytes(flat)  # reads stay inside too
    np.asarray(first)[...] = 1
    assert s.publish_frame(f, 0.0)
    assert c.get_latest_frame()["cloud"]["data"].tobytes() == b"\x01" * 12


def test_loan_is_flat_when_the_entry_does_not_fit(pair):
    s, _ = pair
    f = s.begin_frame()
    for sid, nbytes, count in [(1, 7, 2), (2, 12, 2), (3, 8, 8)]:  # wrong size; no such stream
        view = s.loan_stream(f, sid, nbytes, count)
        assert (view.format, view.shape, view.readonly) == ("B", (nbytes,), False)


@pytest.mark.parametrize(
    "data",
    [
        b"bytes",
        bytearray(b"bytearray"),
        memoryview(b"memoryview"),
        np.arange(12, dtype=np.float64),
        np.zeros((4, 5, 3), np.uint8),
        np.float32(2.5),
        memoryview(np.arange(6, dtype=np.int16)).cast("B"),
        b"",
    ],
)
def test_append_buffer_takes_any_contiguous_buffer(pair, data):
    s, c = pair
    f = s.begin_frame()
    assert s.append_buffer(f, 9, data, 1) and s.publish_frame(f, 0.0)
    fr = c.get_latest_frame()
    if len(bytes(memoryview(data))) == 0:
        assert fr is None or fr["stream_9"]["data"].nbytes == 0
    else:
        assert fr["stream_9"]["data"].tobytes() == bytes(memoryview(data))


def published_records(s, c, f):
    assert s.append_buffer(f, 9, b"end", 1) and s.publish_frame(f, 0.0)
    fr = c.get_latest_frame()
    return [k for k in fr if k != "__metadata__"], fr["__metadata__"]["payload_bytes"]


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda s, f: s.append_buffer(f, 1, np.zeros((4, 4), np.uint8)[:, ::2], 8), TypeError),
        (lambda s, f: s.append_buffer(f, 1, np.zeros((4, 4), np.uint8).T, 16), TypeError),
        (lambda s, f: s.append_buffer(f, 1, memoryview(b"abcdef")[::2], 3), TypeError),
        (lambda s, f: s.append_buffer(f, 1, "text", 4), TypeError),
        (lambda s, f: s.append_buffer(f, 1, [1, 2], 2), TypeError),
        (lambda s, f: s.append_buffer(f, -1, b"x", 1), TypeError),
        (lambda s, f: s.append_buffer(object(), 1, b"x", 1), TypeError),
        (lambda s, f: s.loan_stream(f, 1, -1, 1), TypeError),
        (lambda s, f: s.loan_stream(f, 1, 1 << 32, 1), TypeError),
        (lambda s, f: s.loan_stream(f, 1, 3.0, 1), TypeError),
        (lambda s, f: s.loan_stream(b"handle", 1, 3, 1), TypeError),
    ],
)
def test_bad_arguments_raise_and_write_nothing(pair, call, error):
    s, c = pair
    f = s.begin_frame()
    with pytest.raises(error):
        call(s, f)
    assert published_records(s, c, f) == (["stream_9"], 32)


class FailingExport:
    """A buffer exporter whose export raises."""

    def __init__(self, error):
        self.error = error

    def __buffer__(self, flags):
        raise self.error


# Only a buffer that is not C-contiguous is the TypeError: a Ctrl-C during
# the export, or its MemoryError, must not turn into an error that callers
# catch to retry with a copy.
@pytest.mark.parametrize("error", [KeyboardInterrupt(), MemoryError(), BufferError("refused")])
def test_export_errors_propagate_as_they_are(pair, error):
    s, c = pair
    f = s.begin_frame()
    with pytest.raises(type(error)):
        s.append_buffer(f, 1, FailingExport(error), 1)
    assert published_records(s, c, f) == (["stream_9"], 32)


def test_records_past_the_capacity_are_refused(pair):
    s, c = pair
    f = s.begin_frame()
    room = (1 << 16) - 24
    assert s.loan_stream(f, 1, room + 1, 1) is None
    assert s.append_buffer(f, 1, np.zeros(room + 1, np.uint8), 1) is False
    assert s.append_buffer(f, 1, b"\0" * (room - 32), 1)  # leaves 32 bytes, for "end"
    assert s.loan_stream(f, 1, 9, 1) is None
    assert published_records(s, c, f) == (["image", "stream_9"], 1 << 16)


def test_loans_on_dead_handles_and_after_destroy(name):
    s = zelk_core.Server()
    assert s.loan_stream(s.begin_frame(), 1, 8, 1) is None  # nothing mapped
    assert s.append_buffer(s.begin_frame(), 1, b"x", 1) is False
    assert s.create(name, slots=1, streams=STREAMS)
    f = s.begin_frame()
    view = s.loan_stream(f, 1, 6, 2)
    np.asarray(view)[...] = 1
    s.destroy()
    assert s.loan_stream(f, 1, 6, 2) is None
    before = region_bytes(name)
    # The view stays writable memory, but no longer the region's: the region
    # may be created again under the same name, with another layout.
    np.asarray(view)[...] = 2
    assert region_bytes(name) == before
    assert s.create(name, slots=1, streams=STREAMS)
    assert s.loan_stream(f, 1, 6, 2) is None  # a handle of the earlier mapping
    before = region_bytes(name)
    np.asarray(view)[...] = 3
    assert region_bytes(name) == before
    assert (np.asarray(view) == 3).all()
    del view
    gc.collect()


def test_loans_outliving_their_server_write_nowhere(name):
    s = zelk_core.Server()
    assert s.create(name, slots=1, streams=STREAMS)
    view = s.loan_stream(s.begin_frame(), 1, 6, 2)
    del s
    gc.collect()
    before = region_bytes(name)
    np.asarray(view)[...] = 5
    assert region_bytes(name) == before and (np.asarray(view) == 5).all()


def test_loans_and_buffers_into_an_object_shrunk_meanwhile(name):
    # Another process cuts the object: filling a loan meets missing pages,
    # which read and write as private zeros; the frame is then refused and the
    # server lets go of the region.
    s, c = zelk_core.Server(), zelk_core.Client()
    assert s.create(name, slots=1, frame_bytes_cap=1 << 20, streams=STREAMS) and c.open(name)
    f = s.begin_frame()
    assert s.append_buffer(f, 2, np.ones((1000, 3), np.float32), 1000)
    typed = np.asarray(s.loan_stream(f, 1, 3 << 17, 1 << 17))
    assert s.publish_frame(f, 0.0)
    held = np.asarray(c.get_latest_arrays()["cloud"]["data"])
    os.truncate(shm_path(name), 0)
    typed[...] = 7  # no SIGBUS
    assert s.publish_frame(f, 0.0) is False and s.get_header_info() == {}
    assert s.append_buffer(s.begin_frame(), 2, b"x" * 12, 1) is False
    assert s.loan_stream(s.begin_frame(), 1, 3, 1) is None
    assert (held == 0).all()  # the consumer's arrays read zeros, never fault
    assert c.get_latest_arrays() is None
