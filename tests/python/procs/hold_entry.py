"""Attaches, sends one message, says so and sleeps until killed.  With
"fork", a child made after the claim sleeps as well and says its pid; with
"claim" that child reads a frame first, which claims an entry of its own."""

import os
import sys
import time

import zelk_core

c = zelk_core.Client()
assert c.open(sys.argv[1])
assert c.send_control(0x3000, str(os.getpid()).encode())
mode = sys.argv[2] if len(sys.argv) > 2 else ""
if mode and os.fork() == 0:
    if mode == "claim":
        c.get_latest_frame()
    print(os.getpid(), flush=True)
    time.sleep(3600)
print(os.getpid(), flush=True)
time.sleep(3600)
