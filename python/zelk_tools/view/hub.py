"""The viewer's one reading loop and the pages it feeds.

Every second it lists the regions and reads the report of each, adding a
point to its curves; a few times a second it reads the frames of the regions
that open pages are looking at.  Each page has a bounded queue: a page that
does not keep up loses events, it never makes the viewer hold more."""

import asyncio
import contextlib
import time

from . import regions
from .frames import FrameReader
from .history import History

QUEUE_EVENTS = 64


class Page:
    """One open page: the region it looks at and its queue of (event, data)."""

    def __init__(self, region: str | None):
        self.region = region
        self.queue: asyncio.Queue = asyncio.Queue(QUEUE_EVENTS)

    def send(self, event: str, data) -> None:
        with contextlib.suppress(asyncio.QueueFull):
            self.queue.put_nowait((event, data))


class Hub:
    def __init__(self, keep_seconds: float = 300, interval: float = 1.0, frame_rate: float = 4):
        self.interval = interval
        self.frame_period = 1 / frame_rate
        self.keep = max(2, int(keep_seconds / interval))
        self.command = regions.inspect_command()
        self.listing: tuple[list, str | None] = ([], None)
        self.reports: dict[str, tuple[dict | None, str | None]] = {}
        self.histories: dict[str, History] = {}
        self.readers: dict[str, FrameReader] = {}
        self.pages: set[Page] = set()

    # ---- pages ----------------------------------------------------------------

    def join(self, region: str | None) -> Page:
        """A new page, sent at once what is known: the list, the region's
        report and its curves so far."""
        if region and not region.startswith("/"):
            region = "/" + region  # as the list names it
        page = Page(region)
        self.pages.add(page)
        page.send("regions", self._regions_event())
        if region:
            report, error = self.reports.get(region, (None, None))
            history = self.histories.get(region)
            points = list(history.points) if history else []
            page.send(
                "history",
                {"region": region, "points": points, "seconds": self.keep * self.interval},
            )
            page.send("region", {"region": region, "report": report, "error": error})
        return page

    def leave(self, page: Page) -> None:
        self.pages.discard(page)
        for name in list(self.readers):
            if name not in self._watched():
                self.readers.pop(name).close()

    def _watched(self) -> set[str]:
        return {p.region for p in self.pages if p.region}

    def _regions_event(self) -> dict:
        listed, error = self.listing
        return {"regions": listed, "error": error}

    # ---- the loops --------------------------------------------------------------

    async def run(self) -> None:
        await asyncio.gather(self._sample_loop(), self._frame_loop())

    async def _sample_loop(self) -> None:
        while True:
            started = time.monotonic()
            await asyncio.to_thread(self.sample)
            event = self._regions_event()
            for page in list(self.pages):
                page.send("regions", event)
                if page.region in self.histories:
                    report, error = self.reports[page.region]
                    point = self.histories[page.region].points[-1]
                    page.send(
                        "region",
                        {"region": page.region, "report": report, "error": error, "point": point},
                    )
            await asyncio.sleep(max(0.1, self.interval - (time.monotonic() - started)))

    def sample(self) -> None:
        """One look at every listed and every watched region."""
        self.listing = regions.list_regions(self.command)
        names = {r["name"] for r in self.listing[0]} | self._watched()
        now = time.time()
        for name in names:
            report, error = regions.report(name)
            self.reports[name] = (report, error)
            history = self.histories.setdefault(name, History(self.keep))
            history.add(now, report) if report else history.gone(now)
        for name in set(self.histories) - names:
            del self.histories[name]
            del self.reports[name]

    async def _frame_loop(self) -> None:
        """Reads the watched regions' frames every frame_period, or less often
        when reading takes long (large frames): at most a tenth of the time."""
        while True:
            started = time.monotonic()
            for name in self._watched():
                report = self.reports.get(name, (None, None))[0]
                if report is None:
                    continue
                if name not in self.readers:
                    self.readers[name] = FrameReader(name)
                reader = self.readers[name]
                shown = await asyncio.to_thread(reader.read, report["header"]["session_id"])
                if shown is not None:
                    for page in list(self.pages):
                        if page.region == name:
                            page.send("frame", {"region": name, **shown})
            busy = time.monotonic() - started
            await asyncio.sleep(max(self.frame_period - busy, 9 * busy))
