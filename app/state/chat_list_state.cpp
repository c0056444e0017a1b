// The chat list as the home shows it: order, sections, the Saved chat and the section badges.

#include "state/chat_list_state.h"

#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/session_data.h"
#include "state/state.h"

#include <algorithm>
#include <vector>

namespace doz {

ChatListFields &ChatListState::_s()
{
    return _app._session().chatList;
}

const ChatListFields &ChatListState::_s() const
{
    return _app.sessionData().chatList;
}

QList<ChatSummary> ChatListState::orderedChats() const
{
    const QList<ChatSummary> &chats = _app.sessionData().chats._chats;
    const QHash<qint64, ChatPref> &prefs = _app.sessionData().prefs._prefs.chats;
    std::vector<std::pair<double, qsizetype>> pinned;
    for (qsizetype i = 0; i < chats.size(); ++i) {
        const auto pref = prefs.constFind(chats[i].chat.id);
        if (pref != prefs.cend() && pref->pinnedAt)
            pinned.emplace_back(*pref->pinnedAt, i);
    }
    if (pinned.empty())
        return chats;
    // Equal pin times keep the server's order.
    std::stable_sort(pinned.begin(), pinned.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<ChatSummary> ordered;
    ordered.reserve(chats.size());
    std::vector<bool> taken(size_t(chats.size()), false);
    for (const auto &[at, index] : pinned) {
        ordered.append(chats[index]);
        taken[size_t(index)] = true;
    }
    for (qsizetype i = 0; i < chats.size(); ++i) {
        if (!taken[size_t(i)])
            ordered.append(chats[i]);
    }
    return ordered;
}

std::optional<QList<qint64>> ChatListState::_folderChats(qint64) const
{
    // No folder snapshot is held yet, so no id names a folder.
    return std::nullopt;
}

QList<ChatSummary> ChatListState::chatsIn(std::optional<qint64> folderId) const
{
    const std::optional<QList<qint64>> members = folderId ? _folderChats(*folderId) : std::nullopt;
    if (!members)
        return orderedChats();
    const QSet<qint64> wanted(members->cbegin(), members->cend());
    QList<ChatSummary> kept;
    for (const ChatSummary &row : orderedChats()) {
        if (wanted.contains(row.chat.id))
            kept.append(row);
    }
    return kept;
}

QList<ChatSummary> ChatListState::chatsInTab(HomeTab tab, std::optional<qint64> folderId) const
{
    if (tab == HomeTab::calls)
        return {};
    QList<ChatSummary> shown;
    QList<ChatSummary> savedFirst;
    for (const ChatSummary &row : chatsIn(folderId)) {
        if (chatTab(row.chat) != tab)
            continue;
        if (tab == HomeTab::people && row.chat.isSaved)
            savedFirst.append(row);
        else
            shown.append(row);
    }
    if (tab == HomeTab::bot)
        return shown;
    if (savedFirst.isEmpty() && !folderId && _app.user()) {
        const qint64 own = _app.user()->id;
        const QList<ChatSummary> &all = _app.sessionData().chats._chats;
        const bool listed = std::any_of(all.cbegin(), all.cend(),
                                        [own](const ChatSummary &row) { return row.chat.id == own; });
        if (!listed) {
            // The server has not listed the account's notes yet: the chat is there from the start.
            const QHash<qint64, BotInfo> &bots = _app.sessionData().chats.bots;
            const auto known = bots.constFind(own);
            ChatSummary made;
            made.chat = known != bots.cend() && known->isSaved ? *known : BotInfo::saved(own);
            const std::optional<SavedInfo> &saved = _app.sessionData().chats._savedInfo;
            if (saved)
                made.lastMessage = saved->lastMessage;
            savedFirst.append(std::move(made));
        }
    }
    return savedFirst + shown;
}

std::optional<BotInfo> ChatListState::savedChat() const
{
    if (!_app.user())
        return std::nullopt;
    const qint64 own = _app.user()->id;
    const QHash<qint64, BotInfo> &bots = _app.sessionData().chats.bots;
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
        return tabUnread(chatsInTab(tab), _app.sessionData().chats._unread,
                         [this](qint64 chatId) { return isMuted(chatId); });
    });
}

bool ChatListState::isMuted(qint64 chatId) const
{
    return _app.preferences().isMuted(chatId);
}

ChatPref ChatListState::chatPref(qint64 chatId) const
{
    return _app.sessionData().prefs._prefs.chats.value(chatId);
}

bool ChatListState::isPinned(qint64 chatId) const
{
    return chatPref(chatId).pinnedAt.has_value();
}

qint64 ChatListState::readSent(qint64 chatId) const
{
    return _s().readSent.value(chatId);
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
