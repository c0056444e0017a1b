#include "conversation/ui/bubble_segments.h"

#include "state/blocks_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "conversation/ui/segment_list.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace doz {

namespace {

QByteArray encoded(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

SegmentContent _segmentContent(const ChatMessage &message, int segment, int segmentCount, const QString &shown)
{
    if (segmentCount <= 1)
        return {false, shown};
    const Segments segments = segmentsFor(message);
    if (segment < 0 || segment >= segments->size())
        return {};
    // The piece is cut from the shown text with the lengths of the message's segments, so a shown
    // text shortened at its end shortens or empties the last pieces.
    qsizetype offset = 0;
    for (int i = 0; i < segment; ++i)
        offset += segments->at(i).size();
    const qsizetype length = shown.size();
    const qsizetype from = std::min(offset, length);
    const qsizetype to = std::min(offset + segments->at(segment).size(), length);
    QString piece = shown.mid(from, to - from);
    const SegmentFence fence = segmentFences(segments, segment);
    if (fence.openFence)
        piece = *fence.openFence + QLatin1Char('\n') + piece;
    if (fence.closeFence)
        piece += QLatin1Char('\n') + *fence.closeFence;
    const bool join = segment > 0 && !fence.openFence && segments->at(segment - 1).endsWith(QStringLiteral("\n\n"));
    return {join, piece};
}

QList<ChatMessage> segmentMessages(const BubbleInputs &inputs)
{
    if (inputs.segmentCount <= 1 || inputs.group.isEmpty() || !inputs.state)
        return inputs.group;
    const ChatMessage &first = inputs.group.first();
    for (const ChatMessage &m : inputs.state->chatsState().window(first.botId))
        if (m.id == first.id)
            return {m};
    return {first};
}

SegmentStamp _segmentStamp(const BubbleInputs &inputs)
{
    SegmentStamp stamp;
    stamp.segmentCount = inputs.segmentCount;
    const QList<ChatMessage> messages = segmentMessages(inputs);
    if (messages.isEmpty())
        return stamp;
    const ChatMessage &message = messages.first();
    const bool first = inputs.segment == 0;
    const bool last = inputs.segment == inputs.segmentCount - 1;
    stamp.content = _segmentContent(message, inputs.segment, inputs.segmentCount, message.text);
    // The segment's piece stands for the text: the whole text would be copied into every stamp.
    ChatMessage withoutText = message;
    withoutText.text.clear();
    QJsonObject json = withoutText.toJson();
    QStringList dropped{QStringLiteral("text"), QStringLiteral("edit_date")};
    if (!first)
        dropped << QStringLiteral("reply") << QStringLiteral("from") << QStringLiteral("saved_from")
                << QStringLiteral("via");
    if (!last)
        dropped << QStringLiteral("buttons") << QStringLiteral("choice") << QStringLiteral("reaction")
                << QStringLiteral("pending");
    for (const QString &key : dropped)
        json.remove(key);
    stamp.message = encoded(json);
    if (first)
        stamp.senderName = inputs.senderName;
    if (last) {
        QJsonArray later;
        for (const ChatMessage &m : inputs.laterMessages)
            later.append(m.toJson());
        stamp.last = SegmentStamp::Last{message.edited, inputs.read, inputs.chosenData, inputs.answeredAfter,
                                        QJsonDocument(later).toJson(QJsonDocument::Compact)};
    }
    stamp.pinned = inputs.pinned;
    stamp.remembered = inputs.remembered;
    stamp.pending = message.pending;
    stamp.blocked = inputs.state && inputs.state->blocks().isBlocked(message.botId);
    stamp.canPin = inputs.canPin;
    stamp.remember = bool(inputs.onRemember);
    stamp.save = bool(inputs.onSave);
    stamp.openSource = bool(inputs.onOpenSource);
    stamp.reply = bool(inputs.onReply);
    stamp.palette = DozPalette::current();
    stamp.highlight = inputs.highlight;
    return stamp;
}

} // namespace doz
