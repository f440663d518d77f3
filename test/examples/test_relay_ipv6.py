"""examples/relay-ipv6: a client through HAProxy sending PROXY TCP6 lines."""
from readme import Readme

CLIENT, FRONT = "2001:db8:300::7", "2001:db8:200::1"


def build(world):
    gw, px, cl = world.client_proxy_gateway()
    px.run(f"ip -6 addr add {FRONT}/64 dev eth0 nodad && "
           "ip -6 addr add 2001:db8:300::1/64 dev eth1 nodad && "
           "ip -6 route add 2001:db8:100::/48 dev eth0")
    cl.run(f"ip -6 addr add {CLIENT}/64 dev eth0 nodad && "
           "ip -6 route add default via 2001:db8:300::1")
    gw.run("ip -6 route add 2001:db8:200::/64 dev eth0")
    gw.install_package()


def test_client_through_haproxy_over_ipv6_is_relayed_and_logged(world):
    build(world)
    r = Readme(world, "relay-ipv6", world.hosts,
               on_start=lambda: world.backend("gateway", "http", "2001:db8:100::20", 80))
    r.run()

    assert r.output("gateway", "/readyz").strip() == "ready"
    assert r.output("client", "curl").startswith("hello from 2001:db8:100::20:80 to ")
    rec = r.ferrox().wait_record("connection closed")
    assert (rec["listener"], rec["peer_ip"], rec["client_ip"], rec["destination_ip"],
            rec["destination_port"], rec["close_reason"]) == (
        "web-ipv6", FRONT, CLIENT, "2001:db8:100::20", 80, "complete"), rec
    assert not r.ferrox().records(msg="connection rejected")
