#!/usr/bin/env python3
"""Bulk download through the Shadowsocks plug-ins: the real NorvaneCore
against Debian's client of the same plug-in, one run, same servers.

- kcptun: kcptun-server in front of ss-server; ours (the kcptun plug-in)
  against kcptun-client with ss-local over it.
- v2ray-plugin: ss-v2ray-plugin server in front of ss-server; ours against
  ss-local with ss-v2ray-plugin as its plug-in.

Each client fetches the same incompressible file from a loopback web server
through its local proxy port; the best of a few rounds counts. Reported:
MB/s of each and the ratio ours / peer, and the CPU time each client's
processes spent per 100 MB (the core; the peer's ss-local with its plug-in
or kcptun-client) with the ratio peer / ours. Both clients share the same
servers, whose own CPU time bounds the rate on loopback: where a server
process is busy all the time, the CPU ratio shows what the rate cannot.

Usage: bench/ss_plugins.py <path of NorvaneCore> [megabytes] [rounds]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "core_channel"))
from core_client import Core, free_port, free_udp_port, start_http_server, wait_port  # noqa: E402

SECRET = "bench-ss-secret"
KCP_KEY = "bench-kcp-key"


def cpu_seconds(pids):
    """User and system time of the processes and of their children."""
    total = 0.0
    todo = list(pids)
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            continue
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def fetch_rate(proxy_args, url, size, rounds, client_pids):
    """Best MB/s of the rounds, and the clients' CPU seconds per 100 MB in
    the least costly round."""
    best, cpu = 0.0, None
    for _ in range(rounds):
        before = cpu_seconds(client_pids)
        start = time.monotonic()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--noproxy", "", "-m", "120"]
                           + proxy_args + [url], capture_output=True, timeout=150)
        took = time.monotonic() - start
        used = (cpu_seconds(client_pids) - before) * 100e6 / size
        if r.returncode != 0 or int(float(r.stdout or b"0")) != size:
            raise RuntimeError("download failed: %r %r" % (r.stdout, r.stderr))
        best = max(best, size / took / 1e6)
        cpu = used if cpu is None else min(cpu, used)
    return best, cpu


def main():
    binary = sys.argv[1]
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="ss-plugins-bench-")
    procs = []
    try:
        files = os.path.join(work, "files")
        os.makedirs(files)
        size = mb << 20
        with open(os.path.join(files, "big"), "wb") as f:
            f.write(os.urandom(size))
        web = start_http_server(files_dir=files)
        url = "http://127.0.0.1:%d/file/big" % web.server_address[1]

        def spawn(args):
            procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            return procs[-1]

        ss_port = free_port()
        spawn(["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", SECRET, "-m", "aes-128-gcm"])
        wait_port(ss_port)

        def ours(proxy_line):
            home = tempfile.mkdtemp(dir=work)
            core = Core(binary, home)
            core.accept()
            port = free_port()
            with open(os.path.join(home, "config.yaml"), "w") as f:
                f.write("mixed-port: %d\nmode: rule\nlog-level: warning\nproxies:\n  - %s\nrules:\n  - MATCH,p\n"
                        % (port, proxy_line))
            core.data("initTravine", json.dumps({"home-dir": home, "version": 1}))
            core.data("setupConfig", json.dumps({}))
            core.data("startListener")
            wait_port(port)
            try:
                return fetch_rate(["-x", "http://127.0.0.1:%d" % port], url, size, rounds, [core.proc.pid])
            finally:
                core.close()

        def ss_local(server_port, extra, helpers=()):
            port = free_port()
            local = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(port), "-k", SECRET,
                   "-m", "aes-128-gcm", "-b", "127.0.0.1"] + extra)
            wait_port(port)
            return fetch_rate(["--socks5", "127.0.0.1:%d" % port], url, size, rounds,
                              [local.pid] + [h.pid for h in helpers])

        results = []
        # kcptun
        kcp_port = free_udp_port()
        spawn(["kcptun-server", "-l", "127.0.0.1:%d" % kcp_port, "-t", "127.0.0.1:%d" % ss_port, "--key", KCP_KEY,
               "--quiet"])
        time.sleep(0.3)
        kcp_local = free_port()
        kcp_client = spawn(["kcptun-client", "-l", "127.0.0.1:%d" % kcp_local, "-r", "127.0.0.1:%d" % kcp_port,
                            "--key", KCP_KEY, "--quiet"])
        wait_port(kcp_local)
        peer = ss_local(kcp_local, [], [kcp_client])
        mine = ours("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: %s, "
                    "plugin: kcptun, plugin-opts: {key: %s}}" % (kcp_port, SECRET, KCP_KEY))
        results.append(("kcptun (aes, fast, compressed)", mine, peer))
        # v2ray-plugin
        ws_port = free_port()
        spawn(["ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort", str(ws_port), "-remoteAddr",
               "127.0.0.1", "-remotePort", str(ss_port), "-host", "cdn.bench.test", "-path", "/ws",
               "-loglevel", "none"])
        wait_port(ws_port)
        peer = ss_local(ws_port, ["--plugin", "ss-v2ray-plugin", "--plugin-opts", "host=cdn.bench.test;path=/ws"])
        mine = ours("{name: p, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: %s, "
                    "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: cdn.bench.test, path: /ws}}"
                    % (ws_port, SECRET))
        results.append(("v2ray-plugin (websocket, mux)", mine, peer))
        web.shutdown()
        for name, (mine, mine_cpu), (peer, peer_cpu) in results:
            print("%-32s ours %7.1f MB/s   peer client %7.1f MB/s   ratio %.2f" % (name, mine, peer, mine / peer))
            print("%-32s client CPU per 100 MB: ours %5.2f s   peer %5.2f s   ratio peer/ours %.2f"
                  % ("", mine_cpu, peer_cpu, peer_cpu / mine_cpu))
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
