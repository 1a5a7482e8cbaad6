"""Reads frames until the last one, copying each out at once and checking it
byte for byte, sends numbered control messages, and prints its counts."""

import json
import mmap
import os
import struct
import sys

import zelk_core
from frames import frame_records

name, index, frames, slots = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), 2
c = zelk_core.Client()
assert c.open(name)
fd = os.open(f"/dev/shm/{name}", os.O_RDONLY)
region = mmap.mmap(fd, 128, prot=mmap.PROT_READ)


def frame_counter() -> int:
    return struct.unpack_from("<I", region, 0x78)[0]


verified = skipped = reads = sent = 0
errors = []
seen = set()
while True:
    reads += 1
    if reads % 40 == 0:
        if c.send_control(0x3000 + index, struct.pack("<II", index, sent) + b"msg"):
            sent += 1
    fr = c.get_latest_frame()
    if fr is None:
        continue
    copied = {k: bytes(v["data"]) for k, v in fr.items() if k != "__metadata__"}
    meta = fr["__metadata__"]
    frame_id = meta["frame_id"]
    if frame_id > frames:
        break  # past the last frame: the publisher is acknowledging
    if (frame_counter() - frame_id) & 0xFFFFFFFF >= slots:
        skipped += 1  # the slot was being rewritten before the copy finished
    else:
        expected = {k: data for k, (_, data) in frame_records(frame_id).items()}
        if copied != expected or meta["sim_time"] != frame_id / 1000.0:
            errors.append(frame_id)
        else:
            verified += 1
            seen.add(frame_id)
    if frame_id >= frames:
        break

while not c.send_control(0x3000 + index, struct.pack("<II", index, sent) + b"done"):
    pass
# Stay attached until the publisher has taken every message of this consumer.
while True:
    fr = c.get_latest_frame()
    if fr and "acks" in fr and index in bytes(fr["acks"]["data"]):
        break
print(
    json.dumps(
        {
            "index": index,
            "verified": verified,
            "distinct": len(seen),
            "skipped": skipped,
            "errors": errors[:20],
            "sent": sent,
        }
    ),
    flush=True,
)
