"""The world of the end-to-end tests: network namespaces, processes and the ferrox binary.

Every namespace and process made here is torn down by the fixture that made it, also when a
test fails; processes are stopped only by the PID we started.
"""
import concurrent.futures
import ctypes
import errno
import itertools
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "tools")
PY = "/usr/bin/python3"
_counter = itertools.count()

sys.path.insert(0, TOOLS)
import proxyv2  # noqa: E402,F401  (the tests take the v2 encoder from here)
from backend import echo as echo_until_eof  # noqa: E402,F401  (in-process echo servers)


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd!r} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def ferrox_binary():
    path = os.environ.get("FERROX_BINARY")
    if not path:
        path = os.path.join(HERE, "..", "..", "build", "default", "cmd", "ferrox", "ferrox")
    return os.path.abspath(path)


class Netns:
    """A network namespace with its loopback up."""

    def __init__(self, tag):
        self.name = f"fx{os.getpid() % 100000}-{next(_counter)}-{tag}"
        sh(f"ip netns add {self.name}")
        self._maker = None
        self.run("ip link set lo up")

    def run(self, cmd, check=True):
        return sh(f"ip netns exec {self.name} {cmd}", check=check)

    def argv(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM):
        """A socket of this namespace, usable from any thread of the test: a socket keeps the
        namespace it was made in, so one thread that entered the namespace makes them all."""
        if self._maker is None:
            self._maker = concurrent.futures.ThreadPoolExecutor(
                max_workers=1, initializer=_enter_netns, initargs=(self.name,))
        return self._maker.submit(socket.socket, family, type).result()

    def connect(self, addr, port, source=None, timeout=5.0):
        """A connected socket; `source` is an address or an (address, port) pair."""
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = self.socket(family)
        s.settimeout(timeout)
        if source:
            s.bind(source if isinstance(source, tuple) else (source, 0))
        s.connect((addr, port))
        return s

    def delete(self):
        if self._maker is not None:
            self._maker.shutdown(wait=True)
        sh(f"ip netns del {self.name}", check=False)


_CLONE_NEWNET = 0x40000000


def _enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
    finally:
        os.close(fd)


def veth(a, a_if, b, b_if):
    """Joins two namespaces with a veth pair and brings both ends up."""
    tmp_a = f"v{next(_counter)}a{os.getpid() % 10000}"
    tmp_b = f"v{next(_counter)}b{os.getpid() % 10000}"
    sh(f"ip link add {tmp_a} type veth peer name {tmp_b}")
    sh(f"ip link set {tmp_a} netns {a.name}")
    sh(f"ip link set {tmp_b} netns {b.name}")
    a.run(f"ip link set {tmp_a} name {a_if}")
    b.run(f"ip link set {tmp_b} name {b_if}")
    a.run(f"ip link set {a_if} up")
    b.run(f"ip link set {b_if} up")


