"""zelk-bridge between two network namespaces joined by a veth pair.

The publisher and `zelk-bridge send` run in one namespace, `zelk-bridge recv`
and two consumers in the other, so frames and control messages cross a real
(virtual) link, encrypted and authenticated with keys made by `keygen`.
Needs root for `ip netns`; skipped with the reason elsewhere.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import zelk_core

BIN = os.path.dirname(sys.executable)
BRIDGE = os.path.join(BIN, "zelk-bridge")
PEER = os.path.join(os.path.dirname(__file__), "procs", "bridge_peer.py")
PORT = 5555
SEND_ADDR, RECV_ADDR = "10.213.0.1", "10.213.0.2"


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30, check=check)


def wait_for(predicate, what, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


class Net:
    """Two namespaces and the processes started in them, all removed at the end."""

    def __init__(self, tag, keys):
        self.a, self.b = f"zbr{tag}a", f"zbr{tag}b"
        self.procs = []
        self.keys = keys  # side -> (secret key file, public key file)

    def key_args(self, mine, theirs):
        return ["--key", self.keys[mine][0], "--peer-key", self.keys[theirs][1]]

    def create(self):
        va, vb = f"{self.a}v", f"{self.b}v"
        ip("netns", "add", self.a)
        ip("netns", "add", self.b)
        ip("link", "add", va, "type", "veth", "peer", "name", vb)
        ip("link", "set", va, "netns", self.a)
        ip("link", "set", vb, "netns", self.b)
        for ns, dev, addr in ((self.a, va, SEND_ADDR), (self.b, vb, RECV_ADDR)):
            ip("-n", ns, "addr", "add", f"{addr}/30", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")

    def start(self, ns, *argv):
        p = subprocess.Popen(
            ["ip", "netns", "exec", ns, *map(str, argv)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.procs.append(p)
        return p

    def sender(self, origin, *options):
        keys = self.key_args("send", "recv")
        return self.start(
            self.a, BRIDGE, "send", *keys, *options, origin, f"tcp://{SEND_ADDR}:{PORT}"
        )

    def receiver(self, local, *options, key="recv"):
        keys = self.key_args(key, "send")
        return self.start(
            self.b, BRIDGE, "recv", *keys, *options, f"tcp://{SEND_ADDR}:{PORT}", local
        )

    def publisher(self, origin):
        p = self.start(self.a, sys.executable, PEER, "publish", origin)
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
        return p

    def consumer(self, local, tag):
        return self.start(self.b, sys.executable, PEER, "consume", local, tag)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=30)
        for ns in (self.a, self.b):
            ip("netns", "del", ns, check=False)
        ip("link", "del", f"{self.a}v", check=False)  # when it never left this namespace


@pytest.fixture
def net(tmp_path):
    if not os.path.exists(BRIDGE):
        pytest.skip("zelk-bridge was not built (libzmq3-dev and cppzmq-dev are not installed)")
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("the ip command (iproute2) is not installed")
    keys = {}
    for side in ("send", "recv", "stranger"):
        subprocess.run([BRIDGE, "keygen", tmp_path / side], check=True, capture_output=True)
        keys[side] = (tmp_path / side / "bridge.key", tmp_path / side / "bridge.pub")
    n = Net(f"{os.getpid() % 100000}", keys)
    try:
        n.create()
        ip("netns", "exec", n.a, "true")  # entering one may be refused even so
    except subprocess.CalledProcessError as e:
        n.close()
        pytest.skip(f"cannot create network namespaces here: {e.stderr.strip()}")
    yield n
    n.close()


def stop(p):
    """SIGTERM, then the process's output; it must have ended on its own."""
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0, err
    return out


def result(p):
    return json.loads(stop(p).strip().splitlines()[-1])


def last_stats(out, mode):
    line = [s for s in out.splitlines() if s.startswith(mode + " ")][-1]
    return {k: float(v) for k, v in (w.split("=") for w in line.split()[1:])}


