"""The awaitable waits of Client, on the client's descriptor (Client.fileno()).

The module runs this text at import, in a namespace of its own that holds
Client: it adds wait_for_frame_async, wait_for_arrays_async,
wait_for_frame_copy_async and frames to Client, and nothing to the module.
A wait costs no thread: the loop watches the client's descriptor with
add_reader, one reader for all the waits of one loop on one client, and the
process's watcher thread makes the descriptor readable right after a
publication.
"""

import asyncio

# (id(loop), id(client)) -> the waits of that loop on that client.  An entry
# holds both, so neither id is reused while it is there.
_waits_by_loop = {}


class _Waits:
    """The waits of one loop on one client, resolved by one reader callback."""

    def __init__(self, loop, client, key):
        self.loop, self.client, self.key = loop, client, key
        self.pending = {}  # future -> (ask, read): read(newer_than) reads at once
        self.fd = client.fileno()
        loop.add_reader(self.fd, self._on_readable)

    def add(self, future, ask, read):
        self.pending[future] = (ask, read)

    def discard(self, future):
        self.pending.pop(future, None)
        if not self.pending and _waits_by_loop.get(self.key) is self:
            del _waits_by_loop[self.key]
            self.loop.remove_reader(self.fd)

    def _on_readable(self):
        # One read per kind of wait: the waits that ask alike get one frame.
        # Each read arms the descriptor again (unreadable until the next).
        # A wait for "newer than the last one returned" of another kind asks
        # for the frame the first read of this pass returned, or a newer one.
        # Those waits read first: a read with newer_than given also counts
        # as returned, and would hide its frame from them.
        frames, first = {}, None
        waits = sorted(self.pending.items(), key=lambda item: item[1][0][1] is not None)
        for future, (ask, read) in waits:
            if future.done():
                continue
            if ask not in frames:
                newer_than = ask[1]
                if newer_than is None and first is not None:
                    newer_than = first - 1
                try:
                    frames[ask] = read(newer_than)
                except BaseException as e:  # noqa: BLE001 - handed to the waiting task
                    future.set_exception(e)
                    continue
                if ask[1] is None and frames[ask] is not None and first is None:
                    first = frames[ask]["__metadata__"]["frame_id"]
            if frames[ask] is not None or not self.client.is_open():
                future.set_result(frames[ask])


def _expire(future):
    if not future.done():
        future.set_result(None)


async def _wait(client, ask, read, timeout):
    """Awaits read(newer_than) returning a frame; ask = (kind, newer_than,
    ...) says which waits may share one read."""
    frame = read(ask[1])
    if frame is not None or not client.is_open() or (timeout is not None and not timeout > 0):
        return frame
    loop = asyncio.get_running_loop()
    key = (id(loop), id(client))
    waits = _waits_by_loop.get(key)
    if waits is None:
        waits = _waits_by_loop[key] = _Waits(loop, client, key)
    future = loop.create_future()
    waits.add(future, ask, read)
    timer = None if timeout is None else loop.call_later(timeout, _expire, future)
    try:
        return await future
    finally:
        if timer is not None:
            timer.cancel()
        waits.discard(future)


def _frames(client, newer_than):
    return client.wait_for_frame(0, newer_than)


def _arrays(client, newer_than):
    return client.wait_for_arrays(0, newer_than)


async def wait_for_frame_async(self, timeout=None, newer_than=None):
    """Await a frame newer than the last one this client returned (or, when
    newer_than is given, with a greater frame_id) and return it as
    get_latest_frame() does; None when timeout seconds pass first or the client
    is closed meanwhile (timeout=0 only looks, None waits without limit).  No
    thread waits: the running loop watches fileno().  Cancelling the task ends
    the wait at once.  Waits of one loop on one client that ask alike get the
    same frame."""
    return await _wait(self, ("frame", newer_than), lambda n: _frames(self, n), timeout)


async def wait_for_arrays_async(self, timeout=None, newer_than=None):
    """wait_for_frame_async, returning what get_latest_arrays() returns (typed,
    read-only views; the frame is checksummed once)."""
    return await _wait(self, ("arrays", newer_than), lambda n: _arrays(self, n), timeout)


async def wait_for_frame_copy_async(self, timeout=None, newer_than=None, out=None):
    """wait_for_frame_async, returning what copy_latest_frame(out) returns
    (owned, verified copies; into the buffers of out where given)."""

    def read(n):
        return self.wait_for_frame_copy(0, n, True, out)

    return await _wait(self, ("copy", newer_than, id(out)), read, timeout)


async def frames(self, timeout=None, typed=False):
    """Async iterator over the frames as they come (`async for frame in
    client.frames()`), each one newer than the one before; it ends when timeout
    seconds pass without a frame or the client is closed.  typed=True gives
    them as get_latest_arrays() does."""
    kind, read = ("arrays", _arrays) if typed else ("frame", _frames)
    while True:
        frame = await _wait(self, (kind, None), lambda n: read(self, n), timeout)
        if frame is None:
            return
        yield frame


for _method in (wait_for_frame_async, wait_for_arrays_async, wait_for_frame_copy_async, frames):
    _method.__qualname__ = "Client." + _method.__name__
    setattr(Client, _method.__name__, _method)  # noqa: F821 - the module's class
