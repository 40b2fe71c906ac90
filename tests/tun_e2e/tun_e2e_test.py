"""The real NorvaneCore, driven over its command channel, with its TUN
inbound on (auto-route, DNS hijack) and every connection DIRECT. The test
runs in a network namespace of its own (the client side) and makes a second
one for the servers, joined by a veth pair: a web server with a 10 MiB file
and dnsmasq. curl and dig from the client namespace enter the TUN, and the
core's own connections leave by the veth. One table runs it for each stack.
Needs root and /dev/net/tun.

Usage: tun_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import CoreTestCase  # noqa: E402
from netns_peers import PeerNamespace, in_fresh_namespace, run  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
NS = "hxtun-srv-%d" % os.getpid()
CLIENT_IP, SERVER_IP = "10.205.0.1", "10.205.0.2"
TUN_ADDRESS = "198.18.0.1/30"
WEB_PORT = 8080
BIG = 10 * 1024 * 1024
STACKS = ("system", "mixed", "gvisor")
# UDP servers (Debian's socat) that answer each datagram with the address
# and port they saw it come from.
WHO_PORTS = (7010, 7011)


class TunTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tun_e2e_")
        cls.peer = PeerNamespace(NS, "hxtun-c", "hxtun-s", CLIENT_IP, SERVER_IP)
        cls.peer.up()
        run("ip", "route", "add", "default", "via", SERVER_IP)
        www = os.path.join(cls.folder, "www")
        os.mkdir(www)
        cls.blob = os.urandom(BIG)
        with open(os.path.join(www, "big"), "wb") as f:
            f.write(cls.blob)
        cls.peer.serve_web(www, SERVER_IP, WEB_PORT)
        cls.peer.serve_dns(SERVER_IP, {"web.tun.test": SERVER_IP})
        for port in WHO_PORTS:
            # SO_REUSEPORT lets the test send from the server's own port too;
            # socat reads ':' in an address as its own separator.
            cls.peer.procs.append(subprocess.Popen(
                cls.peer.cmd("socat", "UDP4-RECVFROM:%d,bind=%s,fork,so-reuseport" % (port, SERVER_IP),
                             "SYSTEM:echo -n $SOCAT_PEERADDR $SOCAT_PEERPORT"),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.peer.down()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start_tun(self, stack, extra=()):
        config = "\n".join([
            "mode: rule",
            "log-level: info",
            "ipv6: false",
            "dns:",
            "  enable: true",
            "  nameserver: [%s]" % SERVER_IP,
            "tun:",
            "  enable: true",
            "  stack: %s" % stack,
            "  auto-route: true",
            "  auto-detect-interface: true",
            "  dns-hijack: [any:53]",
            "  inet4-address: [%s]" % TUN_ADDRESS,
        ] + ["  %s" % line for line in extra] + [
            "rules:",
            "  - MATCH,DIRECT",
            "",
        ])
        core = self.start_core(BINARY, config)
        listening = core.wait_message(lambda m: "Tun adapter listening at" in str(m), 10)
        self.assertIsNotNone(listening, "the TUN never started")
        self.assertIn("ip stack: %s" % {"system": "System", "mixed": "Mixed", "gvisor": "gVisor"}[stack],
                      str(listening))
        return core

    def dig(self, *args):
        # A server address nobody has: only the hijack answers.
        return subprocess.run(["dig", "@10.205.0.77", "+short", "+time=3", "+tries=2"] + list(args) +
                              ["web.tun.test", "A"], capture_output=True, text=True, timeout=30)

    def check_stack(self, stack):
        core = self.start_tun(stack)
        for transport in ("+notcp", "+tcp"):
            r = self.dig(transport)
            self.assertEqual(r.stdout.strip(), SERVER_IP, "%s %s" % (transport, r.stderr))

        out = os.path.join(self.dir, "big.out")
        r = subprocess.run(["curl", "-sS", "--noproxy", "*", "-m", "60", "-o", out,
                            "http://%s:%d/big" % (SERVER_IP, WEB_PORT)], capture_output=True, timeout=70)
        if r.returncode != 0:
            logs = "\n".join(str(m)[:300] for m in core.messages[-40:])
            self.fail("curl: %s\ncore log:\n%s" % (r.stderr.decode(errors="replace"), logs))
        with open(out, "rb") as f:
            got = f.read()
        self.assertEqual(len(got), BIG)
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(self.blob).hexdigest())
        # The download went through the core: it came in from the TUN's
        # address as a TUN connection.
        def download(m):
            meta = m.get("data", {}).get("metadata", {}) if m.get("type") == "request" else {}
            return meta.get("destinationIP") == SERVER_IP and str(meta.get("destinationPort")) == str(WEB_PORT)
        request = core.wait_message(download, 5)
        self.assertIsNotNone(request, "the core never saw the download")
        self.assertEqual(request["data"]["metadata"]["type"], "Tun")
        self.assertEqual(request["data"]["metadata"]["sourceIP"], TUN_ADDRESS.split("/")[0])

    def ask(self, sock, port):
        """The first datagram `sock` gets after asking the server at `port`
        who it is: (payload, source), or None."""
        sock.sendto(b"who", (SERVER_IP, port))
        try:
            data, source = sock.recvfrom(256)
        except socket.timeout:
            return None
        return data.decode(), source

    def seen_from(self, sock, port):
        """The address and port the server at `port` sees `sock`'s datagrams
        come from, asked again if an answer is lost."""
        for _ in range(4):
            got = self.ask(sock, port)
            if got and got[1] == (SERVER_IP, port):
                return got[0].replace(" ", ":")
        self.fail("no answer from the UDP server at port %d" % port)

    def send_from_server(self, port, to, message):
        subprocess.run(self.peer.cmd("sh", "-c", "echo -n %s | socat - UDP4-SENDTO:%s,bind=%s:%d,so-reuseport"
                                     % (message, to, SERVER_IP, port)), check=True, timeout=10)

    def client_socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(2)
        self.addCleanup(sock.close)
        return sock

    def check_mapping(self, stack, independent):
        """With endpoint-independent NAT one client port keeps one mapping
        for both servers and takes a stranger's datagram; without it each
        server sees a mapping of its own and the stranger gets nowhere."""
        self.start_tun(stack, ["endpoint-independent-nat: %s" % ("true" if independent else "false")])
        sock = self.client_socket()
        first, second = (self.seen_from(sock, p) for p in WHO_PORTS)
        self.assertEqual(first == second, independent, (first, second))
        self.send_from_server(7012, first, "stranger")
        got = self.ask(sock, WHO_PORTS[0])
        if independent:
            self.assertEqual(got, ("stranger", (SERVER_IP, 7012)))
        else:
            # Had the stranger's datagram come through, it would be read
            # before this answer.
            self.assertEqual(got, (first.replace(":", " "), (SERVER_IP, WHO_PORTS[0])))

    def test_udp_flow_ends_after_its_udp_timeout(self):
        """udp-timeout 2: the flow is gone within seconds (the engine's own
        UDP timeout is a minute), and a late datagram from the server no
        longer reaches the client."""
        core = self.start_tun("system", ["udp-timeout: 2"])
        sock = self.client_socket()
        seen = self.seen_from(sock, WHO_PORTS[0])

        def flows():
            conns = json.loads(core.data("getConnections"))["connections"] or []
            return [c for c in conns if str(c.get("metadata", {}).get("destinationPort")) == str(WHO_PORTS[0])]
        deadline = time.monotonic() + 15
        while flows() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(flows(), [], "the UDP flow outlived its udp-timeout")
        self.send_from_server(WHO_PORTS[0], seen, "late")
        got = self.ask(sock, WHO_PORTS[0])
        self.assertIsNotNone(got)
        self.assertNotEqual(got[0], "late")
        self.assertEqual(got[1], (SERVER_IP, WHO_PORTS[0]))


for _stack in STACKS:
    setattr(TunTest, "test_curl_and_dig_through_%s" % _stack, lambda self, s=_stack: self.check_stack(s))
for _stack in ("system", "gvisor"):
    for _independent in (False, True):
        setattr(TunTest, "test_%s_udp_mapping_through_%s" % ("independent" if _independent else "dependent", _stack),
                lambda self, s=_stack, i=_independent: self.check_mapping(s, i))


def main():
    if not BINARY or not all(shutil.which(p) for p in ("curl", "dig", "dnsmasq", "ip", "socat")):
        print("skipped: needs the NorvaneCore binary, curl, dig, dnsmasq and socat "
              "(Debian packages curl, dnsutils, dnsmasq-base, iproute2, socat)")
        return 0
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun: the test makes a TUN device and network namespaces")
        return 0
    # Everything runs in a fresh network namespace, so the TUN, its routes
    # and the veth pair never touch the machine's own network.
    code = in_fresh_namespace("HX_TUN_E2E_NS", __file__, BINARY)
    if code is not None:
        return code
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
