#!/usr/bin/python3
"""Small TCP backends for the end-to-end tests, run inside a test namespace.

usage: backend.py MODE ADDRESS PORT [--log]
  http   answers every request with "hello from <addr>:<port> to <peer>" (HTTP/1.0 style)
  echo   writes back every byte it reads, then half-closes when the client does
  peer   writes "<peer ip> <peer port>\n" and closes
  stall  accepts and never reads or writes
  sink   reads and discards every byte, never writes; closes at the end of stream
  silent reads and discards every byte, never writes, never closes
  drip   writes one byte every 0.3 s, ten in all, then closes (reads nothing)
  pp     reads a PROXY header (v1 or v2), answers one JSON line describing it, then echoes
         like echo
Prints "ready" on stdout once listening; with --log also "accepted <peer ip> <peer port>"
for every connection.
"""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxyv2  # noqa: E402


def serve(mode, addr, port, log=False):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(128)
    print("ready", flush=True)
    held = []
    while True:
        conn, peer = srv.accept()
        if log:
            print(f"accepted {peer[0]} {peer[1]}", flush=True)
        if mode in ("stall", "silent"):
            held.append(conn)
            if mode == "silent":
                threading.Thread(target=drain, args=(conn,), daemon=True).start()
            continue
        threading.Thread(target=handle, args=(mode, conn, peer, addr, port), daemon=True).start()


def handle(mode, conn, peer, addr, port):
    try:
        if mode == "peer":
            conn.sendall(f"{peer[0]} {peer[1]}\n".encode())
        elif mode == "drip":
            for _ in range(10):
                conn.sendall(b".")
                time.sleep(0.3)
        elif mode == "sink":
            while conn.recv(65536):
                pass
        elif mode == "pp":
            def exactly(n):
                buf = b""
                while len(buf) < n:
                    data = conn.recv(n - len(buf))
                    if not data:
                        break
                    buf += data
                return buf
            out = proxyv2.read_header(exactly)
            out["tlvs"] = {str(k): v.hex() for k, v in out.get("tlvs", {}).items()}
            conn.sendall(json.dumps(out).encode() + b"\n")
            echo(conn)
        elif mode == "echo":
            echo(conn)
        elif mode == "http":
            buf = b""
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
            body = f"hello from {addr}:{port} to {peer[0]}\n".encode()
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                         + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    except OSError:
        pass
    finally:
        conn.close()


def drain(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            conn.shutdown(socket.SHUT_WR)
            break
        conn.sendall(data)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]), log="--log" in sys.argv[4:])
