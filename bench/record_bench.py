"""zelk-record against the disk it writes to, measured in the same run:

  - the recorder's sustained rate for 1280x720x3 rgb8 frames from a publisher
    that publishes as fast as it can (so a frame is always waiting), from its
    first frame to the file on disk (its final fsync included), with the frames
    it dropped and its CPU time;
  - `dd bs=4M conv=fdatasync` writing the same volume of random bytes (from a
    file in the page cache) to the same directory: the disk's own write rate
    (and the same of zeros, which a virtual disk may write faster);
  - the recorder at 30 Hz of those frames: every frame kept, none dropped.

The files go to $ZELK_BENCH_DIR (default /var/tmp), on a disk rather than a
tmpfs, and are removed afterwards.

    python bench/record_bench.py [--frames N] [--compression none,zstd]
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import zelk_core

HEIGHT, WIDTH = 720, 1280
FRAME_BYTES = HEIGHT * WIDTH * 3
BIN = os.path.dirname(sys.executable)


def publish(name, rate, frames):
    """The publisher (a child process): waits for the recorder to wait, then
    publishes `frames` images, at `rate` Hz (0: as fast as it can)."""
    stream = dict(
        id=1,
        name="image",
        dtype_code=zelk_core.DT_U8,
        components=3,
        bytes_per_elem=3,
        layout_code=zelk_core.LAYOUT_AOS_VECTOR,
        shape=(HEIGHT, WIDTH, 3),
        encoding="rgb8",
    )
    server = zelk_core.Server()
    assert server.create(name, slots=4, frame_bytes_cap=FRAME_BYTES + 64, streams=[stream])
    inspector = zelk_core.Inspector()
    while not (inspector.open(name) and inspector.inspect()["waiting_consumers"] >= 1):
        time.sleep(0.005)
    images = [np.random.default_rng(i).integers(0, 256, FRAME_BYTES, np.uint8) for i in range(4)]
    start = time.monotonic()
    for i in range(frames):
        if rate:
            pause = start + i / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        f = server.begin_frame()
        server.append_buffer(f, 1, images[i % 4], HEIGHT * WIDTH)
        server.publish_frame(f, i / 30)
    time.sleep(1.0)
    server.unlink()


def record(directory, name, frames, rate, published, compression="none"):
    """Runs a publisher and zelk-record for `frames` frames; returns the
    recorder's figures."""
    path = os.path.join(directory, f"{name}.mcap")
    pub = subprocess.Popen([sys.executable, __file__, "--publish", name, str(rate), str(published)])
    rec = subprocess.Popen(
        [
            os.path.join(BIN, "zelk-record"),
            name,
            path,
            "--wait",
            "30",
            "--frames",
            str(frames),
            "--compression",
            compression,
        ],
        stderr=subprocess.PIPE,
        text=True,
    )
    samples = []  # (wall time, CPU seconds of the recorder so far)
    while True:
        pid, status, usage = os.wait4(rec.pid, os.WNOHANG)
        if pid:
            break
        samples.append((time.time(), cpu_seconds(rec.pid)))
        time.sleep(0.05)
    ended = time.time()
    total_cpu = usage.ru_utime + usage.ru_stime
    err = rec.stderr.read()
    rec.returncode = os.waitstatus_to_exitcode(status)
    pub.kill()
    pub.wait()
    with contextlib.suppress(FileNotFoundError):
        os.unlink(f"/dev/shm/{name}")  # the killed publisher leaves its region
    assert rec.returncode == 0, err
    from zelk_tools.recording import Recording

    times = [f.log_time for f in Recording(path).recorded_frames()]
    seconds = ended - times[0] / 1e9
    # The CPU time from the first frame on, without the start-up's.
    before = [cpu for t, cpu in samples if t <= times[0] / 1e9] or [0.0]
    size = os.path.getsize(path)
    dropped = int(re.findall(r"dropped (\d+)", err)[-1])
    os.unlink(path)
    return dict(
        frames=len(times),
        seconds=seconds,
        bytes=size,
        dropped=dropped,
        cpu=(total_cpu - before[-1]) / seconds,
    )


def cpu_seconds(pid):
    """User and system time of a running process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def dd(directory, size, source):
    """dd's rate writing `size` bytes from `source` with conv=fdatasync."""
    path = os.path.join(directory, "dd.bin")
    count = max(1, size // (4 << 20))
    start = time.monotonic()
    subprocess.run(
        ["dd", f"if={source}", f"of={path}", "bs=4M", f"count={count}", "conv=fdatasync"],
        check=True,
        capture_output=True,
    )
    seconds = time.monotonic() - start
    os.unlink(path)
    return count * (4 << 20) / seconds


def random_source(directory, size):
    """A file of random bytes to copy: this virtual disk writes zeros faster
    than data, so /dev/zero alone overstates its rate."""
    path = os.path.join(directory, "random.bin")
    with open(path, "wb") as f:
        for _ in range(0, size, 4 << 20):
            f.write(os.urandom(4 << 20))
    return path


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--publish", nargs=3)
    p.add_argument("--frames", type=int, default=200)
    p.add_argument("--compression", default="none")
    args = p.parse_args()
    if args.publish:
        name, rate, frames = args.publish
        return publish(name, float(rate), int(frames))
    base = os.environ.get("ZELK_BENCH_DIR", "/var/tmp")
    directory = tempfile.mkdtemp(prefix="zelk-record-bench-", dir=base)
    tag = f"zelk_record_bench_{os.getpid()}"
    try:
        for compression in args.compression.split(","):
            r = record(
                directory, f"{tag}_{compression}", args.frames, 0, 100 * args.frames, compression
            )
            source = random_source(directory, r["bytes"] + (4 << 20))
            disk, zeros = dd(directory, r["bytes"], source), dd(directory, r["bytes"], "/dev/zero")
            os.unlink(source)
            rate = r["bytes"] / r["seconds"]
            print(
                f"record {WIDTH}x{HEIGHT}x3 rgb8, flat out, {compression}: recorder "
                f"{rate / 1e6:.0f} MB/s ({r['frames'] / r['seconds']:.0f} frames/s, "
                f"{r['dropped']} dropped, CPU {r['cpu']:.2f} cores); dd conv=fdatasync "
                f"{disk / 1e6:.0f} MB/s (of zeros {zeros / 1e6:.0f}); recorder/dd {rate / disk:.2f}"
            )
        r = record(directory, f"{tag}_30hz", 150, 30, 150)
        print(
            f"record {WIDTH}x{HEIGHT}x3 rgb8 at 30 Hz: {r['frames']} of 150 frames kept, "
            f"{r['dropped']} dropped, CPU {r['cpu']:.2f} cores"
        )
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
