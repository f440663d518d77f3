"""The hitless reload (SIGUSR2) and socket activation, seen from outside.

Every process of a reload writes to the standard output of the first one, so one log holds
the records of all of them; processes are told apart by the PIDs in the reload records."""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

import harness
from conftest import ADMIN, CLIENT4, DEST4, GW4, PROXY4, listener
from harness import alive

HANDED_OVER = "gateway handed over"
RELOAD_STARTED = "reload started"
RELOAD_FAILED = "reload failed; keeping this process"


class Family:
    """The gateway processes of one test: the first, started by the test, and every successor
    named by a reload record. Stops what is left by PID."""

    def __init__(self, fx):
        self.fx = fx
        self.pids = [fx.pid]
        self.seen = 0

    @property
    def current(self):
        return self.pids[-1]

    def reload(self, timeout=30.0):
        """SIGUSR2 to the current process; waits for the handover; gives the new PID."""
        start = len(self.fx.lines)
        old = self.current
        os.kill(old, signal.SIGUSR2)
        rec = self.fx.wait_record(HANDED_OVER, timeout=timeout, start=start, pid=old)
        self.pids.append(rec["new_pid"])
        return rec["new_pid"]

    def alive(self):
        return [p for p in self.pids if alive(p)]

    def stop(self):
        for pid in self.pids[1:]:
            if alive(pid) and b"ferrox" in open(f"/proc/{pid}/cmdline", "rb").read():
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def family_of():
    made = []

    def make(fx):
        f = Family(fx)
        made.append(f)
        return f

    yield make
    for f in made:
        f.stop()


class EchoServers:
    """Echo backends on DEST4 inside the gateway's namespace, served by threads of the test."""

    def __init__(self, ns, ports):
        self.socks = []
        for port in ports:
            s = ns.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((DEST4, port))
            s.listen(1024)
            self.socks.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, s):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            try:
                harness.echo_until_eof(c)
            except OSError:
                return

    def close(self):
        for s in self.socks:
            s.close()


def header(port, sport=40000):
    return harness.proxy_line("TCP4", CLIENT4, DEST4, sport, port)


def echo_once(ns, port, payload, timeout=10.0):
    """One short relay through the gateway: the bytes echoed back and how the stream ended."""
    return harness.talk(ns, GW4, 8443, header(port) + payload, source=PROXY4, wait=timeout)


def generation_config(world, gen, **extra):
    """Generation `gen` of the configuration: relays to 8000 always, and to 9000+gen only in
    this generation, so each reload's file shows whether it is in force."""
    return world.config(listeners=[listener("web4", f"{GW4}:8443", "tcp4",
                                            ports=("8000", str(9000 + gen)))],
                        max_connections=512, **extra)


class Load:
    """Short relays as fast as a few threads can make them, and long relays that send a
    little every 100 ms; every failure is kept with what it was."""

    def __init__(self, ns, short_workers=4, long_relays=12):
        self.ns = ns
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.failures = []
        self.short_ok = 0
        self.long_ok = 0
        self.threads = [threading.Thread(target=self._short, args=(i,), daemon=True)
                        for i in range(short_workers)]
        self.threads += [threading.Thread(target=self._long, args=(i,), daemon=True)
                         for i in range(long_relays)]

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in self.threads), "a relay never ended"

    def _fail(self, what):
        with self.lock:
            self.failures.append(what)

    def _short(self, i):
        rnd = random.Random(i)
        while not self.stop.is_set():
            payload = rnd.randbytes(rnd.randrange(1, 4096))
            try:
                got, end = echo_once(self.ns, 8000, payload)
            except OSError as e:
                self._fail(f"short relay: {e!r}")
                continue
            if end != "eof" or got != payload:
                self._fail(f"short relay: {end}, {len(got)} of {len(payload)} bytes")
            else:
                with self.lock:
                    self.short_ok += 1

    def _long(self, i):
        rnd = random.Random(1000 + i)
        while not self.stop.is_set():
            # 2 to 6 s of a little every 100 ms: each one outlives several reloads.
            rounds = rnd.randrange(20, 60)
            sent = b""
            try:
                s = self.ns.connect(GW4, 8443, source=PROXY4, timeout=10)
            except OSError as e:
                self._fail(f"long relay connect: {e!r}")
                continue
            try:
                s.sendall(header(8000))
                got = b""
                for _ in range(rounds):
                    chunk = rnd.randbytes(rnd.randrange(1, 200))
                    s.sendall(chunk)
                    sent += chunk
                    got += harness.recv_exactly(s, len(chunk))
                    if len(got) < len(sent):
                        raise ConnectionError("end of stream in the middle")
                    time.sleep(0.1)
                s.shutdown(socket.SHUT_WR)
                rest, end = harness.recv_all(s, 10)
                got += rest
                if end != "eof" or got != sent:
                    self._fail(f"long relay: {end}, {len(got)} of {len(sent)} bytes")
                else:
                    with self.lock:
                        self.long_ok += 1
            except OSError as e:
                self._fail(f"long relay after {len(sent)} bytes: {e!r}")
            finally:
                s.close()


