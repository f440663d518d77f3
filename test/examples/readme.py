"""Runs an example's README as written.

A README marks every block of commands it gives with the machine the block runs on, in an
HTML comment straight above the fence (invisible when the README is rendered):

    <!-- run: gateway -->
    ```sh
    ip addr add 198.51.100.10/24 dev eth0
    ```

- ```sh blocks run with `/bin/sh -e` on that machine, in a copy of the example's folder, in
  the order they appear. `<!-- run: gateway background -->` starts a block that keeps running
  (a demo script that starts the gateway) and waits for its "gateway ready" record.
- ```haproxy blocks are sections of that machine's haproxy.cfg, added after a `global` and
  `defaults` like Debian's; HAProxy (re)starts before the next command block runs.
- An sh or haproxy block without a marker, or a marker above anything else, fails the test:
  every command a README shows is one the test runs.

Each machine is a network namespace with a private mount namespace whose /etc is an overlay,
so the README's commands can write /etc (ferrox's folder, a systemd drop-in) on a machine
where the Debian package's user and folder exist, without touching this one's. `ferrox` on
the PATH is the binary under test; `systemctl` is recorded and acted on after the block:
starting and reloading the packaged unit (packaging/ferrox.service with the drop-ins the
README installed) runs its Exec lines as its User with its capabilities.
"""
import dataclasses
import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import time

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
EXAMPLES = os.path.join(REPO, "examples")
UNIT = os.path.join(REPO, "packaging", "ferrox.service")
DROPINS = "/etc/systemd/system/ferrox.service.d"
INSTALLED_BINARY = "/usr/bin/ferrox"
BLOCK_TIMEOUT = 30

MARKER = re.compile(r"^\s*<!--\s*run:\s*(?P<host>[a-z][a-z0-9-]*)(?P<opts>(?:\s+[a-z]+)*)\s*-->\s*$")
FENCE = re.compile(r"^(?P<indent>\s*)(?P<fence>`{3,}|~{3,})\s*(?P<lang>[A-Za-z0-9_-]*)\s*$")
RUNNABLE = ("sh", "haproxy")
OPTIONS = {"background"}

# Debian's haproxy.cfg sets these for every section; the README's sections must hold up
# under them (mode http among them), with the log going to the test instead of syslog.
HAPROXY_PREAMBLE = """\
global
    log stdout format raw local0
    stats socket {sock} mode 600 level admin

defaults
    log global
    mode http
    option httplog
    option dontlognull
    timeout connect 5000
    timeout client 50000
    timeout server 50000

"""


@dataclasses.dataclass
class Block:
    path: str
    line: int  # of the opening fence, counting from 1
    host: str
    lang: str
    options: frozenset
    text: str

    def where(self):
        return f"{os.path.relpath(self.path, REPO)}:{self.line}"


class ReadmeError(AssertionError):
    pass


