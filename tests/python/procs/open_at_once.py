"""Opens the region as soon as it can be opened (trying in a busy loop),
says so, and closes it once its stdin closes."""

import sys

import zelk_core

c = zelk_core.Client()
print("trying", flush=True)
while not c.open(sys.argv[1]):
    pass
print("opened", flush=True)
sys.stdin.read()
c.close()