class Proc:
    """A process started in a namespace, its stdout collected line by line.

    With `stdout_rate` (bytes per second) its standard output is read no faster than that,
    like a log shipper that falls behind; set the attribute to None to read at full speed."""

    def __init__(self, argv, cwd=None, stdin=subprocess.DEVNULL, stdout_rate=None):
        self.p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.err_lines = []
        self.cond = threading.Condition()
        self.stdout_rate = stdout_rate
        out_pump = (threading.Thread(target=self._slow_pump, daemon=True) if stdout_rate else
                    threading.Thread(target=self._pump, args=(self.p.stdout, self.lines),
                                     daemon=True))
        self._readers = [
            out_pump,
            threading.Thread(target=self._pump, args=(self.p.stderr, self.err_lines), daemon=True),
        ]
        for t in self._readers:
            t.start()

    @property
    def pid(self):
        return self.p.pid

    def _pump(self, stream, sink):
        for line in stream:
            with self.cond:
                sink.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _slow_pump(self):
        fd = self.p.stdout.fileno()
        pending = b""
        while True:
            rate = self.stdout_rate
            data = os.read(fd, max(1, int(rate / 20)) if rate else 65536)
            if not data:
                break
            pending += data
            *done, pending = pending.split(b"\n")
            with self.cond:
                self.lines.extend(l.decode("utf-8", "replace") for l in done)
                self.cond.notify_all()
            if rate:
                time.sleep(len(data) / rate)
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pred, timeout=10.0, start=0):
        """Waits for a stdout line (from index `start`) for which pred(line) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if pred(self.lines[i]):
                        return self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not self._alive_readers()):
                    raise AssertionError(
                        f"no matching line; stdout={self.lines[-20:]} stderr={self.err_lines[-20:]}")
                self.cond.wait(min(left, 0.2))

    def _alive_readers(self):
        return any(t.is_alive() for t in self._readers)

    def signal(self, sig):
        if self.p.poll() is None:
            os.kill(self.p.pid, sig)

    def wait(self, timeout=20.0):
        rc = self.p.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def stop(self):
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGKILL)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


def stop_all(procs, shown_args=slice(None), out_lines=30, err_lines=30):
    """Stops a test's processes, the last started first, and prints the end of what each
    wrote (pytest shows it when the test failed)."""
    for p in reversed(procs):
        p.stop()
        print(f"--- {p.p.args[shown_args]} stdout:", *p.lines[-out_lines:], sep="\n")
        print("--- stderr:", *p.err_lines[-err_lines:], sep="\n")


class Ferrox(Proc):
    """`ferrox serve` with its JSON-lines log parsed. `wrap` goes before the binary in the
    command line (a program that execs it, such as prlimit, so the PID stays the gateway's)."""

    def __init__(self, ns, config_path, cwd=None, wrap=(), stdout_rate=None):
        super().__init__(ferrox_argv(ns, config_path, wrap=wrap), cwd=cwd, stdout_rate=stdout_rate)
        self.ns = ns

    def fds(self):
        """Descriptors the gateway holds open."""
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def sockets(self):
        """Sockets the gateway holds open (its relay keeps emptied pipes for reuse, so the
        whole descriptor count may stay above idle after relays end)."""
        n = 0
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return n

    def records(self, start=0, msg=None, **attrs):
        """The JSON records from line `start` on; with `msg` and attributes, those that
        match."""
        out = []
        for line in list(self.lines[start:]):
            r = parse_record(line)
            if r is not None and matches(r, msg, attrs):
                out.append(r)
        return out

    def wait_record(self, msg, timeout=10.0, start=0, **attrs):
        def pred(line):
            r = parse_record(line)
            return r is not None and matches(r, msg, attrs)

        return json.loads(self.wait_line(pred, timeout=timeout, start=start))

    def wait_ready(self, timeout=10.0):
        return self.wait_record("gateway ready", timeout=timeout)


def parse_record(line):
    """A log line as a record, or None for a line that is not JSON."""
    try:
        return json.loads(line)
    except ValueError:
        return None


def matches(record, msg=None, attrs=None):
    return ((msg is None or record.get("msg") == msg)
            and all(record.get(k) == v for k, v in (attrs or {}).items()))


def ferrox_argv(ns, config_path, command="serve", wrap=()):
    """The command line of the gateway under test in a namespace (or a host of the examples)."""
    return ns.argv(*wrap, ferrox_binary(), command, "--config", str(config_path))


def alive(pid):
    """True while `pid` is a running process (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop_pid(pid, timeout=10.0):
    """SIGTERM to a process that is not our child (a gateway a reload handed over to), then
    waits until it has gone; SIGKILL if it has not."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)


def kill(popen):
    """Ends a child started with subprocess.Popen by its PID, if it still runs."""
    if popen.poll() is None:
        os.kill(popen.pid, signal.SIGKILL)
        popen.wait(timeout=10)


def http_get(ns, url, timeout=5):
    """GET through curl inside a namespace; gives (status, body)."""
    out = ns.run(f"curl -s -m {timeout} -o /dev/stdout -w '\\n%{{http_code}}' '{url}'", check=False)
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def scrape(ns, admin):
    """The metrics exposition as text."""
    status, body = http_get(ns, f"http://{admin}/metrics")
    assert status == 200, body
    return body


def metrics(ns, admin):
    body = scrape(ns, admin)
    values = {}
    for line in body.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, _, value = line.rpartition(" ")
        values[name] = number(value)
    return values


def number(text):
    """A sample value: counters and gauges of whole numbers stay ints; times and sizes may
    be fractions."""
    v = float(text)
    return int(v) if v.is_integer() else v


def rejections(m):
    """All refusals of a metrics sample, every listener and reason."""
    return sum(v for k, v in m.items() if k.startswith("gateway_rejections_total"))


def client_argv(ns, addr, port, send=b"", source=None, half_close=False, wait=3.0):
    argv = [PY, os.path.join(TOOLS, "client.py"), addr, str(port), "--wait", str(wait)]
    if source:
        argv += ["--source", source]
    if send:
        argv += ["--send-hex", send.hex()]
    if half_close:
        argv.append("--half-close")
    return ns.argv(*argv)


def start_client(ns, addr, port, **kw):
    """client.py in the background (a connection held while the test does something else);
    its JSON result is on its stdout."""
    return subprocess.Popen(client_argv(ns, addr, port, **kw), stdout=subprocess.PIPE,
                            text=True)


def client(ns, addr, port, send=b"", source=None, half_close=False, wait=3.0):
    r = subprocess.run(client_argv(ns, addr, port, send, source, half_close, wait),
                       capture_output=True, text=True, timeout=wait + 20)
    out = json.loads(r.stdout)
    out["received"] = bytes.fromhex(out.pop("received_hex"))
    return out


def start_floods(ns, addr, port, seconds, source, n=1):
    """`n` flood.py processes opening and resetting connections for `seconds`."""
    return [subprocess.Popen(ns.argv(PY, os.path.join(TOOLS, "flood.py"), addr, str(port),
                                     str(seconds), "--source", source),
                             stdout=subprocess.PIPE, text=True) for _ in range(n)]


def finish_floods(floods, timeout=30):
    """Waits for the floods; gives the connections they made. Any left running is killed."""
    try:
        return sum(json.loads(f.communicate(timeout=timeout)[0])["connections"]
                   for f in floods)
    finally:
        for f in floods:
            kill(f)


def flood(ns, addr, port, seconds, source, n=1):
    return finish_floods(start_floods(ns, addr, port, seconds, source, n))


def backend(ns, mode, addr, port, log=False):
    """tools/backend.py in a namespace (or anything with argv(), such as a host of the
    examples), once it listens."""
    p = Proc(ns.argv(PY, os.path.join(TOOLS, "backend.py"), mode, addr, str(port),
                     *(["--log"] if log else [])))
    p.wait_line(lambda l: l == "ready")
    return p


def proxy_line(family, src, dst, sport, dport):
    return f"PROXY {family} {src} {dst} {sport} {dport}\r\n".encode()


def haproxy_preamble(mode=None, maxconn=64, global_extra=(), defaults_extra=()):
    """The global and defaults sections the tests' HAProxy configurations start with; their
    frontends and backends follow. No braces, so a template may follow it."""
    lines = ["", "global", f"  maxconn {maxconn}", *("  " + l for l in global_extra),
             "defaults", *([f"  mode {mode}"] if mode else []), "  timeout connect 2s",
             "  timeout client 10s", "  timeout server 10s",
             *("  " + l for l in defaults_extra)]
    return "\n".join(lines) + "\n"


def haproxy(ns, cfg_path, text):
    """HAProxy in the foreground (so the PID is its own) with the given configuration."""
    with open(cfg_path, "w") as f:
        f.write(text)
    return Proc(ns.argv("haproxy", "-db", "-f", str(cfg_path)))


def haproxy_command(sock_path, command, timeout=0.0):
    """One command over HAProxy's stats socket; gives its answer. Retries the connection
    for `timeout` seconds (HAProxy may still be starting)."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.settimeout(2)
            s.connect(str(sock_path))
            break
        except OSError:
            s.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)
    with s:
        s.sendall(command.encode() + b"\n")
        text = b""
        while True:
            data = s.recv(65536)
            if not data:
                return text.decode()
            text += data


def haproxy_servers(sock_path, timeout=5.0):
    """`show servers state` over HAProxy's stats socket: {server name: operational state}
    (2 is running)."""
    text = haproxy_command(sock_path, "show servers state", timeout)
    out = {}
    for line in text.splitlines()[2:]:
        f = line.split()
        if len(f) > 5:
            out[f[3]] = int(f[5])
    return out


def wait_for(pred, timeout=10.0, what="condition", every=0.05):
    """Polls pred() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached within {timeout}s (last: {v!r})")
        time.sleep(every)


def wait_steady(sample, key, timeout, what, every=0.5):
    """Takes sample() every `every` seconds until key() of two samples in a row agree;
    gives the later sample (a count that goes on moving a while after its cause ends)."""
    last = {}

    def still():
        v = sample()
        k = key(v)
        was, last["k"] = last.get("k", still), k
        if k == was:
            return v
        time.sleep(every)
        return None
    return wait_for(still, timeout, what, every=0)


def wait_listening(ns, addr, port, timeout=10.0):
    """Waits until a connection to addr:port from the namespace succeeds."""
    def listening():
        try:
            ns.connect(addr, port).close()
            return True
        except OSError:
            return False
    wait_for(listening, timeout, f"a listener on {addr}:{port}")


def curl_until_ok(ns, args, tries=50):
    """curl from a namespace until it gives any body (a front proxy may still be starting);
    gives the last output."""
    out = ""
    for _ in range(tries):
        out = ns.run(f"curl -s -m 3 {args}", check=False)
        if out:
            return out
        time.sleep(0.1)
    return out


def transparent_routing(ns, client):
    """The routing an operator sets up for mode transparent: marked packets use a table that
    delivers locally, and the backend's unmarked replies to the client are routed back
    locally as well."""
    ns.run("ip rule add fwmark 1 lookup 100 priority 100")
    ns.run("ip route add local 0.0.0.0/0 dev lo table 100")
    ns.run(f"ip route add local {client}/32 dev lo")


def recv_exactly(s, n, timeout=None):
    """Reads `n` bytes, fewer when the stream ends first."""
    if timeout is not None:
        s.settimeout(timeout)
    got = b""
    while len(got) < n:
        data = s.recv(min(1 << 20, n - len(got)))
        if not data:
            break
        got += data
    return got


def recv_all(s, timeout=5.0):
    """Reads until the end of stream or the timeout; gives (bytes, how it ended) where the
    end is "eof", "reset" or "timeout"."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return got, "eof"
            got += data
    except ConnectionResetError:
        return got, "reset"
    except socket.timeout:
        return got, "timeout"


def reset(s):
    """Closes a socket with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def talk(ns, addr, port, send=b"", source=None, half_close=True, wait=3.0):
    """One scripted connection from a namespace: sends, optionally half-closes, reads until
    the end; gives (bytes received, "eof" | "reset" | "timeout")."""
    s = ns.connect(addr, port, source=source, timeout=wait)
    try:
        if send:
            s.sendall(send)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return recv_all(s, wait)
    except (ConnectionResetError, BrokenPipeError):
        return b"", "reset"
    except OSError as e:
        # A peer that closed at once can make the half-close fail this way.
        if e.errno == errno.ENOTCONN:
            return b"", "reset"
        raise
    finally:
        s.close()


def wait_writable(socks, timeout):
    """Waits until every socket can be written (connected) or the timeout has passed."""
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLOUT)
    left, deadline = len(socks), time.monotonic() + timeout
    while left and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            poller.unregister(fd)
            left -= 1
    return left == 0
