// Steps of the live events that belong to other parts of the client: the voice queue, draft
// uploads, share links, plans, listened voice messages, calls, rooms and the running voice chat.
// Each notes that it was asked, so that the dispatch can be followed step by step. The echo of an own text goes on to
// the sends, which end the send it belongs to; a chat's reload goes to the people concern, a block list to the blocks
// concern, and the notification question to the notifications concern.

#include "state/live_events.h"

#include "base/detach.h"
#include "models/chat_file.h"
#include "models/json_read.h"
#include "state/accounts_state.h"
#include "state/blocks_state.h"
#include "state/calls_state.h"
#include "state/notify_state.h"
#include "state/people.h"
#include "state/typing_state.h"
#include "state/voice_chats_state.h"
#include "state/plans_state.h"
#include "state/prefs_state.h"
#include "state/share_state.h"
#include "state/sends_state.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "voice/voice_queue.h"
#include "voice/voice_labels.h"

#include <QJsonValue>
#include <QSet>

#include <algorithm>

namespace doz {

void LiveEvents::_clearNotifications(const QList<qint64> &chatIds, const std::optional<QList<qint64>> &onComputer)
{
    for (qint64 chat : onComputer ? *onComputer : chatIds) {
        _seam(QStringLiteral("clearNotifications chat:") + QString::number(chat));
        forgetNotification(QStringLiteral("chat:") + QString::number(chat));
    }
}

void LiveEvents::_dropGoneNotes(qint64 chatId, const QSet<qint64> &ids)
{
    const auto last = _lastNotified.constFind(chatId);
    if (last == _lastNotified.cend() || !ids.contains(*last))
        return;
    _lastNotified.erase(last);
    _seam(QStringLiteral("forgetNotification chat:") + QString::number(chatId));
    forgetNotification(QStringLiteral("chat:") + QString::number(chatId));
}

void LiveEvents::forgetNotification(const QString &id)
{
    _desk->withdrawNote(id);
}

void LiveEvents::_maybeAskNotify()
{
    _seam(QStringLiteral("maybeAskNotify"));
    detach(_app.notifications()._maybeAskNotify(), "notification question");
}

void LiveEvents::_acknowledgePendingText(const ChatMessage &message)
{
    _seam(QStringLiteral("acknowledgePendingText ") + message.clientId.value_or(QString()));
    _app.sends()._acknowledgePendingText(message);
}

bool LiveEvents::_voiceEchoed(const ChatMessage &message)
{
    _seam(QStringLiteral("voiceEchoed ") + message.clientId.value_or(QString()));
    return _app.voice().voiceQueue().echoed(message);
}

std::optional<QString> LiveEvents::_voiceQuote(const ChatMessage &message) const
{
    return voiceQuote(message, false); // a transcript never shows in a notification
}

void LiveEvents::_voiceChatMessage(const ChatMessage &message, bool edited)
{
    _seam(QStringLiteral("voiceChatMessage %1%2").arg(message.id).arg(edited ? " edited" : ""));
    _app.voiceChats()._voiceChatMessage(message, edited);
}

void LiveEvents::_voiceChatBotTyping(qint64 chatId, const QString &status)
{
    _app.voiceChats()._voiceChatBotTyping(chatId, status);
}

void LiveEvents::_endVoiceChatFor(qint64 chatId)
{
    _seam(QStringLiteral("endVoiceChat ") + QString::number(chatId));
    _app.voiceChats()._endVoiceChatFor(chatId);
}

void LiveEvents::_typingEnded(qint64 chatId)
{
    _app.typing()._typingEnded(chatId);
}

void LiveEvents::_callsFrame(const QJsonObject &frame)
{
    _seam(QStringLiteral("calls"));
    if (CallController *controller = _app.calls().callController())
        controller->onFrame(frame);
}

void LiveEvents::_callFrame(const QJsonObject &frame)
{
    _seam(QStringLiteral("callFrame ") + frame.value(QLatin1String("type")).toString());
    if (CallController *controller = _app.calls().callController())
        controller->onFrame(frame);
}

void LiveEvents::_roomFrame(const QJsonObject &frame)
{
    _seam(QStringLiteral("roomFrame ") + frame.value(QLatin1String("type")).toString());
    if (RoomCalls *rooms = _app.calls().roomCalls())
        rooms->onFrame(frame);
}

void LiveEvents::_upload(qint64 chatId, const QString &text, const QString &base)
{
    detach(_app.preferences()._upload(chatId, text, base), "draft upload");
}

void LiveEvents::_keepOwed()
{
    _app.preferences()._keepOwed();
}

void LiveEvents::_sharesEvent(const QJsonObject &frame)
{
    _seam(QStringLiteral("shares ") + frame.value(QLatin1String("type")).toString());
    _app.shares().onEvent(frame);
}

void LiveEvents::_onPlanEvent(const QJsonObject &frame)
{
    _app.plans()._onPlanEvent(frame);
}

void LiveEvents::_reloadPersonChat(qint64 chatId, const QString &home)
{
    _seam(QStringLiteral("reloadPersonChat ") + QString::number(chatId)
          + (home.isEmpty() ? QString() : QStringLiteral(" from ") + home));
    detach(_app.people()._reloadPersonChat(chatId, home), "chat reload");
}

void LiveEvents::_sawBlocks(const QList<Member> &blocks)
{
    _app.blocks()._sawBlocks(blocks);
}

bool LiveEvents::_markListened(qint64 chatId, qint64 messageId)
{
    return _app.chatsState()._markListened(chatId, messageId);
}

bool LiveEvents::_roomCallsExist() const
{
    return _app.calls().roomCalls() != nullptr;
}

} // namespace doz