def frame_seq(name):
    i = zelk_core.Inspector()
    return i.inspect().get("frame_seq", 0) if i.open(name) else 0


def advances(name, by=20):
    """A predicate: the region has published `by` more frames since it was made."""
    start = frame_seq(name)
    return lambda: frame_seq(name) >= start + by


def held_entries(name):
    i = zelk_core.Inspector()
    if not i.open(name):
        return []
    return sorted(r["reader_id"] for r in i.inspect()["readers"] if r["in_use"])


class Chain:
    """Publisher, both bridges and two consumers, frames flowing."""

    def __init__(self, net, region_name, send_options=(), recv_options=()):
        self.net = net
        self.origin, self.local = region_name("origin"), region_name("local")
        self.pub = net.publisher(self.origin)
        self.send = net.sender(self.origin, *send_options)
        self.recv = net.receiver(self.local, *recv_options)
        self.consumers = [net.consumer(self.local, "c1"), net.consumer(self.local, "c2")]
        wait_for(lambda: len(held_entries(self.local)) == 2, "the consumers to attach")
        wait_for(advances(self.local, 50), "frames to reach the receiving region")


def check_consumers(consumers):
    """Every frame genuine, and none older than one seen before it."""
    results = [result(c) for c in consumers]
    for r in results:
        assert r["bad"] == [], "frames that are not what the publisher published"
        assert r["good"] >= 10, r
        assert r["ks"] == sorted(set(r["ks"])), "a frame came back after a newer one"
    return results


def test_frames_and_control_cross_the_link(net, region_name):
    chain = Chain(net, region_name, ["--stats"], ["--stats"])
    origin, local, pub, send, recv = chain.origin, chain.local, chain.pub, chain.send, chain.recv
    consumers = chain.consumers
    wait_for(advances(local, 200), "more frames")

    # The receiving region has the origin's streams and capacities.
    a, b = zelk_core.Client(), zelk_core.Client()
    assert a.open(origin) and b.open(local)
    assert b.get_streams_info() == a.get_streams_info()
    for key in ("slots", "frame_bytes_cap", "reader_slots", "control_per_reader"):
        assert b.get_header_info()[key] == a.get_header_info()[key], key
    a.close()
    b.close()

    results = check_consumers(consumers)
    published = result(pub)
    for tag, r in zip(("c1", "c2"), results):
        # Messages sent while the frames flowed reach the origin publisher.
        assert published["control"].get(tag, 0) >= r["control_sent"] // 2 > 0, published
    sent, got = last_stats(stop(send), "send"), last_stats(stop(recv), "recv")
    assert sent["frames"] >= got["frames"] > 0 and got["failed"] == 0
    assert got["control"] >= sum(r["control_sent"] for r in results) // 2


def test_either_bridge_restarts_with_only_a_gap(net, region_name):
    chain = Chain(net, region_name)
    origin, local, pub, send, recv = chain.origin, chain.local, chain.pub, chain.send, chain.recv
    consumers = chain.consumers
    entries = held_entries(local)

    marks = []
    for which in ("send", "recv"):
        victim = send if which == "send" else recv
        victim.kill()
        victim.wait(timeout=30)
        time.sleep(0.5)  # frames published now are the gap
        if which == "send":
            send = net.sender(origin)
        else:
            recv = net.receiver(local)
        marks.append(frame_seq(origin))
        wait_for(advances(local, 50), f"frames to flow again after restarting {which}")

    # The receiving region stayed, and its consumers kept their entries.
    assert held_entries(local) == entries
    results = check_consumers(consumers)
    for r in results:
        assert r["reopens"] == 0
        # Frames published after each restart arrived.
        assert max(r["ks"]) > marks[-1]
        assert any(marks[0] < k < marks[1] for k in r["ks"]), "nothing between the restarts"
    published = result(pub)
    assert published["control"].get("c1", 0) > 0 and published["control"].get("c2", 0) > 0
    stop(send)
    stop(recv)


