"""A small stand-in for the app's end of the command channel: it listens on a
unix socket or a loopback TCP port, starts NorvaneCore pointed at it, and
sends requests and collects replies (by id) and pushed messages."""

import json
import os
import queue
import shutil
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import http.server


# The channel's contract: the methods the core answers. A test that sends
# anything else is out of step with the core and fails at once.
CONTRACT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core", "Harlix", "hub",
                             "channel", "contract.json")
with open(CONTRACT_PATH) as _f:
    CONTRACT = json.load(_f)
ANSWERED = {m["name"] for m in CONTRACT["methods"] if m["core"]}


def wait_for(cond, seconds=5):
    """Polls cond until it holds or the time is up; its last answer."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def close_and_check(test, cores):
    """Closes each core; a sanitizer build reports its findings on standard
    error, which fails the test."""
    for c in cores:
        c.close()
        err = c.stderr()
        test.assertNotIn(b"Sanitizer", err, err[-4000:].decode(errors="replace"))
        test.assertNotIn(b"runtime error:", err, err[-4000:].decode(errors="replace"))


# Ports this process has handed out: two draws of one test (a listener
# and the mixed port drawn one after the other) must never coincide.
_handed_out = set()


def _port_below_the_ephemeral_range(kind):
    """A port free now, drawn below the kernel's range of ephemeral ports:
    a port the system hands out itself could be given to some other
    program's outgoing connection before the test's server binds it. Never
    one this process handed out before."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    top = max(low, 12000)
    for _ in range(200):
        port = random.randrange(10000, top)
        if port in _handed_out:
            continue
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            _handed_out.add(port)
            return port
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port():
    return _port_below_the_ephemeral_range(socket.SOCK_STREAM)


def free_udp_port():
    return _port_below_the_ephemeral_range(socket.SOCK_DGRAM)


class UdpResponder:
    """A UDP server on loopback that sends back answer(datagram) for each
    datagram it receives (nothing when that is None)."""

    def __init__(self, answer):
        self.answer = answer
        # Datagrams that answer() could not read: kept, so that a test can
        # show them, and the server goes on serving the next ones.
        self.malformed = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65535)
            except OSError:
                return
            try:
                reply = self.answer(data)
            except (ValueError, IndexError) as e:
                self.malformed.append(data)
                print("udp responder on %d: unreadable datagram from %s (%s): %s" % (self.port, peer, e, data.hex()),
                      file=sys.stderr)
                continue
            if reply is not None:
                self.sock.sendto(reply, peer)

    def close(self):
        self.sock.close()


def dns_question(query):
    """The name and type a DNS query asks for, and where its question ends."""
    at, labels = 12, []
    while query[at]:
        labels.append(query[at + 1:at + 1 + query[at]].decode())
        at += 1 + query[at]
    return ".".join(labels), struct.unpack("!H", query[at + 1:at + 3])[0], at + 5


def dns_reply(query, question_end, rtype=0, rdata=None):
    """The answer to `query`: one record of `rtype` with `rdata` for the
    name asked, or none when `rdata` is None."""
    record = b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 60, len(rdata)) + rdata if rdata is not None else b""
    return (query[:2] + struct.pack("!HHHHH", 0x8180, 1, 0 if rdata is None else 1, 0, 0) + query[12:question_end] +
            record)


def dns_answer(queried, table):
    """An answer function for a UdpResponder serving DNS: an A record for
    the names of `table` (name -> IPv4 text), no record otherwise; each name
    asked is appended to `queried`."""
    def answer(query):
        name, qtype, end = dns_question(query)
        queried.append(name)
        ip = table.get(name) if qtype == 1 else None
        return dns_reply(query, end, 1, socket.inet_aton(ip) if ip else None)
    return answer


def start_capture(test, port, udp=False):
    """tshark on loopback for the packets to `port` (read as TLS, or with
    `udp` as QUIC, whose Initial packets tshark opens), one line each:
    source port, the server name of a ClientHello, the TLS record types and
    lengths, the TCP or UDP payload in hex (tab-separated). A queue of its
    lines, returned once a probe connection (a probe datagram) shows the
    capture is live; stopped when the test ends."""
    proto = "udp" if udp else "tcp"
    tshark = subprocess.Popen(["tshark", "-i", "lo", "-l", "-f", "%s dst port %d" % (proto, port),
                               "-d", "%s.port==%d,%s" % (proto, port, "quic" if udp else "tls"), "-T", "fields",
                               "-e", proto + ".srcport", "-e", "tls.handshake.extensions_server_name",
                               "-e", "tls.record.content_type", "-e", "tls.record.length", "-e", proto + ".payload"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    # Terminated (not killed), so that it stops its capture child, which
    # shares the output pipe the reader thread waits on.
    test.addCleanup(tshark.stdout.close)
    test.addCleanup(tshark.wait, 10)
    test.addCleanup(tshark.terminate)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.rstrip("\n").split("\t")) for line in tshark.stdout],
                     daemon=True).start()
    live, deadline = False, time.time() + 20
    while not live and time.time() < deadline:
        if udp:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.sendto(b"probe", ("127.0.0.1", port))
                probe_port = probe.getsockname()[1]
        else:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as probe:
                probe_port = probe.getsockname()[1]
        try:
            while not live:
                live = lines.get(timeout=0.5)[0] == str(probe_port)
        except queue.Empty:
            pass
    test.assertTrue(live, "tshark never showed the probe connection")
    return lines


