"""zelk-replay: publishes a recording's frames again into a region.

zelk-replay FILE NAME [--rate R] [--loop] [--start S] [--as-fast-as-possible]
"""

import argparse
import sys
import time

import zelk_core

from . import recording_format as fmt
from .recording import Recording, RecordingError
from .stop_signal import Stopped


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="zelk-replay",
        description="Create the region NAME with the streams of the recording FILE and "
        "publish its frames again, with their recorded timing.",
    )
    p.add_argument("file", metavar="FILE")
    p.add_argument("name", metavar="NAME")
    p.add_argument("--rate", type=float, default=1.0, help="speed factor (2: twice as fast)")
    p.add_argument("--loop", action="store_true", help="start again at the end")
    p.add_argument("--start", type=float, default=0.0, help="skip the first S seconds")
    p.add_argument(
        "--as-fast-as-possible", action="store_true", help="publish without waiting between frames"
    )
    p.add_argument(
        "--wait-for-consumers",
        type=int,
        default=0,
        metavar="N",
        help="publish only once N consumers wait for a frame (a recorder, a test)",
    )
    p.add_argument("--quiet", action="store_true", help="no summary line")
    args = p.parse_args(argv)
    if not args.rate > 0 or not args.start >= 0:
        p.error("--rate must be positive and --start not negative")
    return args


def create_region(server, rec, name):
    r = rec.region
    streams = [fmt.create_args(s) for s in rec.streams if s["listed"]]
    return server.create(
        name,
        slots=r["slots"],
        reader_slots=r["reader_slots"],
        static_bytes_cap=0,
        frame_bytes_cap=r["frame_bytes_cap"],
        control_per_reader=r["control_per_reader"],
        streams=streams,
    )


def wait_for_consumers(name, count):
    """Waits until `count` consumers wait for a frame, so that they get the
    first one.  Nothing tells a publisher that one attached or began to wait:
    this looks every 10 ms.  False when stopped first."""
    inspector = zelk_core.Inspector()
    while not (inspector.open(name) and inspector.inspect()["waiting_consumers"] >= count):
        if Stopped.flag:
            return False
        time.sleep(0.01)
    inspector.close()
    return True


def publish(server, frame):
    handle = server.begin_frame()
    for stream, data, elem_count in frame.records:
        if not server.append_buffer(handle, stream["id"], data, elem_count):
            return False
    return server.publish_frame(handle, frame.meta["sim_time"])


def play_once(server, rec, args):
    """Publishes the frames from --start on, paced by their recorded times;
    the number published."""
    published, origin, start_wall = 0, None, None
    for frame in rec.recorded_frames():
        if Stopped.flag:
            break
        if origin is None:
            origin = frame.log_time + int(args.start * 1e9)
            start_wall = time.monotonic()
        if frame.log_time < origin:
            continue
        if not args.as_fast_as_possible:
            due = start_wall + (frame.log_time - origin) / 1e9 / args.rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        if not publish(server, frame):
            raise RuntimeError(server.last_error or "a record does not fit the region")
        published += 1
    return published


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    Stopped.catch()
    try:
        rec = Recording(args.file)
    except RecordingError as e:
        print(f"zelk-replay: {e}", file=sys.stderr)
        return 1
    server = zelk_core.Server()
    if not create_region(server, rec, args.name):
        print(f"zelk-replay: {server.last_error}", file=sys.stderr)
        return 1
    total = 0
    if args.wait_for_consumers > 0 and not wait_for_consumers(args.name, args.wait_for_consumers):
        server.destroy()
        return 0
    try:
        while True:
            published = play_once(server, rec, args)
            total += published
            if rec.cut_at is not None and total == published:  # said once
                print(
                    f"zelk-replay: {args.file} is cut short at offset {rec.cut_at} (its recorder "
                    "did not finish it): the frames before it were replayed",
                    file=sys.stderr,
                )
            if not args.loop or Stopped.flag or published == 0:
                break
    except RecordingError as e:
        print(f"zelk-replay: {e}", file=sys.stderr)
        return 1
    except RuntimeError as e:
        print(f"zelk-replay: {e}", file=sys.stderr)
        return 1
    finally:
        server.destroy()
    if not args.quiet:
        print(f"replayed {total} frames into /{args.name.lstrip('/')}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