def extract(path):
    """The marked blocks of a README, in order; refuses unmarked runnable blocks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks, marker, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        m = MARKER.match(line)
        if m:
            if marker:
                raise ReadmeError(f"{path}:{marker[1]}: marker not followed by a code block")
            opts = frozenset(m["opts"].split())
            if opts - OPTIONS:
                raise ReadmeError(f"{path}:{i + 1}: unknown option {sorted(opts - OPTIONS)}")
            marker = (m["host"], i + 1, opts)
            i += 1
            continue
        f = FENCE.match(line)
        if f:
            j = i + 1
            while j < len(lines) and lines[j].strip() != f["fence"]:
                j += 1
            if j == len(lines):
                raise ReadmeError(f"{path}:{i + 1}: code block never closed")
            body = [l[len(f["indent"]):] if l.startswith(f["indent"]) else l.lstrip()
                    for l in lines[i + 1:j]]
            lang = f["lang"]
            if marker and lang not in RUNNABLE:
                raise ReadmeError(f"{path}:{marker[1]}: marker above a ```{lang} block, "
                                  f"which cannot run (only {', '.join(RUNNABLE)})")
            if lang in RUNNABLE and not marker:
                raise ReadmeError(f"{path}:{i + 1}: ```{lang} block without a "
                                  "<!-- run: HOST --> line above it")
            if marker:
                host, _, opts = marker
                if opts and lang != "sh":
                    raise ReadmeError(f"{path}:{i + 1}: options apply to sh blocks only")
                blocks.append(Block(path, i + 1, host, lang, opts, "\n".join(body) + "\n"))
            marker, i = None, j + 1
            continue
        if marker and line.strip():
            raise ReadmeError(f"{path}:{marker[1]}: marker not followed by a code block")
        i += 1
    if marker:
        raise ReadmeError(f"{path}:{marker[1]}: marker not followed by a code block")
    return blocks


class Process(harness.Ferrox):
    """A process whose stdout may hold ferrox's JSON lines (records, wait_record). With
    `group`, it is started through setsid and leads a process group, which is stopped as a
    whole (a script and the servers it started)."""

    def __init__(self, argv, group=False):
        self.group = group
        harness.Proc.__init__(self, ["setsid"] + list(argv) if group else argv)

    def stop(self, timeout=5):
        if self.group:
            _killpg(self.p.pid, signal.SIGTERM)
        elif self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
        try:
            self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        if self.group:
            # The group outlives its leader as long as a member lives, so its id stays ours.
            time.sleep(0.1)
            _killpg(self.p.pid, signal.SIGKILL)
        super().stop()


def _killpg(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


class Host:
    """A machine of the test world (see the module's text)."""

    def __init__(self, world, tag):
        self.world, self.tag = world, tag
        self.ns = harness.Netns(tag)
        self.name = self.ns.name
        self.dir = world.tmp / f"host-{tag}"
        for d in ("upper", "work", "bin"):
            (self.dir / d).mkdir(parents=True)
        self.holder = subprocess.Popen(
            self.ns.argv("unshare", "--mount", "--propagation", "private", "sleep", "infinity"))
        deadline = time.monotonic() + 5
        while _comm(self.holder.pid) != "sleep":
            if time.monotonic() > deadline or self.holder.poll() is not None:
                raise RuntimeError(f"mount namespace holder for {tag} did not start")
            time.sleep(0.01)
        self.run(f"mount -t overlay overlay -o lowerdir=/etc,upperdir={self.dir}/upper,"
                 f"workdir={self.dir}/work /etc")
        self.systemctl_log = self.dir / "systemctl.log"
        self.systemctl_log.touch()
        _script(self.dir / "bin" / "systemctl",
                f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {self.systemctl_log}\n")
        _script(self.dir / "bin" / "ferrox", f"#!/bin/sh\nexec {harness.ferrox_binary()} \"$@\"\n")
        self.env = {"PATH": f"{self.dir}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                            "/sbin:/bin",
                    "FERROX": harness.ferrox_binary(), "HOME": "/root", "LC_ALL": "C.UTF-8"}

    def argv(self, *args, wd=None, env=None):
        pre = ["nsenter", "-t", str(self.holder.pid), "-m", "-n"]
        if env:
            pre += ["env", "-i", *(f"{k}={v}" for k, v in env.items())]
        if wd:
            # Entering a mount namespace moves to its root, and nsenter's own --wd opens the
            # folder before it enters: change folder inside.
            pre += ["/bin/sh", "-c", 'cd "$0" && exec "$@"', str(wd)]
        return pre + list(args)

    def run(self, cmd, check=True):
        """Runs a command of the test world (not of the README) on this machine."""
        r = self.script(cmd)
        if check and r.returncode != 0:
            raise RuntimeError(f"{self.tag}: {cmd!r} failed ({r.returncode}): {r.stderr.strip()}")
        return r.stdout

    def script(self, text, cwd=None, env=None):
        return subprocess.run(self.argv("/bin/sh", "-ec", text, wd=cwd, env=env),
                              capture_output=True, text=True, timeout=BLOCK_TIMEOUT)

    def install_package(self):
        """What the Debian package's maintainer scripts leave: user and group ferrox, and
        /etc/ferrox (root:ferrox, 0750)."""
        uid = self.world.free_id()
        self.run(f"echo 'ferrox:x:{uid}:' >> /etc/group && "
                 f"echo 'ferrox:x:{uid}:{uid}::/nonexistent:/usr/sbin/nologin' >> /etc/passwd && "
                 "install -d -m 0750 -o root -g ferrox /etc/ferrox")

    def delete(self):
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(timeout=10)
        self.ns.delete()


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def _script(path, text):
    path.write_text(text)
    path.chmod(0o755)


class Service:
    """The packaged unit on a host, started and reloaded as systemd would."""

    def __init__(self, host):
        self.host = host
        self.proc = None
        # The service's main process: the one started, then each successor a reload hands
        # over to (systemd learns it from MAINPID=). Successors are not our children.
        self.mainpid = None

    def unit(self):
        """Settings of the unit and its drop-ins on the host: list-valued ones accumulate,
        an empty assignment resets, as in systemd."""
        with open(UNIT) as f:
            text = f.read()
        text += self.host.run(f"cat {DROPINS}/*.conf 2>/dev/null || true")
        settings, section = {}, None
        for raw in text.splitlines():
            line = raw.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]":
                continue
            key, _, value = line.partition("=")
            if value == "":
                settings.pop(key, None)
            else:
                settings.setdefault(key, []).append(value)
        return settings

    def _caps(self, settings, key):
        caps = []
        for v in settings.get(key, []):
            caps += [c.lower().removeprefix("cap_") for c in v.split()]
        return caps

    def _argv(self, settings, line):
        """An Exec line as argv: with its prefixes, as the unit's user, in its folder."""
        privileged = ignore = False
        while line[:1] in ("-", "+", "!", "@", ":"):
            privileged |= line[0] in "+!"
            ignore |= line[0] == "-"
            line = line[1:]
        if self.mainpid:
            line = line.replace("$MAINPID", str(self.mainpid))
        argv = shlex.split(line)
        if argv[0] == INSTALLED_BINARY:
            argv[0] = harness.ferrox_binary()
        if not privileged and "User" in settings:
            user = settings["User"][-1]
            group = settings.get("Group", [user])[-1]
            caps = self._caps(settings, "AmbientCapabilities")
            bounding = self._caps(settings, "CapabilityBoundingSet")
            cap_list = ",".join("+" + c for c in caps)
            argv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups",
                    f"--bounding-set=-all{''.join(',+' + c for c in bounding)}"] + (
                [f"--inh-caps={cap_list}", f"--ambient-caps={cap_list}"] if caps else []) + ["--"] + argv
        if "LimitNOFILE" in settings:
            # As far as this machine's hard limit lets the test go without privileges that
            # systemd has and the test may not.
            n = min(int(settings["LimitNOFILE"][-1]), resource.getrlimit(resource.RLIMIT_NOFILE)[1])
            argv = ["prlimit", f"--nofile={n}:{n}", "--"] + argv
        wd = settings.get("WorkingDirectory", [None])[-1]
        return self.host.argv(*argv, wd=wd), ignore

    def _run(self, settings, key):
        for line in settings.get(key, []):
            argv, ignore = self._argv(settings, line)
            r = subprocess.run(argv, capture_output=True, text=True, timeout=BLOCK_TIMEOUT)
            if r.returncode != 0 and not ignore:
                raise AssertionError(f"{key}={line} failed ({r.returncode}): "
                                     f"{r.stdout.strip()} {r.stderr.strip()}")

    def start(self):
        settings = self.unit()
        self._run(settings, "ExecStartPre")
        argv, _ = self._argv(settings, settings["ExecStart"][-1])
        self.proc = self.host.world.start(Process(argv))
        self.mainpid = self.proc.pid
        self.proc.wait_ready()

    def reload(self):
        """The unit's reload hands the service over to a new process, which reads the whole
        configuration and the trusted list afresh; the old one drains and exits."""
        settings = self.unit()
        start = len(self.proc.lines)
        self._run(settings, "ExecReload")
        rec = self.proc.wait_record("gateway handed over", start=start, pid=self.mainpid)
        self.mainpid = rec["new_pid"]
        self.host.world.successors.append(self.mainpid)

    def stop(self):
        if self.mainpid and self.proc and self.mainpid != self.proc.pid:
            harness.stop_pid(self.mainpid)
        self.mainpid = None
        if self.proc:
            self.proc.stop()
            self.proc = None


