"""Three simulated hosts: network namespaces on one bridge, each link delayed
with jitter by a hub and a wire filter (vde_switch, wirefilter), one
nats-server per host in a routed JetStream cluster with TLS on client and
route connections. Needs root, iproute2, nftables, vde2 and openssl; skips
with the reason otherwise. Everything made is removed again, also on failure."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

HOSTS = 3
SUBNET = "10.231.77"
DELAY = "3+1"  # milliseconds each way, with jitter, as wirefilter takes it
TOOLS = ["ip", "nft", "vde_switch", "wirefilter", "openssl", "nats-server"]
HERE = Path(__file__).resolve().parent


def ip_of(host: int) -> str:
    return f"{SUBNET}.{host}"


def sh(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def unavailable_reason() -> str | None:
    if os.geteuid() != 0:
        return "the three-host tests need root for network namespaces"
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        return "the three-host tests need " + ", ".join(missing) + " (scripts/setup.sh installs them)"
    probe = f"vtprobe{os.getpid()}"
    made = sh("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return "cannot create network namespaces here: " + made.stderr.strip()
    sh("ip", "netns", "del", probe, check=False)
    if not os.environ.get("DP_LIBRARY"):
        return "DP_LIBRARY is not set: it must name the built wfm_sink.so"
    return None


class Cluster:
    def __init__(self) -> None:
        self.tag = f"vt{os.getpid() % 100000}"
        self.dir = Path(tempfile.mkdtemp(prefix="dp-cluster-"))
        self.net = f"{self.tag}net"
        self.hosts = [f"{self.tag}h{i}" for i in range(1, HOSTS + 1)]
        self.servers: dict[int, subprocess.Popen] = {}
        self.daemons: list[str] = []  # vde switch sockets, for cleanup

    # -- network
    def build_network(self) -> None:
        sh("ip", "netns", "add", self.net)
        self.nsx(self.net, "ip", "link", "set", "lo", "up")
        self.nsx(self.net, "ip", "link", "add", "br0", "type", "bridge")
        self.nsx(self.net, "ip", "link", "set", "br0", "up")
        for i, ns in enumerate(self.hosts, start=1):
            sh("ip", "netns", "add", ns)
            self.nsx(ns, "ip", "link", "set", "lo", "up")
            # host side veth, the other end in the network namespace
            sh("ip", "link", "add", f"{self.tag}e{i}", "type", "veth", "peer", "name", f"{self.tag}p{i}")
            sh("ip", "link", "set", f"{self.tag}e{i}", "netns", ns)
            sh("ip", "link", "set", f"{self.tag}p{i}", "netns", self.net)
            self.nsx(ns, "ip", "link", "set", f"{self.tag}e{i}", "name", "eth0")
            self.nsx(ns, "ip", "addr", "add", f"{ip_of(i)}/24", "dev", "eth0")
            self.nsx(ns, "ip", "link", "set", "eth0", "up")
            # delay: veth peer and tap A on a bridge of their own, tap B on
            # the shared bridge, a hub and a wire filter between the taps
            link, tap_a, tap_b = f"{self.tag}p{i}", f"ta{i}", f"tb{i}"
            self.nsx(self.net, "ip", "link", "add", f"bh{i}", "type", "bridge")
            for tap in (tap_a, tap_b):
                self.nsx(self.net, "ip", "tuntap", "add", "dev", tap, "mode", "tap")
            self.nsx(self.net, "ip", "link", "set", link, "master", f"bh{i}")
            self.nsx(self.net, "ip", "link", "set", tap_a, "master", f"bh{i}")
            self.nsx(self.net, "ip", "link", "set", tap_b, "master", "br0")
            for dev in (link, tap_a, tap_b, f"bh{i}"):
                self.nsx(self.net, "ip", "link", "set", dev, "up")
            sock = str(self.dir / f"vde{i}")
            log = self.dir / f"vde{i}.log"
            self.nsx(self.net, "sh", "-c",
                     f"vde_switch --daemon --hub --tap {tap_a} --sock {sock} "
                     f"</dev/null >{log} 2>&1")
            self.nsx(self.net, "sh", "-c",
                     f"setsid -f sh -c 'sleep infinity | wirefilter -v {sock}:tap://{tap_b} "
                     f"-d {DELAY}' </dev/null >{self.dir}/wf{i}.log 2>&1")
            self.daemons.append(sock)
        # static neighbours: no ARP traffic through the filters
        macs = {}
        for i, ns in enumerate(self.hosts, start=1):
            out = self.nsx(ns, "cat", "/sys/class/net/eth0/address").stdout.strip()
            macs[i] = out
        for i, ns in enumerate(self.hosts, start=1):
            for j in range(1, HOSTS + 1):
                if j != i:
                    self.nsx(ns, "ip", "neigh", "replace", ip_of(j), "lladdr", macs[j],
                             "dev", "eth0", "nud", "permanent")

    def nsx(self, ns: str, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return sh("ip", "netns", "exec", ns, *args, check=check)

    def connect_ms(self, src: int, dst: int) -> float:
        """One TCP connect from host src to host dst's server, in ms."""
        code = ("import socket,time; t=time.perf_counter(); "
                f"socket.create_connection(('{ip_of(dst)}', 4222), 2); "
                "print((time.perf_counter()-t)*1e3)")
        return float(self.nsx(self.hosts[src - 1], os.sys.executable, "-c", code).stdout)

    # -- certificates: one authority; every node's certificate names all
    # three addresses, since a client checks one expected name per endpoint
    def make_certificates(self) -> None:
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        sh("openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
           "-days", "2", "-subj", "/CN=vantrel-test-ca")
        alt = ",".join(f"IP:{ip_of(i)}" for i in range(1, HOSTS + 1))
        (d / "node.ext").write_text(f"subjectAltName={alt}\nextendedKeyUsage=serverAuth,clientAuth\n")
        sh("openssl", "req", *ec, "-keyout", f"{d}/node.key", "-out", f"{d}/node.csr",
           "-subj", "/CN=node")
        sh("openssl", "x509", "-req", "-in", f"{d}/node.csr", "-CA", f"{d}/ca.pem",
           "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/node.pem", "-days", "1",
           "-extfile", f"{d}/node.ext")

    # -- servers
    def config(self, i: int) -> Path:
        d = self.dir
        tls = (f'tls {{ cert_file: "{d}/node.pem", key_file: "{d}/node.key", '
               f'ca_file: "{d}/ca.pem", timeout: 3 }}')
        routes = ", ".join(f'"nats-route://{ip_of(j)}:6222"' for j in range(1, HOSTS + 1) if j != i)
        text = (f'server_name: n{i}\nlisten: "{ip_of(i)}:4222"\n{tls}\n'
                f'jetstream {{ store_dir: "{d}/store{i}" }}\n'
                f'cluster {{ name: vt, listen: "{ip_of(i)}:6222", routes: [{routes}]\n  {tls} }}\n')
        path = d / f"n{i}.conf"
        path.write_text(text)
        return path

    def start_server(self, i: int) -> None:
        log = self.dir / f"n{i}.log"
        self.servers[i] = subprocess.Popen(
            ["ip", "netns", "exec", self.hosts[i - 1], "nats-server", "-c", str(self.config(i)),
             "-l", str(log)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def wait_server(self, i: int, timeout_s: float = 15.0) -> None:
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            # probed from another host: the delayed link works too
            src = self.hosts[i % HOSTS]
            probe = self.nsx(src, os.sys.executable, "-c",
                             f"import socket; socket.create_connection(('{ip_of(i)}', 4222), 1)",
                             check=False)
            if probe.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError(f"nats-server n{i} did not start: {self.log(i)[-2000:]}")

    def wait_jetstream_ready(self, timeout_s: float = 30.0) -> None:
        """Until the meta group has a leader: a stream can be made."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if any("JetStream cluster new metadata leader" in self.log(i) or
                   "Self is new JetStream cluster metadata leader" in self.log(i)
                   for i in range(1, HOSTS + 1)):
                return
            time.sleep(0.2)
        raise RuntimeError("JetStream cluster has no leader")

    def kill_server(self, i: int) -> None:
        proc = self.servers.pop(i, None)
        if proc is None:
            return
        # the server is a child of "ip netns exec", which execs it: same pid
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def log(self, i: int) -> str:
        try:
            return (self.dir / f"n{i}.log").read_text()
        except OSError:
            return ""

    # -- partitions
    def partition(self, i: int) -> None:
        rules = self.dir / "partition.nft"
        rules.write_text("table inet vtpart {\n"
                         "  chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
                         "  chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
                         "}\n")
        self.nsx(self.hosts[i - 1], "nft", "-f", str(rules))

    def heal(self, i: int) -> None:
        self.nsx(self.hosts[i - 1], "nft", "delete", "table", "inet", "vtpart", check=False)

    # -- clients
    def endpoint(self, first: int, name: str) -> str:
        order = [first] + [j for j in range(1, HOSTS + 1) if j != first]
        return "tls://" + ",".join(f"{ip_of(j)}:4222" for j in order) + "/" + name

    def client_env(self, **extra: str) -> dict:
        env = dict(os.environ)
        env["VANTREL_TLS_CA"] = str(self.dir / "ca.pem")
        env.update(extra)
        return env

    def spawn(self, host: int, *args: str, **extra: str) -> subprocess.Popen:
        return subprocess.Popen(
            ["ip", "netns", "exec", self.hosts[host - 1], os.sys.executable,
             str(HERE / "cluster_worker.py"), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=self.client_env(**extra))

    @staticmethod
    def wait_ready(proc: subprocess.Popen, timeout_s: float = 20.0) -> None:
        deadline = time.monotonic() + timeout_s
        line = proc.stderr.readline() if time.monotonic() < deadline else ""
        if "ready" not in line:
            out, err = proc.communicate(timeout=5)
            raise RuntimeError(f"worker did not start: {line}{err}{out}")

    @staticmethod
    def result(proc: subprocess.Popen, timeout_s: float = 120.0) -> dict:
        out, err = proc.communicate(timeout=timeout_s)
        lines = [l for l in out.splitlines() if l.startswith("{")]
        if not lines:
            raise RuntimeError(f"worker printed no result: {err[-2000:]}")
        result = json.loads(lines[-1])
        if "error" in result:
            raise RuntimeError(f"worker failed: {result['error']}")
        return result

    def bring_up(self) -> None:
        """Network, certificates and every host's server, each accepting clients."""
        self.build_network()
        self.make_certificates()
        for i in range(1, HOSTS + 1):
            self.start_server(i)
        for i in range(1, HOSTS + 1):
            self.wait_server(i)

    # -- teardown: every process and namespace made here
    def destroy(self) -> None:
        for i in list(self.servers):
            self.kill_server(i)
        for ns in [self.net] + self.hosts:
            # processes left in a namespace (filters, hubs, workers)
            pids = sh("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in self.hosts + [self.net]:
            sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    c = Cluster()
    try:
        c.bring_up()
        c.wait_jetstream_ready()
        yield c
    finally:
        c.destroy()
