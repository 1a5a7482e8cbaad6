"""zelk-bridge's protection of its link: key files made by `keygen`, CURVE
peers accepted only when their key is listed, plaintext kept to this machine
unless asked for, and a bound on the region a peer can make a receiver create."""

import os
import stat
import struct
import subprocess
import time

import pytest
from test_bridge_wire import (
    BRIDGE,
    CONTROL,
    FRAME,
    HELLO,
    LAYOUT,
    VERSION,
    frame_message,
    frame_record,
    free_port,
    layout_key,
    layout_message,
    start,
    stop,
    wait_for,
)

import zelk_core
from conftest import dir_record

zmq = pytest.importorskip("zmq", reason="pyzmq is not installed")

pytestmark = pytest.mark.skipif(
    not os.path.exists(BRIDGE),
    reason="zelk-bridge was not built (libzmq3-dev and cppzmq-dev are not installed)",
)


def bridge(*args):
    return subprocess.run([BRIDGE, *map(str, args)], capture_output=True, text=True, timeout=30)


def keygen(path):
    r = bridge("keygen", path)
    assert r.returncode == 0, r.stderr
    return path / "bridge.key", path / "bridge.pub"


def key_of(path):
    """The Z85 key of a key file, as pyzmq takes it."""
    (line,) = [x for x in path.read_text().splitlines() if x and not x.startswith("#")]
    return line.encode()


@pytest.fixture
def ctx():
    c = zmq.Context()
    yield c
    c.destroy(linger=0)


def test_keygen_writes_a_pair_it_never_overwrites(tmp_path):
    secret, public = keygen(tmp_path / "k")
    assert stat.S_IMODE(os.stat(tmp_path / "k").st_mode) == 0o700
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600
    assert stat.S_IMODE(public.stat().st_mode) == 0o644
    # The two halves of one CURVE pair, and a new pair each time.
    assert zmq.curve_public(key_of(secret)) == key_of(public)
    assert key_of(keygen(tmp_path / "other")[1]) != key_of(public)
    # The secret does not appear in what keygen prints.
    before = secret.read_bytes(), public.read_bytes()
    r = bridge("keygen", tmp_path / "k")
    assert r.returncode == 1 and "exists already" in r.stderr
    assert key_of(secret).decode() not in r.stdout + r.stderr
    assert (secret.read_bytes(), public.read_bytes()) == before
    # Only the public half there: nothing is overwritten, no secret left alone.
    (tmp_path / "half").mkdir()
    (tmp_path / "half" / "bridge.pub").write_text("mine\n")
    r = bridge("keygen", tmp_path / "half")
    assert r.returncode == 1 and "exists already" in r.stderr
    assert os.listdir(tmp_path / "half") == ["bridge.pub"]
    assert (tmp_path / "half" / "bridge.pub").read_text() == "mine\n"


def test_keygen_keeps_its_modes_whatever_the_umask(tmp_path):
    r = subprocess.run(
        [BRIDGE, "keygen", tmp_path / "k"],
        capture_output=True,
        timeout=30,
        preexec_fn=lambda: os.umask(0),
    )
    assert r.returncode == 0
    assert stat.S_IMODE((tmp_path / "k" / "bridge.key").stat().st_mode) == 0o600


def _readable(secret, public, other):
    secret.chmod(0o640)
    return ["--key", secret, "--peer-key", other]


def _public_as_secret(secret, public, other):
    return ["--key", public, "--peer-key", other]


def _secret_as_peer(secret, public, other):
    return ["--key", secret, "--peer-key", secret]


def _garbled(secret, public, other):
    other.write_text("# a list\nnot a key at all\n")
    return ["--key", secret, "--peer-key", other]


def _empty_list(secret, public, other):
    other.write_text("# nobody yet\n")
    return ["--key", secret, "--peer-key", other]


def _missing(secret, public, other):
    return ["--key", secret.parent / "nothing", "--peer-key", other]


def _fifo(secret, public, other):
    os.mkfifo(secret.parent / "pipe", 0o600)
    return ["--key", secret.parent / "pipe", "--peer-key", other]


