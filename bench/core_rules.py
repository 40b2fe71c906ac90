#!/usr/bin/env python3
"""Connections per second through the real NorvaneCore's mixed port when
every connection walks a long rule list, against the same core with one
rule, in the same run.

Two cores run side by side, each set up over its command channel as the app
does: one with "MATCH,DIRECT" alone, one with 10,000 DOMAIN-SUFFIX rules
(to REJECT) before it. Client processes (4 by default) each open a
connection, ask for a host name that no suffix covers (the hosts table maps
it to 127.0.0.1) over SOCKS5, send a GET to nginx on loopback, read the
answer to its end and close, for a fixed time. The two cores take turns,
round after round, so that load from elsewhere on the machine falls on both.
Prints conn/s of each (median of the rounds) and their ratio, and the core's
own CPU time per connection (user and system, from /proc), which load from
elsewhere disturbs less; nothing is asserted.

Usage: bench/core_rules.py <path of NorvaneCore> [rounds] [seconds per round] [clients]"""

import json
import multiprocessing
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, wait_port  # noqa: E402

RULES = 10000
HOST = b"www.bench.other.example"


def config(mixed_port, rules):
    lines = ["mixed-port: %d" % mixed_port, "mode: rule", "log-level: warning",
             "hosts:", "  '%s': 127.0.0.1" % HOST.decode(), "rules:"]
    for i in range(rules):
        lines.append("  - DOMAIN-SUFFIX,site%d.example%d.org,REJECT" % (i, i % 97))
    lines.append("  - MATCH,DIRECT")
    return "\n".join(lines) + "\n"


def start_core(binary, work, rules):
    home = os.path.join(work, "home")
    os.makedirs(home)
    port = free_port()
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config(port, rules))
    core = Core(binary, work).accept()
    assert core.data("initTravine", json.dumps({"home-dir": home, "version": 1})) is True
    assert core.data("setupConfig", json.dumps({}), timeout=120) == ""
    assert core.data("startListener") is True
    assert wait_port(port), "the mixed port did not open"
    return core, port


def start_nginx(work):
    """nginx answering every GET with a short body; its port."""
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off;\nworker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log error;\n"
                "events { worker_connections 4096; }\n"
                "http { access_log off;\n"
                "  server { listen 127.0.0.1:%d reuseport; location / { return 200 \"ok\\n\"; } } }\n"
                % (work, work, port))
    proc = subprocess.Popen(["/usr/sbin/nginx", "-e", os.path.join(work, "error.log"), "-p", work, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_port(port), "nginx did not start"
    return proc, port


def exchange(proxy_port, target_port, request):
    """One connection: SOCKS5 by name, GET, the answer to its end. Whether
    the answer came."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return False
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(HOST)]) + HOST + struct.pack(">H", target_port))
        reply = b""
        while len(reply) < 10:
            chunk = s.recv(10 - len(reply))
            if not chunk:
                return False
            reply += chunk
        if reply[1] != 0:
            return False
        s.sendall(request)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
        return answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok\n")


def client(proxy_port, target_port, seconds, out):
    request = b"GET / HTTP/1.0\r\nHost: " + HOST + b"\r\n\r\n"
    done = failed = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            ok = exchange(proxy_port, target_port, request)
        except OSError:
            ok = False
        done += ok
        failed += not ok
    out.put((done, failed))


def cpu_seconds(pid):
    """User and system time of process `pid` so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(proxy_port, target_port, seconds, clients):
    """conn/s of `clients` processes for `seconds`, and the failures."""
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(proxy_port, target_port, seconds, out))
             for _ in range(clients)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    return sum(r[0] for r in results) / seconds, sum(r[1] for r in results)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 3
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    work = tempfile.mkdtemp(prefix="core_rules_")
    cores, nginx = [], None
    try:
        nginx, target = start_nginx(work)
        for name, rules in (("one", 0), ("many", RULES)):
            cores.append(start_core(binary, os.path.join(work, name), rules))
        pids = {port: core.proc.pid for core, port in cores}
        (_, one_port), (_, many_port) = cores
        measure(one_port, target, 1, clients)  # warm-up of both
        measure(many_port, target, 1, clients)
        rates = {one_port: [], many_port: []}
        cpu = {one_port: [], many_port: []}  # µs per connection
        failures = 0
        for r in range(rounds):
            for port in (one_port, many_port) if r % 2 == 0 else (many_port, one_port):
                before = cpu_seconds(pids[port])
                rate, failed = measure(port, target, seconds, clients)
                rates[port].append(rate)
                cpu[port].append((cpu_seconds(pids[port]) - before) * 1e6 / max(rate * seconds, 1))
                failures += failed
        print("%d client processes, %d rounds of %.1f s per core, %d failed connections"
              % (clients, rounds, seconds, failures))
        for label, port in (("one rule (MATCH)", one_port),
                            ("%d DOMAIN-SUFFIX rules before MATCH" % RULES, many_port)):
            print("%s: %.0f conn/s, %.0f µs core CPU per connection  (rounds: %s)"
                  % (label, statistics.median(rates[port]), statistics.median(cpu[port]),
                     " ".join("%.0f" % x for x in rates[port])))
        print("ratio %d rules / one rule: conn/s %.2f, core CPU per connection %.2f"
              % (RULES, statistics.median(rates[many_port]) / statistics.median(rates[one_port]),
                 statistics.median(cpu[many_port]) / statistics.median(cpu[one_port])))
    finally:
        for core, _ in cores:
            core.close()
        if nginx:
            nginx.terminate()
            nginx.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
