"""Waits for a frame in the main thread without a timeout.  On Ctrl-C it says
so and stays attached until its stdin closes."""

import sys

import zelk_core

c = zelk_core.Client()
assert c.open(sys.argv[1])
c.wait_for_frame(0)  # takes whatever is there, so that the next wait waits
print("waiting", flush=True)
try:
    c.wait_for_frame()
    print("frame", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.read()
