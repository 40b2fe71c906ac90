"""The real NorvaneCore with a "dhcp://<interface>" nameserver, run in a
network namespace of this test whose interface is one end of a veth pair;
the other end, in a second namespace, has dnsmasq as the DHCP server (its
option 6 names the DNS servers) and two dnsmasq DNS servers. dig asks the
core's DNS server; the answers come from the servers the DHCP offer named,
and a new lease (new servers, the interface's address changed) is followed.
A forged server answers a discover with offers for another transaction and
another hardware address first: they are ignored. Needs root; skips
otherwise.

Usage: dhcp_netns_test.py <path of NorvaneCore> [unittest arguments]"""

import ctypes
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core_channel"))
from core_client import Core  # noqa: E402

BINARY = None
CLONE_NEWNET = 0x40000000
TAG = "nvd%d" % (os.getpid() % 100000)
SRV, CLI = TAG + "s", TAG + "c"
SRV_IF, CLI_IF = TAG + "S", TAG + "C"


def find(name):
    return shutil.which(name) or next((p for p in ("/usr/sbin/" + name, "/sbin/" + name) if os.path.exists(p)), None)


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


def enter(ns):
    """Moves the calling thread (or a child before exec) into namespace ns."""
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def dig(port, name):
    r = subprocess.run(["ip", "netns", "exec", CLI, "dig", "@127.0.0.1", "-p", str(port), "+tries=1", "+time=8",
                        name, "A"], capture_output=True, text=True, timeout=20)
    status = next((l.split("status:")[1].split(",")[0].strip() for l in r.stdout.splitlines() if "status:" in l), "")
    answers = []
    section = False
    for line in r.stdout.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = True
        elif line.startswith(";;") or not line.strip():
            section = False
        elif section:
            answers.append(line.split()[-1])
    return status, answers


class ForgedDhcp:
    """A DHCP server of this test in the server namespace: for every discover
    it sends an offer for another transaction, one for another hardware
    address (both naming `decoy`), then the right one naming `dns`."""

    def __init__(self, dns, decoy):
        self.dns, self.decoy = dns, decoy
        self.ready = threading.Event()
        self.sock = None
        threading.Thread(target=self._run, daemon=True).start()
        self.ready.wait(5)

    def _run(self):
        enter(SRV)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, SRV_IF.encode())
        self.sock.bind(("0.0.0.0", 67))
        self.ready.set()
        while True:
            try:
                data, _ = self.sock.recvfrom(2048)
            except OSError:
                return
            if len(data) < 240 or data[0] != 1:
                continue
            xid, chaddr = data[4:8], data[28:44]
            other_xid = struct.pack("!I", (struct.unpack("!I", xid)[0] + 1) & 0xFFFFFFFF)
            other_mac = bytes([chaddr[0] ^ 0xFF]) + chaddr[1:]
            try:
                for x, mac, server in ((other_xid, chaddr, self.decoy), (xid, other_mac, self.decoy),
                                       (xid, chaddr, self.dns)):
                    self.sock.sendto(self._offer(x, mac, server), ("255.255.255.255", 68))
            except OSError:
                return

    @staticmethod
    def _offer(xid, chaddr, server):
        head = struct.pack("!BBBB", 2, 1, 6, 0) + xid + b"\x00\x00\x80\x00" + b"\x00" * 4
        head += socket.inet_aton("10.231.0.120") + socket.inet_aton("10.231.0.1") + b"\x00" * 4 + chaddr
        head += b"\x00" * 192 + bytes([99, 130, 83, 99])
        return head + bytes([53, 1, 2, 54, 4]) + socket.inet_aton("10.231.0.1") + bytes([6, 4]) + \
            socket.inet_aton(server) + bytes([255])

    def close(self):
        if self.sock:
            self.sock.close()


