"""Publishing a 1920x1080x3 uint8 image from numpy, four ways, against the
checksum alone of the same bytes in the same run; and the cost of typed
reading over get_latest_frame().

The checksum alone is a frame whose only record is a loan left as the slot
holds it: publication then hashes the payload and stamps the slot, nothing
else.  Every figure is the median time of one call or one frame.

numpy's copy (or operation) alone writes into one of as many private buffers
as the region has slots, in turn, as a loan writes into the slots in turn.
Here the three slots and the image (25 MB) do not stay in the cache, so that
the copy into the slot about to be rewritten runs at memory speed, about
three times slower than into one buffer, which stays cached; into private
buffers in turn it is as slow as into the slots (pages of shared memory are
no slower to write than numpy's own), so that peer is what the loan's copy
has to match.  The copy into one buffer is printed beside it."""

import itertools
import os
import statistics
import time

import numpy as np

import zelk_core

HEIGHT, WIDTH = 1080, 1920
IMAGE = 1
THREADS = 4
SLOTS = 3
STREAMS = [
    {
        "id": IMAGE,
        "name": "image",
        "dtype_code": zelk_core.DT_U8,
        "components": 3,
        "bytes_per_elem": 3,
        "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
    }
]


def per_call(fns, budget_s=1.0, repeats=9):
    """Median seconds per call of each function; runs of the functions
    alternate, so that a change of clock speed or load touches them alike."""
    for fn in fns:
        fn()
    calls = []
    for fn in fns:
        n = 1
        while True:
            t = time.perf_counter()
            for _ in range(n):
                fn()
            if time.perf_counter() - t > budget_s / repeats / len(fns) or n > 100_000:
                break
            n *= 2
        calls.append(n)
    runs = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            for _ in range(calls[i]):
                fn()
            runs[i].append((time.perf_counter() - t) / calls[i])
    return [statistics.median(r) for r in runs]


