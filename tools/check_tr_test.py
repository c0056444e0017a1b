#!/usr/bin/env python3
"""The translation-call check on a small tree: what it must report and what it must let through."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_tr.py')

# Each a statement in a QObject's member of its own file; the file name says whether it is a fault.
CASES = {
    'bare': 'label->setText(tr("Kế hoạch"));',
    'bare_trf': 'label->setText(trf("{n} chờ", {{"n", 2}}));',
    'spaced': 'label->setText(tr ("Huỷ"));',
    'split': 'label->setText(\n        tr("Huỷ"));',
    'qobject': 'label->setText(QObject::tr("Huỷ"));',
    'global': 'label->setText(::tr("Huỷ"));',
    'member': 'label->setText(label->tr("Huỷ"));',
    'after_number': 'const int big = 1\'000; label->setText(tr("Huỷ")); const char c = \'x\';',
    'ok_qualified': 'label->setText(doz::tr("Kế hoạch"));',
    'ok_qualified_trf': 'label->setText(doz::trf("{n} chờ", {{"n", 2}}));',
    'ok_global_doz': 'label->setText(::doz::tr("Huỷ"));',
    'ok_spaced_scope': 'label->setText(doz :: tr("Huỷ"));',
    'ok_comment': '// tr("Huỷ") was here\n    /* trf("a", {}) */ label->clear();',
    'ok_text': 'label->setText(QStringLiteral("tr(\\"x\\")"));',
    'ok_raw_text': 'label->setText(QStringLiteral(R"(tr("x"))"));',
    'ok_char': 'const char q = \'"\'; label->setText(doz::tr("a\\"b"));',
    'ok_other_names': 'str(1); ptr(2); matrix(3); trim(4); trfx(5);',
}

with tempfile.TemporaryDirectory() as root:
    os.makedirs(os.path.join(root, 'app'))
    for name, statement in CASES.items():
        with open(os.path.join(root, 'app', name + '.cpp'), 'w', encoding='utf-8') as f:
            f.write(f'// {name}\nvoid Panel::build()\n{{\n    {statement}\n}}\n')
    # The files that define the two functions name them bare.
    os.makedirs(os.path.join(root, 'app', 'l10n'))
    with open(os.path.join(root, 'app', 'l10n', 'l10n.cpp'), 'w', encoding='utf-8') as f:
        f.write('QString trf(const char *s, const TrValues &v)\n{\n    return trf(tr(s), v);\n}\n')
    run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    found = sorted(line.split(':')[0] for line in run.stdout.splitlines() if line)
    expected = sorted(f'app/{name}.cpp' for name in CASES if not name.startswith('ok_'))
    lines = {name: line.split(':')[1] for line in run.stdout.splitlines() if line
             for name in [line.split(':')[0][len('app/'):-len('.cpp')]]}
    if run.returncode != 1 or found != expected or lines.get('split') != '5' or lines.get('bare') != '4':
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
print('check_tr_test: passed')