class DhcpNameservers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make network namespaces and bind port 68")
        for tool in ("ip", "dig", "dnsmasq"):
            if not find(tool):
                raise unittest.SkipTest("%s is not installed" % tool)
        try:
            run("ip", "netns", "add", SRV)
            run("ip", "netns", "add", CLI)
        except subprocess.CalledProcessError as e:
            cls.tearDownClass()
            raise unittest.SkipTest("cannot make network namespaces: %s" % e.stderr.decode(errors="replace"))
        run("ip", "link", "add", SRV_IF, "netns", SRV, "type", "veth", "peer", "name", CLI_IF, "netns", CLI)
        for ns in (SRV, CLI):
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", SRV, "addr", "add", "10.231.0.1/24", "dev", SRV_IF)
        run("ip", "-n", SRV, "addr", "add", "10.231.0.2/24", "dev", SRV_IF)
        run("ip", "-n", SRV, "link", "set", SRV_IF, "up")
        run("ip", "-n", CLI, "addr", "add", "10.231.0.10/24", "dev", CLI_IF)
        run("ip", "-n", CLI, "link", "set", CLI_IF, "up")
        # Removing the first address of a subnet keeps the second one.
        run("ip", "netns", "exec", CLI, "sysctl", "-qw", "net.ipv4.conf.%s.promote_secondaries=1" % CLI_IF)
        cls.dir = tempfile.mkdtemp(prefix="dhcp_netns_")
        # Two DNS servers, each answering the test name with its own address.
        cls.dns = [cls.dnsmasq("dns1", "--port=53", "--listen-address=10.231.0.1", "--address=/dhcp.test/192.0.2.71"),
                   cls.dnsmasq("dns2", "--port=53", "--listen-address=10.231.0.2", "--address=/dhcp.test/192.0.2.72")]

    @classmethod
    def dnsmasq(cls, name, *args):
        with open(os.path.join(cls.dir, name + ".log"), "wb") as log:
            return subprocess.Popen(["ip", "netns", "exec", SRV, find("dnsmasq"), "-k", "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--bind-interfaces", "--user=root",
                                     "--log-facility=-", "--pid-file=" + os.path.join(cls.dir, name + ".pid"), *args],
                                    stdout=log, stderr=log)

    @classmethod
    def stop(cls, proc):
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "dns", []):
            cls.stop(p)
        for ns in (SRV, CLI):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(getattr(cls, "dir", ""), ignore_errors=True)

    def dhcp_server(self, servers):
        """dnsmasq as the DHCP server only, its option 6 naming `servers`."""
        return self.dnsmasq("dhcp", "--port=0", "--interface=" + SRV_IF, "--no-ping",
                            "--dhcp-range=10.231.0.100,10.231.0.150,1h", "--dhcp-option=6," + ",".join(servers),
                            "--dhcp-leasefile=" + os.path.join(self.dir, "leases"), "--log-dhcp")

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home_", dir=self.dir)
        self.core = None

    def tearDown(self):
        if self.core:
            self.core.close()
            err = self.core.stderr()
            self.assertNotIn(b"Sanitizer", err, err[-4000:].decode(errors="replace"))

    def start_core(self):
        port = 1053
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mode: rule\nlog-level: debug\ndns: %s\nrules:\n  - MATCH,DIRECT\n" % json.dumps(
                {"enable": True, "listen": "127.0.0.1:%d" % port, "ipv6": False,
                 "nameserver": ["dhcp://" + CLI_IF]}))
        self.core = Core(BINARY, self.home, "unix", preexec=lambda: enter(CLI)).accept()
        self.assertIs(self.core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertEqual(self.core.data("setupConfig", json.dumps({})), "")
        return port

    def wait_answer(self, port, want, seconds):
        deadline = time.monotonic() + seconds
        got = None
        while time.monotonic() < deadline:
            got = dig(port, "dhcp.test")
            if got == ("NOERROR", [want]):
                return got
            time.sleep(0.5)
        return got

    def test_servers_from_the_offer_and_a_new_lease(self):
        dhcp = self.dhcp_server(["10.231.0.1"])
        try:
            port = self.start_core()
            # Two first queries at once wait for one discovery.
            results = [None, None]

            def ask(i):
                results[i] = dig(port, "dhcp.test")
            threads = [threading.Thread(target=ask, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results, [("NOERROR", ["192.0.2.71"])] * 2)
            with open(os.path.join(self.dir, "dhcp.log"), "rb") as f:
                self.assertEqual(f.read().count(b"DHCPDISCOVER("), 1)
        finally:
            self.stop(dhcp)
        # A new lease: other servers, and the interface's address changes.
        dhcp = self.dhcp_server(["10.231.0.2"])
        try:
            run("ip", "-n", CLI, "addr", "add", "10.231.0.11/24", "dev", CLI_IF)
            run("ip", "-n", CLI, "addr", "del", "10.231.0.10/24", "dev", CLI_IF)
            # The interface is looked at again at most 20 s after the last
            # look; the old servers answer while the new discovery runs.
            self.assertEqual(self.wait_answer(port, "192.0.2.72", 45), ("NOERROR", ["192.0.2.72"]),
                             "".join(l for l in open(self.core.out_path, errors="replace") if "DHCP" in l or "failed" in l))
        finally:
            self.stop(dhcp)
            subprocess.run(["ip", "-n", CLI, "addr", "add", "10.231.0.10/24", "dev", CLI_IF], capture_output=True)
            subprocess.run(["ip", "-n", CLI, "addr", "del", "10.231.0.11/24", "dev", CLI_IF], capture_output=True)

    def test_offers_for_another_transaction_or_client_are_ignored(self):
        forged = ForgedDhcp(dns="10.231.0.1", decoy="10.231.0.2")
        try:
            port = self.start_core()
            self.assertEqual(self.wait_answer(port, "192.0.2.71", 15), ("NOERROR", ["192.0.2.71"]))
            # Every later query keeps the servers of the right offer.
            for _ in range(3):
                self.assertEqual(dig(port, "dhcp.test"), ("NOERROR", ["192.0.2.71"]))
        finally:
            forged.close()

    def test_no_dhcp_server_fails_the_query_without_a_hang(self):
        port = self.start_core()
        start = time.monotonic()
        self.assertEqual(dig(port, "dhcp.test"), ("SERVFAIL", []))
        self.assertLess(time.monotonic() - start, 8)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
