"""Creates a region with two streams and prints its header and layout."""

import os
import struct

import zelk_core

NAME = f"zelk_demo_{os.getpid()}"


def main() -> None:
    server = zelk_core.Server()
    streams = [
        {"id": 1, "name": "image", "dtype_code": zelk_core.DT_U8, "components": 3,
         "bytes_per_elem": 3, "layout_code": zelk_core.LAYOUT_AOS_VECTOR},
        {"id": 2, "name": "pose", "dtype_code": zelk_core.DT_F64, "components": 7,
         "bytes_per_elem": 56, "layout_code": zelk_core.LAYOUT_AOS_VECTOR,
         "extra": b"xyz+quat"},
    ]
    if not server.create(NAME, slots=3, frame_bytes_cap=640 * 480 * 3 + 1024, streams=streams):
        raise SystemExit(f"could not create region {NAME}")
    try:
        print(f"region /{NAME}")
        for key, value in server.get_header_info().items():
            shown = hex(value) if key in ("magic", "session_id") else value
            print(f"  {key:20} {shown}")
        with open(f"/dev/shm/{NAME}", "rb") as f:
            raw = f.read(128)
        (static_offset, static_cap, static_size, slots, slot_stride, frames_offset, _,
         reader_slots, reader_stride, readers_offset, control_offset, _,
         control_stride) = struct.unpack_from("<13I", raw, 0x30)
        print("layout")
        areas = [
            ("header", 0, 128),
            ("static directory", static_offset, static_cap),
            ("reader table", readers_offset, reader_slots * reader_stride),
            ("control rings", control_offset, reader_slots * control_stride),
            ("frame slots", frames_offset, slots * slot_stride),
        ]
        for area, offset, length in areas:
            print(f"  {area:20} offset {offset:>9}  length {length:>9}")
        print(f"  {'directory bytes':20} {static_size}")
        print(f"  {'region bytes':20} {os.path.getsize(f'/dev/shm/{NAME}')}")
    finally:
        server.destroy()
        os.unlink(f"/dev/shm/{NAME}")


if __name__ == "__main__":
    main()
