"""examples/monitoring: its commands, against the gateway of the relay-ipv4 example (same
admin listener)."""
from readme import Readme
from test_relay_ipv4 import build


def test_monitoring_commands_answer_from_a_running_gateway(world):
    build(world)
    Readme(world, "relay-ipv4", world.hosts,
           on_start=lambda: world.backend("gateway", "http", "198.51.100.20", 80)).run()
    r = Readme(world, "monitoring", {"gateway": world.hosts["gateway"]}).run()

    assert r.output("gateway", "/readyz").startswith("ready\n")
    assert "gateway_rejections_total" in r.output("gateway", "/metrics")
