"""Attaches and polls until killed."""

import sys

import zelk_core

c = zelk_core.Client()
assert c.open(sys.argv[1])
print("attached", flush=True)
while True:
    c.get_latest_frame()
