#!/usr/bin/env python3
"""Moves files to the folder of the feature that owns them and mends every reference.

A feature's views live in app/<feature>/ui/ and its tests in tests/<feature>/ui/; app/widgets/
keeps only the widgets no feature owns. The table below says where each file goes; a file a listed
stem grew since (pin_bar_rows.cpp beside pin_bar, pin_bar_rows_test.cpp beside its test) goes with
it. The script moves what is still at its old path (git mv in a work tree), then rewrites:

  - every quoted #include in app/, tests/, bench/, host/, engine/, platform/ and dov_ozev_evizuv/
    that reaches a moved file (resolved the way the compiler does: the including file's folder,
    then the include folders), and every include of a moved file whose text no longer reaches
    its target from the file's new folder;
  - paths of moved files named in CMake files;
  - in tests/CMakeLists.txt, the program a check names (`test_widgets --gtest_filter=Suite.Case`)
    when the suite's file moved into another program.

It can run on any tree: a file already moved, missing, or edited since is fine, and running it
twice changes nothing.

    tools/move_house.py [--dry-run] [ROOT]
"""

import os
import re
import subprocess
import sys

# Each stem moves with its header and its source (old stem, new stem).
STEMS = [
    # The conversation's views.
    ('app/widgets/chat_jump', 'app/conversation/ui/chat_jump'),
    ('app/widgets/clear_history', 'app/conversation/ui/clear_history'),
    ('app/widgets/composer_choices', 'app/conversation/ui/composer_choices'),
    ('app/widgets/composer_cursor', 'app/conversation/ui/composer_cursor'),
    ('app/widgets/composer_dock', 'app/conversation/ui/composer_dock'),
    ('app/widgets/composer_glass_transition', 'app/conversation/ui/composer_glass_transition'),
    ('app/widgets/composer_voice', 'app/conversation/ui/composer_voice'),
    ('app/widgets/delete_actions', 'app/conversation/ui/delete_actions'),
    ('app/widgets/joined_bubble', 'app/conversation/ui/joined_bubble'),
    ('app/widgets/link_album', 'app/conversation/ui/link_album'),
    ('app/widgets/long_text', 'app/conversation/ui/segment_list'),
    ('app/widgets/reply_quote', 'app/conversation/ui/reply_quote'),
    ('app/widgets/rich_message', 'app/conversation/ui/rich_message'),
    ('app/widgets/saved', 'app/conversation/ui/saved'),
    ('app/widgets/secondary_tap', 'app/conversation/ui/secondary_tap'),
    ('app/widgets/seen_by_sheet', 'app/conversation/ui/seen_by_sheet'),
    ('app/widgets/swipe_to_reply', 'app/conversation/ui/reply_hover_button'),
    ('app/widgets/typing', 'app/conversation/ui/typing'),
    ('app/widgets/unread_divider', 'app/conversation/ui/unread_divider'),
    ('app/widgets/work_time', 'app/conversation/ui/work_time'),
    # Pins: the records beside their views.
    ('app/models/pins', 'app/pins/pins'),
    ('app/widgets/pin_bar', 'app/pins/ui/pin_bar'),
    ('app/widgets/pin_dialog', 'app/pins/ui/pin_dialog'),
    ('app/widgets/pin_menu', 'app/pins/ui/pin_menu'),
    ('app/widgets/pin_text', 'app/pins/ui/pin_text'),
    ('app/widgets/pins_panel', 'app/pins/ui/pins_panel'),
    ('app/widgets/remember_meter', 'app/pins/ui/remember_meter'),
    # Selecting messages.
    ('app/widgets/select_mark', 'app/selection/ui/select_mark'),
    ('app/widgets/selection_bar', 'app/selection/ui/selection_bar'),
    ('app/widgets/selection_header', 'app/selection/ui/selection_header'),
    # Pictures and videos.
    ('app/widgets/picture_viewer', 'app/media/ui/picture_viewer'),
    ('app/widgets/video_bubble', 'app/media/ui/video_bubble'),
    ('app/widgets/video_engine', 'app/media/ui/video_engine'),
    ('app/widgets/video_mpv_player', 'app/media/ui/video_mpv_player'),
    ('app/widgets/video_player', 'app/media/ui/video_player'),
    # Downloads and sharing.
    ('app/widgets/download_actions', 'app/files/ui/download_actions'),
    ('app/widgets/download_button', 'app/files/ui/download_button'),
    ('app/widgets/message_share', 'app/files/ui/message_share'),
    # The banner of a chat shown over the home screen.
    ('app/widgets/chat_banner', 'app/home/ui/chat_banner'),
    # Files named after their main class.
    ('app/desktop/window_presence', 'app/desktop/desktop_presence'),
    # GStreamer's one runtime, shared by the recorder, calls and rooms, beside libmpv's handle.
    ('app/voice/gst_runtime', 'app/media/gst/gst_runtime'),
    ('app/voice/gst_api', 'app/media/gst/gst_api'),
    # The low parts every view uses sit under every feature, so views include them one way.
    ('app/ui/colors', 'app/widgets/colors'),
    ('app/ui/display_settings', 'app/widgets/display_settings'),
    ('app/ui/frame_clock', 'app/widgets/frame_clock'),
    ('app/ui/icons', 'app/widgets/icons'),
    ('app/ui/navigator', 'app/widgets/navigator'),
    ('app/ui/once_per_frame', 'app/widgets/once_per_frame'),
    ('app/conversation/ui/bubble_icons', 'app/widgets/bubble_icons'),
    ('app/conversation/ui/unread_badge', 'app/widgets/unread_badge'),
    ('app/conversation/ui/chat_side_panel', 'app/widgets/chat_side_panel'),
    ('app/desktop/ui/open_link', 'app/widgets/open_link'),
    ('app/files/ui/file_panels', 'app/widgets/file_panels'),
    # The lists through which features meet the screens that show them, under both.
    ('app/ui/app_parts', 'app/parts/ui/app_parts'),
    ('app/home/ui/home_parts', 'app/parts/ui/home_parts'),
    ('app/conversation/ui/conversation_parts', 'app/parts/ui/conversation_parts'),
    ('app/conversation/ui/composer_voice', 'app/parts/ui/composer_voice'),
    ('app/screens/panel_parts', 'app/parts/ui/panel_parts'),
    # The message row kit the conversation and the features' rows draw on, under the features.
    ('app/conversation/ui/marks', 'app/messages/ui/marks'),
    ('app/conversation/ui/bubble_look', 'app/messages/ui/bubble_look'),
    ('app/conversation/ui/bubble_menu', 'app/messages/ui/bubble_menu'),
    ('app/conversation/ui/joined_bubble', 'app/messages/ui/joined_bubble'),
    ('app/conversation/ui/link_album', 'app/messages/ui/link_album'),
    ('app/conversation/ui/message_row_actions', 'app/messages/ui/message_row_actions'),
    ('app/conversation/ui/message_row_album', 'app/messages/ui/message_row_album'),
    ('app/conversation/ui/message_row_element', 'app/messages/ui/message_row_element'),
    ('app/conversation/ui/message_row_elements', 'app/messages/ui/message_row_elements'),
    ('app/conversation/ui/message_row_media', 'app/messages/ui/message_row_media'),
    ('app/conversation/ui/message_row_painter', 'app/messages/ui/message_row_painter'),
    ('app/conversation/ui/message_row_parts', 'app/messages/ui/message_row_parts'),
    ('app/conversation/ui/message_row_screen', 'app/messages/ui/message_row_screen'),
    ('app/conversation/ui/message_row_text', 'app/messages/ui/message_row_text'),
    ('app/conversation/ui/message_rows', 'app/messages/ui/message_rows'),
    ('app/conversation/ui/pictures', 'app/messages/ui/pictures'),
    ('app/conversation/ui/rich_message', 'app/messages/ui/rich_message'),
    ('app/conversation/ui/row_mentions', 'app/messages/ui/row_mentions'),
    ('app/conversation/ui/row_part', 'app/messages/ui/row_part'),
    ('app/conversation/ui/row_reply_hover', 'app/messages/ui/row_reply_hover'),
    ('app/conversation/ui/row_speak_hover', 'app/messages/ui/row_speak_hover'),
    ('app/conversation/ui/secondary_tap', 'app/messages/ui/secondary_tap'),
    ('app/conversation/ui/segment_list', 'app/messages/ui/segment_list'),
    ('app/conversation/ui/typing', 'app/messages/ui/typing'),
    ('app/conversation/ui/unread_divider', 'app/messages/ui/unread_divider'),
    ('app/conversation/ui/unread_rows', 'app/messages/ui/unread_rows'),
    ('app/conversation/ui/work_time', 'app/messages/ui/work_time'),
    ('app/conversation/ui/message_list', 'app/messages/ui/message_list'),
    ('app/conversation/ui/chat_jump', 'app/messages/ui/chat_jump'),
    ('app/conversation/ui/seen_by_sheet', 'app/messages/ui/seen_by_sheet'),
    # Files that belong to a feature of their own.
    ('app/conversation/ui/saved', 'app/saved/ui/saved'),
    ('app/conversation/ui/bot_consent', 'app/bots/ui/bot_consent'),
]
STEM_EXTENSIONS = ['.h', '.cpp']

