"""examples/transparent: the backend sees the client through HAProxy, ferrox and policy
routing set up as the README says, with the capability its drop-in grants."""
from readme import Readme
from test_relay_ipv4 import CLIENT, FRONT, build as build_hosts


def build(world, default_route=True):
    # The same hosts as relay-ipv4; the gateway host's default route leads to the front
    # proxies.
    build_hosts(world, "default" if default_route else "203.0.113.0/24")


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
    assert not r.ferrox().records(msg="connection rejected")


def test_without_a_route_covering_the_clients_the_readme_check_says_so(world):
    build(world, default_route=False)
    r = Readme(world, "transparent", world.hosts)
    try:
        r.run()
    except AssertionError as e:
        assert "ip route get 192.0.2.7" in str(e) and "unreachable" in str(e), e
    else:
        raise AssertionError("the README's route check passed on a host without a route")

