"""zelk-inspect, the command-line monitor, run as a process of its own."""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import zelk_core
from conftest import default_signals, dir_record, poke, read_header, shm_path, write_directory_bytes

TOOL = os.path.join(os.path.dirname(sys.executable), "zelk-inspect")

STREAMS = [
    {"id": 1, "name": "image", "dtype_code": 3, "components": 3, "bytes_per_elem": 3},
    {
        "id": 2,
        "name": "pose",
        "dtype_code": 13,
        "components": 7,
        "bytes_per_elem": 56,
        "layout_code": 1,
    },
    {
        "id": 9,
        "name": "tag",
        "dtype_code": 7,
        "components": 1,
        "bytes_per_elem": 4,
        "extra": b"\x00\xfe\x10",
    },
]
# Code points that move the cursor or reorder text on a terminal.
STEERING = set(
    map(
        chr,
        [
            *range(0x80, 0xA0),
            *range(0x2028, 0x202F),
            *range(0x2066, 0x206A),
            0x200E,
            0x200F,
            0x061C,
        ],
    )
)
READER_KEYS = [
    "reader_id",
    "heartbeat",
    "last_frame_seen",
    "in_use",
    "alive",
    "heartbeat_age_ms",
    "lag",
    "waiting",
]


def run(*args, tool=TOOL, **kwargs):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=30, **kwargs)


@pytest.fixture
def live(name):
    """Three streams, two attached consumers, one frame read by the first only."""
    s = zelk_core.Server()
    assert s.create(name, streams=STREAMS)
    clients = [zelk_core.Client(), zelk_core.Client()]
    assert all(c.open(name) for c in clients)
    f = s.begin_frame()
    assert s.append_stream(f, 1, b"rgb", 1)
    assert s.publish_frame(f, 1.0)
    assert clients[0].get_latest_frame() is not None
    return s, clients


def test_json_is_the_inspect_report_with_held_entries_and_ages(name, live):
    s, _ = live
    t0 = time.monotonic_ns()
    assert s.append_stream(f := s.begin_frame(), 1, b"x" * 40, 40) and s.publish_frame(f, 2.0)
    t1 = time.monotonic_ns()
    i = zelk_core.Inspector()
    assert i.open(name)
    expected = i.inspect()
    before = time.monotonic_ns()
    r = run("--json", name)
    after = time.monotonic_ns()
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.count("\n") == 1
    got = json.loads(r.stdout)

    assert list(got) == list(expected) + ["readers_free", "latest_frame"]
    assert got["session_id"] == expected["session_id"] > 0
    assert got["streams"] == [
        dict(d, extra=d["extra"].hex()) if "extra" in d else d for d in expected["streams"]
    ]
    assert got["streams"][2]["extra"] == "00fe10" and "extra" not in got["streams"][0]
    # Only the held entries, each with its place in the table; the rest counted.
    held = [dict(slot=k, **e) for k, e in enumerate(expected["readers"]) if e["in_use"]]
    assert [{k: e[k] for k in ["slot", *READER_KEYS[:5]]} for e in got["readers"]] == held
    assert [e["slot"] for e in got["readers"]] == [0, 1] and got["readers_free"] == 14
    for e in got["readers"]:
        assert list(e) == ["slot", *READER_KEYS]
        low, high = (before - e["heartbeat"]) / 1e6, (after - e["heartbeat"]) / 1e6
        assert max(0, low - 0.001) <= e["heartbeat_age_ms"] <= high  # whole microseconds
        assert e["lag"] == got["frame_seq"] - e["last_frame_seen"] and e["alive"] is True
    assert [e["lag"] for e in got["readers"]] == [1, 2]
    assert got["waiting_consumers"] == 0 and not any(e["waiting"] for e in got["readers"])
    latest = got["latest_frame"]
    assert (latest["frame_id"], latest["payload_bytes"]) == (2, 64)  # align16(24 + 40)
    assert (before - t1) / 1e6 - 0.001 <= latest["age_ms"] <= (after - t0) / 1e6


