"""Bulk throughput and CPU per MB of the QUIC nodes between two real cores
on loopback, against Trojan over TLS in the same run. A server core holds a
Trojan, a TUIC and a Hysteria2 inbound (one certificate); a client core has
one mixed port per node. Each round a sender process pushes MiB one way
through SOCKS5 on a mixed port to a sink process behind the server core
(which goes DIRECT); the rate is the sink's, from its first byte to its
last, and the CPU is both cores' (user + system, /proc) over the round.
The cores run on two processors each, the same ones for every node.
Rounds interleave the nodes; the medians are printed, with each node's
rate over Trojan's. Nothing is asserted.

Usage: quic_bulk_bench.py <path of NorvaneCore> [MiB per round] [rounds] [node,...]
(Trojan is always measured: it is the baseline.)"""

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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "core_channel"))
from core_client import Core, free_port, free_udp_port, wait_port  # noqa: E402

USER = "b831381d-6324-4d53-ad4f-8cda48b30811"
CHUNK = 1 << 20


def sink(listener, out):
    c, _ = listener.accept()
    got, first = 0, None
    while True:
        b = c.recv(CHUNK)
        if not b:
            break
        if first is None:
            first = time.monotonic()
        got += len(b)
    out.send((got, time.monotonic() - first if first else 0))


def send(port, sink_port, total):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", sink_port))
    assert s.recv(10)[1] == 0
    block = b"\x00" * CHUNK
    for _ in range(total // CHUNK):
        s.sendall(block)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    s.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(binary, home, config, cpus):
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config)
    core = Core(binary, tempfile.mkdtemp(dir=home), "unix").accept()
    os.sched_setaffinity(core.proc.pid, cpus)
    for t in os.listdir("/proc/%d/task" % core.proc.pid):
        os.sched_setaffinity(int(t), cpus)
    assert core.data("initTravine", json.dumps({"home-dir": home, "version": 1})) is True
    assert core.data("setupConfig", "{}") == "", core.messages[-5:]
    assert core.data("startListener") is True
    return core


def main():
    binary = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="quic-bulk-")
    try:
        server_home, client_home = os.path.join(work, "s"), os.path.join(work, "c")
        os.makedirs(server_home)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=bench.test", "-keyout",
                        os.path.join(server_home, "key.pem"), "-out", os.path.join(server_home, "cert.pem")],
                       check=True, capture_output=True, timeout=30)
        trojan, tuic, hy2 = free_port(), free_udp_port(), free_udp_port()
        tls = "certificate: cert.pem, private-key: key.pem"
        server = start(binary, server_home, (
            "mode: rule\nlog-level: warning\nlisteners:\n"
            "  - {name: t, type: trojan, listen: 127.0.0.1, port: %d, users: [{username: a, password: pw}], %s}\n"
            "  - {name: u, type: tuic, listen: 127.0.0.1, port: %d, users: {%s: pw}, %s}\n"
            "  - {name: h, type: hysteria2, listen: 127.0.0.1, port: %d, users: {a: pw}, %s}\n"
            "rules:\n  - MATCH,DIRECT\n" % (trojan, tls, tuic, USER, tls, hy2, tls)), {0, 1})
        nodes = {
            "trojan": "type: trojan, server: 127.0.0.1, port: %d, password: pw, sni: bench.test, skip-cert-verify: true,"
                      " udp: false" % trojan,
            "tuic-v5": "type: tuic, server: 127.0.0.1, port: %d, uuid: %s, password: pw, sni: bench.test,"
                       " skip-cert-verify: true" % (tuic, USER),
            "hysteria2": "type: hysteria2, server: 127.0.0.1, port: %d, password: pw, sni: bench.test,"
                         " skip-cert-verify: true" % hy2,
        }
        if len(sys.argv) > 4:
            keep = set(sys.argv[4].split(",")) | {"trojan"}
            nodes = {n: o for n, o in nodes.items() if n in keep}
        ports = {n: free_port() for n in nodes}
        client = start(binary, client_home, (
            "mode: rule\nlog-level: warning\nlisteners:\n"
            + "".join("  - {name: m-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n" % (n, p, n)
                      for n, p in ports.items())
            + "proxies:\n" + "".join("  - {name: %s, %s}\n" % (n, o) for n, o in nodes.items())
            + "rules:\n  - MATCH,DIRECT\n"), {2, 3})
        for p in ports.values():
            assert wait_port(p)
        # For a profiler: the two cores' process ids.
        print("cores: %d,%d" % (server.proc.pid, client.proc.pid), file=sys.stderr, flush=True)
        results = {n: [] for n in nodes}
        for _ in range(rounds):
            for n in nodes:
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                here, there = multiprocessing.Pipe()
                sk = multiprocessing.Process(target=sink, args=(listener, there))
                sk.start()
                os.sched_setaffinity(sk.pid, {4})
                cpu0 = cpu_seconds(server.proc.pid) + cpu_seconds(client.proc.pid)
                sd = multiprocessing.Process(target=send, args=(ports[n], listener.getsockname()[1], mib * CHUNK))
                sd.start()
                os.sched_setaffinity(sd.pid, {5})
                got, seconds = here.recv()
                sd.join(60)
                sk.join(60)
                cpu = cpu_seconds(server.proc.pid) + cpu_seconds(client.proc.pid) - cpu0
                listener.close()
                assert got == mib * CHUNK, (n, got)
                results[n].append((mib / seconds, cpu * 1000 / (mib * 1.048576)))
        base = statistics.median(r for r, _ in results["trojan"])
        for n, rs in results.items():
            rate = statistics.median(r for r, _ in rs)
            ms = statistics.median(c for _, c in rs)
            print("%-10s %7.1f MiB/s  %.2f x trojan  %5.2f ms CPU per MB (both cores)" % (n, rate, rate / base, ms))
        server.close()
        client.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