def test_twenty_reloads_under_load_lose_nothing(world, family_of):
    reloads = 20
    backends = EchoServers(world.gw, [8000] + [9000 + g for g in range(reloads + 1)])
    try:
        fx = world.ferrox(generation_config(world, 0, reload_drain_timeout="30s"))
        fam = family_of(fx)
        load = Load(world.px)
        load.start()
        try:
            for gen in range(1, reloads + 1):
                time.sleep(1)
                generation_config(world, gen, reload_drain_timeout="30s")
                fam.reload()
                # Only the new file allows 9000+gen; the previous generation's port is refused
                # (closed without a byte) now that the new process accepts alone.
                assert echo_once(world.px, 9000 + gen, b"new") == (b"new", "eof")
                assert echo_once(world.px, 9000 + gen - 1, b"old") == (b"", "eof")
        finally:
            load.finish()
        assert load.failures == [], load.failures[:10]
        assert load.short_ok > 100 and load.long_ok > reloads
        print(f"short relays {load.short_ok}, long relays {load.long_ok}")

        # Each old process leaves once its relays have ended, long before its drain timeout.
        harness.wait_for(lambda: fam.alive() == [fam.current], 20, "one process left")
        records = fx.records()
        assert [r["pid"] for r in records if r["msg"] == HANDED_OVER] == fam.pids[:-1]
        assert not any(r["msg"] == RELOAD_FAILED for r in records)
        assert not any(r["msg"].startswith("reload drain timeout expired") for r in records)
        assert sum(r["msg"] == "gateway stopped" for r in records) == reloads
        status, body = harness.http_get(world.gw, f"http://{ADMIN}/readyz")
        assert (status, body) == (200, "ready\n")
    finally:
        backends.close()


def test_drain_timeout_closes_what_is_left(world, family_of):
    backends = EchoServers(world.gw, [8000])
    try:
        fx = world.ferrox(generation_config(world, 0, reload_drain_timeout="1s"))
        fam = family_of(fx)
        s = world.px.connect(GW4, 8443, source=PROXY4)
        s.sendall(header(8000) + b"held")
        assert s.recv(4) == b"held"
        old = fx.pid
        start = len(fx.lines)
        fam.reload()
        fx.wait_record("reload drain timeout expired; closing active connections", start=start)
        rec = fx.wait_record("connection closed", start=start)
        assert rec["close_reason"] == "relay_error"
        assert fx.wait() == 0
        assert not alive(old)
        assert harness.recv_all(s, 5)[0] == b""
        s.close()
        # The successor serves on.
        assert echo_once(world.px, 8000, b"after") == (b"after", "eof")
    finally:
        backends.close()


