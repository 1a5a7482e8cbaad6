"""Sends numbered, checksummed control messages for a while; prints how many returned True.

Message body: u32 sender, u64 sequence, filler, then u32 crc32 of everything before it.
The sequence advances only when a send returns True, so the accepted messages are
exactly the sequences 0 .. count - 1.
"""

import struct
import sys
import time
import zlib

import zelk_core


def body(sender: int, seq: int) -> bytes:
    head = struct.pack("<IQ", sender, seq) + bytes([seq & 0xFF]) * (12 * (seq % 5))
    return head + struct.pack("<I", zlib.crc32(head))


def main() -> None:
    name, sender, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    client = zelk_core.Client()
    assert client.open(name)
    seq = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for _ in range(100):
            if client.send_control(0x3000, body(sender, seq)):
                seq += 1
    client.close()
    print(seq)


if __name__ == "__main__":
    main()