def start_dnsmasq(extra_args=()):
    """dnsmasq on a free loopback port answering small.test with 192.0.2.7
    (and whatever `extra_args` add): (process, port) once it answers; three
    ports are tried, since another program may take one before dnsmasq binds
    it."""
    for _ in range(3):
        port = free_udp_port()
        proc = subprocess.Popen(
            ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--port=%d" % port,
             "--address=/small.test/192.0.2.7", "--pid-file=", "--log-facility=-", *extra_args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and proc.poll() is None:
            r = subprocess.run(["dig", "+short", "+tries=1", "+time=1", "-p", str(port), "@127.0.0.1",
                                "small.test"], capture_output=True, timeout=10)
            if r.stdout.decode().strip() == "192.0.2.7":
                return proc, port
        proc.kill()
        proc.wait(10)
    raise RuntimeError("dnsmasq did not answer")


def rss_kib(pid):
    """The resident memory of process `pid` in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    """The descriptors process `pid` holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))


def udp_port_bound(port):
    """Whether a UDP socket is bound to `port` on loopback or every address
    (read from /proc/net/udp, so the check never takes the port itself)."""
    with open("/proc/net/udp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return any(r[1] in ("0100007F:%04X" % port, "00000000:%04X" % port) for r in rows)


def tiny_dns_answer(q):
    """Answers an A question with 192.0.2.7."""
    end = q.index(b"\x00", 12) + 5
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07"
    return q[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + q[12:end] + answer


def established_to(port):
    """TCP connections in state ESTABLISHED whose local port is `port`."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        count += 1
        except FileNotFoundError:
            pass
    return count


def wait_port(port, seconds=10):
    """Whether something accepts TCP connections on 127.0.0.1:port within the time."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class Core:
    def __init__(self, binary, workdir, form="unix", preexec=None, extra_args=(), socket_mode=None):
        self.replies = {}
        self.messages = []
        self.cond = threading.Condition()
        self.next_id = 0
        self.closed = False
        if form == "unix":
            path = os.path.join(workdir, "channel.sock")
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind(path)
            if socket_mode is not None:
                os.chmod(path, socket_mode)
            arg = path
        else:
            self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.server.bind(("127.0.0.1", 0))
            arg = str(self.server.getsockname()[1])
        self.server.listen(1)
        self.server.settimeout(15)
        # Output goes to files: a pipe nobody drains could stall the core.
        self.out_path = os.path.join(workdir, "core.out")
        self.err_path = os.path.join(workdir, "core.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary, arg, *extra_args], stdout=out, stderr=err, preexec_fn=preexec)
        self.conn = None

    def accept(self):
        self.conn, _ = self.server.accept()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        # Each byte is scanned once: a reply can be a line of many megabytes.
        buf = bytearray()
        while True:
            try:
                chunk = self.conn.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                break
            scanned = len(buf)
            buf += chunk
            while (nl := buf.find(b"\n", scanned)) >= 0:
                line = bytes(buf[:nl])
                del buf[:nl + 1]
                scanned = 0
                rec = json.loads(line)
                with self.cond:
                    if rec["id"] == "" and rec["method"] == "message":
                        self.messages.append(rec["data"])
                    else:
                        self.replies.setdefault(rec["id"], []).append(rec)
                    self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def write_line(self, raw):
        self.conn.sendall(raw)

    def send(self, method, data=None):
        if method not in ANSWERED:
            raise ValueError("%s is no method the core answers (see %s)" % (method, CONTRACT_PATH))
        self.next_id += 1
        rid = "r%d" % self.next_id
        self.write_line((json.dumps({"id": rid, "method": method, "data": data}) + "\n").encode())
        return rid

    def wait(self, rid, timeout=30):
        deadline = time.time() + timeout
        with self.cond:
            while rid not in self.replies:
                left = deadline - time.time()
                if left <= 0 or self.closed:
                    raise TimeoutError("no reply to %s" % rid)
                self.cond.wait(left)
            return self.replies[rid][0]

    def call(self, method, data=None, timeout=30):
        return self.wait(self.send(method, data), timeout)

    def data(self, method, data=None, timeout=30):
        return self.call(method, data, timeout)["data"]

    def wait_message(self, pred, timeout=10):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for m in self.messages:
                    if pred(m):
                        return m
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def close(self):
        if self.conn:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
                self.conn.close()
            except OSError:
                pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.server.close()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()


class CountingHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request; /slow waits a while and counts how many such
    requests are in flight at once."""

    protocol_version = "HTTP/1.1"

    def _answer(self, body):
        srv = self.server
        if self.path.startswith("/slow"):
            with srv.lock:
                srv.inflight += 1
                srv.max_inflight = max(srv.max_inflight, srv.inflight)
                srv.slow_total += 1
            time.sleep(1.0)
            with srv.lock:
                srv.inflight -= 1
        if self.path.startswith("/hold"):
            time.sleep(5)
        payload = b"hello from the test server\n"
        if self.path.startswith("/file/") and srv.files_dir:
            with open(os.path.join(srv.files_dir, os.path.basename(self.path)), "rb") as f:
                payload = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if body:
            self.wfile.write(payload)

    def do_GET(self):
        self._answer(True)

    def do_HEAD(self):
        self._answer(False)

    def log_message(self, *args):
        pass


class CountingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256  # every delay test of a batch connects at once

    def handle_error(self, request, client_address):
        pass  # clients that the core cuts off on purpose


def start_http_server(files_dir=None, handler=CountingHandler, host="127.0.0.1"):
    """A server on a free port of a loopback address; /file/<name> serves
    files_dir/<name>."""
    srv = CountingServer((host, 0), handler)
    srv.files_dir = files_dir
    srv.lock = threading.Lock()
    srv.inflight = srv.max_inflight = srv.slow_total = 0
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Serves srv.files (path to bytes) with a strong ETag of each body,
    answers 304 to an If-None-Match that names it, and records each request's
    path and headers."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        srv = self.server
        with srv.lock:
            srv.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
        body = srv.files.get(self.path.split("?")[0])
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        tag = '"%08x"' % (hash(body) & 0xFFFFFFFF)
        if self.headers.get("If-None-Match") == tag:
            self.send_response(304)
            self.send_header("ETag", tag)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("ETag", tag)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_recording_server(files):
    """A RecordingHandler server on a free loopback port; its base URL is
    srv.url."""
    srv = CountingServer(("127.0.0.1", 0), RecordingHandler)
    srv.files = files
    srv.lock = threading.Lock()
    srv.requests = []
    srv.url = "http://127.0.0.1:%d" % srv.server_address[1]
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def make_cert(folder, host="localhost"):
    """A self-signed P-256 certificate for `host` and 127.0.0.1 in `folder`:
    the paths of the certificate and its key."""
    key = os.path.join(folder, host + ".key")
    crt = os.path.join(folder, host + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:" + host],
                   check=True, capture_output=True, timeout=30)
    return crt, key


class CoreTestCase(unittest.TestCase):
    """A fresh folder with a home per test; every core started by the test
    (kept in self.cores) is closed afterwards and its standard error checked
    for sanitizer findings."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=type(self).__name__ + "_")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.cores = []

    def tearDown(self):
        close_and_check(self, self.cores)
        shutil.rmtree(self.dir, ignore_errors=True)

    def new_core(self, binary):
        """A core connected over a unix socket in a folder of its own."""
        core = Core(binary, tempfile.mkdtemp(dir=self.dir), "unix").accept()
        self.cores.append(core)
        return core

    def start_core(self, binary, config):
        """A new core given `config` as its configuration file in self.home,
        with its log started, the configuration applied and its listeners
        open."""
        core = self.new_core(binary)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(config)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.assertIs(core.data("startListener"), True, core.messages[-10:])
        return core


class ProxyNodeTestCase(CoreTestCase):
    """Cores whose every connection goes through one configured node, a
    local web server to reach through them, and peer processes (self.procs)
    ended after each test."""
    BINARY = None

    @classmethod
    def setUpClass(cls):
        cls.http = start_http_server()
        cls.http_port = cls.http.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()

    def setUp(self):
        super().setUp()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.terminate()
            p.wait(10)
        super().tearDown()

    def start(self, config):
        return self.start_core(self.BINARY, config)

    def through(self, proxy_line, extra="", log_level="info"):
        """A core whose every connection goes through the one proxy given
        (self.cores[-1]); its mixed port."""
        port = free_port()
        self.start("mixed-port: %d\nmode: rule\nlog-level: %s\n%sproxies:\n  - %s\nrules:\n  - MATCH,p\n"
                   % (port, log_level, extra, proxy_line))
        self.assertTrue(wait_port(port), "the mixed port never opened")
        return port

    def curl(self, port):
        """curl through the SOCKS side of `port` to the web server: what it
        printed."""
        r = subprocess.run(["curl", "-s", "-S", "--noproxy", "", "-m", "10", "--socks5", "127.0.0.1:%d" % port,
                            "http://127.0.0.1:%d/" % self.http_port], capture_output=True, timeout=20)
        return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