def test_no_frame_yet_and_a_dead_consumer(name):
    s = zelk_core.Server()
    assert s.create(name)
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            f"import zelk_core; c = zelk_core.Client(); c.open({name!r}); "
            "print(flush=True); input()",
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        child.stdout.readline()
        alive = json.loads(run("--json", name).stdout)
        child.kill()
        child.wait()
        dead = json.loads(run("--json", name).stdout)
        text = run(name).stdout
    finally:
        child.kill()
        child.communicate()
    assert alive["latest_frame"] is None and "latest_frame_age_ms  -\n" in text
    assert [e["alive"] for e in alive["readers"]] == [True]
    # Known dead before the publisher frees it, in both views.
    assert [e["alive"] for e in dead["readers"]] == [False] and dead["readers_free"] == 15
    assert "readers held: 1 of 16 entries, 15 free\n" in text
    assert text.splitlines()[-1].split()[2] == "no"
    s.poll_control()
    assert json.loads(run("--json", name).stdout)["readers"] == []


def test_text_report_after_the_publisher_let_go(name, live):
    s, _ = live
    h = s.get_header_info()
    s.destroy()  # the name stays, and so does everything in the region
    i = zelk_core.Inspector()
    assert i.open(name)
    ids = [e["reader_id"] for e in i.get_readers_info()[:2]]

    r = run(name)
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    fields = {ln.split()[0]: ln.split()[1] for ln in lines[:11]}
    assert fields == {
        "region": "/" + name,
        "session_id": f"0x{h['session_id']:016x}",
        "version": "2.0",
        "slots": "3",
        "frame_bytes_cap": "65536",
        "reader_slots": "16",
        "control_per_reader": "4096",
        "frame_seq": "1",
        "readers_connected": "2",
        "waiting_consumers": "0",
        "static_gen": "1",
    }
    assert len({ln.index(ln.split()[1]) for ln in lines[:11]}) == 1  # one value column

    def table(title):
        start = next(k for k, ln in enumerate(lines) if ln.startswith(title)) + 1
        rows = lines[start : lines.index("", start) if "" in lines[start:] else None]
        assert len({len(row) for row in rows[1:]}) == 1  # right-aligned last column
        return [row.split() for row in rows]

    assert table("streams: 3") == [
        ["id", "name", "dtype", "components", "layout", "bytes_per_elem", "extra"],
        ["1", "image", "uint8", "3", "scalar", "3", "0"],
        ["2", "pose", "float64", "7", "vector", "56", "0"],
        ["9", "tag", "uint32", "1", "scalar", "4", "3"],
    ]
    held = table("readers held: 2 of 16 entries")
    assert held[0] == [
        "slot",
        "reader_id",
        "alive",
        "heartbeat_age_ms",
        "last_frame_seen",
        "lag",
        "waiting",
    ]
    assert [row[:3] + row[4:] for row in held[1:]] == [
        ["0", f"0x{ids[0]:016x}", "yes", "1", "0", "no"],
        ["1", f"0x{ids[1]:016x}", "yes", "0", "1", "no"],
    ]
    assert all(float(row[3]) >= 0 for row in held[1:])


