#!/usr/bin/env python3
"""Connections per second of short requests through a multiplexed
Shadowsocks node against the same node without multiplexing, in one run:
one NorvaneCore serves a Shadowsocks inbound (aes-128-gcm) and has a plain
node and one node per multiplexing protocol (smux, yamux, h2mux) pointing
at it; a mixed listener per node sends its traffic through that node.

Each figure: small requests one after another, each a new TCP connection
to the node (a new stream of the multiplexed session where it is on), for a
fixed count. Reported: each figure and its ratio to the plain node.

Usage: bench/mux_pair.py <path of NorvaneCore> [requests]"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, wait_port  # noqa: E402
from tuic_pair import conn_rate, start_quick_server  # noqa: E402

PROTOCOLS = ("smux", "yamux", "h2mux")


def main():
    binary = sys.argv[1]
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    work = tempfile.mkdtemp(prefix="mux-bench-")
    core = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        ss_in = free_port()
        mixed = {name: free_port() for name in ("plain",) + PROTOCOLS}
        listeners = "".join("  - {name: m-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n"
                            % (name, port, name) for name, port in mixed.items())
        node = "{name: %s, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw%s}\n"
        proxies = "  - " + node % ("plain", ss_in, "")
        proxies += "".join("  - " + node % (p, ss_in, ", smux: {enabled: true, protocol: %s}" % p) for p in PROTOCOLS)
        config = ("mode: rule\nlog-level: warning\nlisteners:\n"
                  "  - {name: sin, type: shadowsocks, listen: 127.0.0.1, port: %d, proxy: DIRECT,"
                  " cipher: aes-128-gcm, password: pw}\n%sproxies:\n%srules:\n  - MATCH,DIRECT\n"
                  % (ss_in, listeners, proxies))
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(config)
        core = Core(binary, tempfile.mkdtemp(dir=work))
        core.accept()
        core.data("initTravine", json.dumps({"home-dir": home, "version": 1}))
        core.data("setupConfig", json.dumps({}))
        core.data("startListener")
        for p in list(mixed.values()) + [ss_in]:
            if not wait_port(p):
                raise RuntimeError("port %d never opened" % p)
        time.sleep(0.5)
        quick = start_quick_server()
        url = "http://127.0.0.1:%d/" % quick.getsockname()[1]
        rates = {name: conn_rate(port, url, requests) for name, port in mixed.items()}
        quick.close()
        print("connections per second, %d requests" % requests)
        print("  plain Shadowsocks %8.1f /s" % rates["plain"])
        for p in PROTOCOLS:
            print("  %-17s %8.1f /s   ratio %.2f" % (p, rates[p], rates[p] / rates["plain"]))
    finally:
        if core:
            core.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
