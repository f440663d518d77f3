"""Load beside the data path: a log reader that falls behind during a refusal flood, and
admin connections held by the thousand. Relays must keep moving. Run alone (see
CMakeLists.txt): the flood takes the machine's CPU, and the relay rate is compared."""
import resource
import signal
import socket
import threading
import time

import harness
from conftest import ADMIN, DEST4, GW4, LINE4, PROXY4


# ---- a slow reader of the log ------------------------------------------------------------

def paced_echo(sock, seconds, period=0.02):
    """Round trips of 64 bytes every `period` for `seconds`; gives the completed ones per
    second. A round trip that does not come back within a second counts as lost."""
    sock.settimeout(1.0)
    msg = b"m" * 64
    done = 0
    start = time.monotonic()
    for i in range(int(seconds / period)):
        wait = start + i * period - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            sock.sendall(msg)
            if len(harness.recv_exactly(sock, len(msg))) < len(msg):
                raise ConnectionError("relay ended")
            done += 1
        except socket.timeout:
            continue
    return done / (time.monotonic() - start)


def test_slow_log_reader_and_refusal_flood_do_not_stall_relays(world):
    world.backend("echo", DEST4, 8080)
    world.px.run("sysctl -qw net.ipv4.ip_local_port_range='1024 65535'")
    fx = world.ferrox(world.config(max_connections=1024), stdout_rate=4000)
    relay = world.px.connect(GW4, 8443, source=PROXY4)
    floods = []
    try:
        relay.sendall(LINE4)
        normal = paced_echo(relay, 3)
        floods = world.start_floods(6, n=2)
        time.sleep(1)
        during = paced_echo(relay, 3)
        # New trusted connections are served meanwhile too.
        for _ in range(3):
            got, end = harness.talk(world.px, GW4, 8443, LINE4 + b"new", source=PROXY4)
            assert (got, end) == (b"new", "eof")
        flooded = harness.finish_floods(floods)
    finally:
        for f in floods:
            harness.kill(f)
        relay.close()
    assert during >= 0.9 * normal, (normal, during)
    assert flooded > 0
    # How many refusals six seconds give depends on the machine and its load: flood on until
    # the slow reader has let the log queue overflow.
    for _ in range(20):
        if world.metrics()["gateway_log_records_dropped_total"] > 0:
            break
        flooded += world.flood(3, n=2)

    world.settle()
    # Connections the flood left in the accept queue are still being refused (and their
    # records dropped) after it ends: take the count once it has stopped moving.
    m = harness.wait_steady(world.metrics, lambda m: m["gateway_log_records_dropped_total"], 30,
                            "a steady drop count")
    dropped = m["gateway_log_records_dropped_total"]
    assert dropped > 0
    fx.stdout_rate = None  # the reader catches up
    fx.wait_record("log records dropped", timeout=60)
    fx.signal(signal.SIGTERM)
    assert fx.wait(timeout=60) == 0
    recs = fx.records()
    assert recs[-1]["msg"] == "gateway stopped"
    reports = [r for r in recs if r["msg"] == "log records dropped"]
    assert all(r["level"] == "WARN" and r["dropped"] > 0 for r in reports)
    assert sum(r["dropped"] for r in reports) == dropped
    # Every record is either written or counted as dropped.
    written = sum(r["msg"] in ("connection rejected", "connection closed") for r in recs)
    counted = harness.rejections(m) + \
        m['gateway_connections_total{listener="web4",result="completed"}']
    assert written + dropped == counted


# ---- admin connections cannot take the data path's descriptors -------------------------

def test_held_admin_connections_leave_the_data_path_its_descriptors(world):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    world.backend("echo", DEST4, 8080)
    fx = world.ferrox(world.config(), wrap=("prlimit", "--nofile=1024:1024"))
    idle = fx.fds()
    held, peak = [], [idle]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                peak.append(fx.fds())
            except OSError:
                return
            stop.wait(0.01)
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        for _ in range(1100):
            s = world.gw.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 9900))
            held.append(s)
        harness.wait_writable(held, 3)
        # The data path still has descriptors: a relay works while the admin ones are held.
        got, end = harness.talk(world.px, GW4, 8443, LINE4 + b"through", source=PROXY4)
        assert (got, end) == (b"through", "eof")
        time.sleep(0.5)
    finally:
        stop.set()
        sampler.join()
        for s in held:
            s.close()
    assert max(peak) - idle < 200, (idle, max(peak))
    assert not any("too many open files" in line for line in fx.lines)
    # Once they are gone the admin port answers again.
    harness.wait_for(lambda: harness.http_get(world.gw, f"http://{ADMIN}/healthz")[0] == 200,
                     what="/healthz answering")
