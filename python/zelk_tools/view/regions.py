"""What the viewer reads about regions without attaching to them: the list of
every region on the machine, and the report of one region, both through the
module's read-only inspection (nothing is claimed, nothing is written)."""

import json
import os
import shutil
import subprocess
import sysconfig
import time

import zelk_core


def inspect_command() -> str | None:
    """The monitor installed beside this interpreter, else the one on PATH."""
    here = os.path.join(sysconfig.get_path("scripts"), "zelk-inspect")
    return here if os.access(here, os.X_OK) else shutil.which("zelk-inspect")


def list_regions(command: str | None) -> tuple[list[dict], str | None]:
    """Every region of this format in /dev/shm (name, size, streams,
    readers_connected, frame_seq, publisher_alive), as the monitor's --list
    reads them, and why the list could not be had (None when it could)."""
    if command is None:
        return [], "zelk-inspect was not found beside the interpreter nor on PATH"
    try:
        done = subprocess.run(
            [command, "--list", "--json"], capture_output=True, text=True, timeout=10
        )
        if done.returncode != 0:
            return [], done.stderr.strip() or f"zelk-inspect --list exited {done.returncode}"
        return json.loads(done.stdout), None
    except (OSError, subprocess.SubprocessError, ValueError) as e:
        return [], f"zelk-inspect --list failed: {e}"


def exact(n: int) -> int | str:
    """An integer as JSON carries it to a page exactly: past 2**53, as a string."""
    return n if abs(n) < 1 << 53 else str(n)


def consumer(entry: dict, index: int, frame_seq: int, now_ns: int) -> dict:
    """A held reader entry as the page shows it: its lag in frames, its
    heartbeat age in milliseconds and, where the report has it, its liveness."""
    beat = entry["heartbeat"]
    return {
        "slot": index,
        "reader_id": f"{entry['reader_id']:016x}",
        "lag": max(0, frame_seq - entry["last_frame_seen"]),
        "heartbeat_age_ms": (now_ns - beat) / 1e6 if beat else None,
        "alive": entry.get("alive"),
    }


def printable(stream: dict) -> dict:
    """A stream's dict with its extra bytes as hex, ready for JSON."""
    out = {k: v for k, v in stream.items() if k != "extra"}
    if "extra" in stream:
        out["extra"] = stream["extra"].hex()
    if "shape" in out:
        out["shape"] = list(out["shape"])
    return out


def report(name: str) -> tuple[dict | None, str | None]:
    """The region's header, streams, held consumers and publisher liveness,
    read now; or None and why the region could not be read."""
    with zelk_core.Inspector() as ins:
        if not ins.open(name):
            return None, ins.last_error or f"cannot open {name}"
        try:
            header = ins.get_header_info()
            full = ins.inspect()
        except UnicodeDecodeError:
            return None, f"{name} has a stream name that is not UTF-8"
        now = time.monotonic_ns()
    if not header or not full:
        return None, f"{name} could not be read"
    readers = full["readers"]
    return {
        "name": name,
        "header": {k: exact(v) for k, v in header.items()},
        "static_gen": full["static_gen"],
        "publisher_alive": full["publisher_alive"],
        "waiting_consumers": full.get("waiting_consumers"),
        "readers_cut": full.get("readers_cut", False),
        "streams": [printable(s) for s in full["streams"]],
        "consumers": [
            consumer(e, i, full["frame_seq"], now) for i, e in enumerate(readers) if e["in_use"]
        ],
    }, None
