"""The web side of the viewer: the page and its stream of server-sent events.

Bound to the loopback address, it answers only requests whose Host names
that address (so that a web page on another site cannot reach it by
rebinding its own name to 127.0.0.1).  Bound to another address, every
request must carry the viewer's random token in its query string."""

import json
import secrets
from importlib import resources

from sse_starlette.sse import EventSourceResponse
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.trustedhost import TrustedHostMiddleware
from starlette.requests import Request
from starlette.responses import HTMLResponse, PlainTextResponse
from starlette.routing import Route

from .hub import Hub

LOOPBACK_HOSTS = ["127.0.0.1", "localhost"]


def page_html() -> str:
    """The page, with its style and script put inline: one request, no build step."""
    static = resources.files(__package__) / "static"
    html = (static / "index.html").read_text()
    css = (static / "view.css").read_text()
    js = (static / "view.js").read_text()
    return html.replace("/*STYLE*/", css).replace("/*SCRIPT*/", js)


class TokenCheck:
    """Refuses every request whose ?token= is not the viewer's (constant-time compare)."""

    def __init__(self, app, token: str):
        self.app, self.token = app, token.encode()

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            given = Request(scope).query_params.get("token", "").encode()
            if not secrets.compare_digest(given, self.token):
                return await PlainTextResponse("a valid token is needed", 403)(scope, receive, send)
        await self.app(scope, receive, send)


def make_app(hub: Hub, token: str | None, host: str = "127.0.0.1") -> Starlette:
    html = page_html()

    async def index(request: Request):
        return HTMLResponse(html, headers={"Cache-Control": "no-store"})

    async def events(request: Request):
        page = hub.join(request.query_params.get("region") or None)

        async def stream():
            try:
                while True:
                    event, data = await page.queue.get()
                    yield {"event": event, "data": json.dumps(data, allow_nan=False)}
            finally:
                hub.leave(page)

        return EventSourceResponse(stream(), ping=15)

    middleware = (
        [Middleware(TokenCheck, token=token)]
        if token
        else [Middleware(TrustedHostMiddleware, allowed_hosts=[*LOOPBACK_HOSTS, host])]
    )
    return Starlette(routes=[Route("/", index), Route("/events", events)], middleware=middleware)
