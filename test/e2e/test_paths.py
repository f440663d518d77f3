"""The three ways through the gateway, with HAProxy as the real front proxy."""
import pytest

import harness
from conftest import CLIENT4, DEST4, DEST6, GW4, GW6, PROXY4, listener, redirect_listener

HAPROXY_CFG = harness.haproxy_preamble("tcp", maxconn=256) + """
frontend fe
  bind {bind}
  tcp-request connection set-dst {set_dst}
  tcp-request connection set-dst-port int({dport})
  default_backend be
backend be
  server gw {server} send-proxy
"""


@pytest.mark.parametrize("ipv6", [False, True], ids=["ipv4", "ipv6"])
def test_relay_through_haproxy_names_the_real_client(world, ipv6):
    if ipv6:
        client, front = "2001:db8:300::7", "2001:db8:300::1"
        world.px.run(f"ip -6 addr add {client}/128 dev lo nodad")
        world.px.run(f"ip -6 addr add {front}/128 dev lo nodad")
        dest, bind, set_dst, server = DEST6, f"[{front}]:8080", f"ipv6({DEST6})", f"[{GW6}]:8443"
        url = f"-g --interface {client} 'http://[{front}]:8080/'"
        listener_name = "web6"
    else:
        client, front = CLIENT4, "198.51.100.1"
        world.px.run(f"ip addr add {front}/32 dev lo")
        dest, bind, set_dst, server = DEST4, f"{front}:8080", f"ipv4({DEST4})", f"{GW4}:8443"
        url = f"--interface {client} 'http://{front}:8080/'"
        listener_name = "web4"
    world.backend("http", dest, 8080)
    fx = world.ferrox(world.config())
    world.haproxy("haproxy.cfg", HAPROXY_CFG.format(bind=bind, set_dst=set_dst, dport=8080,
                                                    server=server))

    body = harness.curl_until_ok(world.px, url)
    assert body.startswith(f"hello from {dest}:8080"), body

    rec = fx.wait_record("connection closed", listener=listener_name)
    assert rec["client_ip"] == client
    assert rec["destination_ip"] == dest and rec["destination_port"] == 8080
    assert rec["proxy_protocol"] is True and rec["mode"] == "relay"
    assert rec["close_reason"] == "complete"
    assert rec["bytes_down"] > len("hello from") and rec["bytes_up"] > 0
    assert list(rec)[:4] == ["time", "level", "msg", "listener"]

    m = world.metrics()
    assert m[f'gateway_connections_total{{listener="{listener_name}",result="completed"}}'] >= 1
    assert m[f'gateway_active_connections{{listener="{listener_name}"}}'] == 0


def test_transparent_mode_backend_sees_the_client(world):
    gw = world.gw
    harness.transparent_routing(gw, CLIENT4)
    gw.run("iptables -t mangle -A OUTPUT -p tcp -d 192.0.2.20 --dport 8080 -m mark --mark 1 -j ACCEPT")
    world.backend("peer", DEST4, 8080)
    fx = world.ferrox(world.config(mode="transparent", listeners=[listener("t4", f"{GW4}:8443", "tcp4")]))

    line = harness.proxy_line("TCP4", CLIENT4, DEST4, 41000, 8080)
    out = harness.client(world.px, GW4, 8443, send=line, source=PROXY4, half_close=True)
    peer_ip, _peer_port = out["received"].decode().split()
    assert peer_ip == CLIENT4

    rec = fx.wait_record("connection closed", listener="t4")
    assert rec["mode"] == "transparent" and rec["client_ip"] == CLIENT4
    counters = gw.run("iptables -t mangle -L OUTPUT -v -x -n")
    marked = [l for l in counters.splitlines() if "mark match 0x1" in l]
    assert marked and int(marked[0].split()[0]) > 0, counters


def test_passthrough_forwards_redirected_bytes_unchanged(world):
    # A client dials DEST4:8080 directly; the packet filter redirects it to the listener.
    world.redirect(DEST4, 8080)
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(listeners=[redirect_listener()]))

    payload = b"GET / HTTP/1.0\r\n\r\nraw bytes \x00\xff"
    out = harness.client(world.px, DEST4, 8080, send=payload, source=PROXY4, half_close=True)
    assert out["received"] == payload

    rec = fx.wait_record("connection closed", listener="redir")
    assert rec["proxy_protocol"] is False
    assert rec["destination_ip"] == DEST4 and rec["destination_port"] == 8080
    assert rec["bytes_up"] == len(payload) and rec["bytes_down"] == len(payload)
    assert "client_ip" not in rec and "client_port" not in rec
