"""The real NorvaneCore, driven over its command channel, with its TUN
inbound on (auto-route, DNS hijack) and every connection DIRECT. The test
runs in a network namespace of its own (the client side) and makes a second
one for the servers, joined by a veth pair: a web server with a 10 MiB file
and dnsmasq. curl and dig from the client namespace enter the TUN, and the
core's own connections leave by the veth. One table runs it for each stack.
Needs root and /dev/net/tun.

Usage: tun_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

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
from core_client import CoreTestCase  # noqa: E402
from netns_peers import PeerNamespace, in_fresh_namespace, run  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
NS = "hxtun-srv-%d" % os.getpid()
CLIENT_IP, SERVER_IP = "10.205.0.1", "10.205.0.2"
TUN_ADDRESS = "198.18.0.1/30"
WEB_PORT = 8080
BIG = 10 * 1024 * 1024
STACKS = ("system", "mixed", "gvisor")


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
        time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.peer.down()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start_tun(self, stack):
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

for _stack in STACKS:
    setattr(TunTest, "test_curl_and_dig_through_%s" % _stack, lambda self, s=_stack: self.check_stack(s))


def main():
    if not BINARY or not all(shutil.which(p) for p in ("curl", "dig", "dnsmasq", "ip")):
        print("skipped: needs the NorvaneCore binary, curl, dig and dnsmasq "
              "(Debian packages curl, dnsutils, dnsmasq-base, iproute2)")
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
