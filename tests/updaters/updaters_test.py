"""The updaters of the real NorvaneCore against nginx on loopback: geo
databases replaced (on request and by a periodic driver) while lookups keep
answering, the core replacing its own executable and restarting into it, and
the external web UI unpacked into its folder, all through the control
interface's upgrade routes with the secret."""

import gzip
import hashlib
import http.client
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import zipfile

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "core_channel"))
from core_client import CoreTestCase, free_port, wait_port  # noqa: E402

SECRET = "upd4ter-secret"
MMDB_DIR = os.path.join(SOURCE, "core", "Harlix", "component", "mmdb", "testdata")
LISTS_SCRIPT = os.path.join(SOURCE, "core", "Harlix", "component", "geodata", "geodatatest", "make_lists.py")
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
GB_ADDRESS = "2.125.160.216"  # "gb" in both MaxMind test databases served below


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_listening(port, what):
    if not wait_port(port):
        raise AssertionError("%s never listened" % what)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)  # nginx never serves half a file


class Nginx:
    """nginx serving the folder `www` on a loopback port, with ETags."""

    def __init__(self, folder):
        self.dir = folder
        self.www = os.path.join(folder, "www")
        os.makedirs(self.www)
        self.port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/nginx.err;\nevents { worker_connections 64; }\n"
                    "http { access_log off; default_type application/octet-stream; etag on;\n"
                    "  client_body_temp_path %s/body;\n"
                    "  server { listen 127.0.0.1:%d; root %s;\n"
                    "    location /slow/ { limit_rate 8k; } } }\n"
                    % (folder, folder, folder, self.port, self.www))
        with open(os.path.join(folder, "nginx.out"), "wb") as err:
            self.proc = subprocess.Popen([NGINX, "-p", folder, "-c", conf], stdout=subprocess.DEVNULL, stderr=err)
        wait_listening(self.port, "nginx")

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def put(self, path, data):
        write(os.path.join(self.www, path), data)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def api(port, method, path, secret=SECRET, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Authorization": "Bearer " + secret} if secret else {}
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def gzip_named(data, name):
    out = io.BytesIO()
    with gzip.GzipFile(filename=name, mode="wb", fileobj=out, compresslevel=1, mtime=0) as g:
        g.write(data)
    return out.getvalue()


def zip_of(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries:
            z.writestr(name, data)
    return out.getvalue()


def zeros_zip(name, size):
    """A zip of one entry of `size` zero bytes: some 1,000 times smaller."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open(name, "w", force_zip64=True) as w:
            block = bytes(1 << 20)
            for _ in range(size >> 20):
                w.write(block)
    return out.getvalue()


def tgz_of(entries):
    """entries: (name, data) for files, (name, None, link) for symbolic links."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for e in entries:
            info = tarfile.TarInfo(e[0])
            if e[1] is None:
                info.type, info.linkname = tarfile.SYMTYPE, e[2]
                t.addfile(info)
            else:
                info.size = len(e[1])
                t.addfile(info, io.BytesIO(e[1]))
    return out.getvalue()


class UpdatersTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="updaters_")
        cls.nginx = Nginx(os.path.join(cls.top, "nginx"))
        lists = os.path.join(cls.top, "lists")
        os.mkdir(lists)
        subprocess.run([sys.executable, LISTS_SCRIPT, lists], check=True)
        cls.lists = lists
        # Downloads the tests do not serve stay on loopback too.
        os.environ["HARLIX_UPDATE_ALPHA_URL"] = "http://127.0.0.1:1/"
        os.environ["HARLIX_UPDATE_RELEASE_URL"] = cls.nginx.url("release/")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        shutil.rmtree(cls.top, ignore_errors=True)

    def start_core(self, extra="", binary=None):
        self.api_port = free_port()
        core = self.new_core(binary or BINARY)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mode: rule\nlog-level: info\nmixed-port: 0\n"
                    "external-controller: 127.0.0.1:%d\nsecret: %s\n%s" % (self.api_port, SECRET, extra))
        self.setup(core)
        return core

    def setup(self, core):
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertEqual(core.data("setupConfig", json.dumps({}), timeout=120), "")
        wait_listening(self.api_port, "the control interface")

    def home_file(self, name):
        return os.path.join(self.home, name)

    # -- geo databases ----------------------------------------------------------
    def geo_config(self):
        n = self.nginx
        return ("geox-url:\n  mmdb: %s\n  asn: %s\n  geoip: %s\n  geosite: %s\n"
                "rules:\n  - GEOIP,GB,DIRECT,no-resolve\n  - IP-ASN,1221,DIRECT,no-resolve\n"
                "  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n"
                % (n.url("geo/Country.mmdb"), n.url("geo/ASN.mmdb"), n.url("geo/GeoIP.dat"), n.url("geo/GeoSite.dat")))

    def test_geo_databases_replaced_while_lookups_go_on(self):
        country_v1 = read(os.path.join(MMDB_DIR, "GeoIP2-Country-Test.mmdb"))
        country_v2 = read(os.path.join(MMDB_DIR, "GeoIP2-City-Test.mmdb"))
        asn = read(os.path.join(MMDB_DIR, "GeoLite2-ASN-Test.mmdb"))
        site = read(os.path.join(self.lists, "GeoSite.dat"))
        for name, data in (("Country.mmdb", country_v1), ("ASN.mmdb", asn), ("GeoSite.dat", site)):
            write(self.home_file(name), data)
        self.nginx.put("geo/Country.mmdb", country_v2)
        self.nginx.put("geo/ASN.mmdb", asn)
        self.nginx.put("geo/GeoSite.dat", site)
        core = self.start_core(self.geo_config())
        self.assertEqual(core.data("getCountryCode", GB_ADDRESS), "gb")

        # Lookups run all along; every one must answer.
        answers, stop = [], threading.Event()

        def lookups():
            while not stop.is_set():
                answers.append(core.data("getCountryCode", GB_ADDRESS))

        t = threading.Thread(target=lookups)
        t.start()
        try:
            # The secret is required.
            for path in ("/upgrade/geo", "/configs/geo"):
                self.assertEqual(api(self.api_port, "POST", path, secret=None)[0], 401)
                self.assertEqual(api(self.api_port, "POST", path, secret="wrong")[0], 401)
            inodes = {n: os.stat(self.home_file(n)).st_ino for n in ("Country.mmdb", "ASN.mmdb", "GeoSite.dat")}
            status, body = api(self.api_port, "POST", "/upgrade/geo")
            self.assertEqual(status, 204, body)
            # The changed database is a new file renamed into place (the old
            # one, mapped by the reader, was never truncated); the unchanged
            # ones were not written at all.
            self.assertEqual(read(self.home_file("Country.mmdb")), country_v2)
            self.assertNotEqual(os.stat(self.home_file("Country.mmdb")).st_ino, inodes["Country.mmdb"])
            self.assertEqual(os.stat(self.home_file("ASN.mmdb")).st_ino, inodes["ASN.mmdb"])
            self.assertEqual(os.stat(self.home_file("GeoSite.dat")).st_ino, inodes["GeoSite.dat"])

            # A periodic driver: the served database changes between runs and
            # each run installs what is served, through either route.
            for i in range(6):
                served = country_v1 if i % 2 == 0 else country_v2
                self.nginx.put("geo/Country.mmdb", served)
                path = "/configs/geo" if i % 2 else "/upgrade/geo"
                status, body = api(self.api_port, "POST", path)
                self.assertEqual(status, 204, body)
                self.assertEqual(read(self.home_file("Country.mmdb")), served, i)
                time.sleep(0.2)

            # A corrupt download is refused and the working file stays.
            before = read(self.home_file("Country.mmdb"))
            ino = os.stat(self.home_file("Country.mmdb")).st_ino
            self.nginx.put("geo/Country.mmdb", b"\x00garbage, not a MaxMind database" * 100)
            status, body = api(self.api_port, "POST", "/upgrade/geo")
            self.assertEqual(status, 500)
            self.assertIn("invalid MMDB database file: ", json.loads(body)["message"])
            self.assertEqual(read(self.home_file("Country.mmdb")), before)
            self.assertEqual(os.stat(self.home_file("Country.mmdb")).st_ino, ino)
            # A list without "cn" likewise.
            self.nginx.put("geo/Country.mmdb", before)
            self.nginx.put("geo/GeoSite.dat", read(os.path.join(self.lists, "nocn-site.dat")))
            status, body = api(self.api_port, "POST", "/upgrade/geo")
            self.assertEqual(status, 500)
            self.assertIn("invalid GeoSite database file: ", json.loads(body)["message"])
            self.assertEqual(read(self.home_file("GeoSite.dat")), site)
            # A missing file on the server: the download fails, nothing changes.
            os.remove(os.path.join(self.nginx.www, "geo", "ASN.mmdb"))
            status, body = api(self.api_port, "POST", "/upgrade/geo")
            self.assertEqual(status, 500)
            self.assertEqual(read(self.home_file("ASN.mmdb")), asn)
        finally:
            stop.set()
            t.join(60)
        self.assertGreater(len(answers), 10)
        self.assertEqual(set(answers), {"gb"})
        # No temporary file is left beside the databases.
        self.assertEqual([n for n in os.listdir(self.home) if n.startswith(".")], [])
        self.nginx.put("geo/GeoSite.dat", site)
        self.nginx.put("geo/ASN.mmdb", asn)

    def test_geodata_mode_updates_the_geoip_list_not_the_database(self):
        geoip = read(os.path.join(self.lists, "GeoIP.dat"))
        country = read(os.path.join(MMDB_DIR, "GeoIP2-Country-Test.mmdb"))
        write(self.home_file("GeoIP.dat"), geoip)
        write(self.home_file("Country.mmdb"), country)
        # Two lists one after the other are one longer list: still sound.
        self.nginx.put("geo/GeoIP.dat", geoip + geoip)
        self.nginx.put("geo/Country.mmdb", read(os.path.join(MMDB_DIR, "GeoIP2-City-Test.mmdb")))
        self.start_core("geodata-mode: true\n" + self.geo_config().replace(
            "  - GEOIP,GB,DIRECT,no-resolve\n  - IP-ASN,1221,DIRECT,no-resolve\n  - GEOSITE,cn,DIRECT\n",
            "  - GEOIP,CN,DIRECT,no-resolve\n"))
        status, body = api(self.api_port, "POST", "/upgrade/geo")
        self.assertEqual(status, 204, body)
        self.assertEqual(read(self.home_file("GeoIP.dat")), geoip + geoip)
        self.assertEqual(read(self.home_file("Country.mmdb")), country)
        self.assertFalse(os.path.exists(self.home_file("ASN.mmdb")))  # not in use: not fetched
        # A list without "cn" is refused with the loader's reason.
        self.nginx.put("geo/GeoIP.dat", read(os.path.join(self.lists, "nocn-ip.dat")))
        status, body = api(self.api_port, "POST", "/upgrade/geo")
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body)["message"], "invalid GeoIP database file: country cn not found")
        self.assertEqual(read(self.home_file("GeoIP.dat")), geoip + geoip)

    def test_second_geo_update_during_a_run_is_refused(self):
        # The database comes slowly (about 2 s): a second run starts meanwhile.
        big = read(os.path.join(MMDB_DIR, "GeoIP2-City-Test.mmdb"))
        self.nginx.put("slow/Country.mmdb", big)
        write(self.home_file("Country.mmdb"), read(os.path.join(MMDB_DIR, "GeoIP2-Country-Test.mmdb")))
        core = self.start_core("geox-url:\n  mmdb: %s\nrules:\n  - GEOIP,GB,DIRECT,no-resolve\n  - MATCH,DIRECT\n"
                               % self.nginx.url("slow/Country.mmdb"))
        self.assertIs(core.data("startLog"), True)
        results = []
        first = threading.Thread(target=lambda: results.append(api(self.api_port, "POST", "/upgrade/geo")))
        first.start()
        # The second request comes once the first run has begun.
        self.assertTrue(core.wait_message(
            lambda m: m["type"] == "log" and "[GEO] Updating GEO database" in m["data"]["Payload"], 20))
        status, body = api(self.api_port, "POST", "/configs/geo")
        self.assertEqual((status, json.loads(body)), (500, {"message": "GEO database is updating, skip"}))
        first.join(60)
        # The running update was not disturbed, and the next one may run.
        self.assertEqual(results[0][0], 204, results)
        self.assertEqual(read(self.home_file("Country.mmdb")), big)
        self.assertEqual(core.data("getCountryCode", GB_ADDRESS), "gb")
        self.assertEqual(api(self.api_port, "POST", "/configs/geo")[0], 204)

    def test_geo_update_to_a_named_file_over_the_channel(self):
        asn = read(os.path.join(MMDB_DIR, "GeoLite2-ASN-Test.mmdb"))
        self.nginx.put("geo/ASN.mmdb", asn)
        self.nginx.put("geo/GeoIP.dat", read(os.path.join(self.lists, "nocn-ip.dat")))
        core = self.start_core(self.geo_config().split("rules:")[0])
        request = {"geo-type": "ASN", "geo-name": "ASN.mmdb"}
        self.assertEqual(core.data("updateGeoData", json.dumps(request), timeout=60), "")
        self.assertEqual(read(self.home_file("ASN.mmdb")), asn)
        write(self.home_file("GeoIP.dat"), b"old list")
        request = {"geo-type": "GEOIP", "geo-name": "GeoIP.dat"}
        self.assertIn("invalid GeoIP database file: ", core.data("updateGeoData", json.dumps(request), timeout=60))
        self.assertEqual(read(self.home_file("GeoIP.dat")), b"old list")
        # A folder on another file system (a tmpfs): the new file is made in
        # that folder and renamed there.
        mounted = self.home_file("mnt")
        os.mkdir(mounted)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mounted],
                          capture_output=True).returncode != 0:
            print("skipped the tmpfs part: mounting a tmpfs needs root")
            return
        try:
            write(os.path.join(mounted, "ASN.mmdb"), b"old")
            request = {"geo-type": "ASN", "geo-name": "mnt/ASN.mmdb"}
            self.assertEqual(core.data("updateGeoData", json.dumps(request), timeout=60), "")
            self.assertEqual(read(os.path.join(mounted, "ASN.mmdb")), asn)
            self.assertEqual(os.listdir(mounted), ["ASN.mmdb"])
        finally:
            subprocess.run(["umount", mounted], check=True)

    def test_geo_update_over_the_channel_from_the_address_the_request_names(self):
        # The configured address serves a list without "cn"; the request
        # names another that serves a sound one, and that one is fetched.
        self.nginx.put("geo/configured.dat", read(os.path.join(self.lists, "nocn-site.dat")))
        sound = read(os.path.join(self.lists, "GeoSite.dat"))
        self.nginx.put("geo/named.dat", sound)
        core = self.start_core("geox-url:\n  geosite: %s\n" % self.nginx.url("geo/configured.dat"))
        named = {"geo-type": "GEOSITE", "geo-name": "GeoSite.dat", "geo-url": self.nginx.url("geo/named.dat")}
        self.assertEqual(core.data("updateGeoData", json.dumps(named), timeout=60), "")
        self.assertEqual(read(self.home_file("GeoSite.dat")), sound)
        # Without an address (or with an empty one) the configured one is used.
        for request in ({"geo-type": "GEOSITE", "geo-name": "GeoSite.dat"},
                        {"geo-type": "GEOSITE", "geo-name": "GeoSite.dat", "geo-url": ""}):
            self.assertIn("invalid GeoSite database file: ",
                          core.data("updateGeoData", json.dumps(request), timeout=60))
        self.assertEqual(read(self.home_file("GeoSite.dat")), sound)

    # -- the core's own executable -----------------------------------------------
    def test_core_replaces_its_executable_and_restarts_into_it(self):
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        exe = os.path.join(bindir, "NorvaneCore")
        shutil.copy2(BINARY, exe)
        old = read(exe)
        # The new build: a program that leaves a mark with its process id
        # and then runs the core kept elsewhere, with the same arguments.
        real = os.path.join(self.dir, "real", "NorvaneCore")
        os.makedirs(os.path.dirname(real))
        shutil.copy2(BINARY, real)
        marker = os.path.join(self.dir, "new-build-ran")
        new = ('#!/bin/sh\necho "$$" > "%s"\nexec "%s" "$@"\n' % (marker, real)).encode()
        name = "Harlix-linux-amd64-v1"
        package = gzip_named(new, name)
        self.assertLess(len(package), 32 << 20)
        rel = "release/%s-1.10.9.gz" % name
        self.nginx.put(rel, package)
        core = self.start_core(binary=exe)
        pid = core.proc.pid

        self.assertEqual(api(self.api_port, "POST", "/upgrade", secret=None)[0], 401)
        cases = [
            ("1.10.0\n", hashlib.sha256(package).hexdigest(), "update error: already using latest version 1.10.0"),
            # "force" counts only as the exact text "true".
            ("1.10.0\n&force=TRUE", hashlib.sha256(package).hexdigest(), "already using latest version"),
            ("../../../etc/x\n", hashlib.sha256(package).hexdigest(), "invalid version text"),
            ("<html>404</html>", hashlib.sha256(package).hexdigest(), "invalid version text"),
            ("1.10.9\n", "0" * 64, "checksum mismatch"),
            ("1.10.8\n", None, "attempted to read more than 33554432 bytes"),  # a package of 32 MiB
        ]
        self.nginx.put("release/%s-1.10.8.gz" % name, b"\x1f\x8b" + b"\x00" * ((32 << 20) - 2))
        for version, digest, want in cases:
            version, _, query = version.partition("&")
            self.nginx.put("release/version.txt", version.encode())
            if digest:
                self.nginx.put(rel + ".sha256", (digest + "  " + name + "\n").encode())
            status, body = api(self.api_port, "POST", "/upgrade?channel=release" + ("&" + query if query else ""))
            self.assertEqual(status, 500, version)
            self.assertIn(want, json.loads(body)["message"])
            self.assertEqual(read(exe), old)
            self.assertFalse(os.path.exists(os.path.join(bindir, "harlix-update")))

        self.nginx.put("release/version.txt", b"1.10.9\n")
        self.nginx.put(rel + ".sha256", (hashlib.sha256(package).hexdigest() + "  " + name + "\n").encode())
        ino = os.stat(exe).st_ino
        status, body = api(self.api_port, "POST", "/upgrade?channel=Release")
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))
        # The process became the new build: it connects to the app's socket
        # again, under the same process id, and reports the new version.
        core.reader.join(30)  # the old image's connection ended with it
        core.closed = False
        core.accept()
        self.assertEqual(core.proc.pid, pid)
        self.assertIsNone(core.proc.poll())
        self.setup(core)
        self.assertEqual(read(marker).strip(), str(pid).encode())
        # Renamed into place, never written: a new file, and the old build
        # kept as the backup.
        self.assertEqual(read(exe), new)
        self.assertNotEqual(os.stat(exe).st_ino, ino)
        self.assertEqual(os.stat(exe).st_mode & 0o777, 0o755)
        self.assertEqual(read(os.path.join(bindir, "harlix-backup", "NorvaneCore")), old)
        self.assertEqual(sorted(os.listdir(bindir)), ["NorvaneCore", "harlix-backup"])

    # -- the external web UI -----------------------------------------------------
    def ui_config(self, url, ui="ui", name=""):
        return "external-ui: %s\nexternal-ui-url: %s\n%s" % (
            ui, self.nginx.url(url), "external-ui-name: %s\n" % name if name else "")

    def reconfigure(self, core, extra):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mode: rule\nlog-level: info\nmixed-port: 0\n"
                    "external-controller: 127.0.0.1:%d\nsecret: %s\n%s" % (self.api_port, SECRET, extra))
        self.assertEqual(core.data("setupConfig", json.dumps({}), timeout=120), "")

    def test_ui_unpacked_into_its_folder(self):
        self.nginx.put("ui/dash.zip", zip_of([("dash-main/index.html", b"<html>v1</html>"),
                                               ("dash-main/assets/app.js", b"run()")]))
        self.nginx.put("ui/site.tgz", tgz_of([("index.html", b"<html>v2</html>"), ("img/logo.svg", b"<svg/>")]))
        outside = os.path.join(self.dir, "evil.txt")
        self.nginx.put("ui/climb.zip", zip_of([("index.html", b"x"), ("../evil.txt", b"evil")]))
        self.nginx.put("ui/abs.tgz", tgz_of([("index.html", b"x"), (outside, b"evil")]))
        self.nginx.put("ui/link.tgz", tgz_of([("out", None, self.dir), ("out/evil.txt", b"evil"),
                                               ("index.html", b"<html>links skipped</html>")]))
        self.nginx.put("ui/page.html", b"<html>not an archive</html>")
        self.nginx.put("ui/bomb.zip", zeros_zip("index.html", 300 << 20))
        self.nginx.put("ui/many.zip", zip_of([("f%d.js" % i, b"x") for i in range(10001)]))

        # The folder is missing: applying the configuration downloads the UI.
        core = self.start_core(self.ui_config("ui/dash.zip"))
        ui = self.home_file("ui")
        self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>v1</html>")
        self.assertEqual(read(os.path.join(ui, "assets", "app.js")), b"run()")
        status, body = api(self.api_port, "GET", "/ui/index.html", secret=None)
        self.assertEqual((status, body), (200, b"<html>v1</html>"))

        self.assertEqual(api(self.api_port, "POST", "/upgrade/ui", secret=None)[0], 401)
        self.reconfigure(core, self.ui_config("ui/site.tgz"))
        self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>v1</html>")  # not empty: not fetched
        status, body = api(self.api_port, "POST", "/upgrade/ui")
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))
        self.assertEqual(sorted(os.listdir(ui)), ["img", "index.html"])
        self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>v2</html>")

        # Refused archives leave the folder as it was and write nothing
        # outside it.
        for url, want in (("ui/climb.zip", "invalid file path: "), ("ui/abs.tgz", "invalid file path: "),
                          ("ui/page.html", "unknown or unsupported file type")):
            self.reconfigure(core, self.ui_config(url))
            status, body = api(self.api_port, "POST", "/upgrade/ui")
            self.assertEqual(status, 500, url)
            self.assertIn(want, json.loads(body)["message"])
            self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>v2</html>")
            self.assertFalse(os.path.exists(outside))
            self.assertFalse(os.path.exists(self.home_file("downloadUI.tmp")))
        # Archives that unpack beyond the bounds (256 MiB, 10,000 entries):
        # small downloads, refused with the folder as it was.
        for url, want in (("ui/bomb.zip", "archive unpacks to more than 268435456 bytes"),
                          ("ui/many.zip", "archive has more than 10000 entries")):
            self.reconfigure(core, self.ui_config(url))
            status, body = api(self.api_port, "POST", "/upgrade/ui")
            self.assertEqual(status, 500, url)
            self.assertIn(want, json.loads(body)["message"])
            self.assertEqual(sorted(os.listdir(ui)), ["img", "index.html"])
            self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>v2</html>")
            self.assertFalse(os.path.exists(self.home_file("downloadUI.tmp")))
        # Links are never created, so nothing goes through one.
        self.reconfigure(core, self.ui_config("ui/link.tgz"))
        self.assertEqual(api(self.api_port, "POST", "/upgrade/ui")[0], 200)
        self.assertFalse(os.path.islink(os.path.join(ui, "out")))
        self.assertFalse(os.path.exists(outside))
        self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>links skipped</html>")

        # Without a UI folder in the settings nothing is fetched on its own,
        # and a request installs into "ui" of the home folder.
        shutil.rmtree(ui)
        self.reconfigure(core, "external-ui-url: %s\n" % self.nginx.url("ui/site.tgz"))
        self.assertFalse(os.path.exists(ui))
        self.assertEqual(api(self.api_port, "POST", "/upgrade/ui")[0], 200)
        self.assertEqual(read(os.path.join(ui, "index.html")), b"<html>v2</html>")

        # The home folder itself is never the UI folder: it would be emptied.
        self.reconfigure(core, self.ui_config("ui/site.tgz", ui="."))
        status, body = api(self.api_port, "POST", "/upgrade/ui")
        self.assertEqual(status, 500)
        self.assertIn("is not inside the home folder", json.loads(body)["message"])
        self.assertTrue(os.path.exists(self.home_file("config.yaml")))

        # A UI folder on another file system (a tmpfs): moved by copying.
        mounted = self.home_file("ui")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mounted],
                          capture_output=True).returncode != 0:
            print("skipped the cross-device part: mounting a tmpfs needs root")
            return
        try:
            self.reconfigure(core, self.ui_config("ui/dash.zip", name="panel"))
            self.assertEqual(read(os.path.join(mounted, "panel", "index.html")), b"<html>v1</html>")
            self.reconfigure(core, self.ui_config("ui/site.tgz", name="panel"))
            status, body = api(self.api_port, "POST", "/upgrade/ui")
            self.assertEqual(status, 200, body)
            self.assertEqual(read(os.path.join(mounted, "panel", "index.html")), b"<html>v2</html>")
            self.assertEqual(read(os.path.join(mounted, "panel", "img", "logo.svg")), b"<svg/>")
            self.assertFalse(os.path.exists(self.home_file("downloadUI.tmp")))
        finally:
            subprocess.run(["umount", mounted], check=True)


if __name__ == "__main__":
    if not BINARY or not NGINX:
        print("skipped: needs the NorvaneCore binary and nginx")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
