#!/usr/bin/env python3
"""Refuses engine packages that include a package of a higher layer, and
include cycles between packages, by the table in cmake/layers.txt."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"Harlix/([^"]+)"', re.M)


def load_layers(path):
    layers = {}
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                folder, level = line.split()
                layers[folder] = int(level)
    return layers


def main():
    source_root = sys.argv[1]
    engine = os.path.join(source_root, 'core', 'Harlix')
    layers = load_layers(os.path.join(source_root, 'cmake', 'layers.txt'))
    packages = sorted((os.path.relpath(d, engine) for d, _, files in os.walk(engine)
                       if 'CMakeLists.txt' in files and d != engine), key=len, reverse=True)

    def package_of(path):
        for p in packages:
            if path == p or path.startswith(p + '/'):
                return p
        return None

    def layer_of(package):
        best = None
        for folder, level in layers.items():
            if package == folder or package.startswith(folder + '/'):
                if best is None or len(folder) > len(best[0]):
                    best = (folder, level)
        return best[1] if best else None

    def is_test_helper(package):
        last = package.rsplit('/', 1)[-1]
        return package == 'testing' or package.startswith('testing/') or (last.endswith('test') and '/' in package)

    problems = []
    edges = {}
    for d, _, files in os.walk(engine):
        package = package_of(os.path.relpath(d, engine))
        if package is None or is_test_helper(package):
            continue
        level = layer_of(package)
        if level is None:
            problems.append(f'{package}: no layer in cmake/layers.txt')
            continue
        for name in files:
            if not name.endswith(('.cpp', '.h')) or name.endswith('_test.cpp'):
                continue
            path = os.path.join(d, name)
            with open(path, errors='replace') as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = package_of(os.path.dirname(m.group(1)))
                if target is None or target == package:
                    continue
                edges.setdefault(package, set()).add(target)
                target_level = layer_of(target)
                if target_level is not None and target_level > level:
                    rel = os.path.relpath(path, source_root)
                    problems.append(f'{rel}: {package} (layer {level}) includes {m.group(1)} '
                                    f'of {target} (layer {target_level})')

    # Cycles between packages: a depth-first walk over the include edges.
    state = {}
    stack = []

    def visit(p):
        state[p] = 1
        stack.append(p)
        for q in sorted(edges.get(p, ())):
            if state.get(q) == 1:
                cycle = stack[stack.index(q):] + [q]
                problems.append('include cycle: ' + ' -> '.join(cycle))
            elif q not in state:
                visit(q)
        stack.pop()
        state[p] = 2

    for p in sorted(edges):
        if p not in state:
            visit(p)

    for line in sorted(set(problems)):
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
