"""A request and its response through the gateway take no longer with a PROXY header for the
backend than without one: no small write to the backend waits for the acknowledgement of the
one before it, which an HTTP server holds back to send it with its answer (40 ms on Linux).
HAProxy's HTTP frontends do that, which is how the stall was found."""
import socket
import statistics
import time

import pytest

import harness
from conftest import CLIENT4, DEST4, GW4, PROXY4, listener

ROUNDS = 21
# A correctness bound, not a speed target: a round trip between two namespaces takes well
# under a millisecond, a stalled one the backend's delayed ACK (40 ms).
STALL_BOUND = 0.020
PLAIN_PORT, PROXIED_PORT = 8081, 8080
REQUEST = b"GET / HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n"

BACKEND = harness.haproxy_preamble("http") + """
frontend proxied
  bind {dest}:{proxied} accept-proxy
  http-request return status 200 content-type text/plain lf-string "client=%[src]\\n"
frontend plain
  bind {dest}:{plain}
  http-request return status 200 content-type text/plain lf-string "client=%[src]\\n"
"""


def ask(world, head):
    """One request on a fresh connection, in the segment of the client's header (so the
    gateway holds it as left over from the header read); gives the seconds from sending it to
    the answer's end, and the answer."""
    s = world.px.connect(GW4, 8443, source=PROXY4)
    with s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.monotonic()
        s.sendall(head + REQUEST)
        got, end = harness.recv_all(s)
        took = time.monotonic() - start
    assert end == "eof"
    return took, got


@pytest.mark.parametrize("out", ["none", "v1", "v2"])
def test_backend_header_adds_no_delayed_ack_stall(world, out):
    world.haproxy("backend.cfg", BACKEND.format(dest=DEST4, proxied=PROXIED_PORT,
                                                plain=PLAIN_PORT), ns=world.gw)
    port = PLAIN_PORT if out == "none" else PROXIED_PORT
    harness.wait_listening(world.gw, DEST4, port)
    extra = {} if out == "none" else {"backend_proxy_protocol": out}
    world.ferrox(world.config(listeners=[listener("web4", f"{GW4}:8443", "tcp4", **extra)]))
    head = harness.proxy_line("TCP4", CLIENT4, DEST4, 41000, port)

    took = []
    for _ in range(ROUNDS):
        t, got = ask(world, head)
        # The backend learnt the client from the gateway's header, or saw the gateway.
        assert got.startswith(b"HTTP/1.1 200 ")
        assert got.endswith(f"client={CLIENT4 if out != 'none' else GW4}\n".encode())
        took.append(t)
    p50 = statistics.median(took)
    print(f"backend header {out}: p50 {p50 * 1e3:.2f} ms over {ROUNDS} requests")
    assert p50 < STALL_BOUND, [round(t * 1e3, 2) for t in took]
