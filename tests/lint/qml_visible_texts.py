#!/usr/bin/env python3
"""Finds texts written into QML screens instead of read by message key.

Every text the user reads comes from `AppLocalizations.<key>`, so that it
follows the language setting. This check reads the QML files and reports a
string literal that holds words where it reaches the user:

- bound or assigned to a property that shows text (text, title,
  placeholderText, label, ToolTip.text ...), in a QML binding, a JavaScript
  object literal or an assignment;
- passed to a kit call that shows text (Sheets.showMessage);
- any literal given to qsTr and its kin: the app translates by key only.

A literal that holds no word passes: icon glyph codes, numbers, units,
separators, emoji, markup around a translated text, URLs. So does a literal
compared in code (`mode === "rule"`), an argument of an ordinary call (a key
for messageByKey, a date format), a subscript or an object's quoted key, and
the ligature name of an icon font in an object whose font is an icon font.

Usage: qml_visible_texts.py <folder>...   (exit status 1 on findings)
       qml_visible_texts.py --self-test
"""
import re
import sys
from pathlib import Path

# Properties whose value the user reads.
VISIBLE = {
    "text", "title", "subtitle", "subTitle", "placeholderText", "label", "labelText", "tooltip", "toolTip",
    "tooltipText", "hint", "hintText", "summary", "message", "body", "description", "desc", "caption",
    "confirmText", "cancelText", "valueLabel", "suffix", "suffixText", "prefix", "prefixText", "infoLabel",
    "lastUpdateText", "downloadUnavailableText", "downloadUnavailableActionText", "error", "errorText",
    "helperText", "emptyText", "header", "footer", "content", "heading", "headline",
}
# Calls that translate a literal: never used here, the app reads keys.
TRANSLATION_CALLS = {"qsTr", "qsTranslate", "qsTrId", "QT_TR_NOOP", "QT_TRANSLATE_NOOP", "QT_TRID_NOOP"}
# Kit calls whose string arguments are shown to the user.
TEXT_CALLS = {"showMessage"}
ICON_FONTS = {"Icons", "Twemoji"}
COMPARISONS = {"==", "===", "!=", "!=="}
# Units and symbols that stay as they are in every language.
UNITS = re.compile(r"\b(?:[KMGTP]i?B|B|bps|[KMG]bps|ms|s|px|dp|pt|x)(?:/s)?\b")
WORD = re.compile(r"[^\W\d_]{2,}")

TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`)
      | (?P<ident>[A-Za-z_$][\w$]*)
      | (?P<number>\d[\w.]*)
      | (?P<op>===|!==|==|!=|&&|\|\||=>|[-+*/%<>!?:;,.=&|^~(){}\[\]])
      | (?P<space>\s+)
      | (?P<other>.)""",
    re.S | re.X,
)

CONTINUES_AFTER = {"?", ":", "+", "-", "*", "/", "%", "&&", "||", "(", "[", "{", ",", "=>", "=", "==", "===",
                   "!=", "!==", "<", ">", "!", "."}
CONTINUES_BEFORE = {"?", ":", "+", "-", "*", "/", "%", "&&", "||", ")", "]", "}", ".", "==", "===", "!=", "!=="}


class Tok:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def tokenize(source):
    tokens, line = [], 1
    for m in TOKEN.finditer(source):
        kind, text = m.lastgroup, m.group(0)
        if kind not in ("comment", "space"):
            tokens.append(Tok(kind, text, line))
        line += text.count("\n")
    return tokens


def literal_value(text):
    body = text[1:-1]
    if text[0] == "`":
        body = re.sub(r"\$\{[^}]*\}", " ", body)
    return body


def has_words(text):
    body = literal_value(text)
    body = re.sub(r"\\u[0-9A-Fa-f]{4}|\\u\{[0-9A-Fa-f]+\}|\\x[0-9A-Fa-f]{2}|\\.", " ", body)
    body = re.sub(r"<[^>]*>|&#?\w+;", " ", body)
    body = re.sub(r"\b[a-z][a-z0-9+.-]*://\S*", " ", body)
    body = UNITS.sub(" ", body)
    return WORD.search(body) is not None


