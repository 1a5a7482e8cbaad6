"""Time of publishing and of get_latest_frame for one-stream frames, as Python
code sees it (binding overhead included).  A publication is a whole frame:
begin_frame, append_stream of a bytes object, publish_frame."""

import os
import statistics
import time

import zelk_core

SIZES = [
    ("64 B", 64),
    ("4 KiB", 4 << 10),
    ("64 KiB", 64 << 10),
    ("1 MiB", 1 << 20),
    ("16 MiB", 16 << 20),
]


def per_call(fn, budget_s=0.2, repeats=7):
    """Median over `repeats` runs of the time of one call, in seconds."""
    fn()
    n = 1
    while True:  # calls per run: enough to fill the budget
        t = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t > budget_s / repeats or n > 1_000_000:
            break
        n *= 2
    runs = []
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        runs.append((time.perf_counter() - t) / n)
    return statistics.median(runs)


def main() -> None:
    name = f"zelk_bench_{os.getpid()}"
    print("one-stream frames through the Python API (median per call)")
    print(f"{'size':>8} {'frame':>15} {'get_latest_frame':>18} {'GB/s read':>10}")
    try:
        for label, size in SIZES:
            server, client = zelk_core.Server(), zelk_core.Client()
            assert server.create(name, slots=3, frame_bytes_cap=size + 64)
            assert client.open(name)
            data = os.urandom(size)

            def publish_one():
                frame = server.begin_frame()
                server.append_stream(frame, 1, data, size)
                server.publish_frame(frame, 0.0)

            publish = per_call(publish_one)
            assert client.get_latest_frame() is not None
            read = per_call(client.get_latest_frame)
            print(
                f"{label:>8} {publish * 1e6:>12.2f} us {read * 1e6:>15.2f} us "
                f"{size / read / 1e9:>10.2f}"
            )
            client.close()
            server.destroy()
    finally:
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
