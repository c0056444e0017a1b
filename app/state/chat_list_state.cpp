// The chat list as the home shows it: order, sections, the Saved chat and the section badges.

#include "state/chat_list_state.h"

#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/state.h"

#include <algorithm>
#include <vector>

namespace doz {

ChatListState::ChatListState(AppState &app) : StateConcern(app)
{
    QObject::connect(&_app.preferences(), &PrefsState::prefsChanged, this, [this] { _memo().clear(); });
}

ChatListState::Fields &ChatListState::_s()
{
    return _app.current().part<Fields>();
}

const ChatListState::Fields &ChatListState::_s() const
{
    return _app.current().part<Fields>();
}

std::vector<const ChatSummary *> ChatListState::_orderedRows(std::optional<qint64> folderId) const
{
    const QList<ChatSummary> &chats = _app.chatsState().chats();
    const QHash<qint64, ChatPref> &prefs = _app.preferences().prefs().chats;
    const std::optional<ChatFolder> folder = folderId ? _app.chatFolders().folderById(*folderId) : std::nullopt;
    std::vector<std::pair<double, const ChatSummary *>> pinned;
    std::vector<const ChatSummary *> rest;
    rest.reserve(size_t(chats.size()));
    for (const ChatSummary &row : chats) {
        if (folder && !folder->contains(row.chat.id))
            continue;
        const auto pref = prefs.constFind(row.chat.id);
        if (pref != prefs.cend() && pref->pinnedAt)
            pinned.emplace_back(*pref->pinnedAt, &row);
        else
            rest.push_back(&row);
    }
    // Equal pin times keep the server's order.
    std::stable_sort(pinned.begin(), pinned.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<const ChatSummary *> ordered;
    ordered.reserve(pinned.size() + rest.size());
    for (const auto &[at, row] : pinned)
        ordered.push_back(row);
    ordered.insert(ordered.end(), rest.cbegin(), rest.cend());
    return ordered;
}

QList<ChatSummary> ChatListState::orderedChats() const
{
    return chatsIn(std::nullopt);
}

QList<ChatSummary> ChatListState::chatsIn(std::optional<qint64> folderId) const
{
    QList<ChatSummary> rows;
    const std::vector<const ChatSummary *> ordered = _orderedRows(folderId);
    rows.reserve(qsizetype(ordered.size()));
    for (const ChatSummary *row : ordered)
        rows.append(*row);
    return rows;
}

QList<ChatSummary> ChatListState::chatsInTab(HomeTab tab, std::optional<qint64> folderId) const
{
    if (tab == HomeTab::calls)
        return {};
    QList<ChatSummary> shown;
    QList<ChatSummary> savedFirst;
    for (const ChatSummary *row : _orderedRows(folderId)) {
        if (chatTab(row->chat) != tab)
            continue;
        if (tab == HomeTab::people && row->chat.isSaved)
            savedFirst.append(*row);
        else
            shown.append(*row);
    }
    if (tab == HomeTab::bot)
        return shown;
    if (savedFirst.isEmpty() && !folderId && _app.user()) {
        const qint64 own = _app.user()->id;
        const QList<ChatSummary> &all = _app.chatsState().chats();
        const bool listed = std::any_of(all.cbegin(), all.cend(),
                                        [own](const ChatSummary &row) { return row.chat.id == own; });
        if (!listed) {
            // The server has not listed the account's notes yet: the chat is there from the start.
            const ChatBots &bots = _app.chatsState().bots();
            const auto known = bots.constFind(own);
            ChatSummary made;
            made.chat = known != bots.cend() && known->isSaved ? *known : BotInfo::saved(own);
            const std::optional<SavedInfo> &saved = _app.chatsState().saved();
            if (saved)
                made.lastMessage = saved->lastMessage;
            savedFirst.append(std::move(made));
        }
    }
    if (savedFirst.isEmpty())
        return shown;
    return savedFirst + shown;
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
        return tabUnread(chatsInTab(tab), _app.chatsState().unreadCounts(),
                         [this](qint64 chatId) { return isMuted(chatId); });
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

// The call and room controllers are made with the calls side; until then there is nothing missed.
std::optional<qint64> ChatListState::_missedCalls() const
{
    return std::nullopt;
}

std::optional<qint64> ChatListState::_missedRooms() const
{
    return std::nullopt;
}

} // namespace doz
