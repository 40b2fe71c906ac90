#!/usr/bin/env python3
"""Start-up benchmark of NorvaneCore: the time from process start to the first
successful request proxied through the mixed port, after initTravine,
setupConfig (a configuration of 1,000 HTTP, SOCKS5 and Shadowsocks proxies on
loopback, all members of one select group) and startListener. The baseline,
measured in the same run, is the same curl request sent directly.

Usage: bench/core_startup.py <path of NorvaneCore> [rounds]"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, start_http_server  # noqa: E402

PROXIES = 1000


def config(mixed_port):
    lines = ["mixed-port: %d" % mixed_port, "mode: rule", "log-level: warning", "proxies:"]
    names = []
    for i in range(PROXIES):
        name = "p%04d" % i
        names.append(name)
        port = 20000 + i
        kind = i % 3
        if kind == 0:
            lines.append("  - {name: %s, type: http, server: 127.0.0.1, port: %d}" % (name, port))
        elif kind == 1:
            lines.append("  - {name: %s, type: socks5, server: 127.0.0.1, port: %d}" % (name, port))
        else:
            lines.append("  - {name: %s, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, "
                         "password: bench-%d}" % (name, port, i))
    lines.append("proxy-groups:")
    lines.append("  - {name: all, type: select, proxies: [DIRECT, %s]}" % ", ".join(names))
    lines.append("rules:")
    lines.append("  - MATCH,all")
    return "\n".join(lines) + "\n"


def curl(url, proxy=None):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"]
    if proxy:
        cmd += ["-x", proxy]
    return subprocess.run(cmd + [url], capture_output=True, text=True).stdout == "200"


def one_round(binary, url):
    work = tempfile.mkdtemp(prefix="core_startup_")
    home = os.path.join(work, "home")
    os.mkdir(home)
    port = free_port()
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config(port))
    start = time.perf_counter()
    core = Core(binary, work).accept()
    try:
        core.data("initTravine", json.dumps({"home-dir": home}))
        assert core.data("setupConfig", json.dumps({}), timeout=120) == ""
        setup_done = time.perf_counter()
        assert core.data("startListener") is True
        while not curl(url, "http://127.0.0.1:%d" % port):
            time.sleep(0.001)
        first = time.perf_counter()
    finally:
        core.close()
        shutil.rmtree(work, ignore_errors=True)
    return first - start, setup_done - start


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = start_http_server()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    direct = []
    for _ in range(rounds):
        t = time.perf_counter()
        assert curl(url)
        direct.append(time.perf_counter() - t)
    results = [one_round(binary, url) for _ in range(rounds)]
    first = statistics.median(r[0] for r in results)
    setup = statistics.median(r[1] for r in results)
    base = statistics.median(direct)
    print("proxies in the configuration: %d" % PROXIES)
    print("start to setupConfig reply (median of %d): %.1f ms" % (rounds, setup * 1000))
    print("start to first proxied request (median of %d): %.1f ms" % (rounds, first * 1000))
    print("baseline, the same curl direct (median): %.1f ms" % (base * 1000))
    print("ratio first proxied request / direct curl: %.1f" % (first / base))
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
