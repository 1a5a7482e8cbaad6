"""Fan-out: one publisher at about 200 Hz, N consumers in separate processes,
each in wait_for_frame.  Per row: the publisher's cost of publish_frame (from
a stamp taken right before the frame's last append, to the return of
publish_frame), and the latency from that stamp to the return of
wait_for_frame, p50 and p99 over every frame of every consumer.  Beside it,
in the same run, pyzmq PUB/SUB over ipc:// with N subscribers (the cost of
send, and the stamp to the return of recv), when pyzmq is there.

    python bench/fanout_bench.py [--frames F] [--counts 1,4,16,32] [--sizes '64 B,1 MiB']

It starts its consumers itself."""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from stamped import STOP, STREAMS, WARM, p50_p99, stamp_bytes, zelk_latencies, zmq_latencies

import zelk_core

try:
    import zmq
except ImportError:
    zmq = None

SIZES = [("64 B", 64), ("1 MiB", 1 << 20)]
COUNTS = [1, 4, 16, 32]
# A period of 4 to 6 ms: about 200 Hz, irregular enough that the waits sleep
# (a wait checks in a busy loop only on a publisher steady within 5 ms).
PERIOD = (0.004, 0.006)


def spawn(*args):
    return subprocess.Popen(
        [sys.executable, __file__, *map(str, args)], stdout=subprocess.PIPE, text=True
    )


def consume_zelk(name):
    c = zelk_core.Client()
    assert c.open(name)
    c.wait_for_frame(0)
    print("ready", flush=True)
    print(json.dumps(zelk_latencies(c)), flush=True)


def consume_zmq(address):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.SUB)
    sock.setsockopt(zmq.SUBSCRIBE, b"")
    sock.connect(address)
    print("ready", flush=True)
    print(json.dumps(zmq_latencies(sock)), flush=True)
    sock.close(linger=0)
    ctx.term()


def start(n, *args):
    consumers = [spawn(*args) for _ in range(n)]
    for p in consumers:
        assert p.stdout.readline().strip() == "ready"
    return consumers


def collect(consumers):
    latencies = []
    for p in consumers:
        latencies += json.loads(p.communicate(timeout=120)[0])
    return latencies


def percentiles(latencies_ns, costs_ns):
    p50, p99 = p50_p99(latencies_ns)
    return {"p50": p50, "p99": p99, "cost": statistics.median(costs_ns) / 1e3}


def waiting(name):
    i = zelk_core.Inspector()
    return i.open(name) and i.inspect()["waiting_consumers"]


def run_zelk(name, n, size, frames):
    s = zelk_core.Server()
    assert s.create(name, slots=4, frame_bytes_cap=size + 64, reader_slots=n + 4, streams=STREAMS)
    payload = os.urandom(size)
    consumers = start(n, "--consume-zelk", name)
    try:
        deadline = time.monotonic() + 30
        while waiting(name) < n:
            assert time.monotonic() < deadline, "the consumers never all waited"
            time.sleep(0.001)
        costs = []
        for _ in range(frames):
            time.sleep(random.uniform(*PERIOD))
            f = s.begin_frame()
            s.append_stream(f, 1, payload, size)
            t = time.perf_counter_ns()
            s.append_stream(f, 2, stamp_bytes(), 1)
            s.publish_frame(f, 0.0)
            costs.append(time.perf_counter_ns() - t)
        f = s.begin_frame()
        s.append_stream(f, 2, stamp_bytes(STOP), 1)
        s.publish_frame(f, 0.0)
        return percentiles(collect(consumers), costs)
    finally:
        for p in consumers:
            p.kill()
            p.wait()
        s.destroy()


def run_zmq(address, n, size, frames):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUB)
    sock.setsockopt(zmq.SNDHWM, 0)
    sock.bind(address)
    payload = os.urandom(size)
    consumers = start(n, "--consume-zmq", address)
    try:
        # Subscriptions reach the publisher in the background: frames sent
        # before that are dropped, so a few go first that nobody measures.
        time.sleep(0.3)
        for _ in range(20):
            sock.send_multipart([stamp_bytes(WARM), b""])
            time.sleep(0.01)
        costs = []
        for _ in range(frames):
            time.sleep(random.uniform(*PERIOD))
            t = time.perf_counter_ns()
            sock.send(stamp_bytes(), zmq.SNDMORE)
            sock.send(payload, copy=False)
            costs.append(time.perf_counter_ns() - t)
        sock.send_multipart([stamp_bytes(STOP), b""])
        return percentiles(collect(consumers), costs)
    finally:
        for p in consumers:
            p.kill()
            p.wait()
        sock.close(linger=1000)
        ctx.term()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=400)
    parser.add_argument("--counts", default=",".join(map(str, COUNTS)))
    parser.add_argument("--sizes", default=",".join(label for label, _ in SIZES))
    args = parser.parse_args()
    counts = [int(n) for n in args.counts.split(",")]
    sizes = [(label, size) for label, size in SIZES if label in args.sizes.split(",")]
    name = f"zelk_bench_fanout_{os.getpid()}"
    address = f"ipc://{tempfile.gettempdir()}/zelk_bench_fanout_{os.getpid()}"
    print("fan-out: one publisher at about 200 Hz, N consumers waiting in other processes")
    print(
        "(us; publish = stamp to the return of publish_frame, p50/p99 = stamp to the "
        "return of wait_for_frame; x1 = against the row with one consumer)"
    )
    head = f"{'size':>6} {'N':>3} {'publish':>8} {'x1':>5} {'p50':>7} {'x1':>5} {'p99':>7}"
    if zmq:
        head += f" | {'zmq send':>8} {'zmq p50':>8} {'zmq p99':>8} {'p99 ratio':>9}"
    print(head)
    try:
        for label, size in sizes:
            first = None
            for n in counts:
                z = run_zelk(name, n, size, args.frames)
                first = first or z
                line = (
                    f"{label:>6} {n:>3} {z['cost']:>8.1f} {z['cost'] / first['cost']:>4.1f}x "
                    f"{z['p50']:>7.1f} {z['p50'] / first['p50']:>4.1f}x {z['p99']:>7.1f}"
                )
                if zmq:
                    q = run_zmq(address, n, size, args.frames)
                    line += (
                        f" | {q['cost']:>8.1f} {q['p50']:>8.1f} {q['p99']:>8.1f} "
                        f"{z['p99'] / q['p99']:>8.2f}x"
                    )
                print(line, flush=True)
        if not zmq:
            print("pyzmq is not importable: no comparison")
        print("p99 ratio: zelk p99 / zmq p99 (below 1: zelk's tail is shorter)")
    finally:
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--consume-zelk":
        consume_zelk(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--consume-zmq":
        consume_zmq(sys.argv[2])
    else:
        main()
