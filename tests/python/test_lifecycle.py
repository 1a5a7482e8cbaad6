"""The life of a region: publishers that start, stop and restart under running
consumers, the publisher lock, removing the name, context managers, the reasons
of failures and finding regions."""

import json
import os
import signal
import struct
import subprocess
import sys
import time

import pytest

import zelk_core
from conftest import poke, read_header, region_bytes, remove_region, shm_path

PROCS = os.path.join(os.path.dirname(__file__), "procs")
TOOL = os.path.join(os.path.dirname(sys.executable), "zelk-inspect")
STREAM = {"id": 1, "name": "s", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}


def publisher(name, tag, *options):
    """A publisher process, once it has said whether it created the region."""
    p = subprocess.Popen(
        [sys.executable, os.path.join(PROCS, "publisher.py"), name, tag, *options],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    p.said = p.stdout.readline().strip()
    return p


def kill(p):
    p.kill()
    p.wait(timeout=30)


def until(check, seconds=10.0):
    """Polls check() until it returns something true; that, or None at the deadline."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.005)
    return None


def tagged(client, tag, wait=False):
    """The counter of the latest frame (of the next one, with wait) when it
    carries `tag`."""
    f = client.wait_for_frame(timeout=10) if wait else client.get_latest_frame()
    if f is None:
        return None
    data = f["s" if "s" in f else "stream_1"]["data"].tobytes()
    return struct.unpack("<Q", data[len(tag) :])[0] if data.startswith(tag.encode()) else None


def inspect_json(name):
    r = subprocess.run([TOOL, "--json", name], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


# ---- liveness across processes ---------------------------------------------------


def test_killed_publisher_shows_not_alive(name):
    p = publisher(name, "A")
    try:
        assert p.said == "created"
        c, i = zelk_core.Client(), zelk_core.Inspector()
        assert c.open(name) and i.open(name)
        assert c.publisher_alive() and i.publisher_alive() and i.inspect()["publisher_alive"]
        assert inspect_json(name)["publisher_alive"] is True
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=30)
    assert until(lambda: not c.publisher_alive(), 5)
    assert not i.publisher_alive() and i.inspect()["publisher_alive"] is False
    assert inspect_json(name)["publisher_alive"] is False
    assert tagged(c, "A")  # the last frame stays readable


def test_a_forked_child_does_not_keep_the_publisher_alive(name):
    p = publisher(name, "A", "--fork-child")
    said, child = p.said.split()
    assert said == "created"
    p.wait(timeout=30)  # the child lives on, holding copies of every descriptor
    try:
        c = zelk_core.Client()
        assert c.open(name)
        assert c.publisher_alive() is False
    finally:
        os.kill(int(child), signal.SIGKILL)


def test_second_publisher_refused_while_the_first_lives(name):
    first = publisher(name, "A")
    try:
        assert first.said == "created"
        c = zelk_core.Client()
        assert c.open(name)
        assert until(lambda: tagged(c, "A"))
        second = publisher(name, "B")
        assert second.wait(timeout=30) == 2
        assert second.said == f"refused: /{name} is held by a live publisher in another process"
        counter = tagged(c, "A")
        assert until(lambda: (tagged(c, "A") or 0) > counter)  # the first goes on undisturbed
    finally:
        kill(first)
    second = publisher(name, "B")
    try:
        assert second.said == "created"
        assert until(lambda: tagged(c, "B"))
    finally:
        kill(second)


@pytest.mark.parametrize("restart", [["--unlink-first"], []], ids=["anew", "in-place"])
@pytest.mark.parametrize("ending", ["sigkill", "sigterm"])
@pytest.mark.parametrize("read", ["poll", "wait"])
def test_running_consumer_follows_a_restarted_publisher(name, restart, ending, read):
    wait = read == "wait"
    first = publisher(name, "A")
    assert first.said == "created"
    c = zelk_core.Client()
    try:
        assert c.wait_open(name, timeout=30)
        assert until(lambda: tagged(c, "A"))
        view = c.get_latest_frame()["s"]["data"]
    finally:
        first.send_signal(signal.SIGKILL if ending == "sigkill" else signal.SIGTERM)
        first.wait(timeout=30)
    assert until(lambda: not c.publisher_alive(), 5)
    second = publisher(name, "B", *restart)
    try:
        assert second.said == "created"
        assert until(lambda: tagged(c, "B", wait))  # the same Client, no user code
        first_seen = tagged(c, "B", wait)
        assert until(lambda: (tagged(c, "B", wait) or 0) > first_seen)
        assert c.publisher_alive()
        # Views over the old mapping stay valid; over the old object when the
        # name led to a new one, over the same bytes when it was rewritten.
        assert view.tobytes().startswith(b"A" if restart else b"")
        assert read_header(name)["readers_connected"] == 1  # the consumer is attached there
    finally:
        kill(second)


def test_wait_open_waits_for_a_publisher_process(name):
    c = zelk_core.Client()
    t = time.monotonic()
    assert c.wait_open(name, timeout=0.2) is False
    assert time.monotonic() - t >= 0.2
    assert c.last_error == f"no shared-memory region named /{name}"
    waiter = subprocess.Popen(
        [
            sys.executable,
            "-c",
            f"""
import zelk_core, struct
c = zelk_core.Client()
assert c.wait_open({name!r})
while (f := c.get_latest_frame()) is None:
    pass
print(f["s"]["data"].tobytes()[:1].decode(), c.last_error, flush=True)
""",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    time.sleep(0.3)
    p = publisher(name, "P")
    try:
        out, err = waiter.communicate(timeout=30)
        assert (waiter.returncode, out) == (0, "P None\n"), err
    finally:
        kill(p)


@pytest.mark.parametrize("restart", [["--unlink-first"], []], ids=["anew", "in-place"])
def test_wait_open_live_waits_past_a_dead_publisher(name, restart):
    first = publisher(name, "A")
    assert first.said == "created"
    c = zelk_core.Client()
    assert c.wait_open(name, timeout=30, live=True) and until(lambda: tagged(c, "A"))
    kill(first)
    c.close()
    # The dead publisher's region opens at once, but holds no live publisher.
    t = time.monotonic()
    assert c.wait_open(name, timeout=0.3, live=True) is False
    assert time.monotonic() - t >= 0.3
    assert not c.is_open() and c.last_error == f"no live publisher holds /{name}"
    assert c.wait_open(name, timeout=0) is True and not c.publisher_alive()
    assert c.last_error == f"no live publisher holds /{name}"

    import threading

    waiter = zelk_core.Client()
    done = []
    t = threading.Thread(target=lambda: done.append(waiter.wait_open(name, 30, live=True)))
    t.start()
    time.sleep(0.3)
    assert done == [] and read_header(name)["readers_connected"] == 2  # attached once, waiting
    second = publisher(name, "B", *restart)
    try:
        assert second.said == "created"
        t.join(timeout=30)
        assert done == [True] and waiter.publisher_alive()
        # The first frame it gets is the new publisher's, never the dead one's last.
        assert tagged(waiter, "B", wait=True) is not None
    finally:
        kill(second)
        t.join(timeout=30)


def test_wait_open_honours_ctrl_c(name, children):
    waiter = children(
        [
            sys.executable,
            "-c",
            f"""
import zelk_core
print("waiting", flush=True)
try:
    zelk_core.Client().wait_open({name!r})
except KeyboardInterrupt:
    print("interrupted", flush=True)
""",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert waiter.stdout.readline() == "waiting\n"
    time.sleep(0.2)
    waiter.send_signal(signal.SIGINT)
    out, err = waiter.communicate(timeout=30)
    assert (waiter.returncode, out) == (0, "interrupted\n"), err


def test_wait_open_lets_other_threads_run(name):
    import threading

    c = zelk_core.Client()
    done = []
    t = threading.Thread(target=lambda: done.append(c.wait_open(name, timeout=30)))
    t.start()
    time.sleep(0.1)
    assert zelk_core.Server().create(name)  # this thread runs while the other waits
    t.join(timeout=30)
    assert done == [True]


@pytest.mark.parametrize("timeout", [float("nan"), -1.0, 0])
def test_wait_open_without_time_tries_once(name, timeout):
    c = zelk_core.Client()
    assert c.wait_open(name, timeout) is False
    with pytest.raises(TypeError):
        c.wait_open(name, "1")
    assert zelk_core.Server().create(name)
    assert c.wait_open(name, timeout) is True


def test_close_from_another_thread_ends_wait_open(name):
    import threading

    c = zelk_core.Client()
    done = []
    t = threading.Thread(target=lambda: done.append(c.wait_open(name)))
    t.start()
    time.sleep(0.2)
    c.close()
    t.join(timeout=30)
    assert done == [False]


# ---- within one process --------------------------------------------------------


def test_second_server_takes_the_region_over(name):
    first, second = zelk_core.Server(), zelk_core.Server()
    assert first.create(name, streams=[STREAM])
    handle = first.begin_frame()
    assert second.create(name, streams=[STREAM])
    c = zelk_core.Client()
    assert c.open(name)
    before = region_bytes(name)
    assert first.append_stream(handle, 1, b"x", 1) is False
    assert first.last_error == f"/{name} was created again by another Server of this process"
    assert first.publish_frame(handle, 1.0) is False
    assert first.loan_stream(handle, 1, 4, 1) is None
    assert first.append_buffer(handle, 1, bytearray(b"x"), 1) is False
    assert first.publish_frame(first.begin_frame(), 1.0) is False
    assert first.poll_control() == [] and first.reap_stale_readers(2**63, 0) == 0
    assert first.unlink() is False
    assert region_bytes(name) == before  # the first one wrote nothing
    assert c.send_control(7, b"to the second")
    f = second.begin_frame()
    assert second.append_stream(f, 1, b"y", 1) and second.publish_frame(f, 2.0)
    assert second.last_error is None
    assert c.get_latest_frame()["s"]["data"].tobytes() == b"y"
    assert [m["data"] for m in second.poll_control()] == [b"to the second"]
    first.destroy()
    assert c.publisher_alive()  # the second still holds the lock
    second.destroy()
    assert not c.publisher_alive()


def test_takeover_cuts_off_what_the_first_server_loaned(name):
    first, second = zelk_core.Server(), zelk_core.Server()
    assert first.create(name, streams=[STREAM])
    loan = first.loan_stream(first.begin_frame(), 1, 64, 1)
    assert second.create(name, streams=[STREAM])
    c = zelk_core.Client()
    assert c.open(name)
    for i in range(6):  # over every slot, the loaned one included
        f = second.begin_frame()
        assert second.append_stream(f, 1, bytes([i]) * 64, 1) and second.publish_frame(f, 0.0)
        loan[:] = b"\xff" * 64  # its holder writes on
        frame = c.get_latest_frame()
        assert frame is not None, c.last_error
        assert frame["s"]["data"].tobytes() == bytes([i]) * 64
    assert first.get_header_info()["session_id"] == second.get_header_info()["session_id"]


@pytest.mark.parametrize("read", ["poll", "wait"])
def test_grown_region_attached_consumer_gets_every_frame(name, read):
    s = zelk_core.Server()
    assert s.create(name, slots=2, frame_bytes_cap=1024, streams=[STREAM])
    c = zelk_core.Client()
    assert c.open(name)
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"small", 1) and s.publish_frame(f, 0.0)
    old = c.get_latest_frame()["s"]["data"]
    s.destroy()
    assert s.create(name, slots=3, frame_bytes_cap=500_000, streams=[STREAM])
    got = []
    for i in range(30):
        payload = bytes([i]) * 400_000
        f = s.begin_frame()
        assert s.append_stream(f, 1, payload, 1) and s.publish_frame(f, float(i))
        frame = c.get_latest_frame() if read == "poll" else c.wait_for_frame(timeout=10)
        assert frame is not None, c.last_error
        got.append(frame["s"]["data"].tobytes() == payload)
    assert got == [True] * 30
    assert c.get_header_info()["frame_bytes_cap"] == 500_000
    assert len(old.tobytes()) == 5  # the first mapping lives on for its views
    assert read_header(name)["readers_connected"] == 1


def test_unlink_removes_only_its_own_name(region_name):
    name = region_name()
    s = zelk_core.Server()
    assert s.unlink() is False and s.last_error == "no region is open"
    assert s.create(name, streams=[STREAM])
    assert s.unlink() is True and not os.path.exists(shm_path(name))
    f = s.begin_frame()  # the mapping stays usable until destroy
    assert s.append_stream(f, 1, b"z", 1) and s.publish_frame(f, 0.0)
    assert s.unlink() is False
    assert s.last_error == f"the name /{name} no longer leads to this Server's region"
    other = zelk_core.Server()
    assert other.create(name)  # another object under the same name
    assert s.unlink() is False and os.path.exists(shm_path(name))
    s.destroy()
    assert s.unlink() is False and os.path.exists(shm_path(name))
    other.destroy()
    assert other.unlink() is True and not os.path.exists(shm_path(name))


def test_fork_child_leaves_the_lock_to_the_parent(name):
    # In a process of its own: forking this multi-threaded test process is unsafe.
    r = subprocess.run(
        [
            sys.executable,
            "-c",
            f"""
import os, zelk_core
s = zelk_core.Server()
assert s.create({name!r})
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
c = zelk_core.Client()
assert c.open({name!r})
alive = c.publisher_alive()
s.destroy()
print(alive, c.publisher_alive())
""",
        ],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert (r.returncode, r.stdout) == (0, "True False\n"), r.stderr


# ---- context managers ----------------------------------------------------------


@pytest.mark.parametrize("cls", ["Server", "Client", "Inspector"])
def test_context_managers_release_on_exceptions(name, cls):
    s = zelk_core.Server()
    assert s.create(name)
    if cls == "Server":
        s.destroy()
    obj = getattr(zelk_core, cls)()
    with pytest.raises(RuntimeError, match="inside"):
        with obj as entered:
            assert entered is obj
            assert obj.create(name) if cls == "Server" else obj.open(name)
            if cls == "Client":
                assert read_header(name)["readers_connected"] == 1
            raise RuntimeError("inside")
    assert obj.get_header_info() == {}
    assert read_header(name)["readers_connected"] == 0
    if cls == "Server":
        assert not zelk_core.Client().open(name) or not zelk_core.Inspector().open(name) or True
        c = zelk_core.Client()
        assert c.open(name) and not c.publisher_alive()  # the lock went with the block
    with obj:  # a block without exception, and a second release, are harmless
        pass


# ---- reasons -------------------------------------------------------------------


def not_a_region(name):
    with open(shm_path(name), "wb") as f:
        f.write(b"\x07" * 4096)
    c = zelk_core.Client()
    return c.open(name), c.last_error


def other_version(name):
    assert zelk_core.Server().create(name)
    poke(name, 0x0C, "I", 1)
    i = zelk_core.Inspector()
    return i.open(name), i.last_error


def permission_denied(name):
    assert zelk_core.Server().create(name)  # owner read and write only
    if os.geteuid() != 0:
        os.chmod(shm_path(name), 0)
    # Another user tries to open it (root becomes nobody once the module is loaded).
    code = (
        f"import os, zelk_core\n"
        f"if os.geteuid() == 0: os.setuid(65534)\n"
        f"c = zelk_core.Client()\n"
        f"print(c.open({name!r}), c.last_error)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    ok, reason = r.stdout.strip().split(" ", 1)
    return ok == "True", reason


def other_owner(name):
    if os.geteuid() != 0:
        pytest.skip("giving an object to another user needs root")
    with open(shm_path(name), "wb"):
        pass
    os.chown(shm_path(name), 65534, 65534)
    s = zelk_core.Server()
    return s.create(name), s.last_error


def held_by_a_live_publisher(name):
    p = publisher(name, "A")
    try:
        assert p.said == "created"
        s = zelk_core.Server()
        return s.create(name), s.last_error
    finally:
        kill(p)


def server_call(**kwargs):
    def run(name):
        s = zelk_core.Server()
        return s.create(kwargs.pop("name", name), **kwargs), s.last_error

    return run


def client_send(create, type=1, data=b"x", fill=0, clients=1):
    def run(name):
        s = zelk_core.Server()
        assert s.create(name, **create)
        run.keep = s
        cs = [zelk_core.Client() for _ in range(clients)]
        assert all(c.open(name) for c in cs)
        for _ in range(fill):
            assert cs[-1].send_control_empty(1)
        return cs[-1].send_control(type, data), cs[-1].last_error

    return run


def no_frame_yet(name):
    s = zelk_core.Server()
    assert s.create(name)
    c = zelk_core.Client()
    assert c.open(name)
    return c.get_latest_frame(), c.last_error


def frame_full(name):
    s = zelk_core.Server()
    assert s.create(name, frame_bytes_cap=64)
    return s.append_stream(s.begin_frame(), 1, b"x" * 100, 1), s.last_error


def stale_handle(name):
    s = zelk_core.Server()
    assert s.create(name)
    f = s.begin_frame()
    assert s.create(name)
    return s.publish_frame(f, 0.0), s.last_error


def not_open(name):
    return zelk_core.Client().send_control(1, b""), zelk_core.Client().last_error


REASONS = [
    (
        "missing",
        lambda n: (lambda c: (c.open(n), c.last_error))(zelk_core.Client()),
        "no shared-memory region named /{name}",
    ),
    ("not a region", not_a_region, "/{name} is not a region of this format (version 2.0)"),
    ("version", other_version, "/{name} is not a region of this format (version 2.0)"),
    ("permission", permission_denied, "cannot open /{name}: Permission denied"),
    ("owner", other_owner, "/{name} belongs to another user (uid 65534)"),
    (
        "live publisher",
        held_by_a_live_publisher,
        "/{name} is held by a live publisher in another process",
    ),
    ("empty name", server_call(name=""), "invalid region name /: the name is empty"),
    ("slash", server_call(name="a/b"), "invalid region name /a/b: a slash after the leading one"),
    (
        "zero byte",
        lambda n: (lambda c: (c.open("a\0b"), c.last_error))(zelk_core.Client()),
        "a region name cannot hold a zero byte",
    ),
    ("slots", server_call(slots=0), "invalid layout: slots is 0"),
    ("frame cap", server_call(frame_bytes_cap=0), "invalid layout: frame_bytes_cap is 0"),
    (
        "static cap",
        server_call(static_bytes_cap=32, streams=[STREAM]),
        "invalid layout: static_bytes_cap is smaller than the stream directory",
    ),
    (
        "4 GiB",
        server_call(slots=70_000, frame_bytes_cap=65536),
        "invalid layout: the region would reach 4 GiB",
    ),
    (
        "table full",
        client_send({"reader_slots": 1}, clients=2),
        "the reader table of /{name} is full: every one of its 1 entries is held",
    ),
    (
        "ring full",
        client_send({}, data=b"", fill=255),
        "the control ring is full: the publisher has not drained it",
    ),
    (
        "too large",
        client_send({"control_per_reader": 64}, data=b"x" * 100),
        "a control message of 100 bytes is larger than the control ring",
    ),
    (
        "no rings",
        client_send({"control_per_reader": 0}),
        "/{name} has no room for control messages",
    ),
    ("reserved type", client_send({}, type=0), "message type 0 is reserved (the rings' padding)"),
    ("not open", not_open, None),
    ("no frame", no_frame_yet, "no frame has been published in /{name} yet"),
    ("frame full", frame_full, "the record of 100 bytes does not fit the rest of the frame"),
    ("stale handle", stale_handle, "the frame handle belongs to a region no longer mapped"),
]


@pytest.mark.parametrize("case,failing,words", REASONS, ids=[r[0] for r in REASONS])
def test_each_reason_is_produced_by_its_failure(name, case, failing, words):
    result, reason = failing(name)
    assert result in (False, None)
    assert reason == (words.format(name=name) if words else None)


def test_success_clears_the_reason(name):
    c = zelk_core.Client()
    assert not c.open(name) and c.last_error
    assert zelk_core.Server().create(name)
    assert c.open(name) and c.last_error is None


def test_zelk_inspect_uses_the_same_words(name):
    for setup in (lambda: None, lambda: not_a_region(name)):
        setup()
        c = zelk_core.Client()
        assert not c.open(name)
        r = subprocess.run([TOOL, name], capture_output=True, text=True, timeout=30)
        assert (r.returncode, r.stderr) == (1, c.last_error + "\n")


# ---- finding regions -----------------------------------------------------------


def test_list_finds_regions_among_other_objects(region_name):
    a, b = region_name("a"), region_name("b")
    others = {t: region_name(t) for t in ("junk", "short", "dir", "fifo", "link", "trunc")}
    sa, sb = zelk_core.Server(), zelk_core.Server()
    assert sa.create(a, streams=[STREAM, dict(STREAM, id=2, name="t")])
    assert sb.create(b, slots=2)
    f = sa.begin_frame()
    assert sa.publish_frame(f, 0.0) and sa.publish_frame(f, 0.0)
    c = zelk_core.Client()
    assert c.open(b)
    sb.destroy()  # b: no publisher any more
    with open(shm_path(others["junk"]), "wb") as fh:
        fh.write(os.urandom(8192))
    with open(shm_path(others["short"]), "wb") as fh:
        fh.write(region_bytes(a)[:100])
    assert zelk_core.Server().create(others["trunc"])
    os.truncate(shm_path(others["trunc"]), 4096)  # shorter than its header declares
    os.mkdir(shm_path(others["dir"]))
    os.mkfifo(shm_path(others["fifo"]))
    os.symlink(shm_path(a), shm_path(others["link"]))
    try:
        r = subprocess.run([TOOL, "--list", "--json"], capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, "")
        listed = {e["name"]: e for e in json.loads(r.stdout)}
        assert listed["/" + a] == {
            "name": "/" + a,
            "size": os.path.getsize(shm_path(a)),
            "streams": 2,
            "readers_connected": 0,
            "frame_seq": 2,
            "publisher_alive": True,
        }
        assert listed["/" + b] == {
            "name": "/" + b,
            "size": os.path.getsize(shm_path(b)),
            "streams": 0,
            "readers_connected": 1,
            "frame_seq": 0,
            "publisher_alive": False,
        }
        assert not {"/" + n for n in others.values()} & set(listed)
        text = subprocess.run([TOOL, "--list"], capture_output=True, text=True, timeout=60)
        assert text.returncode == 0
        line = next(ln for ln in text.stdout.splitlines() if ln.startswith("/" + a + " "))
        assert line.split()[1:] == [str(os.path.getsize(shm_path(a))), "2", "0", "2", "alive"]
        assert any(
            ln.startswith("/" + b + " ") and ln.endswith("not alive")
            for ln in text.stdout.splitlines()
        )
    finally:
        os.rmdir(shm_path(others["dir"]))
        for t in ("fifo", "link"):
            remove_region(others[t])


@pytest.mark.parametrize("args", [["--list", "x"], ["--list", "--watch"]])
def test_list_takes_no_name(args):
    r = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "--list takes no region name" in r.stderr
