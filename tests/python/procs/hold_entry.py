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


def say_pid():
    # One write(2) per line: the two processes share the pipe, and a line
    # written in pieces could interleave with the other's.
    os.write(1, f"{os.getpid()}\n".encode())


if mode and os.fork() == 0:
    if mode == "claim":
        c.get_latest_frame()
    say_pid()
    time.sleep(3600)
say_pid()
time.sleep(3600)
