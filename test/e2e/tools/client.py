#!/usr/bin/python3
"""A scripted TCP client for the end-to-end tests, run inside a test namespace.

usage: client.py DEST_ADDR DEST_PORT [--source ADDR] [--send-hex HEX] [--half-close]
                 [--wait SECONDS] [--linger-reset]
Connects (optionally from a given source address), sends the bytes, optionally half-closes,
reads until end of stream or the wait runs out, and prints one JSON object:
{"received_hex": ..., "eof": bool, "reset": bool, "error": str|null}
"""
import argparse
import errno
import json
import socket
import struct
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("addr")
    p.add_argument("port", type=int)
    p.add_argument("--source")
    p.add_argument("--send-hex", default="")
    p.add_argument("--half-close", action="store_true")
    p.add_argument("--wait", type=float, default=5.0)
    p.add_argument("--linger-reset", action="store_true")
    a = p.parse_args()
    family = socket.AF_INET6 if ":" in a.addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    out = {"received_hex": "", "eof": False, "reset": False, "error": None}
    got = b""
    try:
        if a.source:
            s.bind((a.source, 0))
        s.settimeout(a.wait)
        s.connect((a.addr, a.port))
        if a.send_hex:
            s.sendall(bytes.fromhex(a.send_hex))
        if a.half_close:
            s.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + a.wait
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                out["eof"] = True
                break
            got += data
        if a.linger_reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except (ConnectionResetError, BrokenPipeError):
        out["reset"] = True
    except OSError as e:
        # A peer that closed at once can make the send or the half-close fail this way.
        if e.errno == errno.ENOTCONN:
            out["reset"] = True
        else:
            out["error"] = str(e)
    finally:
        out["received_hex"] = got.hex()
        s.close()
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
