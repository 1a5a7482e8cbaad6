"""Latency from publish to read of one large frame between two processes, for
this module and two peers measured in the same run:

  - naive multiprocessing.shared_memory: the publisher copies the frame into
    a shared block, the consumer copies it out (no integrity check);
  - pyzmq PUSH/PULL over ipc://;
  - this module with the checksum on 1 thread, and on N threads in each
    process (publish_frame hashes the payload, get_latest_frame checks it);
  - this module with a consumer verifying by sequence (wait_for_frame, no
    hash on its side), on 1 and N publisher threads.

Each frame carries the publisher's clock (CLOCK_MONOTONIC, shared by the
processes) taken before it starts handing the frame over; the consumer takes
the latency when it holds the frame (a verified view for this module, a copy
or a message for the peers) and acknowledges, and the publisher waits for the
acknowledgement before the next frame.  Medians of every frame.

    python bench/latency_bench.py [--threads N[,N...]] [--frames F]
"""

import argparse
import multiprocessing as mp
import os
import statistics
import struct
import time

SIZES = [("1 MiB", 1 << 20), ("8 MiB", 8 << 20)]
STAMP = struct.Struct("<Qd")  # sequence number, publisher's clock


def now():
    return time.perf_counter()


# -- naive shared memory: header (sequence, stamp), then the frame ----------


def shm_consumer(name, size, frames, ack, results):
    from multiprocessing import shared_memory

    block = shared_memory.SharedMemory(name=name)
    buf = block.buf
    seen, lat = 0, []
    while seen < frames:
        seq, stamp = STAMP.unpack_from(buf, 0)
        if seq <= seen:  # struct writes zeros first: 0 is "not yet"
            continue
        data = bytes(buf[STAMP.size : STAMP.size + size])  # copy out
        lat.append(now() - stamp)
        assert len(data) == size
        seen = seq
        ack.send(seq)
    del buf
    block.close()
    results.put(lat)


def shm_publisher(size, frames, payload):
    from multiprocessing import shared_memory

    block = shared_memory.SharedMemory(create=True, size=STAMP.size + size)
    ctx = mp.get_context("spawn")
    ack_recv, ack_send = ctx.Pipe(duplex=False)
    results = ctx.Queue()
    p = ctx.Process(target=shm_consumer, args=(block.name, size, frames, ack_send, results))
    p.start()
    try:
        buf = block.buf
        time.sleep(0.5)
        for seq in range(1, frames + 1):
            stamp = now()
            buf[STAMP.size : STAMP.size + size] = payload  # copy in
            struct.pack_into("<d", buf, 8, stamp)  # the stamp, then the sequence
            struct.pack_into("<Q", buf, 0, seq)
            got = ack_recv.recv()
            assert got == seq, (got, seq)
            time.sleep(0.002)
        lat = results.get(timeout=60)
        p.join(30)
        del buf
    finally:
        block.close()
        block.unlink()
    return lat


# -- pyzmq PUSH/PULL over ipc:// ---------------------------------------------


def zmq_consumer(address, frames, ack, results):
    import zmq

    ctx = zmq.Context()
    pull = ctx.socket(zmq.PULL)
    pull.connect(address)
    ack.send(0)  # connected
    lat = []
    for _ in range(frames):
        head, data = pull.recv_multipart()
        seq, stamp = STAMP.unpack(head)
        lat.append(now() - stamp)
        ack.send(seq)
    pull.close()
    ctx.term()
    results.put(lat)


def zmq_publisher(size, frames, payload):
    import zmq

    address = f"ipc:///tmp/zelk_latency_bench_{os.getpid()}"
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    push.bind(address)
    mpctx = mp.get_context("spawn")
    ack_recv, ack_send = mpctx.Pipe(duplex=False)
    results = mpctx.Queue()
    p = mpctx.Process(target=zmq_consumer, args=(address, frames, ack_send, results))
    p.start()
    try:
        assert ack_recv.recv() == 0
        time.sleep(0.2)
        for seq in range(1, frames + 1):
            stamp = now()
            push.send_multipart([STAMP.pack(seq, stamp), payload])
            got = ack_recv.recv()
            assert got == seq, (got, seq)
            time.sleep(0.002)
        lat = results.get(timeout=60)
        p.join(30)
    finally:
        push.close()
        ctx.term()
        try:
            os.unlink(address[len("ipc://") :])
        except FileNotFoundError:
            pass
    return lat


# -- this module --------------------------------------------------------------


def zelk_consumer(name, frames, threads, mode, ack, results):
    import mmap

    import zelk_core

    zelk_core.set_checksum_threads(threads)
    c = zelk_core.Client()
    assert c.open(name)
    c.set_verification(mode)
    fd = os.open(f"/dev/shm/{name}", os.O_RDONLY)
    header = mmap.mmap(fd, 128, prot=mmap.PROT_READ)
    os.close(fd)
    ack.send(0)
    seen, lat = 0, []
    while seen < frames:
        if mode == "sequence":
            fr = c.wait_for_frame(timeout=5)  # wakes up at the publication
        else:
            # The header's last_frame_number, stored once a frame is complete,
            # tells a new one without hashing the last one again.
            if struct.unpack_from("<I", header, 0x70)[0] <= seen:
                continue
            fr = c.get_latest_frame()  # checks the checksum, returns views
        if fr is None or fr["__metadata__"]["frame_id"] <= seen:
            continue
        meta = fr["__metadata__"]
        lat.append(now() - meta["sim_time"])
        seen = meta["frame_id"]
        ack.send(seen)
    header.close()
    c.close()
    results.put(lat)


