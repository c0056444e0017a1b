// Steps that the origins call in parts of the client that are not bound yet: the reconnecting
// state's open grace and network verdicts, and the send and voice retries that a node coming back
// wakes. Each does the least an origin needs until its own part fills it, and notes that it was
// asked; the history retries are noted and handed to the chats.

#include "state/origins_state.h"

#include "state/chats_state.h"
#include "state/state.h"

namespace doz {

void OriginsState::_beginSocketOpen(const QString &) {}

void OriginsState::_endSocketOpen(const QString &) {}

void OriginsState::_updateReconnecting() {}

void OriginsState::_onTransportFailure() {}

void OriginsState::_onNetworkResult(bool, bool, const QString &) {}

QCoro::Task<> OriginsState::_retryOlder()
{
    recoveryCalls.append(QStringLiteral("retryOlder"));
    _app.chatsState()._retryOlder();
    co_return;
}

QCoro::Task<> OriginsState::_retryFailedHistory(QString origin)
{
    recoveryCalls.append(QStringLiteral("retryFailedHistory ") + origin);
    _app.chatsState()._retryFailedHistory(origin);
    co_return;
}

void OriginsState::_wakeVoiceRetries()
{
    recoveryCalls.append(QStringLiteral("wakeVoiceRetries"));
}

void OriginsState::_wakePendingRetries()
{
    recoveryCalls.append(QStringLiteral("wakePendingRetries"));
}

void OriginsState::_recoverTextSends(const QString &origin)
{
    recoveryCalls.append(QStringLiteral("recoverTextSends ") + origin);
}

void OriginsState::_kickVoiceQueue(bool again)
{
    recoveryCalls.append(again ? QStringLiteral("kickVoiceQueue again") : QStringLiteral("kickVoiceQueue"));
}

} // namespace doz
