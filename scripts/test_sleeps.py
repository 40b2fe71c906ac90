#!/usr/bin/env python3
"""Lists the places where tests wait for a fixed time.

Every call that blocks for a given span (std::this_thread::sleep_for, usleep,
QTest::qWait, QCoro::sleepFor, the engine runtime's Sleep, Python's
time.sleep and asyncio.sleep) in a test file or test-support file is one
site. A site is sorted into:

  poll       inside a loop, which is how a wait for a condition with a
             deadline is written by hand (the condition is the loop's);
  simulated  the engine runtime's Sleep in a test that holds a SimulatedClock,
             so it waits on simulated time, not the wall clock;
  fixed      a plain wait for a span of real time. A fixed wait that has to
             stay says why on its own line or just above it, in a comment
             beginning "Fixed wait:"; those are counted as "explained".

Usage: test_sleeps.py [--list {fixed,unexplained,all}] [path ...]
With no path it scans core/, app/, host/ and tests/ from the repository root.
The summary line is the figure to watch:
    sites N  poll N  simulated N  fixed N (explained N, unexplained N)
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SLEEP = re.compile(
    r"sleep_for\s*\(|\busleep\s*\(|\bnanosleep\s*\(|QThread::u?m?sleep\s*\("
    r"|\bqWait\s*\(|\bqSleep\s*\(|\bsleepFor\s*\(|(?<![\w.])Sleep\s*\("
    r"|\btime\.sleep\s*\(|\basyncio\.sleep\s*\(|^\s*sleep\s+[0-9.]+")
RUNTIME_SLEEP = re.compile(r"(?<![\w.])Sleep\s*\(")
EXPLAINED = re.compile(r"(//|#)\s*Fixed wait:")
LOOP_CPP = re.compile(r"\b(while|for|do)\b")
LOOP_PY = re.compile(r"^\s*(while|for|async for)\b")
TEST_START = re.compile(r"^\s*(TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(")


def is_test_file(path):
    rel = os.path.relpath(path, ROOT)
    name = os.path.basename(path)
    if not name.endswith((".cpp", ".h", ".py", ".sh")):
        return False
    if "/third_party/" in "/" + rel or rel.startswith(("build/", "bench/")):
        return False
    return (rel.startswith("tests/") or "_test." in name
            or name.startswith("test_") or "/testdata/" in rel
            or re.search(r"test[a-z_]*\.h$", name) is not None)


def strip_cpp_comment(line):
    """The code of a line: without its comment and the text of its string
    literals (a case named "while a read waits" is no loop)."""
    return re.sub(r'"(?:[^"\\]|\\.)*"', '""', line).split("//", 1)[0]


def polls(head):
    """Whether a loop head waits for something: a while or do loop, or a
    counted for loop whose condition also tests a state or a clock. A loop
    over a range of cases is not a wait."""
    m = LOOP_CPP.search(head)
    if m.group(1) in ("while", "do"):
        return True
    inner = head[m.end():]
    if ";" not in inner:
        return False  # a range-for
    return re.search(r"&&|\|\||!|deadline|[Nn]ow\(|elapsed|clock|time", inner) is not None


def counted(head):
    """A classic counted for loop (init; condition; step)."""
    m = LOOP_CPP.search(head)
    return m.group(1) == "for" and ";" in head[m.end():]


def block_breaks(lines, j):
    """Whether the block opened on line j leaves early (break or return), as
    a counted loop that waits for a condition does."""
    depth = 0
    for k in range(j, min(len(lines), j + 60)):
        text = strip_cpp_comment(lines[k])
        if k > j and re.search(r"\b(break|return|co_return)\b", text):
            return True
        depth += text.count("{") - text.count("}")
        if k > j and depth <= 0:
            return False
    return False


def cpp_in_loop(lines, idx):
    """Walks back to the brace that opens the block holding line idx and
    reports whether that block (or any enclosing one up to the function)
    belongs to a loop. A loop body without braces is the line above."""
    before = strip_cpp_comment(lines[idx])[: SLEEP.search(strip_cpp_comment(lines[idx])).start()]
    if LOOP_CPP.search(before) and polls(before):
        return True  # a one-line loop: `while (!done) sleep_for(...)`
    prev = strip_cpp_comment(lines[idx - 1]) if idx > 0 else ""
    if (LOOP_CPP.search(prev) and polls(prev)
            and not prev.rstrip().endswith((";", "}"))):
        return True
    depth = 0
    for j in range(idx, -1, -1):
        text = strip_cpp_comment(lines[j])
        if j == idx:
            text = text[: SLEEP.search(text).start()] if SLEEP.search(text) else text
        for ch in reversed(text):
            if ch == "}":
                depth += 1
            elif ch == "{":
                if depth == 0:
                    head = text + " " + (strip_cpp_comment(lines[j - 1]) if j else "")
                    if LOOP_CPP.search(head) and (polls(head) or (counted(head) and block_breaks(lines, j))):
                        return True
                    if TEST_START.search(lines[j]) or re.match(r"^\S", lines[j]):
                        return False
                    # An if/else or lambda block: keep looking outward.
                else:
                    depth -= 1
    return False


def py_in_loop(lines, idx):
    indent = len(lines[idx]) - len(lines[idx].lstrip())
    for j in range(idx - 1, -1, -1):
        line = lines[j]
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        ind = len(line) - len(line.lstrip())
        if ind < indent:
            if LOOP_PY.match(line):
                if line.lstrip().startswith("while"):
                    return True
                block = []
                for k in range(j + 1, len(lines)):
                    if lines[k].strip() and len(lines[k]) - len(lines[k].lstrip()) <= ind:
                        break
                    block.append(lines[k])
                if re.search(r"\b(break|return)\b", "\n".join(block)):
                    return True
            if re.match(r"^\s*(def|class|async def)\b", line):
                return False
            indent = ind
    return False


def holds_simulated_clock(lines, idx):
    """Whether the test holding line idx declares a SimulatedClock (before
    or after the sleep: a helper lambda may come first)."""
    start = next((j for j in range(idx, -1, -1) if TEST_START.search(lines[j])), None)
    if start is None:
        return False
    for j in range(start, len(lines)):
        if j > start and TEST_START.search(lines[j]):
            return False
        if "SimulatedClock" in lines[j]:
            return True
    return False


def explained(lines, idx):
    for j in range(idx, max(-1, idx - 4), -1):
        if EXPLAINED.search(lines[j]):
            return True
        if j < idx and not lines[j].strip().startswith(("//", "#")):
            break
    return False


def scan(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    python = path.endswith((".py", ".sh"))
    for i, line in enumerate(lines):
        code = line.split("#", 1)[0] if python else strip_cpp_comment(line)
        if not SLEEP.search(code):
            continue
        if python and path.endswith(".py") and not re.search(r"sleep\s*\(", code):
            continue
        if not python and RUNTIME_SLEEP.search(code) and holds_simulated_clock(lines, i):
            kind = "simulated"
        elif (py_in_loop if python else cpp_in_loop)(lines, i):
            kind = "poll"
        else:
            kind = "fixed"
        yield i + 1, kind, explained(lines, i), line.strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--list", choices=["fixed", "unexplained", "all"])
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args()
    paths = args.paths or [os.path.join(ROOT, d) for d in ("core", "app", "host", "tests")]
    files = []
    for p in paths:
        if os.path.isfile(p):
            files.append(p)
            continue
        for dirpath, dirnames, filenames in os.walk(p):
            dirnames[:] = [d for d in dirnames if d not in ("third_party", "build")]
            files += [os.path.join(dirpath, n) for n in filenames]
    counts = {"poll": 0, "simulated": 0, "fixed": 0}
    explained_count = 0
    per_file = {}
    for path in sorted(f for f in files if is_test_file(f)):
        for line_no, kind, expl, text in scan(path):
            counts[kind] += 1
            rel = os.path.relpath(path, ROOT)
            if kind == "fixed":
                explained_count += expl
                if not expl:
                    per_file[rel] = per_file.get(rel, 0) + 1
            show = (args.list == "all" or (args.list == "fixed" and kind == "fixed")
                    or (args.list == "unexplained" and kind == "fixed" and not expl))
            if show:
                mark = kind + ("+why" if expl else "")
                print(f"{rel}:{line_no}: {mark}: {text}")
    total = sum(counts.values())
    if not args.list:
        for rel, n in sorted(per_file.items(), key=lambda kv: -kv[1]):
            print(f"{n:4d} {rel}")
    print(f"sites {total}  poll {counts['poll']}  simulated {counts['simulated']}  "
          f"fixed {counts['fixed']} (explained {explained_count}, "
          f"unexplained {counts['fixed'] - explained_count})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
