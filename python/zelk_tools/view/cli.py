"""zelk-view: a live view of this machine's regions in a browser.

    zelk-view [--host ADDRESS] [--port PORT] [--minutes M] [REGION]

Serves the page on 127.0.0.1 unless another address is asked for; then the
address printed carries a random token, and requests without it are refused.
--port 0 takes a free port.  The first line printed is the page's address."""

import argparse
import asyncio
import ipaddress
import secrets
import socket
import sys
import urllib.parse

import uvicorn

from .app import make_app
from .hub import Hub


def parse(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="zelk-view", description="Live view of the regions in a browser"
    )
    p.add_argument("region", nargs="?", help="the region the page shows first")
    p.add_argument("--host", default="127.0.0.1", help="address to serve on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8470, help="port (default 8470; 0 takes a free one)")
    p.add_argument("--minutes", type=float, default=5, help="length of the curves (default 5)")
    return p.parse_args(argv)


def loopback(host: str) -> bool:
    """Whether the address is IPv4 loopback, served without a token (an IPv6
    address takes one: the host check below does not parse IPv6 hosts)."""
    if host == "localhost":
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.version == 4 and address.is_loopback


def bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)  # connections wait from now on, before the server runs
    return sock


def address(sock: socket.socket, host: str, token: str | None, region: str | None) -> str:
    port = sock.getsockname()[1]
    shown = f"[{host}]" if ":" in host else host
    query = {k: v for k, v in (("token", token), ("region", region)) if v}
    return f"http://{shown}:{port}/" + ("?" + urllib.parse.urlencode(query) if query else "")


async def serve(args: argparse.Namespace) -> None:
    token = None if loopback(args.host) else secrets.token_urlsafe(24)
    sock = bind(args.host, args.port)
    hub = Hub(keep_seconds=args.minutes * 60)
    config = uvicorn.Config(make_app(hub, token, args.host), log_level="warning", lifespan="off")
    server = uvicorn.Server(config)
    print(address(sock, args.host, token, args.region), flush=True)
    loop_task = asyncio.create_task(hub.run())
    try:
        await server.serve(sockets=[sock])
    finally:
        loop_task.cancel()


def main(argv: list[str] | None = None) -> int:
    args = parse(argv)
    try:
        asyncio.run(serve(args))
    except OSError as e:
        print(
            f"zelk-view: cannot serve on {args.host}:{args.port}: {e.strerror or e}",
            file=sys.stderr,
        )
        return 1
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
