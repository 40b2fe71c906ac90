#!/usr/bin/env python3
"""Compares the catalogues with the system's own texts (expected_texts.json).

The English catalogue must carry each listed text exactly (a placeholder
`{label}` in the catalogue stands for `<label>` in the list). Every other
catalogue must hold every English key, less the keys it may lack
(keys.json `mayLack`), with a text of its own: a text equal to the English
one passes only for the keys the list names for that locale or for all.

Prints one line per difference and exits with 1 when there is any.
"""
import argparse
import json
import os
import re
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def english_form(message):
    """The text of a catalogue message with its placeholders written <name>."""
    if isinstance(message, dict):
        message = message.get("text", message.get("other", ""))
    return re.sub(r"\{(\w+)\}", r"<\1>", message)


def differences(expected, keys, catalogues):
    english = catalogues["en"]
    found = []
    for key, text in expected["english"].items():
        if key not in english:
            found.append(f"en.{key}: missing, expected {text!r}")
        elif english_form(english[key]) != text:
            found.append(f"en.{key}: {english_form(english[key])!r}, expected {text!r}")
    same = expected.get("sameAsEnglish", {})
    for locale, catalogue in sorted(catalogues.items()):
        if locale == "en":
            continue
        may_lack = set(keys.get("mayLack", {}).get(locale, []))
        allowed = set(same.get("*", {}).get("keys", [])) | set(same.get(locale, {}).get("keys", []))
        for key, message in english.items():
            if key.startswith("@"):
                continue
            if key not in catalogue:
                if key not in may_lack:
                    found.append(f"{locale}.{key}: missing")
            elif catalogue[key] == message and key not in allowed:
                found.append(f"{locale}.{key}: the English text {english_form(message)!r}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--expected", default=os.path.join(here, "..", "expected_texts.json"))
    parser.add_argument("--keys", default=os.path.join(here, "..", "keys.json"))
    parser.add_argument("--catalogues", default=os.path.join(here, "..", "catalogues"))
    args = parser.parse_args()
    catalogues = {name[:-5]: load(os.path.join(args.catalogues, name))
                  for name in os.listdir(args.catalogues) if name.endswith(".json")}
    found = differences(load(args.expected), load(args.keys), catalogues)
    for line in found:
        print(line)
    print(f"{len(found)} differences", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
