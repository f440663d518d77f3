"""The log as its reader sees it: a reader that pauses through a loss and a shutdown, a
standard output that fails, and the journal."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import harness
from conftest import GW4, UNTRUSTED4
from harness import rejections

DROPPED = "gateway_log_records_dropped_total"


def steady(world):
    """The metrics once the rejection and drop counts have stopped moving for half a second
    (connections the flood left in the accept queue are still refused after it ends, and a
    failed write is counted by the writer thread a moment after its refusal)."""
    return harness.wait_steady(world.metrics, lambda m: (rejections(m), m[DROPPED]), 60,
                               "steady rejection and drop counts")


def test_gateway_stopped_is_the_last_line_after_a_loss_at_shutdown(world):
    fx = world.ferrox(world.config(), stdout_rate=10**9)
    # Now the reader takes a byte a second: paused, as far as the gateway can tell.
    fx.stdout_rate = 1
    harness.wait_for(lambda: world.flood(2) and world.metrics()[DROPPED] > 0, 120,
                     "records dropped")
    m = steady(world)
    fx.signal(signal.SIGTERM)
    # Shutdown waits for the writer, which waits for the reader: nothing ends meanwhile.
    time.sleep(1)
    assert fx.p.poll() is None
    fx.stdout_rate = None
    assert fx.wait(timeout=120) == 0
    recs = fx.records()
    assert recs[-1]["msg"] == "gateway stopped", recs[-3:]
    assert recs[-2]["msg"] == "log records dropped", recs[-3:]
    # Every refusal is written or counted in a summary; the final record is neither lost nor
    # counted as lost.
    written = sum(r["msg"] == "connection rejected" for r in recs)
    reported = sum(r["dropped"] for r in recs if r["msg"] == "log records dropped")
    assert written + reported == rejections(m)
    assert reported >= m[DROPPED]


def test_records_lost_to_a_failed_standard_output_are_counted(world):
    # Standard output read by `head -c 2000`, which leaves after a dozen lines.
    r, w = os.pipe()
    head = subprocess.Popen(["head", "-c", "2000"], stdin=r, stdout=subprocess.DEVNULL)
    os.close(r)
    gw = subprocess.Popen(harness.ferrox_argv(world.gw, world.config()), stdout=w,
                          stderr=subprocess.PIPE, text=True)
    os.close(w)
    try:
        world.wait_admin()
        # Refusals until head has gone, so that every later write fails.
        harness.wait_for(lambda: world.flood(0.2) >= 0 and head.poll() is not None, 60,
                         "head to leave")
        before = steady(world)
        assert world.flood(2) > 0
        after = steady(world)
        refused = rejections(after) - rejections(before)
        assert refused > 0
        assert after[DROPPED] - before[DROPPED] == refused
        assert gw.poll() is None  # a failed write is no reason to stop
        os.kill(gw.pid, signal.SIGTERM)
        assert gw.wait(timeout=60) == 0
        assert gw.stderr.read() == ""
    finally:
        for p in (gw, head):
            harness.kill(p)


# ---- the journal ---------------------------------------------------------------------------

def test_under_the_journal_each_record_carries_the_priority_of_its_level(world):
    """The journal is a stand-in socket where the real one lives, in a /run of the gateway's
    own (a temporary folder bind-mounted in a mount namespace of its own); standard output is
    the stream JOURNAL_STREAM names."""
    run = tempfile.mkdtemp(prefix="ferrox-run-")
    where = os.path.join(run, "systemd", "journal")
    os.makedirs(where)
    journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    journal.bind(os.path.join(where, "socket"))
    journal.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    r, w = os.pipe()
    st = os.fstat(w)
    env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    gw = subprocess.Popen(
        harness.ferrox_argv(world.gw, world.config(), wrap=(
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount --bind "{run}" /run && exec "$0" "$@"')),
        stdout=w, stderr=subprocess.PIPE, env=env, text=True)
    os.close(w)
    stream = b""
    try:
        entries = []

        def entry(msg):
            while True:
                for e in entries:
                    if json.loads(e["MESSAGE"])["msg"] == msg:
                        return e
                journal.settimeout(30)
                entries.append(_fields(journal.recv(1 << 20)))

        ready = entry("gateway ready")
        harness.reset(world.px.connect(GW4, 8443, source=UNTRUSTED4))
        rejected = entry("connection rejected")
        os.kill(gw.pid, signal.SIGTERM)
        stopped = entry("gateway stopped")
        assert gw.wait(timeout=60) == 0
        assert gw.stderr.read() == ""
        os.set_blocking(r, False)
        try:
            stream = os.read(r, 65536)
        except BlockingIOError:
            stream = b""
    finally:
        harness.kill(gw)
        os.close(r)
        journal.close()
        shutil.rmtree(run)
    assert (ready["PRIORITY"], json.loads(ready["MESSAGE"])["level"]) == ("6", "INFO")
    assert (rejected["PRIORITY"], json.loads(rejected["MESSAGE"])["level"]) == ("4", "WARN")
    assert stopped["PRIORITY"] == "6"
    assert ready["SYSLOG_IDENTIFIER"] == "ferrox"
    # Nothing went to the stream: the journal took every record.
    assert stream == b""


def _fields(datagram):
    """The fields of a native-protocol datagram that uses the plain form only."""
    out = {}
    for line in datagram.decode().split("\n")[:-1]:
        name, _, value = line.partition("=")
        out[name] = value
    return out
