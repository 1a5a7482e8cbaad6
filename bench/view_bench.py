"""The CPU time zelk-view spends while a page is open on a 200 Hz stream of
1280x720 rgb8 images, beside what the publisher of that stream and the
native monitor (zelk-inspect --watch) spend over the same seconds.

Rows: the viewer with no page open (it lists and samples only), the viewer
with one page open in headless Chromium (it also reads 4 thumbnails a
second), and the peers.  CPU is user + system time over the window, as a
percentage of one core.  Run without arguments; it starts its processes
itself.  With chromium missing, the row with a page says so and is left out."""

import os
import shutil
import subprocess
import sys
import sysconfig
import threading
import time
import uuid

import numpy as np
import psutil

import zelk_core

WIDTH, HEIGHT, RATE = 1280, 720, 200
WARMUP, WINDOW = 3.0, 10.0
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def publish(name: str) -> None:
    """The publisher role: 200 frames a second until stdin closes."""
    image = np.random.default_rng(1).integers(0, 256, (HEIGHT, WIDTH, 3), np.uint8)
    stream = dict(
        id=1,
        name="camera",
        dtype_code=zelk_core.DT_U8,
        components=1,
        bytes_per_elem=1,
        shape=(HEIGHT, WIDTH, 3),
        encoding="rgb8",
    )
    s = zelk_core.Server()
    assert s.create(name, frame_bytes_cap=image.nbytes + 4096, streams=[stream]), s.last_error
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    print("ready", flush=True)
    start, n = time.monotonic(), 0
    while not stop.is_set():
        n += 1
        f = s.begin_frame()
        s.append_buffer(f, 1, image, image.size)
        s.publish_frame(f, n / RATE)
        delay = start + n / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    s.destroy()


def cpu_percent(procs: dict, seconds: float) -> dict:
    """Each process's CPU time over the next `seconds`, in % of one core."""
    handles = {k: psutil.Process(p.pid) for k, p in procs.items()}

    def total(h):
        t = h.cpu_times()
        return t.user + t.system + t.children_user + t.children_system

    before = {k: total(h) for k, h in handles.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    return {k: 100 * (total(h) - before[k]) / elapsed for k, h in handles.items()}


def frames_per_second(name: str, seconds: float) -> float:
    with zelk_core.Inspector() as ins:
        assert ins.open(name)
        a = ins.get_header_info()["frame_seq"]
        time.sleep(seconds)
        return (ins.get_header_info()["frame_seq"] - a) / seconds


def start(*args, stdout=subprocess.PIPE):
    return subprocess.Popen(list(args), stdin=subprocess.PIPE, stdout=stdout, text=True)


def with_page(url: str, procs: dict) -> dict:
    """The CPU of each process while one headless Chromium page is open on url."""
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            page = browser.new_page()
            page.goto(url)
            page.wait_for_selector("#thumb-1[src]", timeout=30000)
            time.sleep(WARMUP)
            return cpu_percent(procs, WINDOW)
        finally:
            browser.close()


def report(idle: dict, shown: dict | None, rate: float) -> None:
    row = "{:34s} {:6.1f} % of a core"
    print(row.format("viewer, no page open", idle["viewer"]))
    if shown is None:
        print("viewer, one page open: left out, chromium is not installed")
        shown = idle
    else:
        print(row.format("viewer, one page open", shown["viewer"]))
    print(
        row.format("publisher (peer)", shown["publisher"]),
        f" ({rate:.0f} frames/s of {WIDTH}x{HEIGHT} rgb8)",
    )
    print(row.format("zelk-inspect --watch (peer)", shown["zelk-inspect --watch"]))
    if shown["publisher"] > 0:
        print(f"viewer / publisher: {shown['viewer'] / shown['publisher']:.2f}")


def measure(name: str) -> None:
    procs = {}
    try:
        procs["publisher"] = start(sys.executable, __file__, "--publish", name)
        assert procs["publisher"].stdout.readline().strip() == "ready"
        procs["viewer"] = start(sys.executable, "-m", "zelk_tools.view", "--port", "0", name)
        url = procs["viewer"].stdout.readline().strip()
        inspect = os.path.join(sysconfig.get_path("scripts"), "zelk-inspect")
        procs["zelk-inspect --watch"] = start(
            inspect, "--watch", "--json", name, stdout=subprocess.DEVNULL
        )
        time.sleep(WARMUP)
        idle = cpu_percent(procs, WINDOW)
        rate = frames_per_second(name, 1.0)
        shown = with_page(url, procs) if os.access(CHROMIUM, os.X_OK) else None
        report(idle, shown, rate)
    finally:
        for p in procs.values():
            p.kill()
            p.wait()
        try:
            os.unlink("/dev/shm/" + name.lstrip("/"))
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--publish":
        publish(sys.argv[2])
    else:
        print(
            f"zelk-view CPU, {RATE} Hz {WIDTH}x{HEIGHT} rgb8, {WINDOW:.0f} s windows "
            "(noisy on a shared machine)"
        )
        measure(f"/zelk_view_bench_{os.getpid()}_{uuid.uuid4().hex[:8]}")
