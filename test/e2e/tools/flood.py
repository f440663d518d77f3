#!/usr/bin/python3
"""Connect-and-close flood for the end-to-end tests, run inside a test namespace.

usage: flood.py ADDR PORT SECONDS [--source ADDR] [--send-hex HEX]
Opens connections as fast as it can for SECONDS, each closed with a reset at once (after
sending the bytes, if any), so that no TIME_WAIT piles up on the flooding side. Prints one
JSON object: {"connections": N, "failed": M}.
"""
import argparse
import json
import socket
import struct
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("addr")
    p.add_argument("port", type=int)
    p.add_argument("seconds", type=float)
    p.add_argument("--source")
    p.add_argument("--send-hex", default="")
    a = p.parse_args()
    family = socket.AF_INET6 if ":" in a.addr else socket.AF_INET
    data = bytes.fromhex(a.send_hex)
    linger = struct.pack("ii", 1, 0)
    done = failed = 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            if a.source:
                s.bind((a.source, 0))
            s.settimeout(2)
            s.connect((a.addr, a.port))
            if data:
                s.sendall(data)
            done += 1
        except OSError:
            failed += 1
        finally:
            s.close()
    print(json.dumps({"connections": done, "failed": failed}), flush=True)


if __name__ == "__main__":
    main()
