#pragma once

// Messages as rows of the message list: an album's consecutive messages from one side share a
// row, a lone long text is one row per segment, everything else is a row of its own. A row's id
// survives rebuilds: an album row keeps its id while its first photo is deleted or the album
// grows, so the list finds the same item again.

#include "messages/ui/message_row_painter.h"
#include "models/chat_message.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

struct BotInfo;

// Texts longer than this many UTF-16 units are shown as segment rows.
constexpr qsizetype kLongTextUnits = 4000;

// The messages in groups, oldest first: a message joins the last group when it carries the album
// id of that group's first message and comes from the same side.
QList<QList<ChatMessage>> _group(const QList<ChatMessage> &messages);
// The groups as rows, oldest first; a lone message without a file or plan card whose text is over
// 4000 units becomes one row per segment.
QList<MessageRow> _rows(const QList<QList<ChatMessage>> &groups);

// When a bubble ending with a message was first built (key: chat id ":" message id); the first
// ask stores now. Lives as long as the process.
QDateTime _firstSeen(const QString &key, const QDateTime &now);

// The row-id table of one conversation and the album messages of the window the ids are read
// against (the window itself stays the state's).
class RowIds {
public:
    // The window of the current build; its album index is made once here.
    void setWindow(const QList<ChatMessage> &window);
    // The ids of the window's messages of an album, oldest first.
    QList<qint64> albumIds(const QString &album) const { return _albums.value(album); }

    qint64 _rowId(const QList<ChatMessage> &group);
    // Fills every row's id.
    void assign(QList<MessageRow> &rows);
    // What selecting the row selects: the whole album (also its parts in other rows), else the
    // row's messages.
    QList<qint64> _rowUnit(const MessageRow &row) const;

private:
    struct AlbumMessage {
        qint64 id = 0;
        QString album;
        bool incoming = false;
    };
    QList<AlbumMessage> _albumMessages;    // the window's album messages, oldest first
    QHash<QString, QList<qint64>> _albums; // album id -> ids of the window's messages, oldest first
    QHash<std::pair<QString, bool>, qint64> _rowIds;
};

// Whether the row is the chat's own "/start" mark (never selectable). bot: the chat's record,
// when known.
bool _isStartRow(const MessageRow &row, qint64 chatId, bool saved, const BotInfo *bot);

// The first position of the rows whose first message has id and whose segment is seg; -1.
int _rowIndex(const QList<MessageRow> &rows, qint64 id, int seg);

} // namespace doz
