"""examples/passthrough: redirected connections without a PROXY line, from another host
(PREROUTING) and from the gateway host itself (OUTPUT)."""
from readme import Readme

CLIENT = "192.0.2.130"


def test_redirected_clients_reach_the_service_and_are_logged(world):
    gw, cl = world.host("gateway"), world.host("client")
    world.link(cl, "eth0", gw, "eth0")
    cl.run(f"ip addr add {CLIENT}/24 dev eth0 && ip route add 198.51.100.0/24 dev eth0")
    gw.run("ip route add 192.0.2.0/24 dev eth0")
    gw.install_package()
    r = Readme(world, "passthrough", world.hosts,
               on_start=lambda: world.backend("gateway", "http", "198.51.100.20", 8080))
    r.run()

    # The service sees ferrox's dial, from this host's address.
    for host in ("client", "gateway"):
        assert r.output(host, "curl").startswith("hello from 198.51.100.20:8080 to 198.51.100."), host
    fx = r.ferrox()
    fx.wait_line(lambda l: len(fx.records(msg="connection closed")) == 2)
    seen = {(rec["listener"], rec["peer_ip"], rec["destination_ip"], rec["destination_port"],
             rec["proxy_protocol"], rec["close_reason"])
            for rec in fx.records(msg="connection closed")}
    assert seen == {("redirected", CLIENT, "198.51.100.20", 8080, False, "complete"),
                    ("redirected-local", "198.51.100.20", "198.51.100.20", 8080, False,
                     "complete")}, seen
    assert not fx.records(msg="connection rejected")
