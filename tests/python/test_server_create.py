import os
import stat
import subprocess
import sys

import pytest

import zelk_core
from conftest import read_header, region_bytes, shm_path

HEADER_KEYS = [
    "magic",
    "version_major",
    "version_minor",
    "session_id",
    "slots",
    "frame_bytes_cap",
    "reader_slots",
    "control_per_reader",
    "frame_seq",
    "readers_connected",
]


def stream(**kw):
    d = {"id": 1, "name": "pos", "dtype_code": 12, "components": 3, "bytes_per_elem": 12}
    d.update(kw)
    return d


def test_defaults(name):
    s = zelk_core.Server()
    assert s.get_header_info() == {}
    assert s.create(name) is True
    info = s.get_header_info()
    assert list(info) == HEADER_KEYS
    assert info["magic"] == 0x514F4C415F53484D
    assert (info["version_major"], info["version_minor"]) == (2, 0)
    assert (info["slots"], info["reader_slots"]) == (3, 16)
    assert (info["frame_bytes_cap"], info["control_per_reader"]) == (65536, 4096)
    assert (info["frame_seq"], info["readers_connected"]) == (0, 0)
    h = read_header(name)
    assert h["session_id"] == info["session_id"] != 0
    assert os.path.getsize(shm_path(name)) == 267584
    assert (h["static_gen"], h["static_size"], h["static_hash"]) == (0, 0, 0)
    assert h["static_bytes_cap"] == 4096
    assert stat.S_IMODE(os.stat(shm_path(name)).st_mode) == 0o600


def test_keyword_arguments_and_stream_directory(name):
    s = zelk_core.Server()
    assert s.create(name=name, static_bytes_cap=0, streams=[stream()])
    h = read_header(name)
    assert (h["static_size"], h["static_bytes_cap"], h["static_gen"]) == (48, 64, 1)
    raw = region_bytes(name)
    assert raw[128 + 40 : 128 + 43] == b"pos"


def test_name_gets_a_leading_slash(region_name):
    n = region_name()
    a, b = zelk_core.Server(), zelk_core.Server()
    assert a.create(n, frame_bytes_cap=64)
    assert b.create("/" + n, frame_bytes_cap=128)
    # Both opened the same object: the second creation rewrote its header.
    assert read_header(n)["frame_bytes_cap"] == 128
    assert a.get_header_info()["frame_bytes_cap"] == 128
    assert a.get_header_info()["session_id"] == b.get_header_info()["session_id"]


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(name=""),
        dict(slots=0),
        dict(frame_bytes_cap=0),
        dict(static_bytes_cap=32, streams=[stream()]),
        dict(slots=1, reader_slots=0, static_bytes_cap=0, frame_bytes_cap=0xFFFFFF40),
        dict(name=b"a\x00b"),
    ],
)
def test_refusals_leave_the_server_empty(name, kwargs):
    s = zelk_core.Server()
    assert s.create(name)
    kwargs.setdefault("name", name)
    assert s.create(**kwargs) is False
    assert s.get_header_info() == {}


# Readers decode stream names strictly: a name that is not UTF-8, whichever
# way it came in, would make every read of the directory fail.
@pytest.mark.parametrize(
    "bad",
    [
        b"\xff",
        b"\xc3",
        b"a\xe2\x82b",
        b"\xc0\xaf",
        b"\xed\xa0\x80",
        b"\xf4\x90\x80\x80",
        bytearray(b"\x80"),
    ],
)
def test_stream_name_must_be_utf8(region_name, bad):
    old, other = region_name(), region_name()
    s = zelk_core.Server()
    assert s.create(old)
    good = stream(id=2, name=b"fine")
    assert s.create(other, streams=[good, stream(name=bad)]) is False
    assert s.get_header_info() == {}
    assert not os.path.exists(shm_path(other))  # refused before anything was made
    assert s.create(other, streams=[good, stream(name="caf\u00e9 \U0001f642".encode())])


def test_stream_name_str_with_surrogates_is_refused(name):
    bad = b"cam\xff".decode("utf-8", "surrogateescape")
    s = zelk_core.Server()
    with pytest.raises(RuntimeError):  # the binding cannot encode it as UTF-8
        s.create(name, streams=[stream(name=bad)])
    assert not os.path.exists(shm_path(name))


def test_name_types(region_name):
    for n in (region_name().encode(), bytearray(region_name().encode())):
        s = zelk_core.Server()
        assert s.create(n)
        assert os.path.exists(shm_path(bytes(n).decode()))


@pytest.mark.parametrize(
    "args",
    [
        (-1,),
        (4294967296,),
        (1.0,),
        ("3",),
    ],
)
def test_integer_arguments_are_u32(name, args):
    with pytest.raises(TypeError):
        zelk_core.Server().create(name, *args)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(streams=(stream(),)),
        dict(streams=None),
        dict(name=1),
        dict(bogus=1),
    ],
)
def test_argument_types(name, kwargs):
    kwargs.setdefault("name", name)
    with pytest.raises(TypeError):
        zelk_core.Server().create(**kwargs)


