"""The shape and image encoding a stream carries in its extra bytes: create's
keys, the stream lists, and typed reads of that shape."""

import hashlib
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest
from test_arrays import DTYPES, sample

import zelk_core

PROCS = os.path.join(os.path.dirname(__file__), "procs")


def stream(sid, code, **keys):
    size = np.dtype(next(d for c, d, _ in DTYPES if c == code)).itemsize
    return dict(id=sid, name=f"s{sid}", dtype_code=code, components=1, bytes_per_elem=size, **keys)


def shaped_cases():
    """(stream, record bytes published, array a consumer must see)."""
    cases = []
    for code, dtype, _ in DTYPES:  # every dtype, in three dimensions
        a = sample(dtype, (2, 3, 4), code)
        cases.append((stream(code, code, shape=(2, 3, 4)), a.tobytes(), a))
    a = sample(np.int16, (7,), 1)
    cases.append((stream(20, zelk_core.DT_I16, shape=[7]), a.tobytes(), a))
    # A record of another size than its shape is typed by its elements.
    a = sample(np.int16, (3,), 1)
    cases.append((stream(22, zelk_core.DT_I16, shape=[7]), a.tobytes(), a))
    a = sample(np.float32, (1, 2, 3, 2), 2)
    cases.append((stream(21, zelk_core.DT_F32, shape=(1, 2, 3, 2)), a.tobytes(), a))
    images = [  # encoding, numpy dtype, dtype code, shape
        ("rgb8", np.uint8, zelk_core.DT_U8, (4, 5, 3)),
        ("bgr8", np.uint8, zelk_core.DT_U8, (4, 5, 3)),
        ("rgba8", np.uint8, zelk_core.DT_U8, (3, 2, 4)),
        ("bgra8", np.uint8, zelk_core.DT_U8, (3, 2, 4)),
        ("mono8", np.uint8, zelk_core.DT_U8, (6, 7)),
        ("mono16", np.uint16, zelk_core.DT_U16, (6, 7, 1)),
        ("32FC1", np.float32, zelk_core.DT_F32, (3, 3)),
    ]
    for i, (enc, dtype, code, shape) in enumerate(images):
        a = sample(dtype, shape, 30 + i)
        cases.append((stream(30 + i, code, shape=shape, encoding=enc), a.tobytes(), a))
    # Rows padded to a stride: the consumer sees the pixels, not the padding.
    for sid, enc, dtype, code, shape, stride in [
        (40, "rgb8", np.uint8, zelk_core.DT_U8, (4, 5, 3), 20),
        (41, "mono16", np.uint16, zelk_core.DT_U16, (3, 5), 16),
    ]:
        a = sample(dtype, shape, sid)
        row = a.reshape(shape[0], -1).view(np.uint8)
        padded = np.full((shape[0], stride), 0xEE, np.uint8)
        padded[:, : row.shape[1]] = row
        keys = dict(shape=shape, encoding=enc, row_stride=stride)
        cases.append((stream(sid, code, **keys), padded.tobytes(), a))
    return cases


