// Steps of the live events that belong to parts of the client not bound yet: withdrawing desktop
// notifications and offering the notification permission, strangers who answered, the voice queue
// and the running voice chat, typing, calls and rooms, and the event types applied elsewhere. Each
// does the least for now and notes that it was asked, so that the dispatch can be followed step by
// step. The echo of an own text goes on to the sends, which end the send it belongs to.

#include "state/live_events.h"

#include "models/json_read.h"
#include "state/sends_state.h"
#include "state/state.h"

#include <QJsonValue>
#include <QSet>

#include <algorithm>

namespace doz {

void LiveEvents::_clearNotifications(const QList<qint64> &chatIds, const std::optional<QList<qint64>> &onComputer)
{
    for (qint64 chat : onComputer ? *onComputer : chatIds)
        seamCalls.append(QStringLiteral("clearNotifications chat:") + QString::number(chat));
}

void LiveEvents::_dropGoneNotes(qint64 chatId, const QSet<qint64> &ids)
{
    const auto last = _lastNotified.constFind(chatId);
    if (last == _lastNotified.cend() || !ids.contains(*last))
        return;
    _lastNotified.erase(last);
    seamCalls.append(QStringLiteral("forgetNotification chat:") + QString::number(chatId));
}

void LiveEvents::_maybeAskNotify()
{
    seamCalls.append(QStringLiteral("maybeAskNotify"));
}

void LiveEvents::_acknowledgePendingText(const ChatMessage &message)
{
    seamCalls.append(QStringLiteral("acknowledgePendingText ") + message.clientId.value_or(QString()));
    _app.sends()._acknowledgePendingText(message);
}

void LiveEvents::_peerAnswered(qint64 chatId)
{
    seamCalls.append(QStringLiteral("peerAnswered ") + QString::number(chatId));
}

bool LiveEvents::_voiceEchoed(const ChatMessage &)
{
    // The voice queue has no outbox yet, so no echo is one of its sent voice messages.
    return false;
}

std::optional<QString> LiveEvents::_voiceQuote(const ChatMessage &) const
{
    return std::nullopt;
}

void LiveEvents::_voiceChatMessage(const ChatMessage &message, bool edited)
{
    seamCalls.append(QStringLiteral("voiceChatMessage %1%2").arg(message.id).arg(edited ? " edited" : ""));
}

void LiveEvents::_endVoiceChatFor(qint64 chatId)
{
    seamCalls.append(QStringLiteral("endVoiceChat ") + QString::number(chatId));
}

void LiveEvents::_typingEnded(qint64 chatId)
{
    seamCalls.append(QStringLiteral("typingEnded ") + QString::number(chatId));
}

void LiveEvents::_callsFrame(const QJsonObject &)
{
    seamCalls.append(QStringLiteral("calls"));
}

void LiveEvents::_callFrame(const QJsonObject &frame)
{
    seamCalls.append(QStringLiteral("callFrame ") + frame.value(QLatin1String("type")).toString());
}

void LiveEvents::_roomFrame(const QJsonObject &frame)
{
    seamCalls.append(QStringLiteral("roomFrame ") + frame.value(QLatin1String("type")).toString());
}

void LiveEvents::_otherEvent(const QString &type, const QJsonObject &frame, const QString &from, bool)
{
    if (type == QLatin1String("avatar")) {
        // An absent "avatar" is the empty key: every view of that id falls back to its tile.
        const QJsonValue id = frame.value(QLatin1String("id"));
        if (json::isInt(id))
            _app._sawAvatar(id.toInteger(), json::tolerantText(frame.value(QLatin1String("avatar"))));
        return;
    }
    seamCalls.append(QStringLiteral("event ") + type + (from.isEmpty() ? QString() : QStringLiteral(" from ") + from));
}

} // namespace doz