def publishing(name):
    image = np.random.default_rng(1).integers(0, 256, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    pixels, nbytes = HEIGHT * WIDTH, image.nbytes
    server = zelk_core.Server()
    assert server.create(name, slots=SLOTS, frame_bytes_cap=nbytes + 64, streams=STREAMS)
    # As many as the slots, written in turn, and written once before timing.
    private = [np.zeros_like(image) for _ in range(SLOTS)]
    turn = itertools.cycle(private)

    def checksum_alone():
        f = server.begin_frame()
        server.loan_stream(f, IMAGE, nbytes, pixels)
        server.publish_frame(f, 0.0)

    def numpy_copy():
        np.copyto(next(turn), image)

    def numpy_copy_cached():
        np.copyto(private[0], image)

    def numpy_op():
        np.subtract(255, image, out=next(turn))

    def tobytes_append():
        f = server.begin_frame()
        server.append_stream(f, IMAGE, image.tobytes(), pixels)
        server.publish_frame(f, 0.0)

    def buffer_append():
        f = server.begin_frame()
        server.append_buffer(f, IMAGE, image, pixels)
        server.publish_frame(f, 0.0)

    def loan_copyto():
        f = server.begin_frame()
        view = np.asarray(server.loan_stream(f, IMAGE, nbytes, pixels))
        np.copyto(view.reshape(image.shape), image)
        server.publish_frame(f, 0.0)

    def loan_op():
        f = server.begin_frame()
        view = np.asarray(server.loan_stream(f, IMAGE, nbytes, pixels))
        np.subtract(255, image, out=view.reshape(image.shape))
        server.publish_frame(f, 0.0)

    t = dict(
        zip(
            ["checksum", "copy", "copy_cached", "op", "tobytes", "buffer", "copyto", "loan_op"],
            per_call(
                [
                    checksum_alone,
                    numpy_copy,
                    numpy_copy_cached,
                    numpy_op,
                    tobytes_append,
                    buffer_append,
                    loan_copyto,
                    loan_op,
                ]
            ),
        )
    )
    # With the checksum spread over threads, the image is hashed at
    # publication instead of while it is copied.
    previous = zelk_core.set_checksum_threads(THREADS)
    t["checksum_mt"], t["buffer_mt"] = per_call([checksum_alone, buffer_append])
    zelk_core.set_checksum_threads(previous)
    server.destroy()

    print(
        f"publishing a {HEIGHT}x{WIDTH}x3 uint8 image ({nbytes / 1e6:.1f} MB) from numpy, "
        "median per frame"
    )
    print(
        f"  checksum alone: {t['checksum'] * 1e3:.3f} ms; numpy copy alone "
        f"{t['copy'] * 1e3:.3f} ms ({t['copy_cached'] * 1e3:.3f} ms into one cached buffer); "
        f"np.subtract(255, image) alone {t['op'] * 1e3:.3f} ms\n"
    )
    print(f"  {'way':34} {'per frame':>10} {'vs checksum':>12} {'vs peer':>9} {'target':>8}")
    rows = [
        ("tobytes() + append_stream", t["tobytes"], t["checksum"], "", None),
        ("append_buffer", t["buffer"], t["checksum"], "checksum", 1.15),
        ("loan_stream + np.copyto", t["copyto"], t["checksum"] + t["copy"], "+copy", 1.15),
        ("loan_stream + np.subtract(out=)", t["loan_op"], t["checksum"] + t["op"], "+op", None),
    ]
    rows.append(
        (
            f"append_buffer, {THREADS} checksum threads",
            t["buffer_mt"],
            t["checksum_mt"],
            "",
            None,
        )
    )
    for label, took, peer, peer_name, target in rows:
        ratio = took / peer
        mark = "" if target is None else (f"<= {target}" + (" ok" if ratio <= target else " MISS"))
        print(
            f"  {label:34} {took * 1e3:>7.3f} ms {took / t['checksum']:>11.3f}x "
            f"{ratio:>8.3f}x {mark}"
        )
    print(
        "  vs peer: against the checksum alone, plus numpy's copy or operation alone "
        "where the loan is filled by one,\n"
        f"  into {SLOTS} private buffers in turn as into the {SLOTS} slots;\n"
        f"  on {THREADS} threads, against the checksum alone on {THREADS} threads "
        f"({t['checksum_mt'] * 1e3:.3f} ms)"
    )


def typed_reading(name, streams=16):
    server, client = zelk_core.Server(), zelk_core.Client()
    descriptors = [
        {
            "id": i,
            "name": f"s{i}",
            "dtype_code": zelk_core.DT_F32,
            "components": 3,
            "bytes_per_elem": 12,
            "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
        }
        for i in range(streams)
    ]
    assert server.create(name, slots=3, frame_bytes_cap=streams * 256, streams=descriptors)
    assert client.open(name)
    f = server.begin_frame()
    for i in range(streams):
        assert server.append_buffer(f, i, np.zeros((8, 3), np.float32), 8)
    assert server.publish_frame(f, 0.0)
    assert list(client.get_latest_arrays()["s0"]["data"].shape) == [8, 3]
    flat, typed = per_call([client.get_latest_frame, client.get_latest_arrays])
    extra = (typed - flat) / streams
    print(f"\ntyped reading, a frame of {streams} streams of 8 x float32[3], median per call")
    print(
        f"  get_latest_frame() {flat * 1e6:.2f} us, get_latest_arrays() {typed * 1e6:.2f} us: "
        f"{extra * 1e6:+.3f} us per stream (target <= 0.5 us"
        f"{' ok' if extra <= 0.5e-6 else ' MISS'})"
    )
    client.close()
    server.destroy()


def main() -> None:
    name = f"zelk_bench_arrays_{os.getpid()}"
    try:
        publishing(name)
        typed_reading(name)
    finally:
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