class Readme:
    """One example's README, run on the hosts of a world."""

    def __init__(self, world, example, hosts, on_start=None, before_block=None):
        self.world = world
        self.before_block = before_block
        self.example = example
        self.path = os.path.join(EXAMPLES, example, "README.md")
        self.hosts = hosts
        self.on_start = on_start
        self.cwd = world.tmp / f"example-{example}"
        shutil.copytree(os.path.join(EXAMPLES, example), self.cwd)
        self.services = {}
        self.haproxy = {}  # host -> [config sections, running process, sections it runs]
        self.outputs = []  # (block, stdout) of every command block run
        self.background = []

    def service(self, host):
        return self.services.setdefault(host, Service(self.hosts[host]))

    def ferrox(self, host="gateway"):
        """The gateway process the README started on that host."""
        if host in self.services and self.services[host].proc:
            return self.services[host].proc
        for h, p in self.background:
            if h == host:
                return p
        raise AssertionError(f"the README started no gateway on {host}")

    def run(self):
        blocks = extract(self.path)
        for b in blocks:
            if b.host not in self.hosts:
                raise ReadmeError(f"{b.where()}: no host {b.host!r} in this test "
                                  f"(has {sorted(self.hosts)})")
        for b in blocks:
            if b.lang == "haproxy":
                self.haproxy.setdefault(b.host, [[], None, 0])[0].append(b.text)
                continue
            self._start_haproxies()
            if self.before_block:
                self.before_block(b)
            if "background" in b.options:
                self._background(b)
            else:
                self._command(b)
        self._start_haproxies()
        return self

    def _command(self, b):
        host = self.hosts[b.host]
        r = host.script(b.text, cwd=self.cwd, env=host.env)
        self.outputs.append((b, r.stdout))
        if r.returncode != 0:
            raise AssertionError(f"{b.where()} on {b.host} failed with status {r.returncode}:\n"
                                 f"{b.text}--- stdout:\n{r.stdout}--- stderr:\n{r.stderr}")
        self._systemctl(b)

    def _background(self, b):
        host = self.hosts[b.host]
        p = self.world.start(Process(host.argv("/bin/sh", "-ec", b.text, wd=self.cwd,
                                               env=host.env), group=True))
        self.background.append((b.host, p))
        p.wait_ready()

    def _systemctl(self, b):
        host = self.hosts[b.host]
        calls = host.systemctl_log.read_text().splitlines()
        host.systemctl_log.write_text("")
        for call in calls:
            args = call.split()
            verb = args[0] if args else ""
            units = [a.removesuffix(".service") for a in args[1:] if not a.startswith("-")]
            if verb == "daemon-reload" or (verb == "enable" and "--now" not in args):
                continue
            if units != ["ferrox"]:
                raise AssertionError(f"{b.where()}: cannot act on `systemctl {call}`")
            svc = self.service(b.host)
            if verb in ("enable", "start", "restart"):
                svc.stop()
                svc.start()
                if self.on_start:
                    self.on_start()
                    self.on_start = None
            elif verb == "reload":
                svc.reload()
            elif verb == "stop":
                svc.stop()
            else:
                raise AssertionError(f"{b.where()}: cannot act on `systemctl {call}`")

    def _start_haproxies(self):
        for host, entry in self.haproxy.items():
            sections, proc, running = entry
            if running == len(sections):
                continue
            if proc:
                proc.stop()
            sock = self.world.tmp / f"haproxy-{host}.sock"
            cfg = self.world.tmp / f"haproxy-{host}.cfg"
            cfg.write_text(HAPROXY_PREAMBLE.format(sock=sock) + "\n".join(sections))
            h = self.hosts[host]
            r = subprocess.run(h.argv("haproxy", "-c", "-f", str(cfg)), capture_output=True,
                               text=True)
            if r.returncode != 0:
                raise AssertionError(f"HAProxy on {host} refuses the README's sections:\n"
                                     f"{cfg.read_text()}\n{r.stdout}{r.stderr}")
            if sock.exists():
                sock.unlink()
            proc = self.world.start(Process(h.argv("haproxy", "-db", "-f", str(cfg))))
            entry[1], entry[2] = proc, len(sections)
            def answers():
                if proc.p.poll() is not None:
                    raise AssertionError(f"HAProxy on {host} did not start: "
                                         f"{proc.err_lines[-10:]}")
                try:
                    return harness.haproxy_command(sock, "show info")
                except OSError:
                    return None
            harness.wait_for(answers, 10, f"HAProxy on {host} answering")

    def haproxy_log(self, host):
        return self.haproxy[host][1].lines

    def haproxy_socket(self, host):
        return self.world.tmp / f"haproxy-{host}.sock"

    def output(self, host, contains):
        """The stdout of the first block run on `host` whose text contains `contains`."""
        for b, out in self.outputs:
            if b.host == host and contains in b.text:
                return out
        raise AssertionError(f"no block on {host} runs {contains!r}")