# Tests follow the files they test.
FILES = [
    ('tests/widgets/composer_choices_test.cpp', 'tests/conversation/ui/composer_choices_test.cpp'),
    ('tests/widgets/link_album_test.cpp', 'tests/conversation/ui/link_album_test.cpp'),
    ('tests/widgets/long_text_test.cpp', 'tests/conversation/ui/segment_list_test.cpp'),
    ('tests/widgets/pieces_test.cpp', 'tests/conversation/ui/pieces_test.cpp'),
    ('tests/widgets/reply_quote_test.cpp', 'tests/conversation/ui/reply_quote_test.cpp'),
    ('tests/widgets/rich_message_test.cpp', 'tests/conversation/ui/rich_message_test.cpp'),
    ('tests/widgets/saved_test.cpp', 'tests/conversation/ui/saved_test.cpp'),
    ('tests/widgets/seen_by_sheet_test.cpp', 'tests/conversation/ui/seen_by_sheet_test.cpp'),
    ('tests/widgets/typing_test.cpp', 'tests/conversation/ui/typing_test.cpp'),
    ('tests/models/pins_test.cpp', 'tests/pins/pins_test.cpp'),
    ('tests/widgets/pin_bar_test.cpp', 'tests/pins/ui/pin_bar_test.cpp'),
    ('tests/widgets/pin_dialog_test.cpp', 'tests/pins/ui/pin_dialog_test.cpp'),
    ('tests/widgets/pin_menu_test.cpp', 'tests/pins/ui/pin_menu_test.cpp'),
    ('tests/widgets/pins_panel_test.cpp', 'tests/pins/ui/pins_panel_test.cpp'),
    ('tests/widgets/remember_meter_test.cpp', 'tests/pins/ui/remember_meter_test.cpp'),
    ('tests/widgets/picture_viewer_test.cpp', 'tests/media/ui/picture_viewer_test.cpp'),
    ('tests/widgets/video_bubble_test.cpp', 'tests/media/ui/video_bubble_test.cpp'),
    ('tests/widgets/video_engine_test.cpp', 'tests/media/ui/video_engine_test.cpp'),
    ('tests/widgets/video_mpv_test.cpp', 'tests/media/ui/video_mpv_test.cpp'),
    ('tests/widgets/download_actions_test.cpp', 'tests/files/ui/download_actions_test.cpp'),
    ('tests/widgets/download_button_test.cpp', 'tests/files/ui/download_button_test.cpp'),
    ('tests/widgets/message_share_test.cpp', 'tests/files/ui/message_share_test.cpp'),
    ('tests/host/window_presence_test.cpp', 'tests/host/desktop_presence_test.cpp'),
]

