#!/usr/bin/env python3
"""The co_return check on a small tree: what it must report and what it must let through."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_co_return.py')

# Each line a statement of its own file's one function; the file name says whether it is a fault.
CASES = {
    'member': 'co_return _text;',
    'arrow': 'co_return state->last;',
    'dot': 'co_return  figures . bytes ;',
    'this': 'co_return this->cached;',
    'deref': 'co_return *it;',
    'deref_field': 'co_return *request.reply;',
    'index': 'co_return values[key];',
    'split': 'co_return\n        state->last;',
    'ok_local': 'co_return text;',
    'ok_copied': 'co_return copied(state->last);',
    'ok_moved': 'co_return std::move(*found);',
    'ok_call': 'co_return state->value(key);',
    'ok_scoped': 'co_return Kind::none;',
    'ok_literal': 'co_return 1.5;',
    'ok_made': 'co_return Ticket{state->last};',
    'ok_marked': 'co_return *forBoth; // co_return-ok: a bool',
    'ok_marked_above': '// co_return-ok: a const iterator copies\n    co_return *it;',
    'ok_comment': '// co_return _text; was here\n    co_return;',
    'ok_text': 'co_return QStringLiteral("co_return _text;");',
}

with tempfile.TemporaryDirectory() as root:
    os.makedirs(os.path.join(root, 'app'))
    for name, statement in CASES.items():
        with open(os.path.join(root, 'app', name + '.cpp'), 'w', encoding='utf-8') as f:
            f.write(f'// {name}\nTask<T> f()\n{{\n    {statement}\n}}\n')
    run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    found = sorted(line.split(':')[0] for line in run.stdout.splitlines() if line)
    expected = sorted(f'app/{name}.cpp' for name in CASES if not name.startswith('ok_'))
    lines = sorted(line.split(':')[1] for line in run.stdout.splitlines() if line)
    if run.returncode != 1 or found != expected or set(lines) != {'4'}:
        print('exit', run.returncode)
        print('reported:\n  ' + run.stdout.replace('\n', '\n  '))
        print('expected:\n  ' + '\n  '.join(expected))
        sys.exit(1)

    # With the faults mended the check passes.
    for name in CASES:
        if not name.startswith('ok_'):
            os.remove(os.path.join(root, 'app', name + '.cpp'))
    run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        sys.exit(1)
print('check_co_return_test: passed')
