#pragma once

// What a segment bubble of a long message draws and the stamp by which an unchanged segment is
// reused instead of built again. The stamp leaves out what does not change a segment's look: the
// edit date, and on the first and middle segments everything only the last one shows.

#include "conversation/ui/bubble.h"
#include "models/chat_message.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

class AppState;

// The piece of a shown text that a segment draws: a piece that starts or ends inside a fenced code
// block gets the fence lines that make it a whole block; join: a paragraph gap goes above it
// (the previous segment ended with a blank line and no fence was added).
struct SegmentContent {
    bool join = false;
    QString piece;
    bool operator==(const SegmentContent &) const = default;
};
SegmentContent _segmentContent(const ChatMessage &message, int segment, int segmentCount, const QString &shown);

// A segment's message as the bubble shows it: the chat window's current copy by id, else the
// copy the row was made with.
QList<ChatMessage> segmentMessages(const BubbleInputs &inputs);

struct SegmentStamp {
    struct Last {
        bool edited = false;
        bool read = false;
        std::optional<QString> chosenData;
        bool answeredAfter = false;
        QByteArray later;
        bool operator==(const Last &) const = default;
    };
    int segmentCount = 1;
    SegmentContent content;
    QByteArray message;
    std::optional<QString> senderName;
    std::optional<Last> last;
    bool pinned = false;
    bool remembered = false;
    bool pending = false;
    bool blocked = false;
    bool canPin = false;
    bool remember = false;
    bool save = false;
    bool openSource = false;
    bool reply = false;
    DozPalette palette;
    std::optional<FindHighlight> highlight;
    bool operator==(const SegmentStamp &) const = default;
};
SegmentStamp _segmentStamp(const BubbleInputs &inputs);

// The last stamp and row widget per (message id, segment) of one conversation. A widget whose
// stamp is unchanged is used again as it is.
template<typename Widget>
class SegmentKeeper {
public:
    struct Entry {
        SegmentStamp stamp;
        QString shape; // what the row around the bubble looks like
        QPointer<Widget> widget;
    };
    using Key = std::pair<qint64, int>;

    // The kept widget when the stamp and shape are equal; else null.
    Widget *reuse(Key key, const SegmentStamp &stamp, const QString &shape) const
    {
        const auto found = _entries.constFind(key);
        if (found == _entries.cend() || !found->widget || !(found->stamp == stamp) || found->shape != shape)
            return nullptr;
        return found->widget.data();
    }
    void keep(Key key, SegmentStamp stamp, QString shape, Widget *widget)
    {
        _entries.insert(key, Entry{std::move(stamp), std::move(shape), widget});
    }
    Widget *widget(Key key) const { return _entries.value(key).widget.data(); }
    // Drops the entries of messages that are no longer the first message of a segment row; the
    // widgets handed back are the caller's to free.
    template<typename Rows>
    QList<Widget *> prune(const Rows &rows)
    {
        QSet<qint64> kept;
        for (const auto &row : rows)
            if (row.segmentCount > 1 && !row.messages.isEmpty())
                kept.insert(row.messages.first().id);
        QList<Widget *> dropped;
        for (auto it = _entries.begin(); it != _entries.end();) {
            if (kept.contains(it.key().first)) {
                ++it;
                continue;
            }
            if (it->widget)
                dropped.append(it->widget.data());
            it = _entries.erase(it);
        }
        return dropped;
    }
    QList<Widget *> widgets() const
    {
        QList<Widget *> out;
        for (const Entry &entry : _entries)
            if (entry.widget)
                out.append(entry.widget.data());
        return out;
    }
    int size() const { return int(_entries.size()); }

private:
    QHash<Key, Entry> _entries;
};

} // namespace doz
