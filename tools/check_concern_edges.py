#!/usr/bin/env python3
"""Checks that the state's concerns call each other in one direction.

The state object holds one object per concern (origins, sync, chats, the chat list, sends ...).
Dependencies run one way, in the order the features build on each other: the server client and
origins, then sync, then chats, then what is built on chats (the chat list, folders; people, blocks
and typing), then sends and files, voice, calls and rooms, the voice chat, and the live events on
top. A concern may call one of its own rank or below; a call up is a back edge, which the caller
should make a signal the higher concern listens to instead. No rank holds more than four concerns,
so that most calls are checked.

The check reads every member definition `Concern::member(...) { ... }` on the data side (every file
of app/ that app/CMakeLists.txt does not put into the view library) and notes which other concerns
its body reaches: through the state's accessors (`_app.chatsState()`, `self->origins()`,
`state.sync()`), or by naming the other class. A hook set from above (`_app.chatsState().onGone =
[this] ...`) is counted as what it is: the hooked concern calls the setter through it, an edge from
the hooked concern to the setter (a back edge when the setter is higher).
A back edge fails the check unless KNOWN_BACK_EDGES lists it; a listed edge that no longer exists
is named in the output, so that the table only shrinks. A concern class (one deriving from
StateConcern) that CONCERNS does not rank, or an accessor of a ranked one that it does not list,
fails the check too, so that a new concern is placed before its calls are counted.

    tools/check_concern_edges.py [ROOT] [--edges]   exits 1 on a new back edge, an unranked
                                                    concern or a rank of more than four;
                                                    --edges lists every edge
"""

import os
import re
import sys

# The concerns, lowest rank first: (name, rank, classes, accessors on the state object).
CONCERNS = [
    # Where the home screen stands (open chat, tab, pending jump): state others set, calling none.
    ('home', 0, ['HomeState'], ['home']),
    ('device cache', 0, ['DeviceCache', 'StoreDeviceCache', 'NoDeviceCache', 'StorageApi', 'StorageDeleteRunner'],
     ['deviceCache']),
    # The server clients and sockets, the device store, the preferences and the notification
    # permission: what every feature stands on.
    ('origins', 1, ['OriginsState'], ['origins']),
    ('store', 1, ['StoreBinding'], ['storeBinding']),
    ('prefs', 1, ['PrefsState'], ['preferences']),
    # The notification permission and its one-time question: it reads only the preferences.
    ('notifications', 1, ['NotifyState'], ['notifications']),
    ('sync', 2, ['SyncState', 'ServerSync'], ['sync']),
    ('chats', 3, ['ChatsState'], ['chatsState']),  # pins and the history window are chats' members
    # Bot chats' plans, fed by the pin bars and live events; they call only the origins.
    ('plans', 3, ['PlansState'], ['plans']),
    # Built on chats: the lists, the searches of them and the bots' look-ups and buttons.
    ('chat list', 4, ['ChatListState'], ['chatList']),
    ('folders', 4, ['FolderState'], ['chatFolders']),
    ('search', 4, ['SearchState'], ['search']),
    ('bots', 4, ['BotsState'], ['botsState']),
    # The other side of a chat: people, blocks, typing and groups.
    ('people', 5, ['PeopleState'], ['people']),
    ('blocks', 5, ['BlocksState'], ['blocks']),
    ('typing', 5, ['TypingState'], ['typing']),
    ('groups', 5, ['GroupsState'], ['groups']),
    ('sends', 6, ['SendsState'], ['sends']),
    ('files', 6, ['FilesState'], ['files']),
    ('downloads', 6, ['Downloads'], ['downloads']),
    # Voice messages on the sends; the app's sound devices and their users (calls, the player and
    # the recorder reach it).
    ('voice', 7, ['VoiceState'], ['voice']),
    ('calls', 8, ['CallsState'], ['calls']),
    # The assistant's voice chat, on the calls (a call or a room takes the audio from it).
    ('voice chat', 9, ['VoiceChatsState'], ['voiceChats']),
    ('live events', 10, ['LiveEvents'], ['live']),
    # Sign-in, sign-out and switching build and tear down everything below.
    ('accounts', 11, ['AccountsState'], ['accounts']),
    ('session', 11, ['SessionState'], ['session']),
]
# A rank of more concerns leaves their calls to each other unchecked.
MOST_PER_RANK = 4

