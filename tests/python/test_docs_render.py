"""Every page of the built documentation site renders in headless Chromium without a console
error, a thrown exception or a resource that fails to load.

The site (`make docs`, into build/site) is served over HTTP on the loopback interface and each
page is opened through the DevTools protocol, spoken over a websocket with the standard library
only. Outside CI the tests skip when Chromium (Debian's `chromium`) or the built site is absent;
in CI (`CI` set) that absence fails them, since `make test` builds the site and
`tools/bootstrap.sh` installs the browser.
"""

from __future__ import annotations

import base64
import functools
import http.server
import importlib.util
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

ROOT = Path(__file__).resolve().parents[2]
SITE = ROOT / "build" / "site"
PAGE_TIMEOUT = 30.0
# After the load event, how long a page may stay quiet before it counts as settled (scripts that
# run late, such as the search worker, report their errors within it).
SETTLE = 0.3
# The text a rendered page's article holds at least; an empty or failed page holds none.
MIN_ARTICLE_CHARS = 20


def _absent(what: str) -> None:
    if os.environ.get("CI"):
        pytest.fail(f"{what} (make test builds the site; tools/bootstrap.sh installs chromium)")
    pytest.skip(what)


def _chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    _absent("no chromium on PATH")
    raise AssertionError("unreachable")


# ---- a minimal websocket client (RFC 6455), enough for the DevTools protocol -------------------


class WebSocket:
    def __init__(self, url: str, timeout: float) -> None:
        assert url.startswith("ws://"), url
        host_port, _, path = url[len("ws://") :].partition("/")
        host, _, port = host_port.partition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET /{path} HTTP/1.1\r\nHost: {host_port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the browser closed the websocket handshake")
            head += chunk
        head, _, self.buffer = head.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status + b" ":
            raise ConnectionError(f"websocket handshake refused: {status.decode(errors='replace')}")

    def send(self, text: str) -> None:
        payload = text.encode()
        header = bytearray([0x81])  # a final text frame
        if len(payload) < 126:
            header.append(0x80 | len(payload))
        elif len(payload) < 1 << 16:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        header += mask
        self.sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _exactly(self, n: int) -> bytes:
        while len(self.buffer) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buffer)))
            if not chunk:
                raise ConnectionError("the browser closed the websocket")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self) -> str:
        """The next whole text message; control frames are answered or skipped."""
        parts: list[bytes] = []
        while True:
            first, second = self._exactly(2)
            opcode, length = first & 0x0F, second & 0x7F
            if length == 126:
                (length,) = struct.unpack(">H", self._exactly(2))
            elif length == 127:
                (length,) = struct.unpack(">Q", self._exactly(8))
            mask = self._exactly(4) if second & 0x80 else b""
            payload = self._exactly(length)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x8:
                raise ConnectionError("the browser closed the websocket")
            if opcode in (0x9, 0xA):  # ping, pong: the browser does not ping a client
                continue
            parts.append(payload)
            if first & 0x80:
                return b"".join(parts).decode()

    def close(self) -> None:
        self.sock.close()


# ---- the browser -------------------------------------------------------------------------------