class DictLike:
    def keys(self):
        return ["id", "name", "dtype_code", "components", "bytes_per_elem"]

    def __getitem__(self, k):
        return stream()[k]


def test_stream_items_are_converted_with_dict(name):
    s = zelk_core.Server()
    assert s.create(
        name,
        static_bytes_cap=0,
        streams=[
            DictLike(),
            [("id", 2), ("name", "b"), ("dtype_code", 1), ("components", 1), ("bytes_per_elem", 1)],
        ],
    )
    assert read_header(name)["static_size"] == 96


# The exception types are the module's; their wording is the binding library's.
@pytest.mark.parametrize(
    "item,exc",
    [
        ({"name": "x", "dtype_code": 1, "components": 1, "bytes_per_elem": 1}, KeyError("id")),
        ({k: v for k, v in stream().items() if k != "name"}, KeyError("name")),
        (stream(id=1.5), RuntimeError),
        (stream(components=-1), RuntimeError),
        (stream(layout_code=2**32), RuntimeError),
        (stream(name=5), RuntimeError),
        (stream(extra="str"), TypeError),
        (stream(extra=bytearray(b"x")), TypeError),
        (5, TypeError),
    ],
)
def test_stream_list_errors_keep_the_old_region(region_name, item, exc):
    old, other = region_name(), region_name()
    s = zelk_core.Server()
    assert s.create(old)
    before = s.get_header_info()
    with pytest.raises(type(exc) if isinstance(exc, KeyError) else exc) as e:
        s.create(other, streams=[item])
    if isinstance(exc, KeyError):
        assert e.value.args == exc.args  # names the missing key
    assert s.get_header_info() == before
    assert not os.path.exists(shm_path(other))


def test_optional_keys_and_bool_as_int(name):
    s = zelk_core.Server()
    assert s.create(
        name, static_bytes_cap=0, streams=[stream(id=True, extra=b"\x01\x02", layout_code=7)]
    )
    raw = region_bytes(name)
    rec = raw[128 : 128 + 64]
    assert int.from_bytes(rec[8:12], "little") == 1
    assert int.from_bytes(rec[20:24], "little") == 7
    assert rec[40:45] == b"pos\x01\x02"


def test_destroy_keeps_the_name(name):
    s = zelk_core.Server()
    s.destroy()
    assert s.create(name)
    s.destroy()
    s.destroy()
    assert s.get_header_info() == {}
    assert os.path.exists(shm_path(name))


def test_deallocation_releases_without_disturbing_a_pending_error(name):
    s = zelk_core.Server()
    assert s.create(name)
    try:
        raise ValueError("pending")
    except ValueError as e:
        del s
        assert str(e) == "pending"
    assert os.path.exists(shm_path(name))


def squat(name, mode, uid=None, size=4096):
    """Pre-creates the object as another user (or this one) would."""
    fd = os.open(shm_path(name), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
    try:
        os.ftruncate(fd, size)
        os.fchmod(fd, mode)  # whatever the umask
        if uid is not None:
            os.fchown(fd, uid, uid)
        return os.fstat(fd)
    finally:
        os.close(fd)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make an object of another user")
def test_object_of_another_user_is_refused(name):
    before = squat(name, 0o666, uid=54321)
    s = zelk_core.Server()
    assert s.create(name) is False
    assert s.get_header_info() == {}
    after = os.stat(shm_path(name))  # left as it was found, not removed
    assert (after.st_uid, stat.S_IMODE(after.st_mode), after.st_size) == (54321, 0o666, 4096)
    assert after.st_ino == before.st_ino
    assert zelk_core.Client().open(name) is False


def test_own_object_is_made_owner_only(name):
    squat(name, 0o666)
    s = zelk_core.Server()
    assert s.create(name)
    st = os.stat(shm_path(name))
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_size) == (0o600, os.geteuid(), 267584)


def test_name_that_is_not_a_plain_object_is_refused(name):
    os.mkfifo(shm_path(name), 0o600)
    assert zelk_core.Server().create(name) is False
    assert stat.S_ISFIFO(os.stat(shm_path(name)).st_mode)  # left as it was found


def test_a_mapping_refused_leaves_an_existing_object_as_it_was(name):
    # The creating process cannot map the region (its address space is
    # limited): the smaller object under the name keeps its size and bytes.
    with open(shm_path(name), "wb") as f:
        f.write(b"\x07" * 4096)
    script = """
import resource, sys, zelk_core
s = zelk_core.Server()
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
print(s.create(sys.argv[1], frame_bytes_cap=256 << 20), s.last_error)
"""
    r = subprocess.run(
        [sys.executable, "-c", script, name], capture_output=True, text=True, timeout=60
    )
    assert r.stdout.startswith("False "), r.stdout + r.stderr
    assert region_bytes(name) == b"\x07" * 4096
