"""Drives the real NorvaneCore with what a hostile subscription, peer or local
client can send: a share link whose name is no UTF-8 and one whose server is
no host name, header values with NUL, negative subscription figures, an
over-long channel request line, files under /proc, a DNS query of an opcode
other than QUERY, and a provider of 110,000 proxies. The core must answer,
keep serving and stay within a bounded time.

Usage: hostile_test.py <path of NorvaneCore> [unittest arguments]"""

import base64
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time
import unittest
import urllib.request

from core_client import CoreTestCase, free_port

BINARY = None
REPLACED = "\ufffd\ufffd"  # the name "%ff%fe" once read


def http_get(port, path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open("http://127.0.0.1:%d%s" % (port, path), timeout=30) as r:
        return r.status, r.read().decode("utf-8")


def dns_query(port, opcode):
    """A query for a.example A with the given opcode; the answer's id, flags
    and answer count."""
    name = b"".join(bytes([len(p)]) + p for p in (b"a", b"example")) + b"\0"
    query = struct.pack(">HHHHHH", 0x4242, (opcode << 11) | 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(query, ("127.0.0.1", port))
        answer = s.recv(512)
    ident, flags, _, ancount = struct.unpack(">HHHH", answer[:8])
    return ident, flags, ancount


def cpu_seconds(core):
    """Processor time the core has used so far, user and system."""
    with open("/proc/%d/stat" % core.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HostileInputTest(CoreTestCase):
    def start(self):
        core = self.new_core(BINARY)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home})), True)
        return core

    def setup(self, core, text, timeout=60):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(text)
        return core.data("setupConfig", "{}", timeout=timeout)

    def wait_loaded(self, core, name, timeout=60):
        m = core.wait_message(lambda m: m["type"] in ("loaded", "loadFailed") and
                              (m["data"] == name or (isinstance(m["data"], dict) and m["data"].get("name") == name)),
                              timeout)
        self.assertIsNotNone(m, name)
        self.assertEqual(m["type"], "loaded", m)

    def test_a_bad_share_link_leaves_the_proxy_list_readable(self):
        vmess = base64.b64encode(json.dumps({"ps": "spaced", "add": "a b.example", "port": "80",
                                             "id": "b831381d-6324-4d53-ad4f-8cda48b30811"}).encode())
        with open(os.path.join(self.home, "sub.txt"), "wb") as f:
            f.write(b"trojan://pw@127.0.0.1:1#%ff%fe\n"
                    b"trojan://pw@127.0.0.1:2#ok\n"
                    b"vmess://" + vmess + b"\n")
        api = free_port()
        core = self.start()
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(self.setup(core, "mixed-port: 0\nexternal-controller: 127.0.0.1:%d\n"
                                          "proxy-providers:\n  sub: {type: file, path: ./sub.txt}\n"
                                          "proxy-groups:\n  - {name: g, type: select, use: [sub]}\n" % api), "")
        self.wait_loaded(core, "sub")
        proxies = core.data("getProxies")
        if isinstance(proxies, str):
            proxies = json.loads(proxies)
        self.assertIn(REPLACED, proxies)
        self.assertEqual(proxies["g"]["all"], [REPLACED, "ok"])  # the link with a spaced server is left out
        self.assertNotIn("spaced", proxies)
        for path in ("/proxies", "/group", "/providers/proxies"):
            with self.subTest(path=path):
                status, body = http_get(api, path)
                self.assertEqual(status, 200)
                self.assertIn(REPLACED, body)
                self.assertNotIn("spaced", body)
        self.assertIsNotNone(core.wait_message(lambda m: m["type"] == "log" and
                                               "is not a host name" in m["data"]["Payload"]))

    def test_header_values_with_nul_are_refused_by_name(self):
        core = self.start()
        cases = [
            ("proxies:\n  - {name: h, type: http, server: 127.0.0.1, port: 1, headers: {X-A: \"v\\0w\"}}\n",
             'proxy h: header "X-A" cannot be sent: its value holds a line break or NUL'),
            ("proxies:\n  - {name: w, type: vmess, server: 127.0.0.1, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811,"
             " alterId: 0, cipher: auto, network: ws, ws-opts: {path: /, headers: {X-A: \"v\\0w\"}}}\n",
             'proxy w: header "X-A" cannot be sent'),
        ]
        for doc, want in cases:
            with self.subTest(want=want):
                self.assertIn(want, self.setup(core, "mixed-port: 0\n" + doc))
        self.assertIs(core.data("getIsInit"), True)

    def test_negative_subscription_figures_are_not_taken(self):
        body = b"proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}\n"

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("subscription-userinfo", "upload=-5; download=7; total=-1e3; expire=-2")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.addCleanup(srv.shutdown)
        core = self.start()
        self.assertEqual(self.setup(core, "mixed-port: 0\nproxy-providers:\n  s: {type: http, url: 'http://127.0.0.1:%d/s',"
                                          " path: ./s.yaml}\n" % srv.server_address[1]), "")
        self.wait_loaded(core, "s")
        views = {v["name"]: v for v in json.loads(core.data("getExternalProviders"))}
        info = views["s"]["subscription-info"]
        self.assertEqual(info, {"Upload": 0, "Download": 7, "Total": 0, "Expire": 0})

    def test_dns_opcodes_other_than_query_are_not_implemented(self):
        core = self.start()
        port = free_port()
        self.assertEqual(self.setup(core, "mixed-port: 0\ndns: {enable: true, listen: '127.0.0.1:%d', "
                                          "enhanced-mode: fake-ip, nameserver: ['127.0.0.1:1']}\n" % port), "")
        deadline = time.monotonic() + 10
        while True:
            try:
                ident, flags, ancount = dns_query(port, 0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.assertEqual((ident, flags & 0xF, ancount), (0x4242, 0, 1))  # a fake-IP answer
        for opcode in (4, 5, 15):
            with self.subTest(opcode=opcode):
                ident, flags, ancount = dns_query(port, opcode)
                self.assertEqual((ident, (flags >> 11) & 0xF, flags & 0xF, ancount), (0x4242, opcode, 4, 0))

    def test_validate_config_reads_only_what_reads_as_a_file(self):
        core = self.start()
        for path in ("/proc/self/mem", "/dev/zero", "/sys/kernel"):
            with self.subTest(path=path):
                reply = core.data("validateConfig", path, timeout=10)
                self.assertNotEqual(reply, "")
                self.assertIn(path, reply)
        self.assertIs(core.data("getIsInit"), True)

    def test_long_request_lines_cost_time_in_proportion(self):
        core = self.start()
        # Lines of 16 and 64 MiB, each read and answered. The core's own
        # processor time for them grows with the length (about 4 times), not
        # with its square (16 times, when every read rescanned the line); the
        # ratio holds on a loaded machine, where absolute times stretch.
        spent = []
        for mib in (16, 64):
            path = "/" + "x" * (mib << 20)
            started = cpu_seconds(core)
            reply = core.data("validateConfig", path, timeout=240)
            self.assertIn("open", reply)
            spent.append(cpu_seconds(core) - started)
        self.assertLess(spent[1], 8 * max(spent[0], 0.25), spent)
        self.assertIs(core.data("getIsInit"), True)

    def test_proxy_list_of_110000_proxies_is_read_in_bounded_time(self):
        count = 110000
        with open(os.path.join(self.home, "big.yaml"), "w") as f:
            f.write("proxies:\n")
            f.writelines("  - {name: p%d, type: socks5, server: 127.0.0.1, port: 1}\n" % i for i in range(count))
        core = self.start()
        self.assertEqual(self.setup(core, "mixed-port: 0\nproxy-providers:\n  big: {type: file, path: ./big.yaml}\n"
                                          "proxy-groups:\n  - {name: g, type: select, use: [big]}\n", 120), "")
        self.wait_loaded(core, "big", 120)
        started = cpu_seconds(core)
        proxies = core.data("getProxies", timeout=120)
        took = cpu_seconds(core) - started
        if isinstance(proxies, str):
            proxies = json.loads(proxies)
        self.assertEqual(len(proxies["g"]["all"]), count)
        self.assertIn("p%d" % (count - 1), proxies)
        print("getProxies of %d proxies: %.1f s of the core's processor time" % (count, took), file=sys.stderr)
        # The sanitizer builds run the engine three to four times slower.
        self.assertLess(took, 16 * (3 if os.environ.get("NORVANE_SANITIZED") else 1))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
