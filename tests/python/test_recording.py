"""zelk-record, zelk-replay and the recording API, with real processes."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from google.protobuf import descriptor_pool, message_factory
from google.protobuf.descriptor_pb2 import FileDescriptorSet
from mcap.reader import make_reader
from mcap.writer import Writer
from zelk_tools import recording_format as fmt
from zelk_tools.recording import Recording, RecordingError

PROCS = os.path.join(os.path.dirname(__file__), "procs")
sys.path.insert(0, PROCS)
import recorded_publisher as pub  # noqa: E402

BIN = os.path.dirname(sys.executable)
RECORD, REPLAY = os.path.join(BIN, "zelk-record"), os.path.join(BIN, "zelk-replay")
FRAMES = 12


@pytest.fixture
def spawn():
    """Starts processes that end with the test, whatever its outcome."""
    children = []

    def start(*argv, **kw):
        p = subprocess.Popen(
            list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw
        )
        children.append(p)
        return p

    yield start
    for p in children:
        if p.poll() is None:
            p.kill()
        p.communicate()


def finish(p, timeout=60):
    out, err = p.communicate(timeout=timeout)
    return p.returncode, err


def publisher(spawn, name, frames=FRAMES, interval=0.02, height=24):
    return spawn(
        sys.executable,
        os.path.join(PROCS, "recorded_publisher.py"),
        name,
        str(frames),
        str(interval),
        str(height),
    )


def record_live(spawn, name, path, *options, **kw):
    return spawn(RECORD, name, path, "--wait", "30", *options, **kw)


def expected_records(i, height=24):
    """(name, bytes, elem_count) of frame i as the test publisher made it."""
    out = [
        (s["name"], pub.record_bytes(s, d, n, shape, i), n)
        for s, d, n, shape in pub.streams(height)
    ]
    return out + [(f"stream_{pub.UNLISTED}", pub.unlisted_bytes(i), 7)]


def as_records(frame):
    return [(s["name"], bytes(d), n) for s, d, n in frame.records]


def frame_index(frame):
    return round((frame.meta["sim_time"] - 0) * 7)  # sim_time(i) = i / 7 + 1e-9 i


@pytest.mark.parametrize("compression", ["none", "zstd", "lz4"])
def test_record_replay_record_is_byte_identical(spawn, region_name, tmp_path, compression):
    live, again = region_name(), region_name()
    first, second = str(tmp_path / "first.mcap"), str(tmp_path / "second.mcap")
    rec = record_live(spawn, live, first, "--frames", str(FRAMES), "--compression", compression)
    publisher(spawn, live)
    rc, err = finish(rec)
    assert rc == 0 and "dropped 0" in err, err

    rec2 = record_live(spawn, again, second, "--frames", str(FRAMES))
    replay = spawn(REPLAY, first, again, "--wait-for-consumers", "1")
    assert finish(rec2)[0] == 0 and finish(replay)[0] == 0

    a, b = Recording(first), Recording(second)
    assert a.streams == b.streams and a.cut_at is b.cut_at is None
    assert {k: v for k, v in a.region.items() if k != "name"} == {
        k: v for k, v in b.region.items() if k != "name"
    }
    fa, fb = list(a.recorded_frames()), list(b.recorded_frames())
    assert len(fa) == len(fb) == FRAMES
    for i, (x, y) in enumerate(zip(fa, fb)):
        assert x.meta["sim_time"] == y.meta["sim_time"] == pub.sim_time(i)
        assert as_records(x) == as_records(y) == expected_records(i)
        keep = ("payload_bytes", "tlv_count")
        assert [x.meta[k] for k in keep] == [y.meta[k] for k in keep]
        assert y.meta["frame_id"] == i + 1  # the replay's own ids


def test_frames_come_typed_as_reads_return_them(spawn, region_name, tmp_path):
    name, path = region_name(), str(tmp_path / "r.mcap")
    rec = record_live(spawn, name, path, "--frames", "2")
    publisher(spawn, name, frames=2)
    assert finish(rec)[0] == 0
    frames = list(Recording(path).frames())
    assert len(frames) == 2
    for i, frame in enumerate(frames):
        assert list(frame["__metadata__"]) == ["frame_id", "sim_time", "payload_bytes", "tlv_count"]
        for s, dtype, count, shape in pub.streams():
            entry = frame[s["name"]]
            view = entry["data"]
            assert (entry["elem_count"], view.shape, view.readonly) == (count, shape, True)
            raw = pub.record_bytes(s, dtype, count, shape, i)
            assert entry["bytes"] == len(raw)
            stride = s.get("row_stride")
            strides = None if stride is None else (stride, *np.empty(shape, dtype).strides[1:])
            want = np.ndarray(shape, dtype, buffer=raw, strides=strides)
            assert np.asarray(view).tobytes() == want.tobytes()
        unlisted = frame[f"stream_{pub.UNLISTED}"]["data"]
        assert (unlisted.format, bytes(unlisted)) == ("B", pub.unlisted_bytes(i))
    flat = next(Recording(path).frames(typed=False))
    assert flat["image_rgb8"]["data"].shape == (24 * 48 * 3,)


def raw_image_class(schema):
    files = FileDescriptorSet.FromString(schema.data)
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(schema.name))


def test_raw_image_channels_decode_to_the_pixels(spawn, region_name, tmp_path):
    name, path = region_name(), str(tmp_path / "r.mcap")
    rec = record_live(spawn, name, path, "--frames", "3")
    publisher(spawn, name, frames=3)
    assert finish(rec)[0] == 0
    images = {s["name"]: (s, d, shape) for s, d, _, shape in pub.streams() if "encoding" in s}
    seen = []
    with open(path, "rb") as f:
        reader = make_reader(f)
        for schema, channel, message in reader.iter_messages():
            if schema.name != "foxglove.RawImage":
                continue
            image = raw_image_class(schema).FromString(message.data)
            s, dtype, shape = images[channel.topic.removesuffix("/image")]
            i = len([t for t in seen if t == channel.topic])
            seen.append(channel.topic)
            assert (image.height, image.width, image.encoding) == (*shape[:2], s["encoding"])
            item = np.dtype(dtype).itemsize
            step = s.get("row_stride", int(np.prod(shape[1:])) * item)
            assert image.step == step and image.frame_id == s["name"]
            raw = pub.record_bytes(s, dtype, 0, shape, i)
            rows = np.frombuffer(image.data, np.uint8).reshape(shape[0], step)
            pixels = rows[:, : int(np.prod(shape[1:])) * item].copy().view(dtype).reshape(shape)
            want = np.frombuffer(raw, np.uint8).reshape(shape[0], step)
            assert (rows == want).all() and pixels.shape == shape
        summary = reader.get_summary()
    assert sorted(set(seen)) == sorted(n + "/image" for n in images) and len(seen) == 12
    assert summary.statistics.message_count == 3 * (len(pub.streams()) + 1) + len(seen)


def gathered(path):
    return [(f.meta["frame_id"], f.meta["sim_time"]) for f in Recording(path).recorded_frames()]


@pytest.mark.parametrize(
    "options,frames",
    [(["--rate", "2"], FRAMES), (["--start", "0.3"], None), (["--loop"], 2 * FRAMES)],
    ids=["rate", "start", "loop"],
)
def test_replay_options(spawn, region_name, tmp_path, options, frames):
    live, again = region_name(), region_name()
    first, second = str(tmp_path / "first.mcap"), str(tmp_path / "second.mcap")
    rec = record_live(spawn, live, first, "--frames", str(FRAMES))
    publisher(spawn, live, interval=0.05)
    assert finish(rec)[0] == 0
    limit = ["--frames", str(frames)] if frames else ["--duration", "3"]
    rec2 = record_live(spawn, again, second, *limit)
    replay = spawn(REPLAY, first, again, "--wait-for-consumers", "1", *options)
    assert finish(rec2)[0] == 0
    if "--loop" in options:
        # A replay without --loop ends by itself; a signal could then meet
        # its interpreter's exit, whose signal handlers are the default ones.
        replay.send_signal(signal.SIGTERM)
    assert finish(replay)[0] == 0
    original = [f for f in Recording(first).recorded_frames()]
    copy = [f for f in Recording(second).recorded_frames()]
    sims = [f.meta["sim_time"] for f in original]
    got = [f.meta["sim_time"] for f in copy]
    span = lambda fs: (fs[-1].log_time - fs[0].log_time) / 1e9  # noqa: E731
    if options[0] == "--rate":
        assert got == sims and span(copy) < 0.8 * span(original)
    elif options[0] == "--start":  # the frames of the first 0.3 s are left out
        assert 0 < len(got) < FRAMES and got == sims[-len(got) :]
        assert (original[-len(got)].log_time - original[0].log_time) / 1e9 >= 0.3
    else:
        assert got == sims + sims


def test_a_recorder_killed_leaves_a_file_readable_to_its_last_chunk(spawn, region_name, tmp_path):
    name, path = region_name(), str(tmp_path / "killed.mcap")
    chunk = 100_000
    rec = record_live(spawn, name, path, "--chunk-size", str(chunk))
    publisher(spawn, name, frames=0, interval=0.005, height=120)
    deadline = time.monotonic() + 60
    while (
        not os.path.exists(path) or os.path.getsize(path) < 3 << 20
    ) and time.monotonic() < deadline:
        time.sleep(0.05)
    rec.send_signal(signal.SIGKILL)
    finish(rec)
    size = os.path.getsize(path)
    r = Recording(path)
    frames = list(r.recorded_frames())
    assert r.cut_at is not None and size - r.cut_at < 2 * chunk + (1 << 20)
    assert len(frames) >= 10
    for f in frames:
        assert as_records(f) == expected_records(frame_index(f), height=120)
    replay = subprocess.run(
        [REPLAY, path, region_name(), "--as-fast-as-possible"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert replay.returncode == 0 and f"cut short at offset {r.cut_at}" in replay.stderr
    info = subprocess.run([RECORD, "--info", path], capture_output=True, text=True, timeout=60)
    assert f"frames {len(frames)} " in info.stdout and f"offset {r.cut_at}" in info.stdout


def test_frames_the_recorder_could_not_keep_are_counted(spawn, region_name, tmp_path):
    name, path = region_name(), str(tmp_path / "r.mcap")
    rec = record_live(spawn, name, path)
    publisher(spawn, name, frames=0, interval=0.005)
    deadline = time.monotonic() + 60
    while (
        not os.path.exists(path) or os.path.getsize(path) < 1 << 16
    ) and time.monotonic() < deadline:
        time.sleep(0.02)
    rec.send_signal(signal.SIGSTOP)  # falls behind: the publisher goes on
    time.sleep(0.5)
    rec.send_signal(signal.SIGCONT)
    time.sleep(0.3)
    rec.send_signal(signal.SIGTERM)
    rc, err = finish(rec)
    assert rc == 0, err
    dropped = int(err.strip().splitlines()[-1].split("dropped ")[1])
    ids = [fid for fid, _ in gathered(path)]
    assert Recording(path).cut_at is None  # SIGTERM lets it finish the file
    assert ids == sorted(ids) and dropped == sum(b - a - 1 for a, b in zip(ids, ids[1:])) > 0


def test_files_keep_the_umask_and_are_overwritten_only_with_force(spawn, region_name, tmp_path):
    name, path = region_name(), str(tmp_path / "r.mcap")
    with open(path, "wb") as f:
        f.write(b"keep me")
    refused = subprocess.run([RECORD, name, path, "--wait", "0"], capture_output=True, text=True)
    assert refused.returncode == 1 and "exists (--force overwrites it)" in refused.stderr
    assert open(path, "rb").read() == b"keep me"
    # Created with the umask; overwritten in place (keeping its mode) with --force.
    for umask, mode, force in [(0o027, 0o640, False), (0o002, 0o640, True), (0o002, 0o664, False)]:
        if not force:
            os.unlink(path)
        name = region_name()
        rec = record_live(spawn, name, path, "--frames", "2", *(["--force"] * force), umask=umask)
        publisher(spawn, name, frames=2)
        assert finish(rec)[0] == 0
        assert os.stat(path).st_mode & 0o777 == mode and len(gathered(path)) == 2


def test_streams_to_keep_and_the_summary(spawn, region_name, tmp_path):
    name, path = region_name(), str(tmp_path / "r.mcap")
    rec = record_live(spawn, name, path, "--frames", "3", "--streams", "image_rgb8,s101")
    publisher(spawn, name, frames=3)
    assert finish(rec)[0] == 0
    r = Recording(path)
    assert [s["name"] for s in r.streams] == ["s101", "image_rgb8"]
    assert all(list(f) == ["__metadata__", "s101", "image_rgb8"] for f in r.frames())
    info = subprocess.run([RECORD, "--info", path], capture_output=True, text=True, timeout=60)
    assert info.returncode == 0, info.stderr
    lines = info.stdout.splitlines()
    assert lines[0].startswith(f"recording of /{name}: slots 4, frame_bytes_cap 4194304")
    assert lines[1].startswith("frames 3  duration ") and lines[2] == "streams: 2"
    assert lines[4] == "  image_rgb8  id 2001  uint8 x1 vector  3 records  shape (24, 48, 3) rgb8"


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A finished recording of FRAMES frames in small chunks, and its chunks'
    (offset, length)."""
    path = str(tmp_path_factory.mktemp("rec") / "good.mcap")
    from conftest import remove_region, unique_region_name

    name = unique_region_name("rec")
    rec = subprocess.Popen(
        [
            RECORD,
            name,
            path,
            "--wait",
            "30",
            "--frames",
            str(FRAMES),
            "--chunk-size",
            "20000",
            "--quiet",
        ]
    )
    pub_proc = subprocess.Popen(
        [sys.executable, os.path.join(PROCS, "recorded_publisher.py"), name, str(FRAMES), "0.02"]
    )
    try:
        assert rec.wait(timeout=60) == 0
    finally:
        for p in (rec, pub_proc):
            p.kill()
            p.wait()
        remove_region(name)
    with open(path, "rb") as f:
        chunks = [
            (c.chunk_start_offset, c.chunk_length)
            for c in make_reader(f).get_summary().chunk_indexes
        ]
    assert len(chunks) >= 4
    return path, chunks