def test_failed_reloads_change_nothing(world, family_of):
    backends = EchoServers(world.gw, [8000])
    try:
        path = generation_config(world, 0)
        fx = world.ferrox(path)
        fam = family_of(fx)
        good = open(path).read()
        # A new listener whose port another process holds.
        held = _listening(world.gw, GW4, 8444)
        cases = [
            ("port in use", lambda: world.config(listeners=[
                listener("web4", f"{GW4}:8443", "tcp4", ports=("8000",)),
                listener("more", f"{GW4}:8444", "tcp4", ports=("8000",))]),
             f"listen more on {GW4}:8444"),
            ("broken file", lambda: open(path, "w").write("{"), "decode config"),
            ("invalid key", lambda: open(path, "w").write(
                good.replace('"mode"', '"reload_drain_timeout": "0s", "mode"')),
             "reload_drain_timeout must be positive"),
        ]
        for name, breakit, message in cases:
            breakit()
            start = len(fx.lines)
            os.kill(fx.pid, signal.SIGUSR2)
            started = fx.wait_record(RELOAD_STARTED, start=start)
            rec = fx.wait_record(RELOAD_FAILED, start=start, timeout=30)
            assert rec["level"] == "ERROR", name
            assert rec["new_pid"] == started["new_pid"]
            assert rec["exit_status"] == "exit status 1", name
            assert message in rec["stderr"], (name, rec)
            assert rec["error"] == "new process ended before it was ready"
            # Nothing left behind, nothing changed.
            assert not alive(started["new_pid"])
            assert echo_once(world.px, 8000, name.encode()) == (name.encode(), "eof")
            assert harness.http_get(world.gw, f"http://{ADMIN}/readyz")[0] == 200
        held.close()
        # Mended, the next reload goes through.
        open(path, "w").write(good)
        fam.reload()
        assert echo_once(world.px, 8000, b"mended") == (b"mended", "eof")
        assert fx.wait() == 0
    finally:
        backends.close()


def test_a_signal_during_a_handover_is_ignored(world, family_of):
    fx = world.ferrox(generation_config(world, 0))
    fam = family_of(fx)
    start = len(fx.lines)
    os.kill(fx.pid, signal.SIGUSR2)
    # Pending signals of one kind merge: the second is sent once the first has been taken.
    fx.wait_record(RELOAD_STARTED, start=start)
    os.kill(fx.pid, signal.SIGUSR2)
    fam.pids.append(fx.wait_record(HANDED_OVER, start=start)["new_pid"])
    fx.wait_line(lambda l: "reload already in progress" in l or "has handed over" in l,
                 start=start)
    assert len(fx.records(start, msg=RELOAD_STARTED)) == 1
    assert fx.wait() == 0
    assert fam.alive() == [fam.current]


def test_new_binary_path_runs(world, family_of, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    exe = bindir / "ferrox"
    shutil.copy(harness.ferrox_binary(), exe)
    saved = os.environ.get("FERROX_BINARY")
    os.environ["FERROX_BINARY"] = str(exe)
    try:
        fx = world.ferrox(generation_config(world, 0))
    finally:
        os.environ["FERROX_BINARY"] = saved or ""
        if saved is None:
            del os.environ["FERROX_BINARY"]
    fam = family_of(fx)
    # A package upgrade: the new file replaces the old one, whose inode the process still runs.
    shutil.copy(harness.ferrox_binary(), bindir / "ferrox.new")
    os.rename(bindir / "ferrox.new", exe)
    assert os.readlink(f"/proc/{fx.pid}/exe").endswith("(deleted)")
    new = fam.reload()
    assert os.readlink(f"/proc/{new}/exe") == str(exe)
    assert fx.wait() == 0


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGUSR2], ids=["SIGHUP", "SIGUSR2"])
def test_signals_during_the_final_drain_are_ignored(world, sig):
    """Shutdown drains for the grace, stops its threads and writes its last records: a reload
    signal at any point of that must not end the process."""
    backends = EchoServers(world.gw, [8000])
    try:
        fx = world.ferrox(generation_config(world, 0, shutdown_grace="1s"))
        s = world.px.connect(GW4, 8443, source=PROXY4)
        s.sendall(header(8000) + b"x")
        assert s.recv(1) == b"x"
        start = len(fx.lines)
        fx.signal(signal.SIGTERM)
        fx.wait_line(lambda l: "shutdown grace expired" in l, start=start)
        deadline = time.monotonic() + 30
        while fx.p.poll() is None and time.monotonic() < deadline:
            fx.signal(sig)
            time.sleep(0.001)
        assert fx.wait() == 0
        assert json.loads(fx.lines[-1])["msg"] == "gateway stopped"
        assert not fx.records(msg=RELOAD_STARTED)
        s.close()
    finally:
        backends.close()


