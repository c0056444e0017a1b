#!/usr/bin/env python3
"""The folder moves on a small tree: files move, every reference follows, and a second run changes nothing."""

import contextlib
import importlib.util
import io
import os
import sys
import tempfile

spec = importlib.util.spec_from_file_location(
    'move_house', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'move_house.py'))
move = importlib.util.module_from_spec(spec)
spec.loader.exec_module(move)
move.STEMS = [('app/widgets/pin_bar', 'app/pins/ui/pin_bar'), ('app/widgets/long_text', 'app/chat/ui/segment_list')]
move.FILES = [('tests/widgets/pin_bar_test.cpp', 'tests/pins/ui/pin_bar_test.cpp')]

FILES = {
    'app/widgets/pin_bar.h': '#pragma once\n#include "long_text.h"\n#include "widgets/panel.h"\n',
    'app/widgets/pin_bar.cpp': '#include "widgets/pin_bar.h"\n#include "pin_bar.h"\n',
    'app/widgets/long_text.h': '#pragma once\n',
    # a file the stem grew since the table was written, and its test, go with it
    'app/widgets/pin_bar_rows.cpp': '#include "pin_bar.h"\n',
    'tests/widgets/pin_bar_rows_test.cpp': '#include "widgets/pin_bar.h"\n',
    'app/widgets/long_text.cpp': '#include "long_text.h"\n',
    'app/widgets/panel.h': '#pragma once\n#include "pin_bar.h" // a sibling that leaves\n',
    'app/chat/ui/screen.cpp': '#include "widgets/pin_bar.h"\n  #  include "widgets/long_text.h"\n'
                              '#include <QString>\n#include "widgets/missing.h"\n',
    'bench/pins_bench.cpp': '#include "widgets/pin_bar.h"\n',
    'tests/widgets/pin_bar_test.cpp': '#include "widgets/pin_bar.h"\nTEST(PinBar, Shows) {}\n',
    'tests/widgets/panel_test.cpp': '#include "widgets/panel.h"\nTEST(Panel, Shows) {}\n',
    'app/CMakeLists.txt': 'set(extra ${CMAKE_CURRENT_SOURCE_DIR}/widgets/long_text.cpp widgets/pin_bar.cpp)\n'
                          'set(same widgets/long_text.cpp.in)\n',
    'tests/CMakeLists.txt': 'set(DOZ_UI_TEST_DIRS widgets)\n\n'
                            'if(TARGET test_widgets)\n  add_test(NAME PinBarAlone COMMAND test_widgets '
                            '--gtest_filter=PinBar.Shows)\nendif()\n\n'
                            'add_test(NAME PanelAlone COMMAND test_widgets --gtest_filter=Panel.Shows)\n',
}

EXPECTED = {
    'app/pins/ui/pin_bar.h': '#pragma once\n#include "chat/ui/segment_list.h"\n#include "widgets/panel.h"\n',
    'app/pins/ui/pin_bar.cpp': '#include "pins/ui/pin_bar.h"\n#include "pin_bar.h"\n',
    'app/chat/ui/segment_list.h': '#pragma once\n',
    'app/pins/ui/pin_bar_rows.cpp': '#include "pin_bar.h"\n',
    'tests/pins/ui/pin_bar_rows_test.cpp': '#include "pins/ui/pin_bar.h"\n',
    'app/chat/ui/segment_list.cpp': '#include "segment_list.h"\n',
    'app/widgets/panel.h': '#pragma once\n#include "pins/ui/pin_bar.h" // a sibling that leaves\n',
    'app/chat/ui/screen.cpp': '#include "pins/ui/pin_bar.h"\n  #  include "chat/ui/segment_list.h"\n'
                              '#include <QString>\n#include "widgets/missing.h"\n',
    'bench/pins_bench.cpp': '#include "pins/ui/pin_bar.h"\n',
    'tests/pins/ui/pin_bar_test.cpp': '#include "pins/ui/pin_bar.h"\nTEST(PinBar, Shows) {}\n',
    'tests/widgets/panel_test.cpp': '#include "widgets/panel.h"\nTEST(Panel, Shows) {}\n',
    'app/CMakeLists.txt': 'set(extra ${CMAKE_CURRENT_SOURCE_DIR}/chat/ui/segment_list.cpp pins/ui/pin_bar.cpp)\n'
                          'set(same widgets/long_text.cpp.in)\n',
    'tests/CMakeLists.txt': 'set(DOZ_UI_TEST_DIRS widgets)\n\n'
                            'if(TARGET test_pins_ui)\n  add_test(NAME PinBarAlone COMMAND test_pins_ui '
                            '--gtest_filter=PinBar.Shows)\nendif()\n\n'
                            'add_test(NAME PanelAlone COMMAND test_widgets --gtest_filter=Panel.Shows)\n',
}


def write(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)


def run(root):
    saved = sys.argv
    sys.argv = ['move_house.py', root]
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            move.main()
    finally:
        sys.argv = saved
    return out.getvalue().splitlines()[-1]


def tree(root):
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8') as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def expect(root, what):
    got = tree(root)
    if got != EXPECTED:
        print(what)
        for name in sorted(set(got) | set(EXPECTED)):
            if got.get(name) != EXPECTED.get(name):
                print(f'  {name}:\n    got      {got.get(name)!r}\n    expected {EXPECTED.get(name)!r}')
        sys.exit(1)


with tempfile.TemporaryDirectory() as root:
    write(root, FILES)
    summary = run(root)
    expect(root, 'the first run')
    if summary != 'move-house: 7 files moved, 10 files rewritten':
        print('the first run said:', summary)
        sys.exit(1)
    if run(root) != 'move-house: 0 files moved, 0 files rewritten':
        print('a second run changed the tree')
        sys.exit(1)
    expect(root, 'the second run')

    # A file added after the moves, still naming the old places, is mended.
    write(root, {'app/chat/ui/late.cpp': '#include "widgets/pin_bar.h"\n#include "widgets/long_text.h"\n'})
    run(root)
    with open(os.path.join(root, 'app/chat/ui/late.cpp'), encoding='utf-8') as f:
        late = f.read()
    if late != '#include "pins/ui/pin_bar.h"\n#include "chat/ui/segment_list.h"\n':
        print('a late file:', repr(late))
        sys.exit(1)
print('move_house_test: passed')
