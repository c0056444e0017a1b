#!/usr/bin/env python3
"""Finds files that compile only because something else brought a header in.

The tree builds in unity batches, so a source that uses QWidget without including it compiles as
long as an earlier source of its batch included it, and breaks the day the batches change (or in a
build with DOZ_UNITY=OFF). A precompiled header hides the same fault. Compiling every file on its
own would catch it at the price of a second build; this check reads the include graph instead:
every Qt class a file names must be declared by a header the file reaches through its own
includes, and a test must reach GoogleTest and GoogleMock when it uses them.

It also holds one wall of the layout: app/widgets/ keeps the widgets no feature owns, so nothing
there includes a feature's views (app/<feature>/ui/); a widget that needs them belongs to the feature.

It holds the layout's direction too: feature folders include each other one way, data and views alike. A folder
is app/<feature>/ for the data side and app/<feature>/ui/ for its views (app/widgets/, app/ui/ and app/screens/
count as folders of their own); a set of folders that reach each other through their includes is a circle and
fails the check, naming the includes that close it. KNOWN_CIRCLES holds the circles the tree still has: a circle
must stay inside one of them (a folder joining it fails), and the output says when one shrank, so that the table
only shrinks. Data order: base/, l10n/, models/ < api/ (server client, live socket, the records they carry) < sync/ <
net/ < the features' data < state/ on top; a part that needs the session lives in state/ (state/downloads.cpp).
The views run from app/widgets/ and app/parts/ui/ at the bottom through the features and the message row kit
(app/messages/ui/) to the conversation, the home and the root (app/ui/): pins/ui/pin_bar.cpp may include
messages/ui/message_row_painter.h, never the other way round.

A header may name a Qt class it only forward-declares (in itself or a header it includes); a
source file must reach the class's own header. Conditional includes count as taken, so the check
can miss a fault but never reports one that is not there.

    tools/check_includes.py [ROOT]     exits 1 and lists the faults, one per line
"""

import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
QT = os.environ.get('DOZ_QT_HEADERS', '/usr/include/x86_64-linux-gnu/qt6')
SYSTEM = ['/usr/include', '/usr/include/qcoro6']
FOLDERS = ['app', 'engine', 'host', 'platform', 'tests', 'bench', 'dov_ozev_evizuv']
PROJECT_DIRS = [ROOT, os.path.join(ROOT, 'app'), os.path.join(ROOT, 'tests'), os.path.join(ROOT, 'dov_ozev_evizuv', 'src')]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
QT_NAME = re.compile(r'\bQ[A-Z][A-Za-z0-9]*\b')
FORWARD = re.compile(r'\b(?:class|struct)\s+(Q[A-Z][A-Za-z0-9]*)\s*;')
GTEST = re.compile(r'\b(?:TEST|TEST_F|TEST_P|EXPECT_[A-Z_]+|ASSERT_[A-Z_]+)\s*\(|::testing::Test\b')
GMOCK = re.compile(r'\b(?:MOCK_METHOD|EXPECT_THAT|ASSERT_THAT|ElementsAre|UnorderedElementsAre|HasSubstr|SizeIs|'
                   r'StartsWith|EndsWith|ContainsRegex)\b')

# Folder circles the tree still has, each to be broken up (none today): a folder leaves its line when it
# leaves its circle.
KNOWN_CIRCLES = []

# Container aliases every QtCore header declares (qcontainerfwd.h).
ALIASES = {'QVariantMap', 'QVariantList', 'QVariantHash'}

qt_modules = sorted(d for d in os.listdir(QT) if d.startswith('Qt') and os.path.isdir(os.path.join(QT, d)))


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


# Each class's forwarding header (QtWidgets/QWidget) names the header that declares it.
qt_class_header = {}
for module in qt_modules:
    folder = os.path.join(QT, module)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if not name.startswith('Q') or '.' in name or not os.path.isfile(path):
            continue
        m = INCLUDE.search(read(path))
        header = os.path.normpath(os.path.join(folder, m.group(2))) if m else ''
        if os.path.isfile(header) and name not in ALIASES:
            qt_class_header[name] = header


def resolve(name, kind, here):
    bases = ([here] if kind == '"' else []) + PROJECT_DIRS + [QT] + [os.path.join(QT, m) for m in qt_modules] + SYSTEM
    for base in bases:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


includes = {}


def direct(path):
    if path not in includes:
        found = []
        try:
            text = read(path)
        except OSError:
            text = ''
        for kind, name in INCLUDE.findall(text):
            target = resolve(name, kind, os.path.dirname(path))
            if target:
                found.append(target)
        includes[path] = found
    return includes[path]


