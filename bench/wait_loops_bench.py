"""Waits inside event loops and on several regions, against their peers in the
same run (a consumer process, a publisher process, small frames):

  - asyncio resume latency: from a stamp taken just before the publication to
    the moment the awaiting coroutine runs again, for
      await client.wait_for_frame_async()                      (this module)
      await loop.run_in_executor(None, client.wait_for_frame)  (the recipe,
          with its busy loops and with spin=False, which only sleeps)
      await socket.recv_multipart()  with zmq.asyncio PUSH/PULL over ipc://
    and for this module's watcher without FUTEX_WAITV (polled slices);
  - several-region wait: one consumer of R regions, the publisher writes one
    region at a time, latency to the consumer's read; zelk_core.wait_any (one
    thread, FUTEX_WAITV), the same without FUTEX_WAITV, and one thread per
    region in wait_for_frame.

The publisher waits for each acknowledgement, then pauses a few milliseconds
(so that every consumer is asleep again).  Medians and 99th percentiles.  On a
shared machine the figures move from run to run: compare rows of one run.

    python bench/wait_loops_bench.py [--frames F] [--regions R]
"""

import argparse
import asyncio
import multiprocessing as mp
import os
import random
import statistics
import struct
import threading
import time

STREAMS = [{"id": 1, "name": "s", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}]
PAYLOAD = b"x" * 64
PAUSE = 0.003


def now():
    return time.perf_counter()  # CLOCK_MONOTONIC, shared by the processes


def quantiles(lat):
    lat = sorted(lat)
    return statistics.median(lat) * 1e6, lat[int(len(lat) * 0.99) - 1] * 1e6


# -- the consumers -------------------------------------------------------------


async def resume_zelk(names, frames, ack, lat, recipe, spin=True):
    import zelk_core

    c = zelk_core.Client()
    assert c.open(names[0])
    c.wait_for_frame(0)
    loop = asyncio.get_running_loop()
    ack.send(0)
    for _ in range(frames):
        if recipe:
            fr = await loop.run_in_executor(None, c.wait_for_frame, None, None, spin)
        else:
            fr = await c.wait_for_frame_async()
        lat.append(now() - fr["__metadata__"]["sim_time"])
        ack.send(fr["__metadata__"]["frame_id"])


async def resume_zmq(address, frames, ack, lat):
    import zmq
    import zmq.asyncio

    ctx = zmq.asyncio.Context()
    pull = ctx.socket(zmq.PULL)
    pull.connect(address)
    ack.send(0)
    for _ in range(frames):
        head, _ = await pull.recv_multipart()
        seq, stamp = struct.unpack("<Qd", head)
        lat.append(now() - stamp)
        ack.send(seq)
    pull.close()
    ctx.term()


def several(names, frames, ack, lat, threads):
    import zelk_core

    clients = [zelk_core.Client() for _ in names]
    for c, n in zip(clients, names):
        assert c.open(n)
        c.wait_for_frame(0)
    ack.send(0)
    if not threads:
        for _ in range(frames):
            for c in zelk_core.wait_any(clients):
                fr = c.wait_for_frame(0)
                lat.append(now() - fr["__metadata__"]["sim_time"])
                ack.send(1)
        return
    lock = threading.Lock()

    def one(c):
        while True:
            fr = c.wait_for_frame(1.0)
            if fr is None:
                return
            with lock:
                lat.append(now() - fr["__metadata__"]["sim_time"])
                ack.send(1)

    ts = [threading.Thread(target=one, args=(c,)) for c in clients]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def consumer(kind, where, frames, ack, results):
    lat = []
    if kind == "zmq":
        asyncio.run(resume_zmq(where, frames, ack, lat))
    elif kind in ("async", "recipe", "recipe_sleep"):
        recipe = kind != "async"
        asyncio.run(resume_zelk(where, frames, ack, lat, recipe, kind == "recipe"))
    else:
        several(where, frames, ack, lat, kind == "threads")
    results.put(lat)


