#!/usr/bin/env python3
"""The TUIC pair against the Shadowsocks pair, both ours, in one run: one
NorvaneCore serves a TUIC inbound and a Shadowsocks inbound (aes-128-gcm)
and has a node for each pointing at it; a mixed listener per node sends its
traffic through that node.

- bulk: curl fetches the same incompressible file from a loopback web server
  through each pair; best of a few rounds, MB/s.
- connections per second: small requests one after another, each a new TCP
  connection through the pair (a new stream of the pooled QUIC connection on
  the TUIC side), for a fixed count.

Reported: the figures of each and the ratios TUIC / Shadowsocks.

Usage: bench/tuic_pair.py <path of NorvaneCore> [megabytes] [rounds] [requests]"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, free_udp_port, make_cert, start_http_server, wait_port  # noqa: E402

USER = "b831381d-6324-4d53-ad4f-8cda48b30811"


def fetch_rate(port, url, size, rounds):
    best = 0.0
    for _ in range(rounds):
        start = time.monotonic()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--noproxy", "", "-m", "300",
                            "--socks5-hostname", "127.0.0.1:%d" % port, url], capture_output=True, timeout=330)
        took = time.monotonic() - start
        if r.returncode != 0 or int(float(r.stdout or b"0")) != size:
            raise RuntimeError("download failed: %r %r" % (r.stdout, r.stderr))
        best = max(best, size / took / 1e6)
    return best


def start_quick_server():
    """A loopback HTTP/1.0 responder that answers each connection at once
    (the test web server's own answer time would bound the count)."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(512)

    def serve(c):
        with c:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = c.recv(4096)
                if not chunk:
                    return
                data += chunk
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


def conn_rate(port, url, count):
    # One curl process asks for the same URL `count` times; with
    # --no-keepalive each is a new connection through the proxy.
    start = time.monotonic()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--no-keepalive", "--noproxy", "", "-m", "300",
                        "--socks5-hostname", "127.0.0.1:%d" % port] + [url] * count, capture_output=True,
                       timeout=330)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("requests failed: %r" % r.stderr)
    return count / took


def main():
    binary = sys.argv[1]
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    requests = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    work = tempfile.mkdtemp(prefix="tuic-bench-")
    core = None
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        size = mb << 20
        with open(os.path.join(files, "big"), "wb") as f:
            f.write(os.urandom(size))
        web = start_http_server(files_dir=files)
        base = "http://127.0.0.1:%d/file/" % web.server_address[1]
        home = os.path.join(work, "home")
        os.makedirs(home)
        crt, key = make_cert(home, "tuic.bench")
        tuic_in, ss_in = free_udp_port(), free_port()
        m_tuic, m_ss = free_port(), free_port()
        config = (
            "mode: rule\nlog-level: warning\n"
            "listeners:\n"
            "  - {name: tin, type: tuic, listen: 127.0.0.1, port: %d, proxy: DIRECT, users: {%s: pw},\n"
            "     certificate: %s, private-key: %s}\n"
            "  - {name: sin, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT, cipher: aes-128-gcm,"
            " password: pw}\n"
            "  - {name: mt, type: mixed, listen: 127.0.0.1, port: %d, proxy: t}\n"
            "  - {name: ms, type: mixed, listen: 127.0.0.1, port: %d, proxy: s}\n"
            "proxies:\n"
            "  - {name: t, type: tuic, server: 127.0.0.1, port: %d, uuid: %s, password: pw, sni: tuic.bench,"
            " skip-cert-verify: true}\n"
            "  - {name: s, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw}\n"
            "rules:\n  - MATCH,DIRECT\n" % (tuic_in, USER, os.path.basename(crt), os.path.basename(key), ss_in,
                                            m_tuic, m_ss, tuic_in, USER, ss_in))
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(config)
        core = Core(binary, tempfile.mkdtemp(dir=work))
        core.accept()
        core.data("initTravine", json.dumps({"home-dir": home, "version": 1}))
        core.data("setupConfig", json.dumps({}))
        core.data("startListener")
        for p in (m_tuic, m_ss, ss_in):
            if not wait_port(p):
                raise RuntimeError("port %d never opened" % p)
        time.sleep(0.5)
        bulk = {name: fetch_rate(port, base + "big", size, rounds) for name, port in (("tuic", m_tuic), ("ss", m_ss))}
        quick = start_quick_server()
        quick_url = "http://127.0.0.1:%d/" % quick.getsockname()[1]
        conns = {name: conn_rate(port, quick_url, requests) for name, port in (("tuic", m_tuic), ("ss", m_ss))}
        quick.close()
        web.shutdown()
        print("bulk %d MB      TUIC %7.1f MB/s   Shadowsocks %7.1f MB/s   ratio %.2f"
              % (mb, bulk["tuic"], bulk["ss"], bulk["tuic"] / bulk["ss"]))
        print("connections    TUIC %7.1f /s     Shadowsocks %7.1f /s     ratio %.2f"
              % (conns["tuic"], conns["ss"], conns["tuic"] / conns["ss"]))
    finally:
        if core:
            core.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
