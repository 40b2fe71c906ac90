#!/usr/bin/env python3
"""Our VMess and Trojan inbounds against the peer servers, in one run, with
the same peer clients in front: Debian's v2ray as VMess client (AEAD,
aes-128-gcm, plain TCP) towards our VMess inbound and towards a v2ray
server; Debian's trojan as client towards our Trojan inbound and towards a
trojan server (both TLS with the same certificate).

- bulk: curl fetches the same incompressible file from a loopback web server
  through each client's SOCKS port; best of a few rounds, MB/s.
- connections per second: small requests one after another, each a new TCP
  connection through the pair, for a fixed count.

Reported: the figures and the ratios ours / peer server.

Usage: bench/inbound_peers.py <path of NorvaneCore> [megabytes] [rounds] [requests]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "core_channel"))
sys.path.insert(0, HERE)
from core_client import Core, free_port, make_cert, start_http_server, wait_port  # noqa: E402
from tuic_pair import conn_rate, fetch_rate, start_quick_server  # noqa: E402

USER = "b831381d-6324-4d53-ad4f-8cda48b30811"
PASSWORD = "bench-pw"


def spawn(work, procs, argv, config, port):
    path = os.path.join(work, "peer-%d.json" % port)
    with open(path, "w") as f:
        json.dump(config, f)
    procs.append(subprocess.Popen(argv + [path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if not wait_port(port):
        raise RuntimeError("%s never listened on %d" % (argv[0], port))


def v2ray_client(work, procs, server_port):
    socks = free_port()
    spawn(work, procs, ["v2ray", "-config"], {
        "log": {"loglevel": "none"},
        "inbounds": [{"port": socks, "listen": "127.0.0.1", "protocol": "socks"}],
        "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
            "address": "127.0.0.1", "port": server_port,
            "users": [{"id": USER, "alterId": 0, "security": "aes-128-gcm"}]}]}}],
    }, socks)
    return socks


def trojan_client(work, procs, server_port):
    socks = free_port()
    spawn(work, procs, ["trojan", "-c"], {
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": socks, "remote_addr": "127.0.0.1",
        "remote_port": server_port, "password": [PASSWORD], "log_level": 5,
        "ssl": {"verify": False, "verify_hostname": False, "sni": "bench.test"}}, socks)
    return socks


def main():
    binary = sys.argv[1]
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    requests = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    for program in ("v2ray", "trojan", "curl"):
        if not shutil.which(program):
            print("skipped: %s is not installed" % program)
            return
    work = tempfile.mkdtemp(prefix="inbound-bench-")
    core, procs = None, []
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        size = mb << 20
        with open(os.path.join(files, "big"), "wb") as f:
            f.write(os.urandom(size))
        web = start_http_server(files_dir=files)
        web_port = web.server_address[1]
        home = os.path.join(work, "home")
        os.makedirs(home)
        crt, key = make_cert(home, "bench.test")
        our_vmess, our_trojan = free_port(), free_port()
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write("mode: direct\nlog-level: warning\nlisteners:\n"
                    "  - {name: v, type: vmess, listen: 127.0.0.1, port: %d, users: [{username: u, uuid: %s}]}\n"
                    "  - {name: t, type: trojan, listen: 127.0.0.1, port: %d, users: [{username: u, password: %s}],"
                    " certificate: %s, private-key: %s}\n"
                    % (our_vmess, USER, our_trojan, PASSWORD, os.path.basename(crt), os.path.basename(key)))
        core = Core(binary, tempfile.mkdtemp(dir=work))
        core.accept()
        core.data("initTravine", json.dumps({"home-dir": home, "version": 1}))
        core.data("setupConfig", json.dumps({}))
        core.data("startListener")
        for p in (our_vmess, our_trojan):
            if not wait_port(p):
                raise RuntimeError("port %d never opened" % p)
        peer_vmess, peer_trojan = free_port(), free_port()
        spawn(work, procs, ["v2ray", "-config"], {
            "log": {"loglevel": "none"},
            "inbounds": [{"port": peer_vmess, "listen": "127.0.0.1", "protocol": "vmess",
                          "settings": {"clients": [{"id": USER, "alterId": 0}]}}],
            "outbounds": [{"protocol": "freedom"}]}, peer_vmess)
        spawn(work, procs, ["trojan", "-c"], {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": peer_trojan, "remote_addr": "127.0.0.1",
            "remote_port": web_port, "password": [PASSWORD], "log_level": 5,
            "ssl": {"cert": crt, "key": key, "alpn": ["http/1.1"]}}, peer_trojan)
        pairs = {
            ("vmess", "ours"): v2ray_client(work, procs, our_vmess),
            ("vmess", "peer"): v2ray_client(work, procs, peer_vmess),
            ("trojan", "ours"): trojan_client(work, procs, our_trojan),
            ("trojan", "peer"): trojan_client(work, procs, peer_trojan),
        }
        time.sleep(0.5)
        big = "http://127.0.0.1:%d/file/big" % web_port
        bulk = {k: fetch_rate(port, big, size, rounds) for k, port in pairs.items()}
        quick = start_quick_server()
        quick_url = "http://127.0.0.1:%d/" % quick.getsockname()[1]
        conns = {k: conn_rate(port, quick_url, requests) for k, port in pairs.items()}
        quick.close()
        web.shutdown()
        for proto, label in (("vmess", "v2ray client → VMess"), ("trojan", "trojan client → Trojan")):
            print("%-26s bulk %d MB   ours %7.1f MB/s   peer server %7.1f MB/s   ratio %.2f"
                  % (label, mb, bulk[(proto, "ours")], bulk[(proto, "peer")],
                     bulk[(proto, "ours")] / bulk[(proto, "peer")]))
            print("%-26s connections  ours %7.1f /s     peer server %7.1f /s     ratio %.2f"
                  % (label, conns[(proto, "ours")], conns[(proto, "peer")],
                     conns[(proto, "ours")] / conns[(proto, "peer")]))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        if core:
            core.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