@pytest.mark.parametrize(
    "raw,in_json,in_text",
    [
        (b'q"b\\s\t\n\x01\x7f', 'q"b\\s\t\n\x01\x7f', 'q"b\\s\\x09\\x0a\\x01\\x7f'),
        ("café € 🙂".encode(), "café € 🙂", "café € 🙂"),
        (b"\xc3", "\ufffd", "\ufffd"),
        (b"a\xe2\x82b", "a\ufffd\ufffdb", "a\ufffd\ufffdb"),
        (b"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", "\ufffd" * 9, "\ufffd" * 9),
        # C1 controls and bidirectional marks, overrides and isolates
        ("a\x85\x9bb\x80\x9f".encode(), "a\x85\x9bb\x80\x9f", "a\\u0085\\u009bb\\u0080\\u009f"),
        (
            "x\u202ey\u202a\u2066z\u2069\u200e\u200f\u061c".encode(),
            "x\u202ey\u202a\u2066z\u2069\u200e\u200f\u061c",
            "x\\u202ey\\u202a\\u2066z\\u2069\\u200e\\u200f\\u061c",
        ),
        ("l\u2028p\u2029".encode(), "l\u2028p\u2029", "l\\u2028p\\u2029"),
        (
            "\u00a0\u2065\u206a\u202f".encode(),
            "\u00a0\u2065\u206a\u202f",
            "\u00a0\u2065\u206a\u202f",
        ),
    ],
)
def test_stream_names(name, raw, in_json, in_text):
    # Written into the directory as another writer of the format would: the
    # module itself refuses to create a name that is not UTF-8.
    assert zelk_core.Server().create(name, streams=[STREAMS[0]])
    write_directory_bytes(name, dir_record(sid=1, dtype=3, comps=3, bpe=3, name=raw))
    r = run("--json", name)
    assert r.returncode == 0 and json.loads(r.stdout)["streams"][0]["name"] == in_json
    assert not any(c in STEERING for c in r.stdout)  # escaped, never raw
    r = run(name)
    assert r.returncode == 0
    row = next(ln for ln in r.stdout.splitlines() if ln.startswith("   1  "))
    assert row.startswith(f"   1  {in_text}  ") and row.split()[-5:] == [
        "uint8",
        "3",
        "scalar",
        "3",
        "0",
    ]


def test_a_forged_reader_table_is_cut_and_said_so(name):
    assert zelk_core.Server().create(name)
    poke(name, 0x4C, "I", 0xFFFFFFFF)  # reader_slots
    got = json.loads(run("--json", name).stdout)
    assert (got["readers"], got["readers_free"], got["readers_cut"]) == ([], 16, True)
    assert list(got).index("readers_cut") == list(got).index("readers") + 1
    text = run(name).stdout
    assert (
        "readers held: 0 of 16 entries, 16 free (list cut: the header declares 4294967295, "
        "more than the region holds)\n"
    ) in text


def declared(name):
    h = read_header(name)
    return h["frames_offset"] + h["slots"] * h["slot_stride"]


def created(name, offset=None, fmt=None, value=None):
    assert zelk_core.Server().create(name)
    if offset is not None:
        poke(name, offset, fmt, value)


def as_other_user():
    if os.geteuid() == 0:
        os.setuid(65534)  # root would be let in whatever the mode


@pytest.fixture
def tool_for_anyone():
    """A copy of the tool that another user can run: the checkout may lie in
    a directory that only its owner can enter."""
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        tool = shutil.copy2(TOOL, os.path.join(folder, "zelk-inspect"))
        os.chmod(tool, 0o755)
        yield tool
    finally:
        shutil.rmtree(folder)


def missing(name):
    return f"no shared-memory region named /{name}"


def other_version(name):
    created(name, 0x0C, "I", 1)
    return f"/{name} is not a region of this format (version 2.0)"


def too_short(name):
    with open(shm_path(name), "wb") as f:
        f.write(b"\0" * 100)
    return f"/{name} is not a region of this format (version 2.0)"


def no_slots(name):
    created(name, 0x3C, "I", 0)
    return f"/{name} has an invalid geometry: no frame slots"


def oversized(name):
    created(name, 0x40, "I", 0xFFFFFFC0)
    return f"/{name} has an invalid geometry: its header declares {declared(name)} bytes"


def truncated(name):
    created(name)
    os.truncate(shm_path(name), 4096)
    return f"/{name} is shorter than its header declares: 4096 bytes, {declared(name)} declared"


def no_access(name):
    created(name)
    os.chmod(shm_path(name), 0)
    return f"cannot open /{name}: Permission denied"


@pytest.mark.parametrize(
    "case", [missing, other_version, too_short, no_slots, oversized, truncated, no_access]
)
def test_refusals(name, case, tool_for_anyone):
    message = case(name)
    other = as_other_user if case is no_access else None
    for args in ([name], ["/" + name], ["--json", "--watch", name]):
        r = run(*args, tool=tool_for_anyone, preexec_fn=other)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n"), args


