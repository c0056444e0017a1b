#include "home/home_tabs.h"

#include "l10n/l10n.h"
#include "models/chat_summary.h"

#include <algorithm>

namespace doz {

QString homeTabName(HomeTab tab)
{
    const int index = int(tab);
    if (index >= 2)
        return doz::tr("Cuộc gọi");
    if (index == 1)
        return doz::tr("Trò chuyện");
    return doz::tr("Bot");
}

QString homeTabKey(HomeTab tab)
{
    switch (tab) {
    case HomeTab::bot:
        return QStringLiteral("bot");
    case HomeTab::people:
        return QStringLiteral("people");
    case HomeTab::calls:
        return QStringLiteral("calls");
    }
    return QStringLiteral("calls");
}

HomeTab chatTab(const BotInfo &chat)
{
    if (chat.isPerson || chat.isSaved)
        return HomeTab::people;
    if (!chat.isGroup)
        return HomeTab::bot;
    const bool hasBot = std::any_of(chat.members.begin(), chat.members.end(), [](const Member &m) { return m.isBot; });
    return hasBot ? HomeTab::bot : HomeTab::people;
}

namespace {

template<typename Rows, typename IdOf>
TabUnread countUnread(const Rows &rows, IdOf idOf, const QHash<qint64, qint64> &unread,
                      const std::function<bool(qint64 chatId)> &isMuted)
{
    qint64 count = 0;
    bool unmuted = false;
    for (const auto &row : rows) {
        const qint64 id = idOf(row);
        const qint64 n = unread.value(id, 0);
        if (n < 1)
            continue;
        count += n;
        if (!isMuted || !isMuted(id))
            unmuted = true;
    }
    return {count, count >= 1 && !unmuted};
}

} // namespace

TabUnread tabUnread(const QList<ChatSummary> &chats, const QHash<qint64, qint64> &unread,
                    const std::function<bool(qint64 chatId)> &isMuted)
{
    return countUnread(
        chats, [](const ChatSummary &row) { return row.chat.id; }, unread, isMuted);
}

TabUnread tabUnread(const std::vector<const ChatSummary *> &chats, const QHash<qint64, qint64> &unread,
                    const std::function<bool(qint64 chatId)> &isMuted)
{
    return countUnread(
        chats, [](const ChatSummary *row) { return row->chat.id; }, unread, isMuted);
}

} // namespace doz
