"""PROXY v2 from real front proxies and from scripted load balancers, health probes, static
backends, and the header the gateway hands on to its backend."""
import json
import struct

import pytest

import harness
from conftest import (CLIENT4, DEST4, DEST6, GW4, GW6, LINE4, PROXY4, PROXY6, listener,
                      redirect_listener)
from harness import proxyv2 as v2

FRONT4, FRONT6, CLIENT6 = "198.51.100.1", "2001:db8:300::1", "2001:db8:300::7"
BALANCER = "203.0.113.9"  # a cloud balancer's own address, as its headers name it

# The attributes of the "connection closed" and "connection rejected" records as they were
# before v2; v2 records add theirs after these.
CLOSED = ["time", "level", "msg", "listener", "peer_ip", "client_ip", "client_port",
          "destination_ip", "destination_port", "proxy_protocol", "mode", "bytes_up",
          "bytes_down", "duration_ms", "close_reason"]
REJECTED_BY_HEADER = ["time", "level", "msg", "listener", "reason", "peer_ip", "client_ip",
                      "destination_ip", "destination_port"]

HDR4 = v2.header(CLIENT4, DEST4, 41000, 8080, crc=True)


def both(name="web4", listen=f"{GW4}:8443", family="tcp4", **extra):
    return listener(name, listen, family, proxy_protocol=["v1", "v2"], **extra)


def add_front_addresses(world):
    world.px.run(f"ip addr add {FRONT4}/32 dev lo")
    world.px.run(f"ip -6 addr add {FRONT6}/128 dev lo nodad")
    world.px.run(f"ip -6 addr add {CLIENT6}/128 dev lo nodad")


# ---- HAProxy sending v2 ------------------------------------------------------------------

TLS_FRONT = harness.haproxy_preamble("tcp") + """
frontend fe
  bind {bind} ssl crt {pem}
  unique-id-format fx-%ci
  tcp-request connection set-dst {set_dst}
  tcp-request connection set-dst-port int(8080)
  default_backend be
backend be
  server gw {server} send-proxy-v2 proxy-v2-options crc32c,unique-id,authority
"""


@pytest.mark.parametrize("ipv6", [False, True], ids=["ipv4", "ipv6"])
def test_haproxy_v2_with_tlvs_is_relayed_and_recorded(world, tls_cert, ipv6):
    add_front_addresses(world)
    if ipv6:
        client, dest, name = CLIENT6, DEST6, "web6"
        bind, set_dst, server, front = f"[{FRONT6}]:8443", f"ipv6({DEST6})", f"[{GW6}]:8443", \
            f"[{FRONT6}]"
    else:
        client, dest, name = CLIENT4, DEST4, "web4"
        bind, set_dst, server, front = f"{FRONT4}:8443", f"ipv4({DEST4})", f"{GW4}:8443", FRONT4
    world.backend("http", dest, 8080)
    fx = world.ferrox(world.config(listeners=[
        listener("web4", f"{GW4}:8443", "tcp4", proxy_protocol=["v2"]),
        listener("web6", f"[{GW6}]:8443", "tcp6", proxy_protocol=["v2"])]))
    world.haproxy("front.cfg", TLS_FRONT.format(bind=bind, pem=tls_cert, set_dst=set_dst,
                                                server=server))

    body = harness.curl_until_ok(
        world.px, f"-k --interface {client} --resolve app.example:8443:{front} "
                  "https://app.example:8443/")
    assert body.startswith(f"hello from {dest}:8080"), body

    rec = fx.wait_record("connection closed", listener=name)
    assert list(rec) == CLOSED + ["proxy_version", "authority", "unique_id"]
    assert rec["client_ip"] == client and rec["destination_ip"] == dest
    assert rec["proxy_version"] == "v2" and rec["close_reason"] == "complete"
    assert rec["authority"] == "app.example"
    assert rec["unique_id"] == f"fx-{client}"


# ---- what the records say ----------------------------------------------------------------

AWS_ID, AZURE_ID, GCP_ID = "vpce-0123456789abcdef0", 0x12345678, 0x0123456789ABCDEF
ALL_TLVS = (v2.gcp(GCP_ID) + v2.tlv(v2.NOOP, b"\0\0") + v2.azure(AZURE_ID) + v2.aws(AWS_ID)
            + v2.tlv(v2.UNIQUE_ID, b'id-"q"\\z') + v2.tlv(v2.ALPN, b"h2")
            + v2.tlv(v2.AUTHORITY, b"lb.example"))

