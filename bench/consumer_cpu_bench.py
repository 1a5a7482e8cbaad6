"""CPU time a waiting consumer spends per delivered frame: 4 MiB frames
published at 200 Hz for a few seconds, a consumer in another process in
wait_for_frame, with 1 and 4 checksum threads, in verification 'checksum'
and 'sequence', for each checksum path asked for (ZELK_CHECKSUM_PATH in the
consumer).  The ratio is each 4-thread row's CPU per frame over the 1-thread
row's above it (the target: at most 1.3x).  The two thread counts take turns
for --repeats runs each, and each row gives the median of its runs: on a
virtual machine one run of a setting can cost a third more CPU than the next.

    python bench/consumer_cpu_bench.py [--seconds S] [--repeats R] [--paths avx2,avx512]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import zelk_core

SIZE = 4 << 20
PERIOD = 0.005


def consume(name, threads, mode):
    zelk_core.set_checksum_threads(threads)
    c = zelk_core.Client()
    assert c.open(name)
    c.set_verification(mode)
    print("ready", flush=True)
    frames, cpu = 0, time.process_time()
    while c.wait_for_frame(timeout=2) is not None:
        frames += 1
    print(json.dumps({"frames": frames, "cpu": time.process_time() - cpu}), flush=True)


def run(threads, mode, seconds, path):
    name = f"zelk_cpu_bench_{os.getpid()}"
    s = zelk_core.Server()
    assert s.create(name, slots=3, frame_bytes_cap=SIZE + 64)
    try:
        p = subprocess.Popen(
            [sys.executable, __file__, "--consume", name, str(threads), mode],
            stdout=subprocess.PIPE,
            text=True,
            env=dict(os.environ, ZELK_CHECKSUM_PATH=path),
        )
        assert p.stdout.readline().strip() == "ready"
        payload = os.urandom(SIZE)
        start, published = time.monotonic(), 0
        while time.monotonic() - start < seconds:
            f = s.begin_frame()
            s.append_stream(f, 1, payload, SIZE)
            s.publish_frame(f, 0.0)
            published += 1
            time.sleep(max(0.0, start + published * PERIOD - time.monotonic()))
        result = json.loads(p.communicate(timeout=60)[0])
    finally:
        s.destroy()
        os.unlink(f"/dev/shm/{name}")
    return published, result["frames"], result["cpu"] / max(1, result["frames"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--paths", default="avx2,avx512", help="checksum paths, comma-separated")
    args = ap.parse_args()
    print(
        f"waiting consumer, 4 MiB at 200 Hz, {args.repeats} runs of {args.seconds:g} s: "
        "CPU per delivered frame (median of the runs)"
    )
    print(
        f"{'verification':>12} {'path':>8} {'threads':>7} {'published':>9} {'delivered':>9} "
        f"{'ms cpu/frame':>12} {'ratio':>7}"
    )
    runs = zelk_core.checksum_paths()
    rows = [("checksum", p) for p in args.paths.split(",") if runs.get(p)]
    for mode, path in rows + [("sequence", zelk_core.checksum_path())]:
        results = {1: [], 4: []}
        for _ in range(args.repeats):
            for threads in results:
                results[threads].append(run(threads, mode, args.seconds, path))
        base = None
        for threads, runs_of in results.items():
            published = sum(r[0] for r in runs_of)
            delivered = sum(r[1] for r in runs_of)
            cpu = statistics.median(r[2] for r in runs_of)
            base = base or cpu
            print(
                f"{mode:>12} {path:>8} {threads:>7} {published:>9} {delivered:>9} "
                f"{cpu * 1e3:>12.3f} {cpu / base:>6.2f}x"
            )
    print("ratio: over the same verification and path on 1 thread")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--consume":
        consume(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main()
