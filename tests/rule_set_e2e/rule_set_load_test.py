"""A large rule set loads beside the traffic, never in its way: the real
NorvaneCore gets a domain set and an address-range set of 1,000,000 entries
each from files; from the moment setupConfig is sent, new SOCKS5 clients
arrive every 25 ms for 3 s, from each processor in turn (so they reach
every worker), and each one's greeting is answered within
100 ms while the sets are parsed and built. Each set then comes into force
whole (its log line), and the resident memory it added per entry is printed.

Usage: rule_set_load_test.py <path of NorvaneCore> [unittest arguments]"""

import json
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core_channel"))
from core_client import CoreTestCase, free_port, rss_kib, start_http_server, wait_port  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else None
ENTRIES = 1000000
WINDOW = 3.0
SPACING = 0.025
LIMIT = 0.1


def greeting_time(port):
    """Seconds from connecting to the SOCKS5 method reply (None: no reply)."""
    start = time.monotonic()
    reply = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"\x05\x01\x00")
            while len(reply) < 2:
                chunk = s.recv(2 - len(reply))
                if not chunk:
                    return None
                reply += chunk
    except OSError:
        return None
    return time.monotonic() - start if reply == b"\x05\x00" else None


class RuleSetLoadTest(CoreTestCase):
    def test_greetings_are_answered_while_a_million_entry_set_loads(self):
        with open(os.path.join(self.home, "names.txt"), "w") as f:
            f.writelines("n%07d.example.org\n" % i for i in range(ENTRIES))
        with open(os.path.join(self.home, "ranges.txt"), "w") as f:
            # Every other address, so that no two entries merge into one range.
            f.writelines("10.%d.%d.%d/32\n" % (a >> 16 & 255, a >> 8 & 255, a & 255)
                         for a in (2 * i for i in range(ENTRIES)))
        port = free_port()
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mixed-port: %d\nmode: rule\nlog-level: info\n"
                    "rule-providers:\n"
                    "  names: {type: file, behavior: domain, format: text, path: names.txt}\n"
                    "  ranges: {type: file, behavior: ipcidr, format: text, path: ranges.txt}\n"
                    "rules:\n  - RULE-SET,names,REJECT\n  - RULE-SET,ranges,REJECT\n  - MATCH,DIRECT\n" % port)
        core = self.new_core(BINARY)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        before = rss_kib(core.proc.pid)
        start = time.monotonic()
        rid = core.send("setupConfig", json.dumps({}))
        self.assertEqual(core.wait(rid)["data"], "")
        self.assertIs(core.data("startListener"), True)
        self.assertTrue(wait_port(port), "the mixed port never opened")

        def in_force():
            return [m for m in core.messages
                    if m.get("type") == "log" and "rules in force" in json.dumps(m.get("data"))]

        def loaded():
            return [m for m in core.messages if m.get("type") == "loaded" and m.get("data") in ("names", "ranges")]

        cpus = sorted(os.sched_getaffinity(0))
        times, loaded_during = [], None
        due = start
        while due < start + WINDOW:
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)  # paces the clients; nothing waits on the core here
            # The engine steers a loopback client to the worker on the
            # client's processor: going round the processors reaches every
            # worker, the loading one too.
            os.sched_setaffinity(0, {cpus[len(times) % len(cpus)]})
            took = greeting_time(port)
            times.append((time.monotonic() - start, took))
            if loaded_during is None and len(loaded()) == 2:
                loaded_during = time.monotonic() - start
            due += SPACING
        os.sched_setaffinity(0, set(cpus))
        core.wait_message(lambda m: len(in_force()) >= 2, timeout=60)
        after = rss_kib(core.proc.pid)
        worst = max((took for _, took in times if took is not None), default=0.0)
        print("\n%d greetings over %.1f s, slowest %.1f ms; sets loaded %s; resident memory +%.1f MiB, "
              "%.0f bytes per entry" % (len(times), WINDOW, worst * 1000,
                                        "after %.2f s" % loaded_during if loaded_during else "after the window",
                                        (after - before) / 1024.0, (after - before) * 1024.0 / (2 * ENTRIES)),
              file=sys.stderr)
        late = [(round(at, 3), took) for at, took in times if took is None or took > LIMIT]
        self.assertEqual(late, [], "greetings (seconds after setupConfig, seconds taken) beyond %.1f s" % LIMIT)
        self.assertGreaterEqual(len(times), int(WINDOW / SPACING) // 2)
        # Each set came into force whole, after the first greetings: the
        # loads ran while the clients were being answered.
        forced = in_force()
        self.assertEqual(len(forced), 2, core.messages[-10:])
        self.assertTrue(loaded_during is None or loaded_during > times[0][0])
        for m in forced:
            self.assertIn("%d rules in force" % ENTRIES, json.dumps(m.get("data")))

    def test_http_set_longer_than_its_size_limit_is_cut_and_parsed(self):
        # 100 lines of 21 bytes each; the limit takes the first 50 of them.
        files = os.path.join(self.dir, "www")
        os.makedirs(files)
        with open(os.path.join(files, "names.txt"), "w") as f:
            f.writelines("n%07d.example.org\n" % i for i in range(100))
        web = start_http_server(files_dir=files)
        self.addCleanup(web.shutdown)
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write("mode: rule\nlog-level: info\nrule-providers:\n"
                    "  cut: {type: http, behavior: domain, format: text, size-limit: 1050,"
                    " url: 'http://127.0.0.1:%d/file/names.txt', path: cut.txt}\n"
                    "rules:\n  - RULE-SET,cut,REJECT\n  - MATCH,DIRECT\n" % web.server_address[1])
        core = self.new_core(BINARY)
        self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
        self.assertIs(core.data("startLog"), True)
        self.assertEqual(core.data("setupConfig", json.dumps({})), "")
        line = core.wait_message(lambda m: m.get("type") == "log" and "cut: " in m["data"]["Payload"]
                                 and "rules in force" in m["data"]["Payload"], timeout=20)
        self.assertIsNotNone(line, core.messages[-10:])
        self.assertIn("cut: 50 rules in force", line["data"]["Payload"])
        with open(os.path.join(self.home, "cut.txt"), "rb") as f:
            self.assertEqual(len(f.read()), 1050)


if __name__ == "__main__":
    unittest.main()
