#!/usr/bin/env python3
"""Plays the Tessary Mosaic demo in headless Chromium against demo/dev_preview.py and checks
what the page reports. Standard library only (a minimal WebSocket client speaks the DevTools
protocol); needs a `chromium` binary (apt-get install chromium) and generated assets.

    demo/generate-assets.py && demo/check_preview.py [--screenshot OUT.png]

Scenarios, each with its own preview server:
  desktop  config.json as the desktop client rewrites it: /api/loaded reports every asset loaded,
           none failed, the stamp and version "0.1.4"; the first puzzle is then solved with real
           mouse clicks and one drag, and /api/score must report level 1 and the move count
  plain    the build's own config.json (a plain browser): version null, nothing failed
  missing  one tile answered 404: reported as failed, an error line shows, the game still starts
  badstamp a version document without a valid stamp: an error line, and /api/loaded says why
Exit status 0 when every scenario passes.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib
from pathlib import Path
from urllib.parse import urlsplit

HERE = Path(__file__).resolve().parent


class WebSocket:
    """Just enough of RFC 6455 for the DevTools protocol: text frames, client-side masking."""

    def __init__(self, url):
        parts = urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        header = b""
        while b"\r\n\r\n" not in header:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("websocket handshake: connection closed")
            header += chunk
        if b" 101 " not in header.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"websocket handshake refused: {header[:80]!r}")

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("websocket closed")
            data += chunk
        return data

    def send(self, text):
        payload = text.encode()
        head = bytes([0x81])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def recv(self):
        message = b""
        while True:
            b0, b1 = self.exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.exact(8))[0]
            mask = self.exact(4) if b1 & 0x80 else None
            data = self.exact(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("websocket closed by peer")
            if opcode in (0x9, 0xA):
                continue  # ping / pong: nothing to do for a short-lived client
            message += data
            if b0 & 0x80:
                return message.decode()


class Page:
    """One DevTools page session."""

    def __init__(self, ws_url):
        self.ws = WebSocket(ws_url)
        self.next_id = 0
        self.errors = []  # console errors, exceptions and browser log errors, as text

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.recv())
            self.note(reply)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def note(self, event):
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            self.errors.append(" ".join(str(a.get("value", a.get("description")))
                                        for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            self.errors.append(params["exceptionDetails"].get("text", "exception"))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            self.errors.append(f"{entry['text']} {entry.get('url', '')}".strip())

    def eval(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def mouse(self, kind, x, y, buttons=0):
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                  buttons=buttons, clickCount=1)

    def click(self, point):
        self.mouse("mouseMoved", point["x"], point["y"])
        self.mouse("mousePressed", point["x"], point["y"], 1)
        self.mouse("mouseReleased", point["x"], point["y"], 0)

    def drag(self, a, b):
        self.mouse("mouseMoved", a["x"], a["y"])
        self.mouse("mousePressed", a["x"], a["y"], 1)
        for k in range(1, 6):
            self.mouse("mouseMoved", a["x"] + (b["x"] - a["x"]) * k / 5,
                       a["y"] + (b["y"] - a["y"]) * k / 5, 1)
        self.mouse("mouseReleased", b["x"], b["y"], 0)

    def screenshot(self, path, compact=False):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        Path(path).write_bytes(base64.b64decode(data))
        if compact:
            compact_png(path)


def compact_png(path, bits=6):
    """Rewrites an 8-bit RGB or RGBA PNG as RGB with only the top `bits` bits of each channel
    kept: a screenshot small enough to commit, at the cost of slight banding."""
    data = Path(path).read_bytes()
    pos, idat = 8, b""
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or interlace:
                raise ValueError(f"{path}: not a plain 8-bit RGB(A) PNG")
        elif kind == b"IDAT":
            idat += body
    ch = 3 if ctype == 2 else 4
    raw, stride = zlib.decompress(idat), width * ch
    mask = (0xFF << (8 - bits)) & 0xFF
    prev, out = bytearray(stride), bytearray()
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):  # undo the row filter
            a = line[i - ch] if i >= ch else 0
            b = prev[i]
            c = prev[i - ch] if i >= ch else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        out.append(0)
        out += bytes(v & mask for i, v in enumerate(line) if ch == 3 or i % 4 != 3)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))

    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" +
                           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                           chunk(b"IDAT", zlib.compress(bytes(out), 9)) + chunk(b"IEND", b""))


def http_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


def wait_for(what, probe, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class Preview:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "dev_preview.py"), "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("serving "):
            self.stop()
            raise RuntimeError(f"preview server did not start: {line!r}")
        self.url = line.split(" ", 1)[1]

    def requests(self, path):
        return [r for r in http_json(self.url + "api/_preview/requests") if r["path"] == path]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def load(page, preview):
    page.errors.clear()
    page.call("Page.navigate", url=preview.url)
    return wait_for("the page to finish loading",
                    lambda: page.eval("document.body && ['ready', 'error'].includes("
                                      "document.body.dataset.phase) && document.body.dataset.phase"))


def expected_assets():
    """puzzles.json itself and every distinct path it names."""
    doc = json.loads((HERE / "assets" / "puzzles.json").read_text())
    paths = set(doc.get("backgrounds", []))
    for level in doc["levels"]:
        paths.update(level["tiles"])
        paths.update(p for p in (level.get("background"), level.get("preview")) if p)
    for group in ("sounds", "ui"):
        paths.update(doc.get(group, {}).values())
    return 1 + len(paths)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def scenario_desktop(page, screenshot, compact):
    preview = Preview()
    try:
        phase = load(page, preview)
        expect(phase == "ready", f"phase {phase}, error: {page.eval('tessMosaic.state.error')}")
        loaded = wait_for("/api/loaded", lambda: preview.requests("/api/loaded"))
        expect(len(loaded) == 1, f"{len(loaded)} /api/loaded reports")
        report = loaded[0]["body"]
        expect(report == {"assets": expected_assets(), "failed": 0, "stamp": "demo1",
                          "version": "0.1.4"}, f"report {report}")
        expect(loaded[0]["contentType"] == "application/json", "report content type")
        if screenshot:
            time.sleep(0.3)
            page.screenshot(screenshot, compact)

        # Solve level 1 like a player: the first swap by dragging, the rest by two clicks.
        swaps = 0
        while True:
            cells = page.eval("tessMosaic.cells()")
            wrong = [i for i, t in enumerate(cells) if t != i]
            if not wrong:
                break
            target = wrong[0]
            source = cells.index(target)
            a = page.eval(f"tessMosaic.cellCenter({source})")
            b = page.eval(f"tessMosaic.cellCenter({target})")
            if swaps == 0:
                page.drag(a, b)
            else:
                page.click(a)
                page.click(b)
            swaps += 1
            expect(page.eval("tessMosaic.state.moves") == swaps,
                   f"move counter {page.eval('tessMosaic.state.moves')} after {swaps} swaps")
        expect(page.eval("tessMosaic.state.solved") is True, "board solved but state says not")
        scores = wait_for("/api/score", lambda: preview.requests("/api/score"))
        expect(scores[0]["body"] == {"level": 1, "moves": swaps}, f"score {scores[0]['body']}")
        expect(page.eval("document.getElementById('solved').hidden") is False, "no solved banner")
        # Errors include content security policy violations (an inline script, a foreign URL).
        expect(not page.errors, f"errors in the page: {page.errors}")
        if screenshot:
            time.sleep(0.3)
            page.screenshot(str(Path(screenshot).with_suffix("")) + "-solved.png", compact)
        return f"loaded {report}, solved level 1 in {swaps} moves, score {scores[0]['body']}"
    finally:
        preview.stop()


def scenario_plain(page):
    preview = Preview("--plain")
    try:
        expect(load(page, preview) == "ready", "phase not ready")
        report = wait_for("/api/loaded", lambda: preview.requests("/api/loaded"))[0]["body"]
        expect(report["version"] is None and report["failed"] == 0, f"report {report}")
        expect(not page.errors, f"errors in the page: {page.errors}")
        return f"loaded {report}"
    finally:
        preview.stop()


def scenario_missing(page):
    preview = Preview("--missing", "levels/sunrise/tile-0-0.png")
    try:
        expect(load(page, preview) == "ready", "phase not ready")
        report = wait_for("/api/loaded", lambda: preview.requests("/api/loaded"))[0]["body"]
        expect(report["failed"] == 1, f"report {report}")
        line = page.eval("document.getElementById('error').hidden ? '' : "
                         "document.getElementById('error').textContent")
        expect("failed to load" in line, f"error line {line!r}")
        return f"loaded {report}, error line {line!r}"
    finally:
        preview.stop()


def scenario_badstamp(page):
    preview = Preview("--stamp", "Not-A-Stamp")
    try:
        expect(load(page, preview) == "error", "phase not error")
        report = wait_for("/api/loaded", lambda: preview.requests("/api/loaded"))[0]["body"]
        expect("stamp" in report.get("error", ""), f"report {report}")
        return f"loaded {report}"
    finally:
        preview.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--screenshot", metavar="OUT.png",
                        help="save a screenshot of the loaded game here, and one of the solved "
                             "puzzle beside it (OUT-solved.png)")
    parser.add_argument("--viewport", default="1280x800", metavar="WxH",
                        help="page size in CSS pixels (default 1280x800)")
    parser.add_argument("--compact", action="store_true",
                        help="keep 6 bits per colour channel, for a screenshot small enough "
                             "to commit")
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM", "chromium"))
    opts = parser.parse_args()
    try:
        width, height = (int(v) for v in opts.viewport.lower().split("x"))
    except ValueError:
        parser.error(f"--viewport {opts.viewport!r} is not WxH")
    if not shutil.which(opts.chromium):
        sys.exit(f"check_preview: no {opts.chromium} binary (apt-get install chromium)")
    if not (HERE / "assets" / "puzzles.json").is_file():
        sys.exit("check_preview: no assets; run demo/generate-assets.py first")

    profile = tempfile.mkdtemp(prefix="mosaic-chromium-")
    browser = subprocess.Popen(
        [opts.chromium, "--headless", "--no-sandbox", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--no-first-run",
         f"--window-size={width},{height}", "--remote-debugging-port=0", f"--user-data-dir={profile}",
         "about:blank"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = 0
    try:
        port_file = Path(profile) / "DevToolsActivePort"
        wait_for("Chromium's DevTools port", port_file.exists)
        port = int(wait_for("the port number", lambda: port_file.read_text().split("\n")[0]))
        targets = wait_for("a page target", lambda: [
            t for t in http_json(f"http://127.0.0.1:{port}/json/list") if t["type"] == "page"])
        page = Page(targets[0]["webSocketDebuggerUrl"])
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Log.enable")
        page.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=False)
        scenarios = [("desktop", lambda: scenario_desktop(page, opts.screenshot, opts.compact)),
                     ("plain", lambda: scenario_plain(page)),
                     ("missing", lambda: scenario_missing(page)),
                     ("badstamp", lambda: scenario_badstamp(page))]
        for name, run in scenarios:
            try:
                print(f"ok   {name}: {run()}")
            except Exception as e:  # report every scenario, then fail overall
                failures += 1
                print(f"FAIL {name}: {e}")
    finally:
        browser.terminate()
        browser.wait(timeout=10)
        shutil.rmtree(profile, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
