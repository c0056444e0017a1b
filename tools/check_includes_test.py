#!/usr/bin/env python3
"""The include check on a small tree: what it must report and what it must let through."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')

FILES = {
    # a source that names a class whose header only a batch sibling brought in
    'app/bare.cpp': 'void f() { QLabel label; }\n',
    # a source that includes what it uses
    'app/full.cpp': '#include <QLabel>\nvoid g() { QLabel label; }\n',
    # a header may name a class it forward-declares
    'app/view.h': '#pragma once\nclass QLabel;\nstruct View { QLabel *label; };\n',
    # a source may not lean on its header's forward declaration
    'app/view.cpp': '#include "view.h"\nvoid h(View &v) { v.label = new QLabel; }\n',
    # comments and texts do not count as uses
    'app/quiet.cpp': '// QLabel is drawn elsewhere\nconst char *name = "QLabel";\n',
    # a test that uses GoogleTest without including it
    'tests/case_test.cpp': 'TEST(Case, Works) { EXPECT_TRUE(true); }\n',
    # matchers need GoogleMock; GoogleTest alone is not enough
    'tests/match_test.cpp': '#include <gtest/gtest.h>\nTEST(M, N) { EXPECT_THAT(1, ::testing::Eq(1)); }\n',
    # a feature's view, the shared app/ui/ folder and a shared widget
    'app/chat/ui/bubble.h': '#pragma once\n',
    'app/ui/colors.h': '#pragma once\n',
    'app/widgets/panel.h': '#pragma once\n',
    # a shared widget may not reach into a feature's views, by either spelling
    'app/widgets/chip.cpp': '#include "chat/ui/bubble.h"\n#include "ui/colors.h"\n#include "panel.h"\n',
    'app/widgets/controls/knob.h': '#pragma once\n#include "../../chat/ui/bubble.h"\n',
    # a feature's views may use the shared widgets and each other
    'app/home/ui/list.cpp': '#include "chat/ui/bubble.h"\n#include "widgets/panel.h"\n',
    'app/home/ui/list.h': '#pragma once\n',
}

EXPECTED = [
    'app/bare.cpp: uses QLabel without including <QLabel>',
    'app/view.cpp: uses QLabel without including <QLabel>',
    'app/widgets/chip.cpp: a shared widget includes the feature view chat/ui/bubble.h',
    'app/widgets/controls/knob.h: a shared widget includes the feature view chat/ui/bubble.h',
    'tests/case_test.cpp: uses GoogleTest without including <gtest/gtest.h>',
    'tests/match_test.cpp: uses GoogleMock without including <gmock/gmock.h>',
]

with tempfile.TemporaryDirectory() as root:
    for name, text in FILES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
    run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    found = sorted(line for line in run.stdout.splitlines() if line)
    if run.returncode != 1 or found != EXPECTED:
        print('exit', run.returncode)
        print('reported:\n  ' + '\n  '.join(found))
        print('expected:\n  ' + '\n  '.join(EXPECTED))
        sys.exit(1)

    # With the faults mended the check passes.
    for name, text in {
        'app/bare.cpp': '#include <QLabel>\nvoid f() { QLabel label; }\n',
        'app/view.cpp': '#include "view.h"\n#include <QLabel>\nvoid h(View &v) { v.label = new QLabel; }\n',
        'tests/case_test.cpp': '#include <gtest/gtest.h>\nTEST(Case, Works) { EXPECT_TRUE(true); }\n',
        'tests/match_test.cpp': '#include <gmock/gmock.h>\nTEST(M, N) { EXPECT_THAT(1, ::testing::Eq(1)); }\n',
        'app/widgets/chip.cpp': '#include "ui/colors.h"\n#include "panel.h"\n',
        'app/widgets/controls/knob.h': '#pragma once\n',
    }.items():
        with open(os.path.join(root, name), 'w', encoding='utf-8') as f:
            f.write(text)
    run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr)
        sys.exit(1)

    # Folders may use each other, but not both ways: two that include each other are a circle, among the
    # views and on the data side alike (a feature's data that includes the state back). Each case is
    # written, checked and taken back.
    for added, circle in [
        ({'app/chat/ui/bubble.cpp': '#include "bubble.h"\n#include "home/ui/list.h"\n'},
         'folders in a circle: chat/ui, home/ui (chat/ui/bubble.cpp includes home/ui/list.h; '
         'home/ui/list.cpp includes chat/ui/bubble.h)'),
        ({'app/state/state.h': '#pragma once\n#include "chat/history.h"\n',
          'app/chat/history.h': '#pragma once\n#include "state/state.h"\n'},
         'folders in a circle: chat, state (chat/history.h includes state/state.h; '
         'state/state.h includes chat/history.h)'),
    ]:
        for name, text in added.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), 'w', encoding='utf-8') as f:
                f.write(text)
        run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        if run.returncode != 1 or run.stdout.splitlines() != [circle]:
            print('exit', run.returncode)
            print(run.stdout, run.stderr)
            sys.exit(1)
        for name in added:
            os.remove(os.path.join(root, name))
print('check_includes_test: passed')
