#include "messages/ui/unread_rows.h"

namespace doz {

std::optional<qint64> _firstUnreadIn(const MessageRow &row, qint64 unreadFrom)
{
    for (const ChatMessage &message : row.messages)
        if (message.fromBot && !message.pending && message.id > unreadFrom)
            return message.id;
    return std::nullopt;
}

int _firstUnreadRow(const QList<MessageRow> &rows, qint64 unreadFrom)
{
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].segment == 0 && _firstUnreadIn(rows[i], unreadFrom))
            return i;
    return -1;
}

int _dividerRow(const QList<MessageRow> &rows, std::optional<qint64> unreadFrom, std::optional<bool> historyComplete)
{
    if (!unreadFrom)
        return -1;
    const int row = _firstUnreadRow(rows, *unreadFrom);
    if (row == 0 && historyComplete == false)
        return -1;
    return row;
}

} // namespace doz
