"""ZELK: High-performance shared-memory IPC for frame streaming

Zero dependencies - returns native Python types (memoryview, bytes, dict."""

from collections.abc import AsyncIterator, Buffer, Sequence
from types import TracebackType
from typing import Any, Literal, Self

__version__: str

VERSION_MAJOR: int
VERSION_MINOR: int
DT_BOOL: int
DT_I8: int
DT_U8: int
DT_I16: int
DT_U16: int
DT_I32: int
DT_U32: int
DT_I64: int
DT_U64: int
DT_F16: int
DT_BF16: int
DT_F32: int
DT_F64: int
LAYOUT_SOA_SCALAR: int
LAYOUT_AOS_VECTOR: int
TLV_STATIC_DIR: int
TLV_FRAME_STREAM: int
TLV_CONTROL_USER: int

class Client:
    """Shared memory client for consuming frames"""

    def __init__(self) -> None: ...
    def open(self, name: str | bytes | bytearray) -> bool:
        """Open shared memory region by name"""
    def close(self) -> None:
        """Close the connection and release resources"""
    def is_open(self) -> bool:
        """Check if connection is open"""
    def get_header_info(self) -> dict[str, int]:
        """Get header information as dict"""
    def get_streams_info(self) -> list[dict[str, Any]]:
        """Get list of available streams with metadata"""
    def get_latest_frame(self) -> dict[str, dict[str, Any]] | None:
        """Get latest frame as dict with stream data as memoryview objects.
        Returns None if no frame available or validation failed.
        Frame dict contains '__metadata__' key and stream names as keys.
        Each stream value is a dict with 'data' (memoryview), 'elem_count', 'bytes'."""
    def refresh_static(self) -> bool:
        """Refresh static stream metadata"""
    def send_control(self, type: int, data: bytes) -> bool:
        """Send control message to server"""
    def send_control_empty(self, type: int) -> bool:
        """Send control message without data"""
    def get_latest_arrays(self) -> dict[str, dict[str, Any]] | None:
        """Get latest frame as get_latest_frame() does, with each stream's 'data' a
        read-only memoryview typed from the stream's directory entry: the format of
        its dtype_code, shape (elem_count, components) for vector layout,
        (components, elem_count) for scalar layout ((elem_count,) with one
        component). bfloat16 elements come as their raw 16 bits (format 'H').
        A stream created with a 'shape' gets that shape (rows strided by its
        row_stride) for a record of exactly that size.
        Data whose size does not match elem_count * bytes_per_elem, or whose
        bytes_per_elem is not components elements, comes as flat bytes.
        np.asarray(view) is then an array over shared memory, without a copy;
        writing to it raises."""
    def latest_frame_id(self) -> int:
        """Frame id of the latest published frame, 0 when there is none or not open.
        Cheap (no checksum, no dict): compare it with the last frame_id you saw
        to learn whether a new frame is there before reading it."""
    def wait_for_frame(
        self, timeout: float | None = None, newer_than: int | None = None, spin: bool = True
    ) -> dict[str, dict[str, Any]] | None:
        """Wait for a frame newer than the last one this client returned (or, when
        newer_than is given, with a greater frame_id) and return it as
        get_latest_frame() does.  Returns None when timeout seconds pass first,
        or when the client is closed meanwhile; timeout=0 only looks, None waits
        without limit.  Other threads run while it waits; Ctrl-C raises
        KeyboardInterrupt.  spin=False only sleeps: no busy loop before a
        sleep or around the moment a fast publisher's next frame is due (less
        CPU time, slower wake-ups)."""
    def copy_latest_frame(
        self, out: dict[str, Buffer] | None = None
    ) -> dict[str, dict[str, Any]] | None:
        """Get the latest frame as get_latest_arrays() does, with each stream's 'data'
        an owned, writable copy instead of a view of shared memory: typed from the
        directory entry (np.asarray(view) is an array to keep), and proven to be
        exactly one publication (hashed as it was copied, or, under verification
        'sequence', seen not to have been rewritten while copied).  out maps stream
        names to writable C-contiguous buffers of the record's size to copy into
        (their 'data' is then that buffer; streams not named get new buffers);
        a buffer of another size is refused, nothing copied (None, last_error says
        why).  Returns None when there is no frame or it could not be proven whole;
        out's buffers may then hold anything."""
    def wait_for_frame_copy(
        self,
        timeout: float | None = None,
        newer_than: int | None = None,
        spin: bool = True,
        out: dict[str, Buffer] | None = None,
    ) -> dict[str, dict[str, Any]] | None:
        """Wait for a frame as wait_for_frame() does and return it as
        copy_latest_frame(out) does."""
    def set_verification(self, mode: Literal["checksum", "sequence"]) -> str:
        """Set how this client proves a frame whole and return the previous setting:
        'checksum' (the default) hashes every payload read; 'sequence' trusts the
        publisher's order instead (a read then costs the same at any size) and
        hands out read-only views.  Under 'sequence', bytes written into a slot
        out of the publisher's order (through a writable view of another
        consumer, or a loan written after publishing) go unnoticed."""
    def verification(self) -> str:
        """How this client proves a frame whole: 'checksum' or 'sequence'"""
    def wait_for_arrays(
        self, timeout: float | None = None, newer_than: int | None = None, spin: bool = True
    ) -> dict[str, dict[str, Any]] | None:
        """Wait as wait_for_frame() does and return the frame as get_latest_arrays()
        does: typed, read-only views, the frame checksummed once."""
    def fileno(self) -> int:
        """A file descriptor that becomes readable once a frame newer than the last one
        this client returned is out, for selectors, loop.add_reader, Qt or GLib. Every
        read (get_latest_frame, get_latest_arrays, copy_latest_frame, the waits) makes
        it unreadable until the next frame; it may also turn readable with nothing new
        to read (the region was created anew, or the client closed). The same
        descriptor for the life of the object; do not close it. While it exists the
        client counts as a waiting consumer, woken by the publisher."""
    async def wait_for_frame_async(
        self, timeout: float | None = None, newer_than: int | None = None
    ) -> dict[str, dict[str, Any]] | None:
        """Await a frame newer than the last one this client returned (or, when
        newer_than is given, with a greater frame_id) and return it as
        get_latest_frame() does; None when timeout seconds pass first or the client
        is closed meanwhile (timeout=0 only looks, None waits without limit).  No
        thread waits: the running loop watches fileno().  Cancelling the task ends
        the wait at once.  Waits of one loop on one client that ask alike get the
        same frame."""
    async def wait_for_arrays_async(
        self, timeout: float | None = None, newer_than: int | None = None
    ) -> dict[str, dict[str, Any]] | None:
        """wait_for_frame_async, returning what get_latest_arrays() returns (typed,
        read-only views; the frame is checksummed once)."""
    async def wait_for_frame_copy_async(
        self,
        timeout: float | None = None,
        newer_than: int | None = None,
        out: dict[str, Buffer] | None = None,
    ) -> dict[str, dict[str, Any]] | None:
        """wait_for_frame_async, returning what copy_latest_frame(out) returns
        (owned, verified copies; into the buffers of out where given)."""
    def frames(
        self, timeout: float | None = None, typed: bool = False
    ) -> AsyncIterator[dict[str, dict[str, Any]]]:
        """Async iterator over the frames as they come (`async for frame in
        client.frames()`), each one newer than the one before; it ends when timeout
        seconds pass without a frame or the client is closed.  typed=True gives
        them as get_latest_arrays() does."""
    def publisher_alive(self) -> bool:
        """Whether a live publisher holds the region; follows the name to a region created anew first when none does"""
    def wait_open(
        self, name: str | bytes | bytearray, timeout: float | None = None, *, live: bool = False
    ) -> bool:
        """Wait until the named region can be opened and open it; False when timeout seconds passed first (None waits for ever).  live=True also waits until a live publisher holds the region; False then leaves the client closed"""
    @property
    def last_error(self) -> str | None:
        """Why the last open, wait_open, get_latest_frame, refresh_static or send_control failed, or None"""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Close, whatever happened in the block"""

class Server:
    """Shared memory server for publishing frames"""

    def __init__(self) -> None: ...
    # A stream dict may also carry 'shape', 'encoding' and 'row_stride' (README,
    # "Shapes and images"); ValueError or TypeError when they describe no record.
    def create(
        self,
        name: str | bytes | bytearray,
        slots: int = 3,
        reader_slots: int = 16,
        static_bytes_cap: int = 4096,
        frame_bytes_cap: int = 65536,
        control_per_reader: int = 4096,
        streams: list[dict[str, Any]] = [],
    ) -> bool:
        """Create shared memory region with given configuration.
        streams: list of dicts with keys 'id', 'name', 'dtype_code', 'components', 'bytes_per_elem', optional 'layout_code', 'extra'"""
    def destroy(self) -> None:
        """Destroy and release shared memory"""
    def get_header_info(self) -> dict[str, int]:
        """Get header information as dict"""
    def begin_frame(self) -> object:
        """Begin a new frame, returns frame handle"""
    def append_stream(
        self, frame_handle: object, stream_id: int, data: bytes, elem_count: int
    ) -> bool:
        """Append stream data to frame"""
    def publish_frame(self, frame_handle: object, sim_time: float) -> bool:
        """Publish frame to shared memory"""
    def poll_control(self, max_messages: int = 256) -> list[dict[str, Any]]:
        """Poll control messages from clients, returns list of dicts"""
    def snapshot_readers(self) -> list[dict[str, Any]]:
        """Get snapshot of connected readers"""
    def reap_stale_readers(self, now_ticks: int, timeout_ticks: int) -> int:
        """Remove stale readers, returns count of reaped readers"""
    def append_buffer(
        self, frame_handle: object, stream_id: int, data: Buffer, elem_count: int
    ) -> bool:
        """Append stream data to frame from any C-contiguous buffer (numpy array,
        bytearray, memoryview, bytes), copied once straight into the frame and
        checksummed as it is copied. Returns False, writing nothing, when the
        record does not fit; raises TypeError for a non-contiguous buffer."""
    def loan_stream(
        self, frame_handle: object, stream_id: int, nbytes: int, elem_count: int
    ) -> memoryview | None:
        """Reserve a stream record of nbytes data bytes in the frame and return a
        writable memoryview over it in shared memory, to be filled in place
        (np.copyto(np.asarray(view), array), or as the out= of a computation).
        Typed as get_latest_arrays() types a stream when the directory entry of
        stream_id fits nbytes and elem_count, else flat bytes. It holds whatever
        the slot held before: write all of it. publish_frame covers what was
        written by then; writing into the view after publishing makes that frame
        fail its checksum for readers, and a later frame in the same slot too,
        nothing worse. Returns None, writing nothing, when the record does not fit."""
    def unlink(self) -> bool:
        """Remove the region's name from the system, True when removed; the mapping stays usable until destroy()"""
    @property
    def last_error(self) -> str | None:
        """Why the last create, unlink, begin_frame, append_stream or publish_frame failed, or None"""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Destroy the region's mapping, whatever happened in the block"""