# -- the publisher -------------------------------------------------------------


def run(kind, frames, regions=1, waitv=True):
    ctx = mp.get_context("spawn")
    ack_recv, ack_send = ctx.Pipe(duplex=False)
    results = ctx.Queue()
    servers, zmq_ctx, push = [], None, None
    if kind == "zmq":
        import zmq

        where = f"ipc:///tmp/zelk_wait_loops_bench_{os.getpid()}"
        zmq_ctx = zmq.Context()
        push = zmq_ctx.socket(zmq.PUSH)
        push.bind(where)
    else:
        import zelk_core

        where = [f"zelk_wait_loops_bench_{os.getpid()}_{i}" for i in range(regions)]
        for n in where:
            servers.append(zelk_core.Server())
            assert servers[-1].create(n, streams=STREAMS)
    if not waitv:
        os.environ["ZELK_FUTEX_WAITV"] = "0"
    p = ctx.Process(target=consumer, args=(kind, where, frames, ack_send, results))
    p.start()
    os.environ.pop("ZELK_FUTEX_WAITV", None)
    try:
        assert ack_recv.recv() == 0
        time.sleep(0.3)
        for seq in range(1, frames + 1):
            time.sleep(PAUSE)
            stamp = now()
            if push is not None:
                push.send_multipart([struct.pack("<Qd", seq, stamp), PAYLOAD])
            else:
                s = random.choice(servers)
                f = s.begin_frame()
                assert s.append_stream(f, 1, PAYLOAD, len(PAYLOAD))
                assert s.publish_frame(f, stamp)
            ack_recv.recv()
        lat = results.get(timeout=60)
        p.join(30)
    finally:
        if p.is_alive():
            p.kill()
        if push is not None:
            push.close()
            zmq_ctx.term()
            os.unlink(where[len("ipc://") :])
        for n in where if servers else []:
            try:
                os.unlink("/dev/shm/" + n)
            except FileNotFoundError:
                pass
    return quantiles(lat)


def row(label, q, peer=None, peer_name=""):
    ratio = f"   {peer[0] / q[0]:5.2f}x faster than {peer_name} (p50)" if peer else ""
    print(f"  {label:<44} p50 {q[0]:8.1f} us   p99 {q[1]:8.1f} us{ratio}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=400)
    ap.add_argument("--regions", type=int, default=8)
    a = ap.parse_args()
    print(f"asyncio resume latency, 64 B frames, {a.frames} frames:")
    ours = run("async", a.frames)
    recipe = run("recipe", a.frames)
    recipe_sleep = run("recipe_sleep", a.frames)
    zmq_q = run("zmq", a.frames)
    polled = run("async", a.frames, waitv=False)
    row("await wait_for_frame_async()", ours)
    row("await run_in_executor(None, wait_for_frame)", recipe)
    row("  the same, spin=False (sleeps only)", recipe_sleep)
    row("zmq.asyncio PUSH/PULL ipc:// recv_multipart", zmq_q)
    row("wait_for_frame_async, watcher without WAITV", polled)
    print(
        f"  ratios (p50): executor recipe / ours {recipe[0] / ours[0]:.2f} "
        f"(spin=False {recipe_sleep[0] / ours[0]:.2f}), "
        f"zmq.asyncio / ours {zmq_q[0] / ours[0]:.2f}"
    )
    print(f"several-region wait, {a.regions} regions, {a.frames} frames:")
    many = run("any", a.frames, a.regions)
    many_polled = run("any", a.frames, a.regions, waitv=False)
    threads = run("threads", a.frames, a.regions)
    row("wait_any (one thread, FUTEX_WAITV)", many)
    row("wait_any without FUTEX_WAITV (polled)", many_polled)
    row("one thread per region, wait_for_frame", threads)
    print(
        f"  ratios (p50): threads / wait_any {threads[0] / many[0]:.2f}, "
        f"polled / wait_any {many_polled[0] / many[0]:.2f}"
    )


if __name__ == "__main__":
    main()
