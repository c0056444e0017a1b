#!/usr/bin/env python3
"""Finds translation calls that do not reach doz::tr.

Inside a member of any QObject subclass a bare `tr(...)` binds to QObject::tr, Qt's own translation,
which translates nothing here: the English table is never read and the Vietnamese source text shows
in English mode. The compiler takes it silently, so every call of tr or trf in the product's sources
is written `doz::tr(...)` / `doz::trf(...)`. The check flags every other call of either name: bare,
through another scope (QObject::tr) or on an object (label->tr). Comments and texts are skipped.

The files that define the two functions are left out: they are namespace doz itself.

    tools/check_tr.py [ROOT]     exits 1 and lists the faults, one per line
"""

import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
FOLDERS = ['app', 'engine', 'host', 'platform']
SUFFIXES = ('.cpp', '.h', '.hpp', '.cc', '.inc')
DEFINED_IN = {'app/l10n/l10n.h', 'app/l10n/l10n.cpp'}

# Comments, raw and plain texts, and character literals (not digit separators: 1'000), replaced by
# blanks of the same shape so that line numbers hold.
HIDDEN = re.compile(r'//[^\n]*'
                    r'|/\*.*?\*/'
                    r'|(?<![\w])(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)"'
                    r'|"(?:\\.|[^"\\\n])*"'
                    r"|(?<![\w'])(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+'", re.S)
CALL = re.compile(r'(?<![\w])(trf?)\s*\(')
# What stands right before a call's name: a scope or an object.
SCOPE = re.compile(r'(?:(\w+)\s*)?::\s*$')
MEMBER = re.compile(r'(?:\.|->)\s*$')


def blank(match):
    return re.sub(r'[^\n]', ' ', match.group(0))


def faults_in(path, rel):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    if 'tr' not in text:
        return []
    code = HIDDEN.sub(blank, text)
    found = []
    for m in CALL.finditer(code):
        before = code[max(0, m.start() - 80):m.start()]
        scope = SCOPE.search(before)
        if scope and scope.group(1) == 'doz':
            continue
        if scope:
            how = f'{scope.group(1) or ""}::{m.group(1)}'
        elif MEMBER.search(before):
            how = f'a member {m.group(1)}'
        else:
            how = f'a bare {m.group(1)}'
        line = code.count('\n', 0, m.start()) + 1
        found.append(f'{rel}:{line}: {how}(...) is not doz::{m.group(1)}; inside a QObject it is Qt\'s own, '
                     f'which translates nothing: write doz::{m.group(1)}(...)')
    return found


faults = []
for folder in FOLDERS:
    top = os.path.join(ROOT, folder)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith('.') and d != 'build')
        for name in sorted(filenames):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, ROOT).replace(os.sep, '/')
            if rel not in DEFINED_IN:
                faults += faults_in(path, rel)

for fault in faults:
    print(fault)
if faults:
    print(f'check-tr: {len(faults)} faults', file=sys.stderr)
    sys.exit(1)
print('check-tr: every translation call is doz::tr or doz::trf')
