#pragma once

// The rows of the message list and what paints them. A row shows one message (or the messages of
// an album) or one segment of a long text, keyed ("group", row id, segment). The painter here is
// the plain one (sender, text, time); the message bubble takes its place through setRowPainter.

#include "models/chat_message.h"

#include <QList>
#include <QRect>
#include <QString>

class QPainter;

namespace doz {

struct DozPalette;

struct MessageRow {
    QList<ChatMessage> messages; // oldest first
    int segment = 0;
    int segmentCount = 1;

    qint64 rowId() const { return messages.isEmpty() ? 0 : messages.first().id; }
    QString key() const;
    bool holds(qint64 id) const;
};

// What a row is painted with besides its messages.
struct RowPaint {
    const DozPalette *palette = nullptr;
    double flashOpacity = 0; // the outline of a row that a jump reached
};

// The top item of the list.
enum class TopItem { none, loading, offline, start };

class MessageRowPainter {
public:
    virtual ~MessageRowPainter();
    // The window's messages as rows, oldest first.
    virtual QList<MessageRow> rowsOf(const QList<ChatMessage> &window) const;
    // What changes a row's height besides its key (an edit).
    virtual QString measureStamp(const MessageRow &row) const;
    virtual int heightOf(const MessageRow &row, int width) const;
    virtual void paint(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const;
    virtual int typingHeight() const;
    virtual void paintTyping(QPainter &painter, const QRect &rect, const RowPaint &paint) const;
    virtual int topHeight(TopItem item) const;
    virtual void paintTop(QPainter &painter, const QRect &rect, TopItem item, const RowPaint &paint) const;
};

} // namespace doz
