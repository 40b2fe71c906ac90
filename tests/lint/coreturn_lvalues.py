#!/usr/bin/env python3
"""Finds `co_return` of an object the coroutine does not own, in QCoro tasks.

QCoro's promise takes a returned non-const lvalue through a forwarding
`return_value(U&&)` that std::moves it, so `co_return member_;` empties the
member, `co_return *shared;` empties what the pointer owns, and so on. A
returned local is moved by the language anyway and is harmless. Anything else
must say what it means: a copy (`co_return QStringList(saved_);`) or an
explicit std::move.
"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from coawait_temporaries import expressions_after, report_self_test, run, strip_comments_and_strings  # noqa: E402

IDENT = r"[A-Za-z_]\w*"
# A data member by this code base's naming, a dereference, a member access
# chain with no call at its end, or a subscript.
RISKY = [
    re.compile(r"^(this->)?" + IDENT + r"_$"),
    re.compile(r"^\*[\w.>\-]+$"),
    re.compile(r"^" + IDENT + r"((\.|->)" + IDENT + r")+$"),
    re.compile(r"\]$"),
]


def offences(text):
    if "QCoro" not in text and "qcoro" not in text:
        return []
    clean = strip_comments_and_strings(text)
    found = []
    for off, expr in expressions_after("co_return", clean):
        expr = " ".join(expr.split())
        if any(r.search(expr) for r in RISKY):
            found.append(clean.count("\n", 0, off) + 1)
    return found


def self_test():
    bad = [
        "QCoro::Task<QStringList> f() { co_return saved_; }",
        "QCoro::Task<int> f() { co_return this->count_; }",
        "QCoro::Task<Item> f() { co_return *current; }",
        "QCoro::Task<QString> f() { co_return state->name; }",
        "QCoro::Task<QString> f() { co_return c.answer.text; }",
        "QCoro::Task<QString> f() { co_return names[i]; }",
    ]
    good = [
        "QCoro::Task<QStringList> f() { co_return QStringList(saved_); }",
        "QCoro::Task<Item> f() { co_return std::move(*current); }",
        "QCoro::Task<QString> f() { co_return local; }",
        "QCoro::Task<QString> f() { co_return state->name(); }",
        "QCoro::Task<int> f() { co_return a_ + b_; }",
        "QCoro::Task<void> f() { co_return; }",
        "QCoro::Task<bool> f() { co_return *a == b && *c; }",
        "Task<int> f() { co_return count_; }",
    ]
    return report_self_test(offences, bad, good)


def main(argv):
    return run(argv, offences, self_test, "co_return of an object this coroutine does not own; QCoro moves from it."
               " Return a copy or std::move it explicitly")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