# (header, listener it goes to, attributes expected after the ones every record has)
RECORD_CASES = {
    "v1 unchanged": (LINE4, "web4", {}),
    "v2 without tlvs": (v2.header(CLIENT6, DEST6, 41000, 8080), "web6", {"proxy_version": "v2"}),
    # The TLVs come in another order than the record's, among ones it does not record.
    "v2 every tlv": (v2.header(CLIENT4, DEST4, 41000, 8080, tlvs=ALL_TLVS, crc=True), "web4", {
        "proxy_version": "v2", "authority": "lb.example", "unique_id": 'id-"q"\\z',
        "aws_vpce_id": AWS_ID, "azure_private_link_id": AZURE_ID,
        "gcp_psc_connection_id": GCP_ID}),
    "v2 unique id only": (v2.header(CLIENT4, DEST4, 41000, 8080, crc=True,
                                    tlvs=v2.tlv(v2.UNIQUE_ID, b"abc")), "web4",
                          {"proxy_version": "v2", "unique_id": "abc"}),
}


@pytest.mark.parametrize("case", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_closed_record_attributes(world, case):
    head, name, extra = case
    dest = DEST6 if name == "web6" else DEST4
    world.backend("echo", dest, 8080)
    fx = world.ferrox(world.config(listeners=[both(), both("web6", f"[{GW6}]:8443", "tcp6")]))
    addr, source = (GW6, PROXY6) if name == "web6" else (GW4, PROXY4)
    got, end = harness.talk(world.px, addr, 8443, head + b"ping", source=source)
    assert (got, end) == (b"ping", "eof")
    rec = fx.wait_record("connection closed", listener=name)
    assert list(rec) == CLOSED + list(extra)
    assert {k: rec[k] for k in extra} == extra
    assert rec["bytes_up"] == 4 and rec["destination_port"] == 8080


REJECT_CASES = {
    "v1 port denied": (harness.proxy_line("TCP4", CLIENT4, DEST4, 41000, 9999),
                       "destination_port_denied", []),
    "v2 port denied": (v2.header(CLIENT4, DEST4, 41000, 9999, tlvs=v2.tlv(v2.AUTHORITY, b"a.b")),
                       "destination_port_denied", ["proxy_version", "authority"]),
    "v2 address denied": (v2.header(CLIENT4, BALANCER, 41000, 8080, crc=True, tlvs=v2.gcp(7)),
                          "destination_ip_denied", ["proxy_version", "gcp_psc_connection_id"]),
    # Nothing listens on 8099: the dial record has its error, then the v2 attributes.
    "v2 dial failed": (v2.header(CLIENT4, DEST4, 41000, 8099, tlvs=v2.aws("vpce-1")),
                       "backend_dial_failed", ["error", "proxy_version", "aws_vpce_id"]),
}


@pytest.mark.parametrize("case", REJECT_CASES.values(), ids=REJECT_CASES.keys())
def test_rejection_record_attributes(world, case):
    head, reason, extra = case
    fx = world.ferrox(world.config(listeners=[both()]))
    got, _ = harness.talk(world.px, GW4, 8443, head, source=PROXY4)
    assert got == b""
    rec = fx.wait_record("connection rejected", reason=reason)
    assert list(rec) == REJECTED_BY_HEADER + extra
    assert rec["client_ip"] == CLIENT4
    if "proxy_version" in extra:
        assert rec["proxy_version"] == "v2"


# ---- which header a listener reads -------------------------------------------------------

def too_long():
    return v2.SIGNATURE + bytes([v2.PROXY, v2.TCP4]) + struct.pack("!H", 5000) + b"\0" * 200


# (listener's proxy_protocol, what the client sends, reason or None for a relay, whether the
#  error must say v2)
VERSION_CASES = {
    "absent key, v2 header": (None, HDR4, "missing_prefix", False),
    "v2 only, v1 line": (["v2"], LINE4, "missing_prefix", False),
    "v1 and v2, v1 line": (["v1", "v2"], LINE4, None, False),
    "v2 and v1, v2 header": (["v2", "v1"], HDR4, None, False),
    "v2 only, v2 without crc": (["v2"], v2.header(CLIENT4, DEST4, 41000, 8080), None, False),
    "bad crc": (["v2"], v2.header(CLIENT4, DEST4, 41000, 8080, bad_crc=True),
                "malformed_header", True),
    "version nibble 1": (["v2"], HDR4[:12] + b"\x11" + HDR4[13:], "malformed_header", True),
    "command 3": (["v2"], HDR4[:12] + b"\x23" + HDR4[13:], "malformed_header", True),
    "udp": (["v2"], v2.header(CLIENT4, DEST4, 41000, 8080, family=v2.UDP4),
            "unsupported_family", True),
    "unix": (["v2"], v2.header(family=v2.UNIX_STREAM, addresses=b"\0" * 216),
             "unsupported_family", True),
    "unspec with proxy": (["v2"], v2.header(), "unsupported_family", True),
    "address block short": (["v2"], v2.header(family=v2.TCP4, addresses=b"\0" * 8),
                            "malformed_header", True),
    "tlv overruns block": (["v2"], v2.header(CLIENT4, DEST4, 41000, 8080,
                                             tlvs=b"\x02\x00\x09abc"), "malformed_header", True),
    "port 0": (["v2"], v2.header(CLIENT4, DEST4, 41000, 0), "malformed_header", True),
    "too long": (["v2"], too_long(), "header_too_long", True),
    "tcp6 on a tcp4 listener": (["v2"], v2.header(CLIENT6, DEST6, 41000, 8080),
                                "proxy_family_mismatch", False),
}


@pytest.mark.parametrize("case", VERSION_CASES.values(), ids=VERSION_CASES.keys())
def test_header_versions(world, case):
    versions, head, reason, says_v2 = case
    world.backend("echo", DEST4, 8080)
    extra = {} if versions is None else {"proxy_protocol": versions}
    fx = world.ferrox(world.config(listeners=[listener("web4", f"{GW4}:8443", "tcp4", **extra)]))
    got, end = harness.talk(world.px, GW4, 8443, head + b"ping", source=PROXY4)
    if reason is None:
        assert (got, end) == (b"ping", "eof")
        fx.wait_record("connection closed", listener="web4", bytes_up=4)
        return
    assert got == b"" and end in ("eof", "reset")
    rec = fx.wait_record("connection rejected", reason=reason)
    if says_v2:
        assert "v2" in rec["error"], rec
    m = world.metrics()
    assert m[f'gateway_rejections_total{{listener="web4",reason="{reason}"}}'] == 1


@pytest.mark.parametrize("prefix", [b"\r\n\r", b"\r\n\r\n\x00\r\nQUI"], ids=["3", "11"])
def test_passthrough_keeps_bytes_that_only_start_like_the_v2_signature(world, prefix):
    # The first bytes arrive alone, so the decision has to wait for the byte that differs.
    world.redirect(DEST4, 8080)
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(listeners=[redirect_listener(proxy_protocol=["v2"])]))
    s = world.px.connect(DEST4, 8080, source=PROXY4)
    with s:
        s.sendall(prefix)
        harness.time.sleep(0.3)
        rest = b"X and the rest \x00\xff"
        s.sendall(rest)
        s.shutdown(harness.socket.SHUT_WR)
        got, end = harness.recv_all(s)
    assert (got, end) == (prefix + rest, "eof")
    rec = fx.wait_record("connection closed", listener="redir")
    assert rec["bytes_up"] == len(prefix + rest) and rec["proxy_protocol"] is False


