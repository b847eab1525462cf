#!/usr/bin/env python3
"""Cross-file caller->callee pairs from tracer output.
usage: pairs.py ROOT BINARY TRACE... [--merge-headers] [--dump FILE]
(llvm-symbolizer: Debian 12's addr2line places some library inlines in our files)"""
import collections, os, subprocess, sys

args = sys.argv[1:]
dump = None
merge = '--merge-headers' in args
if merge: args.remove('--merge-headers')
if '--dump' in args:
    i = args.index('--dump'); dump = args[i + 1]; del args[i:i + 2]
root, binary, traces = os.path.realpath(args[0]), args[1], args[2:]
PROJECT = ('scan/', 'platform/', 'exec/', 'model/', 'blocks/', 'block/')

raw = set()
for t in traces:
    for line in open(t):
        f, s = line.split()
        raw.add((int(f, 16), int(s, 16)))

def symbolize(addrs, inline):
    """addr -> list of (function, file) frames, innermost first."""
    addrs = sorted(addrs)
    out = {}
    cmd = ['llvm-symbolizer', '--obj=' + binary, '--demangle', '--functions=linkage']
    cmd.append('--inlines' if inline else '--inlining=false')
    text = subprocess.run(cmd, input=''.join('0x%x\n' % a for a in addrs),
                          capture_output=True, text=True, check=True).stdout
    for a, b in zip(addrs, text.split('\n\n')):
        lines = [l for l in b.split('\n') if l]
        out[a] = [(lines[k], lines[k + 1].rsplit(':', 2)[0]) for k in range(0, len(lines) - 1, 2)]
    return out

def rel(path):
    p = os.path.normpath(path)
    if p.startswith(root + '/'):
        return p[len(root) + 1:]
    return p  # outside the tree (system headers, ??)

# Call site = return address; step back one byte to land inside the call.
callees = symbolize({f for f, _ in raw}, inline=False)
sites = symbolize({s - 1 for _, s in raw if 0 < s < 1 << 31}, inline=True)

pairs = set()
unresolved = 0
for f, s in raw:
    fr = sites.get(s - 1)
    if not fr or fr[-1][1].startswith('??'):
        unresolved += 1; continue
    caller, cfile = fr[-1][0], rel(fr[-1][1])     # outermost frame: the function holding the call
    callee, efile = callees[f][0][0], rel(callees[f][0][1])
    if merge:  # X.h and X.cpp as one unit
        cfile, efile = (os.path.splitext(x)[0] + '.{h,cpp}' if x.startswith(PROJECT) else x for x in (cfile, efile))
    pairs.add((caller, cfile, callee, efile))

def is_scan(p): return p.startswith('scan/')
def is_proj(p): return p.startswith(PROJECT)

def report(name, sel):
    files = collections.Counter()
    out_, in_ = collections.Counter(), collections.Counter()
    for c, cf, e, ef in sel:
        out_[cf] += 1; in_[ef] += 1
    for fl in set(out_) | set(in_):
        files[fl] = out_[fl] + in_[fl]
    scanfiles = {fl for fl in files if is_scan(fl)}
    print('%s: %d pairs; %d distinct scan/ files (%d files in all)' % (name, len(sel), len(scanfiles), len(files)))
    print('  %-40s %6s %6s %6s' % ('top 10 files', 'pairs', 'out', 'in'))
    for fl, n in sorted(files.items(), key=lambda kv: (-kv[1], kv[0]))[:10]:
        print('  %-40s %6d %6d %6d' % (fl, n, out_[fl], in_[fl]))

first = {p for p in pairs if is_scan(p[1]) and is_scan(p[3]) and p[1] != p[3]}
second = {p for p in pairs if is_scan(p[1]) and is_proj(p[3]) and p[1] != p[3]}
print('raw (fn,site) records: %d; site outside the binary or unresolved: %d; resolved caller/callee pairs: %d'
      % (len(raw), unresolved, len(pairs)))
report('scan/ -> scan/ (other file)', first)
report('scan/ -> project (other file)', second)
report('  of which scan/ -> outside scan/', second - first)
if dump:
    with open(dump, 'w') as d:
        for p in sorted(second):
            d.write('%s\t%s\t%s\t%s\n' % (p[1], p[0], p[3], p[2]))
