#!/usr/bin/env python3
"""Fails when the parts of src/ include each other in a cycle.

A part is a folder of src/ (app, board, net, ...) or a file at the top of src/ (hub.hpp, ...).
Part A depends on part B when a file of A includes a file of B ("b/x.hpp" or "hub.hpp"). The
parts must form layers: no chain of such dependencies may lead from a part back to itself.
Prints each cycle found (the strongly connected groups of parts, with one include line for each
dependency inside them) and exits 1; exits 0 when there is none.

    python3 scripts/include_cycles.py [src folder]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def part_of(rel):
    """The part a path relative to src/ belongs to."""
    return rel.split("/", 1)[0] if "/" in rel else rel


def edges(src):
    """{(from part, to part): first include that makes it, as 'file: #include "x"'}."""
    found = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, inc)):
                    continue  # a file next to it or a generated one: not a part of src/
                a, b = part_of(rel), part_of(inc)
                if a != b:
                    found.setdefault((a, b), f'{rel}: #include "{inc}"')
    return found


def strongly_connected(nodes, adj):
    """Tarjan's algorithm, iterative; answers the groups of more than one node."""
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(adj.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(adj.get(w, ())))))
                    advanced = True
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                group = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    group.append(w)
                    if w == v:
                        break
                if len(group) > 1:
                    out.append(sorted(group))
    return out


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.normpath(src)
    found = edges(src)
    adj, nodes = {}, set()
    for a, b in found:
        adj.setdefault(a, set()).add(b)
        nodes.update((a, b))
    groups = strongly_connected(nodes, adj)
    if not groups:
        print(f"include cycles: none among the {len(nodes)} parts of {src}")
        return 0
    for g in groups:
        print("include cycle among: " + ", ".join(g))
        for (a, b), why in sorted(found.items()):
            if a in g and b in g:
                print(f"  {a} -> {b}   ({why})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
