"""What must never happen, whatever clients, headers, readers of the log or the trusted file
do: dials to the gateway itself, borrowed client addresses, relays outliving their client,
a stalled data path, a shutdown that does not end."""
import os
import select
import signal
import time

import pytest

import harness
from conftest import CLIENT4, DEST4, DEST6, GW4, GW6, LINE4, PROXY4, PROXY6, listener
from harness import proxyv2 as v2

ALL_PORTS = ("1-65535",)


# ---- never a dial to the gateway's own sockets -------------------------------------------

def gateway_listeners(**extra):
    return [listener("web4", f"{GW4}:8443", "tcp4", ports=ALL_PORTS, **extra),
            listener("web6", f"[{GW6}]:8443", "tcp6", ports=ALL_PORTS, **extra),
            listener("other4", f"{GW4}:8444", "tcp4", ports=ALL_PORTS, **extra)]


# Destinations that include the host's own and loopback addresses, every port: an ordinary
# configuration for backends on this host.
SELF_CFG = {"allowed_proxy_destinations": [DEST4, DEST6, GW4, GW6, "127.0.0.1"]}

# (config overrides, listeners, address and port dialled, header, reason)
SELF_CASES = {
    "own listener": (SELF_CFG, None, (GW4, 8443),
                     harness.proxy_line("TCP4", CLIENT4, GW4, 41000, 8443),
                     "destination_is_gateway"),
    "another listener": (SELF_CFG, None, (GW4, 8443),
                         harness.proxy_line("TCP4", CLIENT4, GW4, 41000, 8444),
                         "destination_is_gateway"),
    "admin address": (SELF_CFG, None, (GW4, 8443),
                      harness.proxy_line("TCP4", CLIENT4, "127.0.0.1", 41000, 9900),
                      "destination_is_gateway"),
    "own listener over ipv6": (SELF_CFG, None, (GW6, 8443),
                               harness.proxy_line("TCP6", "2001:db8:300::7", GW6, 41000, 8443),
                               "destination_is_gateway"),
    "another listener in v2": (SELF_CFG, gateway_listeners(proxy_protocol=["v2"]), (GW4, 8443),
                               v2.header(CLIENT4, GW4, 41000, 8444, crc=True),
                               "destination_is_gateway"),
    # The older checks come first and keep their reasons.
    "address not allowed": ({}, None, (GW4, 8443),
                            harness.proxy_line("TCP4", CLIENT4, GW4, 41000, 8444),
                            "destination_ip_denied"),
    "port not allowed": (SELF_CFG, [listener("web4", f"{GW4}:8443", "tcp4"),
                                    listener("other4", f"{GW4}:8444", "tcp4")], (GW4, 8443),
                         harness.proxy_line("TCP4", CLIENT4, GW4, 41000, 8444),
                         "destination_port_denied"),
}


@pytest.mark.parametrize("case", SELF_CASES.values(), ids=SELF_CASES.keys())
def test_header_naming_the_gateway_is_refused_without_a_dial(world, case):
    overrides, listeners, (addr, port), head, reason = case
    fx = world.ferrox(world.config(listeners=listeners or gateway_listeners(), **overrides))
    source = PROXY6 if ":" in addr else PROXY4
    got, _ = harness.talk(world.px, addr, port, head + b"GET /metrics HTTP/1.0\r\n\r\n",
                          source=source)
    assert got == b""
    rec = fx.wait_record("connection rejected", reason=reason)
    assert rec["peer_ip"] == source
    m = world.metrics()
    accepted = sum(v for k, v in m.items() if 'result="accepted"' in k)
    assert accepted == 1, m  # a dial to a data listener would be a second one
    assert not fx.records(msg="connection closed")


@pytest.mark.parametrize("target", ["data", "admin"])
def test_original_destination_naming_the_gateway_is_refused(world, target):
    gw = world.gw
    if target == "data":
        # A client in front dials another data listener; the filter sends it to passthrough.
        gw.run(f"iptables -t nat -A PREROUTING -i gw0 -p tcp -d {GW4} --dport 8443 "
               "-j REDIRECT --to-ports 9443")
        listen, trusted, client_ns, dial, source = f"{GW4}:9443", f"{PROXY4}/32", world.px, \
            (GW4, 8443), PROXY4
    else:
        # A local client's connection to the admin port, redirected to a loopback listener
        # (only this client's: the test reads the metrics from the admin port itself).
        gw.run("iptables -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport 9900 --sport 40999 "
               "-j REDIRECT --to-ports 9443")
        listen, trusted, client_ns, dial, source = "127.0.0.1:9443", "127.0.0.1/32", gw, \
            ("127.0.0.1", 9900), ("127.0.0.1", 40999)
    world.trusted.write_text(trusted + "\n")
    fx = world.ferrox(world.config(
        allowed_origin_cidrs=["192.0.2.0/24", "2001:db8:100::/48", "127.0.0.0/8"],
        allowed_proxy_destinations=[DEST4, GW4, "127.0.0.1"],
        listeners=[listener("redir", listen, "tcp4", ports=ALL_PORTS,
                            policy="passthrough-original", require_orig=True),
                   listener("web4", f"{GW4}:8443", "tcp4", ports=ALL_PORTS)]))
    got, _ = harness.talk(client_ns, *dial, b"GET /metrics HTTP/1.0\r\n\r\n", source=source)
    assert got == b""
    fx.wait_record("connection rejected", listener="redir", reason="destination_is_gateway")
    m = world.metrics()
    assert m['gateway_rejections_total{listener="redir",reason="destination_is_gateway"}'] == 1
    assert m.get('gateway_connections_total{listener="web4",result="accepted"}', 0) == 0


# ---- transparent mode: only usable client addresses --------------------------------------

