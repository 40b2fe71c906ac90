#!/usr/bin/env python3
"""Generates the message accessors and catalogue tables from the catalogue files.

Inputs: keys.json (how each key is read, method signatures, fallback texts),
catalogues/<locale>.json (one per locale) and app_localizations.h.in.
Outputs, in the output folder: app/l10n/app_localizations.h,
app_localizations_accessors.cpp and catalogues.cpp.

A catalogue entry is either a fixed text or an object with "args" (argument
names in call order) and either "text" or plural forms ("plural" names the
count argument; "zero", "one", "two", "few", "many" and "other" are the forms,
"other" required). "{name}" writes an argument; "{{" and "}}" are literal braces.

The generation fails, naming the key, when a key lacks an English text, when
an argument of a message does not appear in its text, when a text names an
unknown argument, when a translated catalogue lacks a key it may not lack
("mayLack" of keys.json), or when the catalogues, the key list and the method
signatures disagree.
"""
import argparse
import json
import os
import re
import sys

LOCALE_ORDER = ["en", "ko", "ja", "ru", "vi", "zh_CN", "zh_TW"]
PLURAL_FORMS = ["zero", "one", "two", "few", "many", "other"]
CPP_KEYWORDS = {"auto", "delete", "register"}
TOKEN = re.compile(r"\{\{|\}\}|\{([A-Za-z_][A-Za-z0-9_]*)\}|[{}]|[^{}]+")

errors = []


def fail(message):
    errors.append(message)


def parse_template(where, text, args):
    """Splits a text into literal and argument parts; records unknown names."""
    parts = []
    for m in TOKEN.finditer(text):
        tok = m.group(0)
        if m.group(1) is not None:
            if m.group(1) not in args:
                fail(f"{where}: unknown argument {{{m.group(1)}}}")
                continue
            parts.append(("arg", args.index(m.group(1))))
        elif tok in ("{{", "}}"):
            parts.append(("lit", tok[0]))
        elif tok in ("{", "}"):
            fail(f"{where}: unmatched brace")
        else:
            parts.append(("lit", tok))
    merged = []
    for kind, value in parts:
        if kind == "lit" and merged and merged[-1][0] == "lit":
            merged[-1] = ("lit", merged[-1][1] + value)
        else:
            merged.append((kind, value))
    return merged


def parse_entry(locale, key, value):
    """Returns (args, kind, data): kind is text, format or plural."""
    where = f"{locale}.{key}"
    if isinstance(value, str):
        if "{" in value or "}" in value:
            fail(f"{where}: a fixed text holds a brace; give it \"args\" or write {{{{ }}}}")
        return [], "text", value
    if not isinstance(value, dict) or not isinstance(value.get("args"), list):
        fail(f"{where}: expected a text or an object with \"args\"")
        return [], "text", ""
    args = value["args"]
    if "text" in value:
        parts = parse_template(where, value["text"], args)
        used = {v for k, v in parts if k == "arg"}
        for i, name in enumerate(args):
            if i not in used:
                fail(f"{where}: argument {name} does not appear in the text")
        return args, "format", parts
    if value.get("plural") not in args or "other" not in value:
        fail(f"{where}: a plural message needs \"plural\" naming an argument and an \"other\" form")
        return args, "text", ""
    forms = {}
    for form in PLURAL_FORMS:
        if form in value:
            forms[form] = parse_template(f"{where}.{form}", value[form], args)
    unknown = set(value) - set(PLURAL_FORMS) - {"args", "plural"}
    if unknown:
        fail(f"{where}: unknown fields {sorted(unknown)}")
    used = {v for parts in forms.values() for k, v in parts if k == "arg"}
    for i, name in enumerate(args):
        if i not in used:
            fail(f"{where}: argument {name} appears in none of the plural forms")
    return args, "plural", (args.index(value["plural"]), forms)