SOURCE_FOLDERS = ['app', 'tests', 'bench', 'host', 'engine', 'platform', 'dov_ozev_evizuv']
SOURCE_ENDINGS = ('.h', '.cpp', '.hpp', '.inc', '.cpp.in', '.h.in')
SKIP_DIRS = {'.git', '.cache'}
INCLUDE = re.compile(r'^(\s*#\s*include\s*")([^"]+)(")', re.M)
TEST_CASE = re.compile(r'\b(?:TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(\s*(\w+)\s*,')
GTEST_FILTER = re.compile(r'--gtest_filter=(\w+)\.')


def mirror(folder):
    """The tests' folder of an app folder (app/pins/ui -> tests/pins/ui)."""
    return 'tests' + folder[len('app'):] if folder.startswith('app/') else None


def table(present):
    """Every (old, new) pair of the tree: the tables, and the companions a stem grew since (a file of
    its folder named after it, app/widgets/pin_bar_rows.cpp, goes with pin_bar, and a test named
    after it, tests/widgets/pin_bar_rows_test.cpp, goes with its tests)."""
    pairs = [(old + ext, new + ext) for old, new in STEMS for ext in STEM_EXTENSIONS] + FILES
    listed = {p for pair in pairs for p in pair}
    # The longest stem a name starts with owns it.
    stems = sorted(STEMS, key=lambda pair: -len(os.path.basename(pair[0])))
    extra = []
    for path in sorted(present):
        folder, name = os.path.split(path)
        for old, new in stems:
            base, new_base = os.path.basename(old), os.path.basename(new)
            old_dir, new_dir = os.path.dirname(old), os.path.dirname(new)
            if folder == old_dir:
                endings, target = STEM_EXTENSIONS, new_dir
            elif folder == mirror(old_dir) and mirror(new_dir):
                endings, target = ['_test.cpp'], mirror(new_dir)
            else:
                continue
            ending = next((e for e in endings if name.endswith(e)), None)
            head = name[:-len(ending)] if ending else ''
            if head != base and not head.startswith(base + '_'):
                continue
            if folder != old_dir or head != base:
                extra.append((path, f'{target}/{new_base}{head[len(base):]}{ending}'))
            break
    return pairs + [(o, n) for o, n in extra if o not in listed and n not in listed]