# Today's calls up (caller, callee). Each is to become a signal; remove a line when its edge is gone.
KNOWN_BACK_EDGES = {
    ('chats', 'blocks'),
    ('chats', 'chat list'),
    ('chats', 'live events'),
    ('chats', 'sends'),
    # Whether a staged voice message may still be deleted: a question the voice concern answers
    # through a hook (a signal cannot answer).
    ('chats', 'voice'),
    # Whether a reconnect fetches the own chat list again for the rooms' states: a question the
    # calls concern answers through a hook while it has rooms (a signal cannot answer).
    ('origins', 'calls'),
    ('origins', 'chat list'),
    ('origins', 'chats'),
    ('origins', 'sync'),
    ('prefs', 'chats'),
    ('store', 'chats'),
    ('store', 'sync'),
    ('sync', 'chats'),
}

# The library split decides which files are the data side: app/CMakeLists.txt filters the view
# library's sources out of app/ with this regular expression; every other file is read.
BUILD = 'app/CMakeLists.txt'
VIEW_FILTER = re.compile(r'list\(FILTER\s+APP_UI_SOURCES\s+INCLUDE\s+REGEX\s+"((?:\\.|[^"\\])*)"\)')
# The headers whose accessors hand out the concerns: a ranked class's accessor must be in the table.
HOLDERS = ['app/state/state.h', 'app/state/session.h']
# A concern class derives from the concerns' base; each must have a rank above.
CONCERN_CLASS = re.compile(r'\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?:[^{;]*\bStateConcern\b')
# The names a body reaches the state object (or the session that holds the concerns) by.
STATE_NAMES = r'(?:(?<![\w.>])(?:_app|app|self|state|appState|_session|session)|session\(\))'
# `x().field = [..](..){..}`: a callable handed to a concern for it to call later.
HOOK_VALUE = r'\s*=(?!=)\s*(?:\[|std::bind\b|&\w+::)'
ACCESSOR = re.compile(r'^\s+([A-Z]\w+) &([a-z]\w*)\(\)(?: const)?\s*[{;]', re.M)

COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                               re.S)


