"""Headless Chromium for tests: load a local page and report what it did.

Drives Debian's `chromium` over the DevTools protocol on a pipe (`--remote-debugging-pipe`:
fd 3 carries commands in, fd 4 replies and events out, each message JSON ended by a NUL byte),
so it needs nothing beyond the standard library and no browser download. Every request the page
makes is seen before it leaves: those outside the allowed folder are recorded and refused.

    with Browser() as browser:
        page = browser.load(path_to_html, allowed=site_folder)
        assert page.console_errors == [] and page.outside_requests == []
        title = page.evaluate("document.title")
        page.screenshot("shot.png")
"""

import base64
import fcntl
import json
import os
import pathlib
import selectors
import shutil
import subprocess
import tempfile
import time
import urllib.parse


def find_chromium():
    """The Chromium to run (TARNWICK_CHROMIUM, else `chromium` on PATH), or None."""
    named = os.environ.get("TARNWICK_CHROMIUM")
    if named:
        return named
    return shutil.which("chromium") or shutil.which("chromium-browser")


class BrowserError(RuntimeError):
    pass


class Page:
    """One loaded page: what it logged and requested, and a live session to query it."""

    def __init__(self, browser, target, session, url, allowed):
        self._browser = browser
        self._target = target
        self._session = session
        self.url = url
        self.allowed = allowed
        self.console_errors = []     # console.error/assert texts, uncaught exceptions, log errors
        self.requests = []           # every URL the page asked for, in order
        self.outside_requests = []   # those outside `allowed` (refused)
        self.failed_requests = []    # (url, reason) of requests that failed inside the folder
        self._prefix = pathlib.Path(allowed).resolve().as_uri().rstrip("/") + "/"
        self._pending = {}           # requestId -> URL of the requests not yet finished
        self._loaded = False
        self._quiet_since = time.monotonic()

    def _event(self, method, params):
        if method == "Fetch.requestPaused":
            request_url = params["request"]["url"]
            if _inside(request_url, self._prefix):
                self._browser._reply_later("Fetch.continueRequest", {"requestId": params["requestId"]},
                                           self._session)
            else:
                self.outside_requests.append(request_url)
                self._browser._reply_later("Fetch.failRequest", {"requestId": params["requestId"],
                                           "errorReason": "BlockedByClient"}, self._session)
        elif method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
            self._pending[params["requestId"]] = params["request"]["url"]
        elif method in ("Network.loadingFinished", "Network.loadingFailed"):
            request_url = self._pending.pop(params["requestId"], None)
            self._quiet_since = time.monotonic()
            if method == "Network.loadingFailed" and request_url and _inside(request_url, self._prefix):
                self.failed_requests.append((request_url, params.get("errorText")))
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            self.console_errors.append(" ".join(_remote_text(a) for a in params["args"]))
        elif method == "Runtime.exceptionThrown":
            self.console_errors.append(_exception_text(params["exceptionDetails"]))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            self.console_errors.append(f"{entry['text']} ({entry.get('url', '')})")
        elif method == "Page.loadEventFired":
            self._loaded = True
            self._quiet_since = time.monotonic()

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-serialisable results only)."""
        reply = self._browser.call(
            "Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
            session=self._session,
        )
        if "exceptionDetails" in reply:
            raise BrowserError(f"{expression!r} raised: {_exception_text(reply['exceptionDetails'])}")
        return reply["result"].get("value")

    def close(self):
        """Close the page's tab."""
        self._browser.call("Target.closeTarget", {"targetId": self._target})
        self._browser._pages.pop(self._session, None)

    def screenshot(self, path):
        """Write a PNG of the page as it is shown (1280 pixels wide) to `path`."""
        reply = self._browser.call("Page.captureScreenshot", {"format": "png"}, session=self._session)
        pathlib.Path(path).write_bytes(base64.b64decode(reply["data"]))


