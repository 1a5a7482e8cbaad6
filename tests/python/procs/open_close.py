"""Opens and closes a consumer on a region in a loop for a while."""

import sys
import time

import zelk_core


def main() -> None:
    name, seconds = sys.argv[1], float(sys.argv[2])
    client = zelk_core.Client()
    deadline = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < deadline:
        client.open(name)
        client.send_control_empty(7)
        client.close()
        rounds += 1
    print(rounds)


if __name__ == "__main__":
    main()
