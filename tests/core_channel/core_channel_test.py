"""Drives the real NorvaneCore over its command channel, the way the app does,
and sends curl through its mixed port to a local HTTP server.

Usage: core_channel_test.py <path of NorvaneCore> [unittest arguments]"""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from core_client import (Core, CoreTestCase, UdpResponder, dns_answer, free_port, start_http_server,
                         wait_for, wait_port)

BINARY = None


def curl(port, url, timeout=10):
    r = subprocess.run(["curl", "-s", "--max-time", str(timeout), "-x", "http://127.0.0.1:%d" % port, url],
                       capture_output=True, text=True)
    return r.returncode, r.stdout


class CoreTest(CoreTestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("curl") is None:
            raise unittest.SkipTest("curl is not installed")
        cls.http = start_http_server(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "core",
                                                  "Harlix", "component", "mmdb", "testdata"))
        cls.http_url = "http://127.0.0.1:%d" % cls.http.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.http.shutdown()

    def write_config(self, text):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(text)

    def start(self, form="unix"):
        core = Core(BINARY, self.dir, form).accept()
        self.cores.append(core)
        return core

    def ready(self, core, config, setup=None):
        self.write_config(config)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertEqual(core.data("setupConfig", json.dumps(setup or {})), "")

    def basic_config(self, port, extra=""):
        return ("mixed-port: %d\nmode: rule\nlog-level: info\n%s"
                "proxies:\n  - {name: dead, type: http, server: 127.0.0.1, port: %d}\n"
                "proxy-groups:\n  - {name: sel, type: select, proxies: [DIRECT, REJECT, dead]}\n"
                "rules:\n  - MATCH,sel\n" % (port, extra, free_port()))

    def test_the_app_leaving_drains_the_core_before_it_exits(self):
        # When the app closes the channel, the core closes its listeners and
        # the connections they accepted, stores its state and stops its
        # workers before it exits with 0 (a sanitizer build then also checks
        # that nothing is left allocated and unreachable).
        core, _, client = self.tunnel_through_new_core()
        core.close()
        self.assertEqual(core.proc.returncode, 0)
        client.settimeout(5)
        self.assertEqual(client.recv(4096), b"")
        with open(core.out_path, "rb") as f:
            self.assertIn(b"Harlix shutting down", f.read())

    def test_a_dial_through_a_dialer_proxy_is_listed_as_an_inner_connection(self):
        # The engine's own dial of a proxy's server through its dialer-proxy
        # joins the same statistics as the client's connection: the app hears
        # of it, lists it and can close it.
        microsocks = shutil.which("microsocks")
        if microsocks is None:
            self.skipTest("microsocks is not installed (Debian package microsocks)")
        front, back = free_port(), free_port()
        for p in (front, back):
            proc = subprocess.Popen([microsocks, "-i", "127.0.0.1", "-p", str(p)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            self.addCleanup(proc.wait)
            self.addCleanup(proc.terminate)
            self.assertTrue(wait_port(p), "microsocks never listened")
        core = self.start()
        port = free_port()
        self.ready(core, "mixed-port: %d\nmode: rule\nproxies:\n"
                   "  - {name: p, type: socks5, server: 127.0.0.1, port: %d, dialer-proxy: s5}\n"
                   "  - {name: s5, type: socks5, server: 127.0.0.1, port: %d}\nrules:\n  - MATCH,p\n"
                   % (port, back, front))
        self.assertIs(core.data("startListener"), True)
        started = time.monotonic()
        hold = subprocess.Popen(["curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:%d" % port,
                                 self.http_url + "/hold"], stdout=subprocess.PIPE)
        self.addCleanup(hold.wait)
        self.addCleanup(hold.kill)
        inner = lambda m: m["metadata"]["type"] == "Inner" and m["metadata"]["destinationPort"] == str(back)
        self.assertIsNotNone(core.wait_message(lambda m: m["type"] == "request" and inner(m["data"])))
        conns = lambda: json.loads(core.data("getConnections"))["connections"] or []
        # The first dial goes through at once (a stalled one would end only
        # with the dial's 5 s limit): the client's connection is listed,
        # running on the one inner connection the engine made.
        self.assertTrue(wait_for(lambda: any(c["chains"] == ["p"] for c in conns())))
        self.assertLess(time.monotonic() - started, 3)
        listed = [c for c in conns() if inner(c)]
        self.assertEqual([c["chains"] for c in listed], [["s5"]])
        with core.cond:
            heard = [m["data"]["id"] for m in core.messages if m["type"] == "request" and inner(m["data"])]
        self.assertEqual(heard, [listed[0]["id"]])  # no earlier attempt came and went
        self.assertIs(core.data("closeConnection", listed[0]["id"]), True)
        out, _ = hold.communicate(timeout=10)
        self.assertNotIn(b"hello", out)  # the client's way to the server went with it

    def test_no_argument_is_an_error(self):
        r = subprocess.run([BINARY], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "Arguments error\n")

    def test_unreachable_socket_fails(self):
        r = subprocess.run([BINARY, os.path.join(self.dir, "missing.sock")], capture_output=True, text=True,
                           timeout=10)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("missing.sock", r.stderr)

    def test_proxy_session(self):
        core = self.start()
        self.assertIs(core.data("getIsInit"), False)
        port = free_port()
        self.ready(core, self.basic_config(port))
        self.assertTrue(core.wait_message(lambda m: m["type"] == "loaded" and m["data"] == "default"))
        self.assertIs(core.data("startListener"), True)

        code, body = curl(port, self.http_url + "/")
        self.assertEqual((code, body), (0, "hello from the test server\n"))
        request = core.wait_message(lambda m: m["type"] == "request")
        self.assertIsNotNone(request)
        self.assertEqual(request["data"]["metadata"]["destinationPort"], str(self.http.server_address[1]))
        self.assertEqual(request["data"]["chains"], ["DIRECT", "sel"])

        total = json.loads(core.data("getTotalTraffic", False))
        self.assertGreater(total["down"], 0)
        self.assertEqual(json.loads(core.data("getTotalTraffic", True)), {"up": 0, "down": 0})
        self.assertEqual(set(json.loads(core.data("getTraffic", False))), {"up", "down"})

        # A connection that stays open while it is listed and closed.
        hold = subprocess.Popen(["curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:%d" % port,
                                 self.http_url + "/hold"], stdout=subprocess.PIPE)
        conns = []
        for _ in range(50):
            conns = json.loads(core.data("getConnections"))["connections"] or []
            if conns:
                break
            time.sleep(0.1)
        self.assertEqual(len(conns), 1)
        self.assertIs(core.data("closeConnection", "no-such-id"), False)
        self.assertIs(core.data("closeConnection", conns[0]["id"]), True)
        out, _ = hold.communicate(timeout=10)
        self.assertNotIn(b"hello", out)  # cut off before the answer
        self.assertIs(core.data("closeConnections"), True)

        self.assertIs(core.data("resetTraffic"), True)
        self.assertEqual(json.loads(core.data("getTotalTraffic", False)), {"up": 0, "down": 0})

        # Selection, and the mode switched live.
        self.assertEqual(core.data("changeProxy", json.dumps({"group-name": "sel", "proxy-name": "REJECT"})), "")
        self.assertEqual(core.data("getProxies")["sel"]["now"], "REJECT")
        self.assertNotEqual(curl(port, self.http_url + "/")[1], "hello from the test server\n")
        self.assertEqual(core.data("updateConfig", json.dumps({"mode": "Global"})), "")
        self.assertEqual(core.data("changeProxy", json.dumps({"group-name": "GLOBAL", "proxy-name": "DIRECT"})), "")
        self.assertEqual(curl(port, self.http_url + "/")[1], "hello from the test server\n")
        self.assertEqual(core.data("changeProxy", json.dumps({"group-name": "nope", "proxy-name": "DIRECT"})),
                         "Not found group")
        self.assertEqual(core.data("changeProxy", json.dumps({"group-name": "dead", "proxy-name": "DIRECT"})),
                         "Group is not selectable")
        self.assertEqual(core.data("changeProxy", json.dumps({"group-name": "sel", "proxy-name": "zzz"})),
                         "proxy not exist")

        # The HTTP control interface follows external-controller; the empty text stops it.
        api = free_port()
        self.assertEqual(core.data("updateConfig", json.dumps({"external-controller": f"127.0.0.1:{api}"})), "")
        version = subprocess.run(["curl", "-s", "--noproxy", "*", "-m", "5", f"http://127.0.0.1:{api}/version"],
                                 capture_output=True, text=True).stdout
        self.assertEqual(json.loads(version)["version"], "1.10.0")
        self.assertEqual(core.data("updateConfig", json.dumps({"external-controller": ""})), "")
        # The TUN device follows the patch: made when enabled (given the rights
        # and the device node), removed when disabled.
        tun = {"enable": True, "device": "utun97", "stack": "System", "dns-hijack": [], "auto-route": False,
               "route-address": []}
        can_tun = os.geteuid() == 0 and os.path.exists("/dev/net/tun")
        self.assertEqual(core.data("updateConfig", json.dumps({"tun": tun})), "")
        link = lambda: subprocess.run(["ip", "link", "show", "utun97"], capture_output=True).returncode == 0
        if can_tun:
            self.assertTrue(wait_for(link), "the TUN device appears")
        self.assertEqual(core.data("updateConfig", json.dumps({"tun": dict(tun, enable=False)})), "")
        self.assertTrue(wait_for(lambda: not link()), "the TUN device is gone")
        self.assertIn("invalid tun stack", core.data("updateConfig", json.dumps({"tun": dict(tun, stack="x")})))
        self.assertIn("missing", core.data("updateConfig", json.dumps({"tun": {"enable": True}})))
        # A bad enumeration rejects the whole patch.
        self.assertIn("invalid log-level", core.data("updateConfig", json.dumps({"log-level": "loud",
                                                                                   "mixed-port": 1})))
        # The ports move with the patch.
        port2 = free_port()
        self.assertEqual(core.data("updateConfig", json.dumps({"mixed-port": port2})), "")
        self.assertEqual(curl(port2, self.http_url + "/")[1], "hello from the test server\n")
        self.assertNotEqual(curl(port, self.http_url + "/", timeout=3)[0], 0)

        self.assertIs(core.data("stopListener"), True)
        self.assertNotEqual(curl(port2, self.http_url + "/", timeout=3)[0], 0)
        # The patched port survives until the next setupConfig.
        self.assertIs(core.data("startListener"), True)
        self.assertEqual(curl(port2, self.http_url + "/")[1], "hello from the test server\n")

        self.assertIs(core.data("shutdown"), True)
        self.assertIs(core.data("getIsInit"), False)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": "/elsewhere"})), True)

    def test_every_connection_of_a_burst_reaches_the_app_once(self):
        # Connections from several clients at once: the app hears of each
        # exactly once, every record whole, with the client's own source port.
        core = self.start()
        port = free_port()
        self.ready(core, self.basic_config(port).replace("log-level: info", "log-level: warning"))
        self.assertIs(core.data("startListener"), True)
        target = self.http.server_address[1]
        sources, failures, lock = [], [], threading.Lock()

        def client(rounds):
            for _ in range(rounds):
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                        s.sendall(b"\x05\x01\x00")
                        self.assertEqual(s.recv(2), b"\x05\x00")
                        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target.to_bytes(2, "big"))
                        reply = b""
                        while len(reply) < 10:
                            chunk = s.recv(10 - len(reply))
                            self.assertTrue(chunk)
                            reply += chunk
                        self.assertEqual(reply[1], 0)
                        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                        answer = b""
                        while chunk := s.recv(4096):
                            answer += chunk
                        self.assertIn(b"hello from the test server", answer)
                        with lock:
                            sources.append(str(s.getsockname()[1]))
                except (OSError, AssertionError) as e:
                    with lock:
                        failures.append(repr(e))

        threads = [threading.Thread(target=client, args=(25,)) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])

        def heard():
            with core.cond:
                return [m["data"]["metadata"]["sourcePort"] for m in core.messages if m["type"] == "request"
                        and m["data"]["metadata"]["destinationPort"] == str(target)]

        wait_for(lambda: len(heard()) >= len(sources), 20)
        time.sleep(0.5)  # a record heard twice would come by now
        self.assertEqual(sorted(heard()), sorted(sources))

    def tunnel_through_new_core(self, far=None):
        """A new core with its mixed port open, and a CONNECT tunnel through
        it to a loopback peer (reached DIRECT), checked with one echo of
        "ping": (core, mixed port, client socket). The peer is `far`, a
        listening socket served by the caller, or else an echo server."""
        if far is None:
            far = socket.create_server(("127.0.0.1", 0))
            self.addCleanup(far.close)

            def serve():
                try:
                    peer, _ = far.accept()
                except OSError:
                    return
                with peer:
                    while data := peer.recv(4096):
                        peer.sendall(data)

            threading.Thread(target=serve, daemon=True).start()
        target = "127.0.0.1:%d" % far.getsockname()[1]
        core = self.start()
        port = free_port()
        self.ready(core, self.basic_config(port))
        self.assertIs(core.data("startListener"), True)
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(client.close)
        client.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        self.assertIn(b" 200 ", client.recv(4096))
        client.sendall(b"ping")
        self.assertEqual(client.recv(4096), b"ping")
        return core, port, client

    def test_workers_hold_to_processors_and_a_local_client_is_carried_by_the_one_on_its_own(self):
        allowed = sorted(os.sched_getaffinity(0))
        core = self.start()
        port = free_port()
        self.ready(core, self.basic_config(port))
        self.assertTrue(core.wait_message(lambda m: m["type"] == "loaded"))
        self.assertIs(core.data("startListener"), True)

        # Worker i runs on the i-th processor the process may use, round again
        # past the end.
        workers = {}
        task_dir = "/proc/%d/task" % core.proc.pid
        for tid in os.listdir(task_dir):
            with open(os.path.join(task_dir, tid, "comm")) as f:
                name = f.read().strip()
            if not name.startswith("worker-"):
                continue
            index = int(name[len("worker-"):])
            with open(os.path.join(task_dir, tid, "status")) as f:
                held = [l.split()[1] for l in f if l.startswith("Cpus_allowed_list:")][0]
            self.assertEqual(held, str(allowed[index % len(allowed)]), name)
            workers[index] = tid
        self.assertEqual(sorted(workers), list(range(len(workers))))
        self.assertGreaterEqual(len(workers), 2)
        if len(allowed) < 2:
            self.skipTest("one processor: every worker is on it")

        # A download by a client held to one processor is carried by the
        # worker on that processor: its processor time grows, the others'
        # hardly.
        files = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(files, "big"), "wb") as f:
            f.write(os.urandom(32 << 20))
        server = start_http_server(files)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        cpu = allowed[min(len(workers), len(allowed)) - 1]
        carrier = min(i for i in workers if allowed[i % len(allowed)] == cpu)

        def run_time():
            times = {}
            for i, tid in workers.items():
                with open(os.path.join(task_dir, tid, "schedstat")) as f:
                    times[i] = int(f.read().split()[0])
            return times

        before = run_time()
        r = subprocess.run(["curl", "-s", "--max-time", "30", "-o", os.devnull, "-w", "%{size_download}",
                            "-x", "http://127.0.0.1:%d" % port,
                            "http://127.0.0.1:%d/file/big" % server.server_address[1]],
                           capture_output=True, text=True, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        after = run_time()
        self.assertEqual((r.returncode, r.stdout), (0, str(32 << 20)))
        grown = {i: after[i] - before[i] for i in workers}
        self.assertEqual(max(grown, key=grown.get), carrier, grown)

    def test_shutdown_closes_the_connections_of_the_mixed_port(self):
        core, _, client = self.tunnel_through_new_core()
        connections = lambda: json.loads(core.data("getConnections"))["connections"] or []
        self.assertTrue(wait_for(lambda: len(connections()) == 1))
        # Stopping the listeners leaves an accepted connection going.
        self.assertIs(core.data("stopListener"), True)
        client.sendall(b"still")
        self.assertEqual(client.recv(4096), b"still")
        self.assertIs(core.data("startListener"), True)
        # The shutdown closes it: the client reads the end, nothing is left
        # tracked, and the core answers on.
        self.assertIs(core.data("shutdown"), True)
        client.settimeout(5)
        self.assertEqual(client.recv(4096), b"")
        self.assertTrue(wait_for(lambda: connections() == []))
        self.assertIs(core.data("getIsInit"), False)

    def test_the_app_leaving_after_a_reload_ends_open_connections_at_once(self):
        # Two connections open through the mixed port: a CONNECT tunnel and
        # a plain HTTP request that the far end never answers (its upstream
        # stays in flight). A whole reload and a moved mixed port leave them
        # going; when the app then leaves, the core ends both at once (each
        # client and the far end of each see the close) and exits with 0.
        far = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(far.close)
        accepted, ended = [], []

        def hold(conn):
            with conn:
                while data := conn.recv(4096):
                    if data.startswith(b"ping"):
                        conn.sendall(data)
            ended.append(time.monotonic())

        def serve():
            while True:
                try:
                    conn, _ = far.accept()
                except OSError:
                    return
                accepted.append(conn)
                threading.Thread(target=hold, args=(conn,), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        target = "127.0.0.1:%d" % far.getsockname()[1]
        core, port, tunnel = self.tunnel_through_new_core(far)
        request = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(request.close)
        request.sendall(("GET http://%s/never HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\n\r\n"
                         % (target, target)).encode())
        self.assertTrue(wait_for(lambda: len(accepted) == 2), "the request never reached the far end")

        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        self.assertEqual(core.data("updateConfig", json.dumps({"mixed-port": free_port()})), "")
        tunnel.sendall(b"ping")
        self.assertEqual(tunnel.recv(4096), b"ping")
        self.assertEqual(ended, [])

        left = time.monotonic()
        core.close()
        self.assertEqual(core.proc.returncode, 0)
        for client in (tunnel, request):
            client.settimeout(5)
            self.assertEqual(client.recv(4096), b"")
        self.assertTrue(wait_for(lambda: len(ended) == 2), "a far end never saw its connection close")
        self.assertLess(max(ended) - left, 3.0)

    def test_selected_map_and_mixed_port_taken(self):
        core = self.start()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            self.ready(core, self.basic_config(port), {"selected-map": {"sel": "dead"}})
            self.assertEqual(core.data("getProxies")["sel"]["now"], "dead")
            self.assertIs(core.data("startListener"), False)

    def test_delay_batch(self):
        core = self.start()
        self.ready(core, self.basic_config(0))
        before = self.http.slow_total
        self.http.max_inflight = 0
        params = json.dumps({"proxy-name": "DIRECT", "test-url": self.http_url + "/slow", "timeout": 20000})
        ids = [core.send("asyncTestDelay", params) for _ in range(60)]
        fast = core.send("getIsInit")
        replies = [json.loads(core.wait(i, 60)["data"]) for i in ids]
        self.assertLess(list(core.replies).index(fast), list(core.replies).index(ids[0]))
        self.assertTrue(all(r["name"] == "DIRECT" and r["value"] > 0 for r in replies), replies)
        self.assertEqual(self.http.slow_total - before, 60)
        self.assertLessEqual(self.http.max_inflight, 50)
        self.assertGreaterEqual(self.http.max_inflight, 40)
        self.assertTrue(core.wait_message(lambda m: m["type"] == "delay" and m["data"]["name"] == "DIRECT"))

        missing = json.loads(core.data("asyncTestDelay", json.dumps({"proxy-name": "ghost", "timeout": 1000})))
        self.assertEqual(missing, {"url": "", "name": "ghost", "value": -1})
        dead = json.loads(core.data("asyncTestDelay", json.dumps({"proxy-name": "dead", "timeout": 2000,
                                                                   "test-url": self.http_url + "/"})))
        self.assertEqual(dead["value"], -1)
        pushed = core.wait_message(lambda m: m["type"] == "delay" and m["data"]["name"] == "dead")
        self.assertEqual(pushed["data"]["value"], -1)
        self.assertEqual(core.data("asyncTestDelay", "{"), "")

    def test_log_messages(self):
        core = self.start()
        self.ready(core, self.basic_config(0))
        self.assertIs(core.data("startLog"), True)
        self.assertIs(core.data("forceGc"), True)
        info = core.wait_message(lambda m: m["type"] == "log" and "force GC" in m["data"]["Payload"])
        self.assertEqual(info["data"], {"LogLevel": "info", "Payload": "[APP] request force GC"})
        self.assertEqual(core.data("updateConfig", json.dumps({"log-level": "warning"})), "")
        core.data("forceGc")
        core.data("shutdown")  # logs a warning
        warn = core.wait_message(lambda m: m["type"] == "log" and m["data"]["LogLevel"] == "warning")
        self.assertEqual(warn["data"]["Payload"], "Harlix shutting down")
        logs = [m for m in core.messages if m["type"] == "log" and "force GC" in m["data"]["Payload"]]
        self.assertEqual(len(logs), 1)
        self.assertIs(core.data("stopLog"), True)

    def test_framing(self):
        core = self.start()
        core.write_line(b'{}\n{"id":"u","method":"noSuchAction"}\n')
        self.assertIs(core.data("getIsInit"), False)
        self.assertNotIn("u", core.replies)
        self.assertNotIn("", core.replies)
        # Replies out of order are matched by id; a non-JSON line ends it all.
        core.write_line(b"plain words\n")
        self.assertEqual(core.proc.wait(10), 0)

    def test_bad_init_then_crash(self):
        core = self.start()
        self.assertIs(core.data("initTravine", "{"), False)
        self.assertIs(core.data("getIsInit"), False)
        self.assertEqual(core.data("getTraffic", "yes"), "data must be a boolean")  # the wrong kind of data
        self.assertIs(core.data("crash"), True)
        self.assertLess(core.proc.wait(10), 0)  # ended by a signal, not an exit
        self.assertIn(b"handle invoke crash", core.stderr())

    def test_config_files(self):
        core = self.start()
        core.data("initTravine", json.dumps({"home-dir": self.home}))
        missing = os.path.join(self.dir, "none.yaml")
        self.assertIn("no such file", core.data("validateConfig", missing))
        rec = core.call("getConfig", missing)
        self.assertEqual(rec["code"], -1)
        empty = os.path.join(self.dir, "empty.yaml")
        open(empty, "w").close()
        rec = core.call("getConfig", empty)
        self.assertEqual((rec["code"], rec["data"]["mode"]), (0, "rule"))
        bad = os.path.join(self.dir, "bad.yaml")
        with open(bad, "w") as f:
            f.write("mode: [\n")
        self.assertNotEqual(core.data("validateConfig", bad), "")
        self.assertEqual(core.data("validateConfig", empty), "")
        # A missing config.yaml is answered with its error; nothing is put in
        # force in its place, so the ports stay shut.
        self.assertIn("no such file", core.data("setupConfig", "{}"))
        self.assertIs(core.data("startListener"), False)
        # Parameters that do not decode: defaults applied, the decoding error answered.
        self.write_config("mixed-port: 0\nproxies:\n  - {name: p1, type: http, server: 127.0.0.1, port: 1}\n")
        self.assertNotEqual(core.data("setupConfig", "{"), "")
        self.assertIn("p1", core.data("getProxies"))

    def test_delete_file_stays_in_home(self):
        core = self.start()
        core.data("initTravine", json.dumps({"home-dir": self.home}))
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        victim = os.path.join(outside, "keep.txt")
        open(victim, "w").close()
        os.symlink(outside, os.path.join(self.home, "link"))
        tree = os.path.join(self.home, "tree", "sub")
        os.makedirs(tree)
        open(os.path.join(tree, "f"), "w").close()
        for path in [victim, os.path.join(self.home, "link", "keep.txt"),
                     os.path.join(self.home, "..", "outside", "keep.txt"), self.home]:
            self.assertIn("not inside the home folder", core.data("deleteFile", path), path)
        self.assertTrue(os.path.exists(victim))
        self.assertEqual(core.data("deleteFile", os.path.join(self.home, "tree")), "")
        self.assertFalse(os.path.exists(os.path.join(self.home, "tree")))
        self.assertEqual(core.data("deleteFile", os.path.join(self.home, "link")), "")
        self.assertTrue(os.path.exists(victim))  # the link went, not its target
        self.assertEqual(core.data("deleteFile", os.path.join(self.home, "none")), "")

    def test_country_code_without_database(self):
        core = self.start()
        core.data("initTravine", json.dumps({"home-dir": self.home}))
        self.assertIn("Can't load MMDB", core.data("getCountryCode", "1.2.3.4"))
        self.assertIs(core.data("getIsInit"), True)
        self.assertTrue(core.data("getMemory").isdigit())

    def test_external_providers(self):
        core = self.start()
        with open(os.path.join(self.home, "b.yaml"), "w") as f:
            f.write("proxies:\n  - {name: b1, type: http, server: 127.0.0.1, port: 1}\n")
        with open(os.path.join(self.home, "a.yaml"), "w") as f:
            f.write("payload:\n  - DOMAIN,example.com\n  - DOMAIN,example.org\n")
        self.ready(core, "mixed-port: 0\n"
                   "proxy-providers:\n"
                   "  b: {type: file, path: ./b.yaml}\n"
                   "  c: {type: inline, payload: [{name: c1, type: http, server: 127.0.0.1, port: 2}]}\n"
                   "rule-providers:\n"
                   "  a: {type: file, behavior: classical, format: yaml, path: ./a.yaml}\n"
                   "rules:\n  - RULE-SET,a,DIRECT\n  - MATCH,DIRECT\n")
        for name in ("a", "b"):
            self.assertTrue(core.wait_message(lambda m, n=name: m["type"] == "loaded" and m["data"] == n))
        self.assertEqual(core.data("getExternalProvider", "b"), "")  # nothing listed yet
        views = json.loads(core.data("getExternalProviders"))
        self.assertEqual([(v["name"], v["type"], v["vehicle-type"], v["count"]) for v in views],
                         [("a", "Rule", "File", 2), ("b", "Proxy", "File", 1)])
        self.assertIsNone(views[1]["subscription-info"])
        self.assertEqual(core.data("getExternalProvider", "c"), "")
        self.assertEqual(json.loads(core.data("getExternalProvider", "b"))["path"], os.path.join(self.home, "b.yaml"))
        self.assertEqual(core.data("updateExternalProvider", "zzz"), "external provider is not exist")
        self.assertEqual(core.data("updateExternalProvider", "b"), "")
        self.assertEqual(core.data("sideLoadExternalProvider", json.dumps({"data": "x"})),
                         "external provider is not exist")
        self.assertNotEqual(core.data("sideLoadExternalProvider",
                                      json.dumps({"providerName": "b", "data": "not: [a proxy list"})), "")
        fresh = "proxies:\n  - {name: b2, type: http, server: 127.0.0.1, port: 3}\n  - {name: b3, type: http, server: 127.0.0.1, port: 4}\n"
        self.assertEqual(core.data("sideLoadExternalProvider", json.dumps({"providerName": "b", "data": fresh})), "")
        self.assertEqual(json.loads(core.data("getExternalProvider", "b"))["count"], 2)
        with open(os.path.join(self.home, "b.yaml")) as f:
            self.assertEqual(f.read(), fresh)
        self.assertIn("b3", core.data("getProxies"))

    def test_large_rule_sets_route_by_domain_and_address(self):
        # 100,000 entries per set, the ones the test asks for in the middle.
        names, nets = [], []
        for i in range(100000):
            names.append(("+.n%d.example%d.org" if i % 2 else "n%d.example%d.org") % (i, i % 97))
            nets.append("%d.%d.%d.0/24" % (1 + i % 99, (i >> 8) & 255, i & 255))
        names[50000] = "+.hit.example.test"
        nets[50000] = "127.0.0.2/32"
        with open(os.path.join(self.home, "names.txt"), "w") as f:
            f.write("\n".join(names) + "\n")
        with open(os.path.join(self.home, "nets.txt"), "w") as f:
            f.write("\n".join(nets) + "\n")
        # A second origin on another loopback address, which only the address set holds.
        other = start_http_server(host="127.0.0.2")
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        port = free_port()
        core = self.start()
        self.ready(core, "mixed-port: %d\nmode: rule\n"
                   "hosts:\n  'www.hit.example.test': 127.0.0.1\n  'miss.example.test': 127.0.0.1\n"
                   "  'www.later.example.test': 127.0.0.1\n"
                   "proxy-groups:\n"
                   "  - {name: by-name, type: select, proxies: [DIRECT]}\n"
                   "  - {name: by-address, type: select, proxies: [DIRECT]}\n"
                   "  - {name: rest, type: select, proxies: [DIRECT]}\n"
                   "rule-providers:\n"
                   "  names: {type: file, behavior: domain, format: text, path: ./names.txt}\n"
                   "  nets: {type: file, behavior: ipcidr, format: text, path: ./nets.txt}\n"
                   "rules:\n  - RULE-SET,names,by-name\n  - RULE-SET,nets,by-address\n  - MATCH,rest\n" % port)
        for name in ("names", "nets"):
            self.assertTrue(core.wait_message(lambda m, n=name: m["type"] == "loaded" and m["data"] == n, 60))
        counts = {v["name"]: v["count"] for v in json.loads(core.data("getExternalProviders"))}
        self.assertEqual(counts, {"names": 100000, "nets": 100000})
        self.assertIs(core.data("startListener"), True)

        web, other_url = self.http.server_address[1], "http://127.0.0.2:%d/" % other.server_address[1]
        cases = [("http://www.hit.example.test:%d/" % web, "www.hit.example.test", "by-name", "names"),
                 (other_url, "", "by-address", "nets"),
                 ("http://miss.example.test:%d/" % web, "miss.example.test", "rest", "")]
        for url, host, group, payload in cases:
            self.assertEqual(curl(port, url), (0, "hello from the test server\n"), url)
            request = core.wait_message(lambda m, u=url, h=host: m["type"] == "request"
                                        and m["data"]["metadata"]["host"] == h
                                        and m["data"]["metadata"]["destinationPort"] == u.rsplit(":", 1)[1][:-1])
            self.assertIsNotNone(request, url)
            self.assertEqual((request["data"]["chains"], request["data"]["rulePayload"]), (["DIRECT", group], payload),
                             url)

        # The names set replaced while the core runs: the next connections are routed by the new set, on
        # whichever worker carried connections under the old one (more connections first than workers).
        hit_url = "http://www.hit.example.test:%d/" % web

        def routed(host, group):
            with core.cond:
                return sum(1 for m in core.messages if m["type"] == "request"
                           and m["data"]["metadata"]["host"] == host and m["data"]["chains"] == ["DIRECT", group])

        for _ in range(24):
            self.assertEqual(curl(port, hit_url)[0], 0)
        self.assertIsNotNone(core.wait_message(lambda m: routed("www.hit.example.test", "by-name") == 25))
        names[50000] = "+.later.example.test"
        fresh = json.dumps({"providerName": "names", "data": "\n".join(names) + "\n"})
        self.assertEqual(core.data("sideLoadExternalProvider", fresh), "")
        for _ in range(16):
            self.assertEqual(curl(port, hit_url)[0], 0)
        self.assertEqual(curl(port, "http://www.later.example.test:%d/" % web)[0], 0)
        self.assertIsNotNone(core.wait_message(lambda m: routed("www.hit.example.test", "rest") == 16
                                               and routed("www.later.example.test", "by-name") == 1))
        self.assertEqual(routed("www.hit.example.test", "by-name"), 25)

    def test_large_rule_list_routes_each_kind_of_rule_to_its_proxy(self):
        # About 10,000 rules: long runs of domain rules and of address rules (with and without no-resolve), the
        # rule each connection should take somewhere inside them or between them, each to a group of its own.
        web = self.http.server_address[1]
        nr_origin, resolved_origin = start_http_server(host="127.0.0.2"), start_http_server(host="127.0.0.3")
        for srv in (nr_origin, resolved_origin):
            self.addCleanup(srv.server_close)
            self.addCleanup(srv.shutdown)
        queried = []
        dns = UdpResponder(dns_answer(queried, {"x.resolve.test": "127.0.0.3"}))
        self.addCleanup(dns.close)

        def filler(n, domains, hits):
            """n rules to REJECT that no case's connection matches, `hits` put at their positions."""
            out = []
            for i in range(n):
                if domains:
                    kind = "DOMAIN" if i % 4 == 0 else "DOMAIN-SUFFIX"
                    out.append("%s,site%d.example%d.org,REJECT" % (kind, i, i % 97))
                else:
                    out.append("IP-CIDR,10.%d.%d.0/%d,REJECT" % (i // 256 % 256, i % 256, 32 if i % 3 == 0 else 24))
            for at, rule in hits.items():
                out[at] = rule
            return out

        # Later rules of the same run that also match must not win: a DOMAIN after a suffix, a shorter prefix
        # after a longer one.
        no_resolve = [r + ",no-resolve" for r in filler(2500, False, {1250: "IP-CIDR,127.0.0.2/32,by-address-nr",
                                                                      2000: "IP-CIDR,127.0.0.2/31,REJECT"})]
        rules = (filler(2500, True, {600: "DOMAIN-SUFFIX,first.test,by-first",
                                     1200: "DOMAIN-SUFFIX,suffix.test,by-suffix", 1800: "DOMAIN,exact.test,by-domain",
                                     2000: "DOMAIN,www.suffix.test,REJECT"})
                 + ["DOMAIN-KEYWORD,kwhit,by-keyword", "AND,((DOMAIN-SUFFIX,logic.test),(NETWORK,tcp)),by-logic"]
                 + no_resolve + ["RULE-SET,names,by-set"]
                 + filler(2500, False, {1250: "IP-CIDR,127.0.0.3/32,by-address", 2000: "IP-CIDR,127.0.0.2/31,REJECT"})
                 + ["SUB-RULE,(DST-PORT,%d),inner" % web]
                 + filler(2400, True, {100: "DOMAIN,www.first.test,REJECT"})
                 + ["PROCESS-NAME,curl,by-process", "MATCH,rest"])
        groups = ["by-first", "by-suffix", "by-domain", "by-keyword", "by-logic", "by-address-nr", "by-set",
                  "by-address", "by-sub", "by-process", "rest"]
        with open(os.path.join(self.home, "names.txt"), "w") as f:
            f.write("+.set.test\n")
        named = ["www.first.test", "www.suffix.test", "exact.test", "a.kwhit.example", "www.logic.test", "www.set.test",
                 "www.sub.test", "www.other.test"]
        port = free_port()
        core = self.start()
        self.ready(core, "mixed-port: %d\nmode: rule\nfind-process-mode: strict\n"
                   "dns: {enable: true, ipv6: false, enhanced-mode: redir-host, nameserver: ['127.0.0.1:%d']}\n"
                   "hosts:\n%s"
                   "proxy-groups:\n%s"
                   "rule-providers:\n  names: {type: file, behavior: domain, format: text, path: ./names.txt}\n"
                   "sub-rules:\n  inner:\n    - DOMAIN-SUFFIX,sub.test,by-sub\n"
                   "rules:\n%s"
                   % (port, dns.port, "".join("  '%s': 127.0.0.1\n" % n for n in named),
                      "".join("  - {name: %s, type: select, proxies: [DIRECT]}\n" % g for g in groups),
                      "".join("  - %s\n" % r for r in rules)))
        self.assertTrue(core.wait_message(lambda m: m["type"] == "loaded" and m["data"] == "names", 60))
        self.assertIs(core.data("startListener"), True)

        # (host of the URL, port, group, rule type, payload); the last one is asked by this test's own process.
        cases = [("www.first.test", web, "by-first", "DomainSuffix", "first.test"),
                 ("www.suffix.test", web, "by-suffix", "DomainSuffix", "suffix.test"),
                 ("exact.test", web, "by-domain", "Domain", "exact.test"),
                 ("a.kwhit.example", web, "by-keyword", "DomainKeyword", "kwhit"),
                 ("www.logic.test", web, "by-logic", "AND", "((DomainSuffix,logic.test) && (Network,tcp))"),
                 ("127.0.0.2", nr_origin.server_address[1], "by-address-nr", "IPCIDR", "127.0.0.2/32"),
                 ("www.set.test", web, "by-set", "RuleSet", "names"),
                 ("x.resolve.test", resolved_origin.server_address[1], "by-address", "IPCIDR", "127.0.0.3/32"),
                 ("www.sub.test", web, "by-sub", "SubRules", "(DST-PORT,%d)" % web),
                 ("www.other.test", web, "by-process", "ProcessName", "curl"),
                 ("www.other.test", web, "rest", "Match", "")]
        proxy = urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % port})
        for host, dst_port, group, rule, payload in cases:
            url = "http://%s:%d/" % (host, dst_port)
            if group == "rest":
                with urllib.request.build_opener(proxy).open(url, timeout=10) as answer:
                    self.assertEqual(answer.read(), b"hello from the test server\n")
            else:
                self.assertEqual(curl(port, url), (0, "hello from the test server\n"), url)
            request = core.wait_message(lambda m, g=group: m["type"] == "request" and m["data"]["chains"][-1] == g)
            self.assertIsNotNone(request, url)
            self.assertEqual((request["data"]["chains"], request["data"]["rule"], request["data"]["rulePayload"]),
                             (["DIRECT", group], rule, payload), url)
        # Only the name that reached the address rules that resolve was asked for.
        self.assertEqual(set(queried), {"x.resolve.test"})

    def test_update_geo_data(self):
        core = self.start()
        self.ready(core, "mixed-port: 0\ngeox-url:\n  mmdb: %s/file/GeoIP2-Country-Test.mmdb\n  asn: %s/\n"
                   % (self.http_url, self.http_url))
        self.assertIn("Can't load MMDB", core.data("getCountryCode", "2.125.160.216"))
        request = {"geo-type": "MMDB", "geo-name": "Country.mmdb"}
        self.assertEqual(core.data("updateGeoData", json.dumps(request)), "")
        self.assertTrue(os.path.exists(os.path.join(self.home, "Country.mmdb")))
        self.assertEqual(core.data("getCountryCode", "2.125.160.216"), "gb")
        self.assertEqual(core.data("getCountryCode", "not an address"), "")
        # The ASN URL serves no database: the update fails and leaves nothing.
        request = {"geo-type": "ASN", "geo-name": "ASN.mmdb"}
        self.assertIn("invalid ASN database file: ", core.data("updateGeoData", json.dumps(request)))
        self.assertEqual(sorted(os.listdir(self.home)).count("ASN.mmdb"), 0)
        self.assertEqual(core.data("updateGeoData", json.dumps({"geo-type": "geoip", "geo-name": "x"})), "")

    def test_tcp_form(self):
        core = self.start("tcp")
        port = free_port()
        self.ready(core, self.basic_config(port))
        self.assertIs(core.data("startListener"), True)
        self.assertEqual(curl(port, self.http_url + "/")[1], "hello from the test server\n")

    def test_peer_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the core as another user")
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody")
        os.chmod(self.dir, 0o755)

        def drop():
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        core = Core(BINARY, self.dir, "unix", preexec=drop, socket_mode=0o777)
        try:
            conn, _ = core.server.accept()
            conn.close()
            self.assertNotEqual(core.proc.wait(10), 0)
            self.assertIn(b"not as this user", core.stderr())
        finally:
            core.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
