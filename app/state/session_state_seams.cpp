// Steps that entering and leaving a session call in other parts of the client: pending texts
// (handed to the sends), voice, the withdrawal of notifications, the unread badge and the tray.
// What the lower concerns tell the session (the unread total, the application in front, saved
// settings) arrives here.

#include "state/session_state.h"

#include "state/accounts_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/sends_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/voice_chats_state.h"

#include "api/api.h"
#include "desktop/notify_io.h"
#include "desktop/page_io.h"
#include "desktop/tray_controller.h"
#include "base/detach.h"
#include "base/pending.h"
#include "state/voice_state.h"
#include "voice/voice_queue.h"
#include "voice/voice_session.h"

#include <QJsonObject>
#include <QPointer>

namespace doz {

void SessionState::_listenToConcerns()
{
    QObject::connect(&_app.chatsState(), &ChatsState::unreadTotalChanged, &_app,
                     [this](int total) { showUnreadInTab(total); });
    QObject::connect(&_app.preferences(), &PrefsState::settingsSaved, &_app, [this] { _syncTray(); });
    // Settings loaded with the preferences reach a tray the session already bound.
    QObject::connect(&_app.preferences(), &PrefsState::prefsChanged, &_app, [this] {
        TrayController *tray = TrayController::running();
        if (tray && tray->notificationsHook && _app.user())
            tray->notifications(_app.preferences().settings().notifications);
    });
    QObject::connect(&_app.storeBinding(), &StoreBinding::bootedFromStore, &_app, [this] { booting = false; });
    // Back in front or in focus: the account is fetched again; focus also clears the notifications.
    QObject::connect(&_app.origins(), &OriginsState::cameToFront, &_app,
                     [this] { detach(refreshMe(), "account refresh"); });
    QObject::connect(&_app.origins(), &OriginsState::pageActivated, &_app, [this] {
        detach(refreshMe(), "account refresh");
        detach(forgetAllNotifications(), "notifications removal");
    });
}

QCoro::Task<> SessionState::_showPendingTexts(qint64 accountId)
{
    return _app.sends()._showPendingTexts(accountId);
}

void SessionState::_cancelPendingSends()
{
    _app.sends()._cancelPendingSends();
}

QCoro::Task<> SessionState::_endVoice()
{
    // The queue forgets the account's entries in memory; they stay stored for its next sign-in.
    _app.voice().voiceQueue().signedOut();
    // The places heard belong to the account that leaves, and so do the recording and the clips
    // held for review.
    const QPointer<AppState> app(&_app);
    // The voice chat ends with the account, and its background's detach ends before the
    // recording session goes.
    _app.voiceChats()._endForSignOut();
    const Pending chatDetach = _app.voiceChats().voiceChatDetach();
    const Pending playerStop = Pending::of(_app.voice()._stopVoicePlayerForSignOut());
    auto detaching = chatDetach.settled();
    co_await detaching;
    if (!app)
        co_return;
    co_await app->voice().session().reset();
    auto stopped = playerStop.settled();
    co_await stopped;
    if (app)
        co_await app->preferences()._eraseVoiceSettings();
}

QCoro::Task<> SessionState::forgetAllNotifications()
{
    ++notificationWipes;
    try {
        auto forgetting = doz::forgetAllNotifications();
        co_await forgetting;
    } catch (...) {
        // The notifications may stay; nothing waits on them.
    }
}

void SessionState::showUnreadInTab(int count)
{
    shownUnread = count;
    doz::showUnreadInTab(count);
}

namespace {

// The tray's notifications switch saves the account setting; the menu follows the saved answer.
QCoro::Task<> saveTrayNotifications(QPointer<AppState> app, bool on)
{
    if (!app)
        co_return;
    auto saving = app->preferences().saveSettings(QJsonObject{{QStringLiteral("notifications"), on}});
    co_await saving;
}

} // namespace

void SessionState::_syncTray()
{
    ++traySyncs;
    TrayController *tray = TrayController::running();
    if (!tray)
        return;
    if (!tray->notificationsHook) {
        tray->notificationsHook = [app = QPointer<AppState>(&_app)](bool on) { return saveTrayNotifications(app, on); };
    }
    tray->notifications(_app.preferences().settings().notifications);
}

} // namespace doz
