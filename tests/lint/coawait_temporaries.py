#!/usr/bin/env python3
"""Finds lambdas with captures written inside a co_await expression.

GCC 12 destroys such a closure twice (a double free at run time). The closure
must be bound to a named local first and passed by reference or std::move.
A lambda without captures is harmless and allowed.
"""
import re
import sys
from pathlib import Path

# A capture list that is not empty, followed by the lambda's parameters or body.
LAMBDA = re.compile(r"\[\s*[^\]\s][^\]]*\]\s*(\(|\{|mutable\b|->)")


def strip_comments_and_strings(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r'"(\\.|[^"\\])*"', '""', text)


def expressions_after(keyword, text):
    """Yields (offset, expression) for every `keyword` up to the end of its statement."""
    for m in re.finditer(r"\b%s\b" % keyword, text):
        depth, i = 0, m.end()
        while i < len(text):
            c = text[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            i += 1
        yield m.start(), text[m.end():i]


def offences(text):
    clean = strip_comments_and_strings(text)
    found = []
    for off, expr in expressions_after("co_await", clean):
        for lam in LAMBDA.finditer(expr):
            # Subscripts such as a[i]( are not lambdas: a lambda's '[' follows
            # an operator, a comma or an opening bracket.
            before = expr[:lam.start()].rstrip()
            if before and before[-1] not in "(,{=":
                continue
            found.append(clean.count("\n", 0, off) + 1)
            break
    return found


def report_self_test(offences, bad, good):
    """Every `bad` text must be found and no `good` one."""
    ok = all(offences(s) for s in bad) and not any(offences(s) for s in good)
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def run(argv, offences, self_test, message):
    """The command line of a check: --self-test, or the folders to read."""
    if argv[1:] == ["--self-test"]:
        return self_test()
    failures = 0
    for root in argv[1:]:
        for path in sorted(Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".h", ".hpp") or "build" in path.parts:
                continue
            for line in offences(path.read_text(errors="replace")):
                print(f"{path}:{line}: {message}")
                failures += 1
    return 1 if failures else 0


def self_test():
    bad = [
        "co_await RunBlocking([h] { return 1; });",
        "co_await F(1, [x = std::move(y)]() mutable { });",
        "auto r = co_await asio::async_initiate<T, void()>([sp](auto h) { }, tok);",
    ]
    good = [
        "co_await RunBlocking(std::move(fn));",
        "co_await RunBlocking([] { return 1; });",
        "co_await conn.Read(buf[i]);",
        "co_await F(v[0], w[1]);",
        "auto fn = [h] { }; co_await G(fn);",
    ]
    return report_self_test(offences, bad, good)


def main(argv):
    return run(argv, offences, self_test,
               "lambda with captures inside a co_await expression; bind it to a named local first")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
