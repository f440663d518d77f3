"""The world of the end-to-end tests: network namespaces, processes and the ferrox binary.

Every namespace and process made here is torn down by the fixture that made it, also when a
test fails; processes are stopped only by the PID we started.
"""
import itertools
import json
import os
import signal
import subprocess
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "tools")
PY = "/usr/bin/python3"
_counter = itertools.count()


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
        self.run("ip link set lo up")

    def run(self, cmd, check=True):
        return sh(f"ip netns exec {self.name} {cmd}", check=check)

    def argv(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def delete(self):
        sh(f"ip netns del {self.name}", check=False)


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
    """A process started in a namespace, its stdout collected line by line."""

    def __init__(self, argv, cwd=None, stdin=subprocess.DEVNULL):
        self.p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []
        self.err_lines = []
        self.cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.p.stdout, self.lines), daemon=True),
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


class Ferrox(Proc):
    """`ferrox serve` with its JSON-lines log parsed."""

    def __init__(self, ns, config_path, cwd=None):
        super().__init__(ns.argv(ferrox_binary(), "serve", "--config", config_path), cwd=cwd)
        self.ns = ns

    def records(self, start=0):
        out = []
        for line in list(self.lines[start:]):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_record(self, msg, timeout=10.0, start=0, **attrs):
        def pred(line):
            try:
                r = json.loads(line)
            except ValueError:
                return False
            return r.get("msg") == msg and all(r.get(k) == v for k, v in attrs.items())

        return json.loads(self.wait_line(pred, timeout=timeout, start=start))

    def wait_ready(self, timeout=10.0):
        return self.wait_record("gateway ready", timeout=timeout)


def http_get(ns, url, timeout=5):
    """GET through curl inside a namespace; gives (status, body)."""
    out = ns.run(f"curl -s -m {timeout} -o /dev/stdout -w '\\n%{{http_code}}' '{url}'", check=False)
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def metrics(ns, admin):
    status, body = http_get(ns, f"http://{admin}/metrics")
    assert status == 200, body
    values = {}
    for line in body.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, _, value = line.rpartition(" ")
        values[name] = int(value)
    return values


def client(ns, addr, port, send=b"", source=None, half_close=False, wait=3.0):
    argv = [PY, os.path.join(TOOLS, "client.py"), addr, str(port), "--wait", str(wait)]
    if source:
        argv += ["--source", source]
    if send:
        argv += ["--send-hex", send.hex()]
    if half_close:
        argv.append("--half-close")
    r = subprocess.run(ns.argv(*argv), capture_output=True, text=True, timeout=wait + 20)
    out = json.loads(r.stdout)
    out["received"] = bytes.fromhex(out.pop("received_hex"))
    return out


def backend(ns, mode, addr, port):
    p = Proc(ns.argv(PY, os.path.join(TOOLS, "backend.py"), mode, addr, str(port)))
    p.wait_line(lambda l: l == "ready")
    return p


def proxy_line(family, src, dst, sport, dport):
    return f"PROXY {family} {src} {dst} {sport} {dport}\r\n".encode()
