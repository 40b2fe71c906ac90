"""The engine's general settings as the app puts them in force (setupConfig,
updateConfig, validateConfig) on the real NorvaneCore, each observed where it
acts: a header on the wire, a downloaded file, a matcher in use, a listener's
address, a socket option; never by reading the settings back.

Usage: settings_test.py <path of NorvaneCore> [unittest arguments]"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from core_client import Core, CoreTestCase, free_port, start_http_server, start_recording_server, wait_for

BINARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
MMDB_DIR = os.path.join(ROOT, "core", "Harlix", "component", "mmdb", "testdata")
LIST_SCRIPT = os.path.join(ROOT, "core", "Harlix", "component", "geodata", "geodatatest", "make_lists.py")
GEO_FILES = ("Country.mmdb", "GeoSite.dat", "GeoIP.dat", "ASN.mmdb")
# Enough regular-expression rules that a validation takes a second or two.
VALIDATED_RULES = 40000


def read(path):
    with open(path, "rb") as f:
        return f.read()


def curl(port, url, extra=(), timeout=5):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                        "-x", "http://127.0.0.1:%d" % port, *extra, url], capture_output=True, text=True)
    return r.stdout


def api(port, method, path, data=None):
    """A request to the core's HTTP control interface, with `data` as its
    JSON body when given: (status, body)."""
    body = [] if data is None else ["-H", "Content-Type: application/json", "-d", json.dumps(data)]
    r = subprocess.run(["curl", "-s", "--noproxy", "*", "-m", "10", "-X", method, "-w", "\n%{http_code}", *body,
                        "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True, timeout=20)
    body, _, code = r.stdout.rpartition("\n")
    return code, body


def listening(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((host, port)) == 0


class SettingsTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("curl") is None:
            raise unittest.SkipTest("curl is not installed")
        lists = tempfile.mkdtemp(prefix="core_settings_lists_")
        subprocess.run([sys.executable, LIST_SCRIPT, lists], check=True)
        cls.files = {
            "/geo/Country.mmdb": read(os.path.join(MMDB_DIR, "GeoIP2-Country-Test.mmdb")),
            "/geo/ASN.mmdb": read(os.path.join(MMDB_DIR, "GeoLite2-ASN-Test.mmdb")),
            "/geo/GeoSite.dat": read(os.path.join(lists, "GeoSite.dat")),
            "/geo/GeoIP.dat": read(os.path.join(lists, "GeoIP.dat")),
            "/prov.yaml": b"proxies:\n  - {name: from-prov, type: http, server: 127.0.0.1, port: 1}\n",
        }
        shutil.rmtree(lists)
        cls.server = start_recording_server(cls.files)
        cls.web = start_http_server()
        cls.web_url = "http://127.0.0.1:%d/" % cls.web.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.web.shutdown()

    def setUp(self):
        super().setUp()
        with self.server.lock:
            self.server.requests.clear()

    def start(self):
        core = Core(BINARY, tempfile.mkdtemp(dir=self.dir)).accept()
        self.cores.append(core)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        return core

    def setup(self, core, text):
        """Writes config.yaml and sets it up; the reply."""
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(text)
        return core.data("setupConfig", "{}", timeout=60)

    def geox(self):
        u = self.server.url + "/geo/"
        return ("geox-url:\n  mmdb: %sCountry.mmdb\n  geosite: %sGeoSite.dat\n  geoip: %sGeoIP.dat\n"
                "  asn: %sASN.mmdb\n" % (u, u, u, u))

    def requests(self, prefix):
        with self.server.lock:
            return [(p, h) for p, h in self.server.requests if p.startswith(prefix)]

    def log_line(self, core, text, timeout=10):
        m = core.wait_message(lambda m: m["type"] == "log" and text in m["data"]["Payload"], timeout)
        return m["data"]["Payload"] if m else None

    def placeholders(self):
        """The empty geo files a fresh install starts with."""
        for name in GEO_FILES:
            open(os.path.join(self.home, name), "wb").close()

    def test_fresh_install_geo_rules_download_and_apply(self):
        # Empty placeholders, GEOIP and GEOSITE rules and geox-url on a local
        # server: the broken files are fetched again, the user's proxies and
        # rules apply, and both matchers decide connections.
        self.placeholders()
        port = free_port()
        config = ("mixed-port: %d\nlog-level: info\nglobal-ua: norvane-test/7\n%s"
                  "proxies:\n  - {name: mine, type: http, server: 127.0.0.1, port: %d}\n"
                  "rules:\n  - GEOSITE,cn,REJECT\n  - GEOIP,GB,REJECT,no-resolve\n  - MATCH,REJECT\n"
                  % (port, self.geox(), free_port()))
        core = self.start()
        path = os.path.join(self.dir, "candidate.yaml")
        with open(path, "w") as f:
            f.write(config)
        self.assertEqual(core.data("validateConfig", path, timeout=60), "")
        self.assertEqual(self.setup(core, config), "")
        for name in ("Country.mmdb", "GeoSite.dat"):
            self.assertEqual(read(os.path.join(self.home, name)), self.files["/geo/" + name], name)
        self.assertIn("mine", core.data("getProxies"))
        # The engine's own downloads carry global-ua.
        got = self.requests("/geo/")
        self.assertTrue(got)
        self.assertEqual({h.get("user-agent") for _, h in got}, {"norvane-test/7"}, got)

        self.assertIs(core.data("startListener"), True)
        core.call("startLog")
        curl(port, "http://full.cn/")
        self.assertIsNotNone(self.log_line(core, "full.cn:80 match GeoSite(cn) using REJECT"))
        curl(port, "http://2.125.160.216/")  # a GB address of the test database; rejected, never dialled
        self.assertIsNotNone(self.log_line(core, "2.125.160.216:80 match GeoIP(gb) using REJECT"))

    def test_geo_settings_table(self):
        # Each geo setting changes what the engine loads or builds.
        cases = [
            # geodata-mode: GEOIP reads the GeoIP list file (its "cn" holds 1.0.0.0/8).
            ("geodata-mode: true\n", "GEOIP,CN,REJECT,no-resolve", "http://1.2.3.4/",
             "1.2.3.4:80 match GeoIP(cn) using REJECT", "GeoIP.dat", ""),
            # geodata-loader: a name no loader has makes the GEOSITE rule fail.
            ("geodata-loader: typo\n", "GEOSITE,cn,REJECT", None, None, "GeoSite.dat",
             "unable to locate GeoData loader typo"),
            ("geodata-loader: standard\n", "GEOSITE,cn,REJECT", "http://x.example.cn/",
             "x.example.cn:80 match GeoSite(cn) using REJECT", "GeoSite.dat", ""),
            # geosite-matcher: the perfect-hash matcher serves the same answers.
            ("geosite-matcher: hybrid\n", "GEOSITE,cn,REJECT", "http://full.cn/",
             "full.cn:80 match GeoSite(cn) using REJECT", "GeoSite.dat", ""),
        ]
        for setting, rule, url, line, fetched, error in cases:
            with self.subTest(setting=setting):
                shutil.rmtree(self.home)
                os.mkdir(self.home)
                core = self.start()
                core.call("startLog")
                port = free_port()
                reply = self.setup(core, "mixed-port: %d\nlog-level: info\n%s%srules:\n  - %s\n  - MATCH,REJECT\n"
                                   % (port, setting, self.geox(), rule))
                self.assertIn(error, reply) if error else self.assertEqual(reply, "")
                self.assertEqual(read(os.path.join(self.home, fetched)), self.files["/geo/" + fetched])
                if "matcher" in setting:
                    self.assertIsNotNone(self.log_line(core, "Geosite Matcher implementation: mph"))
                if url:
                    self.assertIs(core.data("startListener"), True)
                    curl(port, url)
                    self.assertIsNotNone(self.log_line(core, line), line)
                self.cores.remove(core)
                core.close()

    def test_user_agent_and_etag_on_provider_downloads(self):
        for etag in (True, False):
            with self.subTest(etag=etag):
                shutil.rmtree(self.home)
                os.mkdir(self.home)
                with self.server.lock:
                    self.server.requests.clear()
                core = self.start()
                reply = self.setup(core, "mixed-port: 0\nglobal-ua: ua-check/2\netag-support: %s\n"
                                   "proxy-providers:\n  p: {type: http, url: '%s/prov.yaml', path: ./p.yaml}\n"
                                   "proxy-groups:\n  - {name: g, type: select, use: [p]}\nrules:\n  - MATCH,DIRECT\n"
                                   % ("true" if etag else "false", self.server.url))
                self.assertEqual(reply, "")
                self.assertTrue(core.wait_message(lambda m: m["type"] == "loaded" and m["data"] == "p"))
                core.data("getExternalProviders")
                self.assertEqual(core.data("updateExternalProvider", "p"), "")
                self.assertIn("from-prov", core.data("getProxies"))
                got = self.requests("/prov.yaml")
                self.assertEqual(len(got), 2)
                self.assertEqual([h.get("user-agent") for _, h in got], ["ua-check/2"] * 2)
                # With ETag support the refresh asks conditionally and the
                # server's 304 leaves the content in place.
                self.assertEqual("if-none-match" in got[1][1], etag)
                self.cores.remove(core)
                core.close()

    def test_failed_setup_keeps_the_running_configuration(self):
        port = free_port()
        good = ("mixed-port: %d\nproxies:\n  - {name: mine, type: http, server: 127.0.0.1, port: %d}\n"
                "rules:\n  - MATCH,DIRECT\n" % (port, free_port()))
        broken = [
            ("a rule naming no proxy", "mixed-port: %d\nrules:\n  - MATCH,nosuch\n" % free_port(), "nosuch"),
            ("a geo file that cannot be had", "mixed-port: %d\ngeox-url: {mmdb: '%s/none'}\nrules:\n"
             "  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n" % (free_port(), self.server.url), "MMDB"),
            ("not YAML", "mixed-port: [\n", "yaml"),
        ]
        # Before any good configuration nothing runs: the port stays shut.
        core = self.start()
        self.assertIn("nosuch", self.setup(core, broken[0][1]))
        self.assertIs(core.data("startListener"), False)

        self.assertEqual(self.setup(core, good), "")
        self.assertIs(core.data("startListener"), True)
        self.assertEqual(curl(port, self.web_url), "200")
        for what, text, error in broken:
            with self.subTest(what):
                self.assertIn(error, self.setup(core, text))
                self.assertIn("mine", core.data("getProxies"))
                self.assertEqual(curl(port, self.web_url), "200")

    def test_validate_fetches_and_removes_no_geo_file(self):
        # A subscription is checked on its own, before any configuration
        # names the user's geo source: the check must neither reach the
        # document's geo source nor delete the placeholders. With sound files
        # in place, a code the files do not hold is still refused.
        self.placeholders()
        core = self.start()
        path = os.path.join(self.dir, "candidate.yaml")
        rules = ("rules:\n  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT\n  - IP-ASN,15169,DIRECT\n"
                 "  - MATCH,DIRECT\n")
        for what, doc in (("no geo source", rules), ("the document's geo source", self.geox() + rules)):
            with self.subTest(what):
                with open(path, "w") as f:
                    f.write(doc)
                self.assertEqual(core.data("validateConfig", path, timeout=30), "")
                self.assertEqual(self.requests("/geo/"), [])
                for name in GEO_FILES:
                    self.assertEqual(read(os.path.join(self.home, name)), b"", name)
        for name in GEO_FILES:
            with open(os.path.join(self.home, name), "wb") as f:
                f.write(self.files["/geo/" + name])
        with open(path, "w") as f:
            f.write("rules:\n  - GEOSITE,no-such-code,DIRECT\n  - MATCH,DIRECT\n")
        self.assertIn("no-such-code", core.data("validateConfig", path, timeout=30).lower())

    def test_validate_runs_the_whole_parse_without_applying(self):
        core = self.start()
        port = free_port()
        self.assertEqual(self.setup(core, "mixed-port: %d\nmode: rule\nrules:\n  - MATCH,DIRECT\n" % port), "")
        self.assertIs(core.data("startListener"), True)
        cases = [
            ("unknown proxy", "rules:\n  - MATCH,nosuch\n", "nosuch"),
            ("bad proxy", "proxies:\n  - {name: x, type: nosuch-type, server: a, port: 1}\n", "nosuch-type"),
            ("bad group", "proxy-groups:\n  - {name: g, type: select, proxies: [gone]}\n", "gone"),
            ("fine, and in another mode", "mode: direct\nmixed-port: %d\nproxies:\n"
             "  - {name: other, type: http, server: 127.0.0.1, port: 1}\nrules:\n  - MATCH,REJECT\n" % free_port(), ""),
        ]
        for what, text, error in cases:
            with self.subTest(what):
                path = os.path.join(self.dir, "candidate.yaml")
                with open(path, "w") as f:
                    f.write(text)
                reply = core.data("validateConfig", path)
                self.assertIn(error, reply) if error else self.assertEqual(reply, "")
        # Nothing of what was validated is in force.
        self.assertNotIn("other", core.data("getProxies"))
        self.assertEqual(curl(port, self.web_url), "200")

    def test_validation_leaves_live_traffic_alone(self):
        # The document under validation is in force for its own parse only:
        # while a long check runs and after it, live traffic keeps the
        # running mode and the engine's requests (a provider refresh, let
        # through to the local server) the running User-Agent.
        core = self.start()
        port, control = free_port(), free_port()
        self.assertEqual(self.setup(core, "mixed-port: %d\nexternal-controller: 127.0.0.1:%d\nmode: rule\n"
                                    "global-ua: live/1\nproxy-providers:\n"
                                    "  p: {type: http, url: '%s/prov.yaml', path: ./p.yaml}\n"
                                    "rules:\n  - DST-PORT,%d,DIRECT\n  - MATCH,REJECT\n"
                                    % (port, control, self.server.url, self.server.server_address[1])), "")
        self.assertIs(core.data("startListener"), True)
        path = os.path.join(self.dir, "candidate.yaml")
        with open(path, "w") as f:
            f.write("mode: direct\nglobal-ua: checked/9\nrules:\n")
            f.writelines("  - DOMAIN-REGEX,^h(o|a)st%d[.]ex+ample$,DIRECT\n" % i for i in range(VALIDATED_RULES))
            f.write("  - MATCH,DIRECT\n")

        def live_as_running():
            self.assertEqual(json.loads(api(control, "GET", "/configs")[1])["mode"], "rule")
            self.assertEqual(curl(port, self.web_url), "502")  # REJECT: rule mode
            self.assertEqual(api(control, "PUT", "/providers/proxies/p")[0], "204")

        core.call("startLog")
        rid = core.send("validateConfig", path)
        self.assertIsNotNone(self.log_line(core, "Start initial configuration in progress", 30))
        during = 0
        while True:
            with core.cond:
                if rid in core.replies:
                    break
            live_as_running()
            during += 1
        self.assertEqual(core.wait(rid, 60)["data"], "")
        self.assertGreaterEqual(during, 2, "the check ended before live traffic could be observed")
        live_as_running()
        got = self.requests("/prov.yaml")
        self.assertGreater(len(got), during)
        self.assertEqual({h.get("user-agent") for _, h in got}, {"live/1"})

    def test_ip4p_conversion_and_default_delay_test_url(self):
        core = self.start()
        port = free_port()
        # setupConfig's test-url is the delay test of a proxy asked without
        # a URL; dialer-ip4p-convert dials the IPv4 address and port that an
        # IP4P address holds (here the local web server's).
        slow = self.web_url + "slow"
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\nipv6: true\nexperimental: {dialer-ip4p-convert: true}\n"
                    "rules:\n  - MATCH,DIRECT\n" % port)
        self.assertEqual(core.data("setupConfig", json.dumps({"test-url": slow}), timeout=60), "")
        with self.web.lock:
            before = self.web.slow_total
        reply = json.loads(core.data("asyncTestDelay", json.dumps({"proxy-name": "DIRECT", "timeout": 5000}),
                                     timeout=20))
        self.assertEqual(reply["url"], slow)
        self.assertGreater(reply["value"], 0)
        with self.web.lock:
            self.assertEqual(self.web.slow_total, before + 1)

        self.assertIs(core.data("startListener"), True)
        ip4p = "http://[2001:0:0:0:0:%x:7f00:1]/" % self.web.server_address[1]
        self.assertEqual(curl(port, ip4p), "200")

    def test_provider_loads_through_the_tunnel_and_closes_connections_through_its_proxies(self):
        # The provider's download is the engine's own request: it enters the
        # tunnel (an Inner connection the app hears of). Loading the provider
        # again closes the live connections that run through its proxies.
        microsocks = shutil.which("microsocks")
        if microsocks is None:
            self.skipTest("microsocks is not installed (Debian package microsocks)")
        socks_port = free_port()
        socks = subprocess.Popen([microsocks, "-i", "127.0.0.1", "-p", str(socks_port)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(socks.wait)
        self.addCleanup(socks.terminate)
        self.assertTrue(wait_for(lambda: listening(socks_port)))
        with self.server.lock:
            self.server.files["/socks.yaml"] = (
                "proxies:\n  - {name: via-socks, type: socks5, server: 127.0.0.1, port: %d}\n" % socks_port).encode()
        core = self.start()
        port = free_port()
        config = ("mixed-port: %d\nproxy-providers:\n  p: {type: http, url: '%s/socks.yaml', path: ./socks.yaml}\n"
                  "proxy-groups:\n  - {name: g, type: select, use: [p]}\nrules:\n  - DST-PORT,%d,DIRECT\n"
                  "  - MATCH,g\n" % (port, self.server.url, self.server.server_address[1]))
        self.assertEqual(self.setup(core, config), "")
        self.assertTrue(core.wait_message(lambda m: m["type"] == "loaded" and m["data"] == "p"))
        fetched = core.wait_message(lambda m: m["type"] == "request" and m["data"]["metadata"]["type"] == "Inner"
                                    and m["data"]["metadata"]["destinationPort"] == str(self.server.server_address[1]))
        self.assertIsNotNone(fetched, "the provider download did not enter the tunnel")
        self.assertIs(core.data("startListener"), True)

        held = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(held.close)
        target = "127.0.0.1:%d" % self.web.server_address[1]
        held.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        self.assertIn(b" 200 ", held.recv(1024))
        self.assertIsNotNone(core.wait_message(lambda m: m["type"] == "request" and "via-socks" in m["data"]["chains"]))
        held.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            held.recv(1)  # open and idle
        self.assertEqual(self.setup(core, config), "")
        held.settimeout(5)
        self.assertEqual(held.recv(1), b"", "a connection through the reloaded provider's proxy is still open")

    def test_provider_that_fails_to_load_is_reported(self):
        bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
        for i in range(1, 9):
            bomb += "%s: &%s [%s]\n" % (chr(ord("a") + i), chr(ord("a") + i), ", ".join(["*" + chr(ord("a") + i - 1)] * 10))
        bomb += "proxies: *i\n"
        with open(os.path.join(self.home, "bomb.yaml"), "w") as f:
            f.write(bomb)
        core = self.start()
        started = time.monotonic()
        self.assertEqual(self.setup(core, "mixed-port: 0\nproxy-providers:\n"
                                    "  gone: {type: file, path: ./missing.yaml}\n"
                                    "  bomb: {type: file, path: ./bomb.yaml}\n"
                                    "proxy-groups:\n  - {name: g, type: select, use: [gone, bomb]}\n"
                                    "rules:\n  - MATCH,g\n"), "")
        for name, text in (("gone", "missing.yaml"), ("bomb", "yaml")):
            m = core.wait_message(lambda m, n=name: m["type"] == "loadFailed" and m["data"]["name"] == n, 20)
            self.assertIsNotNone(m, name)
            self.assertIn(text, m["data"]["error"])
        self.assertLess(time.monotonic() - started, 30)
        self.assertIs(core.data("getIsInit"), True)  # still serving

    def test_listener_and_inbound_settings_table(self):
        # Each setting is put in force through setupConfig or updateConfig
        # and checked at the listener a client reaches.
        core = self.start()
        mixed, http_port, socks = free_port(), free_port(), free_port()

        def config(extra="", target="DIRECT"):
            return ("mixed-port: %d\nport: %d\nsocks-port: %d\n%srules:\n  - MATCH,%s\n"
                    % (mixed, http_port, socks, extra, target))

        self.assertEqual(self.setup(core, config()), "")
        self.assertIs(core.data("startListener"), True)
        for port in (mixed, http_port):
            self.assertEqual(curl(port, self.web_url), "200", port)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                            "--socks5-hostname", "127.0.0.1:%d" % socks, self.web_url], capture_output=True, text=True)
        self.assertEqual(r.stdout, "200")

        auth = "authentication:\n  - 'u:p'\n"
        rows = [
            # (settings, rule target, client options, answer)
            (auth, "DIRECT", (), "407"),
            (auth, "DIRECT", ("-U", "u:p"), "200"),
            (auth + "skip-auth-prefixes: [127.0.0.1/32]\n", "DIRECT", (), "200"),
            ("allow-lan: true\nlan-disallowed-ips: [127.0.0.0/8]\n", "DIRECT", (), "000"),
            ("allow-lan: true\nlan-allowed-ips: [127.0.0.0/8]\n", "DIRECT", (), "200"),
            ("mode: rule\n", "REJECT", (), "502"),
            ("mode: direct\n", "REJECT", (), "200"),
            ("mode: global\n", "REJECT", (), "200"),
            ("interface-name: lo\n", "DIRECT", (), "200"),
            ("interface-name: nosuch0\n", "DIRECT", (), "502"),
        ]
        for extra, target, options, want in rows:
            with self.subTest(extra=extra, options=options):
                self.assertEqual(self.setup(core, config(extra, target)), "")
                self.assertEqual(curl(mixed, self.web_url, options), want)

        # mode and mixed-port through updateConfig.
        self.assertEqual(self.setup(core, config("", "REJECT")), "")
        self.assertNotEqual(curl(mixed, self.web_url), "200")
        self.assertEqual(core.data("updateConfig", json.dumps({"mode": "Direct"})), "")
        self.assertEqual(curl(mixed, self.web_url), "200")
        moved = free_port()
        self.assertEqual(core.data("updateConfig", json.dumps({"mixed-port": moved})), "")
        self.assertTrue(wait_for(lambda: listening(moved)))
        self.assertEqual(curl(moved, self.web_url), "200")
        self.assertFalse(listening(mixed))

        # bind-address with allow-lan: the listener's own address.
        self.assertEqual(self.setup(core, config("allow-lan: true\nbind-address: '127.0.0.2'\n")), "")
        self.assertTrue(wait_for(lambda: listening(mixed, "127.0.0.2")))
        self.assertFalse(listening(mixed, "127.0.0.1"))

    def test_a_patch_is_undone_where_the_next_update_recreates_the_listeners(self):
        # A port and a bind address patched through the control interface
        # leave the command channel's configuration as it was; the next
        # updateConfig, whatever it changes, recreates the listeners from
        # that configuration, so the patched ones close. A setting the update
        # leaves out (the mode) keeps the patch's value.
        core = self.start()
        http_port, patched, control = free_port(), free_port(), free_port()
        self.assertEqual(self.setup(core, "port: %d\nexternal-controller: 127.0.0.1:%d\nrules:\n  - MATCH,REJECT\n"
                                    % (http_port, control)), "")
        self.assertIs(core.data("startListener"), True)
        self.assertTrue(wait_for(lambda: listening(control)))
        self.assertEqual(curl(http_port, self.web_url), "502")

        code, _ = api(control, "PATCH", "/configs", {"port": patched, "allow-lan": True, "bind-address": "127.0.0.2",
                                                      "mode": "direct"})
        self.assertEqual(code, "204")
        self.assertTrue(wait_for(lambda: listening(patched, "127.0.0.2")))
        self.assertFalse(listening(http_port))
        self.assertFalse(listening(patched, "127.0.0.1"))
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                            "-x", "http://127.0.0.2:%d" % patched, self.web_url], capture_output=True, text=True)
        self.assertEqual(r.stdout, "200")

        self.assertEqual(core.data("updateConfig", json.dumps({"log-level": "warning"})), "")
        self.assertTrue(wait_for(lambda: listening(http_port)))
        self.assertFalse(listening(patched, "127.0.0.2"))
        self.assertFalse(listening(patched))
        self.assertEqual(curl(http_port, self.web_url), "200")  # still direct, as patched
        code, body = api(control, "GET", "/configs")
        self.assertEqual(code, "200")
        general = json.loads(body)
        self.assertEqual((general["port"], general["allow-lan"], general["mode"], general["log-level"]),
                         (http_port, False, "direct", "warning"))

    def test_sniffing_log_level_and_external_ui_table(self):
        # Each row puts settings in force through setupConfig or updateConfig
        # and checks them where they act: the sniffed HTTP host decides the
        # rule, the log level the lines the app hears, external-ui the files
        # the control interface serves.
        core = self.start()
        core.call("startLog")
        port, control = free_port(), free_port()
        ui = os.path.join(self.home, "ui")
        os.makedirs(ui, exist_ok=True)
        with open(os.path.join(ui, "index.html"), "w") as f:
            f.write("norvane-ui")
        base = ("mixed-port: %d\nexternal-controller: 127.0.0.1:%d\n" % (port, control))
        rules = "rules:\n  - DOMAIN,sniffed.test,REJECT\n  - MATCH,DIRECT\n"
        sniffer = "sniffer: {enable: true, sniff: {HTTP: {ports: [%d]}}}\n" % self.web.server_address[1]

        def tunnelled():
            # Through a CONNECT tunnel to the web server's address, with a
            # Host header only sniffing reads.
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-p",
                                "-x", "http://127.0.0.1:%d" % port, "-H", "Host: sniffed.test", self.web_url],
                               capture_output=True, text=True)
            return r.stdout

        def matched(timeout):
            return self.log_line(core, "match Match using DIRECT", timeout) is not None

        rows = [
            # (setupConfig text, updateConfig change or a call that changes
            # settings, check, wanted)
            (base + rules, None, tunnelled, "200"),
            (base + sniffer + rules, None, tunnelled, "000"),
            (base + sniffer + rules, {"sniffing": False}, tunnelled, "200"),
            (base + sniffer + rules, {"sniffing": True}, tunnelled, "000"),
            (base + "log-level: info\n" + rules, None, lambda: (curl(port, self.web_url), matched(10)), ("200", True)),
            (base + "log-level: warning\n" + rules, None, lambda: (curl(port, self.web_url), matched(2)),
             ("200", False)),
            (base + "log-level: warning\n" + rules, {"log-level": "info"},
             lambda: (curl(port, self.web_url), matched(10)), ("200", True)),
            (base + "log-level: warning\n" + rules, lambda: api(control, "PATCH", "/configs", {"log-level": "info"}),
             lambda: (curl(port, self.web_url), matched(10)), ("200", True)),
            (base + "log-level: info\n" + rules, lambda: api(control, "PATCH", "/configs", {"log-level": "error"}),
             lambda: (curl(port, self.web_url), matched(2)), ("200", False)),
            (base + "external-ui: ui\n" + rules, None, lambda: api(control, "GET", "/ui/"), ("200", "norvane-ui")),
        ]
        for text, change, check, want in rows:
            with self.subTest(text=text, change=change):
                self.assertEqual(self.setup(core, text), "")
                self.assertIs(core.data("startListener"), True)
                self.assertTrue(wait_for(lambda: listening(control)))
                if callable(change):
                    self.assertEqual(change()[0], "204")
                elif change is not None:
                    self.assertEqual(core.data("updateConfig", json.dumps(change)), "")
                with core.cond:
                    core.messages.clear()
                self.assertEqual(check(), want)

    def test_routing_mark_and_process_lookup_reach_the_connections(self):
        # routing-mark is the mark of the core's own dial (seen by ss), and
        # find-process-mode decides whether the app is told the client's
        # program.
        if shutil.which("ss") is None:
            self.skipTest("ss is not installed (Debian package iproute2)")
        if os.geteuid() != 0:
            self.skipTest("marking sockets needs root (CAP_NET_ADMIN)")
        core = self.start()
        port = free_port()
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", 0))
        holder.listen(4)
        target = holder.getsockname()[1]
        rows = [
            # (settings, the mark of the core's dial, the client's program is named)
            ("routing-mark: 4660\nfind-process-mode: always\n", "fwmark:0x1234", True),
            ("find-process-mode: off\n", None, False),
        ]
        for extra, mark, named in rows:
            with self.subTest(extra=extra):
                self.assertEqual(self.setup(core, "mixed-port: %d\n%srules:\n  - MATCH,DIRECT\n" % (port, extra)), "")
                self.assertIs(core.data("startListener"), True)
                with core.cond:
                    core.messages.clear()
                with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                    client.sendall(("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                                    % (target, target)).encode())
                    self.assertIn(b" 200 ", client.recv(1024))
                    accepted, _ = holder.accept()
                    with accepted:
                        out = subprocess.run(["ss", "-tnoeH", "state", "established", "( dport = :%d )" % target],
                                             capture_output=True, text=True).stdout
                        if mark:
                            self.assertIn(mark, out)
                        else:
                            self.assertNotIn("fwmark", out)
                        m = core.wait_message(lambda m: m["type"] == "request"
                                              and m["data"]["metadata"]["destinationPort"] == str(target))
                        self.assertIsNotNone(m)
                        self.assertEqual(m["data"]["metadata"]["process"].startswith("python"), named,
                                         m["data"]["metadata"]["process"])

    def test_keep_alive_settings_reach_accepted_connections(self):
        if shutil.which("ss") is None:
            self.skipTest("ss is not installed (Debian package iproute2)")
        core = self.start()
        port = free_port()
        for extra, want in (("keep-alive-idle: 37\nkeep-alive-interval: 11\n", "keepalive"),
                            ("disable-keep-alive: true\n", None)):
            with self.subTest(extra=extra):
                self.assertEqual(self.setup(core, "mixed-port: %d\n%srules:\n  - MATCH,DIRECT\n" % (port, extra)), "")
                self.assertIs(core.data("startListener"), True)
                with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                    client_port = client.getsockname()[1]
                    # The core's end of this connection, with its timers.
                    time.sleep(0.2)
                    out = subprocess.run(["ss", "-tnoH", "state", "established", "( sport = :%d and dport = :%d )"
                                          % (port, client_port)], capture_output=True, text=True).stdout
                    if want:
                        self.assertIn("timer:(keepalive,", out)
                        secs = float(out.split("timer:(keepalive,")[1].split("sec")[0].split("min")[0])
                        self.assertGreater(secs, 30)
                        self.assertLessEqual(secs, 37)
                    else:
                        self.assertNotIn("keepalive", out)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