def damaged_copy(tmp_path, good, change):
    data = bytearray(open(good, "rb").read())
    data = change(data)
    path = str(tmp_path / "bad.mcap")
    with open(path, "wb") as f:
        f.write(data)
    return path


def poke(at, raw):
    def change(data):
        data[at : at + len(raw)] = raw
        return data

    return change


# How each file is damaged, from the chunks of the good one, and the offset
# that the error must name: "cut" ones are read up to there.
DAMAGES = [
    ("not_mcap", lambda c: lambda d: bytearray(b"plain text, no recording" * 3), "damaged", 0),
    ("empty", lambda c: lambda d: bytearray(), "damaged", 0),
    ("chunk_byte_flipped", lambda c: poke(c[-2][0] + c[-2][1] - 5, b"\xff\xfe"), "damaged", -2),
    (
        "chunk_length_huge",
        lambda c: poke(c[-2][0] + 1, (1 << 62).to_bytes(8, "little")),
        "damaged",
        -2,
    ),
    (
        "chunk_claims_a_terabyte",
        lambda c: poke(c[-2][0] + 25, (1 << 40).to_bytes(8, "little")),
        "damaged",
        -2,
    ),
    ("chunk_compression_long", lambda c: poke(c[-2][0] + 37, b"\xf0\xff\xff\x00"), "damaged", -2),
    ("truncated_in_a_chunk", lambda c: lambda d: d[: c[-2][0] + 100], "cut", -2),
    ("truncated_after_a_chunk", lambda c: lambda d: d[: c[-2][0]], "cut", -2),
]


