"""examples/relay-loopback: the demo script and send.sh, as the README runs them."""
from readme import Readme


def test_loopback_demo_relays_the_request_and_names_the_client(world):
    world.host("gateway")
    r = Readme(world, "relay-loopback", world.hosts).run()

    out = r.output("gateway", "./send.sh")
    assert "HTTP/1.0 200 OK" in out and "hello from the demo backend" in out, out
    assert out.splitlines()[-1].startswith('gateway_connections_total{listener="demo",'), out
    rec = r.ferrox().wait_record("connection closed")
    assert (rec["listener"], rec["peer_ip"], rec["client_ip"], rec["client_port"],
            rec["destination_ip"], rec["destination_port"]) == (
        "demo", "127.0.0.1", "127.0.0.1", 40000, "127.0.0.1", 18081), rec
    assert rec["close_reason"] == "complete" and rec["bytes_down"] > 0, rec
