"""What the wake-up benchmarks share: frames that carry the monotonic clock's
reading in a stream of their own, and the consumers' loops that turn them
into latencies (wake_bench.py, fanout_bench.py)."""

import statistics
import struct
import time

import zelk_core

STREAMS = [
    {
        "id": 1,
        "name": "payload",
        "dtype_code": zelk_core.DT_U8,
        "components": 1,
        "bytes_per_elem": 1,
    },
    {
        "id": 2,
        "name": "stamp",
        "dtype_code": zelk_core.DT_U64,
        "components": 1,
        "bytes_per_elem": 8,
    },
]
# Stamps that are not clock readings: the last frame, and a frame that only
# warms a connection up.
STOP, WARM = 0, 1


def stamp_bytes(stamp=None):
    """The stamp stream's bytes: now, or the stamp given."""
    return struct.pack("<Q", time.monotonic_ns() if stamp is None else stamp)


def zelk_latencies(client):
    """Waits for frames until the STOP one; the latency of each (ns)."""
    latencies = []
    while True:
        fr = client.wait_for_frame(30)
        now = time.monotonic_ns()
        if fr is None:
            break
        stamp = struct.unpack_from("<Q", fr["stamp"]["data"])[0]
        if stamp == STOP:
            break
        latencies.append(now - stamp)
    return latencies


def zmq_latencies(sock):
    """Receives messages (stamp, payload) until the STOP one; the latency of
    each but the WARM ones (ns)."""
    latencies = []
    while True:
        parts = sock.recv_multipart(copy=False)
        now = time.monotonic_ns()
        stamp = struct.unpack_from("<Q", parts[0].buffer)[0]
        if stamp == STOP:
            break
        if stamp != WARM:
            latencies.append(now - stamp)
    return latencies


def p50_p99(latencies_ns):
    """The median and the 99th percentile, in microseconds."""
    lat = sorted(latencies_ns)
    return statistics.median(lat) / 1e3, lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1e3