@pytest.mark.parametrize("damage,change,kind,chunk", DAMAGES, ids=[d[0] for d in DAMAGES])
def test_damaged_files_stop_replay_with_the_offset(
    recorded, tmp_path, region_name, damage, change, kind, chunk
):
    good, chunks = recorded
    path = damaged_copy(tmp_path, good, change(chunks))
    offset = 0 if chunk == 0 else chunks[chunk][0]
    r = subprocess.run(
        [REPLAY, path, region_name(), "--as-fast-as-possible"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    info = subprocess.run([RECORD, "--info", path], capture_output=True, text=True, timeout=60)
    assert "Traceback" not in r.stderr + info.stderr
    if kind == "cut":
        assert info.returncode == 0 and f"cut short at offset {offset}" in info.stdout
        assert r.returncode == 0 and f"cut short at offset {offset}" in r.stderr, r.stderr
        rec = Recording(path)
        kept = list(rec.recorded_frames())
        assert rec.cut_at == offset and 0 < len(kept) < FRAMES
        assert all(as_records(f) == expected_records(frame_index(f)) for f in kept)
    else:
        assert r.returncode == 1 and f"damaged at offset {offset}:" in r.stderr, r.stderr
        assert info.returncode == 1 and f"damaged at offset {offset}:" in info.stderr
        with pytest.raises(RecordingError) as e:
            list(Recording(path).recorded_frames())
        assert e.value.offset == offset


GOOD_SCHEMA = fmt.stream_schema(
    dict(id=1, name="s", dtype_code=3, components=1, bytes_per_elem=1, layout="scalar")
)
HEAD = fmt.HEAD.pack(1, 0.5, 3, 0, 48, 1, 0, 1)


def crafted(path, schema_data, message=HEAD + b"abc", region=True):
    """A recording written by hand: one stream channel with `schema_data`,
    and one message."""
    with open(path, "wb") as f:
        w = Writer(f, compression=__import__("mcap.writer").writer.CompressionType.NONE)
        w.start()
        if region:
            w.add_metadata(
                fmt.REGION_METADATA,
                fmt.region_metadata(
                    "x", dict(slots=3, reader_slots=4, frame_bytes_cap=4096, control_per_reader=0)
                ),
            )
        schema = w.register_schema(fmt.SCHEMA_NAME, fmt.ENCODING, schema_data)
        channel = w.register_channel("s", fmt.ENCODING, schema)
        if message is not None:
            w.add_message(channel, 1, message, 1, 0)
        w.finish()
    return path


@pytest.mark.parametrize(
    "schema,message,words",
    [
        (b"{not json", HEAD, "Expecting property name"),
        (b'{"name": "s", "id": -1}', HEAD, "id is not a 32-bit"),
        (
            b'{"name": "s", "id": 1, "dtype_code": 3, "components": 1, "layout_code": 0, '
            b'"bytes_per_elem": 1, "extra": "zz"}',
            HEAD,
            "non-hexadecimal",
        ),
        (b"[]", HEAD, "has no name"),
        (GOOD_SCHEMA, b"\x01\x02", "shorter than its head"),
        (
            GOOD_SCHEMA,
            fmt.HEAD.pack(1, 0.5, 3, fmt.FLAG_DATA_IN_IMAGE, 48, 1, 0, 1),
            "no image before it",
        ),
    ],
)
def test_hostile_contents_are_named(tmp_path, schema, message, words):
    path = crafted(str(tmp_path / "h.mcap"), schema, message)
    with pytest.raises(RecordingError, match=words):
        Recording(path)
        list(Recording(path).recorded_frames())


def test_a_crafted_recording_replays(tmp_path, region_name):
    path = crafted(str(tmp_path / "ok.mcap"), GOOD_SCHEMA, HEAD + b"abc")
    frames = list(Recording(path).frames())
    assert frames[0]["__metadata__"] == dict(
        frame_id=1, sim_time=0.5, payload_bytes=48, tlv_count=1
    )
    assert bytes(frames[0]["s"]["data"]) == b"abc" and frames[0]["s"]["data"].shape == (3,)
    no_region = crafted(str(tmp_path / "nr.mcap"), GOOD_SCHEMA, HEAD + b"abc", region=False)
    with pytest.raises(RecordingError, match="no region metadata"):
        Recording(no_region)