def cpp_string(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append(ch)
    return 'QStringLiteral("' + "".join(out) + '")'


def cpp_u16(text):
    """A char16_t literal of the text."""
    return "u" + cpp_string(text)[len("QStringLiteral("):-1]


def catalogue_table(locale, entries):
    """Plain arrays of segments and entries for one catalogue."""
    segments, rows = [], []

    def add_form(parts):
        first = len(segments)
        for kind, value in parts:
            segments.append(f"{{{cpp_u16(value)}, -1}}" if kind == "lit" else f"{{nullptr, {value}}}")
        return f"{{{first}, {len(parts)}}}"

    for key, (args, kind, data) in entries.items():
        forms = ["{0, -1}"] * len(PLURAL_FORMS)
        if kind == "text":
            rows.append(f"    {{{cpp_u16(key)}, {cpp_u16(data)}, -1, {{{', '.join(forms)}}}}},")
            continue
        if kind == "format":
            selector = -1
            forms[PLURAL_FORMS.index("other")] = add_form(data)
        else:
            selector, plural_forms = data
            for name, parts in plural_forms.items():
                forms[PLURAL_FORMS.index(name)] = add_form(parts)
        rows.append(f"    {{{cpp_u16(key)}, nullptr, {selector}, {{{', '.join(forms)}}}}},")
    if not segments:
        segments.append("{nullptr, -1}")
    return ([f"constexpr CatalogueSegment kSegments_{locale}[] = {{"] + [f"    {x}," for x in segments] + ["};", ""] +
            [f"constexpr CatalogueEntry kEntries_{locale}[] = {{"] + rows + ["};", ""])


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def getter_name(key):
    return key + "_" if key in CPP_KEYWORDS else key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", required=True)
    ap.add_argument("--catalogues", required=True)
    ap.add_argument("--header-template", required=True)
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()

    keyset = load_json(opts.keys)
    catalogues = {}
    for locale in LOCALE_ORDER:
        path = os.path.join(opts.catalogues, locale + ".json")
        if os.path.exists(path):
            raw = load_json(path)
            if raw.pop("@locale", None) != locale:
                fail(f"{path}: \"@locale\" must be {locale}")
            catalogues[locale] = {k: parse_entry(locale, k, v) for k, v in raw.items()}
    for name in os.listdir(opts.catalogues):
        if name.endswith(".json") and name[:-5] not in LOCALE_ORDER:
            fail(f"{name}: no such locale")
    if "en" not in catalogues:
        fail("the English catalogue is missing")
        return report()
    english = catalogues["en"]

    by_name, methods = keyset["readByName"], keyset["methods"]
    computed, unread, fallbacks = keyset["computed"], keyset["unread"], keyset["fallbacks"]
    listed = set(by_name) | set(methods) | set(computed) | set(unread)
    for key in sorted(listed - set(english)):
        fail(f"{key}: no English text")
    for key in sorted(set(english) - listed):
        fail(f"{key}: in the English catalogue but in no key list")
    lowered = {}
    for key in english:
        if key.lower() in lowered:
            fail(f"{key}: differs from {lowered[key.lower()]} only in case")
        lowered[key.lower()] = key
    for key, (args, kind, data) in english.items():
        if kind == "text" and not data:
            fail(f"{key}: empty English text")
    for key in by_name:
        if key in english and english[key][1] != "text":
            fail(f"{key}: read by name but takes arguments")
    for key in fallbacks:
        if key not in by_name:
            fail(f"{key}: a fallback text for a key without a getter")
    may_lack = keyset.get("mayLack", {})
    for locale, entries in catalogues.items():
        for key in english:
            if key not in entries and key not in may_lack.get(locale, []):
                fail(f"{locale}.{key}: missing (it would show its fallback text)")
        for key, (args, kind, _) in entries.items():
            if key not in english:
                fail(f"{locale}.{key}: not an English key")
            elif len(args) != len(english[key][0]) or (kind == "text") != (english[key][1] == "text"):
                fail(f"{locale}.{key}: takes other arguments than the English message")

    method_lines, method_defs = [], []
    for name, sig in methods.items():
        if name not in english or english[name][1] == "text":
            fail(f"{name}: a method for a key without arguments")
            continue
        params = sig["params"]
        fixed = sig.get("fixed", {})
        names = [p[0] for p in params]
        if sorted(names + list(fixed)) != sorted(english[name][0]):
            fail(f"{name}: method arguments {names + list(fixed)} differ from the message's {english[name][0]}")
            continue
        decl = ", ".join(("int " if t == "int" else "const QString& ") + n for n, t in params)
        call = []
        for arg in english[name][0]:
            if arg in fixed:
                call.append(f"qint64({fixed[arg]})")
            elif dict(params)[arg] == "int":
                call.append(f"qint64({arg})")
            else:
                call.append(arg)
        method_lines.append(f"  Q_INVOKABLE QString {name}({decl}) const;")
        method_defs.append(
            f"QString AppLocalizations::{name}({decl}) const {{\n"
            f"  return format(QStringLiteral(\"{name}\"), {{{', '.join(call)}}});\n}}\n")

    report()
    prop_lines = [f"  Q_PROPERTY(QString {k} READ {getter_name(k)} NOTIFY localeChanged FINAL)" for k in by_name]
    getter_lines = [f"  QString {getter_name(k)}() const;" for k in by_name]
    getter_defs = []
    for k in by_name:
        fallback = fallbacks.get(k, english[k][2])
        getter_defs.append(
            f"QString AppLocalizations::{getter_name(k)}() const {{ return text({cpp_string(fallback)}, "
            f"QStringLiteral(\"{k}\")); }}\n")

    with open(opts.header_template, encoding="utf-8") as f:
        header = f.read()
    header = header.replace("// @PROPERTIES@", "\n".join(prop_lines))
    header = header.replace("// @GETTERS@", "  // Getters, one per key read by name.\n" + "\n".join(getter_lines))
    header = header.replace("// @METHODS@", "  // Messages with arguments.\n" + "\n".join(method_lines))

    out_dir = os.path.join(opts.out, "app", "l10n")
    os.makedirs(out_dir, exist_ok=True)
    write(os.path.join(out_dir, "app_localizations.h"), header)
    write(os.path.join(opts.out, "app_localizations_accessors.cpp"),
          "// Generated from keys.json and the English catalogue.\n"
          "#include \"app/l10n/app_localizations.h\"\n\nnamespace norvane {\n\n" + "".join(getter_defs) + "\n"
          + "\n".join(method_defs) + "\n}  // namespace norvane\n")

    cat = ["// Generated from the catalogue files.",
           "#include \"app/l10n/messages_all.h\"", "",
           "namespace norvane::l10n {", "namespace {", ""]
    for locale, entries in catalogues.items():
        cat.extend(catalogue_table(locale, entries))
        cat.append(f"const MessageLookup& messages_{locale}() {{")
        cat.append(f"  static const MessageLookup catalogue = makeCatalogue(u\"{locale}\", kEntries_{locale}, kSegments_{locale});")
        cat.append("  return catalogue;")
        cat.append("}")
        cat.append("")
    cat.append("}  // namespace")
    cat.append("")
    cat.append("const MessageLookup* findExact(const QString& localeName) {")
    for locale in LOCALE_ORDER:
        if locale in catalogues:
            cat.append(f"  if (localeName == u\"{locale}\") return &messages_{locale}();")
    cat.append("  return nullptr;")
    cat.append("}")
    cat.append("")
    cat.append("const MessageLookup& englishMessages() { return messages_en(); }")
    cat.append("")
    cat.append("const QStringList& computedMessageKeys() {")
    cat.append("  static const QStringList keys = {" + ", ".join(f"QStringLiteral(\"{k}\")" for k in computed) + "};")
    cat.append("  return keys;")
    cat.append("}")
    cat.append("")
    cat.append("}  // namespace norvane::l10n")
    write(os.path.join(opts.out, "catalogues.cpp"), "\n".join(cat) + "\n")
    return 0


def write(path, content):
    # Leave an unchanged file alone so that nothing recompiles needlessly.
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


def report():
    if errors:
        for e in errors:
            print(f"message catalogues: {e}", file=sys.stderr)
        sys.exit(1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
