"""Signals, reloads, start-up failures and the shutdown grace, seen from outside."""
import json
import signal
import time

import pytest

import harness
from conftest import ADMIN, DEST4, GW4, LINE4, PROXY4, PROXY6


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_by_signal(world, sig):
    fx = world.ferrox(world.config())
    status, body = harness.http_get(world.gw, f"http://{ADMIN}/readyz")
    assert (status, body) == (200, "ready\n")
    fx.signal(sig)
    assert fx.wait() == 0
    assert json.loads(fx.lines[-1])["msg"] == "gateway stopped"
    assert fx.err_lines == []
    assert not any(json.loads(l)["level"] == "WARN" for l in fx.lines)


def test_grace_expiry_closes_a_running_relay_and_a_second_signal_changes_nothing(world):
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(shutdown_grace="1s"))
    # A relay that stays open: the client keeps its side open for longer than the grace.
    client = harness.start_client(world.px, GW4, 8443, source=PROXY4, send=LINE4 + b"ping",
                                  wait=8)
    try:
        world.wait_active(1)
        # The accepted connection carries keep-alive (15 s idle) from the start.
        timers = world.gw.run("ss -tno state established '( sport = :8443 )'")
        assert "timer:(keepalive," in timers, timers
        start = len(fx.lines)
        fx.signal(signal.SIGINT)
        time.sleep(0.2)
        fx.signal(signal.SIGINT)
        fx.wait_record("shutdown grace expired; closing active connections", start=start)
        rec = fx.wait_record("connection closed", start=start)
        assert rec["close_reason"] == "relay_error" and rec["bytes_up"] == 4
        assert fx.wait() == 0
        assert json.loads(fx.lines[-1])["msg"] == "gateway stopped"
        out = json.loads(client.communicate(timeout=15)[0])
        assert bytes.fromhex(out["received_hex"]) == b"ping"
    finally:
        harness.kill(client)


def test_reload_changed_unchanged_and_broken_files(world):
    fx = world.ferrox(world.config())
    ready = fx.records()[0]
    first = ready["trusted_cidrs_sha256"]
    assert ready["trusted_cidrs"] == 2

    # Unchanged content (other comments, other spelling): same digest.
    world.trusted.write_text(f"{PROXY4}/32 # proxy\n\n{PROXY6.upper()}/128\n")
    fx.signal(signal.SIGHUP)
    rec = fx.wait_record("trusted proxy CIDRs reloaded")
    assert (rec["old_sha256"], rec["new_sha256"], rec["cidrs"]) == (first, first, 2)

    # A new list drops the proxy: its connections are refused from now on.
    start = len(fx.lines)
    world.trusted.write_text("203.0.113.0/24\n")
    fx.signal(signal.SIGHUP)
    rec = fx.wait_record("trusted proxy CIDRs reloaded", start=start)
    assert rec["old_sha256"] == first and rec["new_sha256"] != first and rec["cidrs"] == 1
    harness.client(world.px, GW4, 8443, source=PROXY4, half_close=True, wait=1)
    fx.wait_record("connection rejected", reason="untrusted_peer", start=start)

    # A broken file keeps the list in force.
    start = len(fx.lines)
    world.trusted.write_text("0.0.0.0/0\n")
    fx.signal(signal.SIGHUP)
    rec = fx.wait_record("trusted proxy CIDR reload failed; keeping previous set", start=start)
    assert rec["level"] == "ERROR"
    assert rec["error"] == "trusted proxy CIDR line 1: default route is forbidden"
    fx.signal(signal.SIGTERM)
    assert fx.wait() == 0
    assert not fx.records(start, msg="trusted proxy CIDRs reloaded")


def test_burst_of_sighups_reloads_at_most_twice(world):
    # A long list makes each reload take a while, so the burst lands during the first one.
    lines = [f"10.{i // 65536}.{(i // 256) % 256}.{i % 256}/32" for i in range(200000)]
    world.trusted.write_text(f"{PROXY4}/32\n" + "\n".join(lines) + "\n")
    # Loading it takes seconds, many more on a loaded machine: the waits only guard a hang.
    fx = world.ferrox(world.config(), ready=False)
    fx.wait_ready(timeout=120)
    start = len(fx.lines)
    for _ in range(10):
        fx.signal(signal.SIGHUP)
    fx.wait_record("trusted proxy CIDRs reloaded", start=start, timeout=120)
    time.sleep(3)
    reloads = fx.records(start, msg="trusted proxy CIDRs reloaded")
    assert 1 <= len(reloads) <= 2


@pytest.mark.parametrize("taken", ["data", "admin"])
def test_startup_failure_on_a_taken_port(world, taken):
    addr, port = (GW4, 8443) if taken == "data" else ("127.0.0.1", 9900)
    holder = world.start(harness.Proc(world.gw.argv(
        harness.PY, "-c",
        "import socket,sys,time;s=socket.socket();s.bind((sys.argv[1],int(sys.argv[2])));"
        "s.listen();print('ready',flush=True);time.sleep(60)", addr, str(port))))
    holder.wait_line(lambda l: l == "ready")
    fx = world.ferrox(world.config(), ready=False)
    assert fx.wait() == 1
    assert fx.lines == []
    assert len(fx.err_lines) == 1
    want = "ferrox: listen web4 on 192.0.2.10:8443: " if taken == "data" else \
        "ferrox: listen on admin address 127.0.0.1:9900: "
    assert fx.err_lines[0].startswith(want), fx.err_lines
    assert "address already in use" in fx.err_lines[0]
    if taken == "admin":
        # Every data listener was closed again: its port can be bound.
        world.gw.run(harness.PY + " -c \"import socket;s=socket.socket();"
                     "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
                     "s.bind(('192.0.2.10',8443));s.listen()\"")