class Inspector:
    """Read-only inspector for shared memory state"""

    def __init__(self) -> None: ...
    def open(self, name: str | bytes | bytearray) -> bool:
        """Open shared memory region by name (read-only)"""
    def close(self) -> None:
        """Close the connection"""
    def get_header_info(self) -> dict[str, int]:
        """Get header information as dict"""
    def get_streams_info(self) -> list[dict[str, Any]]:
        """Get list of available streams"""
    def get_readers_info(self) -> list[dict[str, Any]]:
        """Get list of connected readers"""
    def inspect(self) -> dict[str, Any]:
        """Get full inspection report as dict"""
    def publisher_alive(self) -> bool:
        """Whether a live publisher holds the region"""
    @property
    def last_error(self) -> str | None:
        """Why the last open failed, or None"""
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Close, whatever happened in the block"""

def dtype_to_string(dtype_code: int) -> str:
    """Convert dtype code to string"""

def layout_to_string(layout_code: int) -> str:
    """Convert layout code to string"""

def set_checksum_threads(n: int) -> int:
    """Set how many threads the checksum of a large payload may use (1: only the calling
    thread, the default unless ZELK_CHECKSUM_THREADS says otherwise); returns the
    previous setting. The result of the checksum is the same on any number of threads."""

def set_checksum_path(name: str | None) -> str:
    """Force the checksum onto the named path ('plain', 'avx2', 'avx512', or another
    name of checksum_paths()) for every checksum of this process, or with None go
    back to the fastest this CPU runs; returns the path taken until now.  A path
    this CPU cannot run, or a name no path has, raises ValueError and changes
    nothing.  ZELK_CHECKSUM_PATH forces one from the start.  The result of the
    checksum is the same on every path."""

def checksum_path() -> str:
    """The name of the path the checksum takes now"""

def checksum_paths() -> dict[str, bool]:
    """Every checksum path of this build, by name: whether this CPU runs it"""

def wait_any(clients: Sequence[Client], timeout: float | None = None) -> list[Client]:
    """Wait until at least one of the clients has a frame newer than the last one it
    returned, and return those that have one, in the order given (nothing is read:
    read each, e.g. with wait_for_frame(0)). Returns [] when timeout seconds pass
    first, when a client is closed meanwhile, or when none is open; timeout=0 only
    looks, None waits without limit. One thread sleeps on every region at once;
    other threads run meanwhile and Ctrl-C raises KeyboardInterrupt. Each client
    is held for the whole wait, as during wait_for_frame."""

def record_layout(
    stream: dict[str, Any], elem_count: int, nbytes: int
) -> tuple[str, tuple[int, ...], tuple[int, ...]] | None:
    """How get_latest_arrays() presents a record of nbytes data bytes holding
    elem_count elements of `stream` (a dict as create() takes it): the tuple
    (format, shape, strides), or None when the record comes as flat bytes.
    For data kept outside a region, such as a recording."""
