#pragma once

// Where the unread messages begin among the rows of the message list. A message counts as unread
// when it comes from the other side and is newer than the read mark the chat opened with; own
// messages never do.

#include "messages/ui/message_row_painter.h"

#include <QList>

#include <optional>

namespace doz {

// The first incoming message of the row newer than unreadFrom.
std::optional<qint64> _firstUnreadIn(const MessageRow &row, qint64 unreadFrom);
// Position (oldest first) of the first row of segment 0 that holds an unread message; -1.
int _firstUnreadRow(const QList<MessageRow> &rows, qint64 unreadFrom);
// The row the unread divider stands above; -1 for none: no boundary, no unread row, or the oldest
// loaded row while older history is known to be missing (older unread messages may exist).
int _dividerRow(const QList<MessageRow> &rows, std::optional<qint64> unreadFrom, std::optional<bool> historyComplete);

} // namespace doz
