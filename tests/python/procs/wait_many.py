"""A consumer of several regions that waits on all of them from one thread.

    wait_many.py NAME [NAME...]

Opens every region and prints "ready".  Then, for each line on stdin,
"any T" waits with zelk_core.wait_any(clients, T), "fd T" with select() on the
clients' descriptors, and prints the indices of the regions that had a new
frame (or "none"), after reading that frame from each.
"""

import select
import sys

import zelk_core

clients = [zelk_core.Client() for _ in sys.argv[1:]]
for c, name in zip(clients, sys.argv[1:]):
    assert c.open(name)
    c.wait_for_frame(0)
fds = {c.fileno(): i for i, c in enumerate(clients)}
print("ready", flush=True)
for line in sys.stdin:
    how, timeout = line.split()
    if how == "any":
        found = [clients.index(c) for c in zelk_core.wait_any(clients, float(timeout))]
    else:
        readable, _, _ = select.select(list(fds), [], [], float(timeout))
        found = sorted(fds[fd] for fd in readable)
    for i in found:
        assert clients[i].wait_for_frame(0) is not None
    print(" ".join(map(str, found)) or "none", flush=True)
