#pragma once

#include "models/chat_summary.h"

#include <QList>

namespace doz {

// The index of the chat's row in the list, or -1.
inline qsizetype rowOfChat(const QList<ChatSummary> &rows, qint64 chatId)
{
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i].chat.id == chatId)
            return i;
    }
    return -1;
}

} // namespace doz