class Browser:
    """A headless Chromium with a profile of its own, closed on exit."""

    def __init__(self, executable=None, timeout=30.0):
        self.executable = executable or find_chromium()
        if not self.executable:
            raise BrowserError("no Chromium found: install Debian's chromium or set TARNWICK_CHROMIUM")
        self.timeout = timeout
        self._next_id = 0
        self._buffer = b""
        self._replies = {}       # id -> reply not yet taken by its caller
        self._unanswered = set() # ids whose replies are dropped
        self._pages = {}         # session -> Page

    def __enter__(self):
        self._profile = tempfile.TemporaryDirectory(prefix="tarnwick-chromium-")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # The pipes must be fds 3 and 4 in the browser; the shell puts them there, from numbers
        # above 9 so that neither redirection overwrites the other's source.
        to_browser_read, from_browser_write = (_above_nine(to_browser_read), _above_nine(from_browser_write))
        with open(os.path.join(self._profile.name, "stderr.log"), "wb") as log:
            self._process = subprocess.Popen(
                ["/bin/bash", "-c", f'exec "$@" 3<&{to_browser_read} 4>&{from_browser_write}', "bash",
                 self.executable, *self._flags()],
                pass_fds=(to_browser_read, from_browser_write),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
            )
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._from_browser, selectors.EVENT_READ)
        try:
            self.call("Target.setDiscoverTargets", {"discover": True})
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self._process.poll() is None:
                try:
                    self.call("Browser.close", timeout=5.0)
                except BrowserError:
                    pass
                try:
                    self._process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    self._process.wait()
        finally:
            self._selector.close()
            os.close(self._to_browser)
            os.close(self._from_browser)
            self._profile.cleanup()
        return False

    def _flags(self):
        return [
            "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
            f"--user-data-dir={self._profile.name}", "--no-first-run", "--no-default-browser-check",
            # Nothing of the browser's own traffic (updates, sync, metrics, safe browsing).
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-default-apps", "--disable-extensions", "--metrics-recording-only",
            "--disable-features=Translate,OptimizationHints,MediaRouter",
            "--window-size=1280,900", "about:blank",
        ]

    # ---- the protocol --------------------------------------------------------------------------

    def _send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        return self._next_id

    def call(self, method, params=None, session=None, timeout=None):
        """Send one command and return its result, handling the events that arrive meanwhile."""
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + (timeout or self.timeout)
        while wanted not in self._replies:
            self._pump(deadline, f"the reply to {method}")
        reply = self._replies.pop(wanted)
        if "error" in reply:
            raise BrowserError(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def _pump(self, deadline, waiting_for):
        """Read one message: a reply is kept for its caller, an event goes to its page."""
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                raise BrowserError(f"timed out waiting for {waiting_for}")
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                log = pathlib.Path(self._profile.name, "stderr.log").read_text(errors="replace")
                raise BrowserError(f"Chromium exited while waiting for {waiting_for}: {log[-2000:]}")
            self._buffer += chunk
        raw, _, self._buffer = self._buffer.partition(b"\0")
        message = json.loads(raw)
        if "id" in message:
            if message["id"] not in self._unanswered:
                self._replies[message["id"]] = message
            self._unanswered.discard(message["id"])
        elif message.get("sessionId") in self._pages:
            self._pages[message["sessionId"]]._event(message["method"], message.get("params", {}))

    def _reply_later(self, method, params, session):
        """A command whose reply nobody waits for (answering a paused request)."""
        self._unanswered.add(self._send(method, params, session))

    # ---- pages ---------------------------------------------------------------------------------

    def load(self, target, allowed=None, settle=0.3):
        """Open `target` (a file path or URL) in a new tab and wait until it has loaded and no
        request has been pending for `settle` seconds. Requests outside `allowed` (a folder; by
        default the target's own folder) are refused and listed in `outside_requests`."""
        url = target if "://" in str(target) else pathlib.Path(target).resolve().as_uri()
        if allowed is None:
            allowed = pathlib.Path(urllib.parse.unquote(urllib.parse.urlparse(url).path)).parent
        target_id = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target_id, "flatten": True})["sessionId"]
        page = Page(self, target_id, session, url, allowed)
        self._pages[session] = page
        for method, params in [
            ("Runtime.enable", {}), ("Log.enable", {}), ("Network.enable", {}), ("Page.enable", {}),
            # Every request pauses here first, so that one outside the folder never leaves.
            ("Fetch.enable", {"patterns": [{"urlPattern": "*"}]}),
        ]:
            self.call(method, params, session=session)
        reply = self.call("Page.navigate", {"url": url}, session=session)
        if reply.get("errorText"):
            raise BrowserError(f"{url}: {reply['errorText']}")
        deadline = time.monotonic() + self.timeout
        while not (page._loaded and not page._pending and time.monotonic() - page._quiet_since >= settle):
            if time.monotonic() >= deadline:
                raise BrowserError(f"{url} did not settle; pending: {sorted(page._pending.values())}")
            try:
                self._pump(min(deadline, time.monotonic() + settle / 3), f"{url} to load")
            except BrowserError as error:
                if "timed out" not in str(error):
                    raise
        return page


def _above_nine(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
    os.close(fd)
    return moved


def _inside(url, prefix):
    if url.startswith(("data:", "about:", "blob:")):
        return True
    return url.startswith(prefix)


def _remote_text(value):
    if "value" in value:
        return str(value["value"])
    return value.get("description", value.get("type", ""))


def _exception_text(details):
    exception = details.get("exception") or {}
    return exception.get("description") or details.get("text", "exception")
