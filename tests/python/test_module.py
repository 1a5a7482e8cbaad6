import importlib.metadata
import inspect
import shutil
import subprocess

import pytest

import zelk_core

CONSTANTS = [
    ("VERSION_MAJOR", 2),
    ("VERSION_MINOR", 0),
    ("DT_BOOL", 1),
    ("DT_I8", 2),
    ("DT_U8", 3),
    ("DT_I16", 4),
    ("DT_U16", 5),
    ("DT_I32", 6),
    ("DT_U32", 7),
    ("DT_I64", 8),
    ("DT_U64", 9),
    ("DT_F16", 10),
    ("DT_BF16", 11),
    ("DT_F32", 12),
    ("DT_F64", 13),
    ("LAYOUT_SOA_SCALAR", 0),
    ("LAYOUT_AOS_VECTOR", 1),
    ("TLV_STATIC_DIR", 0x1000),
    ("TLV_FRAME_STREAM", 0x2000),
    ("TLV_CONTROL_USER", 0x3000),
]


def test_attributes_in_definition_order():
    assert zelk_core.__version__ == importlib.metadata.version("zelk_core")
    assert zelk_core.__doc__ == (
        "ZELK: High-performance shared-memory IPC for frame streaming\n\n"
        "Zero dependencies - returns native Python types (memoryview, bytes, dict."
    )
    names = [k for k in vars(zelk_core) if not k.startswith("__")]
    constants = [k for k in names if k.isupper()]
    assert constants == [n for n, _ in CONSTANTS]
    for n, v in CONSTANTS:
        assert type(getattr(zelk_core, n)) is int and getattr(zelk_core, n) == v
    functions = [row[1] for row in SURFACE + ADDITIONS if row[0] is None]
    assert names[-len(functions) :] == functions
    assert [n for n in names if n[0].isupper() and not n.isupper()] == [c for c, _ in CLASSES]


@pytest.mark.parametrize(
    "code,name",
    [
        (0, "unknown"),
        (1, "bool"),
        (2, "int8"),
        (3, "uint8"),
        (4, "int16"),
        (5, "uint16"),
        (6, "int32"),
        (7, "uint32"),
        (8, "int64"),
        (9, "uint64"),
        (10, "float16"),
        (11, "bfloat16"),
        (12, "float32"),
        (13, "float64"),
        (14, "unknown"),
        (4294967295, "unknown"),
    ],
)
def test_dtype_to_string(code, name):
    assert zelk_core.dtype_to_string(code) == name
    assert zelk_core.dtype_to_string(dtype_code=code) == name


@pytest.mark.parametrize(
    "code,name", [(0, "scalar"), (1, "vector"), (2, "unknown"), (4294967295, "unknown")]
)
def test_layout_to_string(code, name):
    assert zelk_core.layout_to_string(code) == name


@pytest.mark.parametrize("bad", [-1, 4294967296, 1.0, "1", None])
def test_code_functions_refuse_non_u32(bad):
    with pytest.raises(TypeError):
        zelk_core.dtype_to_string(bad)
    with pytest.raises(TypeError):
        zelk_core.layout_to_string(bad)


def test_classes_are_plain():
    s = zelk_core.Server()
    with pytest.raises(AttributeError):
        s.anything = 1
    with pytest.raises(TypeError):
        zelk_core.Server(1)


