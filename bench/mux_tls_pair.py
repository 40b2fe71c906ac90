#!/usr/bin/env python3
"""Bulk download through a TLS node with smux against the same node without
it, in one run: one NorvaneCore serves a Trojan and a VMess inbound, both
with TLS, and has per inbound a node without multiplexing and one with
smux pointing at it; a mixed listener per node sends its traffic there.

A session's small frames (headers, window updates) over TLS used to wait
for the peer's delayed acknowledgement once per window, which the plain
node never meets: the ratio shows it.

Each figure: the best of `rounds` downloads of one file of `mb` MiB from a
loopback web server. Reported: each figure and the smux node's ratio to the
plain node of the same inbound.

Usage: bench/mux_tls_pair.py <path of NorvaneCore> [mb] [rounds]"""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, make_cert, start_http_server, wait_port  # noqa: E402
from tuic_pair import fetch_rate  # noqa: E402

USER = "b831381d-6324-4d53-ad4f-8cda48b30811"
# Per inbound kind: the listener entry and the node entry (port to fill in).
KINDS = {
    "Trojan": ("{name: in-t, type: trojan, listen: 127.0.0.1, port: %d, users: [{username: a, password: pw}],"
               " certificate: c.crt, private-key: c.key}",
               "type: trojan, server: 127.0.0.1, port: %d, password: pw, sni: c, skip-cert-verify: true"),
    "VMess": ("{name: in-v, type: vmess, listen: 127.0.0.1, port: %d, users: [{username: u, uuid: " + USER + "}],"
              " certificate: c.crt, private-key: c.key}",
              "type: vmess, server: 127.0.0.1, port: %d, uuid: " + USER + ", alterId: 0, cipher: auto, tls: true,"
              " servername: c, skip-cert-verify: true"),
}


def main():
    binary = sys.argv[1]
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="mux-tls-bench-")
    core = None
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        size = mb << 20
        with open(os.path.join(files, "big"), "wb") as f:
            f.write(os.urandom(size))
        web = start_http_server(files_dir=files)
        url = "http://127.0.0.1:%d/file/big" % web.server_address[1]
        home = os.path.join(work, "home")
        os.makedirs(home)
        crt, key = make_cert(home, "c")
        inbound = {kind: free_port() for kind in KINDS}
        mixed = {(kind, smux): free_port() for kind in KINDS for smux in (False, True)}
        listeners = "".join("  - " + KINDS[kind][0] % port + "\n" for kind, port in inbound.items())
        proxies = ""
        for (kind, smux), port in mixed.items():
            name = "%s-%s" % (kind, "smux" if smux else "plain")
            listeners += "  - {name: m-%s, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n" % (name, port, name)
            extra = ", smux: {enabled: true, protocol: smux}" if smux else ""
            proxies += "  - {name: %s, %s%s}\n" % (name, KINDS[kind][1] % inbound[kind], extra)
        config = ("mode: rule\nlog-level: warning\nlisteners:\n%sproxies:\n%srules:\n  - MATCH,DIRECT\n"
                  % (listeners, proxies))
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(config)
        core = Core(binary, tempfile.mkdtemp(dir=work))
        core.accept()
        core.data("initTravine", json.dumps({"home-dir": home, "version": 1}))
        core.data("setupConfig", json.dumps({}))
        core.data("startListener")
        for p in list(mixed.values()) + list(inbound.values()):
            if not wait_port(p):
                raise RuntimeError("port %d never opened" % p)
        time.sleep(0.5)
        rates = {k: fetch_rate(port, url, size, rounds) for k, port in mixed.items()}
        web.shutdown()
        print("bulk %d MiB, best of %d" % (mb, rounds))
        for kind in KINDS:
            plain, smux = rates[(kind, False)], rates[(kind, True)]
            print("  %-6s TLS  plain %7.1f MB/s   smux %7.1f MB/s   ratio %.2f" % (kind, plain, smux, smux / plain))
    finally:
        if core:
            core.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
