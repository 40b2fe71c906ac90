#!/usr/bin/env python3
"""Checks that the generator refuses faulty catalogues and key lists."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "app_localizations.h.in")

KEYS = {
    "readByName": ["cancel", "entries"],
    "methods": {"emptyTip": {"params": [["label", "text"]]},
                "retryStopped": {"params": [["attempt", "int"]], "fixed": {"max": 5}},
                "minutesAgo": {"params": [["count", "int"]]}},
    "computed": ["action_tun"],
    "unread": ["loginPrompt"],
    "mayLack": {"ko": ["entries"]},
    "fallbacks": {"cancel": "Abbrechen"},
}
ENGLISH = {
    "@locale": "en",
    "action_tun": "TUN",
    "cancel": "Cancel",
    "emptyTip": {"args": ["label"], "text": "{label} cannot be empty"},
    "entries": " entries",
    "loginPrompt": {"args": ["name"], "text": "Login to {name}"},
    "minutesAgo": {"args": ["count"], "plural": "count", "one": "1 minute ago", "other": "{count} minutes ago"},
    "retryStopped": {"args": ["attempt", "max"], "text": "Retry stopped (attempt {attempt}/{max})"},
}


def run(keys, catalogues):
    with tempfile.TemporaryDirectory() as tmp:
        cat_dir = os.path.join(tmp, "catalogues")
        os.makedirs(cat_dir)
        with open(os.path.join(tmp, "keys.json"), "w", encoding="utf-8") as f:
            json.dump(keys, f)
        for locale, entries in catalogues.items():
            with open(os.path.join(cat_dir, locale + ".json"), "w", encoding="utf-8") as f:
                json.dump(entries, f, ensure_ascii=False)
        out = os.path.join(tmp, "out")
        proc = subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), "--keys",
                               os.path.join(tmp, "keys.json"), "--catalogues", cat_dir, "--header-template", TEMPLATE,
                               "--out", out], capture_output=True, text=True)
        generated = {}
        if proc.returncode == 0:
            for name in ("app/l10n/app_localizations.h", "app_localizations_accessors.cpp", "catalogues.cpp"):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    generated[name] = f.read()
        return proc.returncode, proc.stderr, generated


def changed(base, **changes):
    copy = json.loads(json.dumps(base))
    for key, value in changes.items():
        if value is None:
            copy.pop(key, None)
        else:
            copy[key] = value
    return copy


class GeneratorTest(unittest.TestCase):
    def test_valid_input_generates_accessors(self):
        korean = {k: v for k, v in ENGLISH.items() if k != "entries"}
        code, err, out = run(KEYS, {"en": ENGLISH, "ko": dict(korean, **{"@locale": "ko", "cancel": "취소"})})
        self.assertEqual(code, 0, err)
        header = out["app/l10n/app_localizations.h"]
        self.assertIn("Q_PROPERTY(QString cancel READ cancel", header)
        self.assertIn("Q_INVOKABLE QString retryStopped(int attempt) const;", header)
        accessors = out["app_localizations_accessors.cpp"]
        self.assertIn('text(QStringLiteral("Abbrechen"), QStringLiteral("cancel"))', accessors)
        self.assertIn("{qint64(attempt), qint64(5)}", accessors)
        self.assertIn('if (localeName == u"ko") return &messages_ko();', out["catalogues.cpp"])

    def test_faults_are_refused(self):
        cases = [
            ("a listed key without English text", KEYS, {"en": changed(ENGLISH, entries=None)}, "entries: no English text"),
            ("an English key in no list", KEYS, {"en": changed(ENGLISH, extra="Extra")}, "extra: in the English catalogue"),
            ("an argument missing from the text", KEYS,
             {"en": changed(ENGLISH, emptyTip={"args": ["label"], "text": "cannot be empty"})},
             "argument label does not appear"),
            ("an unknown placeholder", KEYS,
             {"en": changed(ENGLISH, emptyTip={"args": ["label"], "text": "{label} {lable}"})}, "unknown argument {lable}"),
            ("a plural argument in no form", KEYS,
             {"en": changed(ENGLISH, minutesAgo={"args": ["count"], "plural": "count", "one": "a", "other": "b"})},
             "argument count appears in none"),
            ("a plural without other", KEYS,
             {"en": changed(ENGLISH, minutesAgo={"args": ["count"], "plural": "count", "one": "{count}"})},
             "needs \"plural\""),
            ("an empty English text", KEYS, {"en": changed(ENGLISH, entries="")}, "entries: empty English text"),
            ("a brace in a fixed text", KEYS, {"en": changed(ENGLISH, entries="{n} entries")}, "holds a brace"),
            ("keys differing only in case", changed(KEYS, unread=["loginPrompt", "Cancel"]),
             {"en": changed(ENGLISH, Cancel="Cancel")}, "only in case"),
            ("a translated key English lacks", KEYS, {"en": ENGLISH, "ja": dict(ENGLISH, **{"@locale": "ja", "cancle": "x"})},
             "ja.cancle: not an English key"),
            ("a translation with other arguments", KEYS,
             {"en": ENGLISH, "ru": dict(ENGLISH, **{"@locale": "ru", "emptyTip": "пусто"})},
             "ru.emptyTip: takes other arguments"),
            ("a translation lacking a key", KEYS,
             {"en": ENGLISH, "ja": {k: v for k, v in dict(ENGLISH, **{"@locale": "ja"}).items() if k != "entries"}},
             "ja.entries: missing"),
            ("a method that disagrees with its message", changed(KEYS, methods={"emptyTip": {"params": [["name", "text"]]}}),
             {"en": ENGLISH}, "emptyTip: method arguments"),
            ("a catalogue under the wrong locale", KEYS, {"en": ENGLISH, "vi": {"@locale": "ko"}}, "must be vi"),
            ("no English catalogue", KEYS, {"ko": {"@locale": "ko"}}, "English catalogue is missing"),
        ]
        for what, keys, catalogues, message in cases:
            with self.subTest(what):
                code, err, _ = run(keys, catalogues)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