def matching_braces(tokens):
    """Index of each '{' mapped to the index of its '}'."""
    pairs, stack = {}, []
    for i, t in enumerate(tokens):
        if t.text == "{":
            stack.append(i)
        elif t.text == "}" and stack:
            pairs[stack.pop()] = i
    return pairs


def uses_icon_font(tokens, start, end):
    for i in range(start, max(start, end - 4)):
        if (tokens[i].text == "font" and tokens[i + 1].text == "." and tokens[i + 2].text == "family"
                and tokens[i + 3].text == ":" and tokens[i + 4].kind == "string"
                and literal_value(tokens[i + 4].text) in ICON_FONTS):
            return True
    return False


def expression_end(tokens, i):
    """Index one past the end of the expression starting at tokens[i]."""
    depth = 0
    while i < len(tokens):
        t = tokens[i]
        if depth == 0 and t.text in (",", ";", "}", ")", "]"):
            return i
        if t.text in "([{" and t.kind == "op":
            depth += 1
        elif t.text in ")]}" and t.kind == "op":
            depth -= 1
        if depth == 0 and i + 1 < len(tokens) and tokens[i + 1].line != t.line:
            nxt = tokens[i + 1]
            if t.text not in CONTINUES_AFTER and nxt.text not in CONTINUES_BEFORE:
                return i + 1
        i += 1
    return i


def call_end(tokens, open_index):
    """Index of the ')' that closes the '(' at open_index."""
    depth = 0
    for i in range(open_index, len(tokens)):
        if tokens[i].kind == "op" and tokens[i].text in "([{":
            depth += 1
        elif tokens[i].kind == "op" and tokens[i].text in ")]}":
            depth -= 1
            if depth == 0:
                return i
    return len(tokens)


def shown_literals(tokens, start, end):
    """Literals of tokens[start:end] that reach the screen as they are."""
    stack = []  # ("(" , callee) or ("[", subscript?) or ("{", None)
    for i in range(start, end):
        t = tokens[i]
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        if t.kind == "op" and t.text in "([{":
            callee = prev.text if prev is not None and prev.kind == "ident" else None
            subscript = prev is not None and (prev.kind in ("ident", "string") or prev.text in (")", "]"))
            stack.append((t.text, callee if t.text == "(" else subscript))
            continue
        if t.kind == "op" and t.text in ")]}":
            if stack:
                stack.pop()
            continue
        if t.kind != "string":
            continue
        if (prev is not None and prev.text in COMPARISONS) or (nxt is not None and nxt.text in COMPARISONS):
            continue
        if stack and stack[-1][0] == "{" and nxt is not None and nxt.text == ":":
            continue  # a quoted key of an object literal
        calls = [s for s in stack if s[0] == "("]
        if calls and calls[-1][1] not in TEXT_CALLS:
            continue  # an argument of an ordinary call: a key, a format
        if any(s[0] == "[" and s[1] for s in stack):
            continue  # a subscript
        if has_words(t.text):
            yield t


def offences(source):
    """(line, literal) for every text written into the QML source."""
    tokens = tokenize(source)
    braces = matching_braces(tokens)
    found = {}
    blocks = []  # open '{' indices, to find the object a binding belongs to
    for i, t in enumerate(tokens):
        if t.text == "{" and t.kind == "op":
            blocks.append(i)
        elif t.text == "}" and t.kind == "op" and blocks:
            blocks.pop()
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        # Translation calls and the kit's text-showing calls, anywhere.
        if t.kind == "ident" and nxt is not None and nxt.text == "(":
            if t.text in TRANSLATION_CALLS:
                close = call_end(tokens, i + 1)
                for a in range(i + 2, close):
                    if tokens[a].kind == "string":
                        found[tokens[a].line, tokens[a].text] = True
            elif t.text in TEXT_CALLS:
                close = call_end(tokens, i + 1)
                for a in range(i + 2, close):
                    if tokens[a].kind == "string" and has_words(tokens[a].text):
                        found[tokens[a].line, tokens[a].text] = True
        # A binding, object-literal property or assignment that shows text.
        if t.kind != "ident" or t.text not in VISIBLE or nxt is None or nxt.text not in (":", "="):
            continue
        if nxt.text == ":":
            if prev is not None and prev.text in ("?", "case"):
                continue
            if prev is not None and prev.text == "." and not (i >= 2 and tokens[i - 2].text == "ToolTip"):
                continue  # a grouped property such as font.text; ToolTip.text shows text
        end = expression_end(tokens, i + 2)
        literals = list(shown_literals(tokens, i + 2, end))
        if not literals:
            continue
        if blocks and uses_icon_font(tokens, blocks[-1], braces.get(blocks[-1], len(tokens))):
            continue
        for lit in literals:
            found[lit.line, lit.text] = True
    return sorted(found)


