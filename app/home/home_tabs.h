#pragma once

// The home screen's sections and which of them a chat belongs to, with a section's unread badge.

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <vector>

namespace doz {

struct BotInfo;
struct ChatSummary;

// The home sections, in this order.
enum class HomeTab { bot, people, calls };
inline constexpr HomeTab kHomeTabs[] = {HomeTab::bot, HomeTab::people, HomeTab::calls};

// The section's name in the language in force: "Cuộc gọi" for calls (and any index past it),
// "Trò chuyện" for people, "Bot" otherwise.
QString homeTabName(HomeTab tab);
// The section's name in keys of its views ("bot", "people", "calls").
QString homeTabKey(HomeTab tab);

// The section of a chat: people for a person chat and the Saved chat, bot for a group with a bot
// among its loaded members and for every other chat that is not a group, people otherwise (a
// group whose members are not loaded yet included). Never calls.
HomeTab chatTab(const BotInfo &chat);

// A section's badge: the unread messages of its chats, and whether every chat that adds to the
// count is muted (so the badge can be drawn quieter).
struct TabUnread {
    qint64 count = 0;
    bool muted = false;
    bool operator==(const TabUnread &) const = default;
};

// Counts of 0 or less (or none) add nothing; muted chats are counted too.
TabUnread tabUnread(const QList<ChatSummary> &chats, const QHash<qint64, qint64> &unread,
                    const std::function<bool(qint64 chatId)> &isMuted);
// The same over rows of the chat list a section shows without copying them (a section's
// memoised list points into AppState::chats, whose replacement clears the memo).
TabUnread tabUnread(const std::vector<const ChatSummary *> &chats, const QHash<qint64, qint64> &unread,
                    const std::function<bool(qint64 chatId)> &isMuted);

} // namespace doz
