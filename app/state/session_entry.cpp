// Entering a signed-in session and what comes with it: the known origins, the account refresh,
// the periodic checks and the home origin's live socket.

#include "state/session_state.h"

#include "state/accounts_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session_data.h"
#include "state/state.h"
#include "state/store_binding.h"

#include "api/api.h"
#include "net/live_socket.h"
#include "net/live_socket_api.h"
#include "keyring/local_store.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace doz {

namespace {

constexpr qint64 kUpdateCheckMs = 300'000;
constexpr qint64 kStoragePollMs = 600'000;

// Callers that don't await this let the work run on beside them; a failure ends here and never
// reaches them.
QCoro::Task<> quietly(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (...) {
    }
}

} // namespace

QCoro::Task<> SessionState::_enter()
{
    QPointer<AppState> self(&_app);
    const int g = _app._generation;
    // Asked again after each wait: the pointer comes first since the state object may be gone, and
    // a teardown meanwhile raises the generation, so an entry begun for an ended session stops
    // before touching the next one.
    auto live = [&] { return self && !self->_disposed && self->_generation == g && self->user(); };
    if (!live())
        co_return;
    _app._session().store._entered = true;
    _app._session().store._cacheBound = true;
    _app.storeBinding()._cachedUserId = _app.user()->id;

    auto store = _app.storeBinding()._openStore();
    co_await store;
    if (!live())
        co_return;
    auto servers = _app.origins()._restoreServers();
    co_await servers;
    if (!live())
        co_return;
    auto texts = _showPendingTexts(_app.user()->id);
    co_await texts;
    if (!live())
        co_return;

    // Neither load is waited for, so a slow or failing one can't hold up the chat list.
    quietly(_app.origins().loadServers());
    quietly(_app.preferences().loadPrefs());

    auto owed = _sendOwed();
    co_await owed;
    if (!live())
        co_return;
    auto lists = _app.chatsState().refreshChats();
    co_await lists;
    if (!live())
        co_return;

    startStoragePolling();
    quietly(loadStorage());
    // The timer lives in the session's part and stops with it; entering again in the same session
    // keeps the running one.
    if (!_s()._updateTimer.isActive())
        _s()._updateTimer.startRepeating(kUpdateCheckMs, [this] { quietly(checkForUpdate()); });
    quietly(checkForUpdate());

    _app.origins()._openHomeSocket();
}

QCoro::Task<> SessionState::refreshMe()
{
    if (!_app.user())
        co_return;
    QPointer<AppState> self(&_app);
    const int g = _app._generation;
    const qint64 id = _app.user()->id;
    const QString token = _app.api->token;
    // Of overlapping refreshes only the latest counts: if run 2 starts while run 1 waits, run 1's
    // answer is dropped.
    const int run = ++_s()._meRefreshes;
    std::optional<Account> answer;
    try {
        auto me = _app.api->me();
        auto watched = _app.origins()._syncRequest(std::move(me));
        answer = co_await watched;
    } catch (...) {
        // A failed request proves nothing about the session, so the account shown stays.
        co_return;
    }
    // This comes before the refusal is looked at: a late refusal of an older token must not sign
    // out the current session. The counter belongs to one session, so the generation is compared
    // too.
    if (!self || _app._disposed || _app._generation != g || run != _s()._meRefreshes || !_app.user() || _app.user()->id != id
        || _app.api->token != token)
        co_return;
    if (!answer) {
        onOriginUnauthorized();
        co_return;
    }
    if (answer->id != id)
        co_return;
    _app.setUser(*answer);
    _app.storeBinding()._sawStoreFlag(*answer);
    // An offline start shows the account from this record.
    _keepSignedIn(*answer);
    quietly(_app.accounts()._rememberChanged(*answer));
    _app.notifyListeners();
}

void SessionState::startStoragePolling()
{
    if (_s()._storagePoll.isActive())
        return;
    _s()._storagePoll.startRepeating(kStoragePollMs, [this] { quietly(loadStorage()); });
}

} // namespace doz
