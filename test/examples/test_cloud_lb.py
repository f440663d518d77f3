"""examples/cloud-lb: HAProxy as a cloud balancer sending PROXY v2 to a static-backend
listener, which hands a v1 line on to an HAProxy backend; the balancer's v2 LOCAL health
checks are probes."""
import json
import time

import pytest

from readme import EXAMPLES, Readme, server_stats

CLIENT, BALANCER, BALANCER_NODE = "192.0.2.7", "203.0.113.5", "198.51.100.5"
NEW_KEYS = ("proxy_protocol", "backend_address", "backend_proxy_protocol", "health_probes",
            "backend must be proxy-destination")


def build(world):
    """Client, balancer, gateway and application host, with the addresses a cloud would give
    them (the README configures no address)."""
    cl, lb = world.host("client"), world.host("balancer")
    gw, app = world.host("gateway"), world.host("backend")
    world.link(cl, "eth0", lb, "eth1")
    world.link(lb, "eth0", gw, "eth0")
    world.link(gw, "eth1", app, "eth0")
    cl.run(f"ip addr add {CLIENT}/24 dev eth0 && ip route add default via 192.0.2.1")
    lb.run(f"ip addr add 192.0.2.1/24 dev eth1 && ip addr add {BALANCER_NODE}/24 dev eth0 && "
           f"ip addr add {BALANCER}/32 dev lo")
    gw.run("ip addr add 198.51.100.10/24 dev eth0 && ip route add 198.51.100.30/32 dev eth1")
    app.run("ip addr add 198.51.100.30/24 dev eth0")
    gw.install_package()


def mark_xfail_without_the_keys(world, request):
    """Until the gateway takes the listener keys this example uses, the test is expected to
    fail; decided by `ferrox check` on the example's own configuration."""
    cfg = json.load(open(f"{EXAMPLES}/cloud-lb/ferrox.json"))
    cfg["trusted_proxy_cidrs_file"] = f"{EXAMPLES}/cloud-lb/trusted-proxies.txt"
    path = world.tmp / "check.json"
    path.write_text(json.dumps(cfg))
    r = world.hosts["gateway"].script(f"ferrox check --config {path}",
                                      env=world.hosts["gateway"].env)
    if r.returncode != 0 and any(k in r.stderr for k in NEW_KEYS):
        request.node.add_marker(pytest.mark.xfail(
            strict=False, reason=f"the binary refuses the new listener keys: {r.stderr.strip()}"))


def test_client_through_balancer_reaches_backend_with_its_address(world, request):
    build(world)
    mark_xfail_without_the_keys(world, request)
    gateway = world.hosts["gateway"]

    def checked_twice(block):
        # An operator looks at the counters a while after start: let the balancer check the
        # gateway twice first.
        if block.host == "gateway" and "/metrics" in block.text:
            deadline = time.monotonic() + 10
            while probes_in(gateway.run("curl -s http://127.0.0.1:9490/metrics")) < 2:
                assert time.monotonic() < deadline, "the balancer sent no health checks"
                time.sleep(0.2)

    r = Readme(world, "cloud-lb", world.hosts, before_block=checked_twice)
    r.run()

    assert r.output("client", "curl").strip() == f"hello {CLIENT}"
    # The application logged the real client, handed on by ferrox's v1 line.
    app_log = r.haproxy_log("backend")
    assert any(l.startswith(f"{CLIENT}:") for l in app_log), app_log

    fx = r.ferrox()
    rec = fx.wait_record("connection closed")
    assert (rec["listener"], rec["peer_ip"], rec["client_ip"], rec["destination_ip"],
            rec["destination_port"], rec.get("proxy_version"), rec["close_reason"]) == (
        "lb", BALANCER_NODE, CLIENT, BALANCER, 80, "v2", "complete"), rec
    # The line ferrox wrote to the backend is not the client's data.
    version = world.hosts["client"].run("curl --version").split()[1]
    request = f"GET / HTTP/1.1\r\nHost: {BALANCER}\r\nUser-Agent: curl/{version}\r\nAccept: */*\r\n\r\n"
    assert rec["bytes_up"] == len(request), rec

    out = r.output("gateway", "/metrics")
    assert probes_in(out) >= 2, out
    assert not [l for l in out.splitlines() if l.startswith("gateway_rejections_total")], out
    # Probes are neither logged nor warned about; the balancer sees the gateway up.
    assert [x for x in fx.records() if x["level"] != "INFO"] == []
    assert len(fx.records(msg="connection closed")) == 1, fx.lines
    stats = server_stats(r.haproxy_socket("balancer"))["gateways/ferrox1"]
    assert (stats["status"], stats["check_status"]) == ("UP", "L4OK"), stats


def probes_in(metrics_text):
    total = 0
    for line in metrics_text.splitlines():
        if line.startswith('gateway_health_probes_total{listener="lb"}'):
            total += int(line.rsplit(" ", 1)[1])
    return total
