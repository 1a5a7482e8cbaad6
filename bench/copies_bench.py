"""What a consumer's read of the latest frame costs, per way of reading, for a
64 B and an 8 MiB frame, beside its peers in the same run: a plain memcpy of
the same bytes (numpy copyto into a buffer kept across calls) and the naive
copy of a view (get_latest_frame, then np.frombuffer(...).copy(), which is
not verified).  Median time of one call; page faults per call of the copies.

  checksum read     get_latest_frame(), verification 'checksum' (the default)
  owned copy        copy_latest_frame(): the copy made in the checksum's pass
  out= copy         copy_latest_frame(out=...) into buffers kept across calls
  seq read          get_latest_frame() under set_verification('sequence')
  seq owned, seq out=   the copies under it

The ratios are the targets' ones: owned and out= copies over the checksum read
(the copy hidden in the pass), the sequence read of 8 MiB over that of 64 B,
the sequence copies over memcpy.  Each figure is for the checksum path named
in its row (set_checksum_path) and 1 or 4 checksum threads
(set_checksum_threads).

    python bench/copies_bench.py [--threads 1,4] [--paths plain,avx2,avx512]
"""

import argparse
import os
import resource
import statistics
import time

import numpy as np

import zelk_core

SIZES = [("64 B", 64), ("8 MiB", 8 << 20)]
STREAM = {
    "id": 1,
    "name": "blob",
    "dtype_code": zelk_core.DT_U8,
    "components": 1,
    "bytes_per_elem": 1,
}


def per_call(fn, budget_s=0.3, repeats=7):
    """Median seconds per call, and minor page faults per call."""
    fn()
    n = 1
    while True:
        t = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t > budget_s / repeats or n > 200_000:
            break
        n *= 2
    runs = []
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        runs.append((time.perf_counter() - t) / n)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    return statistics.median(runs), faults / (n * repeats)


def measure(name, size):
    server, client = zelk_core.Server(), zelk_core.Client()
    assert server.create(name, slots=3, frame_bytes_cap=size + 64, streams=[STREAM])
    assert client.open(name)
    data = np.random.default_rng(1).integers(0, 256, size, dtype=np.uint8)
    f = server.begin_frame()
    assert server.append_buffer(f, 1, data, size) and server.publish_frame(f, 0.0)
    out = {"blob": np.empty(size, np.uint8)}
    kept = np.empty(size, np.uint8)

    def naive():
        np.frombuffer(client.get_latest_frame()["blob"]["data"], np.uint8).copy()

    ways = {
        "memcpy": lambda: np.copyto(kept, data),
        "naive": naive,
        "checksum read": client.get_latest_frame,
        "owned copy": client.copy_latest_frame,
        "out= copy": lambda: client.copy_latest_frame(out=out),
    }
    got = {k: per_call(fn) for k, fn in ways.items()}
    assert client.copy_latest_frame(out=out) is not None and (out["blob"] == data).all()
    client.set_verification("sequence")
    got["seq read"] = per_call(client.get_latest_frame)
    got["seq owned"] = per_call(client.copy_latest_frame)
    got["seq out="] = per_call(lambda: client.copy_latest_frame(out=out))
    client.close()
    server.destroy()
    return got


COLUMNS = [
    "memcpy",
    "naive",
    "checksum read",
    "owned copy",
    "out= copy",
    "seq read",
    "seq owned",
    "seq out=",
]


def print_rows(path, threads, rows):
    small = rows["64 B"]["seq read"][0]
    for label, got in rows.items():
        t = {k: v[0] for k, v in got.items()}
        print(
            f"{path:>8} {threads:>3} {label:>6}"
            + "".join(f"{t[c] * 1e6:>14.2f}" for c in COLUMNS)
            + f"{t['owned copy'] / t['checksum read']:>8.2f}x"
            + f"{t['out= copy'] / t['checksum read']:>7.2f}x"
            + f"{t['seq read'] / small:>8.2f}x"
            + f"{t['seq owned'] / t['memcpy']:>8.2f}x"
            + f"{t['seq out='] / t['memcpy']:>8.2f}x"
            + f"{got['owned copy'][1]:>8.0f}/{got['out= copy'][1]:<6.0f}"
        )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,4", help="checksum threads, comma-separated")
    ap.add_argument(
        "--paths",
        default="plain,avx2,avx512",
        help="checksum paths to measure, of those the CPU runs, comma-separated",
    )
    args = ap.parse_args()
    name = f"zelk_copies_bench_{os.getpid()}"
    print("a consumer's read of the latest frame (median per call, us; faults per call)")
    print(
        f"{'path':>8} {'thr':>3} {'size':>6}"
        + "".join(f"{c:>14}" for c in COLUMNS)
        + f"{'owned/ck':>9}{'out/ck':>8}{'seq8M/64':>9}{'sqown/mc':>9}{'sqout/mc':>9}"
        + f"{'faults own/out':>15}"
    )
    runs = zelk_core.checksum_paths()
    try:
        for path in [p for p in args.paths.split(",") if runs.get(p)]:
            zelk_core.set_checksum_path(path)
            for threads in [int(t) for t in args.threads.split(",")]:
                before = zelk_core.set_checksum_threads(threads)
                rows = {label: measure(name, size) for label, size in SIZES}
                zelk_core.set_checksum_threads(before)
                print_rows(path, threads, rows)
    finally:
        zelk_core.set_checksum_path(None)
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass
    print(
        "targets: owned/ck <= 1.15x at 8 MiB; seq8M/64 <= 2x; sqown/mc, sqout/mc <= 1.3x; "
        "no faults with out="
    )


if __name__ == "__main__":
    main()
