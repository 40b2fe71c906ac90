"""The real NorvaneCore, driven over its command channel, with "ssh" nodes
served by Debian's OpenSSH server, started here on loopback with its own
configuration, host key and authorized keys; curl fetches from a loopback
web server through the core's mixed port.

The server runs in a mount namespace of its own where /etc/shadow is a copy
giving root a known password, so password login can be tested without
touching the machine's accounts. Needs root.

Usage: ssh_e2e_test.py <path of NorvaneCore> [unittest arguments]"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import CoreTestCase, free_port, start_http_server, wait_for, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
SSHD = "/usr/sbin/sshd"
PASSWORD = "loopback-ssh-secret"


def keygen(path, kind="ed25519", passphrase="", pem=False):
    args = ["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-C", "norvane-test", "-f", path]
    if pem:
        args += ["-m", "PEM"]
    subprocess.run(args, check=True)
    with open(path + ".pub") as f:
        return f.read().strip()


class SshServer:
    """One sshd on a loopback port; its log (one "Connection from" line per
    TCP connection) goes to a file."""

    def __init__(self, folder, authorized, port=None):
        self.folder = folder
        self.port = port or free_port()
        self.host_pub = keygen(os.path.join(folder, "host_key"))
        with open(os.path.join(folder, "authorized_keys"), "w") as f:
            f.write("\n".join(authorized) + "\n")
        salted = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True, capture_output=True,
                                text=True).stdout.strip()
        with open("/etc/shadow") as f:
            lines = [line for line in f.read().splitlines() if not line.startswith("root:")]
        with open(os.path.join(folder, "shadow"), "w") as f:
            f.write("\n".join(["root:%s:19000:0:99999:7:::" % salted] + lines) + "\n")
        os.chmod(os.path.join(folder, "shadow"), 0o600)
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port,
                "ListenAddress 127.0.0.1",
                "HostKey %s" % os.path.join(folder, "host_key"),
                "PidFile none",
                "AuthorizedKeysFile %s" % os.path.join(folder, "authorized_keys"),
                "StrictModes no",
                "UsePAM no",
                "PermitRootLogin yes",
                "PasswordAuthentication yes",
                "PubkeyAuthentication yes",
                "KbdInteractiveAuthentication no",
                "AllowTcpForwarding yes",
                "MaxStartups 200",
                "LogLevel DEBUG1",  # shows the client's version text and each key's algorithm
                # The signature algorithms are OpenSSH 9.2's defaults, which
                # refuse an RSA login signed with SHA-1 ("ssh-rsa").
            ]) + "\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.log_path = os.path.join(folder, "sshd.log")
        self.log = open(self.log_path, "wb")
        script = "mount --bind %s /etc/shadow && exec %s -D -e -f %s" % (os.path.join(folder, "shadow"), SSHD,
                                                                          config)
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_port(self.port):
            raise RuntimeError("sshd never listened: %s" % self.text())

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def connections(self):
        return len(re.findall(r"Connection from 127\.0\.0\.1 port \d+", self.text()))

    def live_connections(self):
        return len(subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split())

    def drop_connections(self):
        """Ends every SSH connection (the per-connection children) and keeps
        the listener."""
        children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        for pid in children:
            os.kill(int(pid), signal.SIGTERM)
        return len(children)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root: sshd runs in a mount namespace of its own")
class SshTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ssh-e2e-")
        cls.files = os.path.join(cls.folder, "www")
        os.makedirs(cls.files)
        # Larger than one SSH channel window packet, so flow control runs.
        cls.body = os.urandom(3 * 1024 * 1024)
        with open(os.path.join(cls.files, "big"), "wb") as f:
            f.write(cls.body)
        cls.web = start_http_server(files_dir=cls.files)
        cls.web_port = cls.web.server_address[1]
        cls.keys = {}
        authorized = []
        for name, kind, passphrase, pem in [("plain", "ed25519", "", False), ("locked", "ed25519", "key-pass", False),
                                            ("rsa-pem", "rsa", "", True), ("rsa-locked-pem", "rsa", "key-pass", True),
                                            ("rsa-openssh", "rsa", "", False),
                                            ("rsa-locked-openssh", "rsa", "key-pass", False)]:
            path = os.path.join(cls.folder, name)
            authorized.append(keygen(path, kind, passphrase, pem))
            with open(path) as f:
                cls.keys[name] = (path, f.read())
        path = os.path.join(cls.folder, "stranger")
        keygen(path)
        with open(path) as f:
            cls.keys["stranger"] = (path, f.read())
        cls.server = SshServer(cls.folder, authorized)
        # Key files outside the core's home folder are read from here.
        os.environ["SAFE_PATHS"] = cls.folder

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.web.shutdown()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start(self, config):
        return self.start_core(BINARY, config)

    def through(self, fields, extra=""):
        port = free_port()
        line = json.dumps(dict({"name": "p", "type": "ssh", "server": "127.0.0.1", "port": self.server.port,
                                "username": "root"}, **fields))
        self.start("mixed-port: %d\nmode: rule\nlog-level: info\nproxies:\n  - %s\n%srules:\n  - MATCH,p\n"
                   % (port, line, extra))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        return port

    def curl(self, port, path="/", host="127.0.0.1"):
        return subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                               "127.0.0.1:%d" % port, "http://%s:%d%s" % (host, self.web_port, path)],
                              capture_output=True, timeout=30)

    def assert_fetches(self, port, path="/", host="127.0.0.1"):
        r = self.curl(port, path, host)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout

    def log_line(self, text, timeout=10):
        m = self.cores[-1].wait_message(lambda m: m["type"] == "log" and text in m["data"]["Payload"], timeout)
        return m and m["data"]["Payload"]

    def test_logins_reach_the_web_server(self):
        plain_path, plain_text = self.keys["plain"]
        locked_path, locked_text = self.keys["locked"]
        # A relative path is looked up under the home folder.
        shutil.copy(locked_path, os.path.join(self.home, "id_locked"))
        cases = [
            ("key text", {"private-key": plain_text}),
            ("encrypted key, absolute path", {"private-key": locked_path, "private-key-passphrase": "key-pass"}),
            ("RSA key in PEM", {"private-key": self.keys["rsa-pem"][1]}),
            ("password", {"password": PASSWORD}),
            ("encrypted key, relative path", {"private-key": "id_locked", "private-key-passphrase": "key-pass"}),
            ("key refused, then password", {"private-key": self.keys["stranger"][1], "password": PASSWORD}),
            ("pinned host key", {"password": PASSWORD, "host-key": [self.server.host_pub]}),
            ("host key among others", {"password": PASSWORD,
                                       "host-key": [self.keys_pub_other(), self.server.host_pub]}),
            ("host key algorithm offered", {"password": PASSWORD, "host-key-algorithms": ["ssh-ed25519"]}),
        ]
        for what, fields in cases:
            with self.subTest(what):
                port = self.through(fields)
                self.assertIn(b"hello from the test server", self.assert_fetches(port))
                # A destination name travels to the server, which resolves it.
                self.assertEqual(self.assert_fetches(port, "/file/big", "localhost"), self.body)
                self.cores[-1].close()

    def test_rsa_keys_log_in_with_sha2_signatures(self):
        """An RSA key against the server's default algorithms: the login is
        signed as rsa-sha2-512, as the server's log shows."""
        cases = [
            ("PEM", {"private-key": self.keys["rsa-pem"][1]}),
            ("PEM with a passphrase", {"private-key": self.keys["rsa-locked-pem"][0],
                                       "private-key-passphrase": "key-pass"}),
            ("OpenSSH form", {"private-key": self.keys["rsa-openssh"][1]}),
        ]
        for what, fields in cases:
            with self.subTest(what):
                before = len(self.server.text())
                port = self.through(fields)
                self.assertEqual(self.assert_fetches(port, "/file/big"), self.body)
                log = self.server.text()[before:]
                self.assertRegex(log, r"Accepted publickey for root from 127\.0\.0\.1 port \d+ ssh2: RSA ")
                self.assertIn("rsa-sha2-512", log)
                self.cores[-1].close()

    def test_rsa_key_that_cannot_sign_with_sha2_says_why(self):
        # A passphrase-protected key in the OpenSSH form is read by libssh2
        # alone, which signs only with SHA-1: the server refuses it, and the
        # error says so instead of blaming the user name or the key.
        port = self.through({"private-key": self.keys["rsa-locked-openssh"][1], "private-key-passphrase": "key-pass"})
        r = self.curl(port)
        self.assertNotEqual(r.returncode, 0)
        self.assertIsNotNone(self.log_line("signs only as ssh-rsa, which OpenSSH 8.8 and later refuse by default"))
        self.assertRegex(self.server.text(), r"ssh-rsa.*not in PubkeyAcceptedAlgorithms|"
                                             r"key type ssh-rsa not in PubkeyAcceptedAlgorithms")

    def keys_pub_other(self):
        with open(self.keys["plain"][0] + ".pub") as f:
            return f.read().strip()

    def test_failed_logins_and_a_wrong_host_key_are_refused(self):
        cases = [
            ("wrong password", {"password": "not-the-password"}, "password"),
            ("encrypted key, wrong passphrase", {"private-key": self.keys["locked"][1],
                                                  "private-key-passphrase": "wrong"}, "publickey"),
            ("host key algorithm the server lacks", {"password": PASSWORD,
                                                     "host-key-algorithms": ["ecdsa-sha2-nistp256"]},
             "handshake"),
            ("host key of another machine", {"password": PASSWORD, "host-key": [self.keys_pub_other()]},
             "host key mismatch, server send :ssh-ed25519 " + self.server.host_pub.split()[1]),
        ]
        for what, fields, text in cases:
            with self.subTest(what):
                before = self.server.connections()
                port = self.through(fields)
                r = self.curl(port)
                self.assertNotEqual(r.returncode, 0)
                self.assertNotIn(b"hello from the test server", r.stdout)
                self.assertIsNotNone(self.log_line(text), "no log line with %r" % text)
                self.assertGreater(self.server.connections(), before)
                self.cores[-1].close()

    def test_parallel_dials_share_one_connection_and_a_dropped_one_is_redialled(self):
        port = self.through({"password": PASSWORD})
        before = self.server.connections()

        def fetch(i):
            return self.curl(port, "/item-%d" % i)

        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            results = list(pool.map(fetch, range(50)))
        for r in results:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertIn(b"hello from the test server", r.stdout)
        self.assertEqual(self.server.connections() - before, 1)
        # The client's version text, as the server read it.
        versions = re.findall(r"remote software version (\S+)", self.server.text())
        self.assertTrue(versions)
        for v in versions:
            self.assertRegex(v, r"^OpenSSH_(7\.[0-9]|8\.[0-8])$")
        # The server ends the connection; the next dial makes a new one.
        self.assertEqual(self.server.drop_connections(), 1)
        time.sleep(0.5)
        self.assert_fetches(port)
        self.assertEqual(self.server.connections() - before, 2)

    def test_dropped_node_closes_its_connection(self):
        port = self.through({"password": PASSWORD})
        self.assert_fetches(port)
        self.assertEqual(self.server.live_connections(), 1)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\nmode: rule\nproxies: []\nrules:\n  - MATCH,DIRECT\n" % port)
        self.assertEqual(self.cores[-1].data("setupConfig", json.dumps({})), "")
        self.assertTrue(wait_for(lambda: self.server.live_connections() == 0, 10),
                        "the SSH connection outlived its node")

    def test_silent_server_ends_the_handshake_with_the_dial(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        ended = []

        def serve():
            conn, _ = listener.accept()
            conn.settimeout(60)
            try:
                conn.recv(4096)  # the client's version line
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            ended.append(time.time())
            conn.close()

        threading.Thread(target=serve, daemon=True).start()
        port = free_port()
        line = json.dumps({"name": "p", "type": "ssh", "server": "127.0.0.1", "port": listener.getsockname()[1],
                           "username": "root", "password": PASSWORD})
        self.start("mixed-port: %d\nmode: rule\nproxies:\n  - %s\nrules:\n  - MATCH,p\n" % (port, line))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        began = time.time()
        r = self.curl(port)
        self.assertNotEqual(r.returncode, 0)
        # The dial's time limit closes the connection of the stuck handshake.
        self.assertTrue(wait_for(lambda: ended, 20), "the stuck handshake's connection stayed open")
        self.assertLess(ended[0] - began, 20)

    def test_refused_destination_fails_the_dial(self):
        port = self.through({"password": PASSWORD})
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "20", "--socks5-hostname",
                            "127.0.0.1:%d" % port, "http://127.0.0.1:%d/" % free_port()],
                           capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIsNotNone(self.log_line("Channel open failure"))
        # The SSH connection stays and serves the next dial.
        before = self.server.connections()
        self.assert_fetches(port)
        self.assertEqual(self.server.connections(), before)

    def test_unknown_server_key_is_pinned_with_a_warning(self):
        other_folder = tempfile.mkdtemp(prefix="ssh-e2e-other-")
        self.addCleanup(shutil.rmtree, other_folder, True)
        first = SshServer(other_folder, [])
        self.addCleanup(lambda: first.proc.poll() is None and first.close())
        port = free_port()
        line = json.dumps({"name": "p", "type": "ssh", "server": "127.0.0.1", "port": first.port,
                           "username": "root", "password": PASSWORD})
        self.start("mixed-port: %d\nmode: rule\nproxies:\n  - %s\nrules:\n  - MATCH,p\n" % (port, line))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        self.assert_fetches(port)
        self.assertIsNotNone(self.log_line("no host-key configured"))
        # Another server, with another host key, takes over the address: the
        # pinned key refuses it.
        first.drop_connections()
        first.close()
        os.remove(os.path.join(other_folder, "host_key"))
        os.remove(os.path.join(other_folder, "host_key.pub"))
        second = SshServer(other_folder, [], first.port)
        self.addCleanup(second.close)
        self.assertNotEqual(second.host_pub, first.host_pub)
        self.assertNotEqual(self.curl(port).returncode, 0)
        self.assertIsNotNone(self.log_line("host key mismatch, server send :ssh-ed25519 " + second.host_pub.split()[1]))

    def test_node_dials_through_its_dialer_proxy(self):
        microsocks = shutil.which("microsocks")
        if not microsocks:
            self.skipTest("microsocks is not installed (Debian package microsocks)")
        socks_port = free_port()
        extra = "  - {name: s5, type: socks5, server: 127.0.0.1, port: %d}\n" % socks_port
        fields = {"password": PASSWORD, "dialer-proxy": "s5"}
        # Without the SOCKS5 server the node cannot be reached ...
        port = self.through(fields, extra)
        self.assertNotEqual(self.curl(port).returncode, 0)
        self.cores[-1].close()
        # ... with it, it is, and the SSH server sees the SOCKS5 server's connection.
        proc = subprocess.Popen([microsocks, "-i", "127.0.0.1", "-p", str(socks_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        self.assertTrue(wait_port(socks_port), "microsocks never listened")
        before = self.server.connections()
        port = self.through(fields, extra)
        self.assertEqual(self.assert_fetches(port, "/file/big"), self.body)
        self.assertEqual(self.server.connections() - before, 1)

    def test_entries_are_checked(self):
        core = self.new_core(BINARY)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        base = {"name": "p", "type": "ssh", "server": "127.0.0.1", "port": 22, "username": "root"}
        cases = [
            ({"host-key": ["ssh-ed25519 not-base64!"]}, "parse host key :ssh-ed25519 not-base64!"),
            ({"host-key": ["ssh-rsa " + self.keys_pub_other().split()[1]]}, "parse host key :ssh-rsa "),
            ({"private-key": "/etc/hostname"}, "path is not subpath of home directory or SAFE_PATHS"),
            ({"private-key": "missing-key"}, "missing-key"),
            ({"private-key": self.keys["locked"][1]}, "this private key is passphrase protected"),
            ({"private-key": "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"},
             "cannot read the private key"),
        ]
        for fields, text in cases:
            with self.subTest(fields=fields):
                path = os.path.join(self.home, "bad.yaml")
                with open(path, "w") as f:
                    f.write("proxies:\n  - %s\n" % json.dumps(dict(base, **fields)))
                self.assertIn(text, core.data("validateConfig", path))
        core.close()


if __name__ == "__main__":
    if not BINARY or not shutil.which("curl") or not os.path.exists(SSHD):
        print("skipped: needs the NorvaneCore binary, curl and sshd (Debian package openssh-server)")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
