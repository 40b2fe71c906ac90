#!/usr/bin/env python3
"""Where a build's and a test run's time went.

Reads a build folder's .ninja_log (the newest entry of each output) and the
last ctest run's log, and prints: the compile time summed by area, the most
expensive units, and the tests' own total. Use it before and after a change
to the build to see what the change bought.

    python3 scripts/build_report.py build/default [--top 20]
"""
import argparse
import os
import re
import sys

# An output's area, decided by where its object lies and whether it belongs
# to a test program. Checked in order; the first match wins.
AREAS = [
    ("assembled-program tests", lambda p, t: p.startswith("tests/")),
    ("app tests", lambda p, t: p.startswith(("app/", "host/")) and t),
    ("app", lambda p, t: p.startswith(("app/", "host/"))),
    ("engine tests", lambda p, t: p.startswith("core/") and t),
    ("engine", lambda p, t: p.startswith("core/")),
    ("benchmarks", lambda p, t: p.startswith("bench/")),
    ("third party", lambda p, t: p.startswith("third_party/")),
]

COMPILED = (".o", ".obj", ".gch", ".pch")


def read_ninja_log(path):
    """The newest (start, end) in milliseconds of each build step, by one of its outputs."""
    newest = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        first = f.readline()
        if not first.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 5:
                continue
            start, end, output, command = int(parts[0]), int(parts[1]), parts[3], parts[4]
            # A later line for the same output is a later build of it.
            newest[output] = (start, end, command)
    # A step with several outputs has a line for each: count it once.
    steps = {}
    for output, (start, end, command) in sorted(newest.items()):
        steps.setdefault((start, end, command), output)
    return {output: (start, end) for (start, end, _), output in steps.items()}


def is_test_object(output):
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    name = target.group(1) if target else output
    return bool(re.search(r"(_test|_tests|_e2e|_fuzz|testing|fake|stand_in)", name))


def area_of(output):
    t = is_test_object(output)
    for name, matches in AREAS:
        if matches(output, t):
            return name
    return "other"


def read_ctest_times(build):
    """Each test's own time in seconds from the last ctest run."""
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    if not os.path.exists(log):
        return {}
    times, current = {}, None
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^\d+/\d+ Test: (.+)$", line.strip())
            if m:
                current = m.group(1)
                continue
            m = re.match(r"^Test time =\s+([\d.]+) sec", line.strip())
            if m and current:
                times[current] = float(m.group(1))
                current = None
    return times


def fmt_minutes(ms):
    return f"{ms / 60000.0:7.1f} min"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="the build folder (holds .ninja_log)")
    ap.add_argument("--top", type=int, default=20, help="how many units to list")
    args = ap.parse_args()

    log = os.path.join(args.build, ".ninja_log")
    if not os.path.exists(log):
        sys.exit(f"{log}: no ninja log (build first)")
    steps = read_ninja_log(log)

    by_area, compiled = {}, []
    total = 0
    for output, (start, end) in steps.items():
        ms = end - start
        total += ms
        area = area_of(output)
        by_area[area] = by_area.get(area, 0) + ms
        if output.endswith(COMPILED):
            compiled.append((ms, output))

    wall = (max(e for _, e in steps.values()) - min(s for s, _ in steps.values())) if steps else 0
    print(f"build steps: {len(steps)}, summed {fmt_minutes(total)}, "
          f"wall of the newest build's span {fmt_minutes(wall)}")
    print("\ncompile and link time by area:")
    for area, ms in sorted(by_area.items(), key=lambda kv: -kv[1]):
        print(f"  {area:26s} {fmt_minutes(ms)}")

    print(f"\nthe {args.top} most expensive units:")
    for ms, output in sorted(compiled, reverse=True)[: args.top]:
        print(f"  {ms / 1000.0:6.1f} s  {output}")

    times = read_ctest_times(args.build)
    if times:
        summed = sum(times.values())
        print(f"\ntests: {len(times)}, their own times summed {summed / 60.0:.1f} min")
        print("  slowest:")
        for name, s in sorted(times.items(), key=lambda kv: -kv[1])[:10]:
            print(f"  {s:7.1f} s  {name}")
    else:
        print("\ntests: no ctest run recorded in this build folder")


if __name__ == "__main__":
    main()