def server_stats(sock):
    """{"backend/server": row of HAProxy's `show stat`} (status, check_status, ...)."""
    lines = harness.haproxy_command(sock, "show stat").splitlines()
    cols = lines[0].removeprefix("# ").split(",")
    out = {}
    for l in lines[1:]:
        if l:
            row = dict(zip(cols, l.split(",")))
            out[f"{row['pxname']}/{row['svname']}"] = row
    return out


class World:
    """The machines of one example test, torn down in `close`."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.hosts = {}
        self.procs = []
        # Gateways a reload handed over to: not our children, so stopped by PID at the end.
        self.successors = []
        self._ids = None

    def host(self, name):
        h = Host(self, name)
        self.hosts[name] = h
        return h

    def link(self, a, a_if, b, b_if):
        harness.veth(a, a_if, b, b_if)

    def start(self, proc):
        self.procs.append(proc)
        return proc

    def backend(self, host, mode, addr, port):
        return self.start(harness.backend(self.hosts[host], mode, addr, port))

    def client_proxy_gateway(self):
        """Hosts "gateway", "proxy" and "client" in a line: the proxy's eth0 faces the
        gateway's eth0, the client's eth0 the proxy's eth1. Addresses are the test's."""
        gw, px, cl = self.host("gateway"), self.host("proxy"), self.host("client")
        self.link(px, "eth0", gw, "eth0")
        self.link(cl, "eth0", px, "eth1")
        return gw, px, cl

    def free_id(self):
        """A user and group id below the system range's end that this machine does not use."""
        used = set()
        for path in ("/etc/passwd", "/etc/group"):
            with open(path) as f:
                for line in f:
                    parts = line.split(":")
                    if len(parts) > 2 and parts[2].isdigit():
                        used.add(int(parts[2]))
        return next(i for i in range(990, 100, -1) if i not in used)

    def close(self):
        for pid in reversed(self.successors):
            harness.stop_pid(pid)
        harness.stop_all(self.procs, shown_args=slice(-4, None), out_lines=40, err_lines=20)
        for h in self.hosts.values():
            h.delete()