def test_a_frame_damaged_on_the_way_is_dropped_and_counted(net, region_name):
    chain = Chain(net, region_name, ["--test-corrupt-every=7"], ["--stats"])
    wait_for(advances(chain.local, 200), "more frames")
    check_consumers(chain.consumers)
    got = last_stats(stop(chain.recv), "recv")
    stop(chain.send)
    stop(chain.pub)
    assert got["failed"] >= 10
    # Of every seven frames sent, one failed and six were published.
    assert got["frames"] >= 3 * got["failed"]


@pytest.mark.parametrize("how", [signal.SIGUSR1, signal.SIGUSR2], ids=["in place", "new object"])
def test_receiver_follows_a_new_layout_of_the_origin(net, region_name, how):
    chain = Chain(net, region_name)
    origin, local, pub, send, recv = chain.origin, chain.local, chain.pub, chain.send, chain.recv
    consumers = chain.consumers
    before = zelk_core.Inspector()
    assert before.open(local)
    old_session = before.inspect()["session_id"]
    before.close()

    pub.send_signal(how)  # the publisher creates its region again, with another layout

    def has_new_layout():
        c = zelk_core.Client()
        return c.open(local) and any(s["name"] == "wide" for s in c.get_streams_info())

    wait_for(has_new_layout, "the receiving region to take the new layout")
    wait_for(advances(local, 50), "frames of the new layout")
    c, o = zelk_core.Client(), zelk_core.Client()
    assert c.open(local) and o.open(origin)
    assert c.get_header_info()["session_id"] != old_session
    assert c.get_streams_info() == o.get_streams_info()
    for key in ("slots", "frame_bytes_cap", "control_per_reader"):
        assert c.get_header_info()[key] == o.get_header_info()[key], key
    c.close()
    o.close()

    results = check_consumers(consumers)
    for r in results:
        assert r["layouts"] == ["a", "b"]
    stop(send)
    stop(recv)
    stop(pub)


def test_a_receiver_with_a_key_not_listed_is_not_served(net, region_name):
    """A second receiver dialling the sender with a key of its own gets no
    layout (so no region, and no consumer there can send control messages),
    while the listed one goes on; the sender counts the refusal."""
    chain = Chain(net, region_name, ["--stats"])
    intruder_region = region_name("intruder")
    intruder = net.receiver(intruder_region, "--stats", key="stranger")
    time.sleep(3.0)
    assert not zelk_core.Inspector().open(intruder_region)
    wait_for(advances(chain.local, 50), "frames to go on reaching the listed receiver")
    check_consumers(chain.consumers)
    stop(chain.pub)
    sent = last_stats(stop(chain.send), "send")
    got = last_stats(stop(intruder), "recv")
    assert sent["peers_refused"] >= 1 and got["frames"] == 0
    stop(chain.recv)


def test_the_far_side_sees_the_origins_liveness(net, region_name):
    """publisher_alive() beyond the link answers for the origin's publisher:
    False once it dies, True again once one holds the origin again, and False
    while the sending bridge is gone."""
    chain = Chain(net, region_name)
    far, inspector = zelk_core.Client(), zelk_core.Inspector()
    assert far.open(chain.local) and inspector.open(chain.local)
    assert far.publisher_alive() and inspector.inspect()["publisher_alive"]

    chain.pub.kill()
    chain.pub.wait(timeout=30)
    wait_for(lambda: not far.publisher_alive(), "the origin's death to cross the link", 5)
    assert far.last_error == f"no live publisher holds /{chain.local}"
    assert not inspector.publisher_alive()
    assert (
        "not alive"
        in subprocess.run(
            [os.path.join(BIN, "zelk-inspect"), chain.local], capture_output=True, text=True
        ).stdout
    )

    net.publisher(chain.origin)
    wait_for(far.publisher_alive, "a new origin publisher to be seen", 10)
    chain.send.kill()
    chain.send.wait(timeout=30)
    wait_for(lambda: not far.publisher_alive(), "the lost link to show", 5)
    net.sender(chain.origin)
    wait_for(far.publisher_alive, "the link to come back", 10)
