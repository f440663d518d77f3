"""examples/transparent: the backend sees the client through HAProxy, ferrox and policy
routing set up as the README says, with the capability its drop-in grants."""
import os

from readme import EXAMPLES, REPO, Readme, records

CLIENT, FRONT = "192.0.2.7", "203.0.113.1"


def build(world, default_route=True):
    gw, px, cl = world.host("gateway"), world.host("proxy"), world.host("client")
    world.link(px, "eth0", gw, "eth0")
    world.link(cl, "eth0", px, "eth1")
    px.run(f"ip addr add {FRONT}/28 dev eth0 && ip addr add 192.0.2.1/24 dev eth1 && "
           "ip route add 198.51.100.0/24 dev eth0")
    cl.run(f"ip addr add {CLIENT}/24 dev eth0 && ip route add default via 192.0.2.1")
    # The gateway host's default route, toward the front proxies.
    gw.run("ip route add default dev eth0" if default_route else
           "ip route add 203.0.113.0/24 dev eth0")
    gw.install_package()


def test_backend_sees_the_client_through_haproxy(world):
    build(world)
    r = Readme(world, "transparent", world.hosts,
               on_start=lambda: world.backend("gateway", "http", "198.51.100.20", 80))
    r.run()

    assert r.output("client", "curl").strip() == f"hello from 198.51.100.20:80 to {CLIENT}"
    rec = r.ferrox().wait_record("connection closed")
    assert (rec["listener"], rec["peer_ip"], rec["client_ip"], rec["destination_ip"],
            rec["destination_port"], rec["mode"], rec["close_reason"]) == (
        "web", FRONT, CLIENT, "198.51.100.20", 80, "transparent", "complete"), rec
    assert not records(r.ferrox(), "connection rejected")


def test_without_a_route_covering_the_clients_the_readme_check_says_so(world):
    build(world, default_route=False)
    r = Readme(world, "transparent", world.hosts)
    try:
        r.run()
    except AssertionError as e:
        assert "ip route get 192.0.2.7" in str(e) and "unreachable" in str(e), e
    else:
        raise AssertionError("the README's route check passed on a host without a route")

