"""Wake-up latency across two processes: a publisher stamps a clock reading
into each frame just before publish_frame, a consumer sits in wait_for_frame
and measures stamp-to-return.  The same figures for a pyzmq PUSH/PULL pair over
ipc:// with a blocking receive, measured in the same run, when pyzmq is there.

Run without arguments; it starts its consumers itself."""

import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from stamped import STOP, STREAMS, p50_p99, stamp_bytes, zelk_latencies, zmq_latencies

import zelk_core

try:
    import zmq
except ImportError:
    zmq = None

# size, frames, mean period between publications (seconds): long enough for
# the consumer to be back waiting before the next frame; checksum threads on
# both sides (zelk_core.set_checksum_threads); whether the publisher and the
# consumer are pinned to two different CPUs.  Left to the scheduler, the two
# often share one CPU (a virtual machine may pack its tasks on few vCPUs), and
# then a frame waits for the publisher to give the CPU up, whatever the
# consumer does; pinned is how a latency-minded deployment runs them.
CASES = [
    ("64 B", 64, 2000, 0.001, 1, False),
    ("64 B pin", 64, 2000, 0.001, 1, True),
    ("64 KiB", 64 << 10, 1000, 0.002, 1, False),
    ("1 MiB", 1 << 20, 200, 0.010, 1, False),
    ("8 MiB", 8 << 20, 60, 0.050, 1, False),
    ("1 MiB t4", 1 << 20, 200, 0.010, 4, False),
    ("8 MiB t4", 8 << 20, 60, 0.050, 4, False),
]

# The CPUs of a pinned case: the publisher's and the consumer's.
CPUS = sorted(os.sched_getaffinity(0))[:2]
# The consumer of a pinned case (None: where the scheduler puts it).
consumer_cpu = None


def spawn(*args):
    cpu = consumer_cpu
    return subprocess.Popen(
        [sys.executable, __file__, *map(str, args)],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=None if cpu is None else lambda: os.sched_setaffinity(0, {cpu}),
    )


def print_result(latencies, cpu, wall):
    """The consumer's one line for the publisher: its latencies, and its CPU
    and wall time since (cpu, wall) were taken."""
    result = {
        "latencies": latencies,
        "cpu": time.process_time() - cpu,
        "wall": time.monotonic() - wall,
    }
    print(json.dumps(result), flush=True)


def consume_zelk(name, threads):
    zelk_core.set_checksum_threads(threads)
    c = zelk_core.Client()
    assert c.open(name)
    c.wait_for_frame(0)
    print("ready", flush=True)
    cpu, wall = time.process_time(), time.monotonic()
    print_result(zelk_latencies(c), cpu, wall)


def consume_zmq(address):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PULL)
    sock.connect(address)
    print("ready", flush=True)
    cpu, wall = time.process_time(), time.monotonic()
    print_result(zmq_latencies(sock), cpu, wall)
    sock.close(linger=0)
    ctx.term()


def pace(period):
    time.sleep(period * random.uniform(0.7, 1.3))


def summary(result):
    median, p99 = p50_p99(result["latencies"])
    return {"median": median, "p99": p99, "cpu": result["cpu"] / result["wall"]}


def waiting(name):
    i = zelk_core.Inspector()
    return i.open(name) and i.inspect()["waiting_consumers"] > 0


def run_zelk(name, size, frames, period, threads=1):
    before = zelk_core.set_checksum_threads(threads)
    try:
        return measure_zelk(name, size, frames, period, threads)
    finally:
        zelk_core.set_checksum_threads(before)


def measure_zelk(name, size, frames, period, threads):
    s = zelk_core.Server()
    assert s.create(name, slots=4, frame_bytes_cap=size + 64, streams=STREAMS)
    payload = os.urandom(size)
    p = spawn("--consume-zelk", name, threads)
    assert p.stdout.readline().strip() == "ready"
    while not waiting(name):
        time.sleep(0.001)
    publish_waiting = []
    for _ in range(frames):
        pace(period)
        f = s.begin_frame()
        s.append_stream(f, 1, payload, size)
        t = time.perf_counter_ns()  # the stamp: as close to publish_frame as it gets
        s.append_stream(f, 2, stamp_bytes(), 1)
        s.publish_frame(f, 0.0)
        publish_waiting.append(time.perf_counter_ns() - t)
    f = s.begin_frame()
    s.append_stream(f, 2, stamp_bytes(STOP), 1)
    s.publish_frame(f, 0.0)
    result = summary(json.loads(p.communicate(timeout=60)[0]))
    result["publish_waiting"] = statistics.median(publish_waiting) / 1e3

    # The same publications with nobody waiting (a consumer attached, not
    # waiting), and one read of the frame: about one checksum.
    c = zelk_core.Client()
    assert c.open(name)
    publish_alone, reads = [], []
    for _ in range(frames):
        pace(period)
        f = s.begin_frame()
        s.append_stream(f, 1, payload, size)
        t = time.perf_counter_ns()
        s.append_stream(f, 2, stamp_bytes(), 1)
        s.publish_frame(f, 0.0)
        publish_alone.append(time.perf_counter_ns() - t)
        t = time.perf_counter_ns()
        c.get_latest_frame()
        reads.append(time.perf_counter_ns() - t)
    result["publish_alone"] = statistics.median(publish_alone) / 1e3
    result["read"] = statistics.median(reads) / 1e3
    c.close()
    s.destroy()
    return result


