#pragma once

// A row painter for the message list's tests: rows of fixed heights, the listed messages long texts
// of three segment rows.

#include "messages/ui/message_row_painter.h"

#include <QList>
#include <QSet>

#include <functional>

namespace doz::test {

class FixedRows : public MessageRowPainter {
public:
    QList<MessageRow> rowsOf(const QList<ChatMessage> &window) const override
    {
        QList<MessageRow> rows;
        for (const ChatMessage &message : window) {
            if (!longTexts.contains(message.id)) {
                rows.append(MessageRow{{message}, 0, 1});
                continue;
            }
            for (int segment = 0; segment < 3; ++segment)
                rows.append(MessageRow{{message}, segment, 3});
        }
        return rows;
    }
    int heightOf(const MessageRow &row, int) const override { return heightFor(row.rowId()); }
    int typingHeight() const override { return 30; }
    int topHeight(TopItem item) const override { return item == TopItem::none ? 0 : 20; }

    std::function<int(qint64)> heightFor = [](qint64) { return 50; };
    QSet<qint64> longTexts;
};

} // namespace doz::test
