"""Each half of zelk-bridge against a peer that speaks its wire format by hand
(pyzmq over loopback): what it sends, and what it does with messages that
are malformed, forged or hostile."""

import os
import socket
import struct
import subprocess
import sys
import time

import pytest

import zelk_core
from conftest import dir_record, fnv1a64, fold32, poke, read_header, shm_path

zmq = pytest.importorskip("zmq", reason="pyzmq is not installed")

BRIDGE = os.path.join(os.path.dirname(sys.executable), "zelk-bridge")
LAYOUT, FRAME, HELLO, CONTROL = 1, 2, 3, 4
VERSION = 1

pytestmark = pytest.mark.skipif(
    not os.path.exists(BRIDGE),
    reason="zelk-bridge was not built (libzmq3-dev and cppzmq-dev are not installed)",
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def layout_key(caps, directory):
    h = fnv1a64(directory, fnv1a64(struct.pack("<5I", *caps)))
    return h or 1


def layout_message(caps, directory, key=None):
    key = layout_key(caps, directory) if key is None else key
    return struct.pack("<IIQ5II", LAYOUT, VERSION, key, *caps, len(directory)) + directory


def frame_message(key, frame_id, sim_time, payload, tlv_count, checksum=None):
    checksum = fold32(fnv1a64(payload)) if checksum is None else checksum
    return (
        struct.pack(
            "<IIQQdQIIII",
            FRAME,
            VERSION,
            key,
            frame_id,
            sim_time,
            0,
            len(payload),
            tlv_count,
            checksum,
            0,
        )
        + payload
    )


def frame_record(stream_id, data, elem_count):
    rec = struct.pack("<IIIIII", 0x2000, 16 + len(data), stream_id, elem_count, len(data), 0)
    rec += data
    return rec + b"\0" * (-len(rec) % 16)


def next_of_kind(peer, kind, timeout=20.0):
    """The next message of `kind` the peer receives, skipping others."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if peer.poll(100):
            m = peer.recv()
            if len(m) >= 4 and struct.unpack_from("<I", m)[0] == kind:
                return m
    pytest.fail(f"no message of kind {kind}")


@pytest.fixture
def ctx():
    c = zmq.Context()
    yield c
    c.destroy(linger=0)


def start(*args):
    return subprocess.Popen(
        [BRIDGE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def stop(p):
    p.terminate()
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    return out


def wait_for(predicate, what, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def test_receiver_survives_hostile_messages_and_publishes_a_good_frame(ctx, name):
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    peer = ctx.socket(zmq.DEALER)
    peer.bind(endpoint)
    recv = start("recv", "--stats", endpoint, name)
    try:
        # Without a layout the receiver asks for one.
        assert peer.poll(20_000), "no hello"
        hello = peer.recv()
        assert struct.unpack("<IIQ", hello) == (HELLO, VERSION, 0)

        directory = dir_record(sid=1, name=b"image", dtype=3, comps=1, bpe=1)
        caps = (3, 4, 256, 4096, 512)
        key = layout_key(caps, directory)
        good = frame_record(1, b"pixels!", 7)
        hostile = [
            b"",
            b"\x01",
            b"\x01\0\0\0",  # too short for a head
            struct.pack("<II", 99, VERSION) + b"x" * 40,  # unknown kind
            layout_message(caps, directory)[:-1],  # shorter than it says
            layout_message(caps, directory, key=key ^ 1),  # key that does not match
            layout_message((3, 4, 256, 0xFFFFFF00, 512), directory),  # no such region
            layout_message((0, 4, 256, 4096, 512), directory),  # no slots
            struct.pack("<II", LAYOUT, VERSION + 1) + layout_message(caps, directory)[8:],
            frame_message(key ^ 7, 1, 1.0, good, 1),  # of no layout the receiver knows
        ]
        for m in hostile:
            peer.send(m)
        peer.send(layout_message(caps, directory))
        wait_for(lambda: zelk_core.Inspector().open(name), "the region")
        # The receiver publishes only the newest of the frames that arrive
        # together, so the one that fails goes alone, and is seen counted.
        peer.send(frame_message(key, 2, 2.0, good, 1)[:-3])  # payload shorter than it says
        peer.send(frame_message(key, 3, 3.0, good, 1, checksum=123))  # fails its checksum
        counted = False
        for _ in range(30):
            line = recv.stdout.readline()
            if " failed=1 " in line:
                counted = True
                break
        assert counted, "the failed frame was not counted"
        for m in [
            frame_message(key, 4, 4.0, b"\0" * 4097, 0),  # larger than the region's frames
            frame_message(key ^ 5, 5, 5.0, good, 1),  # of another layout
            frame_message(key, 6, 6.5, good, 1),  # the one good frame
        ]:
            peer.send(m)

        c = zelk_core.Client()
        assert c.open(name)
        assert [s["name"] for s in c.get_streams_info()] == ["image"]
        h = c.get_header_info()
        assert (h["slots"], h["reader_slots"], h["frame_bytes_cap"], h["control_per_reader"]) == (
            3,
            4,
            4096,
            512,
        )

        def got_frame():
            return c.get_latest_frame() is not None

        wait_for(got_frame, "the good frame")
        f = c.get_latest_frame()
        assert bytes(f["image"]["data"]) == b"pixels!"
        assert f["__metadata__"]["sim_time"] == 6.5
        assert f["__metadata__"]["frame_id"] == 1  # the receiving region's own numbering
        # A consumer's message comes back with the consumer's reader_id.
        assert c.send_control(0x3000, b"ping")
        m = next_of_kind(peer, CONTROL)  # hellos come and go
        kind, version, reader_id, mtype, n = struct.unpack_from("<IIQII", m)
        assert (kind, mtype, m[24:]) == (CONTROL, 0x3000, b"ping") and n == 4 and reader_id
        c.close()
        stats = stop(recv).strip().splitlines()[-1]
        assert " failed=1 " in stats and " frames=1 " in stats, stats
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.communicate()
        peer.close(0)


def test_sender_sends_its_layout_and_delivers_control(ctx, name):
    streams = [
        {
            "id": 7,
            "name": "pose",
            "dtype_code": 13,
            "components": 7,
            "bytes_per_elem": 56,
            "layout_code": 1,
            "extra": b"\x02",
        }
    ]
    server = zelk_core.Server()
    assert server.create(
        name,
        slots=4,
        reader_slots=5,
        static_bytes_cap=512,
        frame_bytes_cap=2048,
        control_per_reader=1024,
        streams=streams,
    )
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    send = start("send", "--stats", name, endpoint)
    peer = ctx.socket(zmq.DEALER)
    peer.connect(endpoint)
    try:
        peer.send(struct.pack("<IIQ", HELLO, VERSION, 0))
        assert peer.poll(20_000), "no layout"
        m = peer.recv()
        kind, version, key, *caps, dir_bytes = struct.unpack_from("<IIQ5II", m)
        directory = m[40:]
        assert (kind, version, tuple(caps)) == (LAYOUT, VERSION, (4, 5, 512, 2048, 1024))
        assert dir_bytes == len(directory) and key == layout_key(caps, directory)
        assert directory == dir_record(
            sid=7, name=b"pose", dtype=13, comps=7, layout=1, bpe=56, extra=b"\x02"
        )

        f = server.begin_frame()
        assert server.append_stream(f, 7, b"q" * 56, 1)
        assert server.publish_frame(f, 0.5)
        m = next_of_kind(peer, FRAME)  # the layout may come twice: at the start, and asked
        kind, _, fkey, frame_id, sim_time, _, n, tlv, checksum, _ = struct.unpack_from(
            "<IIQQdQIIII", m
        )
        assert (kind, fkey, frame_id, sim_time, n, tlv) == (FRAME, key, 1, 0.5, 80, 1)
        assert m[56:] == frame_record(7, b"q" * 56, 1) and checksum == fold32(fnv1a64(m[56:]))

        def control(mtype, data, n=None):
            n = len(data) if n is None else n
            return struct.pack("<IIQII", CONTROL, VERSION, 42, mtype, n) + data

        for bad in [
            control(0, b"padding"),
            control(0x3000, b"abc", n=9),
            b"\x04\0\0\0",
            control(0x3000, b"x" * 5000),
        ]:  # larger than the ring
            peer.send(bad)
        peer.send(control(0x3001, b"from afar"))
        got = []
        wait_for(lambda: got.extend(server.poll_control(16)) or got, "the control message")
        assert [(m["type"], m["data"]) for m in got] == [(0x3001, b"from afar")]
        # With no new frames, the bridge's entry still shows signs of life.
        time.sleep(1.0)
        inspector = zelk_core.Inspector()
        assert inspector.open(name)
        (entry,) = [r for r in inspector.inspect()["readers"] if r["in_use"]]
        assert time.monotonic_ns() - entry["heartbeat"] < 500_000_000
        assert entry["last_frame_seen"] == 1
        stats = stop(send).strip().splitlines()[-1]
        assert " control=1 " in stats and " control_dropped=4 " in stats, stats
    finally:
        if send.poll() is None:
            send.kill()
            send.communicate()
        peer.close(0)
        server.destroy()


@pytest.mark.parametrize(
    "args, words",
    [
        ([], "send, recv or keygen is needed"),
        (["push", "a", "b"], "unknown command push"),
        (["send", "a"], "send takes two arguments"),
        (["recv", "--connect", "tcp://127.0.0.1:1", "a"], "recv connects already"),
        (["send", "--bind", "a", "tcp://127.0.0.1:1"], "send binds already"),
        (["send", "--frobnicate", "a", "tcp://127.0.0.1:1"], "unknown option --frobnicate"),
        (["send", "--test-corrupt-every=0", "a", "tcp://127.0.0.1:1"], "bad 0"),
        (["recv", "--checksum-threads=0", "tcp://127.0.0.1:1", "a"], "bad thread count 0"),
        (["recv", "--checksum-threads=65", "tcp://127.0.0.1:1", "a"], "bad thread count 65"),
        (["send", "--key=k", "a", "tcp://127.0.0.1:1"], "--key and --peer-key go together"),
        (["recv", "--peer-key", "p", "tcp://127.0.0.1:1", "a"], "--key and --peer-key go"),
        (["recv", "tcp://127.0.0.1:1", "a", "--key"], "--key needs a file"),
        (["send", "--key=k", "--key=j", "--peer-key=p", "a", "ipc://x"], "--key is given twice"),
        (["send", "--insecure", "--key=k", "--peer-key=p", "a", "ipc://x"], "exclude each other"),
        (["send", "--max-region-bytes=1G", "a", "tcp://127.0.0.1:1"], "is for recv"),
        (["recv", "--max-region-bytes=0", "tcp://127.0.0.1:1", "a"], "bad byte count 0"),
        (["recv", "--max-region-bytes=5G", "tcp://127.0.0.1:1", "a"], "bad byte count 5G"),
        (["recv", "--max-region-bytes=1T", "tcp://127.0.0.1:1", "a"], "bad byte count 1T"),
        (["keygen"], "keygen takes one argument"),
        (["keygen", "--stats", "d"], "keygen takes no options"),
    ],
)
def test_bad_arguments(args, words):
    r = subprocess.run([BRIDGE, *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and words in r.stderr and "usage:" in r.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["send", "--insecure", "x", "bogus://x"],
        ["recv", "--bind", "--insecure", "tcp://*:port", "x"],
    ],
)
def test_an_endpoint_that_cannot_be_used(args):
    r = subprocess.run([BRIDGE, *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "cannot bind" in r.stderr, r.stderr


def test_the_newest_frame_arrives_though_the_publisher_pauses(region_name):
    """A frame published before any receiver came, and again to a receiver
    restarted while nothing new is published, still reaches the consumers."""
    origin, local = region_name("origin"), region_name("local")
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(origin, streams=streams)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    send = start("send", origin, endpoint)
    procs = [send]
    try:
        f = server.begin_frame()
        assert server.append_stream(f, 1, b"only one", 8)
        assert server.publish_frame(f, 9.5)
        time.sleep(0.5)  # nobody to send it to yet

        def frame_seq():
            i = zelk_core.Inspector()
            return i.inspect()["frame_seq"] if i.open(local) else 0

        for restart in range(2):
            recv = start("recv", endpoint, local)
            procs.append(recv)
            wait_for(lambda: frame_seq() >= restart + 1, "the frame to arrive")
            c = zelk_core.Client()
            assert c.open(local)
            got = c.get_latest_frame()
            assert bytes(got["a"]["data"]) == b"only one" and got["__metadata__"]["sim_time"] == 9.5
            c.close()
            recv.kill()
            recv.communicate(timeout=30)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=30)
        server.destroy()


def test_sender_survives_a_forged_origin(ctx, name):
    """A slot and a header that claim a payload far past the mapping send
    nothing and crash nothing; the next honest frame goes out."""
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(name, frame_bytes_cap=4096, streams=streams)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    send = start("send", name, endpoint)
    peer = ctx.socket(zmq.DEALER)
    peer.connect(endpoint)
    try:
        peer.send(struct.pack("<IIQ", HELLO, VERSION, 0))
        next_of_kind(peer, LAYOUT)
        frames = read_header(name)["frames_offset"]
        poke(name, 0x48, "I", 0xFFFFFFFF)  # frame_bytes_cap
        poke(name, frames + 24, "I", 0xFFFFFF00)  # slot 0: payload_bytes
        poke(name, frames + 8, "Q", 99)  # slot 0: frame_id
        poke(name, 0x70, "I", 1)  # last_frame_number: slot 0
        time.sleep(0.5)
        assert send.poll() is None
        poke(name, 0x48, "I", 4096)
        f = server.begin_frame()
        assert server.append_stream(f, 1, b"honest", 6)
        assert server.publish_frame(f, 2.0)
        m = next_of_kind(peer, FRAME)
        _, _, _, frame_id, sim_time = struct.unpack_from("<IIQQd", m)
        assert (frame_id, sim_time) == (1, 2.0)
        assert m[56:].startswith(frame_record(1, b"honest", 6)[:30])
        stop(send)
    finally:
        if send.poll() is None:
            send.kill()
            send.communicate()
        peer.close(0)
        server.destroy()


@pytest.mark.parametrize("size", [0, 8192])
def test_sender_survives_its_origin_cut_short(ctx, name, size):
    """The origin object truncated under the sender: it lets the region go
    instead of dying by SIGBUS, and sends again once the region is back."""
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(name, frame_bytes_cap=16384, streams=streams)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    send = start("send", name, endpoint)
    peer = ctx.socket(zmq.DEALER)
    peer.connect(endpoint)

    def publish(data, sim_time):
        f = server.begin_frame()
        assert server.append_stream(f, 1, data, len(data))
        assert server.publish_frame(f, sim_time)

    try:
        peer.send(struct.pack("<IIQ", HELLO, VERSION, 0))
        next_of_kind(peer, LAYOUT)
        publish(b"x" * 10000, 1.0)
        next_of_kind(peer, FRAME)
        os.truncate(shm_path(name), size)
        time.sleep(1.0)  # the sender looks at the region every 100 ms
        assert send.poll() is None, send.communicate()[1]
        server.destroy()
        assert server.create(name, frame_bytes_cap=16384, streams=streams)
        publish(b"back", 2.0)
        m = next_of_kind(peer, FRAME)
        assert struct.unpack_from("<d", m, 24)[0] == 2.0
        stop(send)
    finally:
        if send.poll() is None:
            send.kill()
            send.communicate()
        peer.close(0)
        server.destroy()


def test_receiver_makes_its_region_again_after_it_was_cut_short(region_name):
    origin, local = region_name("origin"), region_name("local")
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(origin, streams=streams)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    procs = [start("send", origin, endpoint), start("recv", endpoint, local)]

    def publish(k):
        f = server.begin_frame()
        assert server.append_stream(f, 1, b"frame %d" % k, 1)
        assert server.publish_frame(f, float(k))

    def latest_sim_time():
        c = zelk_core.Client()
        f = c.open(local) and c.get_latest_frame()
        return f["__metadata__"]["sim_time"] if f else None

    try:
        publish(1)
        wait_for(lambda: latest_sim_time() == 1.0, "the first frame")
        os.truncate(shm_path(local), 0)
        for k in range(2, 40):  # the receiver's next publication faults
            publish(k)
            time.sleep(0.05)
            if latest_sim_time() == float(k):
                break
        assert latest_sim_time() == float(k), "the receiver did not come back"
        assert all(p.poll() is None for p in procs)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=30)
        server.destroy()


HOLD = """
import sys, zelk_core
s = zelk_core.Server()
assert s.create(sys.argv[1], streams=[
    {"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}])
print("held", flush=True)
sys.stdin.read()
"""


def test_receiver_leaves_alone_a_region_a_live_publisher_holds(region_name):
    """The receiving region, of exactly the origin's layout, held by a live
    publisher of another process: the receiver neither takes it over nor
    creates it anew, and says why; once that publisher is gone it resumes it."""
    origin, local = region_name("origin"), region_name("local")
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(origin, streams=streams)
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD, local], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    assert holder.stdout.readline().strip() == b"held"
    i = zelk_core.Inspector()
    assert i.open(local)
    session = i.inspect()["session_id"]
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    send, recv = start("send", origin, endpoint), start("recv", endpoint, local)

    def publish(k):
        f = server.begin_frame()
        assert server.append_stream(f, 1, b"frame %d" % k, 1)
        assert server.publish_frame(f, float(k))

    try:
        for k in range(20):
            publish(k)
            time.sleep(0.1)
        report = i.inspect()
        assert (report["session_id"], report["frame_seq"]) == (session, 0)
        holder.stdin.close()  # the holder ends, and its lock with it
        holder.wait(timeout=30)

        def relayed():
            publish(99)
            return i.inspect()["frame_seq"] > 0

        wait_for(relayed, "the receiver to resume the region")
        assert i.inspect()["session_id"] == session  # taken over as it stood
        recv.terminate()
        err = recv.communicate(timeout=30)[1]
        assert err.count("is held by a live publisher in another process") == 1, err
        stop(send)
    finally:
        for p in (send, recv, holder):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
        i.close()
        server.destroy()


def receiving_region(ctx, name):
    """A peer bound on loopback, and `zelk-bridge recv --stats` that has made
    region `name` from the layout the peer sent (one stream, id 1)."""
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    peer = ctx.socket(zmq.DEALER)
    peer.bind(endpoint)
    recv = start("recv", "--stats", endpoint, name)
    caps = (3, 4, 256, 4096, 512)
    directory = dir_record(sid=1, name=b"image", dtype=3, comps=1, bpe=1)
    peer.send(layout_message(caps, directory))
    wait_for(lambda: zelk_core.Inspector().open(name), "the region")
    return peer, recv, layout_key(caps, directory)


def test_receiver_drops_a_frame_whose_record_count_the_payload_does_not_bear_out(ctx, name):
    peer, recv, key = receiving_region(ctx, name)
    try:
        two = frame_record(1, b"left", 4) + frame_record(1, b"right", 5)
        # Each with a checksum that passes: the count is outside what it covers.
        for failed, count in enumerate([0, 1, 3, 0xFFFFFFFF], start=1):
            peer.send(frame_message(key, failed, 1.0, two, count))
            lines = (recv.stdout.readline() for _ in range(30))  # one a second
            assert any(f" failed={failed} " in line for line in lines), count
        assert zelk_core.Inspector().open(name)
        c = zelk_core.Client()
        assert c.open(name)
        assert c.get_latest_frame() is None and c.get_header_info()["frame_seq"] == 0
        peer.send(frame_message(key, 9, 9.0, two, 2))
        wait_for(lambda: c.get_latest_frame() is not None, "the frame with the right count")
        assert c.get_latest_frame()["__metadata__"]["tlv_count"] == 2
        c.close()
        stats = stop(recv).strip().splitlines()[-1]
        assert " failed=4 " in stats and " frames=1 " in stats, stats
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.communicate()
        peer.close(0)


def test_receiver_frees_the_entry_of_a_consumer_killed_on_its_side(ctx, name):
    peer, recv, _ = receiving_region(ctx, name)
    procs = os.path.join(os.path.dirname(__file__), "procs", "wait_forever.py")
    consumers = [
        subprocess.Popen(
            [sys.executable, procs, name], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        for _ in range(2)
    ]

    def held():
        i = zelk_core.Inspector()
        assert i.open(name)
        return sorted(r["reader_id"] for r in i.inspect()["readers"] if r["in_use"])

    try:
        for c in consumers:
            assert c.stdout.readline().strip() == b"waiting"
        before = held()
        assert len(before) == 2
        consumers[0].kill()  # SIGKILL: its entry stays held, its heartbeat ages
        consumers[0].wait()
        wait_for(lambda: len(held()) == 1, "the killed consumer's entry to be freed")
        # The live consumer, whose waiting stamps its entry, keeps it.
        time.sleep(4.0)
        (kept,) = held()
        assert kept in before
        stop(recv)
    finally:
        for c in consumers:
            c.kill()
            c.communicate()
        if recv.poll() is None:
            recv.kill()
            recv.communicate()
        peer.close(0)


def last_stats(out, mode):
    line = [s for s in out.splitlines() if s.startswith(mode + " ")][-1]
    return dict(kv.split("=") for kv in line.split()[1:])


@pytest.mark.parametrize("why", ["too large", "held here"])
def test_a_refused_layout_is_refused_once(region_name, children, why):
    """A receiver that cannot use the layout (larger than --max-region-bytes,
    or its region held by a live local publisher) tells the sender once: the
    newest frame, 4 MiB, is not sent again and again for nothing.  Once the
    region can be made, that frame arrives, though nothing new is published."""
    origin, local = region_name("origin"), region_name("local")
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(origin, frame_bytes_cap=(4 << 20) + 64, streams=streams)
    f = server.begin_frame()
    assert server.append_stream(f, 1, b"\x05" * (4 << 20), 1) and server.publish_frame(f, 1.0)
    limit = ["--max-region-bytes=1M"] if why == "too large" else []
    if why == "held here":
        holder = children(
            [sys.executable, "-c", HOLD, local], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        assert holder.stdout.readline().strip() == b"held"
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    pipes = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    send = children([BRIDGE, "send", "--stats", origin, endpoint], **pipes)
    recv = children([BRIDGE, "recv", "--stats", *limit, endpoint, local], **pipes)
    time.sleep(3)  # 15 hellos' worth
    if why == "held here":
        holder.stdin.close()  # the region can be made now
        i = zelk_core.Inspector()
        wait_for(lambda: i.open(local) and i.inspect()["frame_seq"] == 1, "the frame to arrive")
    send.terminate()
    out, err = send.communicate(timeout=30)
    assert send.returncode == 0, err
    sent = last_stats(out, "send")
    assert int(sent["frames"]) <= (2 if why == "too large" else 3), out
    assert int(sent["refused_by_peer"]) >= 1 and "the receiver refused the layout" in err, err
    recv.terminate()
    out, err = recv.communicate(timeout=30)
    got = last_stats(out, "recv")
    assert got["too_large" if why == "too large" else "not_created"] == "1", out
    server.destroy()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_sender_idles_while_the_latest_publication_is_empty(region_name, children):
    """A publication without records hides the frame before it: the sender
    waits for the next one instead of looking again at once, for ever."""
    origin, local = region_name("origin"), region_name("local")
    server = zelk_core.Server()
    assert server.create(origin)
    assert server.publish_frame(server.begin_frame(), 0.0)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    pipes = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    send = children([BRIDGE, "send", origin, endpoint], **pipes)
    children([BRIDGE, "recv", endpoint, local], **pipes)
    i = zelk_core.Inspector()
    wait_for(lambda: i.open(local), "the receiving region")
    before, t = cpu_seconds(send.pid), time.monotonic()
    time.sleep(2)
    used = (cpu_seconds(send.pid) - before) / (time.monotonic() - t)
    assert used < 0.5, f"{used:.2f} of a core"  # about 0.02 idle, 1.0 spinning
    server.destroy()