# ---- health probes -----------------------------------------------------------------------

CHECKING_FRONT = harness.haproxy_preamble("tcp", global_extra=["stats socket {sock} level admin"],
                                          defaults_extra=["timeout check 2s"]) + """
frontend fe
  bind {front}:8080
  tcp-request connection set-dst ipv4({dest})
  tcp-request connection set-dst-port int(8080)
  default_backend be
backend be
  server gw {gw}:8443 {send} check inter 200ms
"""


@pytest.mark.parametrize("send", ["send-proxy-v2", "send-proxy"], ids=["v2-local", "v1"])
def test_haproxy_health_checks_are_probes(world, send):
    add_front_addresses(world)
    world.backend("http", DEST4, 8080)
    # v2 checks send LOCAL, always a probe; v1 checks name HAProxy itself and the listener.
    lst = both() if send == "send-proxy-v2" else listener("web4", f"{GW4}:8443", "tcp4",
                                                          health_probes=True)
    fx = world.ferrox(world.config(listeners=[lst]))
    sock = world.tmp / "haproxy.sock"
    world.haproxy("front.cfg", CHECKING_FRONT.format(sock=sock, front=FRONT4, dest=DEST4, gw=GW4,
                                                     send=send))

    harness.wait_for(lambda: world.metrics().get(
        'gateway_health_probes_total{listener="web4"}', 0) >= 5, what="five probes")
    assert harness.haproxy_servers(sock) == {"gw": 2}  # running
    body = harness.curl_until_ok(world.px, f"--interface {CLIENT4} http://{FRONT4}:8080/")
    assert body.startswith(f"hello from {DEST4}:8080"), body

    fx.wait_record("connection closed", listener="web4")
    recs = fx.records()
    assert [r for r in recs if r["level"] != "INFO"] == []
    assert [r["msg"] for r in recs] == ["gateway ready", "connection closed"]
    m = world.metrics()
    assert not any(k.startswith("gateway_rejections_total") for k in m), m