SELF_TEST = [
    # (QML snippet, literals that must be reported)
    ('Text { text: "Start" }', ['"Start"']),
    ('Label { title: qsTr("Proxies") }', ['"Proxies"']),
    ('Item { property string x: qsTr("7") }', ['"7"']),
    ('Button { ToolTip.text: "Copy link" }', ['"Copy link"']),
    ('TextField {\n  placeholderText: busy\n    ? "Searching"\n    : ""\n}', ['"Searching"']),
    ('Item { property var rows: [{ label: "Rule", icon: "rule" }] }', ['"Rule"']),
    ('Item { onClicked: Sheets.showMessage(item, "Saved") }', ['"Saved"']),
    ('Text { text: `Hello ${name}` }', ['`Hello ${name}`']),
    ('MouseArea { onClicked: label.text = "Done" }', ['"Done"']),
    ('MouseArea { onClicked: { label.text = AppLocalizations.tip; ok = label.text == "Done" } }', []),
    ('Text { text: { if (a) return "Start"; return AppLocalizations.stop } }', ['"Start"']),
    ('Text { text: "Пуск" }', ['"Пуск"']),
    ('Text { text: "开始" }', ['"开始"']),
    ('Text { text: "\\ue5ca" }', []),
    ('Text { text: "0" }', []),
    ('Text { text: " · " }', []),
    ('Text { text: "🚀" }', []),
    ('Text { text: "M" }', []),
    ('Text { text: "0 KB/s" }', []),
    ('Text { text: delay + " ms" }', []),
    ('Text { text: "%1 / %2".arg(a).arg(b) }', []),
    ('Text { text: mode === "rule" ? AppLocalizations.rule : "" }', []),
    ('Text { text: AppLocalizations.messageByKey("action_tun") }', []),
    ('Text { text: Qt.formatDateTime(d, "yyyy-MM-dd hh:mm") }', []),
    ('Text { text: names["global"] }', []),
    ('Text { text: "https://example.com/docs" }', []),
    ('Text { text: "<font color=\\"red\\"><b>" + AppLocalizations.tip + "</b></font>" }', []),
    ('Item { objectName: "startButton"; property string kind: "toggle" }', []),
    ('Text { font.family: "Icons"; text: "settings" }', []),
    ('Text {\n  // text: "Start"\n  /* title: "Old" */\n  text: AppLocalizations.start\n}', []),
    ('Item { property var m: ({ "title": AppLocalizations.tip }) }', []),
    ('Text { text: cond ? AppLocalizations.a : AppLocalizations.b\n  color: "red" }', []),
]


def self_test():
    ok = True
    for snippet, expected in SELF_TEST:
        got = [text for _, text in offences(snippet)]
        if got != expected:
            ok = False
            print(f"self-test: {snippet!r}: expected {expected}, got {got}")
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__)
        return 2
    count = 0
    for root in argv[1:]:
        for path in sorted(Path(root).rglob("*.qml")):
            for line, text in offences(path.read_text(encoding="utf-8")):
                print(f"{path}:{line}: text written into the screen: {text} (read it from AppLocalizations)")
                count += 1
    if count:
        print(f"{count} text(s) written into QML; every text the user reads comes from a message key")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