def run_zmq(address, size, frames, period):
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUSH)
    sock.bind(address)
    payload = os.urandom(size)
    p = spawn("--consume-zmq", address)
    assert p.stdout.readline().strip() == "ready"
    time.sleep(0.2)  # the connection is made in the background
    send = []
    for _ in range(frames):
        pace(period)
        t = time.perf_counter_ns()
        sock.send(stamp_bytes(), zmq.SNDMORE)
        sock.send(payload, copy=False)
        send.append(time.perf_counter_ns() - t)
    sock.send_multipart([stamp_bytes(STOP), b""])
    result = summary(json.loads(p.communicate(timeout=60)[0]))
    result["send"] = statistics.median(send) / 1e3
    sock.close(linger=1000)
    ctx.term()
    return result


def main():
    global consumer_cpu
    name = f"zelk_bench_wake_{os.getpid()}"
    address = f"ipc://{tempfile.gettempdir()}/zelk_bench_wake_{os.getpid()}"
    print("wake-up: stamp before publish_frame -> return of wait_for_frame in another process")
    print(
        "(us; cpu = consumer CPU time per second of wall time; publish = median "
        "publish_frame with / without a waiting consumer)"
    )
    head = (
        f"{'size':>8} {'median':>8} {'p99':>8} {'cpu':>6} {'publish w/':>10} "
        f"{'w/o':>8} {'read':>8} {'budget':>8}"
    )
    if zmq:
        head += f" | {'zmq med':>8} {'zmq p99':>8} {'zmq cpu':>7} {'send':>7} {'ratio':>6}"
    print(head)
    try:
        for label, size, frames, period, threads, pinned in CASES:
            if pinned and len(CPUS) < 2:
                continue
            everywhere = os.sched_getaffinity(0)
            if pinned:
                os.sched_setaffinity(0, {CPUS[0]})
                consumer_cpu = CPUS[1]
            z = run_zelk(name, size, frames, period, threads)
            # The target for large frames: publish + one checksum (a read) + 30 us.
            budget = z["publish_alone"] + z["read"] + 30
            line = (
                f"{label:>8} {z['median']:>8.1f} {z['p99']:>8.1f} {z['cpu']:>6.1%} "
                f"{z['publish_waiting']:>10.1f} {z['publish_alone']:>8.1f} "
                f"{z['read']:>8.1f} {budget:>8.1f}"
            )
            if zmq:
                q = run_zmq(address, size, frames, period)
                line += (
                    f" | {q['median']:>8.1f} {q['p99']:>8.1f} {q['cpu']:>7.1%} "
                    f"{q['send']:>7.1f} {q['median'] / z['median']:>5.1f}x"
                )
            os.sched_setaffinity(0, everywhere)
            consumer_cpu = None
            print(line, flush=True)

        # A consumer waiting on a 30 Hz publisher: how much of a core it takes.
        s = zelk_core.Server()
        assert s.create(name, frame_bytes_cap=128, streams=STREAMS)
        p = spawn("--consume-zelk", name, 1)
        assert p.stdout.readline().strip() == "ready"
        for _ in range(90):
            time.sleep(1 / 30)
            f = s.begin_frame()
            s.append_stream(f, 2, stamp_bytes(), 1)
            s.publish_frame(f, 0.0)
        f = s.begin_frame()
        s.append_stream(f, 2, stamp_bytes(STOP), 1)
        s.publish_frame(f, 0.0)
        r = summary(json.loads(p.communicate(timeout=60)[0]))
        print(f"30 Hz, 64 B: consumer cpu {r['cpu']:.2%} of a core, median {r['median']:.1f} us")
        s.destroy()
        if not zmq:
            print("pyzmq is not importable: no comparison")
        print("ratio: zmq median / wait_for_frame median; budget: publish w/o + read + 30 us")
        print("t4: zelk_core.set_checksum_threads(4) in the publisher and the consumer")
        print(f"pin: the publisher on CPU {CPUS[0]}, the consumer on CPU {CPUS[-1]} (pyzmq's too)")
    finally:
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--consume-zelk":
        consume_zelk(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "--consume-zmq":
        consume_zmq(sys.argv[2])
    else:
        main()
