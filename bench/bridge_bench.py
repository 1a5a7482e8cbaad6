"""zelk-bridge over loopback TCP beside a plain pyzmq PUSH/PULL pair.

Both carry the same frames from a Python publisher to a consumer process: a
16-byte head (the publisher's monotonic clock just before it publishes or
sends, and the phase) and a blob, SIZE bytes in all.

- frames/s: the publisher goes flat out for a few seconds; the consumer
  counts the frames it gets.  The bridge drops what it cannot carry (latest
  value); PUSH/PULL holds the publisher back at its high-water mark instead.
- latency: the publisher paces itself at 200 frames/s; the consumer takes
  the clock when it has the frame: stamp to read, median and 99th percentile.

The bridge's consumer uses zelk_core.Client on the receiving region (polling
the latest frame), pyzmq's a blocking receive.
"""

import os
import socket
import statistics
import struct
import subprocess
import sys
import time

import zelk_core

# size, and the rate of the paced phase: low enough that each frame finds
# the way empty.
SIZES = [("64 B", 64, 200), ("1 MiB", 1 << 20, 50), ("8 MiB", 8 << 20, 10)]
# Each size on one thread, and the large ones again with the checksum on four
# threads in every process that computes one.
CHECKSUM_THREADS = 4
ROWS = [(*s, 1) for s in SIZES] + [(*s, CHECKSUM_THREADS) for s in SIZES if s[1] >= 1 << 20]
FLAT_OUT_S, PACED_FRAMES = 3.0, 60
WARM, FLAT, PACED, END = 0, 1, 2, 3
HEAD = struct.Struct("<QQ")  # stamp_ns, phase
BIN = os.path.dirname(sys.executable)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the consumer process -------------------------------------------------------


class Tally:
    def __init__(self):
        self.count = {FLAT: 0, PACED: 0}
        self.first = {}
        self.last = {}
        self.latency = []

    def take(self, head: bytes) -> bool:
        stamp, phase = HEAD.unpack(head)
        now = time.monotonic_ns()
        if phase == END:
            return False
        if phase in self.count:
            self.count[phase] += 1
            self.first.setdefault(phase, now)
            self.last[phase] = now
            if phase == PACED:
                self.latency.append(now - stamp)
        return True

    def report(self) -> str:
        span = (self.last.get(FLAT, 0) - self.first.get(FLAT, 0)) / 1e9
        fps = (self.count[FLAT] - 1) / span if span > 0 else 0.0
        lat = sorted(self.latency) or [0]
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        return f"{fps} {statistics.median(lat) / 1e3} {p99 / 1e3} {len(self.latency)}"


def consume_region(name: str) -> None:
    client = zelk_core.Client()
    tally = Tally()
    end = time.monotonic() + 120
    while not client.open(name) and time.monotonic() < end:
        time.sleep(0.01)
    print("ready", flush=True)
    newest = getattr(client, "latest_frame_id", None)
    last = 0
    while time.monotonic() < end:
        # A cheap look before the full read, which checks the whole payload.
        now_id = newest() if newest else client.get_header_info().get("frame_seq", 0)
        if now_id == last:
            continue
        frame = client.get_latest_frame()
        if frame is None or frame["__metadata__"]["frame_id"] == last:
            continue
        last = frame["__metadata__"]["frame_id"]
        if not tally.take(bytes(frame["head"]["data"])):
            break
    print(tally.report(), flush=True)


def consume_zmq(endpoint: str) -> None:
    import zmq

    ctx = zmq.Context()
    pull = ctx.socket(zmq.PULL)
    pull.set_hwm(4)
    pull.bind(endpoint)
    print("ready", flush=True)
    tally = Tally()
    while True:
        head, _blob = pull.recv_multipart()
        if not tally.take(head):
            break
    print(tally.report(), flush=True)
    pull.close(0)
    ctx.term()


# ---- the publishing side --------------------------------------------------------


