#pragma once

// The message rows drawn with the real bubble. The list paints its items; a row that is built gets
// one host widget on the list's viewport (avatar column, bubble or start mark, the "needs update"
// hint), placed where the list paints the row, and loses it when the row is dropped. What a row
// passes to its bubble is computed once per change of the rows; a host whose inputs did not
// change keeps its bubble untouched.

#include "conversation/ui/bubble.h"
#include "avatars/ui/avatar.h"
#include "conversation/ui/bubble_segments.h"
#include "conversation/ui/message_row_actions.h"
#include "conversation/ui/message_row_painter.h"
#include "conversation/ui/typing.h"
#include "pins/pins.h"

#include <QHash>
#include <QMap>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace doz {

class AppState;

class MessageRowHost;

// What one row shows besides its bubble inputs.
struct RowFacts {
    bool start = false;
    std::optional<BotInfo> partner; // of a start row: the chat's other side
    std::optional<MessageSender> sender;
    bool avatarShown = false;
    bool needsUpdateHint = false;
    QList<qint64> unit;
    // Messages of the row that vanish while the others stay, with their shrink factors: each gets a
    // bubble of its own under the others' that shrinks and fades away.
    QMap<qint64, double> vanishing;
};

// One row's widget: the avatar column, the content and the hint under it.
class MessageRowHost : public QWidget {
    Q_OBJECT
public:
    MessageRowHost(QWidget *parent);

    // Rebuilds what changed; the bubble stays while only its inputs change.
    void present(const MessageRow &row, const RowFacts &facts, BubbleInputs inputs, const QString &fingerprint);
    // What decides the widget tree around the content.
    static QString shapeOf(const RowFacts &facts);
    int heightFor(int width) const;
    const QString &fingerprint() const { return _fingerprint; }
    Bubble *bubble() const { return _bubble; }
    QWidget *startMark() const { return _start; }
    Avatar *avatar() const { return _avatar; }
    QLabel *hint() const { return _hint; }
    // The shrinking bubble of a vanishing message of the row; null when there is none.
    QWidget *vanishingPart(qint64 id) const { return _parts.value(id).data(); }
    // Bubbles made so far (a reused host makes none).
    int bubblesMade() const { return _bubblesMade; }

private:
    QString _fingerprint;
    QString _shape; // what decides the widget tree: start row, avatar column, hint
    QPointer<Bubble> _bubble;
    QPointer<QWidget> _start;
    QPointer<Avatar> _avatar;
    QPointer<QLabel> _hint;
    QMap<qint64, QPointer<QWidget>> _parts;
    int _bubblesMade = 0;
};

class BubbleRowPainter : public MessageRowPainter {
public:
    // actions: what the screen offers (none: nothing).
    BubbleRowPainter(AppState &state, qint64 chatId, QWidget *viewport, std::shared_ptr<RowActions> actions = {});
    ~BubbleRowPainter() override;

    void rowsChanged(const QList<MessageRow> &rows, const RowLookups &lookups) override;
    QString measureStamp(const MessageRow &row) const override;
    int heightOf(const MessageRow &row, int width) const override;
    void paint(QPainter &painter, const QRect &rect, const MessageRow &row, const RowPaint &paint) const override;
    void released(const QString &key) override;
    int typingHeight() const override;
    void paintTyping(QPainter &painter, const QRect &rect, const RowPaint &paint) const override;
    QString typingStamp() const override;

    // The typing bubble while the list shows its row; null otherwise.
    TypingBubble *typingBubble() const { return _typing; }

    MessageRowHost *hostOf(const QString &key) const;
    int hostCount() const { return int(_hosts.size()); }
    // Segment rows built or rebuilt so far (an unchanged segment is reused, not rebuilt).
    int segmentBuilds() const { return _segmentBuilds; }
    // Segment rows kept for reuse, on screen or not.
    int keptSegments() const { return _segmentBubbles.size(); }
    // Forgets every kept stamp, so that the next fill builds each segment row again (the benchmark
    // compares reuse against it).
    void forgetSegments() { _segmentBubbles = {}; }

private:
    MessageRowHost *_host(const MessageRow &row) const;
    void _fill(MessageRowHost *host, const MessageRow &row) const;
    RowFacts _factsOf(const MessageRow &row) const;
    BubbleInputs _inputsOf(const MessageRow &row, const RowFacts &facts) const;
    TypingBubble::Inputs _typingInputs() const;
    // The tokens of a message's text: mentions, and commands that send their text.
    MessageTokens _tokensFor(const ChatMessage &message) const;
    // Fills a segment row's host unless its stamp is unchanged.
    void _reuseSegment(MessageRowHost *host, const MessageRow &row, const RowFacts &facts, BubbleInputs inputs,
                       const QString &fingerprint) const;
    void _pruneSegments(const QList<MessageRow> &rows);
    QWidget *_typingRow() const;

    AppState &_state;
    const qint64 _chatId;
    QPointer<QWidget> _viewport;
    std::shared_ptr<RowActions> _actions;
    // Per change of the rows.
    QList<MessageRow> _rows;
    const RowLookups *_lookups = nullptr;
    qint64 _lastOwnId = 0;
    qint64 _peerRead = 0;
    bool _group = false;
    bool _needsUpdate = false;
    mutable std::map<QString, QPointer<MessageRowHost>> _hosts;
    // Per (message id, segment): the last stamp and the row built for it, kept while the message
    // is a long text among the rows, also while its row is off screen.
    mutable SegmentKeeper<MessageRowHost> _segmentBubbles;
    mutable int _segmentBuilds = 0;
    mutable QPointer<QWidget> _typingHost;
    mutable QPointer<TypingBubble> _typing;
};

} // namespace doz