def test_shaped_records_read_as_arrays_of_their_shape_in_another_process(name):
    cases = shaped_cases()
    s = zelk_core.Server()
    streams = [c[0] for c in cases]
    assert s.create(name, frame_bytes_cap=1 << 16, static_bytes_cap=1 << 16, streams=streams)
    f = s.begin_frame()
    for st, data, a in cases:
        assert s.append_buffer(f, st["id"], data, a.size)
    assert s.publish_frame(f, 1.0)
    r = subprocess.run(
        [sys.executable, os.path.join(PROCS, "read_arrays.py"), name],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    for st, data, a in cases:
        got = seen[st["name"]]
        fmt = next(f for c, _, f in DTYPES if c == st["dtype_code"])
        assert (got["format"], got["shape"], got["array_shape"]) == (fmt, [*a.shape], [*a.shape])
        stride = st.get("row_stride", a.strides[0])
        assert got["strides"] == [stride, *a.strides[1:]], st
        assert got["readonly"] and not got["wrote"]
        assert bytes.fromhex(got["hex"]) == a.tobytes()  # the items, without the padding


def shape_keys(info):
    return {k: info[k] for k in ("shape", "encoding", "row_stride") if k in info}


def test_stream_lists_give_the_shape_keys_beside_the_raw_extra(name):
    streams = [
        stream(1, zelk_core.DT_U8, shape=(720, 1280, 3), encoding="rgb8", extra=b"mine"),
        stream(2, zelk_core.DT_U16, shape=(480, 640), encoding="mono16", row_stride=1536),
        stream(3, zelk_core.DT_F64, shape=(10, 3)),
        stream(4, zelk_core.DT_F64),
        stream(5, zelk_core.DT_U8, extra=b"SHPE\x01\x00\x30\x00" + bytes(40)),  # rank 0: none
    ]
    s = zelk_core.Server()
    assert s.create(name, streams=streams)
    c, i = zelk_core.Client(), zelk_core.Inspector()
    assert c.open(name) and i.open(name)
    infos = c.get_streams_info()
    assert infos == i.get_streams_info() == i.inspect()["streams"]
    assert [shape_keys(d) for d in infos] == [
        {"shape": (720, 1280, 3), "encoding": "rgb8", "row_stride": 3840},
        {"shape": (480, 640), "encoding": "mono16", "row_stride": 1536},
        {"shape": (10, 3), "encoding": None, "row_stride": 24},
        {},
        {},
    ]
    assert list(infos[0])[-4:] == ["extra", "shape", "encoding", "row_stride"]
    block = infos[0]["extra"]
    assert len(block) == 52 and block[:4] == b"SHPE" and block[48:] == b"mine"
    assert struct.unpack_from("<HHII4I", block, 4) == (1, 48, 3, 0, 720, 1280, 3, 0)
    assert block[32:48] == b"rgb8".ljust(16, b"\0")
    assert "extra" not in infos[3] and infos[4]["extra"] == streams[4]["extra"]
    # Created again from what the list says, the directory is the same.
    fields = ("id", "name", "dtype_code", "components", "bytes_per_elem", "extra")
    again = [{k: d[k] for k in fields if k in d} for d in infos]
    assert s.create(name, streams=again) and c.refresh_static()
    assert c.get_streams_info() == infos


@pytest.mark.parametrize(
    "keys,error,words",
    [
        (dict(shape=()), ValueError, "1 to 4"),
        (dict(shape=(1, 2, 3, 4, 5)), ValueError, "1 to 4"),
        (dict(shape=(3, 0)), ValueError, "positive"),
        (dict(shape=(3, -1)), ValueError, "between 0"),
        (dict(shape=(3, 2**32)), ValueError, "between 0"),
        (dict(shape=(3, 2.0)), TypeError, "int"),
        (dict(shape=(3, True)), TypeError, "int"),
        (dict(shape="720x1280"), TypeError, "sequence"),
        (dict(shape=b"\x01\x02"), TypeError, "sequence"),
        (dict(shape=7), TypeError, "sequence"),
        (dict(encoding="rgb8"), ValueError, "need a shape"),
        (dict(row_stride=64), ValueError, "need a shape"),
        (dict(shape=(4, 4, 3), encoding="yuv422"), ValueError, "unknown encoding"),
        (dict(shape=(4, 4, 3), encoding=b"rgb8"), TypeError, "str"),
        (dict(shape=(4, 4, 3), encoding="rgb8\0"), ValueError, "unknown encoding"),
        (dict(shape=(4, 4), encoding="rgb8"), ValueError, "(height, width, 3)"),
        (dict(shape=(4, 4, 1), encoding="mono16"), ValueError, "needs dtype uint16"),
        (dict(shape=(4, 4, 3), encoding="rgb8", row_stride=11), ValueError, "at least 12"),
        (dict(shape=(4, 4, 3), row_stride="12"), TypeError, "int"),
        (dict(shape=(12,), row_stride=12), ValueError, "2 or more"),
        (dict(shape=(1 << 16, 1 << 16)), ValueError, "4 GiB"),
    ],
)
def test_bad_shape_keys_raise_and_leave_the_region_as_it_was(name, keys, error, words):
    s = zelk_core.Server()
    assert s.create(name, streams=[stream(1, zelk_core.DT_U8)])
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        s.create(name, streams=[stream(2, zelk_core.DT_U8, **keys)])
    assert s.get_header_info() != {}
    c = zelk_core.Client()
    assert c.open(name) and [d["id"] for d in c.get_streams_info()] == [1]


def test_numpy_ints_are_dimensions(name):
    s = zelk_core.Server()
    dims = (np.int64(4), np.uint32(6), 3)
    assert s.create(name, streams=[stream(1, zelk_core.DT_U8, shape=dims, encoding="bgr8")])
    c = zelk_core.Client()
    assert c.open(name) and c.get_streams_info()[0]["shape"] == (4, 6, 3)


def test_a_padded_loan_writes_the_pixels_in_place_and_refuses_flat_use(name):
    s = zelk_core.Server()
    st = stream(1, zelk_core.DT_U8, shape=(3, 4, 3), encoding="rgb8", row_stride=16)
    assert s.create(name, streams=[st])
    f = s.begin_frame()
    view = s.loan_stream(f, 1, 48, 1)
    assert (view.shape, view.strides, view.nbytes) == ((3, 4, 3), (16, 3, 1), 36)
    image = sample(np.uint8, (3, 4, 3), 5)
    np.copyto(np.asarray(view), image)
    # The view is strided: flat use of it is refused; copies gather the pixels.
    for flat_use in (lambda: hashlib.sha256(view), lambda: view.cast("B")):
        with pytest.raises((BufferError, TypeError)):
            flat_use()
    assert np.ascontiguousarray(view).tobytes() == view.tobytes() == image.tobytes()
    # Its exporter gives the record's bytes to a flat request, padding included,
    # and the items to a shaped one.
    np.frombuffer(view.obj, np.uint8).reshape(3, 16)[:, 12:] = 0xAB
    raw = np.frombuffer(view.obj, np.uint8)
    assert raw.size == 48 and hashlib.sha256(view.obj).digest() == hashlib.sha256(raw).digest()
    assert (raw.reshape(3, 16)[:, 12:] == 0xAB).all() and bytes(view.obj) == image.tobytes()
    assert s.publish_frame(f, 0.0)
    c = zelk_core.Client()
    assert c.open(name)
    flat = c.get_latest_frame()["s1"]["data"]  # the record as stored
    rows = np.frombuffer(flat, np.uint8).reshape(3, 16)
    assert rows[:, :12].tobytes() == image.tobytes()
    assert (np.asarray(c.get_latest_arrays()["s1"]["data"]) == image).all()