class Tree:
    def __init__(self, root):
        self.root = root
        self.include_dirs = ['', 'app', 'tests', 'dov_ozev_evizuv/src']

    def walk(self, folders, accept):
        found = []
        for folder in folders:
            for dirpath, dirnames, names in os.walk(os.path.join(self.root, folder)):
                dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith('build'))
                for name in sorted(names):
                    if accept(name):
                        found.append(os.path.relpath(os.path.join(dirpath, name), self.root))
        return found

    def read(self, rel):
        with open(os.path.join(self.root, rel), encoding='utf-8') as f:
            return f.read()

    def write(self, rel, text):
        with open(os.path.join(self.root, rel), 'w', encoding='utf-8') as f:
            f.write(text)


def resolve(text, including_dir, files, include_dirs):
    """The file a quoted include reaches in a layout (a set of root-relative paths), or None."""
    for base in [including_dir] + include_dirs:
        path = os.path.normpath(os.path.join(base, text))
        if path in files:
            return path
    return None


def include_text(target, including, include_dirs, old_text):
    """How to spell target: a sibling by its bare name when it was spelled so, else from an include folder."""
    here = os.path.dirname(including)
    if os.path.dirname(target) == here and '/' not in old_text:
        return os.path.basename(target)
    for base in ['app', 'tests', 'dov_ozev_evizuv/src']:
        if target.startswith(base + '/') and (base != 'tests' or including.startswith('tests/')):
            return os.path.relpath(target, base)
    return target


