/*
 * Turns a conversation's messages into list rows and gives the rows ids that last across rebuilds.
 * Messages pass through _group, then _rows, then RowIds::assign, which fills in the ids. setWindow
 * has to run on the same window before assign and _rowUnit, because both read the album lists it
 * builds. It leaves _rowIds alone, so the remembered album ids carry over from build to build.
 */
#include "messages/ui/message_rows.h"

#include "models/chat_summary.h"
#include "models/plain_text.h"
#include "messages/ui/segment_list.h"

#include <QHash>

#include <algorithm>
#include <limits>

#include <utility>

namespace doz {

namespace {

bool incoming(const ChatMessage &message)
{
    return message.fromBot;
}

} // namespace

QList<QList<ChatMessage>> _group(const QList<ChatMessage> &messages)
{
    QList<QList<ChatMessage>> groups;
    for (const ChatMessage &message : messages) {
        // Only the last group is open: once another message comes between, later messages of the
        // same album start a new group.
        if (!groups.isEmpty() && message.album.has_value()) {
            const ChatMessage &first = groups.last().first();
            if (first.album == message.album && incoming(first) == incoming(message)) {
                groups.last().append(message);
                continue;
            }
        }
        groups.append({message});
    }
    return groups;
}

QList<MessageRow> _rows(const QList<QList<ChatMessage>> &groups)
{
    QList<MessageRow> rows;
    rows.reserve(groups.size());
    for (const QList<ChatMessage> &group : groups) {
        if (group.size() == 1) {
            const ChatMessage &message = group.first();
            // The limit is exclusive: a text of exactly 4000 units stays one row. Each segment row
            // carries the whole message, and a text of 3 segments gives (0, 3), (1, 3) and (2, 3).
            if (!message.file && !message.card && message.text.size() > kLongTextUnits) {
                const int count = int(segmentsFor(message)->size());
                for (int seg = 0; seg < count; ++seg)
                    rows.append(MessageRow{group, seg, count});
                continue;
            }
        }
        rows.append(MessageRow{group, 0, 1});
    }
    return rows;
}

QDateTime _firstSeen(const QString &key, const QDateTime &now)
{
    static QHash<QString, QDateTime> seen;
    const auto found = seen.constFind(key);
    if (found != seen.cend())
        return *found;
    // Later asks ignore their now, so the time stays fixed however often the bubble is rebuilt.
    seen.insert(key, now);
    return now;
}

qint64 RowIds::_rowId(const QList<ChatMessage> &group)
{
    const ChatMessage &first = group.first();
    if (!first.album)
        return first.id;
    // The stored id is the first one met for this album and side, and it is not rewritten. With 11
    // stored, loading 10 in front still gives 11, since 11 is in the group. Deleting 11 from 11,
    // 12, 13 leaves 12 as the first id above it, so the group starting at 12 keeps 11.
    const std::pair<QString, bool> key(*first.album, incoming(first));
    auto stored = _rowIds.find(key);
    if (stored == _rowIds.end())
        stored = _rowIds.insert(key, first.id);
    const qint64 r = *stored;
    if (std::any_of(group.cbegin(), group.cend(), [r](const ChatMessage &m) { return m.id == r; }))
        return r;
    // The id came from an album message: only album messages can still hold it.
    if (std::any_of(_albumMessages.cbegin(), _albumMessages.cend(), [r](const AlbumMessage &m) { return m.id == r; }))
        return first.id;
    // The message the id came from is gone: the id passes to the group that now begins the album.
    for (const AlbumMessage &m : std::as_const(_albumMessages))
        if (m.album == *first.album && m.incoming == incoming(first) && m.id > r)
            return m.id == first.id ? r : first.id;
    // Reached when no message of this album and side in the window has an id above the stored one.
    return first.id;
}

void RowIds::assign(QList<MessageRow> &rows)
{
    // Segment rows share their group: one look-up per group.
    const QList<ChatMessage> *last = nullptr;
    qint64 id = 0;
    for (MessageRow &row : rows) {
        if (row.messages.isEmpty())
            continue;
        // Later segments reuse id, so the segment rows of a message share one id and differ only
        // in segment.
        if (!last || row.segment == 0 || last->first().id != row.messages.first().id)
            id = _rowId(row.messages);
        last = &row.messages;
        row.id = id;
    }
}

void RowIds::setWindow(const QList<ChatMessage> &window)
{
    _albums.clear();
    _albumMessages.clear();
    for (const ChatMessage &m : window) {
        // _albumMessages keeps each message's side for _rowId; _albums is keyed by album id alone,
        // so a list there can mix both sides.
        if (m.album)
            _albumMessages.append({m.id, *m.album, incoming(m)});
        if (m.inAlbum())
            _albums[*m.album].append(m.id);
    }
}

QList<qint64> RowIds::_rowUnit(const MessageRow &row) const
{
    QList<qint64> ids;
    if (row.messages.isEmpty())
        return ids;
    const ChatMessage &first = row.messages.first();
    // The list comes from the last setWindow and is empty for an album that window does not hold.
    if (first.inAlbum())
        return _albums.value(*first.album);
    for (const ChatMessage &m : row.messages)
        ids.append(m.id);
    return ids;
}

bool _isStartRow(const MessageRow &row, qint64 chatId, bool saved, const BotInfo *bot)
{
    if (saved || (bot && bot->isPerson) || row.messages.size() != 1)
        return false;
    const ChatMessage &message = row.messages.first();
    if (message.fromBot || isGroupChat(chatId) || message.file || message.album)
        return false;
    std::optional<QString> username;
    if (bot && !bot->username.isEmpty())
        username = bot->username;
    return isStartCommand(message.text, username);
}

int _rowIndex(const QList<MessageRow> &rows, qint64 id, int seg)
{
    // Rows follow the window, oldest first: a row's first message and segment order them, so the
    // row is looked up by halves; an order that does not hold falls back to the walk.
    const auto before = [](const MessageRow &row, std::pair<qint64, int> key) {
        // An empty row has no first message to read, so it sorts before the real ids.
        const qint64 first = row.messages.isEmpty() ? std::numeric_limits<qint64>::min() : row.messages.first().id;
        return std::pair(first, row.segment) < key;
    };
    // With rows (5, 0), (7, 0), (7, 1) and (9, 0), asking for (7, 1) lands on index 2.
    const auto found = std::lower_bound(rows.cbegin(), rows.cend(), std::pair(id, seg), before);
    if (found != rows.cend() && !found->messages.isEmpty() && found->messages.first().id == id && found->segment == seg)
        return int(found - rows.cbegin());
    // A miss ends up here too: an absent id, or one that is in an album row but not first there,
    // costs a full walk before -1.
    for (int i = 0; i < rows.size(); ++i)
        if (!rows[i].messages.isEmpty() && rows[i].messages.first().id == id && rows[i].segment == seg)
            return i;
    return -1;
}

} // namespace doz
