#!/usr/bin/env python3
"""Pair benchmark of NorvaneCore's Hysteria2 client and server against its
TUIC pair and its Shadowsocks pair (aes-128-gcm) in the same run: one core holds the inbound
and the node that points at it; a loopback web server is fetched through
the mixed port. Reports bulk throughput (one 100 MB download) and
connections per second (sequential SOCKS5 requests for a small page, in
this process), and the ratios Hysteria2 / TUIC and Hysteria2 / Shadowsocks.

Usage: bench/hysteria2_pair.py <path of NorvaneCore> [connections]"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, free_udp_port, make_cert, start_http_server, wait_port  # noqa: E402

SIZE = 100 * 1024 * 1024

PAIRS = {
    "hysteria2": ("  - {name: in, type: hysteria2, listen: 127.0.0.1, port: %(port)d, proxy: DIRECT,"
                  " users: {u: pw}, certificate: cert.pem, private-key: key.pem}\n",
                  "  - {name: p, type: hysteria2, server: 127.0.0.1, port: %(port)d, password: pw,"
                  " skip-cert-verify: true}\n"),
    "tuic": ("  - {name: in, type: tuic, listen: 127.0.0.1, port: %(port)d, proxy: DIRECT,"
             " users: {b831381d-6324-4d53-ad4f-8cda48b30811: pw}, certificate: cert.pem, private-key: key.pem}\n",
             "  - {name: p, type: tuic, server: 127.0.0.1, port: %(port)d,"
             " uuid: b831381d-6324-4d53-ad4f-8cda48b30811, password: pw, sni: localhost, skip-cert-verify: true}\n"),
    "shadowsocks": ("  - {name: in, type: shadowsocks, listen: 127.0.0.1, port: %(port)d, proxy: DIRECT,"
                    " cipher: aes-128-gcm, password: pw}\n",
                    "  - {name: p, type: ss, server: 127.0.0.1, port: %(port)d, cipher: aes-128-gcm,"
                    " password: pw}\n"),
}


def socks_get(port, web_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", web_port))
        assert s.recv(10)[1] == 0
        s.sendall(b"GET / HTTP/1.0\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        assert b"200" in data.split(b"\r\n", 1)[0]
    finally:
        s.close()


def run_pair(binary, kind, cert, key, web_port, connections):
    work = tempfile.mkdtemp(prefix="hy2_bench_")
    home = os.path.join(work, "home")
    os.mkdir(home)
    shutil.copyfile(cert, os.path.join(home, "cert.pem"))
    shutil.copyfile(key, os.path.join(home, "key.pem"))
    mixed = free_port()
    port = free_udp_port() if kind in ("hysteria2", "tuic") else free_port()
    inbound, node = PAIRS[kind]
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write("mixed-port: %d\nmode: rule\nlog-level: warning\nlisteners:\n%sproxies:\n%srules:\n  - MATCH,p\n"
                % (mixed, inbound % {"port": port}, node % {"port": port}))
    core = Core(binary, work).accept()
    try:
        core.data("initTravine", json.dumps({"home-dir": home}))
        assert core.data("setupConfig", json.dumps({}), timeout=60) == ""
        assert core.data("startListener") is True
        assert wait_port(mixed)
        socks_get(mixed, web_port)  # the first connection pays for the handshake
        t = time.perf_counter()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--socks5-hostname",
                            "127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/file/big" % web_port],
                           capture_output=True, text=True, timeout=300)
        bulk = time.perf_counter() - t
        assert int(r.stdout) == SIZE, r.stdout
        t = time.perf_counter()
        for _ in range(connections):
            socks_get(mixed, web_port)
        conns = time.perf_counter() - t
    finally:
        core.close()
        shutil.rmtree(work, ignore_errors=True)
    return SIZE / bulk / 1e6, connections / conns


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    files = tempfile.mkdtemp(prefix="hy2_bench_files_")
    with open(os.path.join(files, "big"), "wb") as f:
        f.write(os.urandom(SIZE))
    cert, key = make_cert(files, "localhost")
    web = start_http_server(files_dir=files)
    results = {kind: run_pair(binary, kind, cert, key, web.server_address[1], connections) for kind in PAIRS}
    for kind, (mbps, cps) in results.items():
        print("%-12s bulk %7.1f MB/s   %7.1f connections/s" % (kind, mbps, cps))
    hy = results["hysteria2"]
    for other in ("tuic", "shadowsocks"):
        o = results[other]
        print("ratio hysteria2 / %s: bulk %.2f, connections per second %.2f" % (other, hy[0] / o[0], hy[1] / o[1]))
    web.shutdown()
    shutil.rmtree(files, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
