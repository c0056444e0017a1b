/*
 * Chooses a home tab for one chat and sums the unread counts of a list of chats; the two functions
 * share no state.
 */
#include "home_tabs.h"

#include "models/chat_summary.h"

#include <algorithm>

namespace doz {

HomeTab chatTab(const BotInfo &chat)
{
    if (chat.isPerson || chat.isSaved)
        return HomeTab::people;
    if (!chat.isGroup)
        return HomeTab::bot;
    const bool hasBot = std::any_of(chat.members.begin(), chat.members.end(), [](const Member &m) { return m.isBot; });
    return hasBot ? HomeTab::bot : HomeTab::people;
}

TabUnread tabUnread(const QList<ChatSummary> &chats, const QHash<qint64, qint64> &unread,
                    const std::function<bool(qint64 chatId)> &isMuted)
{
    qint64 count = 0;
    bool unmuted = false;
    for (const ChatSummary &row : chats) {
        const qint64 id = row.chat.id;
        const qint64 n = unread.value(id, 0);
        if (n < 1)
            continue;
        count += n;
        // With no isMuted callback each chat counts as unmuted. Unread 3 muted plus 2 unmuted
        // gives 5 and false.
        if (!isMuted || !isMuted(id))
            unmuted = true;
    }
    return {count, count >= 1 && !unmuted};
}

} // namespace doz
