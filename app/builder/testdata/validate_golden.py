"""Hands every golden configuration the builder made to the real NorvaneCore
(validateConfig over its command channel, which parses it whole) and expects
each to be accepted."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "core_channel"))
from core_client import Core  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("NORVANE_CORE", "")
ROOT = os.path.join(HERE, "..", "..", "..")
MMDB_DIR = os.path.join(ROOT, "core", "Harlix", "component", "mmdb", "testdata")
LIST_SCRIPT = os.path.join(ROOT, "core", "Harlix", "component", "geodata", "geodatatest", "make_lists.py")


class GoldenAccepted(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("NorvaneCore is not built")
        self.dir = tempfile.mkdtemp(prefix="builder_golden_")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        # The geo databases in the home, as the app keeps them there: the full
        # parse reads them for the geosite and geoip entries of the DNS settings
        # (and would otherwise download them).
        subprocess.run([sys.executable, LIST_SCRIPT, self.home], check=True)
        self.add_site_list("gfw")
        shutil.copy(os.path.join(MMDB_DIR, "GeoIP2-Country-Test.mmdb"), os.path.join(self.home, "Country.mmdb"))
        shutil.copy(os.path.join(MMDB_DIR, "GeoLite2-ASN-Test.mmdb"), os.path.join(self.home, "ASN.mmdb"))

    def add_site_list(self, code):
        # A GeoSite list is one length-delimited entry (field 1) of the file,
        # holding its code (field 1) and one root domain (field 2: type 2, value).
        def field(number, payload):
            return bytes([number << 3 | 2, len(payload)]) + payload

        entry = field(1, code.encode()) + field(2, bytes([0x08, 2]) + field(2, b"blocked.example"))
        with open(os.path.join(self.home, "GeoSite.dat"), "ab") as f:
            f.write(field(1, entry))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_every_golden_file_validates(self):
        core = Core(BINARY, self.dir).accept()
        try:
            self.assertIs(core.data("initTravine", json.dumps({"home-dir": self.home, "version": 1})), True)
            files = sorted(glob.glob(os.path.join(HERE, "golden", "*.yaml")))
            self.assertTrue(files)
            for path in files:
                # The cache paths point into the profiles folder of the home.
                with open(path) as f:
                    text = f.read().replace("<profiles>", os.path.join(self.home, "profiles"))
                copy = os.path.join(self.home, os.path.basename(path))
                with open(copy, "w") as f:
                    f.write(text)
                with self.subTest(golden=os.path.basename(path)):
                    self.assertEqual(core.data("validateConfig", copy, timeout=60), "")
        finally:
            core.close()


if __name__ == "__main__":
    unittest.main()