def test_haproxy_send_proxy_checks_without_health_probes_are_refused(world):
    """HAProxy's send-proxy check names its own address and the gateway's listener; without
    health_probes that is a header like any other, refused by its first failing check (the
    listener's address is no allowed destination), a WARN record per check."""
    add_front_addresses(world)
    fx = world.ferrox(world.config(listeners=[listener("web4", f"{GW4}:8443", "tcp4")]))
    sock = world.tmp / "haproxy.sock"
    world.haproxy("front.cfg", CHECKING_FRONT.format(sock=sock, front=FRONT4, dest=DEST4, gw=GW4,
                                                     send="send-proxy"))
    rec = fx.wait_record("connection rejected", reason="destination_ip_denied")
    assert rec["level"] == "WARN"
    assert (rec["destination_ip"], rec["destination_port"]) == (GW4, 8443)
    m = world.metrics()
    assert m['gateway_health_probes_total{listener="web4"}'] == 0
    assert m['gateway_rejections_total{listener="web4",reason="destination_ip_denied"}'] >= 1


def test_haproxy_layer7_check_reaches_a_static_backend(world):
    """An HTTP check sends its request after the LOCAL header: before a static backend it is
    relayed there, so the check tests the whole path, and it stays a probe."""
    add_front_addresses(world)
    world.backend("http", DEST4, 8080)
    fx = world.ferrox(world.config(listeners=[listener(
        "lb", f"{GW4}:8443", "tcp4", ports=("8080",), proxy_protocol=["v2"], backend="static",
        backend_address=f"{DEST4}:8080")]))
    sock = world.tmp / "haproxy.sock"
    cfg = CHECKING_FRONT.replace("backend be\n", "backend be\n  option httpchk GET /\n")
    world.haproxy("front.cfg", cfg.format(sock=sock, front=FRONT4, dest=DEST4, gw=GW4,
                                          send="send-proxy-v2"))

    # More checks than it takes to mark a failing server down.
    harness.wait_for(lambda: world.metrics().get(
        'gateway_health_probes_total{listener="lb"}', 0) >= 5, what="five probes")
    assert harness.haproxy_servers(sock) == {"gw": 2}  # running
    m = world.metrics()
    assert m['gateway_connections_total{listener="lb",result="completed"}'] == 0
    assert not any(k.startswith("gateway_rejections_total") for k in m), m
    assert [r["msg"] for r in fx.records()] == ["gateway ready"]


# (listener's health_probes, header) -> probe
PROBE_CASES = {
    "v2 local": (False, v2.header(command=v2.LOCAL)),
    "v2 local with tlvs": (False, v2.header(command=v2.LOCAL, crc=True,
                                            tlvs=v2.tlv(v2.UNIQUE_ID, b"chk"))),
    "v1 unknown": (True, b"PROXY UNKNOWN\r\n"),
    "v1 naming the listener": (True, harness.proxy_line("TCP4", PROXY4, GW4, 40000, 8443)),
    "v2 naming the listener": (True, v2.header(PROXY4, GW4, 40000, 8443, crc=True)),
}


