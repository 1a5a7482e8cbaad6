"""zelk-view: the page in a real headless Chromium against real publishers,
the token and host checks of its server, and the thumbnails' pixels."""

import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import numpy as np
import pytest
import simplejpeg
from zelk_tools.view import images
from zelk_tools.view.frames import FrameReader

import zelk_core
from conftest import remove_region

PROCS = os.path.join(os.path.dirname(__file__), "procs")
sys.path.insert(0, PROCS)
import image_publisher  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
WIDTH, HEIGHT = 160, 120  # thumbnails of this size are not downscaled


@pytest.fixture
def children():
    """Starts child processes (stdin a pipe, stdout read by line) and kills
    whichever still run when the test ends."""
    procs = []

    def start(*args):
        p = subprocess.Popen(
            [sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        procs.append(p)
        return p

    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=30)


def publish(children, name, rate=50):
    p = children(
        os.path.join(PROCS, "image_publisher.py"), name, str(rate), str(WIDTH), str(HEIGHT)
    )
    assert p.stdout.readline().strip() == "ready"
    return p


def serve(children, *args):
    """A viewer on a free port; returns (process, the address it printed)."""
    p = children("-m", "zelk_tools.view", "--port", "0", *args)
    url = p.stdout.readline().strip()
    assert url.startswith("http://"), url
    return p, url


@pytest.fixture(scope="module")
def browser():
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip("chromium is not installed (scripts/setup.sh installs it when run as root)")
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        b = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield b
        b.close()


@pytest.fixture
def page(browser):
    p = browser.new_page(viewport={"width": 1400, "height": 1100}, device_scale_factor=1)
    yield p
    p.close()


def thumbnail(page, stream_id):
    """The pixels the page shows for a stream's thumbnail, as RGB."""
    png_free = page.locator(f"#thumb-{stream_id}").screenshot(type="jpeg", quality=100)
    return simplejpeg.decode_jpeg(png_free, "RGB")


def centres(a):
    """The pixel at the centre of each quadrant: TL, TR, BL, BR."""
    h, w = a.shape[:2]
    return [a[y, x] for y in (h // 4, 3 * h // 4) for x in (w // 4, 3 * w // 4)]


QUADRANTS = np.array(image_publisher.QUADRANTS)
# stream id, encoding, the colour each quadrant must show
THUMBNAILS = [
    (1, "rgb8", QUADRANTS),
    (2, "bgr8", QUADRANTS),  # stored swapped, shown in true colour
    (3, "mono8", np.repeat(QUADRANTS[:, 1:2], 3, axis=1)),  # the green channel as grey
]


def cell_texts(page, table):
    return page.locator(f"{table} tbody tr").evaluate_all(
        "rows => rows.map(r => [...r.cells].map(c => c.textContent))"
    )


def test_page_shows_a_live_region(children, name, page, tmp_path):
    publish(children, name, rate=50)
    _, url = serve(children, name)  # without its "/", as the list shows it
    page.goto(url)
    page.wait_for_function("document.querySelectorAll('#thumbs img[src]').length == 4")
    page.wait_for_function("+document.getElementById('fps-now').textContent > 0", timeout=15000)
    page.screenshot(path=str(tmp_path / "view.png"), full_page=True)

    for stream_id, encoding, expected in THUMBNAILS:
        shown = thumbnail(page, stream_id)
        assert abs(shown.shape[0] - HEIGHT) <= 1 and abs(shown.shape[1] - WIDTH) <= 1, encoding
        got = np.array(centres(shown), int)
        assert np.abs(got - expected).max() <= 12, (encoding, got.tolist())
    depth = thumbnail(page, 4)[HEIGHT // 2, :, 0].astype(int)
    assert depth[2] <= 10 and depth[-3] >= 245 and np.all(np.diff(depth[2:-2:16]) >= 0)
    assert "1000 … 5000" in page.locator("#thumbs-4 figcaption").text_content()

    pose = page.locator("#values-of-5").text_content().split()
    assert pose[1:] == ["1.5", "-2"] and int(pose[0]) > 0
    assert 35 <= float(page.locator("#fps-now").text_content()) <= 65
    assert float(page.locator("#age-now").text_content()) <= 1.5

    streams = {r[1]: r for r in cell_texts(page, "#streams")}
    assert streams["rgb"][6:8] == [f"{HEIGHT}×{WIDTH}×3", "rgb8"]
    assert streams["depth"][2] == "uint16" and streams["depth"][6:8] == [
        f"{HEIGHT}×{WIDTH}",
        "mono16",
    ]
    assert streams["pose"][6:8] == ["", ""]
    listed = {r[0]: r for r in cell_texts(page, "#regions")}
    assert listed["/" + name][2] == "5" and listed["/" + name][5] == "alive"
    assert page.locator(f"#regions tr.chosen[data-name='/{name}']").count() == 1
    consumers = cell_texts(page, "#consumers")  # the viewer's own consumer
    assert len(consumers) == 1 and consumers[0][2] == "alive" and float(consumers[0][4]) < 3000
    assert page.locator("#waiting-now").text_content() == "0"
    assert page.locator("#chart-fps path").count() == 1

    page.close()  # the viewer lets its consumer go with the last page
    with zelk_core.Inspector() as ins:
        assert ins.open(name)
        deadline = time.monotonic() + 10
        while ins.get_header_info()["readers_connected"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert ins.get_header_info()["readers_connected"] == 0


def test_page_follows_a_dead_publisher_and_a_region_that_disappears(children, name, page):
    name += "<b>x"  # shown as text, never as markup
    try:
        dead_then_gone(children, name, page)
    finally:
        remove_region(name)


def dead_then_gone(children, name, page):
    pub = publish(children, name, rate=50)
    _, url = serve(children, "/" + name)
    page.goto(url)
    page.wait_for_selector("#thumb-1[src]")
    badge = page.locator("#publisher")
    assert badge.text_content() == "publisher alive"
    row = page.locator(f"#regions tr[data-name='/{name}'] td")
    assert row.nth(0).text_content() == "/" + name and page.locator("b").count() == 0

    os.kill(pub.pid, signal.SIGKILL)
    pub.wait(timeout=30)
    page.wait_for_function(
        "document.getElementById('publisher').textContent == 'publisher not alive'"
    )
    page.wait_for_function("r => r.textContent == 'not alive'", arg=row.nth(5).element_handle())
    page.wait_for_function("+document.getElementById('age-now').textContent >= 2")
    assert page.locator("#thumb-1[src]").count() == 1  # the last frame stays in view

    remove_region(name)
    page.wait_for_function("document.getElementById('publisher').textContent == 'gone'")
    assert "region gone" in page.locator("#region-error").text_content()
    page.wait_for_function(f"!document.querySelector(\"#regions tr[data-name='/{name}']\")")


def fetch(url, host=None):
    """The status of a GET, with the Host header forged when asked."""
    req = urllib.request.Request(url, headers={"Host": host} if host else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_server_refuses_requests_without_the_token_or_from_another_host(children):
    _, plain = serve(children)
    _, other_loopback = serve(children, "--host", "127.0.0.2")
    assert "token" not in plain and "token" not in other_loopback
    _, open_url = serve(children, "--host", "0.0.0.0")
    token = open_url.split("token=")[1]
    assert len(token) >= 32
    base = open_url.split("?")[0].replace("0.0.0.0", "127.0.0.1")
    cases = [
        (plain, None, 200),
        (plain, "evil.example:80", 400),  # a rebound name reaching the loopback viewer
        (other_loopback, None, 200),  # the loopback address it was asked to serve on
        (base, None, 403),
        (base + "?token=" + token[:-1], None, 403),
        (base + "?token=" + token + "x", None, 403),
        (base + "events?region=x&token=wrong", None, 403),
        (base + "?token=" + token, None, 200),
    ]
    for url, host, status in cases:
        assert fetch(url, host) == status, (url, host)


IMAGE = np.arange(12, dtype=np.uint8).reshape(3, 4)


@pytest.mark.parametrize(
    "stream, array, expect",
    [
        ({"encoding": "mono8", "shape": (3, 4)}, IMAGE, IMAGE),
        ({"encoding": "mono8", "shape": (3, 4, 1)}, IMAGE[:, :, None], IMAGE),
        ({"encoding": "mono8", "shape": (3, 4)}, IMAGE.ravel()[:10], None),  # typed flat: short
        ({"encoding": "mono16", "shape": (3, 4)}, IMAGE, None),  # not the encoding's dtype
        ({"encoding": "rgb8", "shape": (3, 4)}, IMAGE, None),  # channels the encoding lacks
        ({"encoding": "yuv422", "shape": (3, 4)}, IMAGE, None),  # an encoding not shown
        ({"shape": (3, 4)}, IMAGE, None),  # a shape without an encoding
    ],
)
def test_pixels_only_of_records_that_are_the_declared_image(stream, array, expect):
    got = images.pixels(stream, array, 320)
    assert got is None if expect is None else np.array_equal(got[:, :, 0], expect)


def test_wide_images_are_downscaled_to_the_thumbnail_width():
    wide = np.arange(1280 * 4, dtype=np.uint16).reshape(4, 1280)
    got = images.pixels({"encoding": "mono16", "shape": (4, 1280)}, wide, 320)
    assert got.shape == (1, 320, 1) and got[0, 1, 0] == 4


def test_depth_is_stretched_over_its_finite_range():
    depth = np.array([[np.nan, 1.0, 2.0, np.inf, 3.0]], np.float32)[:, :, None]
    jpeg, span = images.to_jpeg("32FC1", depth)
    assert span == [1.0, 3.0]
    shown = simplejpeg.decode_jpeg(jpeg, "GRAY")[0, :, 0].astype(int)
    assert abs(shown[1] - 0) <= 8 and abs(shown[4] - 255) <= 8


def test_frames_that_cannot_be_proven_whole_show_nothing(name):
    s = zelk_core.Server()
    assert s.create(name, frame_bytes_cap=1 << 16, streams=image_publisher.streams(8, 8))
    data = image_publisher.records(8, 8)

    def publish_one():
        f = s.begin_frame()
        for sid, a in data.items():
            assert s.append_buffer(f, sid, a, a.size)
        assert s.append_buffer(f, 5, np.array([1.0, 2.0]), 2)
        assert s.publish_frame(f, 0.0)

    reader = FrameReader("/" + name)
    try:
        publish_one()
        session = s.get_header_info()["session_id"]
        shown = reader.read(session)
        assert sorted(shown["streams"]) == ["1", "2", "3", "4", "5"]
        assert reader.read(session) is None  # nothing new
        publish_one()
        careless = zelk_core.Client()
        assert careless.open(name)
        careless.get_latest_frame()["gray"]["data"][0] ^= 0xFF  # writes into the slot
        assert reader.read(session) is None
        publish_one()
        assert reader.read(session)["streams"]["5"] == {"values": [1.0, 2.0]}
    finally:
        reader.close()
        s.destroy()
