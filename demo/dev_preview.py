#!/usr/bin/env python3
"""A quick preview server for the Tessary Mosaic demo: serves the client build and the generated
assets straight from their directories, the way the desktop client's private origin presents a
published game to its page. For checking the page in a browser while working on it; it is not
the project's development server and serves nothing but 127.0.0.1.

    demo/generate-assets.py
    demo/dev_preview.py --port 8099          # then open http://127.0.0.1:8099/

Routes:
  /config.json             the build's config.json with the members the desktop client sets
                           ("assetBase", "desktop", "gatewayUrl", "serverName"); --plain serves
                           the build's file unchanged, as a plain static server would
  /version.json            {"assets": STAMP}
  /assets/v1/s.STAMP/PATH  a file of the assets directory
  /api/...                 any method: recorded, echoed back as JSON; /api/score and /api/loaded
                           answer {"ok": true}; GET /api/_preview/requests lists what was recorded
  anything else            a file of the client build; a path without a dot that is not a file
                           gets index.html; HTML carries the same content security policy as
                           the desktop client's answers
Standard library only.
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

HERE = Path(__file__).resolve().parent

TYPES = {
    "html": "text/html; charset=utf-8", "js": "text/javascript; charset=utf-8",
    "mjs": "text/javascript; charset=utf-8", "css": "text/css; charset=utf-8",
    "json": "application/json; charset=utf-8", "map": "application/json; charset=utf-8",
    "wasm": "application/wasm", "png": "image/png", "jpg": "image/jpeg", "jpeg": "image/jpeg",
    "gif": "image/gif", "webp": "image/webp", "svg": "image/svg+xml", "ico": "image/x-icon",
    "woff": "font/woff", "woff2": "font/woff2", "ogg": "audio/ogg", "mp3": "audio/mpeg",
    "wav": "audio/wav", "xml": "application/xml; charset=utf-8",
    "txt": "text/plain; charset=utf-8", "md": "text/plain; charset=utf-8",
}

POLICY = ("default-src 'self' tess: https://tess.localhost; "
          "script-src 'self' tess: https://tess.localhost 'unsafe-eval' 'wasm-unsafe-eval'; "
          "style-src 'self' tess: https://tess.localhost 'unsafe-inline'; "
          "img-src 'self' tess: https://tess.localhost data: blob:; "
          "media-src 'self' tess: https://tess.localhost data: blob:; "
          "font-src 'self' tess: https://tess.localhost data:; "
          "worker-src 'self' tess: https://tess.localhost blob:; "
          "connect-src 'self' tess: https://tess.localhost {} {}; "
          "object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'")


def content_type(name):
    dot = name.rfind(".")
    return TYPES.get(name[dot + 1:].lower(), "application/octet-stream") if dot >= 0 else (
        "application/octet-stream")


def inside(root, relative):
    """The file root/relative if it lies inside root, else None."""
    target = (root / relative).resolve()
    return target if target.is_relative_to(root) and target.is_file() else None


class Preview(BaseHTTPRequestHandler):
    server_version = "tess-mosaic-preview"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass  # one line per request is written by answer()

    def answer(self, status, ctype, body, cache="no-store", extra=()):
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("cache-control", cache)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        print(f"{self.command} {self.path} -> {status} ({len(body)} bytes)", file=sys.stderr,
              flush=True)

    def text(self, status, message):
        self.answer(status, "text/plain; charset=utf-8", message.encode())

    def route(self):
        opts = self.server.opts
        target = urlsplit(self.path)
        path = unquote(target.path or "/", errors="replace")
        if ".." in path.split("/"):
            return self.text(400, "bad path")
        if path.startswith("/api/"):
            return self.api(path)
        if self.command not in ("GET", "HEAD"):
            return self.text(405, "method not allowed")
        if path == "/version.json":
            return self.answer(200, "application/json",
                               json.dumps({"assets": opts.stamp}).encode())
        if path.startswith("/assets/v1/"):
            prefix = f"/assets/v1/s.{opts.stamp}/"
            name = path[len(prefix):] if path.startswith(prefix) else None
            if name in opts.missing:
                return self.text(404, "not found")
            found = inside(opts.assets, name) if name else None
            if not found:
                return self.text(404, "not found")
            return self.answer(200, content_type(name), found.read_bytes(),
                               "public, max-age=31536000, immutable")
        if path == "/config.json":
            return self.answer(200, "application/json", self.config())
        name = path.lstrip("/")
        found = inside(opts.client, name) if name else None
        if not found and "." not in name:
            name, found = "index.html", opts.client / "index.html"
        if not found:
            return self.text(404, "not found")
        if name.endswith(".html"):
            origin = f"http://127.0.0.1:{self.server.server_address[1]}"
            policy = POLICY.format(origin, origin.replace("http://", "ws://", 1))
            return self.answer(200, "text/html; charset=utf-8", found.read_bytes(), "no-cache",
                               [("content-security-policy", policy)])
        return self.answer(200, content_type(name), found.read_bytes(), "no-cache")

    def config(self):
        opts = self.server.opts
        raw = (opts.client / "config.json").read_bytes()
        if opts.plain:
            return raw
        try:
            doc = json.loads(raw)
        except ValueError:
            doc = {}
        if isinstance(doc, dict):
            port = self.server.server_address[1]
            doc["gatewayUrl"] = f"ws://127.0.0.1:{port}/ws"
            doc["assetBase"] = "/assets/v1"
            doc["serverName"] = "Tessary"
            doc["desktop"] = {"version": opts.desktop_version}
        return json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()

    def api(self, path):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        if path == "/api/_preview/requests" and self.command == "GET":
            with self.server.lock:
                listed = list(self.server.requests)
            return self.answer(200, "application/json", json.dumps(listed).encode())
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = body.decode("utf-8", "replace")
        record = {"time": round(time.time(), 3), "method": self.command, "path": self.path,
                  "contentType": self.headers.get("content-type"), "body": parsed}
        with self.server.lock:
            self.server.requests.append(record)
            if self.server.opts.record:
                with open(self.server.opts.record, "a", encoding="utf-8") as out:
                    out.write(json.dumps(record) + "\n")
        reply = {"ok": True} if path in ("/api/score", "/api/loaded") else {
            "method": self.command, "path": self.path, "body": parsed}
        self.answer(200, "application/json", json.dumps(reply).encode())

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def dispatch(self):
        try:
            self.route()
        except Exception as e:  # an answer for every request, even on a bug here
            print(f"{self.command} {self.path} failed: {e!r}", file=sys.stderr, flush=True)
            self.text(500, "preview server error")

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = dispatch


def main():
    parser = argparse.ArgumentParser(description="Preview the Tessary Mosaic demo on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=8099, help="port (0: any free port)")
    parser.add_argument("--client", type=Path, default=HERE / "client")
    parser.add_argument("--assets", type=Path, default=HERE / "assets")
    parser.add_argument("--stamp", default="demo1")
    parser.add_argument("--desktop-version", default="0.1.4")
    parser.add_argument("--plain", action="store_true",
                        help="serve the build's config.json unchanged (no desktop member)")
    parser.add_argument("--missing", action="append", default=[], metavar="PATH",
                        help="answer 404 for this asset path (repeatable), to see failures")
    parser.add_argument("--record", metavar="FILE",
                        help="also append every /api/ request to FILE as one JSON line")
    opts = parser.parse_args()
    opts.client = opts.client.resolve()
    opts.assets = opts.assets.resolve()
    opts.missing = set(opts.missing)
    if not (opts.client / "index.html").is_file():
        sys.exit(f"dev_preview: no index.html in {opts.client}")
    if not (opts.assets / "puzzles.json").is_file():
        sys.exit(f"dev_preview: no puzzles.json in {opts.assets}; run demo/generate-assets.py")

    server = ThreadingHTTPServer(("127.0.0.1", opts.port), Preview)
    server.daemon_threads = True
    server.opts = opts
    server.lock = threading.Lock()
    server.requests = []
    print(f"serving http://127.0.0.1:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
