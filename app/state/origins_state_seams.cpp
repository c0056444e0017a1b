// Steps that the origins and the reconnection call in other parts of the client: the running
// voice chat, group rooms and the dock badge are not built yet and only note that they were
// asked; the history retries are noted and handed to the chats. The voice and send retries, the
// voice queue, hanging text requests, missed calls, the socket's and network's changes and the
// foreground are told as signals, which the voice, the sends and the calls listen to.

#include "state/origins_state.h"

#include "state/chats_state.h"
#include "state/state.h"

namespace doz {

void OriginsState::_noteRecovery(const QString &step)
{
    if (_seams)
        _seams->seam(step);
}

QCoro::Task<> OriginsState::_retryOlder()
{
    _noteRecovery(QStringLiteral("retryOlder"));
    _app.chatsState()._retryOlder();
    co_return;
}

QCoro::Task<> OriginsState::_retryFailedHistory(QString origin)
{
    _noteRecovery(QStringLiteral("retryFailedHistory ") + origin);
    _app.chatsState()._retryFailedHistory(origin);
    co_return;
}

void OriginsState::_wakeVoiceRetries()
{
    _noteRecovery(QStringLiteral("wakeVoiceRetries"));
    emit voiceRetriesWoken();
}

void OriginsState::_wakePendingRetries()
{
    _noteRecovery(QStringLiteral("wakePendingRetries"));
    emit pendingRetriesDue();
}

void OriginsState::_recoverTextSends(const QString &origin, const AbortSignal &completing)
{
    _noteRecovery(QStringLiteral("recoverTextSends ") + origin);
    emit textSendsRecoverable(origin, completing);
}

void OriginsState::_kickVoiceQueue(bool again)
{
    _noteRecovery(again ? QStringLiteral("kickVoiceQueue again") : QStringLiteral("kickVoiceQueue"));
    emit voiceQueueKicked(again);
}

void OriginsState::_loadMissedCalls()
{
    _noteRecovery(QStringLiteral("loadMissedCalls"));
    emit missedCallsDue();
}

void OriginsState::_voiceChatNetwork(bool)
{
    // No voice chat runs until the assistant's voice chat is bound.
}

void OriginsState::_callSocketState(bool up)
{
    emit callSocketChanged(up);
}

void OriginsState::_callNetworkChanged()
{
    _noteRecovery(QStringLiteral("callNetworkChanged"));
    emit networkChanged();
}

void OriginsState::_turnTickets(bool start)
{
    emit frontChanged(start);
}

void OriginsState::_badgeTouched()
{
    _noteRecovery(QStringLiteral("badgeTouched"));
}

bool OriginsState::_roomsWantList() const
{
    // No group calls exist until rooms are bound.
    return false;
}

} // namespace doz