def _activated(world, socks, config_path, env=None):
    """ferrox started as a supervisor does with socket activation: `socks` at descriptors 3..,
    LISTEN_FDS and LISTEN_PID set to the gateway's own PID (exec keeps it)."""
    fds = [s.fileno() for s in socks]
    script = ("import fcntl, os, sys\n"
              "fds = [int(x) for x in sys.argv[1].split(',')]\n"
              "tmp = [fcntl.fcntl(f, fcntl.F_DUPFD, 100) for f in fds]\n"
              "for i, f in enumerate(tmp): os.dup2(f, 3 + i)\n"
              "os.environ['LISTEN_FDS'] = str(len(fds))\n"
              "os.environ['LISTEN_PID'] = str(os.getpid())\n"
              "os.execv(sys.argv[2], sys.argv[2:])\n")
    argv = harness.ferrox_argv(world.gw, config_path,
                               wrap=(harness.PY, "-c", script, ",".join(map(str, fds))))
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         pass_fds=fds, env={**os.environ, **(env or {})})
    return p


def _listening(ns, addr, port, kind=socket.SOCK_STREAM):
    s = ns.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    if kind == socket.SOCK_STREAM:
        s.listen(128)
    return s


def test_socket_activation(world):
    backends = EchoServers(world.gw, [8000])
    data = _listening(world.gw, GW4, 8443)
    admin_host, admin_port = ADMIN.rsplit(":", 1)
    admin = _listening(world.gw, admin_host, int(admin_port))
    try:
        # Queued before the gateway exists: the passed socket keeps its accept queue.
        early = world.px.connect(GW4, 8443, source=PROXY4)
        early.sendall(header(8000) + b"early")
        early.shutdown(socket.SHUT_WR)
        p = _activated(world, [data, admin], generation_config(world, 0))
        try:
            assert harness.recv_all(early, 10) == (b"early", "eof")
            assert echo_once(world.px, 8000, b"later") == (b"later", "eof")
            assert harness.http_get(world.gw, f"http://{ADMIN}/readyz")[0] == 200
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=20)
            assert p.returncode == 0, err
            assert "gateway ready" in out
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    finally:
        early.close()
        data.close()
        admin.close()
        backends.close()


@pytest.mark.parametrize("kind,port,message", [
    (socket.SOCK_STREAM, 9999, f"inherited socket 3 bound to {GW4}:9999 matches no listener"),
    (socket.SOCK_DGRAM, 8443, f"inherited socket 3 bound to {GW4}:8443 is not a listening TCP "
                              "socket"),
], ids=["no listener", "not listening TCP"])
def test_socket_activation_refuses_a_socket_it_cannot_use(world, kind, port, message):
    s = _listening(world.gw, GW4, port, kind)
    try:
        p = _activated(world, [s], generation_config(world, 0))
        out, err = p.communicate(timeout=20)
        assert p.returncode == 1
        assert err == f"ferrox: {message}\n"
        assert out == ""
    finally:
        s.close()


def test_systemd_is_told_the_new_main_pid(world, family_of, tmp_path):
    """A datagram socket stands in for systemd: it sees who says what."""
    path = str(tmp_path / "notify")
    sd = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sd.bind(path)
    sd.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    sd.settimeout(20)

    def message():
        data, anc, _, _ = sd.recvmsg(4096, socket.CMSG_SPACE(12))
        pid = next(int.from_bytes(d[:4], "little") for lvl, typ, d in anc
                   if lvl == socket.SOL_SOCKET and typ == socket.SCM_CREDENTIALS)
        return pid, data.decode()

    try:
        fx = world.start(harness.Ferrox(world.gw, generation_config(world, 0),
                                        wrap=("env", f"NOTIFY_SOCKET={path}")))
        fam = family_of(fx)
        assert message() == (fx.pid, "READY=1")
        new = fam.reload()
        got = {message(), message()}
        assert got == {(new, "READY=1"), (fx.pid, f"MAINPID={new}")}
        assert fx.wait() == 0  # the drained process says nothing more
        os.kill(new, signal.SIGTERM)
        assert message() == (new, "STOPPING=1")
        harness.wait_for(lambda: not alive(new), 20, "the new process stopped")
        sd.settimeout(0.5)
        with pytest.raises(socket.timeout):
            message()
    finally:
        sd.close()