@pytest.mark.parametrize("case", PROBE_CASES.values(), ids=PROBE_CASES.keys())
def test_probe_is_closed_at_once_without_a_record(world, case):
    probes, head = case
    backend = world.backend("echo", DEST4, 8080, log=True)
    fx = world.ferrox(world.config(
        allowed_proxy_destinations=[DEST4, GW4],
        listeners=[both(health_probes=probes, ports=("1-65535",))]))
    # The probe sends nothing after its header and keeps its side open: the gateway ends it.
    got, end = harness.talk(world.px, GW4, 8443, head, source=PROXY4, half_close=False,
                            wait=5)
    assert (got, end) == (b"", "eof")
    m = world.settle()
    assert m['gateway_health_probes_total{listener="web4"}'] == 1
    # Neither dialled (no self-dial) nor counted as an accepted connection.
    assert m['gateway_connections_total{listener="web4",result="accepted"}'] == 0
    assert m['gateway_connection_duration_seconds_count{listener="web4"}'] == 0
    assert not any(k.startswith("gateway_rejections_total") for k in m), m
    assert [r["msg"] for r in fx.records()] == ["gateway ready"]
    assert backend.lines == ["ready"]


def test_unknown_line_without_health_probes_is_still_refused(world):
    fx = world.ferrox(world.config(listeners=[both()]))
    harness.talk(world.px, GW4, 8443, b"PROXY UNKNOWN\r\n", source=PROXY4)
    fx.wait_record("connection rejected", reason="unsupported_family")
    assert world.metrics()['gateway_health_probes_total{listener="web4"}'] == 0


# ---- static backends ---------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["relay", "transparent"])
def test_static_backend_behind_a_balancer(world, mode):
    if mode == "transparent":
        harness.transparent_routing(world.gw, CLIENT4)
    world.backend("peer", DEST4, 8080)
    # The header names the balancer, which is neither an allowed destination nor on an
    # allowed port: with a static backend it is only recorded.
    fx = world.ferrox(world.config(mode=mode, listeners=[listener(
        "lb", f"{GW4}:8443", "tcp4", ports=("8080",), proxy_protocol=["v2"], backend="static",
        backend_address=f"{DEST4}:8080")]))
    head = v2.header(CLIENT4, BALANCER, 41000, 443, crc=True, tlvs=v2.aws(AWS_ID))
    got, end = harness.talk(world.px, GW4, 8443, head, source=PROXY4)
    peer_ip = got.decode().split()[0]
    if mode == "transparent":
        assert peer_ip == CLIENT4
    else:
        assert peer_ip in (GW4, DEST4)
    rec = fx.wait_record("connection closed", listener="lb")
    assert (rec["client_ip"], rec["destination_ip"], rec["destination_port"]) == \
        (CLIENT4, BALANCER, 443)
    assert rec["mode"] == mode and rec["aws_vpce_id"] == AWS_ID
    assert rec["close_reason"] == "complete"


# ---- a header to the backend -------------------------------------------------------------

PASS_ON = v2.tlv(v2.AUTHORITY, b"lb.example") + v2.tlv(v2.UNIQUE_ID, b"u-1\0x") + v2.aws("vpce-9")
# (what the gateway sends, listener, header received, what the backend must read)
SEND_CASES = {
    "v1 from v1": ("v1", "web4", LINE4,
                   {"version": 1, "line": f"PROXY TCP4 {CLIENT4} {DEST4} 41000 8080\r\n"}),
    "v1 from v2 tcp6": ("v1", "web6", v2.header(CLIENT6, DEST6, 41000, 8080, tlvs=PASS_ON),
                        {"version": 1, "line": f"PROXY TCP6 {CLIENT6} {DEST6} 41000 8080\r\n"}),
    # Unique id and authority are passed on, other TLVs are not; a CRC32c is always there.
    "v2 from v2": ("v2", "web4", v2.header(CLIENT4, DEST4, 41000, 8080, tlvs=PASS_ON, crc=True),
                   {"version": 2, "command": "PROXY", "family": v2.TCP4, "src": CLIENT4,
                    "dst": DEST4, "sport": 41000, "dport": 8080, "crc_ok": True,
                    "tlv_types": ["2", "3", "5"], "authority": b"lb.example".hex(),
                    "unique_id": b"u-1\0x".hex()}),
    "v2 from v1 tcp6": ("v2", "web6", harness.proxy_line("TCP6", CLIENT6, DEST6, 41000, 8080),
                        {"version": 2, "command": "PROXY", "family": v2.TCP6, "src": CLIENT6,
                         "dst": DEST6, "sport": 41000, "dport": 8080, "crc_ok": True,
                         "tlv_types": ["3"]}),
}


