#!/usr/bin/env python3
"""Prints the unity unit of each source file of one target.

A unity build compiles several files as one translation unit, so a name two
files define at file scope (helpers in an unnamed namespace, fixtures,
aliases, macros) would clash or overload. Files are taken in the order given;
each joins the first unit that has room and holds no file defining one of its
names, or starts a new unit. The check reads declarations that start a line
(the tree is formatted without namespace indentation); what it misses shows as
a compile error in the unity build and is mended with
SKIP_UNITY_BUILD_INCLUSION on the file. A using-declaration ("using
testing::waitUntil;") may be repeated at namespace scope: two files that bring
in the same name from the same place share a unit, one that brings it from
another place or defines it does not.

usage: unity_groups.py SIZE FILE...
prints: one line "UNIT FILE" per file, UNIT counting from 0
"""
import re
import sys

_QUALIFIERS = r"(?:static\s+|inline\s+|constexpr\s+|consteval\s+|const\s+|thread_local\s+|\[\[[^\]]*\]\]\s*)"
_PATTERNS = [
    # struct/class/enum/union definitions
    re.compile(_QUALIFIERS + r"*(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\s*(?:final\s*)?[:{]"),
    # aliases and using-declarations (not using-directives)
    re.compile(r"using\s+(\w+)\s*="),
    re.compile(r"using\s+(?!namespace\b)(?:[\w:]*::)?(\w+)\s*;"),
    # function definitions (a declaration alone ends with ");")
    re.compile(r"(?:template\s*<.*>\s*)?" + _QUALIFIERS + r"*[\w:<>,\s\*&]+?[\s\*&](\w+)\s*\((?!.*\)\s*(?:const\s*)?;\s*$)"),
    # variables with a qualifier
    re.compile(_QUALIFIERS + r"+[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:=|\{|\[|;)"),
    # macros
    re.compile(r"#define\s+(\w+)"),
]
_IGNORED = {"main", "operator", "if", "for", "while", "switch", "return"}
_TEST_MACROS = ("TEST", "INSTANTIATE_", "TYPED_TEST")


_USING = re.compile(r"using\s+(?!namespace\b)((?:[\w:]*::)?(\w+))\s*;")


def file_scope_names(path):
    """The names a file defines at file scope, and those it brings in by a
    using-declaration (name -> what it names)."""
    names = set()
    brought = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line or line[0] in " \t}/\n" or line.startswith(_TEST_MACROS):
                continue
            if line.startswith("#") and not line.startswith("#define"):
                continue
            m = _USING.match(line)
            if m:
                brought[m.group(2)] = m.group(1).lstrip(":")
                continue
            for pattern in _PATTERNS:
                m = pattern.match(line)
                if m:
                    if m.group(1) not in _IGNORED:
                        names.add(m.group(1))
                    break
    return names, brought


def clash(a, b):
    """Whether two files' (names, brought) cannot share a unit."""
    names_a, brought_a = a
    names_b, brought_b = b
    if names_a & names_b or names_a & brought_b.keys() or names_b & brought_a.keys():
        return True
    return any(brought_b[n] != target for n, target in brought_a.items() if n in brought_b)


def main(size, files):
    units = []  # [names, brought, count] per unit
    for path in files:
        names, brought = file_scope_names(path)
        for index, unit in enumerate(units):
            if unit[2] < size and not clash((names, brought), (unit[0], unit[1])):
                break
        else:
            index = len(units)
            units.append([set(), {}, 0])
        units[index][0] |= names
        units[index][1].update(brought)
        units[index][2] += 1
        print(index, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2:]))
