"""What an operator relies on: silent relays closed after the idle timeout, a warning when
the descriptor limit cannot hold max_connections, deadlines that cannot overflow, and a
metrics exposition that standard parsers read."""
import signal
import socket
import subprocess
import time

import pytest

import harness
from conftest import ADMIN, DEST4, GW4, LINE4, PROXY4


# ---- idle timeout ------------------------------------------------------------------------

# Bytes sent (and echoed) before the relay falls silent: a few (copied through a buffer) or
# a few MiB (large reads, which take the relay's other copy path).
@pytest.mark.parametrize("size", [4, 4 << 20], ids=["small", "large"])
def test_silent_relay_is_closed_after_the_idle_timeout(world, size):
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(idle_timeout="1s"))
    s = world.px.connect(GW4, 8443, source=PROXY4)
    with s:
        s.sendall(LINE4)
        payload = b"p" * size
        sent = {}

        def send():
            s.sendall(payload)
            sent["at"] = time.monotonic()
        sender = harness.threading.Thread(target=send)
        sender.start()
        assert harness.recv_exactly(s, size, timeout=10) == payload
        sender.join()
        # The gateway's last byte moved after the client's last one left and before the
        # client had read the echo (a loaded machine reads the last MiB long after it left).
        read_at = time.monotonic()
        got, end = harness.recv_all(s, 10)
        ended_at = time.monotonic()
    assert got == b"" and end in ("eof", "reset")
    assert ended_at - sent["at"] >= 0.9, (ended_at - sent["at"])
    assert ended_at - read_at < 1 + 2, (ended_at - read_at)
    rec = fx.wait_record("connection closed", listener="web4")
    assert rec["close_reason"] == "idle_timeout"
    assert rec["bytes_up"] == size and rec["bytes_down"] == size


def test_slow_reader_outlives_the_idle_timeout(world):
    """A client with a small receive buffer reads slowly for several timeouts: the gateway's
    writes to it wake only once a third of its send buffer (megabytes) has drained, but the
    bytes keep moving, so the relay is busy. Every byte arrives and the relay completes."""
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(idle_timeout="1s"))
    size = 16 << 20
    s = world.px.socket(socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
    s.settimeout(10)
    s.bind((PROXY4, 0))
    s.connect((GW4, 8443))
    got = 0
    with s:
        s.sendall(LINE4)

        def upload():
            s.sendall(b"q" * size)
            s.shutdown(socket.SHUT_WR)
        sender = harness.threading.Thread(target=upload)
        sender.start()
        start = time.monotonic()
        while True:
            # About 100 KB/s for 3.5 timeouts, then as fast as it goes.
            slowly = time.monotonic() - start < 3.5
            if slowly:
                time.sleep(0.02)
            data = s.recv(2048 if slowly else 1 << 20)
            if not data:
                break
            got += len(data)
        sender.join()
    assert got == size
    rec = fx.wait_record("connection closed", listener="web4")
    assert rec["close_reason"] == "complete"
    assert rec["bytes_down"] == size


@pytest.mark.parametrize("busy", ["both ways", "upload only", "download only"])
def test_busy_relay_outlives_the_idle_timeout(world, busy):
    world.backend({"both ways": "echo", "upload only": "sink", "download only": "drip"}[busy],
                  DEST4, 8080)
    fx = world.ferrox(world.config(idle_timeout="1s"))
    s = world.px.connect(GW4, 8443, source=PROXY4)
    with s:
        s.sendall(LINE4)
        if busy == "download only":
            # The client's side ends at once; the backend drips ten bytes over 3 s.
            s.shutdown(socket.SHUT_WR)
            got, end = harness.recv_all(s, 10)
            assert (got, end) == (b"." * 10, "eof")
        else:
            for _ in range(10):
                s.sendall(b"b")
                if busy == "both ways":
                    assert harness.recv_exactly(s, 1, timeout=10) == b"b"
                time.sleep(0.3)
            s.shutdown(socket.SHUT_WR)
            got, end = harness.recv_all(s, 10)
            assert end == "eof"
    rec = fx.wait_record("connection closed", listener="web4")
    assert rec["close_reason"] == "complete"
    assert rec["duration_ms"] >= 2500


# ---- the descriptor budget ---------------------------------------------------------------

@pytest.mark.parametrize("limit,warned", [("64:64", True), ("64:20000", False)],
                         ids=["hard limit too low", "soft limit raised"])
def test_descriptor_limit_warning_at_start(world, limit, warned):
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(max_connections=4096), wrap=("prlimit", f"--nofile={limit}"))
    warnings = fx.records(msg="descriptor limit too low for max_connections")
    if not warned:
        assert warnings == []
        return
    assert len(warnings) == 1, fx.lines
    w = warnings[0]
    assert list(w) == ["time", "level", "msg", "max_connections", "descriptors_needed",
                       "descriptor_limit"]
    assert w["level"] == "WARN" and w["max_connections"] == 4096
    assert w["descriptor_limit"] == 64 and w["descriptors_needed"] >= 2 * 4096
    # The gateway still serves.
    got, _ = harness.talk(world.px, GW4, 8443, LINE4 + b"ok", source=PROXY4)
    assert got == b"ok"