class Browser:
    """One headless Chromium with one tab, driven through the DevTools protocol."""

    def __init__(self, executable: str, profile: Path) -> None:
        # The sanitizer run of the suite preloads ASan into every child; the browser must not
        # inherit it.
        env = {
            k: v
            for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
        }
        self.process = subprocess.Popen(
            [
                executable,
                "--headless",
                "--no-sandbox",  # CI runs as root, where the sandbox refuses to start
                "--disable-gpu",
                "--disable-dev-shm-usage",  # containers often give /dev/shm only 64 MiB
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-extensions",
                "--remote-debugging-port=0",
                "--remote-allow-origins=*",
                f"--user-data-dir={profile}",
                "about:blank",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=env,
        )
        port_file = profile / "DevToolsActivePort"
        deadline = time.monotonic() + 60
        while not port_file.exists() or not port_file.read_text().strip():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("chromium did not open its debugging port")
            time.sleep(0.1)
        port = int(port_file.read_text().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
            targets = json.load(answer)
        page = next(t for t in targets if t.get("type") == "page")
        self.ws = WebSocket(page["webSocketDebuggerUrl"], timeout=PAGE_TIMEOUT)
        self.next_id = 0
        self.events: list[dict[str, Any]] = []
        for method in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.call(method)

    def call(self, method: str, **params: Any) -> dict[str, Any]:
        self.next_id += 1
        ident = self.next_id
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return dict(message.get("result", {}))
            if "method" in message:
                self.events.append(message)

    def _wait_for_load(self, deadline: float) -> None:
        while not any(e["method"] == "Page.loadEventFired" for e in self.events):
            if time.monotonic() > deadline:
                raise TimeoutError("the page never finished loading")
            self.events.append(json.loads(self.ws.receive()))
        # Settle: keep reading until the page is quiet for a moment.
        self.ws.sock.settimeout(SETTLE)
        try:
            while time.monotonic() < deadline:
                self.events.append(json.loads(self.ws.receive()))
        except TimeoutError:
            pass
        finally:
            self.ws.sock.settimeout(PAGE_TIMEOUT)

    def open(self, url: str) -> tuple[list[str], dict[str, Any]]:
        """Loads `url`; returns the errors it reported and what its content looks like."""
        self.events = []
        self.call("Page.navigate", url=url)
        self._wait_for_load(time.monotonic() + PAGE_TIMEOUT)
        errors = [message for event in self.events if (message := _error_of(event)) is not None]
        probe = self.call(
            "Runtime.evaluate",
            expression="""JSON.stringify({
                article: (document.querySelector("article") || {innerText: ""}).innerText.trim()
                    .length,
                h1: (document.querySelector("article h1") || {innerText: ""}).innerText.trim(),
                title: document.title})""",
            returnByValue=True,
        )
        return errors, json.loads(probe["result"]["value"])

    def close(self) -> None:
        if hasattr(self, "ws"):
            self.ws.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _error_of(event: dict[str, Any]) -> str | None:
    method, params = event["method"], event.get("params", {})
    if method == "Runtime.exceptionThrown":
        details = params.get("exceptionDetails", {})
        thrown = details.get("exception", {}).get("description") or details.get("text")
        return f"uncaught exception: {thrown}"
    if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
        texts = [str(a.get("value", a.get("description", ""))) for a in params.get("args", [])]
        return f"console.{params['type']}: {' '.join(texts)}"
    if method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
        entry = params["entry"]
        return f"{entry.get('source')}: {entry.get('text')} {entry.get('url', '')}".strip()
    return None


@pytest.fixture(scope="module")
def browser(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Browser]:
    # The pages do not depend on the interpreter or on the extension's build: the browser runs
    # once per `make test`, in the virtualenv that builds the site, not again on every other
    # CPython nor in the run against the sanitized extension.
    if importlib.util.find_spec("mkdocs") is None:
        pytest.skip("the docs tools are in .venv only (the docs extra); the pages render there")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the pages do not touch the extension that this run sanitizes")
    executable = _chromium()
    started = Browser(executable, tmp_path_factory.mktemp("chromium-profile"))
    try:
        yield started
    finally:
        started.close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base's name
        pass


def serve(folder: Path) -> tuple[str, http.server.ThreadingHTTPServer]:
    handler = functools.partial(_QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/", server


@pytest.fixture
def served_site() -> Iterator[tuple[str, list[str]]]:
    if not (SITE / "index.html").exists():
        _absent("the documentation site is not built (make docs)")
    pages = sorted(
        str(p.parent.relative_to(SITE)) + "/" if p.parent != SITE else ""
        for p in SITE.rglob("index.html")
    )
    base, server = serve(SITE)
    try:
        yield base, pages
    finally:
        server.shutdown()
        server.server_close()


# ---- the tests ---------------------------------------------------------------------------------


def test_every_page_renders_without_errors(
    browser: Browser, served_site: tuple[str, list[str]]
) -> None:
    base, pages = served_site
    assert "api/" in pages and "" in pages, pages
    problems: dict[str, list[str]] = {}
    for page in pages:
        errors, content = browser.open(base + page)
        if content["article"] < MIN_ARTICLE_CHARS or not content["h1"]:
            errors.append(f"no content rendered: {content}")
        if errors:
            problems[page or "/"] = errors
    assert not problems, json.dumps(problems, indent=2)


@pytest.mark.parametrize(
    "body, expected",
    [
        ('<script>console.error("boom")</script>', "console.error: boom"),
        ("<script>null.field</script>", "uncaught exception: TypeError"),
        ('<script src="missing.js"></script>', "404"),
    ],
)
def test_a_broken_page_is_reported(
    browser: Browser, tmp_path: Path, body: str, expected: str
) -> None:
    # The check itself: each fault a page can have must come back as an error.
    page = "<!doctype html><html><head><title>t</title></head><body><article><h1>Title</h1>"
    page += "<p>Some text long enough to count.</p>" + body + "</article></body></html>"
    (tmp_path / "index.html").write_text(page)
    base, server = serve(tmp_path)
    try:
        errors, content = browser.open(base)
    finally:
        server.shutdown()
        server.server_close()
    assert content["h1"] == "Title"
    assert any(expected in e for e in errors), errors


def test_a_page_without_errors_reports_none(browser: Browser, tmp_path: Path) -> None:
    (tmp_path / "index.html").write_text(
        "<!doctype html><html><head><title>t</title><link rel=icon href=data:,></head><body>"
        "<article><h1>Fine</h1><script>console.log('hello')</script></article></body></html>"
    )
    base, server = serve(tmp_path)
    try:
        errors, content = browser.open(base)
    finally:
        server.shutdown()
        server.server_close()
    assert errors == [] and content["h1"] == "Fine"