def described(header):
    if header["version"] == 1:
        return {"version": 1, "line": header["line"]}
    out = {k: v for k, v in header.items() if k not in ("tlvs", "length", "trailing")}
    if header["version"] == 2:
        tlvs = header["tlvs"]
        out["tlv_types"] = sorted(tlvs)
        if "2" in tlvs:
            out["authority"] = tlvs["2"]
        if "5" in tlvs:
            out["unique_id"] = tlvs["5"]
        assert header["trailing"] == 0
    return out


@pytest.mark.parametrize("case", SEND_CASES.values(), ids=SEND_CASES.keys())
def test_header_sent_to_the_backend(world, case):
    out, name, head, want = case
    dest, addr, source = (DEST6, GW6, PROXY6) if name == "web6" else (DEST4, GW4, PROXY4)
    world.backend("pp", dest, 8080)
    family = "tcp6" if name == "web6" else "tcp4"
    fx = world.ferrox(world.config(listeners=[both(name, f"[{addr}]:8443" if name == "web6"
                                                    else f"{addr}:8443", family,
                                                    backend_proxy_protocol=out)]))
    payload = b"leftover and \x00\xff more"
    got, end = harness.talk(world.px, addr, 8443, head + payload, source=source)
    assert end == "eof"
    line, _, echoed = got.partition(b"\n")
    assert echoed == payload
    assert described(json.loads(line)) == want
    rec = fx.wait_record("connection closed", listener=name)
    assert rec["bytes_up"] == len(payload)  # the header sent on is not the client's
    assert rec["bytes_down"] == len(got)


def test_passthrough_sends_the_peer_and_the_original_destination(world):
    world.redirect(DEST4, 8080)
    world.backend("pp", DEST4, 8080)
    fx = world.ferrox(world.config(listeners=[redirect_listener(backend_proxy_protocol="v2")]))
    s = world.px.connect(DEST4, 8080, source=PROXY4)
    with s:
        sport = s.getsockname()[1]
        s.sendall(b"raw")
        s.shutdown(harness.socket.SHUT_WR)
        got, end = harness.recv_all(s)
    line, _, echoed = got.partition(b"\n")
    assert (echoed, end) == (b"raw", "eof")
    assert described(json.loads(line)) == {
        "version": 2, "command": "PROXY", "family": v2.TCP4, "src": PROXY4, "dst": DEST4,
        "sport": sport, "dport": 8080, "crc_ok": True, "tlv_types": ["3"]}
    assert fx.wait_record("connection closed", listener="redir")["bytes_up"] == 3


FRONT_AND_BACK = harness.haproxy_preamble() + """
frontend fe
  mode tcp
  bind {front}:8080
  unique-id-format fx-%ci
  tcp-request connection set-dst ipv4({dest})
  tcp-request connection set-dst-port int(8080)
  default_backend be
backend be
  mode tcp
  server gw {gw}:8443 send-proxy-v2 proxy-v2-options unique-id
"""

PROXY_AWARE_BACKEND = harness.haproxy_preamble() + """
frontend app
  mode http
  bind {dest}:8080 accept-proxy
  log stdout format raw local0
  log-format "seen client=%ci"
  http-request return status 200 content-type text/plain lf-string "client=%[src] uid=%[fc_pp_unique_id]\\n"
"""


@pytest.mark.parametrize("out", ["v1", "v2"])
def test_proxy_aware_backend_sees_the_real_client(world, out):
    """curl -> HAProxy (v2) -> ferrox -> HAProxy with accept-proxy, which logs the client."""
    add_front_addresses(world)
    back = world.haproxy("back.cfg", PROXY_AWARE_BACKEND.format(dest=DEST4), ns=world.gw)
    fx = world.ferrox(world.config(listeners=[listener(
        "web4", f"{GW4}:8443", "tcp4", proxy_protocol=["v2"], backend_proxy_protocol=out)]))
    world.haproxy("front.cfg", FRONT_AND_BACK.format(front=FRONT4, dest=DEST4, gw=GW4))

    body = harness.curl_until_ok(world.px, f"--interface {CLIENT4} http://{FRONT4}:8080/")
    uid = f"fx-{CLIENT4}" if out == "v2" else ""
    assert body == f"client={CLIENT4} uid={uid}\n"
    back.wait_line(lambda l: l == f"seen client={CLIENT4}")
    rec = fx.wait_record("connection closed", listener="web4")
    assert rec["client_ip"] == CLIENT4 and rec["unique_id"] == f"fx-{CLIENT4}"