def drive(send, blob: bytes, paced_hz: float, end_marks: int, count=lambda: 0) -> tuple:
    """Warm-up, the flat-out phase, the paced phase, then the end mark;
    send(phase, blob) stamps and sends one frame.  Returns the frames per
    second sent in the flat-out phase, and the growth per second of count()
    over it."""

    def frame(phase):
        send(phase, blob)

    for _ in range(20):
        frame(WARM)
        time.sleep(0.01)
    start, counted = time.monotonic(), count()
    end = start + FLAT_OUT_S
    sent = 0
    while time.monotonic() < end:
        frame(FLAT)
        sent += 1
    elapsed = time.monotonic() - start
    rates = (sent / elapsed, (count() - counted) / elapsed)
    time.sleep(1.0)  # let the queues drain (the kernel's hold thousands of small frames)
    period = 1 / paced_hz
    t = time.monotonic()
    for _ in range(PACED_FRAMES):
        frame(PACED)
        t += period
        time.sleep(max(0.0, t - time.monotonic()))
    time.sleep(0.2)
    for _ in range(end_marks):  # a latest-value path needs more than one
        frame(END)
        time.sleep(0.01)
    return rates


def spawn_consumer(env, *args):
    p = subprocess.Popen(
        [sys.executable, __file__, *args], stdout=subprocess.PIPE, text=True, env=env
    )
    assert p.stdout.readline().strip() == "ready"
    return p


def finish(p) -> list:
    out, _ = p.communicate(timeout=120)
    fps, p50, p99, n = out.split()
    return [float(fps), float(p50), float(p99), int(n)]


def run_bridge(size: int, paced_hz: float, threads: int = 1) -> list:
    pid = os.getpid()
    origin, local = f"zelk_bench_bridge_{pid}_o", f"zelk_bench_bridge_{pid}_r"
    endpoint = f"tcp://127.0.0.1:{free_port()}"
    server = zelk_core.Server()
    streams = [
        {"id": 1, "name": "head", "dtype_code": 3, "components": 1, "bytes_per_elem": 1},
        {"id": 2, "name": "blob", "dtype_code": 3, "components": 1, "bytes_per_elem": 1},
    ]
    assert server.create(origin, slots=4, frame_bytes_cap=size + 128, streams=streams)
    # Every process that checksums (the publisher here, the receiver, the
    # consumer) does so on `threads` threads.
    env = dict(os.environ, ZELK_CHECKSUM_THREADS=str(threads))
    zelk_core.set_checksum_threads(threads)
    procs = [
        subprocess.Popen(
            [os.path.join(BIN, "zelk-bridge"), *args], stderr=subprocess.DEVNULL, env=env
        )
        for args in (["send", origin, endpoint], ["recv", endpoint, local])
    ]
    try:
        consumer = spawn_consumer(env, "--consume-region", local)

        def publish(phase, blob):
            f = server.begin_frame()
            server.append_stream(f, 2, blob, len(blob))
            head = HEAD.pack(time.monotonic_ns(), phase)  # just before publish_frame
            server.append_stream(f, 1, head, len(head))
            server.publish_frame(f, 0.0)

        def relayed():  # frames published into the receiving region
            i = zelk_core.Inspector()
            return i.inspect()["frame_seq"] if i.open(local) else 0

        rates = drive(publish, bytes(size - HEAD.size), paced_hz, 50, relayed)
        return finish(consumer) + list(rates)
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        server.destroy()
        zelk_core.set_checksum_threads(1)
        for n in (origin, local):
            try:
                os.unlink("/dev/shm/" + n)
            except FileNotFoundError:
                pass


def run_zmq(size: int, paced_hz: float) -> list:
    import zmq

    endpoint = f"tcp://127.0.0.1:{free_port()}"
    consumer = spawn_consumer(os.environ, "--consume-zmq", endpoint)
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    push.set_hwm(4)
    push.connect(endpoint)
    try:

        def send(phase, blob):
            push.send_multipart([HEAD.pack(time.monotonic_ns(), phase), blob])

        rates = drive(send, bytes(size - HEAD.size), paced_hz, 1)
        return finish(consumer) + list(rates)
    finally:
        push.close(0)
        ctx.term()


