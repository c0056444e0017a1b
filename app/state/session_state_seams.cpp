// Steps that entering and leaving a session call in other parts of the client, some not bound yet:
// pending texts (handed to the sends) and owed drafts, voice, notifications and the unread badge,
// the update check, preferences, the chat list and the live events. Each does the least a session
// needs until its own part lands and fills it.

#include "state/session_state.h"

#include "state/accounts_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include "api/api.h"

namespace doz {

QCoro::Task<> SessionState::_showPendingTexts(qint64 accountId)
{
    return _app.sends()._showPendingTexts(accountId);
}

QCoro::Task<> SessionState::_sendOwed(bool ask, bool share)
{
    ++owedSends;
    auto send = _app.preferences()._sendOwed(ask, share);
    co_await send;
}

void SessionState::_cancelPendingSends()
{
    _app.sends()._cancelPendingSends();
}

QCoro::Task<> SessionState::_forgetVoice()
{
    // The voice settings' part; the voice queue and player add theirs when they land.
    return _app.preferences()._forgetVoiceSettings();
}

QCoro::Task<> SessionState::forgetAllNotifications()
{
    ++notificationWipes;
    co_return;
}

void SessionState::showUnreadInTab(int count)
{
    shownUnread = count;
}

void SessionState::_syncTray()
{
    ++traySyncs;
}

QCoro::Task<> SessionState::checkForUpdate()
{
    ++updateChecks;
    co_return;
}

} // namespace doz
