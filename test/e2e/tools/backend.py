#!/usr/bin/python3
"""Small TCP backends for the end-to-end tests, run inside a test namespace.

usage: backend.py MODE ADDRESS PORT [--transparent]
  http   answers every request with "hello from <addr>:<port> to <peer>" (HTTP/1.0 style)
  echo   writes back every byte it reads, then half-closes when the client does
  peer   writes "<peer ip> <peer port>\n" and closes
  stall  accepts and never reads or writes
Prints "ready" on stdout once listening.
"""
import socket
import sys
import threading


def serve(mode, addr, port):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(128)
    print("ready", flush=True)
    held = []
    while True:
        conn, peer = srv.accept()
        if mode == "stall":
            held.append(conn)
            continue
        threading.Thread(target=handle, args=(mode, conn, peer, addr, port), daemon=True).start()


def handle(mode, conn, peer, addr, port):
    try:
        if mode == "peer":
            conn.sendall(f"{peer[0]} {peer[1]}\n".encode())
        elif mode == "echo":
            while True:
                data = conn.recv(65536)
                if not data:
                    conn.shutdown(socket.SHUT_WR)
                    break
                conn.sendall(data)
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


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]))
