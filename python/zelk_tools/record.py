"""zelk-record: writes every new frame of a region into an MCAP file.

zelk-record NAME FILE [--duration S] [--frames N] [--streams A,B]
                      [--compression none|zstd|lz4] [--force]
zelk-record --info FILE
"""

import argparse
import ctypes
import os
import sys
import time

import numpy as np

import zelk_core

from .recording_info import print_info
from .recording_writer import COMPRESSIONS, RecordingWriter
from .stop_signal import Stopped


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="zelk-record",
        description="Record every new frame of the region NAME into the MCAP file FILE, "
        "or summarise a recording with --info FILE.",
    )
    p.add_argument("name", metavar="NAME", nargs="?")
    p.add_argument("file", metavar="FILE", nargs="?")
    p.add_argument("--info", metavar="FILE", help="summarise the recording FILE and exit")
    p.add_argument("--duration", type=float, help="stop after this many seconds")
    p.add_argument("--frames", type=int, help="stop after this many frames")
    p.add_argument("--streams", help="the names of the streams to keep, comma-separated")
    p.add_argument("--compression", choices=sorted(COMPRESSIONS), default="none")
    p.add_argument("--chunk-size", type=int, default=4 << 20, help="bytes per chunk (4 MiB)")
    p.add_argument("--wait", type=float, help="seconds to wait for the region (default: for ever)")
    p.add_argument("--force", action="store_true", help="overwrite FILE if it exists")
    p.add_argument("--quiet", action="store_true", help="no progress line")
    args = p.parse_args(argv)
    if args.info is None and (args.name is None or args.file is None):
        p.error("NAME and FILE are required (or --info FILE)")
    if args.info is not None and args.name is not None:
        p.error("--info takes one FILE and nothing else")
    if args.chunk_size < 1 or (args.frames is not None and args.frames < 1):
        p.error("--chunk-size and --frames must be positive")
    return args


def open_output(path, force):
    """The file, created with the user's umask (mode 0666 before it)."""
    flags = os.O_WRONLY | os.O_CREAT | (os.O_TRUNC if force else os.O_EXCL)
    return os.fdopen(os.open(path, flags, 0o666), "wb")


class Progress:
    """The progress line on stderr, once a second, and the last one at the end."""

    def __init__(self, quiet):
        self.quiet = quiet
        self.tty = sys.stderr.isatty()
        self.start = self.last = time.monotonic()
        self.last_bytes = 0

    def due(self):
        return time.monotonic() - self.last >= 1.0

    def show(self, rec, dropped, final=False):
        now = time.monotonic()
        rate = (rec.bytes - self.last_bytes) / max(now - self.last, 1e-9) / 1e6
        if final:
            rate = rec.bytes / max(now - self.start, 1e-9) / 1e6
        self.last, self.last_bytes = now, rec.bytes
        if self.quiet:
            return
        line = f"frames {rec.frames}  MB {rec.bytes / 1e6:.1f}  MB/s {rate:.1f}  dropped {dropped}"
        end = "\n" if final or not self.tty else ""
        print(("\r" if self.tty else "") + line, end=end, file=sys.stderr, flush=True)


class Recorder:
    """Follows one region and writes what it publishes."""

    def __init__(self, client, writer, keep):
        self.client, self.writer, self.keep = client, writer, keep
        self.dropped = 0
        self.last_id = None
        self.session = None
        self.directory = {}

    def load_directory(self):
        header = self.client.get_header_info()
        self.session = header.get("session_id")
        self.directory = {s["name"]: s for s in self.client.get_streams_info()}
        return header

    def take(self, frame, log_time):
        meta = frame["__metadata__"]
        fid = meta["frame_id"]
        if self.last_id is not None and fid <= self.last_id:
            self.load_directory()  # created again: ids start anew
        elif self.last_id is not None:
            self.dropped += fid - self.last_id - 1
        self.last_id = fid
        records = []
        for key, entry in frame.items():
            if key == "__metadata__" or (self.keep and key not in self.keep):
                continue
            self.writer.ensure_stream(key, self._info(key))
            # The copy's bytes as they lie, the padding of strided rows included.
            raw = np.frombuffer(entry["data"].obj, np.uint8)
            records.append((key, raw, entry["elem_count"]))
        self.writer.commit(self.writer.pack(meta, records, log_time), log_time)

    def _info(self, key):
        if key in self.directory:
            return self.directory[key]
        if key.startswith("stream_") and key[7:].isdigit():
            return {"id": int(key[7:]), "listed": False}
        self.load_directory()
        return self.directory.get(key, {"id": 0, "listed": False})


def record(args):
    if os.path.lexists(args.file) and not args.force:  # before waiting for the region
        print(f"zelk-record: {args.file} exists (--force overwrites it)", file=sys.stderr)
        return 1
    client = zelk_core.Client()
    if not client.wait_open(args.name, timeout=args.wait):
        print(f"zelk-record: {client.last_error}", file=sys.stderr)
        return 1
    try:
        out = open_output(args.file, args.force)
    except FileExistsError:
        print(f"zelk-record: {args.file} exists (--force overwrites it)", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"zelk-record: cannot create {args.file}: {e.strerror}", file=sys.stderr)
        return 1
    keep = set(args.streams.split(",")) if args.streams else None
    # From here on a signal ends the loop after the frame in hand, and the
    # file is finished.
    Stopped.catch()
    with out:
        writer = RecordingWriter(out, args.compression, args.chunk_size)
        recorder = Recorder(client, writer, keep)
        writer.add_region(args.name, recorder.load_directory())
        for key, info in recorder.directory.items():
            if keep is None or key in keep:
                writer.ensure_stream(key, info)
        run(client, recorder, args)
        writer.finish()
        out.flush()
        os.fsync(out.fileno())
    return 0


def run(client, recorder, args):
    progress = Progress(args.quiet)
    deadline = None if args.duration is None else time.monotonic() + args.duration
    writer = recorder.writer
    while not Stopped.flag and (args.frames is None or writer.frames < args.frames):
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        # Owned copies, proven whole: a view of the slot could change under
        # pack() once the publisher comes round to it again.
        frame = client.wait_for_frame_copy(timeout=0.25 if left is None else min(left, 0.25))
        if frame is not None:
            recorder.take(frame, time.time_ns())
        else:
            writer.flush_if_due()
        if progress.due():
            progress.show(writer, recorder.dropped)
    progress.show(writer, recorder.dropped, final=True)


def keep_freed_memory():
    """Lets glibc's malloc keep the buffers of large frames for the next ones
    instead of handing them back to the system: each new one would cost a
    page fault per 4 KiB (here a third of the time of a 2.7 MB image)."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(-3, 256 << 20)  # M_MMAP_THRESHOLD: big buffers from the heap
        libc.mallopt(-1, 512 << 20)  # M_TRIM_THRESHOLD: kept once freed
    except (OSError, AttributeError):
        pass  # another C library: only slower


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.info is not None:
        return print_info(args.info, "zelk-record")
    keep_freed_memory()
    try:
        return record(args)
    except KeyboardInterrupt:  # while waiting for the region: nothing written yet
        return 130


if __name__ == "__main__":
    sys.exit(main())
