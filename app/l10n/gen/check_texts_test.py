#!/usr/bin/env python3
"""Checks that the text check reports each kind of difference, and only those."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_texts import differences  # noqa: E402

EXPECTED = {
    "english": {"login": "Login", "emptyTip": "<label> cannot be empty"},
    "sameAsEnglish": {"*": {"keys": ["en"]}, "ko": {"keys": ["tun"]}},
}
KEYS = {"mayLack": {"ko": ["leave"]}}
ENGLISH = {"@locale": "en", "login": "Login", "emptyTip": {"args": ["label"], "text": "{label} cannot be empty"},
           "en": "English", "tun": "TUN", "leave": "Leave?"}
KOREAN = {"@locale": "ko", "login": "로그인", "emptyTip": {"args": ["label"], "text": "{label}는 비워둘 수 없습니다."},
          "en": "English", "tun": "TUN"}


def with_changes(base, **changes):
    copy = dict(base)
    for key, value in changes.items():
        if value is None:
            copy.pop(key)
        else:
            copy[key] = value
    return copy


class CheckTextsTest(unittest.TestCase):
    def check(self, english=ENGLISH, korean=KOREAN, **others):
        return differences(EXPECTED, KEYS, {"en": english, "ko": korean, **others})

    def test_matching_catalogues_pass(self):
        # {label} in a catalogue is the list's <label>; allowed and lacking keys pass.
        self.assertEqual(self.check(), [])

    def test_each_fault_is_reported(self):
        cases = [
            ("English text of another wording", dict(english=with_changes(ENGLISH, login="Log in")),
             "en.login: 'Log in', expected 'Login'"),
            ("English message text of another wording",
             dict(english=with_changes(ENGLISH, emptyTip={"args": ["label"], "text": "{label} is empty"})),
             "en.emptyTip: '<label> is empty', expected '<label> cannot be empty'"),
            ("listed key missing in English", dict(english=with_changes(ENGLISH, login=None)),
             "en.login: missing, expected 'Login'"),
            ("translation left in English", dict(korean=with_changes(KOREAN, login="Login")),
             "ko.login: the English text 'Login'"),
            ("a locale's allowance is its own", dict(ja={"@locale": "ja", "login": "ログイン", "emptyTip": "x",
                                                        "en": "English", "tun": "TUN", "leave": "y"}),
             "ja.tun: the English text 'TUN'"),
            ("key missing that may not lack", dict(korean=with_changes(KOREAN, tun=None)), "ko.tun: missing"),
        ]
        for why, catalogues, finding in cases:
            with self.subTest(why):
                self.assertEqual(self.check(**catalogues), [finding])


if __name__ == "__main__":
    unittest.main()