@pytest.mark.parametrize(
    "misuse, words",
    [
        (_readable, "can be read or written by others (mode 0640): chmod 600"),
        (_public_as_secret, "is a public key; --key takes the secret one"),
        (_secret_as_peer, "is a secret key; --peer-key takes the other side's bridge.pub"),
        (_garbled, "line 2 is not a key"),
        (_empty_list, "holds no key"),
        (_missing, "cannot open"),
        (_fifo, "is not a key file"),
    ],
)
def test_key_files_that_are_refused(tmp_path, misuse, words):
    secret, public = keygen(tmp_path / "mine")
    other = keygen(tmp_path / "theirs")[1]
    r = bridge("send", *misuse(secret, public, other), "x", f"tcp://127.0.0.1:{free_port()}")
    assert r.returncode == 1 and words in r.stderr, r.stderr
    assert key_of(secret).decode() not in r.stderr


@pytest.mark.parametrize(
    "args",
    [
        ["send", "x", "tcp://*:5555"],
        ["send", "x", "tcp://0.0.0.0:5555"],
        ["send", "x", "tcp://eth0:5555"],
        ["recv", "--bind", "tcp://[::]:5555", "x"],
        ["recv", "tcp://10.1.2.3:5555", "x"],
        ["recv", "tcp://robot:5555", "x"],
        ["recv", "tcp://127.0.0.1:1;10.1.2.3:5555", "x"],  # source address, then the peer's
        ["recv", "ws://127.0.0.1:5555", "x"],
    ],
)
def test_plaintext_beyond_this_machine_is_refused(args):
    r = bridge(*args)
    assert r.returncode == 2 and "without keys" in r.stderr and "--insecure" in r.stderr, r.stderr
    # The help gives that status for this refusal.
    help_text = " ".join(bridge("--help").stdout.split())
    assert "2 on bad arguments, an ENDPOINT beyond this machine without keys" in help_text


def test_insecure_says_so_and_runs(name):
    p = start("send", "--insecure", name, f"tcp://*:{free_port()}")
    try:
        line = p.stderr.readline()
        assert line.startswith("zelk-bridge: warning: --insecure:") and "in the clear" in line
        time.sleep(0.3)
        assert p.poll() is None
    finally:
        stop(p)


class Keys:
    """A bridge's pair, and a peer's pair made by pyzmq (its public key in a
    file of one bare line, as a user might paste it)."""

    def __init__(self, tmp_path):
        self.secret, self.public = keygen(tmp_path / "bridge")
        self.peer_public, self.peer_secret = zmq.curve_keypair()
        self.peer_file = tmp_path / "peer.pub"
        self.peer_file.write_bytes(self.peer_public + b"\n")
        self.stranger_public, self.stranger_secret = zmq.curve_keypair()

    def bridge_args(self):
        return ["--key", str(self.secret), "--peer-key", str(self.peer_file)]

    def client(self, ctx, who):
        """A DEALER that dials the bridge with the listed key, a stranger's, or none."""
        s = ctx.socket(zmq.DEALER)
        if who != "plain":
            s.curve_serverkey = key_of(self.public)
        if who == "listed":
            s.curve_publickey, s.curve_secretkey = self.peer_public, self.peer_secret
        elif who == "stranger":
            s.curve_publickey, s.curve_secretkey = self.stranger_public, self.stranger_secret
        return s


def offer(peer, *messages):
    """Sends without waiting; a message finds no peer until the handshake is done."""
    for m in messages:
        try:
            peer.send(m, zmq.DONTWAIT)
        except zmq.Again:
            pass


def control(mtype, data):
    return struct.pack("<IIQII", CONTROL, VERSION, 42, mtype, len(data)) + data


