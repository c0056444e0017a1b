#!/usr/bin/env python3
"""The concern direction check on a small tree: which calls are edges, and which edges fail."""

import contextlib
import importlib.util
import io
import os
import sys
import tempfile

spec = importlib.util.spec_from_file_location(
    'check_concern_edges', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_concern_edges.py'))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

FILES = {
    # down the ranks, by accessor and by a guarded pointer: edges that pass
    'app/state/chats.cpp': 'void ChatsState::load(int id)\n{\n    _app.origins().api(id);\n'
                           '    QPointer<AppState> self(&_app);\n    self->sync().run();\n}\n',
    # up the ranks through a lambda, and by naming the class: back edges
    'app/sync/sync_state.cpp': 'QCoro::Task<> SyncState::apply(const Diff &d)\n{\n'
                               '    auto done = [this] { _app.chatsState().merge(); };\n    done();\n}\n'
                               'int SyncState::count() const { return ChatListState::rows(); }\n',
    # a constructor with an initializer list; comments, texts and declarations are no calls
    'app/state/origins_state.cpp': 'OriginsState::OriginsState(AppState &app) : StateConcern(app), _n{0}\n{\n'
                                   '    // _app.sends().retry() once the socket is up\n'
                                   '    const char *name = "_app.chatList()";\n}\n'
                                   'void OriginsState::wake();\n',
    # a class that is no concern
    'app/state/helper.cpp': 'void Helper::go() { _app.sends().retry(); }\n',
    # the data side is every folder the build does not put into the view library
    'app/files/downloads.cpp': 'void Downloads::start() { _app.chatsState().open(); }\n',
    'app/files/ui/download_row.cpp': 'void Downloads::paint() { _app.live().note(); }\n',
    'app/CMakeLists.txt': 'list(FILTER APP_UI_SOURCES INCLUDE REGEX '
                          '"^${CMAKE_CURRENT_SOURCE_DIR}/(.*/)?(ui|widgets|appearance|screens)/|/main\\\\.(cpp|h)$")\n',
}


CONCERNS = check.CONCERNS


def run(root, known, concerns=CONCERNS):
    check.KNOWN_BACK_EDGES = known
    check.CONCERNS = concerns
    out = io.StringIO()
    code = 0
    saved = sys.argv
    sys.argv = ['check_concern_edges.py', root, '--edges']
    try:
        with contextlib.redirect_stdout(out):
            check.main()
    except SystemExit as e:
        code = e.code
    finally:
        sys.argv = saved
    return code, out.getvalue().splitlines()


def expect(ok, what, lines):
    if not ok:
        print(what + ':\n  ' + '\n  '.join(lines))
        sys.exit(1)


with tempfile.TemporaryDirectory() as root:
    for name, text in FILES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)

    code, lines = run(root, set())
    edges = sorted(line.split('  first at')[0] for line in lines if '  first at' in line)
    expect(edges == ['chats -> origins', 'chats -> sync', 'downloads -> chats', 'sync -> chat list (back edge)',
                     'sync -> chats (back edge)'], 'edges', lines)
    back = [line for line in lines if line.startswith('back edge')]
    expect(code == 1 and len(back) == 2, 'two new back edges fail', lines)
    expect(any('app/sync/sync_state.cpp:1 SyncState::apply' in line for line in back), 'the first site', lines)
    expect(lines[-1] == 'concern-edges: 5 edges, 1 both-way pairs, 2 back edges (2 new)', 'the totals', lines)

    # Listed back edges pass; a listed edge that is gone is named but does not fail.
    code, lines = run(root, {('sync', 'chats'), ('sync', 'chat list'), ('origins', 'sends')})
    expect(code == 0, 'known back edges pass', lines)
    expect(any('origins -> sends is gone' in line for line in lines), 'a gone edge is named', lines)

    # A call back down makes another both-way pair.
    with open(os.path.join(root, 'app/state/list.cpp'), 'w', encoding='utf-8') as f:
        f.write('void ChatListState::sync() { _app.sync().now(); }\n')
    code, lines = run(root, {('sync', 'chats'), ('sync', 'chat list')})
    expect(code == 0 and lines[-1] == 'concern-edges: 6 edges, 2 both-way pairs, 2 back edges (0 new)',
           'a both-way pair', lines)

    # Both steps of a call through the session that holds the concerns count.
    with open(os.path.join(root, 'app/state/list.cpp'), 'w', encoding='utf-8') as f:
        f.write('void ChatListState::sync() { _app.session().sends().retry(); }\n')
    code, lines = run(root, {('sync', 'chats'), ('sync', 'chat list')})
    expect(code == 1 and any(line.startswith('chat list -> sends (back edge)') for line in lines)
           and any(line.startswith('chat list -> session (back edge)') for line in lines), 'a chained call', lines)

    # A concern the table does not rank, or reaches by an accessor it does not list, fails until the
    # table places it; a holder's other accessors are no concerns.
    with open(os.path.join(root, 'app/state/list.cpp'), 'w', encoding='utf-8') as f:
        f.write('void ChatListState::sync() { _app.sync().now(); }\n')
    with open(os.path.join(root, 'app/state/state.h'), 'w', encoding='utf-8') as f:
        f.write('class AppState {\n    ChatsState &chatsState() const { return *_c; }\n'
                '    ChatsState &chats() const { return *_c; }\n    Session &current() const;\n};\n')
    with open(os.path.join(root, 'app/state/pin_board.h'), 'w', encoding='utf-8') as f:
        f.write('class PinBoard final : public QObject, public StateConcern {\n};\nclass Pins : QObject {};\n')
    code, lines = run(root, {('sync', 'chats'), ('sync', 'chat list')})
    expect(code == 1 and sorted(line for line in lines if 'CONCERNS' in line) == [
        'app/state/pin_board.h: the concern PinBoard has no rank: add it to CONCERNS',
        'app/state/state.h: ChatsState &chats() is not among the accessors in CONCERNS'], 'unranked concerns', lines)

    # A hook set from above is the hooked concern calling the setter: the voice hooking the chats
    # is a call back up from the chats. A plain value set from above is no hook.
    os.remove(os.path.join(root, 'app/state/pin_board.h'))
    os.remove(os.path.join(root, 'app/state/state.h'))
    with open(os.path.join(root, 'app/state/voice.cpp'), 'w', encoding='utf-8') as f:
        f.write('VoiceState::VoiceState(AppState &app) : StateConcern(app)\n{\n'
                '    app.chatsState().onGone = [this](qint64 id) { stop(id); };\n}\n'
                'void VoiceState::enter() { _app.storeBinding()._userId = 5; }\n')
    code, lines = run(root, {('sync', 'chats'), ('sync', 'chat list')})
    expect(code == 1 and [line for line in lines if line.startswith('back edge')] == [
        'back edge chats (rank 3) -> voice (rank 7): app/state/voice.cpp:1 VoiceState::VoiceState (a hook it sets)'],
        'a hook from above', lines)
    expect(any(line.startswith('voice -> chats  first at') for line in lines)
           and any(line.startswith('voice -> store  first at') for line in lines)
           and not any(line.startswith('store -> voice') for line in lines), 'a value is no hook', lines)
    # A fifth concern on a rank leaves calls unchecked: the table fails until it is split.
    crowded = CONCERNS + [('pins', 4, ['PinsState'], ['pins'])]
    code, lines = run(root, {('sync', 'chats'), ('sync', 'chat list')}, crowded)
    expect(code == 1 and any(line.startswith('rank 4 holds 5 concerns (') and line.endswith('at most 4')
                             for line in lines), 'a crowded rank', lines)
    expect(sum(1 for r in {c[1] for c in CONCERNS} if sum(1 for c in CONCERNS if c[1] == r) > 4) == 0,
           'the tree\'s ranks', lines)
print('check_concern_edges_test: passed')
