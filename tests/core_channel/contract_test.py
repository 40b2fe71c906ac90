"""The channel's contract against the real core and the stand-ins: every
method the contract says the core answers is answered by NorvaneCore, no
other is, the core's channel sources read every parameter key the contract
names, and the app tests' stand-in core answers only contract methods."""

import json
import os
import re
import sys
import tempfile
import unittest

import core_client
from core_client import CONTRACT, Core

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
# The channel's own sources and the request decoders they share with the
# control interface.
CHANNEL_SOURCES = [os.path.join(ROOT, "core", "Harlix", "hub", d) for d in ("channel", "request")]
FAKE_CORE = os.path.join(ROOT, "app", "core", "testdata", "fake_core.py")
BINARY = None

# Methods whose effect ends the run: asked last, or not at all.
ENDS_THE_CORE = {"shutdown", "crash"}


class ContractTest(unittest.TestCase):
    def test_the_real_core_answers_exactly_the_contracts_methods(self):
        with tempfile.TemporaryDirectory() as home:
            core = Core(BINARY, home).accept()
            try:
                self.assertIs(core.data("initTravine", json.dumps({"home-dir": home, "version": 1})), True)
                answered = [m["name"] for m in CONTRACT["methods"] if m["core"] and m["name"] not in ENDS_THE_CORE]
                unanswered = [m["name"] for m in CONTRACT["methods"] if not m["core"]]
                # The ones the core must ignore go first: by the time every
                # answered method has its reply, a reply to them would be in.
                silent = {}
                for name in unanswered:
                    core.next_id += 1
                    rid = "u%d" % core.next_id
                    core.write_line((json.dumps({"id": rid, "method": name, "data": None}) + "\n").encode())
                    silent[rid] = name
                ids = {core.send(name, None): name for name in answered}
                for rid, name in ids.items():
                    with self.subTest(method=name):
                        reply = core.wait(rid, timeout=30)
                        self.assertEqual(reply["method"], name)
                self.assertIs(core.data("getIsInit"), True)
                with core.cond:
                    got = {silent[r] for r in silent if r in core.replies}
                self.assertEqual(got, set(), "the core answered methods the contract says it does not")
                core.call("shutdown", None)
            finally:
                core_client.close_and_check(self, [core])

    def test_the_core_reads_every_parameter_key(self):
        sources = ""
        for folder in CHANNEL_SOURCES:
            for name in sorted(os.listdir(folder)):
                if name.endswith(".cpp") and not name.endswith("_test.cpp"):
                    with open(os.path.join(folder, name)) as f:
                        sources += f.read()
        for m in CONTRACT["methods"]:
            data = m["data"]
            if not isinstance(data, dict) or not m["core"]:
                continue
            for key in set(data["keys"]) - set(data.get("unread-by-core", [])):
                with self.subTest(method=m["name"], key=key):
                    self.assertTrue('"%s"' % key in sources, "the core's channel never reads this key")

    def test_the_stand_in_core_answers_only_contract_methods(self):
        with open(FAKE_CORE) as f:
            text = f.read()
        named = set()
        for line in text.splitlines():
            if re.search(r"\bmethod\b\s*(==|in)", line):
                named.update(re.findall(r'"([a-zA-Z]+)"', line))
        self.assertTrue(named, "no method found in the stand-in core")
        sent = {m["name"] for m in CONTRACT["methods"] if m["sent"]}
        self.assertEqual(named - sent, set(), "the stand-in answers methods the app never sends")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
