#!/usr/bin/env python3
"""Finds co_return statements that may empty what they return.

QCoro's task promise takes the operand of co_return by forwarding reference and moves from it. A
local that dies at the statement loses nothing, but a non-const lvalue that outlives it (a member,
a field behind a pointer, an element reached through an iterator or an index) is left empty: a
cached value is returned once and then gone. The check reads the operand's form, not its type, so
it flags every co_return of

    _name           a member, by the naming convention
    a->b, a.b       a member of something else (also *a.b, this->b)
    *name           what an iterator, an optional or a pointer refers to
    a[key]          an element

Mend one with `co_return copied(x);` (base/copied.h) where x must stay whole, or with
`co_return std::move(x);` where x dies here anyway. Where neither fits (a const value, a plain
number) mark the statement as deliberate with a comment holding `co_return-ok` and the reason, on
its line or the line above:

    co_return *found; // co_return-ok: a const iterator copies

    tools/check_co_return.py [ROOT]     exits 1 and lists the faults, one per line
"""

import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
FOLDERS = ['app', 'engine', 'host', 'platform', 'tests', 'bench', 'dov_ozev_evizuv']
SUFFIXES = ('.cpp', '.h', '.hpp', '.cc')
MARKER = 'co_return-ok'

# Comments and texts, replaced by blanks of the same shape so that line numbers and columns hold.
COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
STATEMENT = re.compile(r'\bco_return\s+([^;{}]+);')
NAME = r'[A-Za-z_]\w*'
FLAGGED = [
    re.compile(r'_\w+'),
    re.compile(rf'\*?\s*{NAME}(?:\s*(?:->|\.)\s*{NAME})+'),
    re.compile(rf'\*\s*{NAME}'),
    re.compile(rf'\*?\s*{NAME}(?:\s*(?:->|\.)\s*{NAME})*\s*\[[^\[\]]*\]'),
]


def blank(match):
    return re.sub(r'[^\n]', ' ', match.group(0))


def faults_in(path, rel):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    if 'co_return' not in text:
        return []
    lines = text.split('\n')
    code = COMMENT_OR_STRING.sub(blank, text)
    found = []
    for m in STATEMENT.finditer(code):
        operand = ' '.join(m.group(1).split())
        if not any(p.fullmatch(operand) for p in FLAGGED):
            continue
        line = code.count('\n', 0, m.start())
        if MARKER in lines[line] or (line > 0 and MARKER in lines[line - 1]):
            continue
        found.append(f'{rel}:{line + 1}: co_return {operand} may move from it; '
                     f'return copied(...), std::move(...) or mark it {MARKER}')
    return found


faults = []
for folder in FOLDERS:
    top = os.path.join(ROOT, folder)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith('.') and d != 'build')
        for name in sorted(filenames):
            if name.endswith(SUFFIXES):
                path = os.path.join(dirpath, name)
                faults += faults_in(path, os.path.relpath(path, ROOT))

for fault in faults:
    print(fault)
if faults:
    print(f'check-co-return: {len(faults)} faults', file=sys.stderr)
    sys.exit(1)
print('check-co-return: no co_return moves from what outlives it')
