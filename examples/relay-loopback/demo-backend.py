#!/usr/bin/python3
"""The demo's backend: a tiny HTTP server on 127.0.0.1:18081 (python3 standard library only)."""

from http.server import BaseHTTPRequestHandler, HTTPServer

BODY = b"hello from the demo backend\n"


class Hello(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, fmt, *args):
        # The gateway's JSON lines share the terminal; keep the backend quiet.
        pass


if __name__ == "__main__":
    HTTPServer(("127.0.0.1", 18081), Hello).serve_forever()