# ---- deadlines that saturate -------------------------------------------------------------

def test_largest_header_timeout_is_accepted_and_serves(world):
    world.backend("echo", DEST4, 8080)
    path = world.config(proxy_header_timeout="2562047h")
    r = subprocess.run(harness.ferrox_argv(world.gw, path, "check"), capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    fx = world.ferrox(path)
    s = world.px.connect(GW4, 8443, source=PROXY4)
    with s:
        # A header that takes its time is waited for, not refused at once.
        s.sendall(LINE4[:10])
        s.settimeout(1.5)
        with pytest.raises(socket.timeout):
            s.recv(1)
        s.sendall(LINE4[10:] + b"late")
        s.shutdown(socket.SHUT_WR)
        got, end = harness.recv_all(s)
    assert (got, end) == (b"late", "eof")
    assert fx.wait_record("connection closed")["close_reason"] == "complete"
    assert not fx.records(msg="connection rejected")


# ---- the metrics exposition --------------------------------------------------------------

NEW_FAMILIES = {
    "process_cpu_seconds_total": "counter", "process_open_fds": "gauge",
    "process_max_fds": "gauge", "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge", "process_start_time_seconds": "gauge",
    "gateway_build_info": "gauge", "gateway_trusted_cidrs": "gauge",
    "gateway_trusted_reloads_total": "counter",
    "gateway_trusted_last_reload_success_timestamp_seconds": "gauge",
    "gateway_connection_duration_seconds": "histogram",
    "gateway_health_probes_total": "counter",
    "gateway_log_records_dropped_total": "counter",
}


def families(text):
    from prometheus_client.parser import text_string_to_metric_families
    return {f.name: f for f in text_string_to_metric_families(text)}


def test_exposition_is_grouped_typed_and_carries_the_process_and_reload_state(world):
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config())
    got, _ = harness.talk(world.px, GW4, 8443, LINE4 + b"one", source=PROXY4)
    assert got == b"one"
    fx.wait_record("connection closed")
    before = time.time()
    fx.signal(signal.SIGHUP)
    fx.wait_record("trusted proxy CIDRs reloaded")
    body = harness.scrape(world.gw, ADMIN)

    # Each family once, its HELP and TYPE first, its samples together.
    seen, current = [], None
    for line in body.splitlines():
        if line.startswith("# HELP "):
            name = line.split()[2]
            assert name not in seen, f"{name} appears twice"
            seen.append(name)
            current = name
        elif line.startswith("# TYPE "):
            assert line.split()[2] == current, line
        elif line:
            assert line.startswith(current), (current, line)

    fams = families(body)
    for name, fam in fams.items():
        assert fam.type != "unknown" and fam.documentation, name
    for name, kind in NEW_FAMILIES.items():
        key = name[:-len("_total")] if kind == "counter" else name
        assert key in fams and fams[key].type == kind, name
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                       text=True)
    assert r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(), r

    m = harness.metrics(world.gw, ADMIN)
    assert m['gateway_connection_duration_seconds_count{listener="web4"}'] == 1
    assert m['gateway_connection_duration_seconds_bucket{listener="web4",le="+Inf"}'] == 1
    assert m['gateway_connection_duration_seconds_count{listener="web6"}'] == 0
    assert m['gateway_health_probes_total{listener="web6"}'] == 0
    assert m["gateway_log_records_dropped_total"] == 0
    assert m["gateway_trusted_cidrs"] == 2
    assert m['gateway_trusted_reloads_total{result="success"}'] == 1
    assert m['gateway_trusted_reloads_total{result="failure"}'] == 0
    assert m["gateway_trusted_last_reload_success_timestamp_seconds"] >= int(before)
    assert abs(m["process_open_fds"] - fx.fds()) <= 4
    with open(f"/proc/{fx.pid}/limits") as f:
        soft = next(l.split()[3] for l in f if l.startswith("Max open files"))
    assert m["process_max_fds"] == int(soft)
    assert m["process_start_time_seconds"] <= time.time()
    [build] = [k for k in m if k.startswith("gateway_build_info{")]
    assert 'version="' in build and m[build] == 1

    # A failed reload is counted and leaves the list and its time as they were.
    world.trusted.write_text("0.0.0.0/0\n")
    fx.signal(signal.SIGHUP)
    fx.wait_record("trusted proxy CIDR reload failed; keeping previous set")
    m2 = harness.metrics(world.gw, ADMIN)
    assert m2['gateway_trusted_reloads_total{result="failure"}'] == 1
    assert m2["gateway_trusted_cidrs"] == 2
    assert m2["gateway_trusted_last_reload_success_timestamp_seconds"] == \
        m["gateway_trusted_last_reload_success_timestamp_seconds"]
