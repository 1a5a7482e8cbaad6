"""What exact consumer liveness costs the publisher: one poll_control with
every reader entry held by a consumer that locks its entry (each call asks
the kernel once per held entry whether its holder lives), against the same
call with the table empty, and against one fcntl(F_OFD_GETLK) on its own, the
system call the check makes, measured in the same run.

Run without arguments."""

import fcntl
import os
import statistics
import struct
import time

import zelk_core

CALLS = 20_000
REPEATS = 5


def per_call_us(fn):
    """The median over REPEATS runs of CALLS calls, in microseconds per call."""
    runs = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        for _ in range(CALLS):
            fn()
        runs.append((time.perf_counter() - t) / CALLS * 1e6)
    return statistics.median(runs)


def main():
    name = f"zelk_bench_liveness_{os.getpid()}"
    server = zelk_core.Server()
    assert server.create(name, reader_slots=16)
    try:
        empty = per_call_us(server.poll_control)
        clients = [zelk_core.Client() for _ in range(16)]
        assert all(c.open(name) for c in clients)
        assert all(r["alive"] for r in server.snapshot_readers())
        held = per_call_us(server.poll_control)
        fd = os.open("/dev/shm/" + name, os.O_RDWR)
        entry = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 4224, 64, 0)
        getlk = per_call_us(lambda: fcntl.fcntl(fd, fcntl.F_OFD_GETLK, entry))
        os.close(fd)
        for c in clients:
            c.close()
    finally:
        server.unlink()
    print(
        f"liveness: poll_control with 16 held entries {held:.2f} us, empty table {empty:.2f} us "
        f"(+{held - empty:.2f} us, {(held - empty) / 16:.2f} us per entry); "
        f"one F_OFD_GETLK from Python {getlk:.2f} us; ratio held/empty {held / empty:.1f}"
    )


if __name__ == "__main__":
    main()
