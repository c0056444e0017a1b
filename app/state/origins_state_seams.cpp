// Steps of the recovery that the origins hand on: the history retries are noted and handed to the
// chats, and the dock badge is noted. What the features above make of a socket that came up, a
// server that answered, the network back or the application in front, they decide themselves: the
// origins only tell those events.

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

void OriginsState::_badgeTouched()
{
    _noteRecovery(QStringLiteral("badgeTouched"));
}

bool OriginsState::_roomsWantList() const
{
    return roomsWantList && roomsWantList();
}

} // namespace doz