def zelk_publisher(size, frames, payload, threads, mode="checksum", stamp_at="payload"):
    """Latencies, and the median time of publish_frame alone.  In sequence
    mode the consumer hashes nothing: `threads` are the publisher's.  The
    stamp is taken before the payload is written, or (stamp_at="publish")
    just before publish_frame."""
    import zelk_core

    before = zelk_core.set_checksum_threads(threads)
    name = f"zelk_latency_bench_{os.getpid()}"
    s = zelk_core.Server()
    assert s.create(
        name,
        slots=3,
        frame_bytes_cap=size + 64,
        streams=[{"id": 1, "name": "blob", "dtype_code": 3, "components": 1, "bytes_per_elem": 1}],
    )
    ctx = mp.get_context("spawn")
    ack_recv, ack_send = ctx.Pipe(duplex=False)
    results = ctx.Queue()
    consumer_threads = threads if mode == "checksum" else 1
    p = ctx.Process(
        target=zelk_consumer, args=(name, frames, consumer_threads, mode, ack_send, results)
    )
    p.start()
    publish = []
    try:
        assert ack_recv.recv() == 0
        time.sleep(0.2)
        for seq in range(1, frames + 1):
            stamp = now()
            f = s.begin_frame()
            assert s.append_stream(f, 1, payload, size)  # copy in
            if stamp_at == "publish":
                stamp = now()
            t = now()
            assert s.publish_frame(f, stamp)  # checksum
            publish.append(now() - t)
            got = ack_recv.recv()
            assert got == seq, (got, seq)
            time.sleep(0.002)
        lat = results.get(timeout=60)
        p.join(30)
    finally:
        s.destroy()
        zelk_core.set_checksum_threads(before)
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass
    return lat, statistics.median(publish)


def force_path(path):
    """The checksum path of this process and of the consumers it starts."""
    import zelk_core

    os.environ["ZELK_CHECKSUM_PATH"] = path
    zelk_core.set_checksum_path(path)


def main():
    import zelk_core

    ap = argparse.ArgumentParser()
    ap.add_argument(
        "--threads", default="4,8", help="checksum threads on each side, comma-separated"
    )
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument(
        "--paths",
        default="plain,avx2,avx512",
        help="checksum paths to measure, of those the CPU runs, comma-separated",
    )
    args = ap.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    runs = zelk_core.checksum_paths()
    paths = [p for p in args.paths.split(",") if runs.get(p)]
    print(
        "publish -> read latency of one frame between two processes (median of "
        f"{args.frames} frames, ms), for each checksum path"
    )
    cols = ["shared_memory", "pyzmq ipc", "zelk 1 thread"] + [f"zelk {t} threads" for t in threads]
    ratios = "".join(f"{f'shm/t{t}':>9}{f'zmq/t{t}':>9}" for t in threads)
    print(f"{'size':>8}{'path':>8}" + "".join(f"{c:>17}" for c in cols) + ratios)
    sequence = []
    for label, size in SIZES:
        payload = os.urandom(size)
        peers = [
            shm_publisher(size, args.frames, payload),
            zmq_publisher(size, args.frames, payload),
        ]
        for path in paths:
            force_path(path)
            row = peers + [zelk_publisher(size, args.frames, payload, 1)[0]]
            row += [zelk_publisher(size, args.frames, payload, t)[0] for t in threads]
            ms = [statistics.median(r) * 1e3 for r in row]
            print(
                f"{label:>8}{path:>8}"
                + "".join(f"{v:>17.3f}" for v in ms)
                + "".join(f"{ms[0] / v:>8.2f}x{ms[1] / v:>8.2f}x" for v in ms[3:])
            )
            seq = sequence_row(size, args.frames, payload, threads)
            sequence.append((label, path, ms[0], ms[1], seq))
    print(
        "shm/tN, zmq/tN: how many times lower the latency with N threads on each side is "
        "than the peer's"
    )
    print_sequence(sequence, threads)


def sequence_row(size, frames, payload, threads):
    """Sequence-mode consumer (wait_for_frame): latency from before the
    payload on 1 and N publisher threads, and from just before publish_frame
    with publish_frame's own time."""
    out = {}
    for t in [1] + threads:
        out[t] = statistics.median(zelk_publisher(size, frames, payload, t, "sequence")[0]) * 1e3
    lat, publish = zelk_publisher(size, frames, payload, 1, "sequence", "publish")
    return out, statistics.median(lat) * 1e3, publish * 1e3


def print_sequence(rows, threads):
    print()
    print(
        "consumer in verification 'sequence' (wait_for_frame), same run, median ms; "
        "threads: the publisher's"
    )
    counts = [1] + threads
    cols = [f"seq {t} thr" for t in counts]
    ratios = "".join(f"{f'shm/s{t}':>9}{f'zmq/s{t}':>9}" for t in counts)
    print(
        f"{'size':>8}{'path':>8}{'shm':>10}{'zmq':>10}"
        + "".join(f"{c:>12}" for c in cols)
        + f"{'from publish':>14}{'publish_frame':>15}{'added':>9}"
        + ratios
    )
    for label, path, shm, zmq, (by_threads, from_publish, publish) in rows:
        print(
            f"{label:>8}{path:>8}{shm:>10.3f}{zmq:>10.3f}"
            + "".join(f"{by_threads[t]:>12.3f}" for t in counts)
            + f"{from_publish:>14.3f}{publish:>15.3f}{(from_publish - publish) * 1e3:>7.0f}us"
            + "".join(f"{shm / by_threads[t]:>8.2f}x{zmq / by_threads[t]:>8.2f}x" for t in counts)
        )
    print(
        "from publish: latency from a stamp just before publish_frame; added: that less "
        "publish_frame's own time (the consumer's wake-up and read); shm/sN, zmq/sN: how "
        "many times lower the latency with N publisher threads is than the peer's"
    )


if __name__ == "__main__":
    main()
