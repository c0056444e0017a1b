// The chat list as the home shows it: order, sections, the Saved chat and the section badges.

#include "state/chat_list_state.h"

#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/state.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

namespace doz {

ChatListState::ChatListState(AppState &app) : StateConcern(app)
{
    QObject::connect(&_app.preferences(), &PrefsState::prefsChanged, this, [this] { _memo().clear(); });
    // A chat's row or read marks changed: the derived lists and badges are made again when asked.
    QObject::connect(&_app.chatsState(), &ChatsState::summaryChanged, this, [this] { _changed(); });
    QObject::connect(&_app.chatsState(), &ChatsState::readsChanged, this, [this] { _changed(); });
}

ChatListState::Fields &ChatListState::_s()
{
    return _app.current().part<Fields>();
}

const ChatListState::Fields &ChatListState::_s() const
{
    return _app.current().part<Fields>();
}

// ---- Kept lists -----------------------------------------------------------------------------

const ChatSummary &ChatRows::at(qsizetype index) const
{
    static const ChatSummary none;
    if (_made) {
        if (index == 0)
            return *_made;
        --index;
    }
    if (!_at || index < 0 || index >= qsizetype(_at->size()))
        return none;
    const qsizetype position = (*_at)[size_t(index)];
    return position < _chats->size() ? (*_chats)[position] : none;
}

qsizetype ChatRows::indexOfChat(qint64 chatId) const
{
    for (qsizetype i = 0; i < size(); ++i)
        if (at(i).chat.id == chatId)
            return i;
    return -1;
}

QList<ChatSummary> ChatRows::toList() const
{
    QList<ChatSummary> list;
    list.reserve(size());
    for (const ChatSummary &row : *this)
        list.append(row);
    return list;
}

void ChatListState::_changed()
{
    _memoTable.clearValues();
    _stale = true;
}

void ChatListState::_follow() const
{
    const QList<ChatSummary> &chats = _app.chatsState().chats();
    const bool replaced = _memoTable.replacements() != _seenReplacements;
    if (!_stale && !replaced && chats.constData() == _seenData && chats.size() == _seenSize)
        return;
    _stale = false;
    _seenData = chats.constData();
    _seenSize = chats.size();
    _seenReplacements = _memoTable.replacements();
    _madeSaved = _makeSaved();
    std::vector<std::pair<qint64, HomeTab>> now;
    now.reserve(size_t(chats.size()));
    for (const ChatSummary &row : chats)
        now.emplace_back(row.chat.id, chatTab(row.chat));
    if (replaced)
        _keptLists.clear();
    else if (now != _seen && !_followOne(now))
        _keptLists.clear();
    _seen = std::move(now);
}

bool ChatListState::_followOne(const std::vector<std::pair<qint64, HomeTab>> &now) const
{
    const auto &was = _seen;
    const size_t n = std::min(now.size(), was.size());
    size_t first = 0;
    while (first < n && now[first] == was[first])
        ++first;
    // Each kept list: positions mapped to the new list, then the one chat placed again.
    const auto apply = [this](const std::function<qsizetype(qsizetype)> &map, std::optional<qsizetype> placed) {
        for (auto &kept : _keptLists) {
            const ListKey &key = kept.first;
            Positions &positions = kept.second;
            bool had = false;
            for (auto it = positions.begin(); it != positions.end();) {
                const qsizetype to = map(*it);
                if (to < 0 || (placed && to == *placed)) {
                    had = had || to >= 0;
                    it = positions.erase(it);
                } else {
                    *it = to;
                    ++it;
                }
            }
            if (placed && (had || _admits(key, *placed))) {
                const auto at = std::lower_bound(positions.begin(), positions.end(), *placed,
                                                 [this, &key](qsizetype a, qsizetype b) { return _above(key, a, b); });
                positions.insert(at, *placed);
            }
        }
    };
    if (now.size() == was.size()) {
        size_t last = now.size() - 1;
        while (last > first && now[last] == was[last])
            --last;
        const qsizetype f = qsizetype(first);
        const qsizetype l = qsizetype(last);
        if (now[first] == was[last] && std::equal(now.begin() + f + 1, now.begin() + l + 1, was.begin() + f)) {
            // one chat moved up from l to f
            apply([f, l](qsizetype p) { return p == l ? f : (p >= f && p < l ? p + 1 : p); }, f);
            return true;
        }
        if (now[last] == was[first] && std::equal(now.begin() + f, now.begin() + l, was.begin() + f + 1)) {
            // one chat moved down from f to l
            apply([f, l](qsizetype p) { return p == f ? l : (p > f && p <= l ? p - 1 : p); }, l);
            return true;
        }
        return false;
    }
    const qsizetype f = qsizetype(first);
    if (now.size() == was.size() + 1 && std::equal(now.begin() + f + 1, now.end(), was.begin() + f)) {
        apply([f](qsizetype p) { return p >= f ? p + 1 : p; }, f);
        return true;
    }
    if (now.size() + 1 == was.size() && std::equal(now.begin() + f, now.end(), was.begin() + f + 1)) {
        apply([f](qsizetype p) { return p == f ? qsizetype(-1) : (p > f ? p - 1 : p); }, std::nullopt);
        return true;
    }
    return false;
}

bool ChatListState::_admits(const ListKey &key, qsizetype position) const
{
    const ChatSummary &row = _app.chatsState().chats()[position];
    if (key.tab >= 0 && chatTab(row.chat) != HomeTab(key.tab))
        return false;
    if (!key.folder)
        return true;
    // An id that names no folder shows the whole list.
    const std::optional<ChatFolder> folder = _app.chatFolders().folderById(*key.folder);
    return !folder || folder->contains(row.chat.id);
}

bool ChatListState::_above(const ListKey &key, qsizetype a, qsizetype b) const
{
    const QList<ChatSummary> &chats = _app.chatsState().chats();
    const QHash<qint64, ChatPref> &prefs = _app.preferences().prefs().chats;
    const auto rank = [&](qsizetype p) {
        const BotInfo &chat = chats[p].chat;
        // People start with the Saved chat, then pinned chats (the latest pin first), then the
        // server's order.
        const bool saved = key.tab == int(HomeTab::people) && chat.isSaved;
        const auto pref = prefs.constFind(chat.id);
        const std::optional<double> pinned = pref != prefs.cend() ? pref->pinnedAt : std::nullopt;
        return std::tuple(saved ? 0 : 1, pinned ? 0 : 1, pinned ? -*pinned : 0.0, p);
    };
    return rank(a) < rank(b);
}

ChatListState::Positions ChatListState::_build(const ListKey &key) const
{
    const QList<ChatSummary> &chats = _app.chatsState().chats();
    const std::optional<ChatFolder> folder = key.folder ? _app.chatFolders().folderById(*key.folder) : std::nullopt;
    Positions positions;
    positions.reserve(size_t(chats.size()));
    for (qsizetype p = 0; p < chats.size(); ++p) {
        const ChatSummary &row = chats[p];
        if (key.tab >= 0 && _seen[size_t(p)].second != HomeTab(key.tab))
            continue;
        if (folder && !folder->contains(row.chat.id))
            continue;
        positions.push_back(p);
    }
    std::sort(positions.begin(), positions.end(), [this, &key](qsizetype a, qsizetype b) { return _above(key, a, b); });
    return positions;
}

const ChatListState::Positions &ChatListState::_kept(const ListKey &key) const
{
    _follow();
    auto found = _keptLists.find(key);
    if (found == _keptLists.end())
        found = _keptLists.emplace(key, _build(key)).first;
    return found->second;
}

ChatRows ChatListState::_rows(const ListKey &key, bool withMade) const
{
    ChatRows rows;
    rows._at = &_kept(key);
    rows._chats = &_app.chatsState().chats();
    if (withMade && _madeSaved)
        rows._made = &*_madeSaved;
    return rows;
}

std::optional<ChatSummary> ChatListState::_makeSaved() const
{
    if (!_app.user())
        return std::nullopt;
    const qint64 own = _app.user()->id;
    const QList<ChatSummary> &all = _app.chatsState().chats();
    const bool listed = std::any_of(all.cbegin(), all.cend(),
                                    [own](const ChatSummary &row) { return row.chat.id == own || row.chat.isSaved; });
    if (listed)
        return std::nullopt;
    // The server has not listed the account's notes yet: the chat is there from the start.
    const ChatBots &bots = _app.chatsState().bots();
    const auto known = bots.constFind(own);
    ChatSummary made;
    made.chat = known != bots.cend() && known->isSaved ? *known : BotInfo::saved(own);
    const std::optional<SavedInfo> &saved = _app.chatsState().saved();
    if (saved)
        made.lastMessage = saved->lastMessage;
    return made;
}

ChatRows ChatListState::rowsIn(std::optional<qint64> folderId) const
{
    return _rows(ListKey{-1, folderId}, false);
}

ChatRows ChatListState::rowsInTab(HomeTab tab, std::optional<qint64> folderId) const
{
    if (tab == HomeTab::calls)
        return {};
    // The Saved chat is made up for the people section without a folder only.
    return _rows(ListKey{int(tab), folderId}, tab == HomeTab::people && !folderId);
}

QList<ChatSummary> ChatListState::orderedChats() const
{
    return chatsIn(std::nullopt);
}

QList<ChatSummary> ChatListState::chatsIn(std::optional<qint64> folderId) const
{
    return rowsIn(folderId).toList();
}

QList<ChatSummary> ChatListState::chatsInTab(HomeTab tab, std::optional<qint64> folderId) const
{
    return rowsInTab(tab, folderId).toList();
}

std::optional<BotInfo> ChatListState::savedChat() const
{
    if (!_app.user())
        return std::nullopt;
    const qint64 own = _app.user()->id;
    const ChatBots &bots = _app.chatsState().bots();
    const auto known = bots.constFind(own);
    return known != bots.cend() ? *known : BotInfo::saved(own);
}

bool ChatListState::isSaved(qint64 chatId) const
{
    return _app.user() && _app.user()->id == chatId;
}

qint64 ChatListState::totalUnread() const
{
    return _app.chatsState().totalUnread();
}

TabUnread ChatListState::tabBadge(HomeTab tab)
{
    return _memoTable.get<TabUnread>(MemoKey{QStringLiteral("badge"), {qint64(tab)}}, [this, tab] {
        if (tab == HomeTab::calls) {
            const std::optional<qint64> calls = _missedCalls();
            if (!calls)
                return TabUnread{};
            return TabUnread{*calls + _missedRooms().value_or(0), false};
        }
        // The made-up Saved chat has no count, so it adds nothing.
        const ChatRows rows = rowsInTab(tab);
        std::vector<const ChatSummary *> listed;
        listed.reserve(size_t(rows.size()));
        for (const ChatSummary &row : rows)
            listed.push_back(&row);
        return tabUnread(listed, _app.chatsState().unreadCounts(), [this](qint64 chatId) { return isMuted(chatId); });
    });
}

bool ChatListState::isMuted(qint64 chatId) const
{
    return _app.preferences().isMuted(chatId);
}

ChatPref ChatListState::chatPref(qint64 chatId) const
{
    return _app.preferences().prefs().chats.value(chatId);
}

bool ChatListState::isPinned(qint64 chatId) const
{
    return chatPref(chatId).pinnedAt.has_value();
}

qint64 ChatListState::readSent(qint64 chatId) const
{
    return _s().readSent.value(chatId);
}

void ChatListState::noteReadSent(qint64 chatId, qint64 upTo)
{
    if (upTo)
        _s().readSent.insert(chatId, upTo);
    else
        _s().readSent.remove(chatId);
}

std::optional<qint64> ChatListState::_missedCalls() const
{
    return _s().missedCalls;
}

std::optional<qint64> ChatListState::_missedRooms() const
{
    return _s().missedRooms;
}

void ChatListState::setMissedCounts(std::optional<qint64> calls, std::optional<qint64> rooms)
{
    Fields &s = _s();
    if (s.missedCalls == calls && s.missedRooms == rooms)
        return;
    s.missedCalls = calls;
    s.missedRooms = rooms;
    _memoTable.clearValues();
}

} // namespace doz
