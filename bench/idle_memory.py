#!/usr/bin/env python3
"""What an idle connection costs the core, against haproxy in the same run.

- silent: N clients connect to a listener and send nothing (HTTP, SOCKS,
  Shadowsocks, and Trojan behind TLS); the core's RSS growth over N, KiB.
- relayed: N clients connect through a fixed-target tunnel listener to a
  local sink that holds every connection and sends nothing, so each one is
  a client connection and an upstream connection at rest; the same through
  haproxy in TCP mode to the same sink. RSS growth over N, KiB, each.
- after: RSS once every connection of a kind has been closed, KiB above
  the start (what the allocator kept).

Reported: the figures and their ratios to haproxy's per relayed connection
(the aim for the relayed one: at most 2).

Usage: bench/idle_memory.py <path of NorvaneCore> [connections]"""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "core_channel"))
from core_client import Core, fd_count, free_port, make_cert, rss_kib, wait_for, wait_port  # noqa: E402


def rss_kib_of(pids):
    """The resident memory of all of `pids` together, KiB."""
    return sum(rss_kib(pid) for pid in pids)


class Sink:
    """Accepts and holds connections on 127.0.0.1, sending nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def drop(self):
        held, self.held = self.held, []
        for c in held:
            c.close()


def settle(pids, seconds=2.0):
    """RSS once it has stopped changing for a moment (the allocator and the
    kernel's accounting lag behind the last close)."""
    last, steady_since = rss_kib_of(pids), time.monotonic()
    until = time.monotonic() + 15
    while time.monotonic() < until:
        time.sleep(0.1)
        now = rss_kib_of(pids)
        if now != last:
            last, steady_since = now, time.monotonic()
        elif time.monotonic() - steady_since >= seconds:
            break
    return last


def measure(pids, port, n, held=None, fd_pid=None):
    """Per connection KiB at rest with n connections to port, and the KiB
    above the start once they are closed."""
    before = settle(pids)
    base_fds = fd_count(fd_pid) if fd_pid else 0
    socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(n)]
    if held is not None:
        wait_for(lambda: len(held.held) >= n, 30)
    elif fd_pid:
        wait_for(lambda: fd_count(fd_pid) >= base_fds + n, 30)
    peak = settle(pids)
    for s in socks:
        s.close()
    if held is not None:
        held.drop()
    if fd_pid:
        wait_for(lambda: fd_count(fd_pid) <= base_fds, 30)
    after = settle(pids)
    return (peak - before) / n, after - before


def start_core(binary, work, home, config):
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config)
    core = Core(binary, work).accept()
    assert core.data("initTravine", json.dumps({"home-dir": home, "version": 1})) is True
    assert core.data("setupConfig", json.dumps({})) == ""
    assert core.data("startListener") is True
    return core


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 2 * n + 200:
        print("needs %d descriptors" % (2 * n + 200))
        return 2
    work = tempfile.mkdtemp(prefix="idle-memory-")
    procs = []
    try:
        sink = Sink()
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        crt, key = make_cert(home)  # files a configuration names lie in its home
        ports = {k: free_port() for k in ("http", "socks", "ss", "trojan", "tunnel", "haproxy")}
        config = (
            "mode: rule\nlog-level: warning\nport: %d\nsocks-port: %d\n"
            "listeners:\n"
            "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw}\n"
            "  - {name: trojan-in, type: trojan, listen: 127.0.0.1, port: %d, users: [{username: u, password: pw}],"
            " certificate: %s, private-key: %s}\n"
            "  - {name: relay, type: tunnel, listen: 127.0.0.1, port: %d, network: [tcp], target: 127.0.0.1:%d}\n"
            "rules:\n  - MATCH,DIRECT\n"
            % (ports["http"], ports["socks"], ports["ss"], ports["trojan"], crt, key, ports["tunnel"], sink.port))
        cfg = os.path.join(work, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write("global\n  maxconn 8000\n"
                    "defaults\n  mode tcp\n  timeout connect 10s\n  timeout client 1h\n  timeout server 1h\n"
                    "frontend f\n  bind 127.0.0.1:%d\n  default_backend b\n"
                    "backend b\n  server s 127.0.0.1:%d\n" % (ports["haproxy"], sink.port))

        # Each kind in a process of its own, so that none reuses what an
        # earlier kind left with the allocator.
        rows = []
        for kind in ("http", "socks", "ss", "trojan", "tunnel"):
            core_work = tempfile.mkdtemp(dir=work)
            core = start_core(binary, core_work, home, config)
            if not wait_port(ports[kind]):
                raise RuntimeError("the %s listener never opened" % kind)
            pid = core.proc.pid
            if kind == "tunnel":
                per, kept = measure([pid], ports[kind], n, held=sink)
                rows.append(("relayed (tunnel)", per, kept))
            else:
                per, kept = measure([pid], ports[kind], n, fd_pid=pid)
                rows.append(("silent " + kind, per, kept))
            core.close()
        haproxy = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(haproxy)
        if not wait_port(ports["haproxy"]):
            raise RuntimeError("haproxy never listened")
        base, base_kept = measure([haproxy.pid], ports["haproxy"], n, held=sink)
        rows.append(("relayed (haproxy)", base, base_kept))
        print("%d connections each; KiB per idle connection, KiB kept after all closed, ratio to haproxy's" % n)
        for name, per, kept in rows:
            print("  %-20s %8.1f KiB  kept %7d KiB  x%.2f" % (name, per, kept, per / base if base > 0 else 0))
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
