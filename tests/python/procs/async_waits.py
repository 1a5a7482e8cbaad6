"""Awaitable waits on a region whose publisher publishes nothing.

    async_waits.py NAME sigint   waits in asyncio.run() until Ctrl-C
    async_waits.py NAME any      waits in wait_any() until Ctrl-C
    async_waits.py NAME exit     leaves waits pending in a loop of a daemon
                                 thread and a wait_any in another, and exits

Prints "waiting" once the waits are in place.
"""

import asyncio
import sys
import threading

import zelk_core

c = zelk_core.Client()
assert c.open(sys.argv[1])
c.wait_for_frame(0)


async def many(say):
    waits = [asyncio.ensure_future(c.wait_for_frame_async()) for _ in range(20)]
    await asyncio.sleep(0.05)
    if say:
        print("waiting", flush=True)
    await asyncio.gather(*waits)


if sys.argv[2] == "sigint":
    asyncio.run(many(True))
elif sys.argv[2] == "any":
    print("waiting", flush=True)
    zelk_core.wait_any([c])
else:
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_until_complete, args=(many(False),), daemon=True).start()
    other = zelk_core.Client()
    assert other.open(sys.argv[1])
    threading.Thread(target=zelk_core.wait_any, args=([other],), daemon=True).start()
    inspector = zelk_core.Inspector()
    assert inspector.open(sys.argv[1])
    while inspector.inspect()["waiting_consumers"] < 2:  # both waits asleep
        pass
    print("waiting", flush=True)
