"""Every rejection reason that can be provoked from outside: the record, the counter, and
that the refused client got no byte."""

import pytest

import harness
from conftest import DEST4, DEST6, GW4, LINE4, PROXY4, UNTRUSTED4, listener

# Connection tracking runs in a namespace only once a rule needs it; without it no connection
# has an original destination.
CONNTRACK = "iptables -A INPUT -m conntrack --ctstate NEW,ESTABLISHED -j ACCEPT"


def orig_listener(name="orig", port=9443, ports=("8080",), policy="reject"):
    return listener(name, f"{GW4}:{port}", "tcp4", ports=ports, policy=policy, require_orig=True)


# Each case: (reason, listeners or None, config overrides, packet-filter commands in gw,
#             (destination address, port), bytes to send, whether to half-close, peer form)
CASES = [
    ("untrusted_peer", None, {}, [], (GW4, 8443), LINE4, True, "source"),
    ("missing_prefix", None, {}, [], (GW4, 8443), b"GET / HTTP/1.0\r\n\r\n", True, None),
    ("header_too_long", None, {}, [], (GW4, 8443), b"PROXY " + b"x" * 101, False, None),
    ("unsupported_family", None, {}, [], (GW4, 8443), b"PROXY UNKNOWN\r\n", False, None),
    ("malformed_header", None, {}, [], (GW4, 8443), b"", True, None),
    ("malformed_header", None, {}, [], (GW4, 8443),
     b"PROXY TCP4 198.51.100.7 192.0.2.20 41000 080\r\n", False, None),
    ("header_read_error", None, {"proxy_header_timeout": "300ms"}, [], (GW4, 8443), b"PROX", False, None),
    ("proxy_family_mismatch", None, {}, [], (GW4, 8443),
     harness.proxy_line("TCP6", "2001:db8:300::7", DEST6, 41000, 8080), False, None),
    ("destination_ip_denied", None, {}, [], (GW4, 8443),
     harness.proxy_line("TCP4", "198.51.100.7", GW4, 41000, 8080), False, None),
    ("destination_port_denied", None, {}, [], (GW4, 8443),
     harness.proxy_line("TCP4", "198.51.100.7", DEST4, 41000, 9999), False, None),
    ("backend_dial_failed", None, {}, [], (GW4, 8443),
     harness.proxy_line("TCP4", "198.51.100.7", DEST4, 41000, 8099), False, None),
    ("original_destination_ip_mismatch", [orig_listener()], {},
     [CONNTRACK], (GW4, 9443), LINE4, False, None),
    ("original_destination_unavailable", [orig_listener()], {},
     ["iptables -t raw -A PREROUTING -p tcp --dport 9443 -j NOTRACK"], (GW4, 9443), LINE4, False, None),
    ("original_destination_port_mismatch", [orig_listener(ports=("8080", "8081"))], {},
     [f"iptables -t nat -A PREROUTING -p tcp -d {DEST4} --dport 8081 -j REDIRECT --to-ports 9443"],
     (DEST4, 8081), LINE4, False, None),
    ("passthrough_loop", [orig_listener(policy="passthrough-original", ports=("1-65535",))],
     {"allowed_proxy_destinations": [DEST4, GW4]}, [CONNTRACK], (GW4, 9443), b"hello", False,
     None),
    ("passthrough_destination_port_denied", [orig_listener(policy="passthrough-original")], {},
     [f"iptables -t nat -A PREROUTING -p tcp -d {DEST4} --dport 7000 -j REDIRECT --to-ports 9443"],
     (DEST4, 7000), b"hello", False, None),
    ("passthrough_backend_dial_failed",
     [orig_listener(policy="passthrough-original", ports=("8081",))], {},
     [f"iptables -t nat -A PREROUTING -p tcp -d {DEST4} --dport 8081 -j REDIRECT --to-ports 9443"],
     (DEST4, 8081), b"hello", False, None),
]


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_rejection(world, case):
    reason, listeners, overrides, rules, (addr, port), send, half_close, peer_form = case
    for r in rules:
        world.gw.run(r)
    fx = world.ferrox(world.config(listeners=listeners, **overrides))
    name = (listeners or [{"name": "web4"}])[0]["name"]
    source = UNTRUSTED4 if peer_form == "source" else PROXY4

    out = harness.client(world.px, addr, port, send=send, source=source, half_close=half_close,
                         wait=2.0)
    assert out["received"] == b"", out
    assert out["eof"] or out["reset"], out

    rec = fx.wait_record("connection rejected", reason=reason)
    assert rec["level"] == "WARN" and rec["listener"] == name
    peer = rec.get("peer", rec.get("peer_ip"))
    assert peer == source
    m = world.metrics()
    assert m[f'gateway_rejections_total{{listener="{name}",reason="{reason}"}}'] == 1
    if reason.endswith("dial_failed"):
        assert m[f'gateway_backend_dial_failures_total{{listener="{name}"}}'] == 1
    # A refused connection never counts as completed and leaves no active connection.
    assert m.get(f'gateway_connections_total{{listener="{name}",result="completed"}}', 0) == 0
    assert m[f'gateway_active_connections{{listener="{name}"}}'] == 0


def test_connection_limit(world):
    fx = world.ferrox(world.config(max_connections=1, proxy_header_timeout="3s"))
    # The first connection holds the only slot while it sends nothing.
    holder = harness.start_client(world.px, GW4, 8443, source=PROXY4, wait=2.5)
    world.wait_active(1)
    out = harness.client(world.px, GW4, 8443, send=LINE4, source=PROXY4, wait=1.0)
    assert out["received"] == b""
    rec = fx.wait_record("connection rejected", reason="connection_limit")
    assert rec["peer"].startswith(PROXY4 + ":") and "error" not in rec
    holder.wait(timeout=10)
    m = world.metrics()
    assert m['gateway_rejections_total{listener="web4",reason="connection_limit"}'] == 1
    assert m['gateway_connections_total{listener="web4",result="accepted"}'] == 1
