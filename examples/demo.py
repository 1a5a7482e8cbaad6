"""Frames flowing between processes: one publisher, three consumers.

The publisher streams a synthetic 640x480 RGB image and a small pose vector
per frame as fast as it can, computing the image straight into a loaned record
of the frame in shared memory.  Each consumer reads the latest frame as typed
read-only arrays, copies it out of shared memory with numpy, checks every
pixel of the copy (a frame the publisher overtook during the copy is counted
apart), measures the latency from publication to read, and reports back
through control messages; the third consumer also asks the publisher to slow
down for a while.  The publisher prints a line per second, the monitor's view
of the region, and a summary.

    python examples/demo.py [--seconds N]
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

import numpy as np
import zelk_core

HEIGHT, WIDTH = 480, 640
SLOTS = 4
IMAGE, POSE = 1, 2
STATS, RATE, BYE = (
    zelk_core.TLV_CONTROL_USER + 1,
    zelk_core.TLV_CONTROL_USER + 2,
    zelk_core.TLV_CONTROL_USER + 3,
)
STATS_FORMAT = "<IIIdII"  # consumer, frames intact, frames wrong, latency p50 us, lapped, reads
CONSUMERS = 3

# Pixel (r, c, ch) of frame k is (r + 2c + 85ch + k) mod 256.
BASE = (
    (
        np.arange(HEIGHT)[:, None, None]
        + 2 * np.arange(WIDTH)[None, :, None]
        + 85 * np.arange(3)[None, None, :]
    )
    % 256
).astype(np.uint8)
# Pose: publish time (monotonic ns), frame index, x, y, z, yaw, stopping flag.
POSE_COMPONENTS = 7


def streams():
    return [
        {
            "id": IMAGE,
            "name": "image",
            "dtype_code": zelk_core.DT_U8,
            "components": 3,
            "bytes_per_elem": 3,
            "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
            "extra": struct.pack("<II", HEIGHT, WIDTH),
        },
        {
            "id": POSE,
            "name": "pose",
            "dtype_code": zelk_core.DT_F64,
            "components": POSE_COMPONENTS,
            "bytes_per_elem": 8 * POSE_COMPONENTS,
            "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
        },
    ]


# ---------------------------------------------------------------------------
# publisher


def publish(name: str, seconds: float) -> None:
    server = zelk_core.Server()
    if not server.create(
        name, slots=SLOTS, frame_bytes_cap=HEIGHT * WIDTH * 3 + 1024, streams=streams()
    ):
        sys.exit(f"could not create the region {name}")
    print("ready", flush=True)
    # Start the clock once every consumer is attached, however slowly the
    # machine starts processes.
    deadline = time.monotonic() + 60
    while server.get_header_info()["readers_connected"] < CONSUMERS and time.monotonic() < deadline:
        time.sleep(0.01)

    rate = 0.0  # frames per second asked for; 0 = as fast as possible
    stats = {}  # consumer -> latest STATS tuple
    said_bye = {}
    control_count = 0
    previous = {}  # consumer -> frames read at the last line
    start = time.monotonic()
    next_line, last_published, published = start + 1, 0, 0
    next_frame = start
    # Frames and seconds while no consumer asked for a limit: the rate the
    # processes reach, apart from the seconds the third consumer slows it.
    free_frames, free_seconds, last = 0, 0.0, start

    def handle(messages):
        nonlocal rate, control_count
        for m in messages:
            control_count += 1
            if m["type"] == STATS:
                s = struct.unpack(STATS_FORMAT, m["data"])
                stats[s[0]] = s
            elif m["type"] == RATE:
                (rate,) = struct.unpack("<d", m["data"])
                asked = f"{rate:.0f} frames/s" if rate else "no limit"
                print(f"         control: reader {m['reader_id']:#x} asks for {asked}", flush=True)
            elif m["type"] == BYE:
                s = struct.unpack(STATS_FORMAT, m["data"])
                stats[s[0]] = s
                said_bye[s[0]] = True

    def publish_one(stopping: bool):
        nonlocal published
        k = published % 256
        frame = server.begin_frame()
        # The image is computed straight into the frame in shared memory.
        image = np.asarray(server.loan_stream(frame, IMAGE, BASE.nbytes, HEIGHT * WIDTH))
        np.add(BASE, np.uint8(k), out=image.reshape(BASE.shape))
        pose = np.array(
            [
                time.monotonic_ns(),
                published,
                np.cos(published / 100),
                np.sin(published / 100),
                1.0,
                published / 100 % 6.283,
                1.0 if stopping else 0.0,
            ]
        )
        server.append_buffer(frame, POSE, pose, 1)
        server.publish_frame(frame, time.monotonic() - start)
        published += 1

    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if not rate:
            free_seconds += now - last
        last = now
        if rate:
            now = time.monotonic()
            if now < next_frame:
                time.sleep(min(next_frame - now, 0.002))
                handle(server.poll_control())
                continue
            next_frame = max(next_frame + 1 / rate, now - 0.1)
        else:
            next_frame = time.monotonic()
            free_frames += 1
        publish_one(stopping=False)
        handle(server.poll_control())
        now = time.monotonic()
        if now >= next_line:
            line(now - start, published - last_published, stats, previous, control_count, rate)
            last_published, next_line = published, next_line + 1
            server.reap_stale_readers(time.monotonic_ns(), 2_000_000_000)

    print("\nThe region as the monitor sees it:", flush=True)
    show_region(name)

    # Tell the consumers to stop, and wait for their last word.
    deadline = time.monotonic() + 30
    while len(said_bye) < CONSUMERS and time.monotonic() < deadline:
        publish_one(stopping=True)
        handle(server.poll_control())
        time.sleep(0.01)
    free_rate = free_frames / free_seconds if free_seconds else 0.0
    problems = summary(published, time.monotonic() - start, free_rate, stats, control_count)
    server.destroy()
    if problems:
        sys.exit(1)


def line(t, frames, stats, previous, control_count, rate):
    reads = " ".join(
        f"{stats[i][1] - previous.get(i, 0):>5}" if i in stats else "    -"
        for i in range(CONSUMERS)
    )
    previous.update({i: s[1] for i, s in stats.items()})
    latencies = [stats[i][3] for i in stats if stats[i][1]]
    p50 = f"{statistics.median(latencies) / 1000:.2f} ms" if latencies else "-"
    limit = f"{rate:.0f}/s" if rate else "none"
    print(
        f"[{t:4.0f}s] published {frames:>5}/s | read/s {reads} | latency p50 {p50} | "
        f"control {control_count:>3} | limit {limit}",
        flush=True,
    )


def show_region(name):
    tool = os.path.join(os.path.dirname(sys.executable), "zelk-inspect")
    if not os.path.exists(tool):
        tool = shutil.which("zelk-inspect")
    if tool:
        subprocess.run([tool, name], check=False)
        return
    inspector = zelk_core.Inspector()
    if inspector.open(name):
        report = inspector.inspect()
        print(f"  frame_seq {report['frame_seq']}  readers {report['readers_connected']}")
        for s in report["streams"]:
            print(f"  stream {s['id']} {s['name']:6} {s['dtype']:8} x{s['components']}")
        for i, r in enumerate(report["readers"]):
            if r["in_use"]:
                print(f"  reader {i} id {r['reader_id']:#x} last frame {r['last_frame_seen']}")


def summary(published, elapsed, free_rate, stats, control_count):
    print(
        f"\nSummary: {published} frames of {HEIGHT}x{WIDTH} RGB published in {elapsed:.1f} s "
        f"({published / elapsed:.0f}/s, {published * HEIGHT * WIDTH * 3 / elapsed / 1e9:.2f} "
        f"GB/s; {free_rate:.0f}/s while no limit was asked), {control_count} control messages."
    )
    wrong_frames = silent = 0
    for i in range(CONSUMERS):
        if i not in stats:
            print(f"  consumer {i}: sent no report")
            silent += 1
            continue
        _, frames, wrong, p50, lapped, reads = stats[i]
        wrong_frames += wrong
        print(
            f"  consumer {i}: {frames} frames checked pixel by pixel, {wrong} wrong, "
            f"{lapped} overtaken while checking, latency p50 {p50 / 1000:.2f} ms"
        )
    problems = []
    if wrong_frames:
        problems.append(f"{wrong_frames} wrong frames")
    if silent:
        problems.append(f"{silent} consumers sent no report")
    print(
        "  every frame read was intact." if not problems else f"  PROBLEMS: {', '.join(problems)}",
        flush=True,
    )
    return len(problems)


# ---------------------------------------------------------------------------
# consumer


def same_pixels(a, b) -> bool:
    # Compared eight bytes at a time, which takes about two thirds of the time
    # of a comparison per byte and of the boolean image that one makes.
    return np.array_equal(a.reshape(-1).view(np.uint64), b.reshape(-1).view(np.uint64))


def consume(name: str, index: int) -> None:
    client = zelk_core.Client()
    deadline = time.monotonic() + 60
    while not client.open(name):
        if time.monotonic() > deadline:
            sys.exit(f"consumer {index}: no region {name}")
        time.sleep(0.01)
    frames = wrong = lapped = reads = 0
    # The copy and the image it should be, made once and rewritten per frame.
    image, expected = np.empty_like(BASE), np.empty_like(BASE)
    latencies = []
    last_id = 0
    start = time.monotonic()
    next_report = start + 1
    asked_slow = asked_fast = False

    p50 = 0.0

    def report(kind):
        nonlocal p50
        if latencies:  # else the last second's figure still stands
            p50 = statistics.median(latencies)
        data = struct.pack(STATS_FORMAT, index, frames, wrong, p50, lapped, reads)
        while not client.send_control(kind, data) and kind == BYE:
            time.sleep(0.001)

    while True:
        reads += 1
        # Every read verifies the whole frame; latest_frame_id() says more
        # cheaply whether there is a new one.
        if client.latest_frame_id() == last_id:
            time.sleep(0.0001)
            continue
        frame = client.get_latest_arrays()  # typed, read-only views
        if frame is None or frame["__metadata__"]["frame_id"] == last_id:
            continue
        frame_id = frame["__metadata__"]["frame_id"]
        # The views are live: copy the bytes out at once, then ask whether the
        # publisher may have come round to this slot while they were copied.
        # It starts rewriting the slot only after publishing SLOTS - 1 newer
        # frames, so below that the copy is the frame the call verified.
        pose = np.asarray(frame["pose"]["data"])[0].copy()
        np.copyto(image, np.asarray(frame["image"]["data"]).reshape(BASE.shape))
        newest = client.get_header_info().get("frame_seq", 0)
        stopping = pose[6] == 1.0
        if newest - frame_id >= SLOTS - 1:
            lapped += 1
        elif same_pixels(image, np.add(BASE, np.uint8(int(pose[1]) % 256), out=expected)):
            frames += 1
            latencies.append((time.monotonic_ns() - pose[0]) / 1000)
        else:
            wrong += 1
        last_id = frame_id
        now = time.monotonic()
        if now >= next_report:
            report(STATS)
            latencies.clear()
            next_report += 1
        if index == CONSUMERS - 1 and not asked_slow and now - start > 3:
            asked_slow = client.send_control(RATE, struct.pack("<d", 60.0))
        if index == CONSUMERS - 1 and asked_slow and not asked_fast and now - start > 6:
            asked_fast = client.send_control(RATE, struct.pack("<d", 0.0))
        if stopping:
            break
    report(BYE)
    client.close()


# ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("role", nargs="?", choices=["publish", "consume"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("index", nargs="?", type=int)
    args = parser.parse_args()
    if args.role == "publish":
        return publish(args.name, args.seconds)
    if args.role == "consume":
        return consume(args.name, args.index)

    name = f"zelk_demo_{os.getpid()}"
    me = [sys.executable, os.path.abspath(__file__)]
    print(
        f"Streaming {HEIGHT}x{WIDTH} RGB frames through /{name} to {CONSUMERS} consumer "
        f"processes for {args.seconds:.0f} s.\n"
    )
    publisher = subprocess.Popen(
        me + ["--seconds", str(args.seconds), "publish", name], stdout=subprocess.PIPE, text=True
    )
    try:
        if publisher.stdout.readline().strip() != "ready":
            sys.exit("the publisher did not start")
        consumers = [subprocess.Popen(me + ["consume", name, str(i)]) for i in range(CONSUMERS)]
        for text in publisher.stdout:
            print(text, end="", flush=True)
        status = publisher.wait()
        for c in consumers:
            status |= c.wait(timeout=60)
        sys.exit(status)
    finally:
        for p in [publisher] + (consumers if "consumers" in dir() else []):
            if p.poll() is None:
                p.kill()
        try:
            os.unlink(f"/dev/shm/{name}")
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