@pytest.mark.parametrize("who", ["stranger", "plain", "listed"])
def test_a_bound_sender_serves_only_listed_keys(ctx, tmp_path, name, who):
    """A client whose key is not listed gets no layout, no frame, and its
    control messages never reach the publisher; a listed one gets all."""
    keys = Keys(tmp_path)
    streams = [{"id": 1, "name": "a", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
    server = zelk_core.Server()
    assert server.create(name, streams=streams)
    f = server.begin_frame()
    assert server.append_stream(f, 1, b"secret data", 11)
    assert server.publish_frame(f, 1.0)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    send = start("send", "--stats", *keys.bridge_args(), name, endpoint)
    listed = who == "listed"
    peer = keys.client(ctx, who)
    peer.connect(endpoint)
    try:
        end = time.monotonic() + (20 if listed else 3)
        kinds, got = set(), []
        while time.monotonic() < end and not (listed and FRAME in kinds and got):
            offer(peer, struct.pack("<IIQ", HELLO, VERSION, 0), control(0x3001, b"injected"))
            while peer.poll(100):
                kinds.add(struct.unpack_from("<I", peer.recv())[0])
            got.extend(server.poll_control(16))
        stats = stop(send).strip().splitlines()[-1]
        if listed:
            assert {LAYOUT, FRAME} <= kinds and got and got[0]["data"] == b"injected"
            assert " peers_refused=0 " in stats, stats
        else:
            assert kinds == set() and got == [] and " control=0 " in stats, stats
            # A stranger is refused by the ZAP handler; a peer without keys
            # fails the handshake before it.
            assert (" peers_refused=0 " not in stats) == (who == "stranger"), stats
    finally:
        if send.poll() is None:
            send.kill()
            send.communicate()
        peer.close(0)
        server.destroy()


@pytest.mark.parametrize("who", ["stranger", "plain", "listed"])
def test_a_bound_receiver_publishes_only_for_listed_keys(ctx, tmp_path, name, who):
    keys = Keys(tmp_path)
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    recv = start("recv", "--bind", *keys.bridge_args(), endpoint, name)
    listed = who == "listed"
    peer = keys.client(ctx, who)
    peer.connect(endpoint)
    directory = dir_record(sid=1, name=b"image", dtype=3, comps=1, bpe=1)
    caps = (3, 4, 256, 4096, 512)
    key = layout_key(caps, directory)
    try:
        end = time.monotonic() + (20 if listed else 3)
        while time.monotonic() < end and not (listed and zelk_core.Client().open(name)):
            frame = frame_message(key, 1, 1.0, frame_record(1, b"forged!", 7), 1)
            offer(peer, layout_message(caps, directory), frame)
            time.sleep(0.1)
        assert zelk_core.Inspector().open(name) == listed
        stop(recv)
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.communicate()
        peer.close(0)


def test_receiver_refuses_a_region_past_its_bound(ctx, name):
    """A layout whose region would exceed --max-region-bytes creates nothing
    and is counted; its frames are dropped; one within the bound is created."""
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    peer = ctx.socket(zmq.DEALER)
    peer.bind(endpoint)
    recv = start("recv", "--stats", "--max-region-bytes=256K", endpoint, name)
    directory = dir_record(sid=1, name=b"image", dtype=3, comps=1, bpe=1)
    huge, small = (4, 4, 256, 1 << 20, 512), (4, 4, 256, 16 << 10, 512)
    try:
        assert peer.poll(20_000), "no hello"
        peer.send(layout_message(huge, directory))
        peer.send(frame_message(layout_key(huge, directory), 1, 1.0, b"\0" * 64, 0))
        line = ""
        end = time.monotonic() + 20
        while " too_large=0 " in line or not line.startswith("recv"):
            assert time.monotonic() < end, "the refusal was not counted"
            line = recv.stdout.readline()
        assert not zelk_core.Inspector().open(name)
        assert " frames=0 " in line, line
        peer.send(layout_message(small, directory))
        wait_for(lambda: zelk_core.Inspector().open(name), "the region within the bound")
        recv.terminate()
        _, err = recv.communicate(timeout=30)
        assert recv.returncode == 0
        assert "larger than --max-region-bytes=262144" in err
    finally:
        if recv.poll() is None:
            recv.kill()
            recv.communicate()
        peer.close(0)


def test_keys_that_do_not_fit_are_told(tmp_path, region_name):
    """A receiver given the wrong public key for the sender hears nothing,
    and both sides say why on standard error."""
    send_key, _ = keygen(tmp_path / "send")
    recv_key, recv_pub = keygen(tmp_path / "recv")
    _, wrong_pub = keygen(tmp_path / "wrong")
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    procs = [
        start("send", "--key", send_key, "--peer-key", recv_pub, region_name("o"), endpoint),
        start("recv", "--key", recv_key, "--peer-key", wrong_pub, endpoint, region_name("l")),
    ]
    try:
        time.sleep(2.0)
        send_err, recv_err = (p.communicate(timeout=30)[1] for p in map(terminate, procs))
        assert "handshake with" in recv_err and "the keys do not fit" in recv_err, recv_err
        assert "handshake with" in send_err and "does not fit" in send_err, send_err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()


def terminate(p):
    p.terminate()
    return p
