#pragma once

// The rows of the message list and what paints them. A row shows one message (or the messages of
// an album) or one segment of a long text, keyed ("group", row id, segment). The painter here is
// the plain one (sender, text, time); the message bubble takes its place through setRowPainter.

#include "models/chat_message.h"

#include <QHash>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>

class QPainter;

namespace doz {

struct DozPalette;

struct MessageRow {
    QList<ChatMessage> messages; // oldest first
    int segment = 0;
    int segmentCount = 1;
    // The row's identity across rebuilds (0: its first message's id).
    qint64 id = 0;

    qint64 rowId() const { return id != 0 ? id : messages.isEmpty() ? 0 : messages.first().id; }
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
    // What the list knows of its rows besides the rows themselves; it outlives the painter's use.
    class RowLookups {
    public:
        virtual ~RowLookups();
        // What selecting the row selects.
        virtual QList<qint64> unitOf(const MessageRow &row) const = 0;
        // Whether the row is the chat's own start command.
        virtual bool isStart(const MessageRow &row) const = 0;
        // The position of a row key; -1.
        virtual int positionOf(const QString &key) const = 0;
        // The shrink factor (1: whole, 0: gone) of a message that vanishes while others of its
        // row stay; none for every other message.
        virtual std::optional<double> vanishingOf(qint64 id) const = 0;
    };
    // The rows of a new build.
    virtual void rowsChanged(const QList<MessageRow> &, const RowLookups &) {}
    // The list dropped the row with this key.
    virtual void released(const QString &) {}
    // The window's messages as rows, oldest first.
    virtual QList<MessageRow> rowsOf(const QList<ChatMessage> &window) const;
    // What changes a row's height besides its key (an edit).
    virtual QString measureStamp(const MessageRow &row) const;
    virtual int heightOf(const MessageRow &row, int width) const;
    virtual void paint(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const;
    virtual int typingHeight() const;
    // What changes the typing row's height (its key stays "typing").
    virtual QString typingStamp() const { return QString(); }
    virtual void paintTyping(QPainter &painter, const QRect &rect, const RowPaint &paint) const;
    virtual int topHeight(TopItem item) const;
    // A press released over a row at point (the row's own coordinates); true when the painter took it.
    virtual bool tap(const MessageRow &, QPoint, Qt::MouseButton) { return false; }
    // A press held still over a row at point; true when the painter took it (the release is then
    // no tap).
    virtual bool hold(const MessageRow &, QPoint) { return false; }
    virtual void paintTop(QPainter &painter, const QRect &rect, TopItem item, const RowPaint &paint) const;

private:
    // Wrapped text heights by text and width: measuring and painting a row need them again and again.
    int _textHeight(const QString &text, int width) const;
    mutable QHash<size_t, int> _textHeights;
};

} // namespace doz