def checksum_us(size: int, threads: int) -> float:
    """Median time to publish one frame of `size` bytes (begin, append, publish):
    the checksum, which the append computes as it copies."""
    name = f"zelk_bench_bridge_{os.getpid()}_c"
    zelk_core.set_checksum_threads(threads)
    server = zelk_core.Server()
    assert server.create(name, slots=2, frame_bytes_cap=size + 64)
    data = bytes(size)
    try:
        runs = []
        for _ in range(max(5, min(200, (64 << 20) // size))):
            t = time.perf_counter_ns()
            frame = server.begin_frame()
            server.append_stream(frame, 1, data, size)
            server.publish_frame(frame, 0.0)
            runs.append(time.perf_counter_ns() - t)
        return statistics.median(runs) / 1e3
    finally:
        server.destroy()
        zelk_core.set_checksum_threads(1)
        os.unlink("/dev/shm/" + name)


def main() -> None:
    try:
        import zmq  # noqa: F401
    except ImportError:
        print("bridge bench skipped: pyzmq is not installed")
        return
    if not os.path.exists(os.path.join(BIN, "zelk-bridge")):
        print("bridge bench skipped: zelk-bridge was not built (libzmq3-dev, cppzmq-dev)")
        return
    print(
        "frames over loopback TCP: zelk-bridge (region -> send -> recv -> region) "
        "beside pyzmq PUSH/PULL"
    )
    print("frames/s with the publisher flat out: published into the origin region (each")
    print("costs the publisher a checksum), relayed into the receiving region by the bridge,")
    print("seen by the consumer (which polls: it misses what comes faster than it reads),")
    print("and delivered by PUSH/PULL.  ratio: relayed / delivered.  bound: what limits the")
    print("relayed rate: 'pub' when the bridge relays (nearly) all the publisher publishes, so")
    print("the publisher's own checksum (1e6 / checksum frames/s at most) holds both back;")
    print("'bridge' when the bridge drops frames it cannot carry (its receiver checks each")
    print("payload as it copies it into the region: about one checksum per frame).  pyzmq's")
    print("publisher and consumer compute no checksum.")
    print("latency: stamp to read at a paced rate, median and p99, in us.  checksum: the")
    print("time to publish one frame, whose append checksums as it copies, in us.  extra:")
    print("the bridge's median above pyzmq's, in checksums (the receiver's checked copy into")
    print("its region and the consumer's read take one each; the stamp follows the append).")
    print(f"t{CHECKSUM_THREADS}: every process checksums on {CHECKSUM_THREADS} threads")
    print("(set_checksum_threads, zelk-bridge --checksum-threads), beside the pyzmq run above.")
    print(
        f"{'size':>8} | {'published':>9} {'relayed':>8} {'seen':>8} {'pyzmq':>8} {'ratio':>6} "
        f"{'bound':>6} | "
        f"{'p50':>8} {'pyzmq':>8} {'extra':>7} | {'p99':>8} {'pyzmq':>8} | {'checksum':>8}"
    )
    pyzmq = {}
    for label, size, paced_hz, threads in ROWS:
        b = run_bridge(size, paced_hz, threads)
        if size not in pyzmq:  # the rows on more threads compare with the same run
            pyzmq[size] = run_zmq(size, paced_hz)
        z = pyzmq[size]
        sum_us = checksum_us(size, threads)
        if threads != 1:
            label = f"{label} t{threads}"
        ratio = b[5] / z[0] if z[0] else float("nan")
        extra = (b[1] - z[1]) / sum_us
        bound = "pub" if b[5] >= 0.9 * b[4] else "bridge"
        print(
            f"{label:>8} | {b[4]:>9.0f} {b[5]:>8.0f} {b[0]:>8.0f} {z[0]:>8.0f} {ratio:>6.2f} "
            f"{bound:>6} | "
            f"{b[1]:>8.0f} {z[1]:>8.0f} {extra:>5.1f}cs | "
            f"{b[2]:>8.0f} {z[2]:>8.0f} | {sum_us:>8.0f}",
            flush=True,
        )


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--consume-region":
        consume_region(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--consume-zmq":
        consume_zmq(sys.argv[2])
    else:
        main()
