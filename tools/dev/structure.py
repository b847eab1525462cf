#!/usr/bin/env python3
"""Figures of the scanner's structure, for a maintainer's read-through.

    python3 tools/dev/structure.py [ROOT]

Prints the longest functions under scan/ (from Universal Ctags' end lines),
the include cycles between modules (a module is a .h with its .cpp), and
the includes between the scanner's folders.
"""
import collections
import os
import re
import subprocess
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
scan = os.path.join(root, "scan")
sources = []
for d, _, names in os.walk(scan):
    sources += [os.path.join(d, n) for n in names if n.endswith((".cpp", ".h"))]
sources.sort()

# Longest functions.
out = subprocess.run(["ctags", "--fields=+ne", "--c++-kinds=f", "-f", "-"] + sources,
                     capture_output=True, text=True, check=True).stdout
lengths = []
for line in out.splitlines():
    cols = line.split("\t")
    fields = dict(c.split(":", 1) for c in cols[3:] if ":" in c)
    if "line" in fields and "end" in fields:
        lengths.append((int(fields["end"]) - int(fields["line"]) + 1, os.path.relpath(cols[1], root), cols[0]))
lengths.sort(reverse=True)
print("functions over 80 lines:", sum(1 for n, _, _ in lengths if n > 80))
for n, f, name in lengths[:12]:
    print(f"  {n:4d}  {f}  {name}")

# Module include graph and its cycles (strongly connected components).
inc = re.compile(r'^\s*#\s*include\s*"(scan/[^"]+)"', re.M)
def module(path):
    return os.path.splitext(os.path.relpath(path, root))[0]
graph = collections.defaultdict(set)
for s in sources:
    m = module(s)
    graph[m]
    for h in inc.findall(open(s, encoding="utf-8", errors="replace").read()):
        t = os.path.splitext(h)[0]
        if t != m:
            graph[m].add(t)
index, low, stack, on, sccs = {}, {}, [], set(), []
def strong(v):
    index[v] = low[v] = len(index)
    stack.append(v); on.add(v)
    for w in graph.get(v, ()):
        if w not in index:
            strong(w); low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        c = []
        while True:
            w = stack.pop(); on.discard(w); c.append(w)
            if w == v:
                break
        if len(c) > 1:
            sccs.append(sorted(c))
sys.setrecursionlimit(10000)
for v in list(graph):
    if v not in index:
        strong(v)
print("include cycles between modules:", len(sccs))
for c in sccs:
    print("  " + " <-> ".join(c))

# Includes between folders.
folders = collections.Counter()
for m, ts in graph.items():
    a = m.split("/")[1] if m.count("/") > 1 else "(top)"
    for t in ts:
        b = t.split("/")[1] if t.count("/") > 1 else "(top)"
        if a != b:
            folders[(a, b)] += 1
print("modules:", len(graph), " folders:", len({m.split('/')[1] for m in graph if m.count('/') > 1}))
for (a, b), n in sorted(folders.items()):
    print(f"  {a} -> {b}: {n}")