# (mode, client address the header claims, refused?)
SOURCE_CASES = {
    "loopback": ("transparent", "127.0.0.1", True),
    "loopback range": ("transparent", "127.9.9.9", True),
    "unspecified": ("transparent", "0.0.0.0", True),
    "multicast": ("transparent", "224.0.0.1", True),
    "multicast range": ("transparent", "239.255.0.1", True),
    "limited broadcast": ("transparent", "255.255.255.255", True),
    "the listener's address": ("transparent", GW4, True),
    "another own address": ("transparent", DEST4, True),
    "a real client": ("transparent", CLIENT4, False),
    "loopback in relay mode": ("relay", "127.0.0.1", False),
}


@pytest.mark.parametrize("case", SOURCE_CASES.values(), ids=SOURCE_CASES.keys())
def test_transparent_client_address_must_be_usable(world, case):
    mode, client, refused = case
    harness.transparent_routing(world.gw, CLIENT4)
    backend = world.backend("peer", DEST4, 8080, log=True)
    fx = world.ferrox(world.config(mode=mode, listeners=[listener("t4", f"{GW4}:8443", "tcp4")]))
    head = harness.proxy_line("TCP4", client, DEST4, 41000, 8080)
    got, _ = harness.talk(world.px, GW4, 8443, head, source=PROXY4)
    if refused:
        assert got == b""
        rec = fx.wait_record("connection rejected", reason="unusable_client_address")
        assert rec["listener"] == "t4"
        time.sleep(0.3)
        assert backend.lines == ["ready"]  # nothing was dialled
        return
    if mode == "transparent":
        assert got.split()[0].decode() == client
    rec = fx.wait_record("connection closed", listener="t4")
    assert rec["client_ip"] == client and rec["close_reason"] == "complete"


# ---- a relay ends when either side fails ------------------------------------------------

def fill(socks, limit=16 << 20):
    """Sends on every socket until none can take more for 0.2 s (or each took `limit`)."""
    chunk = b"x" * 65536
    sent = dict.fromkeys(socks, 0)
    poller, waiting = select.poll(), set(socks)
    for s in socks:
        s.setblocking(False)
        poller.register(s, select.POLLOUT)
    while True:
        for s in socks:
            while sent[s] < limit:
                try:
                    sent[s] += s.send(chunk)
                except BlockingIOError:
                    break
            if sent[s] >= limit and s in waiting:
                poller.unregister(s)
                waiting.discard(s)
        if all(n >= limit for n in sent.values()) or not poller.poll(200):
            return sent


@pytest.mark.parametrize("backend_mode", ["silent", "stall"],
                         ids=["backend silent", "backend stopped reading"])
def test_client_reset_ends_relays_against_a_stalled_backend(world, backend_mode):
    world.backend(backend_mode, DEST4, 8080)
    fx = world.ferrox(world.config())
    idle = fx.sockets()
    clients = []
    try:
        for _ in range(20):
            s = world.px.connect(GW4, 8443, source=PROXY4)
            s.sendall(LINE4 + b"hello")
            clients.append(s)
        world.wait_active(20)
        if backend_mode == "stall":
            fill(clients)
    finally:
        for s in clients:
            harness.reset(s)
    harness.wait_for(lambda: len(fx.records(msg="connection closed")) == 20, timeout=10,
                     what="20 records")
    closed = fx.records(msg="connection closed")
    assert {r["close_reason"] for r in closed} == {"relay_error"}
    world.settle()
    harness.wait_for(lambda: fx.sockets() == idle, timeout=10, what=f"{idle} sockets")


# ---- the trusted file is not a regular file ----------------------------------------------

@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
def test_reload_from_a_file_that_is_not_regular_fails_and_stop_stays_bounded(world, kind):
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config())
    path = str(world.trusted)
    os.unlink(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        os.symlink("/dev/zero", path)
    start = len(fx.lines)
    fx.signal(signal.SIGHUP)
    rec = fx.wait_record("trusted proxy CIDR reload failed; keeping previous set", start=start)
    assert rec["level"] == "ERROR" and rec["error"]
    # The old list stays in force.
    got, _ = harness.talk(world.px, GW4, 8443, LINE4 + b"still", source=PROXY4)
    assert got == b"still"
    assert world.metrics()['gateway_trusted_reloads_total{result="failure"}'] == 1
    # A second reload while the first would still block, then the stop.
    fx.signal(signal.SIGHUP)
    time.sleep(0.2)
    t0 = time.monotonic()
    fx.signal(signal.SIGTERM)
    assert fx.wait(timeout=30) == 0
    assert time.monotonic() - t0 < 2 + 2  # the grace, plus 2 s
    assert fx.records()[-1]["msg"] == "gateway stopped"


# ---- shutdown with a dial in progress ----------------------------------------------------

def test_grace_bounds_shutdown_with_a_dial_in_progress(world):
    # Nothing answers on 8081: its SYNs are dropped, so the dial waits its whole timeout.
    world.gw.run(f"iptables -A OUTPUT -p tcp -d {DEST4} --dport 8081 -j DROP")
    fx = world.ferrox(world.config(shutdown_grace="1s", backend_dial_timeout="20s"))
    s = world.px.connect(GW4, 8443, source=PROXY4)
    with s:
        s.sendall(harness.proxy_line("TCP4", CLIENT4, DEST4, 41000, 8081))
        world.wait_active(1)
        time.sleep(0.3)
        t0 = time.monotonic()
        fx.signal(signal.SIGTERM)
        fx.wait_record("gateway stopped", timeout=15)
        elapsed = time.monotonic() - t0
        assert fx.wait() == 0
        got, end = harness.recv_all(s, 2)
    assert elapsed < 1 + 2, elapsed
    assert got == b"" and end in ("eof", "reset")
