import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# Addresses live only inside the test's own namespaces.
PROXY4, UNTRUSTED4, PROXY6 = "192.0.2.1", "192.0.2.2", "2001:db8:100::1"
CLIENT4 = "198.51.100.7"
GW4, DEST4, GW6, DEST6 = "192.0.2.10", "192.0.2.20", "2001:db8:100::10", "2001:db8:100::20"
ADMIN = "127.0.0.1:9900"
# The usual header: the client CLIENT4 asks for DEST4:8080.
LINE4 = harness.proxy_line("TCP4", CLIENT4, DEST4, 41000, 8080)


def pytest_configure(config):
    if os.geteuid() != 0:
        pytest.exit("the end-to-end suite needs root (it creates network namespaces)", 1)


class World:
    """Two namespaces joined by a veth pair: `px` holds the front proxy and the clients,
    `gw` holds ferrox and the backends."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.procs = []
        self.px = harness.Netns("px")
        self.gw = harness.Netns("gw")
        harness.veth(self.px, "px0", self.gw, "gw0")
        for a in (f"{PROXY4}/24", f"{UNTRUSTED4}/24"):
            self.px.run(f"ip addr add {a} dev px0")
        self.px.run(f"ip -6 addr add {PROXY6}/64 dev px0 nodad")
        self.px.run(f"ip addr add {CLIENT4}/32 dev lo")
        for a in (f"{GW4}/24", f"{DEST4}/24"):
            self.gw.run(f"ip addr add {a} dev gw0")
        for a in (f"{GW6}/64", f"{DEST6}/64"):
            self.gw.run(f"ip -6 addr add {a} dev gw0 nodad")
        self.trusted = tmp_path / "trusted.txt"
        self.trusted.write_text(f"# front proxies\n{PROXY4}/32\n{PROXY6}/128\n")

    def config(self, listeners=None, **overrides):
        cfg = {
            "schema_version": 1,
            "mode": "relay",
            "allowed_origin_cidrs": ["192.0.2.0/24", "2001:db8:100::/48"],
            "trusted_proxy_cidrs_file": str(self.trusted),
            "allowed_proxy_destinations": [DEST4, DEST6],
            "proxy_header_timeout": "2s",
            "backend_dial_timeout": "1s",
            "shutdown_grace": "2s",
            "max_connections": 64,
            "transparent": {"socket_mark": 1, "route_table": 100, "rule_priority": 100},
            "listeners": listeners if listeners is not None else [
                listener("web4", f"{GW4}:8443", "tcp4"),
                listener("web6", f"[{GW6}]:8443", "tcp6"),
            ],
            "admin_listen": ADMIN,
        }
        cfg.update(overrides)
        path = self.tmp / "ferrox.json"
        path.write_text(json.dumps(cfg, indent=2))
        return str(path)

    def start(self, proc):
        self.procs.append(proc)
        return proc

    def ferrox(self, config_path, ready=True, **kw):
        f = self.start(harness.Ferrox(self.gw, config_path, **kw))
        if ready:
            f.wait_ready()
        return f

    def backend(self, mode, addr, port, log=False):
        return self.start(harness.backend(self.gw, mode, addr, port, log=log))

    def haproxy(self, cfg_name, text, ns=None):
        """HAProxy with this configuration, in the proxy namespace unless told otherwise."""
        return self.start(harness.haproxy(ns or self.px, self.tmp / cfg_name, text))

    def metrics(self):
        return harness.metrics(self.gw, ADMIN)

    def wait_admin(self):
        """Waits for the admin endpoint of a gateway whose log the test cannot read."""
        def up():
            try:
                return self.metrics()
            except AssertionError:
                return None
        return harness.wait_for(up, 20, "the admin endpoint", every=0.2)

    def wait_active(self, n, name="web4"):
        harness.wait_for(lambda: self.metrics().get(
            f'gateway_active_connections{{listener="{name}"}}') == n, what=f"{n} active")

    def redirect(self, dest, dport, to_port=9443):
        """The packet filter sends connections that arrive for dest:dport to a listener."""
        self.gw.run(f"iptables -t nat -A PREROUTING -i gw0 -p tcp -d {dest} --dport {dport} "
                    f"-j REDIRECT --to-ports {to_port}")

    def start_floods(self, seconds, n=1):
        """Floods of refused connections: untrusted peers at the gateway's web4 listener."""
        return harness.start_floods(self.px, GW4, 8443, seconds, UNTRUSTED4, n)

    def flood(self, seconds, n=1):
        return harness.finish_floods(self.start_floods(seconds, n))

    def settle(self, name="web4", timeout=10):
        """Waits until the listener has no active connection; gives the metrics."""
        def idle():
            m = self.metrics()
            return m if m.get(f'gateway_active_connections{{listener="{name}"}}') == 0 else None
        return harness.wait_for(idle, timeout, "no active connection")

    def close(self):
        harness.stop_all(self.procs, shown_args=slice(4, 6))
        self.px.delete()
        self.gw.delete()


def listener(name, listen, family, ports=("80", "8000-8099"), policy="reject", require_orig=False,
             **extra):
    """A listener; `extra` adds keys (proxy_protocol=["v2"], health_probes=True, ...)."""
    out = {
        "name": name,
        "listen": listen,
        "backend": "proxy-destination",
        "allowed_destination_ports": list(ports),
        "require_original_destination_port": require_orig,
        "missing_proxy_policy": policy,
        "address_family": family,
    }
    out.update(extra)
    return out


def redirect_listener(**extra):
    """A listener on GW4:9443 for connections redirected to it from DEST4:8080, forwarded
    unchanged to their original destination."""
    return listener("redir", f"{GW4}:9443", "tcp4", ports=("8080",),
                    policy="passthrough-original", require_orig=True, **extra)


@pytest.fixture
def world(tmp_path):
    w = World(tmp_path)
    try:
        yield w
    finally:
        w.close()


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory):
    """A self-signed certificate and key in one file, for HAProxy frontends that terminate
    TLS (the name clients ask for becomes the AUTHORITY that HAProxy passes on)."""
    d = tmp_path_factory.mktemp("tls")
    harness.sh(f"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=app.example "
               f"-addext subjectAltName=DNS:app.example -keyout {d}/key.pem -out {d}/cert.pem")
    pem = d / "front.pem"
    pem.write_text((d / "cert.pem").read_text() + (d / "key.pem").read_text())
    return str(pem)