@pytest.mark.parametrize(
    "args,status",
    [
        ([], 2),
        (["a", "b"], 2),
        (["--bogus", "a"], 2),
        (["a", "-x"], 2),
        (["-h"], 0),
        (["--json", "--help"], 0),
    ],
)
def test_arguments(args, status):
    r = run(*args)
    assert r.returncode == status
    usage, other = (r.stdout, r.stderr) if status == 0 else (r.stderr, r.stdout)
    assert "usage: zelk-inspect [--json] [--watch] NAME" in usage and other == ""


def test_a_name_after_double_dash_is_never_an_option():
    r = run("--", "-x")
    assert (r.returncode, r.stderr) == (1, "no shared-memory region named /-x\n")


def test_watch_until_interrupted(name):
    started = time.time()
    s = zelk_core.Server()
    assert s.create(name)
    watchers = {
        sig: subprocess.Popen(
            [TOOL, "--watch", *args, name],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            preexec_fn=default_signals,  # each is ended by a signal below
        )
        for sig, args in [(signal.SIGINT, ["--json"]), (signal.SIGTERM, [])]
    }
    for p in watchers.values():  # a first report: from now on the signals are waited for
        assert select.select([p.stdout], [], [], 10)[0]
    end = time.monotonic() + 2.3
    while time.monotonic() < end:
        assert s.publish_frame(s.begin_frame(), 0.0)
        time.sleep(0.005)
    outputs = {}
    for sig, p in watchers.items():
        p.send_signal(sig)
        outputs[sig], err = p.communicate(timeout=10)
        assert (p.returncode, err) == (0, "")

    reports = [json.loads(line) for line in outputs[signal.SIGINT].splitlines()]
    assert len(reports) >= 2
    for report in reports:
        assert list(report) == [
            "session_id",
            "static_gen",
            "frame_seq",
            "readers_connected",
            "streams",
            "readers",
            "waiting_consumers",
            "publisher_alive",
            "readers_free",
            "latest_frame",
            "frames_per_second",
            "timestamp",
        ]
        assert report["publisher_alive"] is True
        assert started - 1 <= report["timestamp"] <= time.time() + 1
    stamps = [r["timestamp"] for r in reports]
    assert stamps == sorted(stamps) and stamps[-1] - stamps[0] >= 0.9
    assert reports[0]["frames_per_second"] is None  # nothing to compare with yet
    assert all(r["frames_per_second"] > 0 for r in reports[1:])
    assert reports[-1]["frame_seq"] > reports[0]["frame_seq"]

    text = outputs[signal.SIGTERM]
    assert "\x1b" not in text  # no screen clearing into a pipe
    assert text.count("region ") >= 2 and re.search(r"\nframes_per_second +-\n", text)


def test_watch_redraws_in_place_on_a_terminal(name):
    s = zelk_core.Server()
    assert s.create(name)
    main, side = pty.openpty()
    p = subprocess.Popen(
        [TOOL, "--watch", name], stdout=side, stderr=side, preexec_fn=default_signals
    )
    os.close(side)
    out = b""
    try:
        end = time.monotonic() + 10
        while out.count(b"\x1b[J") < 2 and time.monotonic() < end:
            if select.select([main], [], [], 0.2)[0]:
                out += os.read(main, 65536)
    finally:
        p.terminate()
        p.wait(timeout=10)
        os.close(main)
    screens = out.split(b"\x1b[H")
    assert screens[0] == b"" and len(screens) >= 3
    for screen in screens[1:3]:
        # Each line erased after its text, what is left below erased at the end,
        # and never the whole screen cleared first.
        assert screen.endswith(b"\x1b[J") and b"\x1b[2J" not in screen
        lines = screen[: -len(b"\x1b[J")].split(b"\r\n")
        assert lines[0].startswith(b"region ") and lines[-1] == b""
        assert all(line.endswith(b"\x1b[K") for line in lines[:-1])