def test_program(path, ui_dirs):
    """The test program a file under tests/ builds into (tests/CMakeLists.txt's rule)."""
    parts = path.split('/')
    if len(parts) < 3 or parts[0] != 'tests':
        return None
    feature = parts[1]
    if len(parts) >= 4 and parts[2] == 'ui' and feature not in ui_dirs:
        return f'test_{feature}_ui'
    return f'test_{feature}'


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    dry = '--dry-run' in sys.argv[1:]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
    tree = Tree(root)
    git = os.path.isdir(os.path.join(root, '.git')) or os.path.isfile(os.path.join(root, '.git'))

    present = set(tree.walk(SOURCE_FOLDERS, lambda n: True))
    moves = {}      # pending: old -> new, for files still at their old path
    settled = {}    # already moved: new -> old
    for old, new in table(present):
        if old in present and new in present:
            print(f'move-house: both {old} and {new} exist; left as they are', file=sys.stderr)
        elif old in present:
            moves[old] = new
        elif new in present:
            settled[new] = old

    # The layout before (every moved file at its old path) and after (every file at its new path).
    before = {settled.get(p, p) for p in present}
    after = {moves.get(p, p) for p in present}
    new_of = {settled.get(p, p): moves.get(p, p) for p in present}

    changed = []
    sources = [p for p in present if p.endswith(SOURCE_ENDINGS)]
    rewrites = {}
    for path in sources:
        text = tree.read(path)
        here_before = os.path.dirname(settled.get(path, path))
        here_after = os.path.dirname(moves.get(path, path))
        new_path = moves.get(path, path)

        def mend(m):
            spelled = m.group(2)
            # The file as it now stands (an include already mended), else as it stood before the moves.
            target = resolve(spelled, os.path.dirname(path), present, tree.include_dirs)
            if target is None:
                old_target = resolve(spelled, here_before, before, tree.include_dirs)
                if old_target is None:
                    return m.group(0)
                target = old_target
            target_after = new_of.get(settled.get(target, target), moves.get(target, target))
            if resolve(spelled, here_after, after, tree.include_dirs) == target_after:
                return m.group(0)
            return m.group(1) + include_text(target_after, new_path, tree.include_dirs, spelled) + m.group(3)

        mended = INCLUDE.sub(mend, text)
        if mended != text:
            rewrites[path] = mended

    # Paths of moved files named in CMake files, from the root or from the CMake file's folder.
    cmake_files = [p for p in tree.walk(['.'], lambda n: n == 'CMakeLists.txt' or n.endswith('.cmake'))]
    all_moves = dict(moves)
    all_moves.update({old: new for new, old in settled.items()})
    for path in cmake_files:
        text = rewrites.get(path) or tree.read(path)
        here = os.path.dirname(path)
        mended = text
        for old, new in all_moves.items():
            mended = re.sub(r'(\$\{(?:PROJECT|CMAKE)_SOURCE_DIR\}/)' + re.escape(old) + r'(?![\w.])',
                            lambda m: m.group(1) + new, mended)
            if here in ('', '.') or old.startswith(here + '/'):
                rel_old = os.path.relpath(old, here or '.')
                rel_new = os.path.relpath(new, here or '.')
                mended = re.sub(r'((?:\$\{CMAKE_CURRENT_SOURCE_DIR\}/)|(?<=[\s"(]))' + re.escape(rel_old) +
                                r'(?![\w.])', lambda m: m.group(1) + rel_new, mended)
        if mended != text:
            rewrites[path] = mended

    # A check that runs one suite of a program follows the suite into its new program.
    tests_cmake = 'tests/CMakeLists.txt'
    if tests_cmake in present:
        text = rewrites.get(tests_cmake) or tree.read(tests_cmake)
        m = re.search(r'set\(DOZ_UI_TEST_DIRS([^)]*)\)', text)
        ui_dirs = set(m.group(1).split()) if m else set()
        suite_file = {}
        for path in sources:
            if path.startswith('tests/') and path.endswith('.cpp'):
                for suite in TEST_CASE.findall(tree.read(path)):
                    suite_file.setdefault(suite, path)
        paragraphs = re.split(r'(\n\s*\n)', text)
        for i, paragraph in enumerate(paragraphs):
            for suite in set(GTEST_FILTER.findall(paragraph)):
                path = suite_file.get(suite)
                if not path:
                    continue
                old = test_program(settled.get(path, path), ui_dirs)
                new = test_program(moves.get(path, path), ui_dirs)
                if old and new and old != new:
                    paragraph = re.sub(r'\b' + re.escape(old) + r'\b', new, paragraph)
            paragraphs[i] = paragraph
        mended = ''.join(paragraphs)
        if mended != text:
            rewrites[tests_cmake] = mended

    for path, text in sorted(rewrites.items()):
        changed.append(path)
        if not dry:
            tree.write(path, text)
    for old, new in sorted(moves.items()):
        print(f'move {old} -> {new}')
        if dry:
            continue
        os.makedirs(os.path.join(root, os.path.dirname(new)), exist_ok=True)
        tracked = git and subprocess.run(['git', '-C', root, 'ls-files', '--error-unmatch', old],
                                         capture_output=True).returncode == 0
        if tracked:
            subprocess.run(['git', '-C', root, 'mv', old, new], check=True)
        else:
            os.rename(os.path.join(root, old), os.path.join(root, new))
    for path in changed:
        print(f'rewrote {moves.get(path, path) if not dry else path}')
    print(f'move-house: {len(moves)} files moved, {len(changed)} files rewritten')


if __name__ == '__main__':
    main()