closures = {}


def closure(path):
    if path not in closures:
        seen = {path}
        stack = [path]
        while stack:
            for target in direct(stack.pop()):
                if target not in seen:
                    seen.add(target)
                    stack.append(target)
        closures[path] = seen
    return closures[path]


def code_of(path):
    return COMMENT_OR_STRING.sub(' ', read(path))


forwards = {}


def forwarded(path):
    if path not in forwards:
        forwards[path] = set(FORWARD.findall(code_of(path)))
    return forwards[path]


WIDGETS = os.path.join(ROOT, 'app', 'widgets') + os.sep
APP = os.path.join(ROOT, 'app') + os.sep


def feature_view(target):
    """True for a file in some feature's ui/ folder (app/<feature>/.../ui/...); app/ui/ is shared."""
    if not target.startswith(APP):
        return False
    parts = os.path.relpath(target, APP).split(os.sep)
    return 'ui' in parts[1:-1]


faults = []
for folder in FOLDERS:
    for dirpath, _, names in os.walk(os.path.join(ROOT, folder)):
        for name in sorted(names):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(dirpath, name)
            code = code_of(path)
            reach = closure(path)
            declared_ahead = set()
            if name.endswith('.h'):
                for header in reach:
                    declared_ahead |= forwarded(header)
            own = os.path.relpath(path, ROOT)
            for cls in sorted(set(QT_NAME.findall(code))):
                header = qt_class_header.get(cls)
                if header and header not in reach and cls not in declared_ahead:
                    faults.append(f'{own}: uses {cls} without including <{cls}>')
            if GTEST.search(code) and not any(p.endswith('gtest/gtest.h') for p in reach):
                faults.append(f'{own}: uses GoogleTest without including <gtest/gtest.h>')
            if GMOCK.search(code) and not any(p.endswith('gmock/gmock.h') for p in reach):
                faults.append(f'{own}: uses GoogleMock without including <gmock/gmock.h>')
            if path.startswith(WIDGETS):
                for target in direct(path):
                    if feature_view(target):
                        faults.append(f'{own}: a shared widget includes the feature view '
                                      f'{os.path.relpath(target, APP)}')



def app_folder(target):
    """The folder of a file in app/ (see the top), or None for the app/ root's own files."""
    parts = os.path.relpath(target, APP).split(os.sep)
    if len(parts) < 2:
        return None
    if 'ui' in parts[1:-1]:
        return '/'.join(parts[:parts.index('ui', 1) + 1])
    return parts[0]


def folder_circles():
    """The folder graph's circles (strongly connected sets of two or more), each with the includes inside it."""
    edges = {}
    for dirpath, _, names in os.walk(APP):
        for name in sorted(names):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(dirpath, name)
            here = app_folder(path)
            if not here:
                continue
            for target in direct(path):
                there = app_folder(target) if target.startswith(APP) else None
                if there and there != here:
                    edges.setdefault(here, {}).setdefault(there, []).append(
                        f'{os.path.relpath(path, APP)} includes {os.path.relpath(target, APP)}')
    # Tarjan's strongly connected components, without recursion.
    index, low, on_stack, stack, circles = {}, {}, set(), [], []
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.add(member)
                    if member == node:
                        break
                if len(members) > 1:
                    inside = sorted(line for a in members for b, lines in edges.get(a, {}).items() if b in members
                                    for line in lines)
                    circles.append((members, inside))
    return circles


shrunk = []
circles = folder_circles()
for known in KNOWN_CIRCLES:
    if not any(members <= known for members, _ in circles):
        shrunk.append(f'check-includes: the known circle of {sorted(known)[0]} is gone: update KNOWN_CIRCLES')
for members, inside in circles:
    known = next((k for k in KNOWN_CIRCLES if members <= k), None)
    if known is None:
        faults.append(f'folders in a circle: {", ".join(sorted(members))} (' + '; '.join(inside[:4])
                      + (f'; {len(inside) - 4} more' if len(inside) > 4 else '') + ')')
    elif members != known:
        shrunk.append(f'check-includes: a known circle shrank to {", ".join(sorted(members))}: '
                      f'update KNOWN_CIRCLES')

for note in shrunk:
    print(note, file=sys.stderr)
for fault in faults:
    print(fault)
if faults:
    print(f'check-includes: {len(faults)} faults', file=sys.stderr)
    sys.exit(1)
print('check-includes: every file includes what it uses')