def test_import_into_another_interpreter_version_fails(tmp_path):
    other = shutil.which("python3.11") or "/usr/bin/python3.11"
    if not shutil.which(other):
        pytest.skip("no python3.11 to try the module in")
    # The untagged file name makes the other interpreter load it; lazy symbol
    # binding lets it reach the module's own version check.
    shutil.copy(zelk_core.__file__, tmp_path / "zelk_core.so")
    code = "import os, sys; sys.setdlopenflags(os.RTLD_LAZY); import zelk_core"
    r = subprocess.run([other, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode != 0
    assert "ImportError: Python version mismatch" in r.stderr
    assert "compiled for Python 3.13" in r.stderr


# The surface as callers and tools see it (help(), editors, stub generators,
# code that reads signatures): each class's docstring, and each function's
# signature string and docstring, in registration order.  It is part of the
# module's contract, so it is checked word for word.  SURFACE is the surface
# as first released; new functions go into ADDITIONS, registered after those of
# SURFACE, with their signatures and docstrings.
CLASSES = [
    ("Client", "Shared memory client for consuming frames"),
    ("Server", "Shared memory server for publishing frames"),
    ("Inspector", "Read-only inspector for shared memory state"),
]

SURFACE = [
    (
        "Client",
        "open",
        "(self: zelk_core.Client, name: str) -> bool",
        "Open shared memory region by name",
    ),
    (
        "Client",
        "close",
        "(self: zelk_core.Client) -> None",
        "Close the connection and release resources",
    ),
    ("Client", "is_open", "(self: zelk_core.Client) -> bool", "Check if connection is open"),
    (
        "Client",
        "get_header_info",
        "(self: zelk_core.Client) -> dict",
        "Get header information as dict",
    ),
    (
        "Client",
        "get_streams_info",
        "(self: zelk_core.Client) -> list",
        "Get list of available streams with metadata",
    ),
    (
        "Client",
        "get_latest_frame",
        "(self: zelk_core.Client) -> object",
        "Get latest frame as dict with stream data as memoryview objects.\n"
        "Returns None if no frame available or validation failed.\n"
        "Frame dict contains '__metadata__' key and stream names as keys.\n"
        "Each stream value is a dict with 'data' (memoryview), 'elem_count', 'bytes'.",
    ),
    (
        "Client",
        "refresh_static",
        "(self: zelk_core.Client) -> bool",
        "Refresh static stream metadata",
    ),
    (
        "Client",
        "send_control",
        "(self: zelk_core.Client, type: int, data: bytes) -> bool",
        "Send control message to server",
    ),
    (
        "Client",
        "send_control_empty",
        "(self: zelk_core.Client, type: int) -> bool",
        "Send control message without data",
    ),
    (
        "Server",
        "create",
        "(self: zelk_core.Server, name: str, slots: int = 3, reader_slots: int = 16, "
        "static_bytes_cap: int = 4096, frame_bytes_cap: int = 65536, "
        "control_per_reader: int = 4096, streams: list = []) -> bool",
        "Create shared memory region with given configuration.\n"
        "streams: list of dicts with keys 'id', 'name', 'dtype_code', 'components', "
        "'bytes_per_elem', optional 'layout_code', 'extra'",
    ),
    ("Server", "destroy", "(self: zelk_core.Server) -> None", "Destroy and release shared memory"),
    (
        "Server",
        "get_header_info",
        "(self: zelk_core.Server) -> dict",
        "Get header information as dict",
    ),
    (
        "Server",
        "begin_frame",
        "(self: zelk_core.Server) -> object",
        "Begin a new frame, returns frame handle",
    ),
    (
        "Server",
        "append_stream",
        "(self: zelk_core.Server, frame_handle: object, stream_id: int, "
        "data: bytes, elem_count: int) -> bool",
        "Append stream data to frame",
    ),
    (
        "Server",
        "publish_frame",
        "(self: zelk_core.Server, frame_handle: object, sim_time: float) -> bool",
        "Publish frame to shared memory",
    ),
    (
        "Server",
        "poll_control",
        "(self: zelk_core.Server, max_messages: int = 256) -> list",
        "Poll control messages from clients, returns list of dicts",
    ),
    (
        "Server",
        "snapshot_readers",
        "(self: zelk_core.Server) -> list",
        "Get snapshot of connected readers",
    ),
    (
        "Server",
        "reap_stale_readers",
        "(self: zelk_core.Server, now_ticks: int, timeout_ticks: int) -> int",
        "Remove stale readers, returns count of reaped readers",
    ),
    (
        "Inspector",
        "open",
        "(self: zelk_core.Inspector, name: str) -> bool",
        "Open shared memory region by name (read-only)",
    ),
    ("Inspector", "close", "(self: zelk_core.Inspector) -> None", "Close the connection"),
    (
        "Inspector",
        "get_header_info",
        "(self: zelk_core.Inspector) -> dict",
        "Get header information as dict",
    ),
    (
        "Inspector",
        "get_streams_info",
        "(self: zelk_core.Inspector) -> list",
        "Get list of available streams",
    ),
    (
        "Inspector",
        "get_readers_info",
        "(self: zelk_core.Inspector) -> list",
        "Get list of connected readers",
    ),
    (
        "Inspector",
        "inspect",
        "(self: zelk_core.Inspector) -> dict",
        "Get full inspection report as dict",
    ),
    (None, "dtype_to_string", "(dtype_code: int) -> str", "Convert dtype code to string"),
    (None, "layout_to_string", "(layout_code: int) -> str", "Convert layout code to string"),
]

# Methods beyond the specified surface, registered after it.
ADDITIONS = [
    (
        "Client",
        "get_latest_arrays",
        "(self: zelk_core.Client) -> object",
        "Get latest frame as get_latest_frame() does, with each stream's 'data' a\n"
        "read-only memoryview typed from the stream's directory entry: the format of\n"
        "its dtype_code, shape (elem_count, components) for vector layout,\n"
        "(components, elem_count) for scalar layout ((elem_count,) with one\n"
        "component). bfloat16 elements come as their raw 16 bits (format 'H').\n"
        "A stream created with a 'shape' gets that shape (rows strided by its\n"
        "row_stride) for a record of exactly that size.\n"
        "Data whose size does not match elem_count * bytes_per_elem, or whose\n"
        "bytes_per_elem is not components elements, comes as flat bytes.\n"
        "np.asarray(view) is then an array over shared memory, without a copy;\n"
        "writing to it raises.",
    ),
    (
        "Server",
        "append_buffer",
        "(self: zelk_core.Server, frame_handle: object, stream_id: int, "
        "data: Buffer, elem_count: int) -> bool",
        "Append stream data to frame from any C-contiguous buffer (numpy array,\n"
        "bytearray, memoryview, bytes), copied once straight into the frame and\n"
        "checksummed as it is copied. Returns False, writing nothing, when the\n"
        "record does not fit; raises TypeError for a non-contiguous buffer.",
    ),
    (
        "Server",
        "loan_stream",
        "(self: zelk_core.Server, frame_handle: object, stream_id: int, "
        "nbytes: int, elem_count: int) -> object",
        "Reserve a stream record of nbytes data bytes in the frame and return a\n"
        "writable memoryview over it in shared memory, to be filled in place\n"
        "(np.copyto(np.asarray(view), array), or as the out= of a computation).\n"
        "Typed as get_latest_arrays() types a stream when the directory entry of\n"
        "stream_id fits nbytes and elem_count, else flat bytes. It holds whatever\n"
        "the slot held before: write all of it. publish_frame covers what was\n"
        "written by then; writing into the view after publishing makes that frame\n"
        "fail its checksum for readers, and a later frame in the same slot too,\n"
        "nothing worse. Returns None, writing nothing, when the record does not fit.",
    ),
    (
        "Client",
        "publisher_alive",
        "(self: zelk_core.Client) -> bool",
        "Whether a live publisher holds the region; follows the name to a region created anew "
        "first when none does",
    ),
    (
        "Client",
        "wait_open",
        "(self: zelk_core.Client, name: str, timeout: Optional[float] = None, *, live: bool = "
        "False) -> bool",
        "Wait until the named region can be opened and open it; False when timeout seconds passed "
        "first (None waits for ever).  live=True also waits until a live publisher holds the "
        "region; False then leaves the client closed",
    ),
    (
        "Client",
        "__exit__",
        "(self: zelk_core.Client, exc_type: object, exc_value: object, traceback: object) -> None",
        "Close, whatever happened in the block",
    ),
    (
        "Server",
        "unlink",
        "(self: zelk_core.Server) -> bool",
        "Remove the region's name from the system, True when removed; the mapping stays usable "
        "until destroy()",
    ),
    (
        "Server",
        "__exit__",
        "(self: zelk_core.Server, exc_type: object, exc_value: object, traceback: object) -> None",
        "Destroy the region's mapping, whatever happened in the block",
    ),
    (
        "Inspector",
        "publisher_alive",
        "(self: zelk_core.Inspector) -> bool",
        "Whether a live publisher holds the region",
    ),
    (
        "Inspector",
        "__exit__",
        "(self: zelk_core.Inspector, exc_type: object, exc_value: object, "
        "traceback: object) -> None",
        "Close, whatever happened in the block",
    ),
    (
        None,
        "set_checksum_threads",
        "(n: int) -> int",
        "Set how many threads the checksum of a large payload may use (1: only the calling\n"
        "thread, the default unless ZELK_CHECKSUM_THREADS says otherwise); returns the\n"
        "previous setting. The result of the checksum is the same on any number of threads.",
    ),
    (
        None,
        "set_checksum_path",
        "(name: Optional[str]) -> str",
        "Force the checksum onto the named path ('plain', 'avx2', 'avx512', or another\n"
        "name of checksum_paths()) for every checksum of this process, or with None go\n"
        "back to the fastest this CPU runs; returns the path taken until now.  A path\n"
        "this CPU cannot run, or a name no path has, raises ValueError and changes\n"
        "nothing.  ZELK_CHECKSUM_PATH forces one from the start.  The result of the\n"
        "checksum is the same on every path.",
    ),
    (
        None,
        "checksum_path",
        "() -> str",
        "The name of the path the checksum takes now",
    ),
    (
        None,
        "checksum_paths",
        "() -> dict",
        "Every checksum path of this build, by name: whether this CPU runs it",
    ),
    (
        "Client",
        "latest_frame_id",
        "(self: zelk_core.Client) -> int",
        "Frame id of the latest published frame, 0 when there is none or not open.\n"
        "Cheap (no checksum, no dict): compare it with the last frame_id you saw\n"
        "to learn whether a new frame is there before reading it.",
    ),
    (
        "Client",
        "wait_for_frame",
        "(self: zelk_core.Client, timeout: Optional[float] = None, "
        "newer_than: Optional[int] = None, spin: bool = True) -> object",
        "Wait for a frame newer than the last one this client returned (or, when\n"
        "newer_than is given, with a greater frame_id) and return it as\n"
        "get_latest_frame() does.  Returns None when timeout seconds pass first,\n"
        "or when the client is closed meanwhile; timeout=0 only looks, None waits\n"
        "without limit.  Other threads run while it waits; Ctrl-C raises\n"
        "KeyboardInterrupt.  spin=False only sleeps: no busy loop before a\n"
        "sleep or around the moment a fast publisher's next frame is due (less\n"
        "CPU time, slower wake-ups).",
    ),
    (
        "Client",
        "copy_latest_frame",
        "(self: zelk_core.Client, out: object = None) -> object",
        "Get the latest frame as get_latest_arrays() does, with each stream's 'data'\n"
        "an owned, writable copy instead of a view of shared memory: typed from the\n"
        "directory entry (np.asarray(view) is an array to keep), and proven to be\n"
        "exactly one publication (hashed as it was copied, or, under verification\n"
        "'sequence', seen not to have been rewritten while copied).  out maps stream\n"
        "names to writable C-contiguous buffers of the record's size to copy into\n"
        "(their 'data' is then that buffer; streams not named get new buffers);\n"
        "a buffer of another size is refused, nothing copied (None, last_error says\n"
        "why).  Returns None when there is no frame or it could not be proven whole;\n"
        "out's buffers may then hold anything.",
    ),
    (
        "Client",
        "wait_for_frame_copy",
        "(self: zelk_core.Client, timeout: Optional[float] = None,"
        " newer_than: Optional[int] = None, spin: bool = True, out: object = None) -> object",
        "Wait for a frame as wait_for_frame() does and return it as\ncopy_latest_frame(out) does.",
    ),
    (
        "Client",
        "set_verification",
        "(self: zelk_core.Client, mode: str) -> str",
        "Set how this client proves a frame whole and return the previous setting:\n"
        "'checksum' (the default) hashes every payload read; 'sequence' trusts the\n"
        "publisher's order instead (a read then costs the same at any size) and\n"
        "hands out read-only views.  Under 'sequence', bytes written into a slot\n"
        "out of the publisher's order (through a writable view of another\n"
        "consumer, or a loan written after publishing) go unnoticed.",
    ),
    (
        "Client",
        "verification",
        "(self: zelk_core.Client) -> str",
        "How this client proves a frame whole: 'checksum' or 'sequence'",
    ),
    (
        "Client",
        "wait_for_arrays",
        "(self: zelk_core.Client, timeout: Optional[float] = None, "
        "newer_than: Optional[int] = None, spin: bool = True) -> object",
        "Wait as wait_for_frame() does and return the frame as get_latest_arrays()\n"
        "does: typed, read-only views, the frame checksummed once.",
    ),
    (
        "Client",
        "fileno",
        "(self: zelk_core.Client) -> int",
        "A file descriptor that becomes readable once a frame newer than the last one\n"
        "this client returned is out, for selectors, loop.add_reader, Qt or GLib. Every\n"
        "read (get_latest_frame, get_latest_arrays, copy_latest_frame, the waits) makes\n"
        "it unreadable until the next frame; it may also turn readable with nothing new\n"
        "to read (the region was created anew, or the client closed). The same\n"
        "descriptor for the life of the object; do not close it. While it exists the\n"
        "client counts as a waiting consumer, woken by the publisher.",
    ),
    (
        None,
        "wait_any",
        "(clients: Sequence, timeout: Optional[float] = None) -> list",
        "Wait until at least one of the clients has a frame newer than the last one it\n"
        "returned, and return those that have one, in the order given (nothing is read:\n"
        "read each, e.g. with wait_for_frame(0)). Returns [] when timeout seconds pass\n"
        "first, when a client is closed meanwhile, or when none is open; timeout=0 only\n"
        "looks, None waits without limit. One thread sleeps on every region at once;\n"
        "other threads run meanwhile and Ctrl-C raises KeyboardInterrupt. Each client\n"
        "is held for the whole wait, as during wait_for_frame.",
    ),
    (
        None,
        "record_layout",
        "(stream: object, elem_count: int, nbytes: int) -> object",
        "How get_latest_arrays() presents a record of nbytes data bytes holding\n"
        "elem_count elements of `stream` (a dict as create() takes it): the tuple\n"
        "(format, shape, strides), or None when the record comes as flat bytes.\n"
        "For data kept outside a region, such as a recording.",
    ),
]

# Methods added in Python, after the class's own: (class, name, signature,
# coroutine function or async generator).
PYTHON_ADDITIONS = [
    ("Client", "wait_for_frame_async", "(self, timeout=None, newer_than=None)", "coroutine"),
    ("Client", "wait_for_arrays_async", "(self, timeout=None, newer_than=None)", "coroutine"),
    (
        "Client",
        "wait_for_frame_copy_async",
        "(self, timeout=None, newer_than=None, out=None)",
        "coroutine",
    ),
    ("Client", "frames", "(self, timeout=None, typed=False)", "asyncgen"),
]

# Attributes added beside the methods: (class, name, docstring).
PROPERTIES = [
    (
        "Client",
        "last_error",
        "Why the last open, wait_open, get_latest_frame, refresh_static or send_control failed, "
        "or None",
    ),
    (
        "Server",
        "last_error",
        "Why the last create, unlink, begin_frame, append_stream or publish_frame failed, or None",
    ),
    ("Inspector", "last_error", "Why the last open failed, or None"),
]


def owner(cls):
    return zelk_core if cls is None else getattr(zelk_core, cls)


@pytest.mark.parametrize("cls,method,signature,doc", SURFACE + ADDITIONS)
def test_signatures_and_docstrings(cls, method, signature, doc):
    assert getattr(owner(cls), method).__doc__ == f"{method}{signature}\n\n{doc}\n"


@pytest.mark.parametrize("cls,doc", CLASSES)
def test_registration_order(cls, doc):
    c = getattr(zelk_core, cls)
    assert c.__doc__ == doc
    assert c.__init__.__doc__ == f"__init__(self: zelk_core.{cls}) -> None\n"
    methods = [row[1] for row in SURFACE + ADDITIONS if row[0] == cls]
    methods += [row[1] for row in PROPERTIES if row[0] == cls]
    public = [k for k in vars(c) if not k.startswith("_") or k in ("__enter__", "__exit__")]
    added = [row[1] for row in PYTHON_ADDITIONS if row[0] == cls]
    assert (
        public
        == [m for m in methods if not m.startswith("_")]
        + [
            "__enter__",
            "__exit__",
        ]
        + added
    )


@pytest.mark.parametrize("cls,method,signature,kind", PYTHON_ADDITIONS)
def test_python_additions(cls, method, signature, kind):
    f = getattr(owner(cls), method)
    assert str(inspect.signature(f)) == signature
    assert f.__qualname__ == f"{cls}.{method}" and f.__doc__
    is_kind = inspect.iscoroutinefunction if kind == "coroutine" else inspect.isasyncgenfunction
    assert is_kind(f)


@pytest.mark.parametrize("cls,attribute,doc", PROPERTIES)
def test_read_only_attributes(cls, attribute, doc):
    prop = vars(getattr(zelk_core, cls))[attribute]
    assert isinstance(prop, property) and prop.fset is None and prop.__doc__ == doc
