"""examples/relay-ipv4: a client through HAProxy sending PROXY v1, relayed to the backend."""
from readme import Readme

CLIENT, FRONT = "192.0.2.7", "203.0.113.1"


def build(world, gateway_route="203.0.113.0/24"):
    """A client, a front proxy at 203.0.113.1 and the gateway host, with routes standing in
    for the network between them (the gateway host's toward the front proxies covers
    `gateway_route`); the gateway host's own addresses come from the README."""
    gw, px, cl = world.client_proxy_gateway()
    px.run(f"ip addr add {FRONT}/28 dev eth0 && ip addr add 192.0.2.1/24 dev eth1 && "
           "ip route add 198.51.100.0/24 dev eth0")
    cl.run(f"ip addr add {CLIENT}/24 dev eth0 && ip route add default via 192.0.2.1")
    gw.run(f"ip route add {gateway_route} dev eth0")
    gw.install_package()


def test_client_through_haproxy_reaches_the_backend_and_is_logged(world):
    build(world)
    r = Readme(world, "relay-ipv4", world.hosts,
               on_start=lambda: world.backend("gateway", "http", "198.51.100.20", 80))
    r.run()

    assert r.output("gateway", "/readyz").strip() == "ready"
    # Relay mode: the backend sees an address of the gateway host, not the client's.
    answer = r.output("client", "curl")
    assert answer.startswith("hello from 198.51.100.20:80 to 198.51.100."), answer
    rec = r.ferrox().wait_record("connection closed")
    assert (rec["listener"], rec["peer_ip"], rec["client_ip"], rec["destination_ip"],
            rec["destination_port"], rec["mode"], rec["close_reason"]) == (
        "web", FRONT, CLIENT, "198.51.100.20", 80, "relay", "complete"), rec
    assert not r.ferrox().records(msg="connection rejected")
