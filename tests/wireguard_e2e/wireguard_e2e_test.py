"""The real NorvaneCore, driven over its command channel, with a "wireguard"
node served by Debian's wireguard-go. The test runs in a network namespace
of its own (the client side) and makes a second one for the peer, joined by
a veth pair; behind the peer's tunnel address a web server and dnsmasq
answer. curl goes through the core's mixed port, dig through a UDP tunnel
listener, both over our WireGuard outbound. Needs root.

Usage: wireguard_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import CoreTestCase, free_port, free_udp_port, wait_port  # noqa: E402
from netns_peers import PeerNamespace, in_fresh_namespace, run  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
NS = "hxwg-peer-%d" % os.getpid()
CLIENT_IP, PEER_IP = "10.204.0.1", "10.204.0.2"
TUN_PEER, TUN_OURS = "172.16.0.1", "172.16.0.2"
WG_PORT, WEB_PORT = 51820, 8080
BIG = 10 * 1024 * 1024


PEER = PeerNamespace(NS, "hxwg-c", "hxwg-p", CLIENT_IP, PEER_IP)
in_ns = PEER.cmd


def keypair():
    priv = run("wg", "genkey").stdout.strip()
    pub = run("wg", "pubkey", input=priv).stdout.strip()
    return priv, pub


class Peer:
    """wireguard-go on wg0 in the peer namespace, configured with `wg`."""

    def __init__(self, folder, priv, client_pub):
        self.folder, self.priv, self.client_pub = folder, priv, client_pub
        self.proc = None

    def start(self):
        key = os.path.join(self.folder, "peer.key")
        with open(key, "w") as f:
            f.write(self.priv + "\n")
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        self.log = open(os.path.join(self.folder, "wireguard-go.log"), "a")
        self.proc = subprocess.Popen(in_ns("wireguard-go", "-f", "wg0"), env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while subprocess.run(in_ns("ip", "link", "show", "wg0"), capture_output=True).returncode != 0:
            if time.time() > deadline:
                raise RuntimeError("wireguard-go made no wg0")
            time.sleep(0.05)
        run(*in_ns("wg", "set", "wg0", "private-key", key, "listen-port", str(WG_PORT), "peer", self.client_pub,
                   "allowed-ips", TUN_OURS + "/32"))
        run(*in_ns("ip", "addr", "add", TUN_PEER + "/24", "dev", "wg0"))
        run(*in_ns("ip", "link", "set", "wg0", "up"))

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None
            self.log.close()

    def latest_handshake(self):
        out = run(*in_ns("wg", "show", "wg0", "latest-handshakes")).stdout.split()
        return int(out[1]) if len(out) >= 2 else 0


class WireGuardTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="wireguard_e2e_")
        PEER.up()
        cls.client_priv, cls.client_pub = keypair()
        cls.peer_priv, cls.peer_pub = keypair()
        cls.peer = Peer(cls.folder, cls.peer_priv, cls.client_pub)
        cls.peer.start()
        www = os.path.join(cls.folder, "www")
        os.mkdir(www)
        cls.blob = os.urandom(BIG)
        with open(os.path.join(www, "big"), "wb") as f:
            f.write(cls.blob)
        PEER.serve_web(www, TUN_PEER, WEB_PORT)
        PEER.serve_dns(TUN_PEER, {"web.wg.test": TUN_PEER})
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        PEER.down()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start_wireguard(self, extra=""):
        self.mixed = free_port()
        self.dns_port = free_udp_port()
        config = "\n".join([
            "mixed-port: %d" % self.mixed,
            "mode: rule",
            "log-level: debug",
            "listeners:",
            "  - {name: dig-in, type: tunnel, port: %d, listen: 127.0.0.1, network: [udp], target: '%s:53'}"
            % (self.dns_port, TUN_PEER),
            "proxies:",
            "  - {name: wg, type: wireguard, server: %s, port: %d, ip: %s, private-key: '%s', public-key: '%s',"
            " udp: true, mtu: 1400%s}" % (PEER_IP, WG_PORT, TUN_OURS, self.client_priv, self.peer_pub, extra),
            "rules:",
            "  - MATCH,wg",
            "",
        ])
        core = self.start_core(BINARY, config)
        self.assertTrue(wait_port(self.mixed), "the mixed port never opened")
        return core

    def curl(self, path, timeout=60, out=None, host=TUN_PEER):
        # socks5h: the host name travels to the core unresolved.
        args = ["curl", "-s", "-S", "--noproxy", "", "-m", str(timeout), "--socks5-hostname",
                "127.0.0.1:%d" % self.mixed, "http://%s:%d/%s" % (host, WEB_PORT, path)]
        if out:
            args += ["-o", out]
        return subprocess.run(args, capture_output=True, timeout=timeout + 10)

    def fetch_big(self, timeout=60, host=TUN_PEER):
        out = os.path.join(self.dir, "big.out")
        r = self.curl("big", timeout, out, host)
        if r.returncode != 0:
            logs = "\n".join(str(m)[:300] for m in self.cores[-1].messages[-40:])
            self.fail("curl: %s\ncore log:\n%s" % (r.stderr.decode(errors="replace"), logs))
        with open(out, "rb") as f:
            got = f.read()
        self.assertEqual(len(got), BIG)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(self.blob).hexdigest())

    def test_http_dns_and_handshake_after_peer_restart(self):
        self.start_wireguard()
        # 10 MB through the tunnel, byte for byte.
        self.fetch_big()
        self.assertGreater(self.peer.latest_handshake(), 0)

        # A DNS question over UDP through the tunnel, answered by dnsmasq behind the peer.
        r = subprocess.run(["dig", "+short", "+time=5", "+tries=2", "-p", str(self.dns_port), "@127.0.0.1",
                            "web.wg.test", "A"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), TUN_PEER, r.stderr)

        # The peer restarts and forgets the session: our side notices the
        # silence and handshakes again, and traffic flows once more.
        # Dials fail meanwhile (the engine gives a dial 5 s); the silence is
        # noticed 15 s after the first unanswered packet.
        self.peer.stop()
        self.peer.start()
        self.assertEqual(self.peer.latest_handshake(), 0)
        deadline = time.time() + 60
        while self.peer.latest_handshake() == 0 and time.time() < deadline:
            self.curl("", timeout=5)
        self.assertGreater(self.peer.latest_handshake(), 0, "no new handshake within 60 s of the restart")
        self.fetch_big()

    def test_names_resolved_by_the_tunnels_own_nameserver(self):
        # Only dnsmasq behind the peer knows web.wg.test; its questions go
        # through the WireGuard outbound itself.
        self.start_wireguard(", remote-dns-resolve: true, dns: ['%s']" % TUN_PEER)
        self.fetch_big(host="web.wg.test")
        r = self.curl("", timeout=20, host="unknown.wg.test")
        self.assertNotEqual(r.returncode, 0)


def main():
    if not BINARY or not all(shutil.which(p) for p in ("curl", "dig", "wireguard-go", "wg", "dnsmasq", "ip")):
        print("skipped: needs the NorvaneCore binary, curl, dig, dnsmasq and wireguard-go with wg "
              "(Debian packages wireguard-go, wireguard-tools, dnsmasq-base, dnsutils)")
        return 0
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun: the peer runs in a network namespace the test makes")
        return 0
    # Everything runs in a fresh network namespace, so the veth pair and its
    # addresses never touch the machine's own network.
    code = in_fresh_namespace("HX_WG_E2E_NS", __file__, BINARY)
    if code is not None:
        return code
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
