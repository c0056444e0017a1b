// Entering a signed-in session and what comes with it: the known origins, the account refresh,
// the periodic checks and the home origin's live socket.

#include "state/session_state.h"

#include "state/accounts_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/folder_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/prefs_state.h"
#include "state/sends_state.h"
#include "state/session_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/typing_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "state/blocks_state.h"
#include "desktop/desktop_presence.h"
#include "api/live_socket.h"
#include "net/live_socket_api.h"
#include "keyring/local_store.h"
#include "state/voice_state.h"
#include "voice/voice_queue.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QJsonDocument>
#include <QPointer>

namespace doz {

namespace {

constexpr qint64 kUpdateCheckMs = 300'000;

// The known origins come back while the chat lists load: when they changed, every list is asked
// again, and chats whose windows were loaded follow a home that moved.
QCoro::Task<> serversThenLists(AppState *app, QSet<QString> before, QHash<qint64, QString> previousWindows)
{
    auto check = app->guard(SessionGuard::account);
    auto servers = app->origins().loadServers();
    co_await servers;
    if (!check)
        co_return;
    const QStringList &known = app->origins().knownOrigins();
    if (QSet<QString>(known.cbegin(), known.cend()) == before)
        co_return;
    auto lists = app->chatsState()._refreshChatsFrom(std::nullopt, false, std::move(previousWindows));
    co_await lists;
}

} // namespace

QCoro::Task<> SessionState::_enter()
{
    // Entering goes on only while its session lasts and somebody is signed in.
    auto check = _app.guard();
    if (!check || !_app.user())
        co_return;
    _app.origins()._watchLifecycle();
    _watchWindowActivity();
    _syncTray();
    _app.storeBinding().enter();
    _app.storeBinding()._cachedUserId = _app.user()->id;

    auto store = _app.storeBinding()._openStore();
    co_await store;
    if (!check || !_app.user())
        co_return;
    auto servers = _app.origins()._restoreServers();
    co_await servers;
    if (!check || !_app.user())
        co_return;
    auto texts = _showPendingTexts(_app.user()->id);
    co_await texts;
    if (!check || !_app.user())
        co_return;
    detach(_app.voice().voiceQueue().restore(_app.user()->id), "voice outbox restore");

    const QStringList &known = _app.origins().knownOrigins();
    QHash<qint64, QString> previousWindows;
    for (qint64 chat : _app.chatsState().windowChats())
        previousWindows.insert(chat, _app.origins()._homeOf(chat));
    detach(serversThenLists(&_app, QSet<QString>(known.cbegin(), known.cend()), previousWindows), "servers load");
    detach(_app.preferences().loadPrefs(), "prefs load");
    // Drafts left owed by an earlier run are taken while the preferences load, and joined with
    // them when those came first.
    auto loadOwed = _app.preferences()._loadOwed();
    co_await loadOwed;
    if (!check || !_app.user())
        co_return;
    detach(_app.chatList().loadSaved(), "saved summary");
    _app.chatFolders()._startLoading();
    detach(_app.blocks().loadBlocks(), "blocks load");
    detach(_app.refreshAvatarCatalog(), "avatar catalogue");

    auto owed = _app.preferences().sendOwed();
    co_await owed;
    if (!check || !_app.user())
        co_return;
    auto lists = _app.chatsState().refreshChats();
    co_await lists;
    if (!check || !_app.user())
        co_return;

    startStoragePolling();
    detach(loadStorage(), "storage load");
    if (!_s().updateTimer.isActive())
        _s().updateTimer.startRepeating(kUpdateCheckMs,
                                        [this] { detach(_app.home().checkForUpdate(), "update check"); });
    detach(_app.home().checkForUpdate(), "update check");

    _app.origins()._openHomeSocket();
    // Typing shown when the last session ended sweeps again now that a home socket exists.
    _app.typing()._scheduleTypingSweep();

    // Last: the texts restored from the store are confirmed by catching up.
    auto confirm = _app.sends()._confirmPendingTexts();
    co_await confirm;
}

QCoro::Task<> SessionState::refreshMe()
{
    if (!_app.user())
        co_return;
    auto check = _app.guard(SessionGuard::accountToken);
    const qint64 id = _app.user()->id;
    const int run = ++_s().meRefreshes;
    std::optional<Account> answer;
    try {
        auto me = _app.api->me();
        auto watched = _app.sync()._syncRequest(std::move(me));
        answer = co_await watched;
    } catch (...) {
        co_return;
    }
    if (!check || run != _s().meRefreshes)
        co_return;
    if (!answer) {
        onOriginUnauthorized();
        co_return;
    }
    if (answer->id != id)
        co_return;
    _app.setUser(*answer);
    _app.storeBinding()._sawStoreFlag(*answer);
    _keepSignedIn(*answer);
    detach(_app.accounts()._rememberChanged(*answer), "card refresh");
    _app.notifyListeners();
}

void SessionState::_watchWindowActivity()
{
    if (_windowWatched)
        return;
    _windowWatched = true;
    DesktopPresence &presence = DesktopPresence::shared();
    QObject::connect(&presence, &DesktopPresence::activityChanged, &_app,
                     [app = &_app] { app->origins().windowActivityChanged(); });
    presence.watchPageActivity();
}

} // namespace doz