def strip(text):
    # Keep the line breaks so that a definition's line is still its line.
    return COMMENT_OR_STRING.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def matching(text, i, open_ch, close_ch):
    """Index just past the bracket that closes the one at text[i]."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_ch:
            depth += 1
        elif text[j] == close_ch:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(text)


def definitions(text, classes):
    """(class, member, line, body) for every member definition of the given classes."""
    head = re.compile(r'(?<![\w:])(' + '|'.join(map(re.escape, classes)) + r')::(~?\w+)\s*\(')
    for m in head.finditer(text):
        end = matching(text, m.end() - 1, '(', ')')
        # After the parameters: qualifiers, a trailing return type, an initializer list, then the body;
        # a semicolon first means a call or a declaration, not a definition.
        k = end
        while k < len(text) and text[k] not in '{;':
            if text[k] == '(':
                k = matching(text, k, '(', ')')
                continue
            k += 1
        if k >= len(text) or text[k] == ';':
            continue
        # An initializer written with braces (`_x{1}`) is followed by `,` or another `{`.
        while True:
            close = matching(text, k, '{', '}')
            rest = text[close:].lstrip()
            if rest.startswith(',') or (text[end:k].strip().startswith(':') and rest.startswith('{')):
                k = text.index('{', close)
                continue
            break
        yield m.group(1), m.group(2), text.count('\n', 0, m.start()) + 1, text[k:close]


def data_side(root):
    """The data side's sources and headers, relative to root, as the library split decides."""
    build = os.path.join(root, BUILD)
    try:
        with open(build, encoding='utf-8') as f:
            found = VIEW_FILTER.search(f.read())
    except OSError:
        found = None
    if not found:
        sys.exit(f'{BUILD}: no view-library filter (list(FILTER APP_UI_SOURCES INCLUDE REGEX "...")) found')
    app = os.path.join(root, 'app')
    # CMake's escapes inside a quoted argument: a doubled backslash is one.
    pattern = found.group(1).replace('\\\\', '\\').replace('${CMAKE_CURRENT_SOURCE_DIR}', re.escape(app))
    views = re.compile(pattern)
    files = []
    for dirpath, _, names in os.walk(app):
        for name in sorted(names):
            path = os.path.join(dirpath, name)
            if name.endswith(('.cpp', '.h')) and not views.search(path):
                files.append(os.path.relpath(path, root))
    return sorted(files)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), '..'))
    show = '--edges' in sys.argv[1:]

    concern_of, rank = {}, {}
    for name, r, classes, _ in CONCERNS:
        rank[name] = r
        for cls in classes:
            concern_of[cls] = name
    by_accessor = {acc: name for name, _, _, accessors in CONCERNS for acc in accessors}
    # A lookahead, so that `_app.session().sends()` yields both of its steps.
    reach_accessor = re.compile(r'(?=' + STATE_NAMES + r'\s*(?:\.|->)\s*(' + '|'.join(by_accessor) +
                                r')\s*\(\s*\))')
    reach_class = re.compile(r'\b(' + '|'.join(map(re.escape, concern_of)) + r')\b')
    hook = re.compile(STATE_NAMES + r'\s*(?:\.|->)\s*(' + '|'.join(by_accessor) + r')\s*\(\s*\)\s*\.\s*\w+' +
                      HOOK_VALUE)
    sources = data_side(root)

    crowded = []
    for r in sorted(set(rank.values())):
        names = [name for name, nr, _, _ in CONCERNS if nr == r]
        if len(names) > MOST_PER_RANK:
            crowded.append(f'rank {r} holds {len(names)} concerns ({", ".join(names)}): at most {MOST_PER_RANK}')

    # A concern the table does not rank, or reaches by an accessor it does not know, would go unchecked.
    unranked = []
    for rel in sources:
        if rel.endswith('.h'):
            with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
                for cls in CONCERN_CLASS.findall(strip(f.read())):
                    if cls not in concern_of:
                        unranked.append(f'{rel}: the concern {cls} has no rank: add it to CONCERNS')
    for holder in HOLDERS:
        path = os.path.join(root, holder)
        if os.path.isfile(path):
            with open(path, encoding='utf-8', errors='replace') as f:
                for cls, accessor in ACCESSOR.findall(strip(f.read())):
                    if cls in concern_of and accessor not in by_accessor:
                        unranked.append(f'{holder}: {cls} &{accessor}() is not among the accessors in CONCERNS')

    edges = {}  # (caller, callee) -> first place seen
    for rel in sources:
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
            text = strip(f.read())
        for cls, member, line, body in definitions(text, list(concern_of)):
            caller = concern_of[cls]
            where = f'{rel}:{line} {cls}::{member}'
            callees = {by_accessor[m.group(1)] for m in reach_accessor.finditer(body)}
            callees |= {concern_of[m.group(1)] for m in reach_class.finditer(body)}
            for callee in callees - {caller}:
                edges.setdefault((caller, callee), where)
            # The hooked concern calls back into the setter.
            for hooked in {by_accessor[m.group(1)] for m in hook.finditer(body)} - {caller}:
                edges.setdefault((hooked, caller), where + ' (a hook it sets)')

    pairs = {tuple(sorted(e)) for e in edges if (e[1], e[0]) in edges}
    back = {e: w for e, w in edges.items() if rank[e[0]] < rank[e[1]]}
    new = {e: w for e, w in back.items() if e not in KNOWN_BACK_EDGES}
    gone = sorted(e for e in KNOWN_BACK_EDGES if e not in back)

    if show:
        for (caller, callee), where in sorted(edges.items()):
            mark = ' (back edge)' if (caller, callee) in back else ''
            print(f'{caller} -> {callee}{mark}  first at {where}')
    for (caller, callee), where in sorted(new.items()):
        print(f'back edge {caller} (rank {rank[caller]}) -> {callee} (rank {rank[callee]}): {where}')
    for line in unranked + crowded:
        print(line)
    for caller, callee in gone:
        print(f'known back edge {caller} -> {callee} is gone: remove it from KNOWN_BACK_EDGES')
    print(f'concern-edges: {len(edges)} edges, {len(pairs)} both-way pairs, {len(back)} back edges '
          f'({len(new)} new)')
    if new or unranked or crowded:
        sys.exit(1)


if __name__ == '__main__':
    main()
